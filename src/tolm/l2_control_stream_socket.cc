/*
 * Carries fixed-size connect records over stream 5 in both directions. On the way out, write
 * encodes one record and gives it whole to the stream. On the way in, OnDataArrived gathers bytes
 * in buffer_ until a record is complete, and ProcessRecord checks it and passes it to the socket
 * manager. buffer_ and gathered_ outlive a call, so a record split across arrivals resumes where
 * it stopped.
 */
#include "tolm/l2_control_stream_socket.h"

#include <sys/uio.h>

#include <cerrno>
#include <memory>

#include "base/logging.h"
#include "quic/session/ryl_quic_data_stream.h"
#include "tolm/tolm_socket_node.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"
#include "transport/tolm_socket_manager_if.h"

namespace net {

L2ControlStreamSocket::L2ControlStreamSocket(tolmSocketNode* node, QuicEngine* engine)
    : node_(node), quic_engine_(engine) {}

int L2ControlStreamSocket::write(const ConnectInfoHelper& info) {
  RylQuicDataStream* stream = node_->GetStream(kStreamId);
  if (stream == nullptr) {
    LOG(ERROR) << "L2ControlStreamSocket::write" << ", stream is not available, id=" << kStreamId;
    errno = EPROTO;
    return -1;
  }
  uint8_t record[ConnectInfoHelper::kRecordSize];
  // Encoding comes before any byte is queued, so a refused endpoint leaves no partial record on
  // the stream.
  if (!info.EncodeRecord(record)) {
    LOG(ERROR) << "L2ControlStreamSocket::write, endpoints are not IPv4: " << info.ToString();
    errno = EINVAL;
    return -1;
  }
  stream->WriteOrBufferData(reinterpret_cast<const char*>(record), sizeof(record));
  return static_cast<int>(sizeof(record));
}

void L2ControlStreamSocket::OnDataArrived(RylQuicDataStream* stream, int available) {
  while (available > 0) {
    // The read is capped at what the current record still lacks, so bytes of the next one stay in
    // the stream: with 30 of 44 gathered, at most 14 are asked for.
    struct iovec iov = {buffer_ + gathered_, sizeof(buffer_) - gathered_};
    const int n = stream->readData(&iov, 1);
    if (n <= 0) break;
    gathered_ += static_cast<size_t>(n);
    available -= n;
    if (gathered_ == sizeof(buffer_)) {
      // ProcessRecord decodes straight from buffer_, which stays intact until the next read
      // overwrites it from the front.
      gathered_ = 0;
      ProcessRecord();
    }
  }
}

void L2ControlStreamSocket::ProcessRecord() {
  const uint32_t type = ConnectInfoHelper::RecordType(buffer_);
  const uint16_t length = ConnectInfoHelper::RecordLength(buffer_);
  auto info = std::make_shared<ConnectInfoHelper>();
  info->DecodeBody(buffer_ + ConnectInfoHelper::kHeadSize);
  // The record names its own connection and stream: one that names another
  // connection, a fixed stream or a protocol no socket speaks would reset
  // or take over sockets it has no business with.
  const char* refused = nullptr;
  if (type != ConnectInfoHelper::kConnectRequest || length != ConnectInfoHelper::kBodySize) {
    refused = "type or length";
  } else if (info->connection_id != node_->connection_id()) {
    refused = "another connection";
  } else if (info->stream_id < kFirstSocketStream) {
    refused = "stream id below 256";
  } else if (info->protocol != ConnectInfoHelper::kProtocolTcp &&
             info->protocol != ConnectInfoHelper::kProtocolUdp) {
    refused = "protocol";
  }
  if (refused != nullptr) {
    LOG(ERROR) << "L2ControlStreamSocket::onRead connectionId=" << node_->connection_id()
               << " record dropped (" << refused << "): type=" << type << " len=" << length << " "
               << info->ToString();
    return;
  }
  TolmSocketManagerIf* manager =
      quic_engine_ != nullptr ? quic_engine_->container()->socket_manager() : nullptr;
  if (manager == nullptr) {
    LOG(ERROR) << "L2ControlStreamSocket::onRead no socket manager, connect request dropped: "
               << info->ToString();
    return;
  }
  // Copied out first, because the move below leaves info empty.
  const uint32_t stream_id = info->stream_id;
  const bool datagram = info->protocol == ConnectInfoHelper::kProtocolUdp;
  // The order matters for UDP: the manager is given the connection's details before it is told
  // that data is available on that stream.
  manager->AddSocketConnectionCtrlInfor(node_, std::move(info));
  if (datagram) manager->OnSocketDataAvailable(node_, stream_id);
}

}  // namespace net
