// TolmStreamSocket: the byte-stream socket. One socket owns one layer-two
// stream: an outgoing socket opens it at connect, an accepted one takes
// over the stream a peer announced with a connect request. A listener
// queues the sockets made for incoming requests (bounded by its backlog)
// until Accept takes them. Sends go through the descriptor's send ring
// (system/buffer_tcp) or straight into the stream; receives come from a
// ring of 1500-byte nodes filled on the loop (system/fetch_tcp) or
// straight from the stream.
#ifndef APPSOCKET_TOLM_STREAM_SOCKET_H_
#define APPSOCKET_TOLM_STREAM_SOCKET_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "appsocket/socket_buffer_pool.h"
#include "appsocket/socket_ring_buffer.h"
#include "appsocket/tolm_base_socket.h"

namespace net {

// The accept queue of one listener holds at most this many sockets.
inline constexpr int kMaxListenBacklog = 4096;
// Bytes one receive node holds.
inline constexpr int kStreamRecvNodeSize = 1500;

class TolmStreamSocket : public TolmBaseSocket, public SocketRecvResumeIf {
 public:
  TolmStreamSocket(const std::shared_ptr<TolmSocketManager>& manager, int domain, int type,
                   int protocol);
  ~TolmStreamSocket() override;

  int Listen(int backlog) override;
  int Accept(std::shared_ptr<TolmBaseSocketIf>* accepted) override;
  int Send(const void* buffer, int length, int flags) override;
  int SendTo(const void* buffer, int length, int flags, const struct sockaddr* address,
             int address_length) override;
  int Recv(void* buffer, int length, int flags) override;
  int RecvFrom(void* buffer, int length, int flags, struct sockaddr* address,
               int* address_length) override;
  int CloseSocket() override;
  using TolmBaseSocket::GetStreamId;
  uint32_t GetStreamId(const IPEndPoint* address) override;
  int GetAvailableDataCount() override;
  void dataSendCanWrite(uint64_t connection_id, uint32_t stream_id) override;
  bool IsClosingOrTimeWaitWithEmptyRecvBuf() override;
  void RecvDataToBuffer() override;
  // SocketRecvResumeIf: the pool gave budget back.
  void ResumeFetch() override { RecvDataToBuffer(); }

  // The manager hands a connect request for this listener's port over, on
  // the node's loop.
  void PrepareInComingStreamOnListen(const SocketConnectRequest& request, int available);
  void AcceptNewSocket(const std::shared_ptr<TolmBaseSocket>& socket);
  bool CheckPendingListDuplic(const SocketStreamKey& key);
  bool DeletePendingListItem(const SocketStreamKey& key);
  // Readable bytes still in the stream (asked on the socket's loop).
  int GetAvailableDriverDataCount();
  size_t accept_queue_size() { return accept_list_.Size(); }
  // The target a proxy-carrying connect request named for this accepted
  // socket; false when it named none.
  bool GetConnectProxyTarget(IPEndPoint* target) const;
  int backlog() const { return backlog_; }

  static constexpr const char* kClass = "TolmStreamSocket";

 private:
  int InnerRecv(void* buffer, int length, int flags);
  int RecvFromRing(void* buffer, int length, bool peek);
  void RecvBufferStateNotify();
  void RecvBufferEmptyStateNotify();
  // Posts the refill of the ring to the socket's loop.
  void PostRefill(const std::shared_ptr<TolmSocketManager>& manager);
  // The refill asked for has run, or was dropped unrun.
  void RefillLanded();
  // For a blocking receive that found the ring empty after the peer's
  // close: waits while a refill is pending (the stream may hold more);
  // true when the ring then holds bytes to read.
  bool WaitForPendingRefill(int flags);
  // A closing listener wakes its blocked Accepts and closes what it queued.
  void CloseListener();

  RingBuffer tcp_recv_ring_buff_;
  std::atomic<bool> recv_blocked_{false};
  // A refill Recv asked the loop for has not run yet: the stream may still
  // hold bytes the ring had no room for.
  std::atomic<bool> refill_pending_{false};
  std::mutex refill_mutex_;
  std::condition_variable refill_landed_;
  // Set by Listen; the agent's close turns the status to TIME_WAIT first.
  std::atomic<bool> listening_{false};
  oxa::NamedLock ring_state_lock_;
  oxa::NamedLock listen_lock_;
  int backlog_ = 1;
  // Set before the socket enters the accept queue, read after Accept took it.
  IPEndPoint connect_proxy_target_;
  // Accepts that took a socket from the queue, and those that have since
  // registered it with the manager: between the two a stream's data finds
  // neither a queued nor a registered socket, and must not make another.
  std::atomic<uint64_t> accepts_taken_{0};
  std::atomic<uint64_t> accepts_registered_{0};
};

}  // namespace net

#endif  // APPSOCKET_TOLM_STREAM_SOCKET_H_
