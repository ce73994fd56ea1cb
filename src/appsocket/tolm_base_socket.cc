/*
 * Ties a socket to a stream of a connection's driver, tracks its life in status_ and turns stream
 * notices into events for waiters, observers and an optional callback. Connect creates the stream,
 * sends the connect request and marks the socket established; later notices such as SocketCanWrite
 * and OnClosedStream pass through SocketEvtNotify, which updates the poller and then the
 * observers. The manager is held weakly and locked where it is needed, so the socket may outlive
 * it. A close of this side can wait for both the scheduler's ring and the stream's unacknowledged
 * bytes, which CanClose checks. SetSelf must come before Connect.
 */
#include "appsocket/tolm_base_socket.h"

#include <netinet/in.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <memory>
#include <cstring>
#include <utility>

#include "transport/ryl_l2_socket_driver_if.h"
#include "transport/socket_log.h"
#include "appsocket/tolm_socket_agent.h"
#include "appsocket/tolm_socket_manager.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "base/sync_waiter.h"
#include "engine/registered_parameters.h"

namespace net {

namespace {

constexpr int32_t kSocketLockLevel = 5;

bool HasAny(int status, int bits) { return (status & bits) != 0; }

}  // namespace

SocketStreamKey SocketKeyOf::operator()(const std::shared_ptr<TolmBaseSocket>& socket) const {
  return socket->connection_stream_key();
}

TolmBaseSocket::TolmBaseSocket(const std::shared_ptr<TolmSocketManager>& manager, int domain,
                               int type, int protocol)
    : TolmBaseSocketIf(domain, type, protocol),
      socket_type_(type),
      peer_lock_("socket_peer", kSocketLockLevel),
      socket_lock_("socket", kSocketLockLevel),
      recv_lock_("socket_recv", kSocketLockLevel),
      send_lock_("socket_send", kSocketLockLevel),
      accept_list_(&socket_lock_) {
  // A null manager leaves the socket unattached and outside the pool until SetSocketManager is
  // given one.
  if (manager) SetSocketManager(manager);
}

// RemoveSocket runs only when pool_joined_ is set, which pairs it with the AddSocket in
// SetSocketManager.
TolmBaseSocket::~TolmBaseSocket() {
  SOCKET_LOG_DEBUG(fd_, "TolmBaseSocket::~TolmBaseSocket") << "socket release start";
  // A socket that outlives its manager gives nothing back to a freed pool.
  if (pool_joined_) {
    if (std::shared_ptr<TolmSocketManager> manager = manager_.lock()) {
      SOCKET_LOG_DEBUG(fd_, "TolmBaseSocket::~TolmBaseSocket")
          << "tolm_socket_manager_=" << manager.get();
      manager->scheduler()->pool()->RemoveSocket();
    }
  }
}

void TolmBaseSocket::SetFd(int fd) {
  fd_ = fd;
  // The lock's name carries the descriptor, so descriptor 7 gives "socket7".
  socket_lock_.set_name("socket" + std::to_string(fd));
}

std::shared_ptr<TolmSocketManagerIf> TolmBaseSocket::GetSocketManager() { return manager_.lock(); }

void TolmBaseSocket::SetSocketManager(const std::shared_ptr<TolmSocketManager>& manager) {
  if (!manager) {
    manager_.reset();
    return;
  }
  manager_ = manager;
  work_mode_ = manager->is_app_server() ? 1 : 0;
  // The flag lets AddSocket run at most once per socket, even when the manager is set again after
  // the constructor did so.
  if (IsStreamSocket() && !pool_joined_) {
    SOCKET_LOG_DEBUG(fd_, "TolmBaseSocket::SetSocketManager")
        << "tolm_socket_manager_=" << manager.get();
    manager->scheduler()->pool()->AddSocket();
    pool_joined_ = true;
  }
}

void TolmBaseSocket::SetProxyServerAddr(const IPEndPoint& address) {
  proxy_server_addr_ = std::make_unique<IPEndPoint>(address);
  SOCKET_LOG_INFO(fd_, "TolmBaseSocket::SetProxyServerAddr") << "proxy addr=" << address.ToString();
}

void TolmBaseSocket::SetRemoteAddr(const IPEndPoint& address) {
  peer_ = address;
  remote_port_ = address.port();
}

// Sets just the two ids. connection_stream_key_ is a separate field, which CreateSocketStream
// fills right after this call.
void TolmBaseSocket::SetConnectionStream(uint64_t connection_id, uint32_t stream_id) {
  connection_id_ = connection_id;
  quic_stream_id_ = stream_id;
}

// With is_set true, CreateSocketStream looks up the connection by this address instead of the one
// passed to it.
void TolmBaseSocket::SetHostIp(const IPEndPoint& address, bool is_set) {
  host_ip_ = address;
  host_ip_set_ = is_set;
}

void TolmBaseSocket::SetSelf(const IPEndPoint& address) {
  self_ = address;
  local_port_ = address.port();
  // Connect refuses a socket with EINVAL until this flag is set.
  bound_ = true;
}

void TolmBaseSocket::Detach() {
  // The manager is going: its weak reference no longer locks, and every
  // path to a node, driver, scheduler or pool goes through it. Nothing else
  // is cleared, so application threads using the socket meanwhile race with
  // nothing but the status.
  status_.store(kSocketConnectionTimeout);
  // Forced, because the time-out status stored just before counts as peer-closed, and
  // SocketEvtNotify would drop an unforced event.
  SocketEvtNotify(kSocketEvtWritable, 1, true);
  SocketEvtNotify(kSocketEvtReadable, 1, true);
  // A blocking close waiting for the stream has nothing left to wait for.
  poller_.WakeAllPollers();
}

std::vector<std::shared_ptr<TolmBaseSocket>> TolmBaseSocket::TakeAcceptQueue() {
  std::vector<std::shared_ptr<TolmBaseSocket>> taken;
  std::shared_ptr<TolmBaseSocket> socket;
  while (accept_list_.TryPop(&socket)) taken.push_back(std::move(socket));
  return taken;
}

// Looks the driver up afresh on each call. The result is null when the manager is gone, when no
// connection is set (id 0) or when the manager finds no driver, so callers test it.
RylL2StreamDriverIf* TolmBaseSocket::Driver() {
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  if (!manager || connection_id_ == 0) return nullptr;
  return manager->GetStreamDriver(connection_id_);
}

bool TolmBaseSocket::IsClosing() {
  return HasAny(status_.load(), kSocketCloseWaiting | kSocketConnectionTimeout | kSocketTimeWait);
}

// Unlike IsClosing, this leaves out kSocketTimeWait: a socket whose own close is still waiting for
// data keeps receiving events through SocketEvtNotify.
bool TolmBaseSocket::IsPeerClosed() {
  return HasAny(status_.load(), kSocketCloseWaiting | kSocketConnectionTimeout);
}

bool TolmBaseSocket::IsConnected() {
  if (!IsStreamSocket()) return true;
  // A stream socket counts as connected in any state but created and listening, so one that the
  // peer has closed still does.
  return !HasAny(status_.load(), kSocketCreated | kSocketListening);
}

bool TolmBaseSocket::IsClosingOrTimeWaitWithEmptyRecvBuf() { return IsClosing(); }

void TolmBaseSocket::SetSocketTimeWait() {
  if (!IsClosing()) status_.store(kSocketTimeWait);
}

// Null until the socket has a loop, which comes from CreateSocketStream or from the first non-zero
// count in UpdateSocketCanReadEvt.
std::shared_ptr<base::SingleThreadTaskRunner> TolmBaseSocket::GetMessageLoop() {
  return runtime_thread_ != nullptr ? runtime_thread_->task_runner() : nullptr;
}

std::shared_ptr<base::SingleThreadTaskRunner> TolmBaseSocket::GetMessageLoop(
    int /*kind*/, const struct sockaddr* /*address*/, int /*length*/) {
  return GetMessageLoop();
}

// The two target outputs are left unwritten here; the caller gets the sender's address only.
int TolmBaseSocket::RecvFromWithProxy(void* buffer, int length, int flags, struct sockaddr* from,
                                      int* from_length, struct sockaddr* /*target*/,
                                      int* /*target_length*/) {
  return RecvFrom(buffer, length, flags, from, from_length);
}

int TolmBaseSocket::GetProxyTargetAddrByFromAddr(const struct sockaddr* /*from*/,
                                                 struct sockaddr* /*target*/,
                                                 int* /*target_length*/) {
  return -1;
}

bool TolmBaseSocket::GetProxyServerAddr(IPEndPoint* address) {
  if (!proxy_server_addr_) return false;
  // A null address turns the call into a plain question whether a proxy server is set.
  if (address != nullptr) *address = *proxy_server_addr_;
  return true;
}

int TolmBaseSocket::AddSyncPoller(SockePollerSyncObject* poller, int bits) {
  return poller_.AddSyncPoller(poller, bits);
}

int TolmBaseSocket::RemoveSyncPoller(SockePollerSyncObject* poller) {
  return poller_.RemoveSyncPoller(poller);
}

int TolmBaseSocket::CancelPoller(base::MessageLoop* loop) { return poller_.CancelPoller(loop); }

int TolmBaseSocket::GetSocketPollerStatus() { return poller_.GetStatus(); }

void TolmBaseSocket::WakeAllPollers() { poller_.WakeAllPollers(); }

int TolmBaseSocket::Accept(std::shared_ptr<TolmBaseSocketIf>* /*accepted*/) {
  SOCKET_LOG_ERROR(fd_, "TolmBaseSocket::Accept") << "TolmBaseSocket::Accept, ERROR: Accept for UDP socket";
  errno = EOPNOTSUPP;
  return -1;
}

// The error goes to two places: errno for the calling thread, and socket_err_, which a later
// SO_ERROR query reads and clears. A datagram socket has no pipe to break, so EPIPE is reported as
// ENETUNREACH.
void TolmBaseSocket::SetSocketError(int err) {
  if (socket_type_ == kTolmDatagramType && err == EPIPE) err = ENETUNREACH;
  socket_err_.store(err);
  errno = err;
}

// Returns 0 as soon as the driver has taken the connect request; no answer from the target is
// awaited here. Every failure sets both errno and the socket error and returns -1.
int TolmBaseSocket::Connect(const struct sockaddr* address, int length) {
  static constexpr const char* kMethod = "TolmBaseSocket::Connect";
  SOCKET_LOG_DEBUG(fd_, kMethod) << "start";
  if (!bound_) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "failed because of local host address not bind";
    SetSocketError(EINVAL);
    return -1;
  }
  IPEndPoint remote;
  // The sign is tested before the cast, since a negative length would become a huge unsigned
  // socklen_t.
  if (address == nullptr || length <= 0 ||
      !remote.FromSockAddr(address, static_cast<socklen_t>(length))) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "failed because of addr error";
    SetSocketError(EINVAL);
    return -1;
  }
  // A proxy-domain request names the proxy server; without one no request
  // can be built.
  if (domain == kTolmDomainProxy && !proxy_server_addr_) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "proxy-domain socket without proxy server address";
    SetSocketError(EDESTADDRREQ);
    return -1;
  }
  SetRemoteAddr(remote);
  // The stream is created before the request is built because the request carries the stream's
  // ids.
  if (!CreateSocketStream(self_)) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "create stream ERROR, errno = ENETUNREACH";
    SetSocketError(ENETUNREACH);
    return -1;
  }
  SetRemoteAddr(remote);
  if (!SendConnectRequestInfo(remote, self_, connection_id_, quic_stream_id_)) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "connect request not written, errno = ENETUNREACH";
    // Undoes CreateSocketStream: the stream exists by now and must be closed and deleted. Clearing
    // the stream id then makes a later CloseSocket take its early return instead of closing the
    // stream again.
    if (RylL2StreamDriverIf* driver = Driver()) {
      driver->CloseStream(quic_stream_id_);
      driver->DeleteClosedStream(quic_stream_id_);
    }
    quic_stream_id_ = 0;
    connection_stream_key_ = {};
    SetSocketError(ENETUNREACH);
    return -1;
  }
  // CreateSocketStream succeeds only with a non-zero connection id and stream id, so an empty key
  // here means a broken invariant and not a network failure.
  CHECK(!connection_stream_key_.empty()) << "connection stream key of a connected socket";
  if (std::shared_ptr<TolmSocketManager> manager = manager_.lock()) manager->OnSocketConnect(fd_);
  status_.store(kSocketEstablished);
  // Sent after the status is stored, so a thread woken by it finds the socket established.
  SocketEvtNotify(kSocketEvtWritable, 1, false);
  return 0;
}

// Picks the connection by local address, not by the remote one: Connect passes self_, and a host
// address set through SetHostIp takes precedence. Each failure returns before any field is
// changed, so the socket keeps its earlier ids and key.
bool TolmBaseSocket::CreateSocketStream(const IPEndPoint& target_in) {
  static constexpr const char* kMethod = "TolmBaseSocket::CreateSocketStream";
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  if (!manager) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "warning: failed to get tolm_socket_node_ ";
    return false;
  }
  IPEndPoint target = target_in;
  if (host_ip_set_) {
    target = host_ip_;
    SOCKET_LOG_INFO(fd_, kMethod) << "host is " << target.ToString();
    SOCKET_LOG_DEBUG(fd_, kMethod) << "self_= " << self_.ToString()
                                   << ", hostIp_ =" << host_ip_.ToString();
  }
  const uint64_t connection_id = manager->GetConnectionBySelfAddr(target);
  if (connection_id == 0) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "warning: failed to get tolm_socket_node_ ";
    return false;
  }
  RylL2StreamDriverIf* driver = manager->GetStreamDriver(connection_id);
  if (driver == nullptr) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "p_socket_driver is not available, connection_id="
                                   << connection_id;
    return false;
  }
  const uint32_t stream_id = driver->CreateStream(IsStreamSocket() ? kConnectProtocolStream
                                                                   : kConnectProtocolDatagram);
  // Stream id 0 is the driver's answer for no stream, and the rest of the class reads it the same
  // way.
  if (stream_id == 0) return false;
  SetConnectionStream(connection_id, stream_id);
  connection_stream_key_ = {connection_id, stream_id};
  // A loop the socket already has is kept. The scheduler is addressed by this loop and the
  // descriptor together, so changing it would point to another buffer.
  if (runtime_thread_ == nullptr) runtime_thread_ = manager->GetConnectionLoopOf(connection_id);
  return true;
}

bool TolmBaseSocket::SendConnectRequestInfo(const IPEndPoint& remote, const IPEndPoint& local,
                                            uint64_t connection_id, uint32_t stream_id) {
  SocketConnectRequest request;
  request.protocol = IsStreamSocket() ? kConnectProtocolStream : kConnectProtocolDatagram;
  request.connection_id = connection_id;
  request.stream_id = stream_id;
  request.first = local;
  request.second = remote;
  // The proxy takes the second place and the real target moves to the third. Connect has already
  // refused a proxy-domain socket without a proxy address.
  if (domain == kTolmDomainProxy && proxy_server_addr_) {
    request.second = *proxy_server_addr_;
    request.third = remote;
  }
  SOCKET_LOG_INFO(fd_, "TolmBaseSocket::SendConnectRequestInfo")
      << "info: (" << request.ToString() << ")";
  RylL2StreamDriverIf* driver = Driver();
  return driver != nullptr && driver->WriteConnectRequest(request);
}

int TolmBaseSocket::CloseSocket() {
  static constexpr const char* kMethod = "TolmBaseSocket::CloseSocket";
  SOCKET_LOG_INFO(fd_, kMethod) << "begin, stream_id=" << quic_stream_id_;
  // Covers a socket that was never connected and one whose Connect was undone. It returns success
  // without sending the closed event.
  if (quic_stream_id_ == 0) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "Socket without quic_stream_id_ is closed";
    return 0;
  }
  // A detached socket's connection went with its manager: nothing to close.
  if (manager_.expired()) {
    NotifyAllSocketEvtObserver(kSocketEvtClosed, 1);
    return 0;
  }
  RylL2StreamDriverIf* driver = Driver();
  if (driver == nullptr) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "warning: p_socket_driver is nullptr";
    return -1;
  }
  // Skipped once OnClosedStream has run, because the stream has then already ended.
  if (status_.load() != kSocketCloseWaiting) {
    SOCKET_LOG_DEBUG(fd_, kMethod) << "close stream,  stream_id = " << quic_stream_id_;
    driver->CloseStream(quic_stream_id_);
  }
  if (!stream_deleted_.load()) {
    // The status is read again because OnClosedStream may have changed it since the test above.
    // Any other state is only logged, and the stream is deleted all the same.
    if (status_.load() != kSocketCloseWaiting) {
      SOCKET_LOG_INFO(fd_, kMethod) << "warning: socket status error, fd=" << fd_
                                    << ", current status=" << status_.load()
                                    << ", excepted status=" << kSocketCloseWaiting;
    } else {
      SOCKET_LOG_DEBUG(fd_, kMethod) << "delete stream object, stream_id = " << quic_stream_id_;
    }
    driver->DeleteClosedStream(quic_stream_id_);
    // Keeps a second CloseSocket from deleting the stream again. ConnectionReset sets the same
    // flag.
    stream_deleted_.store(true);
  }
  SOCKET_LOG_INFO(fd_, kMethod) << "end, stream_id=" << quic_stream_id_
                                << ", total tx_cnt=" << tx_count_.load()
                                << ", total rx_cnt=" << rx_count_.load()
                                << ", unsend_buffer_size=" << unsent_bytes_.load()
                                << ", unreceived_buffer_size=" << unreceived_bytes_.load();
  // Goes straight to the observers, since SocketEvtNotify would drop an unforced event for a
  // socket the peer has closed.
  NotifyAllSocketEvtObserver(kSocketEvtClosed, 1);
  return 0;
}

void TolmBaseSocket::OnClosedStream(uint64_t connection_id, uint32_t stream_id) {
  static constexpr const char* kMethod = "TolmBaseSocket::OnClosedStream";
  SOCKET_LOG_DEBUG(fd_, kMethod) << "connection_id= " << connection_id << ", stream_id=" << stream_id;
  int expected = status_.load();
  // Only the call that changes the status goes on, so a repeated notice causes no second round of
  // events. A failed exchange, which the weak form allows even without a rival, reloads expected,
  // so close-waiting is tested again on each pass.
  do {
    if (expected == kSocketCloseWaiting) {
      SOCKET_LOG_DEBUG(fd_, kMethod) << "alread in SOCKET_CLOSE_WAITING state";
      return;
    }
  } while (!status_.compare_exchange_weak(expected, kSocketCloseWaiting));
  // After the exchange, expected holds the state that was replaced. A non-blocking socket in
  // time-wait gives true and has its close posted at the end; an established one gives false and
  // waits for the application to close it.
  const bool close_deferred = expected == kSocketTimeWait && IsNonBlocking();
  SOCKET_LOG_INFO(fd_, kMethod) << "stream closed, stream_id=" << stream_id;
  // Both directions are reported ready so that a blocked reader or writer returns and sees the
  // close. They are forced because the status already counts as peer-closed.
  SocketEvtNotify(kSocketEvtWritable, 1, true);
  SocketEvtNotify(kSocketEvtReadable, 1, true);
  // Edge waiters whose direction was already announced match neither update above, so they are
  // woken here.
  poller_.WakeAllPollers();
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  if (IsBufferTcpEnabled() && IsStreamSocket() && manager && runtime_thread_ != nullptr) {
    TolmSocketBufferScheduler* scheduler = manager->scheduler();
    // The byte count and the empty test must both be read before CloseFdBuffer drops the data. The
    // count is kept for CloseSocket's closing log line.
    unsent_bytes_.store(static_cast<int>(scheduler->GetConsumedWriteBufferSize(runtime_thread_, fd_)));
    const bool was_empty = scheduler->IsFdBufferEmpty(runtime_thread_, fd_);
    scheduler->CloseFdBuffer(runtime_thread_, fd_);
    // The dropped bytes will not be drained any more, so the end of the buffer is reported from
    // here.
    if (!was_empty) SocketBufferSendDone(connection_id, stream_id);
  }
  // A non-blocking close waiting for its buffer has nothing left to wait
  // for, and the status no longer lets the buffer's notice finish it.
  if (close_deferred) PostCloseAfterBufferEmpty(kMethod);
}

void TolmBaseSocket::ConnectionReset(uint64_t connection_id, uint32_t stream_id) {
  OnClosedStream(connection_id, stream_id);
  // With the status now close-waiting and this flag set, a later CloseSocket asks the driver for
  // neither CloseStream nor DeleteClosedStream.
  stream_deleted_.store(true);
  if (std::shared_ptr<TolmSocketManager> manager = manager_.lock())
    manager->RemoveConnectionSocketInfoMap(fd_, connection_id, stream_id);
}

void TolmBaseSocket::OnConnectionTimeoutNotify(uint64_t /*connection_id*/, uint32_t /*stream_id*/) {
  static constexpr const char* kMethod = "TolmBaseSocket::OnConnectionTimeoutNotify";
  if (!IsStreamSocket()) {
    SOCKET_LOG_ERROR(fd_, kMethod) << ", UDP socket should not reach here";
    return;
  }
  SOCKET_LOG_INFO(fd_, kMethod) << "connection timed out";
  if (IsPeerClosed()) {
    SOCKET_LOG_DEBUG(fd_, kMethod) << "alread in close state, state=" << status_.load();
    return;
  }
  // The events go out before the status would filter them.
  SocketEvtNotify(kSocketEvtWritable, 1, false);
  SocketEvtNotify(kSocketEvtReadable, 1, false);
  // Stored before the waiters are woken, so one that checks the state again sees the time-out.
  status_.store(kSocketConnectionTimeout);
  poller_.WakeAllPollers();
}

void TolmBaseSocket::SocketIFUPNotify(uint64_t connection_id) {
  SOCKET_LOG_INFO(fd_, "TolmBaseSocket::SocketIFUPNotify") << "connection_id=" << connection_id;
}

void TolmBaseSocket::SocketCanWrite(uint64_t connection_id, uint32_t stream_id) {
  // Filters the non-blocking close only. A blocking socket in time-wait still gets the event, and
  // one closed by the peer is filtered inside SocketEvtNotify.
  if (IsClosing() && IsNonBlocking()) return;
  SOCKET_LOG_DEBUG(fd_, "TolmBaseSocket::SocketCanWrite")
      << "connection_id=" << connection_id << ", stream_id=" << stream_id;
  SocketEvtNotify(kSocketEvtWritable, 1, false);
}

void TolmBaseSocket::BlockSocketWrite(uint64_t connection_id, uint32_t stream_id) {
  SOCKET_LOG_DEBUG(fd_, "TolmBaseSocket::BlockSocketWrite")
      << "connection_id=" << connection_id << ", stream_id=" << stream_id;
  // Clears the announced bit along with the writable one, so the next SocketCanWrite signals edge
  // waiters again.
  SocketEvtNotify(kSocketEvtWritable, 0, false);
}

void TolmBaseSocket::SocketBufferSendDone(uint64_t /*connection_id*/, uint32_t /*stream_id*/) {
  static constexpr const char* kMethod = "TolmBaseSocket::SocketBufferSendDone";
  SOCKET_LOG_DEBUG(fd_, kMethod) << "send buffer empty";
  // Time-wait marks a close of this side that is still waiting for its data; in other states an
  // empty ring needs no action.
  if (status_.load() != kSocketTimeWait) return;
  if (!IsNonBlocking()) {
    // A blocking close waits for the ring and the peer's acknowledgement.
    poller_.WakeAllPollers();
    return;
  }
  // The ring is empty (the scheduler may still hold its lock: CanClose
  // would take it again), but the stream may still hold the tail; the
  // driver reports again once it does not.
  if (StreamHoldsUnacknowledgedData()) {
    SOCKET_LOG_DEBUG(fd_, kMethod) << "stream still holds unsent bytes, close later";
    return;
  }
  PostCloseAfterBufferEmpty(kMethod);
}

// Finishes a deferred close in a task of its own, after the caller has returned and released its
// locks. The task tests CanClose again, so a notice that comes too early does nothing and a later
// one can finish the close.
void TolmBaseSocket::PostCloseAfterBufferEmpty(const char* method) {
  base::MessageLoop* loop = base::MessageLoop::current();
  // A caller on a thread without a message loop falls back to the socket's own loop.
  if (loop == nullptr) loop = runtime_thread_;
  if (loop == nullptr) {
    SOCKET_LOG_ERROR(fd_, method) << "no message loop, deferred close not posted";
    return;
  }
  // Held weakly so that a waiting task does not keep the socket alive. If the socket is gone,
  // lock() gives null, which also differs from whatever socket now has the descriptor.
  std::weak_ptr<TolmBaseSocket> self = weak_from_this();
  TolmSocketManager::PostIfSocketExists(
      loop, manager_, fd_,
      [self](const std::shared_ptr<TolmBaseSocket>& socket) {
        // The descriptor may have been closed and handed to a new socket.
        // The notice may also come while the ring still holds bytes (the
        // peer acknowledged everything written so far).
        if (self.lock() != socket || !socket->CanClose()) return;
        if (std::shared_ptr<TolmSocketManager> manager = socket->manager())
          manager->agent()->CloseAfterBufferEmpty(socket->GetFd());
      },
      nullptr, "CloseAfterBufferEmpty");
}

// Counts the bytes in the scheduler's ring only; those already written into the stream but not yet
// acknowledged are not included.
int TolmBaseSocket::GetUnsentBytes() {
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  if (!manager || runtime_thread_ == nullptr) return 0;
  return static_cast<int>(manager->scheduler()->GetConsumedWriteBufferSize(runtime_thread_, fd_));
}

bool TolmBaseSocket::CanClose() {
  SOCKET_LOG_DEBUG(fd_, "TolmBaseSocket::CanClose") << "check";
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  if (!manager) return true;
  CHECK(manager->scheduler() != nullptr) << "socket_buffer_scheduler";
  // Once the peer has closed or the stream is deleted, queued bytes can no longer be delivered, so
  // there is nothing to wait for.
  if (IsPeerClosed() || stream_deleted_.load()) return true;
  if (runtime_thread_ != nullptr && !manager->scheduler()->IsFdBufferEmpty(runtime_thread_, fd_))
    return false;
  // The ring is checked before the stream because bytes move in that direction. In the other
  // order, a drain between the two checks could move the last bytes into a stream already found
  // empty.
  return !StreamHoldsUnacknowledgedData();
}

bool TolmBaseSocket::StreamHoldsUnacknowledgedData() {
  // The close resets the stream, after which nothing is retransmitted: it
  // waits until the stream's bytes are acknowledged, or the tail is lost.
  // A stream the peer ended or a deleted one holds nothing to wait for.
  if (!IsStreamSocket() || quic_stream_id_ == 0 || IsPeerClosed() || stream_deleted_.load())
    return false;
  // The stream's state belongs to the node's loop: a close on another
  // thread asks there (a task dropped unrun counts as nothing to wait for).
  if (runtime_thread_ == nullptr || runtime_thread_ == base::MessageLoop::current()) {
    RylL2StreamDriverIf* driver = Driver();
    return driver != nullptr && driver->HasUnacknowledgedData(quic_stream_id_);
  }
  // Starts as false, so a task that is dropped unrun leaves the answer "nothing to wait for". The
  // shared pointer lets the task hold the value on its own.
  auto answer = std::make_shared<std::atomic<bool>>(false);
  oxa::SyncWaiter waiter;
  TolmSocketManager::PostIfSocketExists(
      runtime_thread_, manager_, fd_,
      [answer](const std::shared_ptr<TolmBaseSocket>& s) {
        // This call runs on the socket's loop and so takes the direct branch above; it does not
        // post again.
        answer->store(s->StreamHoldsUnacknowledgedData());
      },
      &waiter, "TolmBaseSocket::StreamHoldsUnacknowledgedData");
  // Blocks the calling thread until the task has run or been dropped. A caller on another thread
  // must not hold a lock that the loop needs, or neither would go on.
  waiter.Wait();
  return answer->load();
}

int TolmBaseSocket::GetAvailableDataSize() {
  // For a listening socket the result is the number of connections waiting to be accepted, not a
  // byte count.
  if (status_.load() == kSocketListening) return static_cast<int>(accept_list_.Size());
  if (quic_stream_id_ == 0) return 0;
  oxa::NamedAutoLock guard(recv_lock_, __func__, __FILE__);
  return GetAvailableDataCount();
}

int TolmBaseSocket::GetAvaliableWriteBufferSize() {
  static constexpr const char* kMethod = "TolmBaseSocket::GetAvaliableWriteBufferSize";
  if (quic_stream_id_ == 0 || connection_id_ == 0) return 0;
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  if (!manager) return 0;
  // Without the send buffer, the room is the stream's send window as the driver reports it; with
  // it, the room is the free space in the descriptor's ring.
  if (!IsBufferTcpEnabled()) {
    RylL2StreamDriverIf* driver = manager->GetStreamDriver(connection_id_);
    return driver != nullptr ? static_cast<int>(driver->GetSendWindowSize(quic_stream_id_)) : 0;
  }
  if (runtime_thread_ == nullptr) return 0;
  const uint32_t size = manager->scheduler()->GetAvaliableWriteBufferSize(runtime_thread_, fd_);
  SOCKET_LOG_DEBUG(fd_, kMethod) << "can_write_buffer=" << size;
  return static_cast<int>(size);
}

void TolmBaseSocket::AddTxBytesCount(int n) {
  if (n <= 0) return;
  // fetch_add returns the total before the addition, so adding n gives this call's own total even
  // when threads overlap: 100 before and n = 20 log 120. Results of zero or below were turned away
  // first.
  const int total = tx_count_.fetch_add(n) + n;
  LOG_IF(INFO, SocketInfoLogOn() && ::oxa::channel::socket_TRX().IsEnabled())
      << "Info: socketLog fd=" << fd_ << " TolmBaseSocket::AddTxBytesCount, socket bytes statics: smid="
      << quic_stream_id_ << " tx_cnt=" << n << " total tx_cnt=" << total;
}

void TolmBaseSocket::AddRxBytesCount(int n) {
  if (n <= 0) return;
  const int total = rx_count_.fetch_add(n) + n;
  LOG_IF(INFO, SocketInfoLogOn() && ::oxa::channel::socket_TRX().IsEnabled())
      << "Info: socketLog fd=" << fd_ << " TolmBaseSocket::AddRxBytesCount, socket bytes statics: smid="
      << quic_stream_id_ << " rx_cnt = " << n << " total rx_cnt=" << total;
}

void TolmBaseSocket::SocketEvtNotify(int event, int flag, bool force) {
  SOCKET_LOG_DEBUG(fd_, "TolmBaseSocket::SocketEvtNotify")
      << "smid=" << quic_stream_id_ << " evt=" << event << " flg=" << flag
      << " IsClosing=" << (IsPeerClosed() ? 1 : 0);
  // After a peer close or time-out, late events are dropped unless forced, so a stale "not
  // writable" cannot undo the final readiness.
  if (IsPeerClosed() && !force) return;
  // The poller is updated before the observers are called, so an observer that asks for the poller
  // status sees the new state. A closed event changes no poller bits.
  if (event == kSocketEvtReadable) poller_.UpdateReadWriteStatus(kPollerTypeRead, flag != 0);
  if (event == kSocketEvtWritable) poller_.UpdateReadWriteStatus(kPollerTypeWrite, flag != 0);
  NotifyAllSocketEvtObserver(event, flag);
}

void TolmBaseSocket::SocketEvtNotify(int event, int flag, const IPEndPoint& peer) {
  // The closed event is held back from the observers here, as CloseSocket sends it to them
  // directly; the callback below still receives it.
  if (event != kSocketEvtClosed) SocketEvtNotify(event, flag, false);
  struct sockaddr_in address {};
  socklen_t length = sizeof(address);
  // The callback takes IPv4 addresses only: a longer address, such as an IPv6 one, fails the
  // length test and is logged. The observers have been told by then.
  if (!peer.ToSockAddr(reinterpret_cast<struct sockaddr*>(&address), &length) ||
      length != sizeof(address)) {
    SOCKET_LOG_ERROR(fd_, "TolmBaseSocket::SocketEvtNotify")
        << "failed because of addr error, remote_addr=" << peer.ToString();
    return;
  }
  oxa::TolmSocketEvtCallback callback;
  {
    // The callback is copied under the mutex but run outside it, so it may itself register or
    // cancel without a deadlock. Recording the thread in the same locked step lets a cancel on
    // another thread know that this call is under way.
    std::lock_guard<std::mutex> guard(callback_mutex_);
    callback = evt_callback_;
    if (!callback.is_null()) callback_runners_.push_back(std::this_thread::get_id());
  }
  SOCKET_LOG_DEBUG(fd_, "TolmBaseSocket::SocketEvtNotify")
      << "evt=" << event << ", flag=" << flag << ", addr=" << peer.ToString()
      << " work_mode_=" << work_mode_ << " evt_callback_null=" << (callback.is_null() ? 1 : 0);
  if (callback.is_null()) return;
  callback.Run(event, flag, reinterpret_cast<const struct sockaddr*>(&address));
  std::lock_guard<std::mutex> guard(callback_mutex_);
  // Removes one entry only. If a callback causes another event on its own thread, the id is listed
  // twice, and the outer call stays recorded until it returns too.
  auto me = std::find(callback_runners_.begin(), callback_runners_.end(), std::this_thread::get_id());
  if (me != callback_runners_.end()) callback_runners_.erase(me);
  callback_idle_.notify_all();
}

void TolmBaseSocket::NotifyAllSocketEvtObserver(int event, int flag) {
  // Each observer is locked for its call, so a closed epoll instance is
  // never reached; the walk holds the socket lock as the observers expect.
  oxa::NamedAutoLock guard(socket_lock_, __func__, __FILE__);
  // The lock also keeps the list from changing during the walk, since adding and removing
  // observers take it as well.
  for (const std::weak_ptr<SocketEvtObserver>& weak : observers_) {
    if (std::shared_ptr<SocketEvtObserver> observer = weak.lock())
      observer->OnSocketEvt(this, event, flag);
  }
}

void TolmBaseSocket::UpdateSocketCanReadEvt(int count) {
  SOCKET_LOG_DEBUG(fd_, "TolmBaseSocket::UpdateSocketCanReadEvt")
      << "message_loop=" << base::MessageLoop::current();
  // With fetching enabled, the data is pulled into the receive buffer before the new count is
  // stored.
  if (IsStreamSocket() ? IsFetchTcpEnabled() : IsFetchUdpEnabled()) RecvDataToBuffer();
  can_read_count_.store(count);
  if (runtime_thread_ != nullptr) {
    if (IsStreamSocket()) {
      CHECK(runtime_thread_ == base::MessageLoop::current())
          << "runtime_thread_ == base::MessageLoop::current()";
    }
    return;
  }
  // A socket without a loop adopts the current one at its first non-zero count; a zero count
  // leaves it unset. From then on a stream socket must be called on that loop, which the check
  // above enforces.
  if (count != 0) runtime_thread_ = base::MessageLoop::current();
}

void TolmBaseSocket::AddSocketEvtObserver(std::weak_ptr<SocketEvtObserver> observer) {
  oxa::NamedAutoLock guard(socket_lock_, __func__, __FILE__);
  observers_.push_back(std::move(observer));
}

void TolmBaseSocket::RemoveSocketEvtObserver(const SocketEvtObserver* observer) {
  oxa::NamedAutoLock guard(socket_lock_, __func__, __FILE__);
  // Expired observers are removed in the same pass, so dead entries do not pile up. The given
  // pointer is compared and not dereferenced.
  std::erase_if(observers_, [&](const std::weak_ptr<SocketEvtObserver>& weak) {
    std::shared_ptr<SocketEvtObserver> held = weak.lock();
    return held == nullptr || held.get() == observer;
  });
  SOCKET_LOG_DEBUG(fd_, "TolmBaseSocket::RemoveSocketEvtObserver") << " obv=" << observer;
}

void TolmBaseSocket::RegisterSocketEvtCallback(oxa::TolmSocketEvtCallback callback) {
  std::lock_guard<std::mutex> guard(callback_mutex_);
  // Replaces an earlier callback; a call already running goes on with its own copy.
  evt_callback_ = std::move(callback);
  SOCKET_LOG_INFO(fd_, "TolmBaseSocket::RegisterSocketEvtCallback") << "registered";
}

void TolmBaseSocket::CancelSocketEvtCallback() {
  std::unique_lock<std::mutex> guard(callback_mutex_);
  // Cleared before the wait, so no new call can start while the running ones finish. After the
  // return no other thread is inside the old callback, and its owner may release what it uses.
  evt_callback_ = oxa::TolmSocketEvtCallback();
  // Waits for the calls on other threads; one from inside the callback
  // (this thread among the runners) returns at once.
  const std::thread::id me = std::this_thread::get_id();
  callback_idle_.wait(guard, [&] {
    for (const std::thread::id& runner : callback_runners_)
      if (runner != me) return false;
    return true;
  });
  SOCKET_LOG_INFO(fd_, "TolmBaseSocket::CancelSocketEvtCallback") << "cancelled";
}

int TolmBaseSocket::GetSockOpt(int level, int optname, void* optval, int* optlen) {
  static constexpr const char* kMethod = "TolmBaseSocket::GetSockOpt";
  if (optname == kTolmSoSndTimeoOpt || optname == kTolmSoRcvTimeoOpt) {
    if (optval == nullptr || optlen == nullptr || *optlen < 8) {
      errno = EINVAL;
      return -1;
    }
    // The value is two 32-bit integers, seconds then microseconds, which is why eight bytes are
    // required. A platform timeval with 64-bit fields has a different layout.
    const int32_t* value = optname == kTolmSoSndTimeoOpt ? snd_timeout_ : rcv_timeout_;
    std::memcpy(optval, value, 8);
    *optlen = 8;
    SOCKET_LOG_DEBUG(fd_, kMethod) << (optname == kTolmSoSndTimeoOpt ? "SO_SNDTIMEO" : "SO_RCVTIMEO")
                                   << ", tv_sec=" << value[0] << ", tv_usec=" << value[1];
    return 0;
  }
  if (optname == kTolmSoError) {
    if (optval == nullptr || optlen == nullptr || *optlen < static_cast<int>(sizeof(int))) {
      errno = EINVAL;
      return -1;
    }
    // Reading and clearing are one atomic step: after a Connect that failed with ENETUNREACH, the
    // first query returns that error and the next returns 0.
    const int err = socket_err_.exchange(0);
    std::memcpy(optval, &err, sizeof(err));
    *optlen = sizeof(int);
    SOCKET_LOG_DEBUG(fd_, kMethod) << "SO_ERROR, return socket_err_=" << err << ", errno=" << errno;
    return 0;
  }
  int first = 0;
  // The caller's integer is read for the log line only, and only when the buffer is large enough
  // to hold one.
  if (optval != nullptr && optlen != nullptr && *optlen >= static_cast<int>(sizeof(int)))
    std::memcpy(&first, optval, sizeof(int));
  SOCKET_LOG_ERROR(fd_, kMethod) << "unsupport optname: level=" << level << ", optname=" << optname
                                 << ", optval(int)=" << first;
  errno = ENOPROTOOPT;
  return -1;
}

int TolmBaseSocket::SetSockOpt(int level, int optname, const void* optval, int optlen) {
  static constexpr const char* kMethod = "TolmBaseSocket::SetSockOpt";
  if (optname == kTolmSoSndTimeoOpt || optname == kTolmSoRcvTimeoOpt) {
    if (optval == nullptr || optlen < 8) {
      errno = EINVAL;
      return -1;
    }
    int32_t* value = optname == kTolmSoSndTimeoOpt ? snd_timeout_ : rcv_timeout_;
    // Copied bytewise because the caller's buffer need not be aligned for a 32-bit integer.
    std::memcpy(value, optval, 8);
    SOCKET_LOG_INFO(fd_, kMethod) << (optname == kTolmSoSndTimeoOpt ? "SO_SNDTIMEO" : "SO_RCVTIMEO")
                                  << ", tv_sec=" << value[0] << ", tv_usec=" << value[1];
    return 0;
  }
  int first = 0;
  if (optval != nullptr && optlen >= static_cast<int>(sizeof(int)))
    std::memcpy(&first, optval, sizeof(int));
  SOCKET_LOG_ERROR(fd_, kMethod) << "unsupport optname: level=" << level << ", optname=" << optname
                                 << ", optval(int)=" << first;
  errno = ENOPROTOOPT;
  return -1;
}

int TolmBaseSocket::Fcntl(int cmd, int arg) {
  static constexpr const char* kMethod = "TolmBaseSocket::Fcntl";
  if (cmd == kTolmFGetFl) return socket_opt_.load();
  if (cmd == kTolmFSetFl) {
    const int bits = arg & kTolmSetFlMask;
    int old = socket_opt_.load();
    // Bits outside the mask are kept. A failed exchange reloads old, so a change made meanwhile by
    // Ioctl is merged with the new bits and not overwritten from a stale value.
    while (!socket_opt_.compare_exchange_weak(old, (old & ~kTolmSetFlMask) | bits)) {
    }
    SOCKET_LOG_INFO(fd_, kMethod) << "set socket to "
                                  << ((bits & kTolmONonblock) != 0 ? "Nonblocking" : "Blocking");
    return 0;
  }
  SOCKET_LOG_ERROR(fd_, kMethod) << "unsupport command: commond=" << cmd << ", arg=" << arg;
  errno = EINVAL;
  return -1;
}

int TolmBaseSocket::Ioctl(unsigned long request, void* argument) {
  static constexpr const char* kMethod = "TolmBaseSocket::Ioctl";
  const int* argp = static_cast<const int*>(argument);
  // Changes the same flag as Fcntl, so either call can undo the other. A null argument is not read
  // and ends in the ENOTTY path below.
  if (request == kTolmFionbio && argp != nullptr) {
    if (*argp != 0) {
      socket_opt_.fetch_or(kTolmONonblock);
    } else {
      socket_opt_.fetch_and(~kTolmONonblock);
    }
    SOCKET_LOG_INFO(fd_, kMethod) << "request = FIONBIO(" << static_cast<int>(request)
                                  << "), arg=" << *argp << ", socket_opt_=" << socket_opt_.load();
    return 0;
  }
  // Linux answers an unknown socket ioctl with ENOTTY; success would lie.
  SOCKET_LOG_ERROR(fd_, kMethod) << " , unsupport command: request=" << request;
  errno = ENOTTY;
  return -1;
}

}  // namespace net
