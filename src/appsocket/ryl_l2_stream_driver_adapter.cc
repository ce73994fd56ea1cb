/*
 * Joins descriptor-level socket code to the QUIC streams of a connection. The adapter hands plain
 * reads and writes to the connection's driver, and asks the node for stream lookup, binding and
 * the send window; streams it opens or attaches are bound to the node before their id is used
 * further. Connect requests leave as records on the node's control stream. The lookup class finds
 * a node by connection id or own address, and keeps one current adapter per connection id until
 * the node or driver behind it changes.
 */
#include "appsocket/ryl_l2_stream_driver_adapter.h"

#include <cerrno>

#include "appsocket/socket_stream_key.h"
#include "quic/session/ryl_quic_data_stream.h"
#include "quic/session/ryl_quic_session.h"
#include "tolm/connect_info_helper.h"
#include "tolm/l2_control_stream_socket.h"
#include "tolm/ryl_l2_socket_driver.h"
#include "tolm/tolm_socket_base.h"
#include "tolm/tolm_socket_node.h"
#include "transport/socket_log.h"

namespace net {

// The methods use both pointers without a null check. GetStreamDriver keeps that rule by building
// an adapter only once it has found a node and its driver.
RylL2StreamDriverAdapter::RylL2StreamDriverAdapter(tolmSocketNode* node, RylL2SocketDriver* driver)
    : node_(node), driver_(driver) {}

int RylL2StreamDriverAdapter::writev(int32_t fd, uint32_t stream_id, const struct iovec* iov,
                                     int count) {
  return driver_->writev(fd, stream_id, iov, count);
}

void RylL2StreamDriverAdapter::BlockSocketWrite(uint32_t stream_id) {
  driver_->BlockSocketWrite(stream_id);
}

void RylL2StreamDriverAdapter::SocketCanWrite(uint32_t stream_id, int32_t fd) {
  driver_->SocketCanWrite(stream_id, fd);
}

void RylL2StreamDriverAdapter::SocketBufferSendDone(uint32_t stream_id) {
  driver_->SocketBufferSendDone(stream_id);
}

uint32_t RylL2StreamDriverAdapter::CreateStream(int protocol) {
  RylQuicDataStream* stream = driver_->CreateStream();
  // 0 means no stream was made, so a caller must test the id before using it.
  if (stream == nullptr) return 0;
  stream->setProtocolType(protocol);
  // The session's observer binds the streams it makes on a running
  // connection; binding again only refreshes the same listeners.
  if (node_->GetStream(stream->id()) != stream) node_->bindQuicDataStream(stream);
  return stream->id();
}

// Looks for the stream in three places, in order: bound to the node, held by the session, newly
// created by the node. Calling it again for an id already bound only sets the protocol again.
bool RylL2StreamDriverAdapter::AttachIncomingStream(uint32_t stream_id, int protocol) {
  RylQuicDataStream* stream = node_->GetStream(stream_id);
  if (stream == nullptr) {
    // The session may hold it already (data came before the request and
    // nobody bound it); a second stream of that id would be a fault.
    RylQuicSession* session = node_->GetSession();
    ReliableQuicStream* held = session != nullptr ? session->GetStream(stream_id) : nullptr;
    // Without a session, held is null and the node is asked to create the stream. The cast is
    // unchecked, so the id must name a data stream.
    stream = held != nullptr ? static_cast<RylQuicDataStream*>(held) : node_->CreateStream(stream_id);
    if (stream == nullptr) {
      SOCKET_LOG_ERROR(0, "RylL2StreamDriverAdapter::AttachIncomingStream")
          << "no stream, connection_id=" << node_->connection_id() << ", stream_id=" << stream_id;
      return false;
    }
    node_->bindQuicDataStream(stream);
  }
  stream->setProtocolType(protocol);
  return true;
}

// True means a bound stream exists on which the refusal can be sent; this method sends no reset
// itself. False means there is no stream to reset and the request is simply dropped.
bool RylL2StreamDriverAdapter::OpenRefusedStream(uint32_t stream_id, int protocol) {
  // A stream already bound passes before the limits are looked at, and its protocol is left as it
  // was.
  if (node_->GetStream(stream_id) != nullptr) return true;
  RylQuicSession* session = node_->GetSession();
  if (session == nullptr) return false;
  // Each refusal leaves a closed stream until the peer's reset answers it.
  // A peer that floods refused requests without answering would make the
  // session end the connection over them: past half the limit, or with no
  // room for another incoming stream, its requests are only dropped.
  const size_t limit = session->max_open_streams();
  // With a limit of 100, 49 locally closed streams pass (98) and 50 do not; 98 open incoming
  // streams pass (99) and 99 do not. The second test keeps one place free for a genuine incoming
  // stream.
  if (session->num_locally_closed_incoming_streams_highest_offset() * 2 >= limit ||
      session->num_incoming_open_streams() + 1 >= limit) {
    SOCKET_LOG_ERROR(0, "RylL2StreamDriverAdapter::OpenRefusedStream")
        << "too many unfinished streams, refused stream not reset, connection_id="
        << node_->connection_id() << ", stream_id=" << stream_id;
    return false;
  }
  // Opened as the peer's stream, as its first frame would; an id the
  // session counts as closed opens nothing.
  ReliableQuicStream* held = session->GetStream(stream_id);
  if (held == nullptr) return false;
  auto* stream = static_cast<RylQuicDataStream*>(held);
  if (node_->GetStream(stream_id) != stream) node_->bindQuicDataStream(stream);
  stream->setProtocolType(protocol);
  return true;
}

void RylL2StreamDriverAdapter::CloseStream(uint32_t stream_id) { driver_->CloseStream(stream_id); }

bool RylL2StreamDriverAdapter::DeleteClosedStream(uint32_t stream_id) {
  return driver_->DeleteClosedStream(stream_id);
}

int RylL2StreamDriverAdapter::GetAvailableDataCount(uint32_t stream_id) {
  return driver_->GetAvailableDataCount(stream_id);
}

int RylL2StreamDriverAdapter::GetWholeDatagramLength(uint32_t stream_id) {
  RylQuicDataStream* stream = node_->GetStream(stream_id);
  // -1 marks an id with no bound stream, which keeps it apart from a length of 0.
  return stream == nullptr ? -1 : stream->WholeRecordPayloadLength();
}

uint32_t RylL2StreamDriverAdapter::GetSendWindowSize(uint32_t stream_id) {
  return node_->GetSendWindowSize(stream_id);
}

bool RylL2StreamDriverAdapter::HasUnacknowledgedData(uint32_t stream_id) {
  // What the stream still queues, and writes whose packets the peer has
  // not acknowledged; a reset or closed stream holds nothing to wait for.
  RylQuicDataStream* stream = node_->GetStream(stream_id);
  if (stream == nullptr || stream->write_side_closed() || stream->rst_received()) return false;
  // An empty queue is not enough: 0 queued with 1 unacknowledged write still gives true. Only when
  // both counts are 0 is the stream drained.
  return stream->queued_data_count() != 0 || stream->unacknowledged_writes() != 0;
}

int RylL2StreamDriverAdapter::readv(int32_t fd, uint32_t stream_id, const struct iovec* iov,
                                    int count) {
  return driver_->readv(fd, stream_id, iov, count);
}

int RylL2StreamDriverAdapter::peek(uint32_t stream_id, const struct iovec* iov, int count) {
  return driver_->peek(stream_id, iov, count);
}

void RylL2StreamDriverAdapter::onRead(uint32_t stream_id, int count) {
  // The driver takes the stream here, not its id, so a count for an id the node does not know is
  // dropped silently.
  if (RylQuicDataStream* stream = node_->GetStream(stream_id)) driver_->onRead(stream, count);
}

bool RylL2StreamDriverAdapter::WriteConnectRequest(const SocketConnectRequest& request) {
  L2ControlStreamSocket* control = node_->control_stream_socket();
  if (control == nullptr) {
    SOCKET_LOG_ERROR(0, "RylL2StreamDriverAdapter::WriteConnectRequest")
        << "no control stream, " << request.ToString();
    return false;
  }
  ConnectInfoHelper info;
  info.protocol = static_cast<uint32_t>(request.protocol);
  info.connection_id = request.connection_id;
  info.stream_id = request.stream_id;
  info.source = request.first;
  info.destination = request.second;
  // An empty third address means no proxy is involved, and proxy_target then keeps its default.
  if (!request.third.address().empty()) info.proxy_target = request.third;
  // Only a result of exactly one whole record counts as success; an error and a short write both
  // give false.
  return control->write(info) == static_cast<int>(ConnectInfoHelper::kRecordSize);
}

NodeBaseConnectionLookup::NodeBaseConnectionLookup(tolmSocketBase* base) : base_(base) {}

NodeBaseConnectionLookup::~NodeBaseConnectionLookup() = default;

// Both lookups return the same adapter object, seen through different interfaces, so they share
// its caching and its null result.
RylL2SocketDriverIf* NodeBaseConnectionLookup::GetSocketDriver(uint64_t connection_id) {
  return GetStreamDriver(connection_id);
}

RylL2StreamDriverIf* NodeBaseConnectionLookup::GetStreamDriver(uint64_t connection_id) {
  tolmSocketNode* node =
      base_ != nullptr ? base_->getTolmSocketbyQuicConnectionID(connection_id) : nullptr;
  RylL2SocketDriver* driver = node != nullptr ? node->socket_driver() : nullptr;
  if (driver == nullptr) {
    SOCKET_LOG_ERROR(0, "NodeBaseConnectionLookup::GetStreamDriver")
        << "layer-two socket driver not available, connection_id=" << connection_id;
    return nullptr;
  }
  // Taken after the node and driver are found, so the lock covers just the adapter tables and is
  // not held during calls into base_.
  std::lock_guard<std::mutex> guard(lock_);
  std::unique_ptr<RylL2StreamDriverAdapter>& slot = current_[connection_id];
  // The first call for an id finds an empty slot and fills it; later calls return the same pointer
  // while node and driver both match. Comparing the id alone would keep serving an adapter tied to
  // a replaced node.
  if (slot && slot->node() == node && slot->driver() == driver) return slot.get();
  // The replaced adapter is moved aside, not destroyed, because callers may still hold the raw
  // pointer returned earlier.
  if (slot) retired_.push_back(std::move(slot));
  slot = std::make_unique<RylL2StreamDriverAdapter>(node, driver);
  return slot.get();
}

base::MessageLoop* NodeBaseConnectionLookup::GetConnectionLoop(uint64_t connection_id) {
  if (base_ == nullptr) return nullptr;
  tolmSocketNode* node = base_->getTolmSocketbyQuicConnectionID(connection_id);
  return node != nullptr ? node->GetProtocolRunTime() : nullptr;
}

uint64_t NodeBaseConnectionLookup::GetConnectionBySelfAddr(const IPEndPoint& address) {
  if (base_ == nullptr) return 0;
  tolmSocketNode* node = base_->getTolmSocketNodebySelfAddr(address);
  // 0 stands for no connection at that address, the same answer as when there is no base.
  return node != nullptr ? node->connection_id() : 0;
}

}  // namespace net
