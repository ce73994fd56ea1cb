/*
 * Connects the node's streams with the socket manager. Calls from above name a stream by its id,
 * which is looked up in the node each time; stream events go the other way, to the manager,
 * together with the connection id. The manager is fetched anew for each event and may be null, in
 * which case the event is dropped or handled here. stream_set_, guarded by set_lock_, holds the
 * ids bound through BindSocketStream until the stream closes or Reset empties it. writev, readv
 * and peek must run on the node's protocol run time.
 */
#include "tolm/ryl_l2_socket_driver.h"

#include <cerrno>
#include <vector>

#include "base/logging.h"
#include "base/message_loop.h"
#include "tolm/tolm_socket_node.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"
#include "transport/socket_log.h"
#include "transport/tolm_socket_manager_if.h"

namespace net {

RylL2SocketDriver::RylL2SocketDriver(tolmSocketNode* node, QuicEngine* engine)
    : quic_engine_(engine), tolm_socket_node_(node) {}

RylL2SocketDriver::~RylL2SocketDriver() = default;

TolmSocketManagerIf* RylL2SocketDriver::manager() const {
  return quic_engine_ != nullptr ? quic_engine_->container()->socket_manager() : nullptr;
}

uint64_t RylL2SocketDriver::connection_id() const { return tolm_socket_node_->connection_id(); }

// A call from another loop fails the CHECK and ends the process rather than touching the streams
// from the wrong thread.
void RylL2SocketDriver::CheckOnLoop(const char* operation) const {
  CHECK(tolm_socket_node_->GetProtocolRunTime() == base::MessageLoop::current())
      << "RylL2SocketDriver::" << operation << " off the node's protocol run time";
}

void RylL2SocketDriver::dataSendCanWriteCb(QuicStreamId stream_id) {
  // Refreshed before the manager is told, so that the figure is no longer the 0 that
  // BlockSocketWrite may have stored.
  UpdateBandWidth();
  SOCKET_LOG_DEBUG(0, "RylL2SocketDriver::dataSendCanWriteCb")
      << "connection_id=" << connection_id() << ", stream_id=" << stream_id;
  if (TolmSocketManagerIf* m = manager()) m->dataSendCanWrite(connection_id(), stream_id);
}

void RylL2SocketDriver::dataAckedCb(QuicStreamId stream_id) { SocketBufferSendDone(stream_id); }

int RylL2SocketDriver::writev(int32_t fd, uint32_t stream_id, const struct iovec* iov,
                              int count) {
  CheckOnLoop("writev");
  RylQuicDataStream* stream = tolm_socket_node_->GetStream(stream_id);
  // Cleared so that an old value cannot be mistaken for a failure of this call: a return of 0 with
  // EPROTO means that the stream is missing or its write side is closed.
  errno = 0;
  if (stream == nullptr) {
    SOCKET_LOG_ERROR(fd, "RylL2SocketDriver::writev")
        << "error, stream is not avaialble, stream_id=" << stream_id
        << ", low_layer_blocked_=" << low_layer_blocked_.load();
    errno = EPROTO;
    return 0;
  }
  const int n = stream->sendData(iov, count);
  if (n == 0 && stream->write_side_closed()) {
    errno = EPROTO;
    SOCKET_LOG_ERROR(fd, "RylL2SocketDriver::writev")
        << "error, write data to closed socket, stream_id=" << stream_id << ", errno=" << errno;
    return 0;
  }
  SOCKET_LOG_DEBUG(fd, "RylL2SocketDriver::writev")
      << "connection_id=" << connection_id() << ", stream_id=" << stream_id << ", sent=" << n;
  return n;
}

int RylL2SocketDriver::readv(int32_t fd, uint32_t stream_id, const struct iovec* iov, int count) {
  CheckOnLoop("readv");
  RylQuicDataStream* stream = tolm_socket_node_->GetStream(stream_id);
  if (stream == nullptr) {
    SOCKET_LOG_ERROR(fd, "RylL2SocketDriver::readv")
        << "stream is not available, stream_id=" << stream_id;
    return 0;
  }
  const int n = stream->readData(iov, count);
  SOCKET_LOG_DEBUG(fd, "RylL2SocketDriver::readv")
      << "connection_id=" << connection_id() << ", stream_id=" << stream_id << ", read=" << n;
  return n;
}

int RylL2SocketDriver::peek(uint32_t stream_id, const struct iovec* iov, int count) {
  CheckOnLoop("peek");
  RylQuicDataStream* stream = tolm_socket_node_->GetStream(stream_id);
  if (stream == nullptr) {
    SOCKET_LOG_ERROR(0, "RylL2SocketDriver::peek")
        << "stream is not available, stream_id=" << stream_id;
    return 0;
  }
  return stream->Readv(iov, count);
}

RylQuicDataStream* RylL2SocketDriver::CreateStream() { return tolm_socket_node_->CreateStream(); }

void RylL2SocketDriver::CloseStream(uint32_t stream_id) {
  tolm_socket_node_->CloseStream(stream_id);
}

void RylL2SocketDriver::OnCloseStream(uint32_t stream_id) {
  // Lower ids are not socket streams, and the manager does not hear of them.
  if (stream_id < tolmSocketNode::kFirstSocketStream) return;
  if (TolmSocketManagerIf* m = manager()) {
    m->OnClosedStream(connection_id(), stream_id);
  } else {
    // No socket will ever be done with the stream: the session may free it.
    tolm_socket_node_->DeleteClosedStream(stream_id);
  }
  size_t size;
  {
    std::lock_guard<std::mutex> lock(set_lock_);
    // The id is absent when the stream was never bound or Reset has already emptied the set; the
    // manager has been told by then, so only the log line is skipped.
    if (stream_set_.erase(stream_id) == 0) return;
    size = stream_set_.size();
  }
  SOCKET_LOG_INFO(0, "RylL2SocketDriver::OnCloseStream")
      << "remove stream_id=" << stream_id
      << ", from stream_set_ successfully, stream_set_ size=" << size;
}

RylQuicDataStream* RylL2SocketDriver::GetStream(uint32_t stream_id) {
  return tolm_socket_node_->GetStream(stream_id);
}

void RylL2SocketDriver::onRead(RylQuicDataStream* stream, int available) {
  TolmSocketManagerIf* m = manager();
  if (m != nullptr) {
    m->onDataIn(tolm_socket_node_, stream, available);
    return;
  }
  // insert reports false for an id already present, which limits the error to one per stream until
  // Reset.
  if (logged_unmanaged_.insert(stream->id()).second) {
    LOG(ERROR) << "tolmSocketNode::dataArrivedCb connectionId=" << connection_id()
               << " stream_id=" << stream->id() << ": no socket manager, data discarded";
  }
  // Discarded data must still be consumed, because unread bytes keep counting against the flow
  // control window. The amount is what the sequencer can read now, not the count announced.
  stream->MarkConsumed(static_cast<int>(stream->sequencer()->NumBytesCanRead()));
}

int RylL2SocketDriver::GetAvailableDataCount(uint32_t stream_id) {
  return tolm_socket_node_->GetAvailableDataCount(stream_id);
}

int RylL2SocketDriver::GetSendWindowSize(uint32_t stream_id) {
  return static_cast<int>(tolm_socket_node_->GetSendWindowSize(stream_id));
}

void RylL2SocketDriver::BindSocketStream(RylQuicDataStream* stream) {
  stream->SetCanWriteListener(this);
  stream->TrackAcknowledgements();
  // The size is copied under the lock so that the logging below runs without it.
  size_t size;
  {
    std::lock_guard<std::mutex> lock(set_lock_);
    stream_set_.insert(stream->id());
    size = stream_set_.size();
  }
  SOCKET_LOG_INFO(0, "RylL2SocketDriver::BindSocketStream")
      << "add stream_id=" << stream->id()
      << ", to stream_set_ successfully, stream_set_ size=" << size;
}

void RylL2SocketDriver::BlockSocketWrite(uint32_t stream_id) {
  if (TolmSocketManagerIf* m = manager()) m->BlockSocketWrite(connection_id(), stream_id);
  // The figure stays 0 until another is stored, as UpdateBandWidth does on the next can-write or
  // acknowledgement call.
  SetBandWidth(0);
}

void RylL2SocketDriver::SocketCanWrite(uint32_t stream_id, int32_t fd) {
  if (TolmSocketManagerIf* m = manager()) m->SocketCanWrite(connection_id(), stream_id, fd);
}

void RylL2SocketDriver::SocketBufferSendDone(uint32_t stream_id) {
  UpdateBandWidth();
  if (TolmSocketManagerIf* m = manager()) m->SocketBufferSendDone(connection_id(), stream_id);
}

bool RylL2SocketDriver::DeleteClosedStream(uint32_t stream_id) {
  return tolm_socket_node_->DeleteClosedStream(stream_id);
}

// The ids are swapped out under the lock and the manager is called without it: set_lock_ is not
// recursive, so a call back into OnCloseStream or stream_set() would otherwise deadlock. Each
// stream is reset before the connection's remaining control information is cleared. With no
// manager the set is emptied all the same.
void RylL2SocketDriver::Reset() {
  std::set<uint32_t> ids;
  {
    std::lock_guard<std::mutex> lock(set_lock_);
    ids.swap(stream_set_);
  }
  logged_unmanaged_.clear();
  TolmSocketManagerIf* m = manager();
  if (m == nullptr) return;
  for (uint32_t id : ids) m->ConnectionReset(connection_id(), id);
  m->ClearConnectionCtrlInforWithoutStream(connection_id());
}

void RylL2SocketDriver::SetBandWidth(uint64_t bytes) {
  avaliable_bandwidth_in_bytes_.store(bytes);
  SOCKET_LOG_DEBUG(0, "RylL2SocketDriver::SetBandWidth") << "avaliable_bandwidth_in_bytes_=" << bytes;
}

// Only stores the window; the available bandwidth follows at the next UpdateBandWidth.
void RylL2SocketDriver::SetCongestionWindow(uint64_t bytes) {
  congestion_window_in_bytes_.store(bytes);
  SOCKET_LOG_DEBUG(0, "RylL2SocketDriver::SetCongestionWindow")
      << "congestion_window_in_bytes_=" << bytes;
}

// What the budget leaves after the congestion window: a window 200 bytes below the budget stores
// 200, one 200 bytes above it stores 0.
void RylL2SocketDriver::UpdateBandWidth() {
  // A window above the budget leaves nothing: converting the negative
  // difference would be undefined and read as a huge figure.
  const double left =
      kBandwidthBudget - static_cast<double>(congestion_window_in_bytes_.load());
  SetBandWidth(left > 0 ? static_cast<uint64_t>(left) : 0);
}

// Returns a copy, so the caller can walk it without the lock while streams are bound or closed.
std::set<uint32_t> RylL2SocketDriver::stream_set() const {
  std::lock_guard<std::mutex> lock(set_lock_);
  return stream_set_;
}

}  // namespace net
