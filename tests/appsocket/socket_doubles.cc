/*
 * Simulates connected sockets in memory, moving bytes between two objects of the same process. A
 * send appends to the peer's inbox and a receive drains the socket's own, and both then publish
 * the new readiness to the socket's poller first and its observers second. Scripts, where set,
 * decide the results of connect, send and receive in place of this path. An unscripted connect
 * needs a live manager, which binding supplies, but gives the socket no peer; only joining two
 * sockets does that. Peers, managers and observers are held weakly, so the test must keep them
 * alive.
 */
#include "socket_doubles.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/message_loop.h"

namespace net {
namespace testing_doubles {

// poller_ is built from lock_, so lock_ must stay declared ahead of it in the class: members are
// initialised in declaration order, whatever the order written here.
DoubleSocket::DoubleSocket(int domain, int type, int protocol)
    : TolmBaseSocketIf(domain, type, protocol), lock_("socket", 5), poller_(lock_) {}

DoubleSocket::~DoubleSocket() = default;

void DoubleSocket::SetLoop(std::shared_ptr<base::SingleThreadTaskRunner> loop) {
  std::lock_guard<std::mutex> lock(mutex_);
  loop_ = std::move(loop);
}

void DoubleSocket::SetManager(const std::shared_ptr<TolmSocketManagerIf>& manager) {
  manager_ = manager;
}

void DoubleSocket::Join(const std::shared_ptr<DoubleSocket>& a,
                        const std::shared_ptr<DoubleSocket>& b, int send_space) {
  // Each pass sets up one direction, first a towards b, then b towards a. Only one socket's lock
  // is held at a time, and it is released before observers hear of the writable state.
  for (auto [one, other] : {std::pair{a, b}, std::pair{b, a}}) {
    {
      std::lock_guard<std::mutex> lock(one->mutex_);
      one->peer_ = other;
      one->send_space_ = send_space;
    }
    one->status_ = kSocketEstablished;
    one->RaiseWritable(true);
  }
}

void DoubleSocket::PeerClosed() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before readiness is raised: from here on a receive that drains the inbox leaves the
    // socket readable, so a reader gets the leftover bytes and then 0 as end of stream.
    peer_closed_ = true;
  }
  status_ = kSocketCloseWaiting;
  RaiseReadable(true);
  RaiseWritable(true);
}

void DoubleSocket::RaiseReadable(bool on) {
  // The poller is updated first, so an observer that asks for the poller's status during the
  // callback sees the new state.
  poller_.UpdateReadWriteStatus(kPollerTypeRead, on);
  Notify(kSocketEvtReadable, on ? 1 : 0);
}

void DoubleSocket::RaiseWritable(bool on) {
  poller_.UpdateReadWriteStatus(kPollerTypeWrite, on);
  Notify(kSocketEvtWritable, on ? 1 : 0);
}

void DoubleSocket::Notify(int event, int flag) {
  std::vector<std::weak_ptr<SocketEvtObserver>> observers;
  {
    std::lock_guard<std::mutex> lock(observer_mutex_);
    // Callbacks run on a copy, without the lock, so an observer may add or remove observers from
    // inside its callback. One removed after the copy was taken can still get this event.
    observers = observers_;
  }
  for (const auto& weak : observers) {
    // The shared pointer keeps the observer alive for the length of its callback; expired entries
    // are skipped.
    if (std::shared_ptr<SocketEvtObserver> observer = weak.lock()) {
      observer->OnSocketEvt(this, event, flag);
    }
  }
}

int DoubleSocket::buffered() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(inbox_.size());
}

void DoubleSocket::SetFd(int fd) {
  fd_ = fd;
  lock_.set_name("socket" + std::to_string(fd));
}

void DoubleSocket::SetSocketError(int error) {
  // A datagram socket reports ENETUNREACH in place of EPIPE. The result goes both to errno and to
  // the pending error that the error option later reads.
  if (type == oxa::kTolmSockDgram && error == EPIPE) error = ENETUNREACH;
  err_ = error;
  errno = error;
}

IPEndPoint DoubleSocket::GetRemoteAddr() {
  std::lock_guard<std::mutex> lock(mutex_);
  return remote;
}

bool DoubleSocket::IsConnected() {
  if (type == oxa::kTolmSockDgram) return true;
  // Read once, so that both tests below judge the same value even if another thread changes the
  // status.
  int status = status_;
  return status != kSocketInit && (status & (kSocketCreated | kSocketListening)) == 0;
}

bool DoubleSocket::IsClosingOrTimeWaitWithEmptyRecvBuf() {
  return IsClosing() && buffered() == 0;
}

std::shared_ptr<base::SingleThreadTaskRunner> DoubleSocket::GetMessageLoop() {
  std::lock_guard<std::mutex> lock(mutex_);
  return loop_;
}

std::shared_ptr<base::SingleThreadTaskRunner> DoubleSocket::GetMessageLoop(
    int, const struct sockaddr*, int) {
  return GetMessageLoop();
}

int DoubleSocket::Connect(const struct sockaddr* address, int length) {
  ++connect_calls;
  std::shared_ptr<base::SingleThreadTaskRunner> loop = GetMessageLoop();
  // False when no loop is set, as well as when the call comes from another thread.
  connect_ran_on_loop = loop && loop->RunsTasksOnCurrentThread();
  // The script takes over completely: remote address, status and readiness stay as they were
  // unless the script changes them.
  if (connect_script) return connect_script(address, length);
  if (!GetSocketManager()) {
    SetSocketError(EINVAL);
    return -1;
  }
  IPEndPoint to;
  if (!to.FromSockAddr(address, static_cast<socklen_t>(length))) {
    SetSocketError(EINVAL);
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    remote = to;
  }
  stream_id_ = 4;
  status_ = kSocketEstablished;
  RaiseWritable(true);
  return 0;
}

int DoubleSocket::Listen(int) {
  status_ = kSocketListening;
  return 0;
}

int DoubleSocket::Accept(std::shared_ptr<TolmBaseSocketIf>* accepted) {
  std::shared_ptr<DoubleSocket> next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moving the pointer out hands each prepared socket over once; a second accept without a new
    // one fails with EAGAIN. Give the prepared socket a descriptor first, as it starts at -1, the
    // same value that reports failure.
    next = std::move(next_accepted);
  }
  if (!next) {
    errno = EAGAIN;
    return -1;
  }
  *accepted = next;
  return next->GetFd();
}

void DoubleSocket::SetSocketTimeWait() {
  int status = status_;
  // Close-waiting and connection-timeout are kept, so the reason the connection ended is not
  // overwritten.
  if (status != kSocketCloseWaiting && status != kSocketConnectionTimeout) {
    status_ = kSocketTimeWait;
  }
}

int DoubleSocket::CloseSocket() {
  ++close_calls;
  // The script sets only the return value: even when it reports failure, the peer is detached and
  // the closed event goes out.
  int result = close_script ? close_script() : 0;
  std::shared_ptr<DoubleSocket> peer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    peer = peer_.lock();
    // Detaching under the lock means a second close finds no peer and does not signal the other
    // end again. The peer is told after the lock is released, because it takes its own.
    peer_.reset();
  }
  if (peer) peer->PeerClosed();
  Notify(kSocketEvtClosed, 1);
  return result;
}

int DoubleSocket::Send(const void* data, int length, int) {
  if (send_script) return send_script(length);
  std::shared_ptr<DoubleSocket> peer;
  int space;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied out so that this socket's lock is free before the peer's is taken. Holding both would
    // let two ends sending to each other deadlock.
    peer = peer_.lock();
    space = send_space_;
  }
  if (!peer) {
    errno = EPROTO;
    return 0;
  }
  // Readiness of both ends changes under the receiving end's lock, so a
  // reader's update and a writer's cannot cross.
  std::lock_guard<std::mutex> lock(peer->mutex_);
  // With a space of 10 and 7 bytes unread at the peer, room is 3: a send of 5 takes 3, returns 3
  // and drops writable. A send of 2 takes 2 and leaves writable as it was.
  int room = std::max(0, space - static_cast<int>(peer->inbox_.size()));
  int taken = std::min(room, length);
  const auto* bytes = static_cast<const uint8_t*>(data);
  peer->inbox_.insert(peer->inbox_.end(), bytes, bytes + taken);
  if (taken > 0) peer->RaiseReadable(true);
  if (taken == room) RaiseWritable(false);
  return taken;
}

int DoubleSocket::SendTo(const void* data, int length, int flags, const struct sockaddr*,
                         int) {
  return Send(data, length, flags);
}

int DoubleSocket::Take(void* buffer, int length) {
  int scripted;
  // Runs before the lock is taken, so the script may call methods that lock. A false answer falls
  // through to the inbox.
  if (recv_script && recv_script(&scripted)) return scripted;
  std::lock_guard<std::mutex> lock(mutex_);
  int taken = std::min(length, static_cast<int>(inbox_.size()));
  std::copy_n(inbox_.begin(), taken, static_cast<uint8_t*>(buffer));
  inbox_.erase(inbox_.begin(), inbox_.begin() + taken);
  // With 5 bytes waiting, a read of 3 leaves 2 and the socket stays readable; the next read
  // empties it and drops readable, unless the peer has closed. Observers are called here with
  // mutex_ held, so they must not call methods of this socket that take it.
  if (inbox_.empty() && !peer_closed_) RaiseReadable(false);
  std::shared_ptr<DoubleSocket> peer = peer_.lock();
  // Freed space makes the sender writable again, undoing what a send that filled the inbox did.
  if (taken > 0 && peer) peer->RaiseWritable(true);
  return taken;
}

int DoubleSocket::Recv(void* buffer, int length, int) { return Take(buffer, length); }

int DoubleSocket::RecvFrom(void* buffer, int length, int, struct sockaddr* from,
                           int* from_length) {
  int taken = Take(buffer, length);
  if (from && from_length) {
    // The length is in and out: the buffer's capacity on entry, the address size on return. It is
    // left alone if the conversion fails.
    socklen_t size = static_cast<socklen_t>(*from_length);
    if (GetRemoteAddr().ToSockAddr(from, &size)) *from_length = static_cast<int>(size);
  }
  return taken;
}

int DoubleSocket::RecvFromWithProxy(void* buffer, int length, int flags, struct sockaddr* from,
                                    int* from_length, struct sockaddr* target,
                                    int* target_length) {
  int taken = RecvFrom(buffer, length, flags, from, from_length);
  if (type == oxa::kTolmSockDgram && target && target_length) {
    socklen_t size = static_cast<socklen_t>(*target_length);
    if (proxy_target.ToSockAddr(target, &size)) *target_length = static_cast<int>(size);
  }
  return taken;
}

int DoubleSocket::GetSockOpt(int, int name, void* value, int* length) {
  if (name == oxa::kTolmSoSndTimeo || name == oxa::kTolmSoRcvTimeo) {
    if (*length < 8) {
      errno = EINVAL;
      return -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Timeouts are kept as 8 raw bytes and handed back as they were set; receives here do not wait
    // on them. A larger buffer is accepted, and the length is then cut to 8.
    std::memcpy(value, name == oxa::kTolmSoSndTimeo ? snd_timeo_ : rcv_timeo_, 8);
    *length = 8;
    return 0;
  }
  if (name == oxa::kTolmSoError) {
    if (*length < 4) {
      errno = EINVAL;
      return -1;
    }
    // Reading the pending error clears it in one atomic step, so an error is reported once and the
    // next read gives 0.
    int error = err_.exchange(0);
    std::memcpy(value, &error, 4);
    *length = 4;
    return 0;
  }
  errno = ENOPROTOOPT;
  return -1;
}

int DoubleSocket::SetSockOpt(int, int name, const void* value, int length) {
  if (name == oxa::kTolmSoSndTimeo || name == oxa::kTolmSoRcvTimeo) {
    if (length < 8) {
      errno = EINVAL;
      return -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::memcpy(name == oxa::kTolmSoSndTimeo ? snd_timeo_ : rcv_timeo_, value, 8);
    return 0;
  }
  errno = ENOPROTOOPT;
  return -1;
}

int DoubleSocket::Fcntl(int command, int argument) {
  if (command == oxa::kTolmFGetFl) return opt_;
  if (command == oxa::kTolmFSetFl) {
    // Only bits inside the mask can change. With flags 101, a mask of 100 and an argument of 010
    // in binary, the result is 001: the masked bit is cleared, the low bit survives and the
    // argument's bit is ignored.
    opt_ = (opt_ & ~oxa::kTolmFSetFlMask) | (argument & oxa::kTolmFSetFlMask);
    return 0;
  }
  errno = EINVAL;
  return -1;
}

int DoubleSocket::Ioctl(unsigned long request, void* argument) {
  if (request != oxa::kTolmFionbio) {
    errno = ENOTTY;
    return -1;
  }
  // The argument must point to an int. This switches the same flag that Fcntl changes and
  // IsNonBlocking reads.
  if (*static_cast<int*>(argument) != 0) {
    opt_ |= oxa::kTolmONonBlock;
  } else {
    opt_ &= ~oxa::kTolmONonBlock;
  }
  return 0;
}

void DoubleSocket::RegisterSocketEvtCallback(oxa::TolmSocketEvtCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = std::move(callback);
}

void DoubleSocket::CancelSocketEvtCallback() {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = oxa::TolmSocketEvtCallback();
}

void DoubleSocket::SetProxyServerAddr(const IPEndPoint& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  proxy_server_ = std::make_unique<IPEndPoint>(address);
}

bool DoubleSocket::GetProxyServerAddr(IPEndPoint* address) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!proxy_server_) return false;
  *address = *proxy_server_;
  return true;
}

int DoubleSocket::GetProxyTargetAddrByFromAddr(const struct sockaddr* from,
                                               struct sockaddr* target, int* target_length) {
  if (type != oxa::kTolmSockDgram) return -1;
  IPEndPoint source;
  // The source is read as an IPv4 address and must equal the remote address, so a target is given
  // only for the one known sender. On failure the caller's length is unchanged.
  if (!source.FromSockAddr(from, sizeof(sockaddr_in)) || !(source == GetRemoteAddr())) return -1;
  socklen_t size = static_cast<socklen_t>(*target_length);
  if (!proxy_target.ToSockAddr(target, &size)) return -1;
  *target_length = static_cast<int>(size);
  return 0;
}

int DoubleSocket::AddSyncPoller(SockePollerSyncObject* poller, int bits) {
  ++sync_pollers_added;
  return poller_.AddSyncPoller(poller, bits);
}

int DoubleSocket::RemoveSyncPoller(SockePollerSyncObject* poller) {
  return poller_.RemoveSyncPoller(poller);
}

int DoubleSocket::CancelPoller(base::MessageLoop* loop) { return poller_.CancelPoller(loop); }

void DoubleSocket::AddSocketEvtObserver(std::weak_ptr<SocketEvtObserver> observer) {
  std::lock_guard<std::mutex> lock(observer_mutex_);
  observers_.push_back(std::move(observer));
}

void DoubleSocket::RemoveSocketEvtObserver(const SocketEvtObserver* observer) {
  std::lock_guard<std::mutex> lock(observer_mutex_);
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                  [observer](const std::weak_ptr<SocketEvtObserver>& weak) {
                                    std::shared_ptr<SocketEvtObserver> held = weak.lock();
                                    // Expired entries are dropped along with the one asked for. An
                                    // observer already being destroyed can no longer be locked, so
                                    // it leaves the list as expired.
                                    return !held || held.get() == observer;
                                  }),
                   observers_.end());
}

int DoubleSocket::GetAvaliableWriteBufferSize() {
  std::shared_ptr<DoubleSocket> peer;
  int space;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    peer = peer_.lock();
    space = send_space_;
  }
  // With a space of 10 and 4 bytes unread at the peer, the answer is 6. The peer's lock is taken
  // inside buffered(), after this socket's own has been released.
  return peer ? std::max(0, space - peer->buffered()) : 0;
}

std::shared_ptr<TolmBaseSocketIf> DoubleMaker::Make(int domain, int type, int protocol) {
  auto socket = std::make_shared<DoubleSocket>(domain, type, protocol);
  std::lock_guard<std::mutex> lock(mutex);
  // Recorded as a weak pointer, so the list does not prolong the socket's life and its destruction
  // can still be observed.
  made.push_back(socket);
  return socket;
}

std::shared_ptr<DoubleSocket> DoubleMaker::Last() {
  std::lock_guard<std::mutex> lock(mutex);
  // Null both when nothing was made and when the newest socket is already gone; it does not fall
  // back to an older one.
  return made.empty() ? nullptr : made.back().lock();
}

int DoubleManager::Bind(const std::shared_ptr<TolmSocketInfo>& socket, const struct sockaddr*,
                        int) {
  ++binds;
  auto double_socket = std::dynamic_pointer_cast<DoubleSocket>(socket);
  if (!double_socket) {
    errno = EBADF;
    return -1;
  }
  // self must be set before binding. Otherwise the socket gets an empty manager and its unscripted
  // connect fails with EINVAL.
  double_socket->SetManager(self.lock());
  double_socket->SetLoop(loop_);
  double_socket->SetStatus(kSocketCreated);
  return 0;
}

int DoubleManager::DoSelect(TolmSelectRequest* request) {
  ++selects;
  // Selection is done by the real helper; only the count is added, and it rises before the call,
  // so a test can see that a select has been entered.
  return select_helper_.DoSelect(request);
}

void DoubleManager::RemoveSocket(const std::shared_ptr<TolmSocketInfo>&) { ++removes; }

}  // namespace testing_doubles
}  // namespace net
