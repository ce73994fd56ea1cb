// L2ControlStreamSocket: stream 5 of a layer-two node. It writes the connect
// requests of the node's application sockets and reads the peer's, handing
// each one that belongs to this connection to the socket manager. Runs on the
// node's protocol run time.
#ifndef TOLM_L2_CONTROL_STREAM_SOCKET_H_
#define TOLM_L2_CONTROL_STREAM_SOCKET_H_

#include <cstddef>
#include <cstdint>

#include "tolm/connect_info_helper.h"

namespace net {

class QuicEngine;
class RylQuicDataStream;
class tolmSocketNode;

class L2ControlStreamSocket {
 public:
  static constexpr uint32_t kStreamId = 5;
  // Application streams start here.
  static constexpr uint32_t kFirstSocketStream = 256;

  // |node| owns the socket. The manager is the engine's socket system's,
  // looked up at each record (absent until the application sockets exist).
  L2ControlStreamSocket(tolmSocketNode* node, QuicEngine* engine);
  L2ControlStreamSocket(const L2ControlStreamSocket&) = delete;
  L2ControlStreamSocket& operator=(const L2ControlStreamSocket&) = delete;

  // One record on stream 5: 44, or -1 with errno EPROTO when the node has no
  // stream 5 (EINVAL when an endpoint is not IPv4).
  int write(const ConnectInfoHelper& info);
  // Data arrived on stream 5: reads whole records across arrivals.
  void OnDataArrived(RylQuicDataStream* stream, int available);
  // Node reset: a partial record is dropped.
  void Reset() { gathered_ = 0; }

  size_t gathered() const { return gathered_; }

 private:
  void ProcessRecord();

  tolmSocketNode* node_;
  QuicEngine* quic_engine_;
  uint8_t buffer_[ConnectInfoHelper::kRecordSize] = {};
  size_t gathered_ = 0;
};

}  // namespace net

#endif  // TOLM_L2_CONTROL_STREAM_SOCKET_H_
