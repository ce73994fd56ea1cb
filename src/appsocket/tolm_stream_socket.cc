/*
 * Implements sockets whose bytes travel over a driver's streams: listening, accepting, sending,
 * receiving and closing. A request that reaches a listener becomes a cloned socket in the accept
 * queue; Accept registers it with the manager and asks for the data that came meanwhile. Received
 * bytes are read straight from the driver or, with fetching on, pass through a ring that
 * RecvDataToBuffer fills and Recv drains. Ring bytes are charged to the scheduler's buffer pool,
 * and when the pool refuses more, fetching pauses until a Recv posts a refill. The manager is held
 * weakly, so methods have to cope with its being gone.
 */
#include "appsocket/tolm_stream_socket.h"

#include <netinet/in.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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
#include "engine/util/tolm_socket_calls.h"
#include "transport/data_buffer.h"

namespace net {

namespace {

constexpr int32_t kStreamLockLevel = 5;

#define STREAM_METHOD(name) "TolmStreamSocket::" name

}  // namespace

TolmStreamSocket::TolmStreamSocket(const std::shared_ptr<TolmSocketManager>& manager, int domain,
                                   int type, int protocol)
    : TolmBaseSocket(manager, domain, type, protocol),
      ring_state_lock_("socket_ring_state", kStreamLockLevel),
      listen_lock_("socket_listen", kStreamLockLevel) {}

TolmStreamSocket::~TolmStreamSocket() {
  while (void* node = tcp_recv_ring_buff_.pop()) delete static_cast<DataBuffer*>(node);
  // Bytes nobody read are still charged to the pool, which outlives this socket. They are given
  // back here, or the pool would go on counting them as in use.
  const int left = unreceived_bytes_.load();
  if (left > 0) {
    if (std::shared_ptr<TolmSocketManager> manager = manager_.lock()) {
      SOCKET_LOG_INFO(fd_, STREAM_METHOD("~TolmStreamSocket"))
          << "drop unreceived buffer data, size=" << left;
      manager->scheduler()->pool()->ReleaseRecvBuffer(static_cast<uint64_t>(left));
    }
  }
}

int TolmStreamSocket::Listen(int backlog) {
  static constexpr const char* kMethod = STREAM_METHOD("Listen");
  oxa::NamedAutoLock guard(listen_lock_, __func__, __FILE__);
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  if (!manager || !bound_) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "socket is not bound";
    SetSocketError(EINVAL);
    return -1;
  }
  // A repeated Listen succeeds but changes nothing: the backlog of the first call stays in force.
  if (status_.load() == kSocketListening) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "Warning, socket is already in SOCKET_LISTENING status";
    return 0;
  }
  // Zero and negative values become 1, so Listen(0) still lets one connection wait.
  backlog_ = std::min(std::max(backlog, 1), kMaxListenBacklog);
  status_.store(kSocketListening);
  listening_.store(true);
  // Comes last because requests can find this socket once its port is in the map, and
  // PrepareInComingStreamOnListen measures the queue against backlog_.
  manager->AddListenSocketMap(self_.port(), fd_);
  return 0;
}

bool TolmStreamSocket::CheckPendingListDuplic(const SocketStreamKey& key) {
  SOCKET_LOG_INFO(fd_, STREAM_METHOD("CheckPendingListDuplic")) << "size=" << accept_list_.Size();
  return accept_list_.IsExisting(key);
}

bool TolmStreamSocket::DeletePendingListItem(const SocketStreamKey& key) {
  SOCKET_LOG_INFO(fd_, STREAM_METHOD("DeletePendingListItem")) << "size=" << accept_list_.Size();
  std::shared_ptr<TolmBaseSocket> found;
  // The queue is taken out whole and everything but the first match is pushed back in the order
  // taken: A, B, C without B becomes A, C.
  for (std::shared_ptr<TolmBaseSocket>& queued : TakeAcceptQueue()) {
    if (!found && queued->connection_stream_key() == key) {
      found = std::move(queued);
    } else {
      accept_list_.Push(std::move(queued));
    }
  }
  if (!found) return false;
  // The socket was never handed out: its descriptor goes back to the pool.
  if (std::shared_ptr<TolmSocketManager> manager = manager_.lock())
    manager->agent()->RemoveSocketObj(found->GetFd());
  // The readable event of a listener means that a connection waits, so it goes off only if the
  // removed one was the last.
  if (accept_list_.Size() == 0) SocketEvtNotify(kSocketEvtReadable, 0, false);
  return true;
}

// Turns a connection request into a socket waiting in the accept queue. A request for a stream
// that already has a socket is dropped silently, since refusing it would hit the live stream; one
// that cannot be served is refused through the manager.
void TolmStreamSocket::PrepareInComingStreamOnListen(const SocketConnectRequest& request,
                                                     int available) {
  static constexpr const char* kMethod = STREAM_METHOD("PrepareInComingStreamOnListen");
  const uint64_t connection_id = request.connection_id;
  const uint32_t stream_id = request.stream_id;
  SOCKET_LOG_INFO(fd_, kMethod) << "on " << self_.ToString()
                                << ", current_loop=" << base::MessageLoop::current()
                                << ", connection_id=" << connection_id
                                << ", stream_id=" << stream_id << ", available_count=" << available;
  // Registered is read before taken: an accept in progress shows as more
  // taken than registered, one that began during the checks as a change.
  const uint64_t registered = accepts_registered_.load();
  const uint64_t taken = accepts_taken_.load();
  if (CheckPendingListDuplic({connection_id, stream_id})) {
    SOCKET_LOG_INFO(fd_, kMethod) << "found dupliction and ignore for conntion id "
                                  << connection_id << ", stream_id" << stream_id;
    return;
  }
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  if (!manager) return;
  // An accepted socket's data reaches it through its own path.
  if (manager->GetTolmBaseSocket(connection_id, stream_id)) return;
  // Between the pop and the registration a socket is in neither the queue nor the manager's map,
  // so both checks above miss it. With 5 taken and 4 registered an Accept is in that gap; with 4
  // and 4 at first but 5 taken now, one entered it during the checks. Going on could clone a
  // second socket for the same stream.
  if (taken != registered || accepts_taken_.load() != taken) {
    // An Accept holds a socket it has not registered yet, maybe this
    // stream's: ask again once it has.
    SocketConnectRequest again = request;
    // Posting the retry leaves this thread free while the Accept finishes. The task carries its
    // own copy of the request, because the reference may be dead when it runs.
    TolmSocketManager::PostIfSocketExists(
        base::MessageLoop::current(), manager, fd_,
        [again, available](const std::shared_ptr<TolmBaseSocket>& listener) {
          static_cast<TolmStreamSocket*>(listener.get())
              ->PrepareInComingStreamOnListen(again, available);
        },
        nullptr, kMethod);
    return;
  }
  if (IsClosing()) {
    manager->RefuseRequest(request, "listener is closing");
    return;
  }
  // The size is compared before the new socket joins: with a backlog of 1 and one connection
  // waiting, the next is refused.
  if (static_cast<int>(accept_list_.Size()) >= backlog_) {
    manager->RefuseRequest(request, "accept queue full");
    return;
  }
  std::shared_ptr<TolmStreamSocket> socket = manager->CloneSocket(*this);
  if (!socket) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "failed to clone socket, conntion id " << connection_id
                                   << ", stream_id=" << stream_id;
    manager->RefuseRequest(request, "no descriptor for the connection");
    return;
  }
  socket->SetRemoteAddr(request.first);
  socket->self_ = self_;
  socket->local_port_ = local_port_;
  socket->SetConnectionStream(connection_id, stream_id);
  socket->connection_stream_key_ = {connection_id, stream_id};
  // The loop that handles the request becomes the new socket's loop: its refills and the data task
  // of AcceptNewSocket are posted there, and AcceptNewSocket insists that it is set.
  socket->runtime_thread_ = base::MessageLoop::current();
  socket->set_status(kSocketCreated);
  RylL2StreamDriverIf* driver = manager->GetStreamDriver(connection_id);
  if (driver == nullptr || !driver->AttachIncomingStream(stream_id, kConnectProtocolStream)) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "failed to create new stream, conntion id " << connection_id
                                   << ", stream_id=" << stream_id;
  } else {
    SOCKET_LOG_INFO(fd_, kMethod) << "attach stream to new socket, stream_id=" << stream_id
                                  << ", p_socket_driver=" << driver;
  }
  if (domain == kTolmDomainProxy && !request.third.address().empty())
    socket->SetProxyServerAddr(request.third);
  socket->connect_proxy_target_ = request.third;
  SOCKET_LOG_INFO(fd_, kMethod) << "allocated new fd=" << socket->GetFd() << ", driver=" << driver
                                << ", stream_id=" << stream_id << ", connection_id=" << connection_id
                                << ", available_count=" << available;
  // From here on a blocked Accept on another thread can take the socket, so its addresses, stream,
  // loop and status have to be in place by now.
  const size_t size = accept_list_.Push(socket);
  SOCKET_LOG_DEBUG(fd_, kMethod) << "allocated new fd=" << socket->GetFd()
                                 << ", accept_list_ size =" << size;
  // With fetching on, bytes that came with the request wait in its ring.
  if (available != 0) socket->UpdateSocketCanReadEvt(available);
  SocketEvtNotify(kSocketEvtReadable, 1, false);
}

bool TolmStreamSocket::GetConnectProxyTarget(IPEndPoint* target) const {
  // An empty address means that the request named no target; |target| is then left as it was.
  if (connect_proxy_target_.address().empty()) return false;
  *target = connect_proxy_target_;
  return true;
}

int TolmStreamSocket::Accept(std::shared_ptr<TolmBaseSocketIf>* out) {
  static constexpr const char* kMethod = STREAM_METHOD("Accept");
  SOCKET_LOG_DEBUG(fd_, kMethod) << "start ++++++++++";
  if (IsClosing()) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "wait and found socket is waiting close return -1 ...";
    SetSocketError(EINVAL);
    return -1;
  }
  std::shared_ptr<TolmBaseSocket> socket;
  // Handed to the pop instead of being run after it, so that the count of taken sockets covers the
  // gap before registration that PrepareInComingStreamOnListen looks for.
  auto count = [this] { accepts_taken_.fetch_add(1); };
  const bool taken =
      IsNonBlocking() ? accept_list_.TryPop(&socket, count) : accept_list_.Pop(&socket, count);
  // Checked after failed pops as well, so the event does not keep promising a connection that
  // another Accept has taken.
  if (accept_list_.Size() == 0) {
    SOCKET_LOG_INFO(fd_, kMethod) << "Disable Accept event";
    SocketEvtNotify(kSocketEvtReadable, 0, false);
  }
  if (!taken) {
    if (IsClosing()) {
      // A blocking Accept woken by the listener's close.
      SOCKET_LOG_ERROR(fd_, kMethod) << "wait and found socket is waiting close return -1 ...";
      SetSocketError(EINVAL);
      return -1;
    }
    if (IsNonBlocking()) {
      SOCKET_LOG_DEBUG(fd_, kMethod) << "return  -1 errno = EAGAIN";
      errno = EAGAIN;
    } else {
      SOCKET_LOG_DEBUG(fd_, kMethod) << "returnd -1 b";
      errno = EINVAL;
    }
    return -1;
  }
  // Registration comes before the count. The other way round, the two counts would match while the
  // manager does not know the stream yet, and a repeated request would get a second socket.
  AcceptNewSocket(socket);
  accepts_registered_.fetch_add(1);
  SOCKET_LOG_INFO(fd_, kMethod) << "new fd=" << socket->GetFd() << ", new_socket=" << socket.get();
  if (out != nullptr) *out = socket;
  return socket->GetFd();
}

void TolmStreamSocket::AcceptNewSocket(const std::shared_ptr<TolmBaseSocket>& socket) {
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  if (!manager) return;
  const uint64_t connection_id = socket->connection_id();
  const uint32_t stream_id = socket->quic_stream_id();
  manager->AddConnectionSocketInfoMap(socket->GetFd(), connection_id, stream_id);
  socket->set_status(kSocketEstablished);
  SOCKET_LOG_DEBUG(socket->GetFd(), STREAM_METHOD("AcceptNewSocket"))
      << "Accept new fd=" << socket->GetFd();
  // An accepted socket starts out writable and not readable. The task posted below reports bytes
  // that are already there, so none are lost by clearing the event now.
  socket->SocketEvtNotify(kSocketEvtReadable, 0, false);
  socket->SocketEvtNotify(kSocketEvtWritable, 1, false);
  CHECK(socket->message_loop() != nullptr) << "msg_loop";
  // Bytes that came while the socket waited in the queue are delivered now.
  TolmSocketManager::PostIfSocketExists(
      socket->message_loop(), manager, socket->GetFd(),
      [connection_id, stream_id](const std::shared_ptr<TolmBaseSocket>& s) {
        if (std::shared_ptr<TolmSocketManager> m = s->manager())
          m->OnSocketDataAvailable(connection_id, stream_id);
      },
      nullptr, STREAM_METHOD("AcceptNewSocket"));
}

void TolmStreamSocket::CloseListener() {
  // Blocked Accepts wake and fail; what was queued is closed and its
  // descriptors go back to the pool.
  accept_list_.Close();
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  for (const std::shared_ptr<TolmBaseSocket>& queued : TakeAcceptQueue()) {
    if (!manager) continue;
    // The original request was not kept, so one is rebuilt from the queued socket, with its peer
    // as the first address and the listener's own as the second, to tell the peer that nobody will
    // accept it.
    SocketConnectRequest request;
    request.connection_id = queued->connection_id();
    request.stream_id = queued->quic_stream_id();
    request.first = queued->peer();
    request.second = self_;
    manager->RefuseRequest(request, "listener closed");
    manager->agent()->RemoveSocketObj(queued->GetFd());
  }
  if (manager) manager->RemoveListenSocket(self_.port(), fd_);
}

int TolmStreamSocket::CloseSocket() {
  if (listening_.load()) {
    // The status changes before the queue is closed: an Accept woken by the closing checks
    // IsClosing() to report EINVAL, and a request arriving meanwhile is refused by the same test.
    if (!IsClosing()) status_.store(kSocketTimeWait);
    CloseListener();
  }
  return TolmBaseSocket::CloseSocket();
}

// With send buffering on, the bytes go to the scheduler's buffer under the send lock; otherwise
// they go straight to the driver. The result can be smaller than |length|: if 400 of 1000 bytes
// are taken it is 400, and the caller has to send the other 600 again.
int TolmStreamSocket::Send(const void* buffer, int length, int flags) {
  static constexpr const char* kMethod = STREAM_METHOD("Send");
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  if (!manager || connection_id_ == 0) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "fd error because of no node informaiton";
    SetSocketError(ENETUNREACH);
    return -1;
  }
  SOCKET_LOG_DEBUG(fd_, kMethod) << ", buf_len=" << length << ", flags=" << flags;
  RylL2StreamDriverIf* driver = manager->GetStreamDriver(connection_id_);
  if (quic_stream_id_ == 0 || driver == nullptr) {
    SetSocketError(ENETUNREACH);
    return -1;
  }
  struct iovec iov {
    const_cast<void*>(buffer), static_cast<size_t>(length)
  };
  int n = 0;
  if (IsBufferTcpEnabled()) {
    oxa::NamedAutoLock guard(send_lock_, __func__, __FILE__);
    n = manager->scheduler()->AddSocketDataToBuffer(runtime_thread_, fd_, driver, connection_id_,
                                                    quic_stream_id_, kTolmStreamType, &iov, 1);
    SOCKET_LOG_DEBUG(fd_, kMethod) << "count=" << n;
    if (n < 0) {
      SetSocketError(ENETUNREACH);
      return -1;
    }
  } else {
    n = driver->writev(fd_, quic_stream_id_, &iov, 1);
    // A full stream takes nothing, which switches the writable event off; dataSendCanWrite
    // switches it on again when the driver reports room.
    UpdateSocketCanWriteEvt(n > 0);
  }
  AddTxBytesCount(n);
  if (n > 0 && n != length) {
    SOCKET_LOG_DEBUG(fd_, kMethod) << "warning: korvane_send data smid=" << quic_stream_id_
                                   << ", count=" << n << ", n=" << length;
  }
  return n;
}

int TolmStreamSocket::SendTo(const void* buffer, int length, int flags,
                             const struct sockaddr* address, int address_length) {
  static constexpr const char* kMethod = STREAM_METHOD("SendTo");
  SOCKET_LOG_DEBUG(fd_, kMethod) << "TCP, buf_len=" << length << ", flags=" << flags;
  if (!bound_) {
    SetSocketError(EINVAL);
    SOCKET_LOG_ERROR(fd_, kMethod) << "failed because of local host address not bind";
    return -1;
  }
  if (address != nullptr) {
    IPEndPoint to;
    if (address_length <= 0 || !to.FromSockAddr(address, static_cast<socklen_t>(address_length))) {
      SetSocketError(EINVAL);
      SOCKET_LOG_ERROR(fd_, kMethod) << "failed because of addr error";
      return -1;
    }
    // The address only has to parse. One that differs from the peer is logged, and the bytes still
    // go to the connected peer.
    if (to.ToString() != peer_.ToString()) {
      SOCKET_LOG_ERROR(fd_, kMethod)
          << "ERROR: sendto remote address doesn't match conneced remote address";
    }
  } else {
    SOCKET_LOG_ERROR(fd_, kMethod) << "warning: TCP, to addr is nullptr, socket_status="
                                   << status_.load();
  }
  const int n = Send(buffer, length, flags);
  SOCKET_LOG_DEBUG(fd_, kMethod) << "TCP, ret=" << n << ", socket_status=" << status_.load();
  return n;
}

// Copies across node borders until |length| is reached or the ring has no further node. The caller
// holds recv_lock_, which keeps two receivers from moving the same node's position.
int TolmStreamSocket::RecvFromRing(void* buffer, int length, bool peek) {
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int copied = 0;
  for (uint64_t i = 0; copied < length; ++i) {
    // A peek walks the ring by index and changes nothing. A real read stays at index 0, because
    // finished nodes are popped and the next one moves up.
    DataBuffer* node = static_cast<DataBuffer*>(peek ? tcp_recv_ring_buff_.peek(i)
                                                     : tcp_recv_ring_buff_.peek(0));
    if (node == nullptr) break;
    // With 400 bytes left in the first node and 500 asked for, this takes 400, and the next pass
    // takes 100 from the following node, which stays in the ring with its position at 100.
    const int chunk = std::min(length - copied, static_cast<int>(node->length - node->position));
    std::memcpy(out + copied, node->data + node->position, static_cast<size_t>(chunk));
    copied += chunk;
    if (peek) continue;
    node->position += static_cast<uint64_t>(chunk);
    unreceived_bytes_.fetch_sub(chunk);
    // The charge is returned as bytes are read, not when the node is freed, so a half-read node
    // keeps only its unread part charged.
    if (manager) manager->scheduler()->pool()->ReleaseRecvBuffer(static_cast<uint64_t>(chunk));
    if (node->position == node->length) delete static_cast<DataBuffer*>(tcp_recv_ring_buff_.pop());
  }
  return copied;
}

int TolmStreamSocket::Recv(void* buffer, int length, int flags) {
  static constexpr const char* kMethod = STREAM_METHOD("Recv");
  if (buffer == nullptr || length < 0) {
    SetSocketError(EINVAL);
    return -1;
  }
  const bool peek = (flags & kTolmMsgPeekFlag) != 0;
  int n = 0;
  // A second pass happens only when nothing was read but a refill has put bytes into the ring. The
  // lock belongs to one pass and is released before WaitForPendingRefill sleeps.
  do {
    oxa::NamedAutoLock guard(recv_lock_, __func__, __FILE__);
    if (IsFetchTcpEnabled()) {
      n = RecvFromRing(buffer, length, peek);
      if (!peek) {
        RecvBufferEmptyStateNotify();
        std::shared_ptr<TolmSocketManager> manager = manager_.lock();
        // The exchange lets a single receiver post the refill for a pause, however many read at
        // once. It follows the read, so the bytes just released are available to the refill.
        if (manager && recv_blocked_.exchange(false)) PostRefill(manager);
      }
    } else {
      n = InnerRecv(buffer, length, flags);
    }
  } while (n == 0 && length > 0 && !peek && WaitForPendingRefill(flags));
  if (!peek) {
    SOCKET_LOG_DEBUG(fd_, kMethod) << "buffer_len=" << length << ", recv_count=" << n;
    if (n == 0 && !IsPeerClosed()) SOCKET_LOG_DEBUG(fd_, kMethod) << "Warning, Recv return 0";
    AddRxBytesCount(n);
  }
  return n;
}

void TolmStreamSocket::PostRefill(const std::shared_ptr<TolmSocketManager>& manager) {
  CHECK(runtime_thread_ != nullptr) << "runtime_thread_";
  // Raised before the post: a task that ran at once would otherwise lower the mark first, and it
  // would then stay up with no refill behind it.
  refill_pending_.store(true);
  // Lowers the mark when the task is dropped unrun (the manager or the
  // descriptor went first), so that no receive waits for it.
  struct Landing {
    std::weak_ptr<TolmBaseSocket> socket;
    bool ran = false;
    ~Landing() {
      if (ran) return;
      if (std::shared_ptr<TolmBaseSocket> s = socket.lock())
        static_cast<TolmStreamSocket*>(s.get())->RefillLanded();
    }
  };
  // Shared, so that copies of the task have one Landing between them and its destructor runs once,
  // when the last copy is gone.
  auto landing = std::make_shared<Landing>();
  landing->socket = weak_from_this();
  TolmSocketManager::PostIfSocketExists(
      runtime_thread_, manager, fd_,
      [landing](const std::shared_ptr<TolmBaseSocket>& s) {
        // From here RecvDataToBuffer lowers the mark itself, so the destructor must not do it a
        // second time and end the wait for a later refill.
        landing->ran = true;
        s->RecvDataToBuffer();
      },
      nullptr, STREAM_METHOD("Recv"));
}

void TolmStreamSocket::RefillLanded() {
  {
    // The mark changes under the mutex so that a receiver cannot test it, miss the notification
    // and then fall asleep.
    std::lock_guard<std::mutex> guard(refill_mutex_);
    refill_pending_.store(false);
  }
  refill_landed_.notify_all();
}

// Returns true when the ring holds bytes and Recv should read again; false lets Recv report what
// it has, which for a closed peer is the end of the stream.
bool TolmStreamSocket::WaitForPendingRefill(int flags) {
  // Only a receive that would otherwise report the end (or EAGAIN) waits;
  // the refill runs on the socket's loop, which must not wait for itself.
  if (!IsFetchTcpEnabled() || !IsPeerClosed() || IsNonBlocking() ||
      (flags & oxa::kTolmMsgDontWait) != 0 || runtime_thread_ == nullptr ||
      runtime_thread_ == base::MessageLoop::current()) {
    return false;
  }
  std::unique_lock<std::mutex> guard(refill_mutex_);
  // The refill may have finished after Recv found the ring empty but before the lock was taken.
  // Its bytes are then in the ring already and only need another pass.
  if (!refill_pending_.load()) return !tcp_recv_ring_buff_.empty();
  refill_landed_.wait(guard, [this] { return !refill_pending_.load(); });
  return !tcp_recv_ring_buff_.empty();
}

int TolmStreamSocket::InnerRecv(void* buffer, int length, int flags) {
  RylL2StreamDriverIf* driver = Driver();
  if (driver == nullptr) {
    SetSocketError(ENETUNREACH);
    return -1;
  }
  const int available = driver->GetAvailableDataCount(quic_stream_id_);
  int n = 0;
  if (available != 0) {
    struct iovec iov {
      buffer, static_cast<size_t>(length)
    };
    n = (flags & kTolmMsgPeekFlag) != 0 ? driver->peek(quic_stream_id_, &iov, 1)
                                        : driver->readv(fd_, quic_stream_id_, &iov, 1);
  }
  // Without fetching, the driver's own count decides when the readable event goes off. With
  // fetching the ring decides, since bytes taken from the driver are still unread there.
  if (!IsFetchTcpEnabled() && driver->GetAvailableDataCount(quic_stream_id_) == 0)
    SocketEvtNotify(kSocketEvtReadable, 0, false);
  SOCKET_LOG_DEBUG(fd_, STREAM_METHOD("InnerRecv"))
      << "buffer_len=" << length << " available_count:" << available << ", recv_count=" << n;
  return n;
}

int TolmStreamSocket::RecvFrom(void* buffer, int length, int flags, struct sockaddr* address,
                               int* address_length) {
  static constexpr const char* kMethod = STREAM_METHOD("RecvFrom");
  SOCKET_LOG_DEBUG(fd_, kMethod) << "TCP";
  if (address != nullptr) {
    // In the proxy domain the sender is reported as the proxy server, if one is set, and not as
    // the peer.
    const IPEndPoint& from =
        (domain == kTolmDomainProxy && proxy_server_addr_) ? *proxy_server_addr_ : peer_;
    socklen_t written = address_length != nullptr ? static_cast<socklen_t>(*address_length) : 0;
    // The address is checked and written before anything is read, so a buffer that is too small
    // fails the call without consuming bytes.
    if (address_length == nullptr || *address_length < static_cast<int>(sizeof(sockaddr_in)) ||
        !from.ToSockAddr(address, &written)) {
      SOCKET_LOG_ERROR(fd_, kMethod) << "failed because of addr error,remote_addr="
                                     << peer_.ToString();
      SetSocketError(EINVAL);
      return -1;
    }
    *address_length = static_cast<int>(written);
  }
  return Recv(buffer, length, flags);
}

uint32_t TolmStreamSocket::GetStreamId(const IPEndPoint* /*address*/) { return quic_stream_id_; }

// The result is not a byte count and serves as a test against zero: with fetching it is the number
// of nodes, so three nodes give 3, and without it 5000 waiting bytes give 1. The byte count goes
// to can_read_count_.
int TolmStreamSocket::GetAvailableDataCount() {
  if (IsFetchTcpEnabled()) return static_cast<int>(tcp_recv_ring_buff_.size());
  RylL2StreamDriverIf* driver = Driver();
  const int bytes = driver != nullptr ? driver->GetAvailableDataCount(quic_stream_id_) : 0;
  can_read_count_.store(bytes);
  return bytes != 0 ? 1 : 0;
}

// The driver is asked on the socket's own loop. Another thread posts a task that calls this method
// again, which then takes the direct branch, and sleeps until it has answered; that loop must
// therefore not be waiting for the caller.
int TolmStreamSocket::GetAvailableDriverDataCount() {
  if (runtime_thread_ == nullptr || runtime_thread_ == base::MessageLoop::current()) {
    RylL2StreamDriverIf* driver = Driver();
    return driver != nullptr ? driver->GetAvailableDataCount(quic_stream_id_) : 0;
  }
  // Starts at 0, which is also the answer if the task never gets to store one.
  auto answer = std::make_shared<std::atomic<int>>(0);
  oxa::SyncWaiter waiter;
  TolmSocketManager::PostIfSocketExists(
      runtime_thread_, manager_, fd_,
      [answer](const std::shared_ptr<TolmBaseSocket>& s) {
        answer->store(static_cast<TolmStreamSocket*>(s.get())->GetAvailableDriverDataCount());
      },
      &waiter, STREAM_METHOD("GetAvailableDriverDataCount"));
  waiter.Wait();
  return answer->load();
}

void TolmStreamSocket::dataSendCanWrite(uint64_t connection_id, uint32_t stream_id) {
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  if (!manager) return;
  SOCKET_LOG_DEBUG(fd_, STREAM_METHOD("dataSendCanWrite"))
      << "connection_id=" << connection_id << ", smid=" << stream_id;
  // Without a send ring nothing is queued to drain: the stream takes bytes
  // again, and a sender that found it full waits for this event.
  if (!IsBufferTcpEnabled()) {
    UpdateSocketCanWriteEvt(true);
    return;
  }
  manager->scheduler()->dataSendCanWrite(runtime_thread_, fd_);
}

bool TolmStreamSocket::IsClosingOrTimeWaitWithEmptyRecvBuf() {
  if (!IsClosing()) return false;
  // The peer's close comes after every byte it sent, also after those still
  // in the stream because the ring was full. Looked at before the ring: a
  // refill clears its mark only once its bytes are in the ring. A detached
  // socket fetches nothing more: a paused receiver or a dropped refill then
  // leaves only the ring.
  if (IsFetchTcpEnabled() && !manager_.expired() &&
      (recv_blocked_.load() || refill_pending_.load()))
    return false;
  const int count = GetAvailableDataCount();
  if (count == 0) return true;
  SOCKET_LOG_INFO(fd_, STREAM_METHOD("IsClosingOrTimeWaitWithEmptyRecvBuf"))
      << " there is unreceived data in buffer, return false, socket_buffer_size=" << count;
  return false;
}

// Moves bytes from the driver into the ring, one node at a time, until the driver runs dry, the
// ring is full or the pool refuses. Each node is charged at full size before the read and
// corrected afterwards.
void TolmStreamSocket::RecvDataToBuffer() {
  static constexpr const char* kMethod = STREAM_METHOD("RecvDataToBuffer");
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  if (!manager) {
    // The mark has to come down here too, or a receiver in WaitForPendingRefill would sleep on for
    // a refill that can no longer happen.
    RefillLanded();
    return;
  }
  TolmSocketBufferPool* pool = manager->scheduler()->pool();
  int n = 0;
  int nodes = 0;
  // Another pass follows only a completely filled node, as a short read means that the driver had
  // no more. Two and a half nodes' worth of bytes make three nodes and end the loop.
  do {
    PausedReceiver paused{std::static_pointer_cast<TolmStreamSocket>(shared_from_this()),
                          runtime_thread_, fd_};
    if (!pool->IsRecvBufferAvailable(fd_, static_cast<uint32_t>(tcp_recv_ring_buff_.size()),
                                     static_cast<uint32_t>(unreceived_bytes_.load()),
                                     kStreamRecvNodeSize, &paused)) {
      // Tells the next real Recv to post a refill, and IsClosingOrTimeWaitWithEmptyRecvBuf that
      // the stream may still hold bytes.
      recv_blocked_.store(true);
      break;
    }
    uint8_t* block = static_cast<uint8_t*>(std::malloc(kStreamRecvNodeSize));
    auto node = std::make_unique<DataBuffer>(block, 0, true);
    n = InnerRecv(block, kStreamRecvNodeSize, 0);
    if (n <= 0) {
      pool->ReleaseRecvBuffer(kStreamRecvNodeSize);
      break;
    }
    node->length = static_cast<uint64_t>(n);
    if (!tcp_recv_ring_buff_.push(node.get())) {
      SOCKET_LOG_ERROR(fd_, kMethod) << "no buffer to recv tcp data !, tcp_recv_ring_buff_->count()="
                                     << tcp_recv_ring_buff_.size();
      pool->ReleaseRecvBuffer(kStreamRecvNodeSize);
      break;
    }
    // The ring now owns the node; RecvFromRing deletes it once it is read to the end, or the
    // destructor does.
    node.release();
    ++nodes;
    unreceived_bytes_.fetch_add(n);
    // Gives back the unused part of the charge. A node filled to 100 bytes below its size returns
    // 100, so what stays charged equals what was added to unreceived_bytes_.
    if (n < kStreamRecvNodeSize) pool->ReleaseRecvBuffer(static_cast<uint64_t>(kStreamRecvNodeSize - n));
  } while (n == kStreamRecvNodeSize);
  // Comes after the last push, so a receiver woken by it finds the bytes in the ring and does not
  // take the stream for ended.
  RefillLanded();
  RecvBufferStateNotify();
  SOCKET_LOG_DEBUG(fd_, kMethod) << "read_data_len=" << n << ", node_count=" << nodes
                                 << ", queue size=" << tcp_recv_ring_buff_.size();
}

void TolmStreamSocket::RecvBufferStateNotify() {
  // The lock joins the look at the ring and the event into one step. Without it, a receiver that
  // saw an empty ring could switch the event off after a refill had switched it on, leaving bytes
  // that nobody is told about.
  oxa::NamedAutoLock guard(ring_state_lock_, __func__, __FILE__);
  SocketEvtNotify(kSocketEvtReadable, tcp_recv_ring_buff_.empty() ? 0 : 1, true);
}

void TolmStreamSocket::RecvBufferEmptyStateNotify() {
  oxa::NamedAutoLock guard(ring_state_lock_, __func__, __FILE__);
  // A receiver only takes bytes out, so it can only switch the event off. The ring is looked at
  // again under the lock because a refill may have added a node since the read.
  if (tcp_recv_ring_buff_.empty()) SocketEvtNotify(kSocketEvtReadable, 0, false);
}

}  // namespace net
