/*
 * Routes the data streams of one connection to the objects that read them. The constructor makes
 * the objects that are always present, the creation steps add the rest, and bindQuicDataStream
 * then records a stream in stream_map_ and hands it to its object if that exists. Arriving data
 * enters through dataArrivedCb, which finds the stream by id and passes it on or discards the
 * bytes. The session is reached only through a bound stream, so nothing can be created while the
 * map is empty. The map holds raw pointers to streams the session owns; DeleteClosedStream and
 * reset are what take them out.
 */
#include "tolm/tolm_socket_node.h"

#include <mutex>

#include "base/logging.h"
#include "quic/session/ryl_quic_session.h"
#include "tolm/l2_data_req_socket.h"
#include "transport/quic_engine.h"

namespace net {
namespace {

// The ids a node gives to an owner object.
bool IsOwnedId(QuicStreamId id) {
  // Only chooses the wording of the discard log. Stream 300 on a node without a driver counts as
  // owned and is logged as having no owner built, while stream 6 is logged as an invalid id.
  switch (id) {
    case tolmSocketNode::kCtrlIndicationStream:
    case tolmSocketNode::kDataReqStream:
    case tolmSocketNode::kDataListenStream:
    case tolmSocketNode::kControlStream:
    case tolmSocketNode::kDataReqStream2:
    case tolmSocketNode::kDataListenStream2:
    case tolmSocketNode::kPaddingStream:
    case tolmSocketNode::kProtocolMessageStream:
      return true;
    default:
      return id >= tolmSocketNode::kFirstSocketStream;
  }
}

}  // namespace

// The control-indication socket is given this node while later members are still unconstructed, so
// its constructor may keep the pointer but must not call back into the node. The listen,
// control-stream, data request and driver members start out null, and every use of them below
// checks for that.
tolmSocketNode::tolmSocketNode(uint64_t node_id, uint64_t connection_id,
                               const IPEndPoint& self_address, const IPEndPoint& peer_address,
                               QuicEngine* engine)
    : connection_id_(connection_id),
      self_address_(self_address),
      peer_address_(peer_address),
      node_id_(node_id),
      quic_engine_(engine),
      ctrl_req_socket_(std::make_unique<CtrlIndicationHandleDispatch>(this, engine)),
      padding_stream_(std::make_shared<PaddingStream>(connection_id, engine)),
      protocol_msg_stream_(std::make_unique<ProtocolMessageSequence>()) {}

// The streams belong to their session, which may already be gone: the
// destructor does not touch them (an owner resets the node first while its
// session lives). The socket objects go in the reverse of their streams'
// order, the driver first.
tolmSocketNode::~tolmSocketNode() {
  // Written out because implicit destruction follows the reverse of the declaration order, which
  // would take the data request sockets before the protocol, padding and listen objects. For the
  // shared padding stream this drops only the node's own reference.
  socket_driver_.reset();
  protocol_msg_stream_.reset();
  padding_stream_.reset();
  control_stream_socket_.reset();
  data_listen_socket2_.reset();
  data_listen_socket_.reset();
  data_req_socket2_.reset();
  data_req_socket_.reset();
  ctrl_req_socket_.reset();
}

// Has to run before streams 4 and 8 are bound, since bindQuicDataStream hands a stream only to a
// socket that already exists. The two checks are separate, so a repeated call keeps a socket
// together with its bound stream.
void tolmSocketNode::createL2DataListenSocket() {
  if (data_listen_socket_ == nullptr) {
    data_listen_socket_ =
        std::make_unique<L2DataListenSocket>(node_id_, quic_engine_, kDataListenStream);
  }
  if (data_listen_socket2_ == nullptr) {
    data_listen_socket2_ =
        std::make_unique<L2DataListenSocket>(node_id_, quic_engine_, kDataListenStream2);
  }
}

void tolmSocketNode::createControlStreamSocket() {
  if (control_stream_socket_ == nullptr) {
    control_stream_socket_ = std::make_unique<L2ControlStreamSocket>(this, quic_engine_);
  }
}

// Besides enabling streams from 256 up, the driver's presence changes how they close:
// OnStreamClosed then leaves their deletion until later.
void tolmSocketNode::createSocketDriver() {
  if (socket_driver_ == nullptr) {
    socket_driver_ = std::make_unique<RylL2SocketDriver>(this, quic_engine_);
  }
}

L2DataListenSocket* tolmSocketNode::GetDataListenSocket(int32_t level) {
  CHECK(level == 1 || level == 2) << "unsupport level " << level;
  return level == 1 ? data_listen_socket_.get() : data_listen_socket2_.get();
}

void tolmSocketNode::bindQuicDataStream(RylQuicDataStream* stream) {
  stream->SetDataAvailableListener(this);
  {
    // The lock covers only the table update and is released before the stream is handed over.
    // std::shared_mutex is not recursive, so an owner that called GetStream from its bind step
    // would otherwise deadlock.
    std::unique_lock<std::shared_mutex> lock(stream_lock_);
    stream_map_[stream->id()] = stream;
  }
  // Streams 5 and 10 have no branch here, because their owners are passed the stream pointer with
  // each arrival in dataArrivedCb. A stream whose socket object is absent stays in the table
  // alone, and its data is discarded on arrival.
  const QuicStreamId id = stream->id();
  if (id == kCtrlIndicationStream) {
    ctrl_req_socket_->SetStream(stream);
  } else if (id == kDataListenStream && data_listen_socket_ != nullptr) {
    data_listen_socket_->Bind(stream);
  } else if (id == kDataListenStream2 && data_listen_socket2_ != nullptr) {
    data_listen_socket2_->Bind(stream);
  } else if (id == kPaddingStream) {
    padding_stream_->SetStream(stream);
  } else if (id == kDataReqStream && data_req_socket_ != nullptr) {
    data_req_socket_->bindQuicDataStream(stream);
  } else if (id == kDataReqStream2 && data_req_socket2_ != nullptr) {
    data_req_socket2_->bindQuicDataStream(stream);
  } else if (id >= kFirstSocketStream && socket_driver_ != nullptr) {
    socket_driver_->BindSocketStream(stream);
  }
}

void tolmSocketNode::CreateDataReqSockets() {
  if (data_req_socket_ == nullptr)
    data_req_socket_ = std::make_unique<L2DataReqSocket>(this, quic_engine_, kDataReqStream);
  if (data_req_socket2_ == nullptr)
    data_req_socket2_ = std::make_unique<L2DataReqSocket>(this, quic_engine_, kDataReqStream2);
}

L2DataReqSocket* tolmSocketNode::GetDataReqSocket(int32_t level) {
  CHECK(level == 1 || level == 2) << "unsupport level";
  return level == 1 ? data_req_socket_.get() : data_req_socket2_.get();
}

void tolmSocketNode::dataArrivedCb(QuicStreamId stream_id, int available) {
  // The id is looked up again rather than trusting the notification, so data announced for a
  // stream already removed by a close or reset is ignored.
  RylQuicDataStream* stream = GetStream(stream_id);
  if (stream == nullptr) return;
  switch (stream_id) {
    case kProtocolMessageStream:
      protocol_msg_stream_->OnDataArrived(stream);
      return;
    case kCtrlIndicationStream:
      ctrl_req_socket_->OnDataArrived(stream);
      return;
    case kPaddingStream:
      padding_stream_->OnDataArrived(stream, available);
      return;
    case kDataListenStream:
    case kDataListenStream2:
      // Stream 4 maps to level 1 and stream 8 to level 2. A null socket breaks out of the switch
      // to the discard step at the end instead of returning.
      if (L2DataListenSocket* socket =
              GetDataListenSocket(stream_id == kDataListenStream ? 1 : 2)) {
        socket->onRead(stream, available);
        return;
      }
      break;
    case kControlStream:
      if (control_stream_socket_ != nullptr) {
        control_stream_socket_->OnDataArrived(stream, available);
        return;
      }
      break;
    default:
      // Streams 3 and 7 also pass through here: they are below 256, so they break out and are
      // matched to the data request sockets after the switch.
      if (stream_id >= kFirstSocketStream && socket_driver_ != nullptr) {
        socket_driver_->onRead(stream, available);
        return;
      }
      break;
  }
  // Applies only to the data request sockets and the discard path; the owners served in the switch
  // are also called when the count is zero.
  if (available <= 0) return;
  L2DataReqSocket* data_req = stream_id == kDataReqStream    ? data_req_socket_.get()
                              : stream_id == kDataReqStream2 ? data_req_socket2_.get()
                                                             : nullptr;
  if (data_req != nullptr) {
    data_req->onRead(stream, available);
    return;
  }
  // Data that no owner reads is read off and dropped: left unread it would
  // hold the connection's flow-control window, and every stream of the
  // connection would stall behind it. One line per stream.
  if (logged_unowned_.insert(stream_id).second) {
    if (!IsOwnedId(stream_id)) {
      LOG(ERROR) << "invalid stream Id: " << stream_id;
    } else {
      LOG(ERROR) << "tolmSocketNode::dataArrivedCb connectionId=" << connection_id_
                 << " stream_id=" << stream_id << ": no owner built, data discarded";
    }
  }
  // Consumes everything the sequencer can hand out now, not just the announced count, so nothing
  // readable stays behind to hold the window.
  stream->MarkConsumed(static_cast<int>(stream->sequencer()->NumBytesCanRead()));
}

void tolmSocketNode::SendCtrlIndication(uint32_t host_id, uint32_t target_host_id, uint8_t type,
                                        const char* data, uint16_t length) {
  ctrl_req_socket_->SendCtrlIndication(host_id, target_host_id, type, data, length);
}

// The caller must hold stream_lock_. Any entry will do, because all streams of the node belong to
// the one connection and so share its session.
RylQuicSession* tolmSocketNode::SessionLocked() const {
  if (stream_map_.empty()) return nullptr;
  return static_cast<RylQuicSession*>(stream_map_.begin()->second->session());
}

RylQuicSession* tolmSocketNode::GetSession() {
  std::unique_lock<std::shared_mutex> lock(stream_lock_);
  return SessionLocked();
}

// A fresh or just reset node has no bound stream and therefore no session, so both CreateStream
// forms return null until a first stream has been bound.
RylQuicSession* tolmSocketNode::SessionToCreateIn() {
  RylQuicSession* session = GetSession();
  if (session == nullptr) {
    LOG(WARNING) << "tolmSocketNode::CreateStream(), warning, session is not available, failed "
                    "to create stream";
    return nullptr;
  }
  LOG(INFO) << "tolmSocketNode::CreateStream(), session=" << static_cast<const void*>(session);
  return session;
}

RylQuicDataStream* tolmSocketNode::CreateStream(QuicStreamId stream_id) {
  RylQuicSession* session = SessionToCreateIn();
  return session == nullptr ? nullptr : session->CreateStreamWithId(stream_id);
}

RylQuicDataStream* tolmSocketNode::CreateStream() {
  RylQuicSession* session = SessionToCreateIn();
  return session == nullptr ? nullptr : session->CreateOutgoingStream();
}

RylQuicDataStream* tolmSocketNode::GetStream(QuicStreamId stream_id) {
  // The lock protects the lookup, not the stream. The returned pointer stays usable only until the
  // session deletes that stream, so callers should not keep it across a close.
  std::shared_lock<std::shared_mutex> lock(stream_lock_);
  auto it = stream_map_.find(stream_id);
  return it == stream_map_.end() ? nullptr : it->second;
}

int tolmSocketNode::GetAvailableDataCount(QuicStreamId stream_id) {
  RylQuicDataStream* stream = GetStream(stream_id);
  return stream == nullptr ? 0 : stream->GetAvailableCount();
}

uint32_t tolmSocketNode::GetSendWindowSize(QuicStreamId stream_id) {
  RylQuicDataStream* stream = GetStream(stream_id);
  // An unknown stream reports 0, which a caller cannot tell apart from a bound stream whose window
  // is full.
  return stream == nullptr ? 0 : stream->GetSendWindowSize();
}

void tolmSocketNode::CloseStream(QuicStreamId stream_id) {
  RylQuicDataStream* stream = GetStream(stream_id);
  // Leaves the table entry in place; it goes when DeleteClosedStream runs.
  if (stream != nullptr) stream->DiscardAndClose();
}

void tolmSocketNode::OnStreamClosed(QuicStreamId stream_id) {
  // Application streams stay until their socket is done with them; a node
  // without a driver has no socket to wait for.
  if (stream_id >= kFirstSocketStream && socket_driver_ != nullptr) {
    socket_driver_->OnCloseStream(stream_id);
    return;
  }
  // Freed now, as a connection close frees them all; the data sockets
  // forget it there.
  DeleteClosedStream(stream_id);
}

bool tolmSocketNode::DeleteClosedStream(QuicStreamId stream_id) {
  // Held exclusively to the end, so neither the session's deletion nor the ForgetStream calls
  // below may come back into GetStream or GetSession on this node.
  std::unique_lock<std::shared_mutex> lock(stream_lock_);
  auto it = stream_map_.find(stream_id);
  if (it == stream_map_.end()) {
    LOG(INFO) << "tolmSocketNode::DeleteClosedStream, not find stream_id=" << stream_id
              << ", in stream_map_";
    return false;
  }
  auto* session = static_cast<RylQuicSession*>(it->second->session());
  if (session == nullptr) {
    LOG(INFO) << "tolmSocketNode::DeleteClosedStream, no session available for stream_id="
              << stream_id;
    return false;
  }
  // The session deletes first, and the entry is erased only if that succeeds, so a refused
  // deletion leaves the table unchanged. After success the pointer in the entry is dead, which is
  // why the steps below use only the id and the iterator.
  if (!session->DeleteClosedStream(stream_id)) {
    LOG(INFO) << "tolmSocketNode::DeleteClosedStream, no stream deleted, return, stream_id="
              << stream_id;
    return false;
  }
  // The data sockets keep their streams until the node resets; one deleted
  // before (a closed connection's streams) must not stay bound.
  for (L2DataReqSocket* socket : {data_req_socket_.get(), data_req_socket2_.get()}) {
    if (socket != nullptr) socket->ForgetStream(stream_id);
  }
  for (L2DataListenSocket* socket : {data_listen_socket_.get(), data_listen_socket2_.get()}) {
    if (socket != nullptr) socket->ForgetStream(stream_id);
  }
  stream_map_.erase(it);
  LOG(INFO) << "tolmSocketNode::DeleteClosedStream, remove stream_id=" << stream_id
            << ", successfully from stream_map_";
  return true;
}

void tolmSocketNode::OnCongestionWindowChange(QuicByteCount bytes) {
  if (socket_driver_ != nullptr) socket_driver_->SetCongestionWindow(bytes);
}

void tolmSocketNode::reset() {
  const int32_t layer = quic_engine_ != nullptr ? quic_engine_->layer() : 0;
  const char* mode = quic_engine_ != nullptr ? quic_engine_->container()->GetModeName() : "";
  LOG(INFO) << "tolmSocketNode::reset: L" << layer << " on " << mode
            << " connectionId=" << connection_id_;
  // The data request sockets reset while the streams are still in the table; the remaining objects
  // reset after it has been emptied.
  if (data_req_socket_ != nullptr) data_req_socket_->reset(connection_id_);
  if (data_req_socket2_ != nullptr) data_req_socket2_->reset(connection_id_);
  {
    std::unique_lock<std::shared_mutex> lock(stream_lock_);
    // Writes to each stream, so the session must still be alive here. Without this step a stream
    // that outlives the reset would keep notifying the node.
    for (auto& [id, stream] : stream_map_) stream->SetDataAvailableListener(nullptr);
    stream_map_.clear();
  }
  // Lets the same stream id be logged once more after the reset.
  logged_unowned_.clear();
  if (data_listen_socket_ != nullptr) data_listen_socket_->Reset(connection_id_);
  if (data_listen_socket2_ != nullptr) data_listen_socket2_->Reset(connection_id_);
  ctrl_req_socket_->Reset();
  if (control_stream_socket_ != nullptr) control_stream_socket_->Reset();
  padding_stream_->Reset();
  protocol_msg_stream_->Reset();
  if (socket_driver_ != nullptr) socket_driver_->Reset();
  LOG(INFO) << "tolmSocketNode::reset end: L" << layer << " on " << mode
            << " connectionId=" << connection_id_;
}

void tolmSocketNode::resetWithAddress(const IPEndPoint& self_address,
                                      const IPEndPoint& peer_address) {
  // Only the endpoints change: the node id, the connection id and the verified host id all survive
  // the reset.
  self_address_ = self_address;
  peer_address_ = peer_address;
  reset();
}

}  // namespace net
