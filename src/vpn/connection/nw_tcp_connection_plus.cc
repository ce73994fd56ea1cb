/*
 * Drives a non-blocking stream socket through a small state machine fed by readiness reports that
 * are each used once. Initialize comes first, then ConnectTo, whose first writable report decides
 * between connected and peer-closed. Write fills write_buffer_ and asks for a writable report,
 * while a read request first tries the bytes already held and asks for a readable report only if
 * they fall short. lock_ covers both buffers, the scanner and the calls into the manager; it is
 * not recursive, so those calls must not re-enter a locking method on the same thread.
 * TryCompleteDisconnect decides when the flow ends.
 */
#include "vpn/connection/nw_tcp_connection_plus.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/util/tolm_socket_calls.h"
#include "vpn/connection/nw_tcp_connection_manager.h"
#include "vpn/connection/nw_tcp_log.h"

namespace net {

std::atomic<int64_t> NWTCPConnectionPlus::total_cnt_{0};

NWTCPConnectionPlus::NWTCPConnectionPlus(NWTCPConnectionManager* manager,
                                         NWConnectionPoller* poller)
    : NWConnection(manager, poller) {}

NWTCPConnectionPlus::~NWTCPConnectionPlus() {
  const int fd = fd_.load();
  if (fd > 0) {
    // Only a connection that reached ConnectTo was added, so one destroyed earlier must not lower
    // the count.
    const int64_t count = counted_ ? --total_cnt_ : total_cnt_.load();
    NW_INFO_LOG << "NWTCPConnectionPlus::Dtor, fd=" << fd << " total_cnt_=" << count;
    tolm_close(fd);
  }
}

bool NWTCPConnectionPlus::Initialize() {
  int fd = -1;
  if (!OpenProxySocket(true, "NWTCPConnectionPlus::Initialize", &fd)) return false;
  fd_.store(fd);
  state_.store(NW_CONN_CREATED);
  return true;
}

void NWTCPConnectionPlus::ConnectTo(const sockaddr* destination, int length) {
  const int fd = fd_.load();
  NW_DEBUG_LOG << "NWTCPConnectionPlus::ConnectTo, fd=" << fd;
  // The outcome arrives as readiness on the non-blocking socket.
  tolm_connect(fd, destination, length);
  // Set before the write observation below: OnCanWrite uses up a report and does nothing in the
  // created state, so a report arriving first would be lost.
  state_.store(NW_CONN_CONNECTING);
  counted_ = true;
  const int64_t count = ++total_cnt_;
  NW_INFO_LOG << "NWTCPConnectionPlus::Ctor, fd= " << fd << " OnStream "
              << tolm_get_socket_stream_id(fd) << " total_cnt_=" << count;
  poller_->DoObserveWrite(fd, self());
}

void NWTCPConnectionPlus::Write(char* data, int length) {
  std::lock_guard<std::mutex> hold(lock_);
  NW_DEBUG_LOG << "NWTCPConnectionPlus::Write, fd=" << fd() << ", need_write_= "
               << need_write_.load();
  if (state_.load() == NW_CONN_CLOSED) {
    free(data);
    return;
  }
  // One flag covers everything queued, so several writes made before the buffer drains give a
  // single DidWrite. While connected, a length of 0 or less queues nothing but is still answered
  // at the next writable report that leaves the buffer empty.
  need_write_.store(true);
  write_buffer_.Append(data, length > 0 ? static_cast<size_t>(length) : 0);
  poller_->DoObserveWrite(fd(), self());
  free(data);
}

bool NWTCPConnectionPlus::TryScanBufferBeforeObserve(std::string* out) {
  const bool ret = scanner_.ScanBufferForData(read_buffer_, out);
  NW_DEBUG_LOG << "NWTCPConnectionPlus::TryScanBufferBeforeObserve, fd=" << fd()
               << ", ret= " << ret;
  need_read_.store(!ret);
  return ret;
}

// The target is tried at once because OnCanRead drains the socket past what one request needs. If
// 30 bytes arrived for a 10-byte request, the next 10-byte request is answered here without
// waiting for the socket. Once the peer has closed nothing more can arrive, so no observation is
// made.
template <typename SetTarget>
void NWTCPConnectionPlus::ReadRequest(SetTarget set_target) {
  if (state_.load() == NW_CONN_CLOSED) return;
  set_target();
  std::string piece;
  if (TryScanBufferBeforeObserve(&piece)) {
    manager_->DidRead(piece, fd());
  } else if (state_.load() != NW_CONN_PEER_CLOSED) {
    poller_->DoObserveRead(fd(), self());
  }
  // This request may have taken the last held bytes after the peer closed, which is when the flow
  // can end.
  TryCompleteDisconnect();
}

void NWTCPConnectionPlus::ReadAtLeastOneByte() {
  std::lock_guard<std::mutex> hold(lock_);
  NW_DEBUG_LOG << "NWTCPConnectionPlus::ReadAtLeastOneByte, fd=" << fd() << ", need_read_= "
               << need_read_.load();
  ReadRequest([this] { scanner_.SetByPassScanner(); });
}

void NWTCPConnectionPlus::ReadFixedLength(int length) {
  std::lock_guard<std::mutex> hold(lock_);
  NW_DEBUG_LOG << "NWTCPConnectionPlus::ReadFixedLength, fd=" << fd();
  // A negative length counts as 0, which the scanner meets at once with an empty piece, even when
  // nothing has arrived.
  ReadRequest([&] { scanner_.SetScanLength(length > 0 ? length : 0); });
}

void NWTCPConnectionPlus::ReadTo(const char* pattern) {
  std::lock_guard<std::mutex> hold(lock_);
  NW_DEBUG_LOG << "NWTCPConnectionPlus::ReadTo, fd=" << fd();
  ReadRequest([&] { scanner_.SetScanPattern(pattern, true); });
}

void NWTCPConnectionPlus::ReadToWithLengthLimit(const char* pattern, int limit) {
  std::lock_guard<std::mutex> hold(lock_);
  NW_DEBUG_LOG << "NWTCPConnectionPlus::ReadToWithLengthLimit, fd=" << fd();
  ReadRequest([&] { scanner_.SetScanPatternWithLengthLimit(pattern, limit > 0 ? limit : 0, true); });
}

void NWTCPConnectionPlus::ReadUntil(const char* pattern) {
  std::lock_guard<std::mutex> hold(lock_);
  NW_DEBUG_LOG << "NWTCPConnectionPlus::ReadUntil, fd=" << fd();
  // The pattern stays behind as the first bytes held, so repeating this request with the same
  // pattern yields an empty piece until another request consumes it.
  ReadRequest([&] { scanner_.SetScanPattern(pattern, false); });
}

void NWTCPConnectionPlus::ReadUntilWithLengthLimit(const char* pattern, int limit) {
  std::lock_guard<std::mutex> hold(lock_);
  NW_DEBUG_LOG << "NWTCPConnectionPlus::ReadUntilWithLengthLimit, fd=" << fd();
  ReadRequest(
      [&] { scanner_.SetScanPatternWithLengthLimit(pattern, limit > 0 ? limit : 0, false); });
}

void NWTCPConnectionPlus::OnCanRead() {
  std::lock_guard<std::mutex> hold(lock_);
  const int fd = this->fd();
  // The report is used up here. Reading is observed again below only while a request is unmet;
  // otherwise the next read request does it.
  poller_->DoIgnoreReadWithoutRePoll(fd);
  const int32_t state = state_.load();
  if (state == NW_CONN_CLOSED || state == NW_CONN_PEER_CLOSED) return;
  VLOG(1) << NW_TID_ << "NWTCPConnectionPlus::OnCanRead, fd=" << fd
          << ", before buffer size=" << read_buffer_.size();
  // On false, bytes received before the close are still in the buffer, so the scan below can meet
  // a waiting request with them.
  if (!read_buffer_.DirectAppendFromFd(fd)) {
    NW_DEBUG_LOG << "NWTCPConnectionPlus::OnCanRead, fd=" << fd
                 << ", read_buffer_.DirectAppendFromFd remote close , need_read="
                 << need_read_.load() << " left buf size=" << read_buffer_.size();
    state_.store(NW_CONN_PEER_CLOSED);
  }
  VLOG(1) << NW_TID_ << "NWTCPConnectionPlus::OnCanRead, after buffer size="
          << read_buffer_.size() << ", fd=" << fd << ", need_read_= " << need_read_.load();
  if (need_read_.load()) {
    std::string piece;
    if (scanner_.ScanBufferForData(read_buffer_, &piece)) {
      NW_DEBUG_LOG << "NWTCPConnectionPlus::OnCanRead, fd=" << fd << ", Read Request finish";
      need_read_.store(false);
      manager_->DidRead(piece, fd);
    } else {
      VLOG(1) << NW_TID_ << "NWTCPConnectionPlus::OnCanRead, fd=" << fd
              << ", Read Request pending";
      const int32_t now = state_.load();
      if (now != NW_CONN_PEER_CLOSED && now != NW_CONN_CLOSED) poller_->DoObserveRead(fd, self());
    }
  }
  TryCompleteDisconnect();
}

void NWTCPConnectionPlus::OnCanWrite() {
  std::lock_guard<std::mutex> hold(lock_);
  const int fd = this->fd();
  poller_->DoIgnoreWriteWithoutRePoll(fd);
  const int32_t state = state_.load();
  if (state == NW_CONN_CLOSED || state == NW_CONN_PEER_CLOSED) return;
  NW_DEBUG_LOG << "NWTCPConnectionPlus::OnCanWrite, fd=" << fd << ", need_write_= "
               << need_write_.load();
  if (state == NW_CONN_CONNECTING) {
    if (!CheckConnected()) {
      state_.store(NW_CONN_PEER_CLOSED);
      TryCompleteDisconnect();
      return;
    }
    state_.store(NW_CONN_CONNECTED);
    manager_->DidConnectWith(fd);
    // Data written before the connect completed is still waiting and this report is used up, so
    // another one is needed to send it.
    if (write_buffer_.size() > 0) poller_->DoObserveWrite(fd, self());
    return;
  }
  if (state != NW_CONN_CONNECTED) return;
  if (!write_buffer_.DirectRetrieveToFd(fd, 0)) {
    state_.store(NW_CONN_PEER_CLOSED);
    TryCompleteDisconnect();
    return;
  }
  if (write_buffer_.size() > 0) {
    poller_->DoObserveWrite(fd, self());
    return;
  }
  if (need_write_.load()) {
    NW_DEBUG_LOG << "NWTCPConnectionPlus::OnCanWrite, fd=" << fd << ", Write Request finish";
    need_write_.store(false);
    manager_->DidWrite(fd);
  }
  // A DisConnect made while bytes were unsent completes here, now that the buffer is empty.
  TryCompleteDisconnect();
}

// Peeks, so a byte that has already arrived stays in the socket for OnCanRead. A result of 0 is
// end of stream; -1 with EAGAIN is an open socket with nothing to read yet and counts as
// connected.
bool NWTCPConnectionPlus::CheckConnected() {
  char byte;
  const int fd = this->fd();
  const int rv = tolm_recv(fd, &byte, 1, oxa::kTolmMsgPeek);
  if (rv == 0) {
    NW_DEBUG_LOG << "NWTCPConnectionPlus::CheckConnected, fd=" << fd << ", rv == 0, return false";
    return false;
  }
  if (rv == -1 && errno != EAGAIN) {
    NW_LOG << "NWTCPConnectionPlus::CheckConnected, fd=" << fd
           << ", rv == -1, error = " << strerror(errno) << ", return false";
    return false;
  }
  NW_DEBUG_LOG << "NWTCPConnectionPlus::CheckConnected, fd=" << fd << ", else, return true";
  return true;
}

// After a disconnect request only unsent bytes are worth waiting for, and a gone peer ends even
// that wait; undelivered input is abandoned. Without a request, the flow ends once the peer has
// closed and both the scanner's pending bytes and read_buffer_ are empty, so 5 undelivered bytes
// keep it open.
void NWTCPConnectionPlus::TryCompleteDisconnect() {
  const bool peer_closed = state_.load() == NW_CONN_PEER_CLOSED;
  bool end;
  if (disconnect_requested_.load()) {
    end = peer_closed || write_buffer_.size() == 0;
  } else {
    end = peer_closed && scanner_.pending_size() == 0 && read_buffer_.size() == 0;
  }
  if (end) OnDisConnectedLocked();
}

void NWTCPConnectionPlus::OnDisConnected() {
  std::lock_guard<std::mutex> hold(lock_);
  OnDisConnectedLocked();
}

void NWTCPConnectionPlus::OnDisConnectedLocked() {
  const int fd = this->fd();
  NW_DEBUG_LOG << "NWTCPConnectionPlus::OnDisConnected, fd=" << fd;
  // The exchange lets the closing steps run once however many paths lead here, so
  // DidDisConnectWith is sent a single time.
  const int32_t was = state_.exchange(NW_CONN_CLOSED);
  if (was == NW_CONN_CLOSED) return;
  // Keeps this object alive past the poller's and the table's references.
  std::shared_ptr<NWConnection> keep = self();
  poller_->DoIgnoreAllEvent(fd);
  manager_->DidDisConnectWith(fd);
}

void NWTCPConnectionPlus::OnPollError() {
  std::lock_guard<std::mutex> hold(lock_);
  if (state_.load() == NW_CONN_CLOSED) return;
  // Storing NW_CONN_CLOSED instead would turn away later read requests and make
  // OnDisConnectedLocked return before telling the manager.
  state_.store(NW_CONN_PEER_CLOSED);
  TryCompleteDisconnect();
}

void NWTCPConnectionPlus::DisConnect() {
  NW_DEBUG_LOG << "NWTCPConnectionPlus::DisConnect, fd=" << fd();
  // Set before taking the lock, so a handler already running can see the request in its own
  // TryCompleteDisconnect.
  disconnect_requested_.store(true);
  std::lock_guard<std::mutex> hold(lock_);
  TryCompleteDisconnect();
}

void NWTCPConnectionPlus::ForceDisConnect() {
  NW_DEBUG_LOG << "NWTCPConnectionPlus::ForceDisConnect, fd=" << fd();
  disconnect_requested_.store(true);
  std::lock_guard<std::mutex> hold(lock_);
  OnDisConnectedLocked();
}

}  // namespace net
