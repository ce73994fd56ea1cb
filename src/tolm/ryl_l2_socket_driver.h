// RylL2SocketDriver: the one object of a layer-two node that joins the
// application sockets to the connection's streams of id 256 and up. Sockets
// create, read, write, peek and close their streams through it; the node and
// the streams tell it of arrivals, free room and closes, which it passes to
// the socket manager keyed by (connection id, stream id). It also keeps the
// ids of the bound application streams, so a reset tells every socket.
//
// Stream work (writev, readv, peek) runs on the node's protocol run time,
// where every caller posts first; the socket buffer scheduler's notices may
// come from any thread and only reach the manager and the atomic bandwidth
// fields.
#ifndef TOLM_RYL_L2_SOCKET_DRIVER_H_
#define TOLM_RYL_L2_SOCKET_DRIVER_H_

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

#include "quic/session/ryl_quic_data_stream.h"
#include "transport/ryl_l2_socket_driver_if.h"

namespace net {

class QuicEngine;
class TolmSocketManagerIf;
class tolmSocketNode;

class RylL2SocketDriver : public RylL2SocketDriverIf, public RylQuicDataStream::CanWriteListener {
 public:
  // The bandwidth the scheduler sees before the first congestion window.
  static constexpr uint64_t kInitialBandwidth = 367001;
  // The budget the congestion window is subtracted from.
  static constexpr double kBandwidthBudget = 367001.6125;

  // |node| owns the driver. The manager is the engine's socket system's,
  // looked up at each call; absent until the application sockets exist.
  RylL2SocketDriver(tolmSocketNode* node, QuicEngine* engine);
  ~RylL2SocketDriver() override;
  RylL2SocketDriver(const RylL2SocketDriver&) = delete;
  RylL2SocketDriver& operator=(const RylL2SocketDriver&) = delete;

  // The stream can take data again.
  void dataSendCanWriteCb(QuicStreamId stream_id) override;
  // The peer acknowledged everything the stream's socket wrote: a closing
  // socket may finish (the manager hears it as the send-done notice).
  void dataAckedCb(QuicStreamId stream_id) override;
  // Bytes the stream took; 0 with errno EPROTO when the stream is unknown
  // or its write side closed, 0 with errno 0 while flow control blocks it.
  int writev(int32_t fd, uint32_t stream_id, const struct iovec* iov, int count) override;
  // Buffered bytes, or one datagram on a framed stream; 0 without a stream.
  int readv(int32_t fd, uint32_t stream_id, const struct iovec* iov, int count);
  // As readv, without consuming.
  int peek(uint32_t stream_id, const struct iovec* iov, int count);
  RylQuicDataStream* CreateStream();
  void CloseStream(uint32_t stream_id);
  // The session closed an application stream: the manager hears of it and
  // the id leaves the set; the node keeps the stream until DeleteClosedStream
  // (at once without a manager, as no socket will ask).
  void OnCloseStream(uint32_t stream_id);
  RylQuicDataStream* GetStream(uint32_t stream_id);
  // Data arrived on an application stream. Without a manager it is read off
  // and dropped, with one line per stream, so it cannot hold the
  // connection's window.
  void onRead(RylQuicDataStream* stream, int available);
  int GetAvailableDataCount(uint32_t stream_id);
  int GetSendWindowSize(uint32_t stream_id);

  // The node bound an application stream; the driver hears when it can
  // write again and when what was written is acknowledged.
  void BindSocketStream(RylQuicDataStream* stream);
  void BlockSocketWrite(uint32_t stream_id) override;
  void SocketCanWrite(uint32_t stream_id, int32_t fd) override;
  void SocketBufferSendDone(uint32_t stream_id) override;
  bool DeleteClosedStream(uint32_t stream_id);
  // The connection was reset: the manager hears of every bound stream in
  // ascending order, then of the connect requests no socket took.
  void Reset();

  void SetBandWidth(uint64_t bytes);
  void SetCongestionWindow(uint64_t bytes);
  // The budget minus the congestion window; 0 once the window exceeds it.
  void UpdateBandWidth();
  uint64_t avaliable_bandwidth_in_bytes() const { return avaliable_bandwidth_in_bytes_.load(); }
  uint64_t congestion_window_in_bytes() const { return congestion_window_in_bytes_.load(); }
  std::set<uint32_t> stream_set() const;

 private:
  TolmSocketManagerIf* manager() const;
  uint64_t connection_id() const;
  void CheckOnLoop(const char* operation) const;

  QuicEngine* quic_engine_;
  tolmSocketNode* tolm_socket_node_;
  mutable std::mutex set_lock_;
  std::set<uint32_t> stream_set_;
  // Streams whose data was dropped without a manager, already logged.
  std::set<uint32_t> logged_unmanaged_;
  std::atomic<bool> low_layer_blocked_{false};
  std::atomic<uint64_t> avaliable_bandwidth_in_bytes_{kInitialBandwidth};
  std::atomic<uint64_t> congestion_window_in_bytes_{0};
};

}  // namespace net

#endif  // TOLM_RYL_L2_SOCKET_DRIVER_H_
