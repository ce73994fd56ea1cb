/*
 * Backs a table of socket and epoll calls with real kernel sockets while keeping connects and
 * addressed sends on loopback. The constructor registers the table, whose lambdas forward to the
 * single live instance. Methods translate constants, rewrite addresses and keep a record per
 * descriptor, all under one mutex that is dropped around kernel calls that may block. Epoll
 * interest is kept twice, as the caller's mask and as a kernel registration, and EpollWait merges
 * kernel readiness with injected events, forced errors and cancellations. Tests steer failures and
 * read the records from outside.
 */
#include "vpn/fake_tolm_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace net {
namespace testing_fake {

namespace {

// The table's lambdas capture nothing and find the instance here. It is set before the table is
// registered and cleared after it is withdrawn.
std::atomic<FakeTolmNet*> g_fake{nullptr};

// Only the in and out bits reach the kernel. A mask made of other bits alone yields 0, which Rearm
// treats as not registered.
uint32_t KernelEvents(uint32_t tolm_mask) {
  uint32_t events = 0;
  if (tolm_mask & oxa::kTolmEpollIn) events |= EPOLLIN;
  if (tolm_mask & oxa::kTolmEpollOut) events |= EPOLLOUT;
  return events;
}

// Sets errno and yields -1, so a refusal looks to the caller like a failed system call.
int Fail(int error) {
  errno = error;
  return -1;
}

}  // namespace

// Takes the port in host order and returns an address in network order, ready for the kernel.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

FakeTolmNet* FakeTolmNet::Get() { return g_fake.load(); }

FakeTolmNet::FakeTolmNet() {
  g_fake.store(this);
  oxa::TolmSocketCalls calls{};
  calls.socket = [](int d, int t, int p) { return Get()->Socket(d, t, p); };
  calls.bind = [](int fd, const sockaddr* a, int l) { return Get()->Bind(fd, a, l); };
  calls.connect = [](int fd, const sockaddr* a, int l) { return Get()->Connect(fd, a, l); };
  calls.send = [](int fd, const void* d, int l, int f) { return Get()->Send(fd, d, l, f); };
  calls.recv = [](int fd, void* b, int l, int f) { return Get()->Recv(fd, b, l, f); };
  calls.recvfrom = [](int fd, void* b, int l, int f, sockaddr* from, int* fl) {
    return Get()->RecvFrom(fd, b, l, f, from, fl);
  };
  calls.sendto = [](int fd, const void* d, int l, int f, const sockaddr* to, int tl) {
    return Get()->SendTo(fd, d, l, f, to, tl);
  };
  calls.close = [](int fd) { return Get()->Close(fd); };
  calls.fcntl = [](int fd, int c, int a) { return Get()->Fcntl(fd, c, a); };
  calls.set_socket_proxy_server = [](int fd, const sockaddr* a, int l) {
    return Get()->SetProxy(fd, a, l);
  };
  // The descriptor doubles as the stream id, so ids repeat when the kernel reuses a number.
  calls.get_socket_stream_id = [](int fd) -> int64_t { return fd; };
  calls.epoll_create = [](int s) { return Get()->EpollCreate(s); };
  calls.epoll_ctl = [](int e, int op, int fd, oxa::TolmEpollEvent* ev) {
    return Get()->EpollCtl(e, op, fd, ev);
  };
  calls.epoll_prepare_wait = [](int) { return 0; };
  calls.epoll_wait = [](int e, oxa::TolmEpollEvent* ev, int m, int t) {
    return Get()->EpollWait(e, ev, m, t);
  };
  calls.epoll_close = [](int e) { return Get()->EpollClose(e); };
  calls.epoll_cancel_wait = [](int e) { return Get()->EpollCancelWait(e); };
  calls.register_socket_evt_callback = [](int fd, oxa::TolmSocketEvtCallback cb) {
    Get()->RegisterEvtCallback(fd, std::move(cb));
  };
  calls.cancel_socket_evt_callback = [](int fd) { Get()->CancelEvtCallback(fd); };
  calls.listen = [](int fd, int backlog) { return Get()->Listen(fd, backlog); };
  calls.accept = [](int fd, sockaddr* a, int* l) { return Get()->Accept(fd, a, l); };
  calls.recvfrom_with_proxy = [](int fd, void* b, int l, int f, sockaddr* from, int* fl,
                                 sockaddr* target, int* tl) {
    return Get()->RecvFromWithProxy(fd, b, l, f, from, fl, target, tl);
  };
  calls.setsockopt = [](int fd, int level, int option, const void* v, int l) {
    return Get()->SetSockOpt(fd, level, option, v, l);
  };
  oxa::RegisterTolmSocketCalls(&calls);
}

FakeTolmNet::~FakeTolmNet() {
  // The table is withdrawn first, so new calls stop arriving before the records are torn down.
  oxa::RegisterTolmSocketCalls(nullptr);
  std::lock_guard<std::mutex> hold(lock_);
  for (auto& [fd, record] : sockets_) {
    // A closed record stays in the map, and its number may since belong to something else in the
    // process, so it must not be closed again.
    if (!record.closed) ::close(fd);
  }
  for (auto& [fd, record] : epolls_) {
    ::close(record.kernel_fd);
    ::close(record.cancel_fd);
  }
  g_fake.store(nullptr);
}

size_t FakeTolmNet::open_sockets() const {
  std::lock_guard<std::mutex> hold(lock_);
  size_t n = 0;
  for (const auto& [fd, record] : sockets_) n += record.closed ? 0 : 1;
  return n;
}

// Returns a copy, or a default record for an unknown descriptor. The record of a closed socket
// stays readable until its number is handed out again.
SocketRecord FakeTolmNet::record(int fd) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = sockets_.find(fd);
  return it == sockets_.end() ? SocketRecord{} : it->second;
}

// Lists descriptors in the order they were recorded, accepted ones included. A reused number
// appears more than once.
std::vector<int> FakeTolmNet::sockets_made() const {
  std::lock_guard<std::mutex> hold(lock_);
  return made_;
}

std::vector<FakeTolmNet::CtlCall> FakeTolmNet::ctl_calls() const {
  std::lock_guard<std::mutex> hold(lock_);
  return ctl_calls_;
}

void FakeTolmNet::clear_ctl_calls() {
  std::lock_guard<std::mutex> hold(lock_);
  ctl_calls_.clear();
}

// Does not lock, so the caller must hold lock_. A closed descriptor counts as no socket even
// though its record remains.
bool FakeTolmNet::IsSocket(int fd) const {
  auto it = sockets_.find(fd);
  return it != sockets_.end() && !it->second.closed;
}

int FakeTolmNet::Socket(int domain, int type, int) {
  if (domain != oxa::kTolmAfInet && domain != oxa::kTolmAfProxy) return Fail(EINVAL);
  // Both accepted domains become plain IPv4 sockets, and the difference lives only in the record.
  // Any type other than stream becomes a datagram socket.
  const int fd = ::socket(AF_INET, type == oxa::kTolmSockStream ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) return fd;
  std::lock_guard<std::mutex> hold(lock_);
  SocketRecord record;
  record.domain = domain;
  record.type = type;
  // Overwrites whatever an earlier socket with the same number left behind, including its closed
  // flag.
  sockets_[fd] = record;
  made_.push_back(fd);
  return fd;
}

// Accepts only the device's own host id and records the requested address in host order. The
// length is checked before the address is read.
int FakeTolmNet::Bind(int fd, const sockaddr* addr, int length) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!IsSocket(fd) || length != sizeof(sockaddr_in) || fail_bind_) return Fail(EBADF);
  const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
  if (ntohl(in->sin_addr.s_addr) != device_host_id_) return Fail(EBADF);
  sockets_[fd].bound_host = ntohl(in->sin_addr.s_addr);
  sockets_[fd].bound_port = ntohs(in->sin_port);
  // The device's address does not exist on this machine, so in serving mode the socket is bound to
  // loopback with port 0 and the kernel picks a free one. loopback_port tells which, while
  // bound_port keeps the requested number. Outside this mode the kernel sees no bind at all.
  if (serve_peer_host_id_.load() != 0) {
    const sockaddr_in local = Loopback(0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) return -1;
  }
  return 0;
}

// Returns the kernel's port in host order, or 0 if it cannot be read or none has been assigned
// yet.
uint16_t FakeTolmNet::loopback_port(int fd) const {
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

int FakeTolmNet::Listen(int fd, int backlog) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!IsSocket(fd)) return Fail(EBADF);
  }
  return ::listen(fd, backlog);
}

int FakeTolmNet::Accept(int fd, sockaddr* addr, int* length) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!IsSocket(fd)) return Fail(EBADF);
  }
  sockaddr_in peer{};
  socklen_t peer_length = sizeof(peer);
  const int accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
  if (accepted < 0) return -1;
  // The loopback client is presented under the configured peer host id, with its real port kept.
  peer.sin_addr.s_addr = htonl(serve_peer_host_id_.load());
  // A missing or too small address buffer is skipped without an error, and the connection is still
  // accepted.
  if (addr && length && *length >= static_cast<int>(sizeof(peer))) {
    memcpy(addr, &peer, sizeof(peer));
    *length = sizeof(peer);
  }
  std::lock_guard<std::mutex> hold(lock_);
  SocketRecord record;
  record.domain = oxa::kTolmAfInet;
  record.type = oxa::kTolmSockStream;
  record.connected = true;
  sockets_[accepted] = record;
  made_.push_back(accepted);
  return accepted;
}

// Reads a datagram that starts with its target address, reports that target separately and returns
// the payload alone. A datagram that is exactly the prefix yields 0.
int FakeTolmNet::RecvFromWithProxy(int fd, void* buffer, int length, int flags, sockaddr* from,
                                   int* from_length, sockaddr* target, int* target_length) {
  // Room for the prefix is added so that a payload of the full requested length still fits.
  std::vector<uint8_t> whole(static_cast<size_t>(length) + kProxyTargetPrefix);
  int n;
  do {
    n = RecvFrom(fd, whole.data(), static_cast<int>(whole.size()), flags, from, from_length);
    // A datagram too short to name its target is not one the proxy sent.
  } while (n >= 0 && n < kProxyTargetPrefix);
  if (n < 0) return n;
  sockaddr_in named{};
  named.sin_family = AF_INET;
  memcpy(&named.sin_addr.s_addr, whole.data(), 4);
  memcpy(&named.sin_port, whole.data() + 4, 2);
  if (target && target_length && *target_length >= static_cast<int>(sizeof(named))) {
    memcpy(target, &named, sizeof(named));
    *target_length = sizeof(named);
  }
  memcpy(buffer, whole.data() + kProxyTargetPrefix, n - kProxyTargetPrefix);
  return n - kProxyTargetPrefix;
}

int FakeTolmNet::SetSockOpt(int fd, int level, int option, const void* value, int length) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!IsSocket(fd)) return Fail(EBADF);
  }
  // Only the two timeouts are supported, and the length test guarantees the eight bytes copied
  // below.
  if (level != oxa::kTolmSolSocket || length != 8 ||
      (option != oxa::kTolmSoRcvTimeo && option != oxa::kTolmSoSndTimeo)) {
    return Fail(EINVAL);
  }
  int32_t parts[2];
  memcpy(parts, value, sizeof(parts));
  // The caller's value is two 32-bit numbers, seconds then microseconds, while the kernel's
  // timeval fields may be wider, so they are converted one by one. The pair 1 and 500000 means 1.5
  // seconds.
  const timeval limit{parts[0], parts[1]};
  return ::setsockopt(fd, SOL_SOCKET, option == oxa::kTolmSoRcvTimeo ? SO_RCVTIMEO : SO_SNDTIMEO,
                      &limit, sizeof(limit));
}

// Only records the proxy, in host order. Connect does not consult it and still goes to the address
// it is given.
int FakeTolmNet::SetProxy(int fd, const sockaddr* addr, int length) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!IsSocket(fd) || length != sizeof(sockaddr_in)) return Fail(EBADF);
  const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
  sockets_[fd].proxy_host = ntohl(in->sin_addr.s_addr);
  sockets_[fd].proxy_port = ntohs(in->sin_port);
  return 0;
}

int FakeTolmNet::Connect(int fd, const sockaddr* addr, int length) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!IsSocket(fd)) return Fail(EBADF);
    // Target and flag are stored before the loopback test, so a test can see where a refused
    // connect was heading. connected therefore means that a connect was asked for, not that it
    // succeeded.
    memcpy(&sockets_[fd].target, addr, sizeof(sockaddr_in));
    sockets_[fd].connected = true;
    // Nothing leaves loopback.
    if (sockets_[fd].target.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return Fail(ENETUNREACH);
  }
  return ::connect(fd, addr, length);
}

int FakeTolmNet::Send(int fd, const void* data, int length, int) {
  int type;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!IsSocket(fd)) return Fail(EBADF);
    type = sockets_[fd].type;
  }
  if (type == oxa::kTolmSockDgram && dgram_eagain_) return Fail(EAGAIN);
  // Read once so the test and the cut use the same value. With a limit of 3, a 10-byte stream send
  // passes 3 bytes and returns 3, which makes the caller handle a partial write. Zero or less
  // means no limit.
  const int limit = stream_send_limit_;
  if (type == oxa::kTolmSockStream && limit > 0 && length > limit) length = limit;
  // Without MSG_NOSIGNAL, writing to a stream whose peer has gone would raise SIGPIPE and by
  // default end the test process. With it, the send fails with EPIPE.
  return static_cast<int>(::send(fd, data, length, MSG_NOSIGNAL));
}

int FakeTolmNet::Recv(int fd, void* buffer, int length, int flags) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!IsSocket(fd)) return Fail(EBADF);
  }
  // Peek is the one flag translated; other bits are dropped.
  return static_cast<int>(::recv(fd, buffer, length, (flags & oxa::kTolmMsgPeek) ? MSG_PEEK : 0));
}

// Takes all values in host order. SendTo uses the entry to redirect outgoing datagrams and
// RecvFrom uses it backwards to name the sender. Mapping the same pair again replaces its port.
void FakeTolmNet::map_destination(uint32_t host_id, uint16_t port, uint16_t loopback_port) {
  std::lock_guard<std::mutex> hold(lock_);
  mapped_[{host_id, port}] = loopback_port;
}

int FakeTolmNet::RecvFrom(int fd, void* buffer, int length, int, sockaddr* from,
                          int* from_length) {
  sockaddr_in source{};
  socklen_t l = sizeof(source);
  const int n = static_cast<int>(
      ::recvfrom(fd, buffer, length, 0, reinterpret_cast<sockaddr*>(&source), &l));
  if (n < 0) return n;
  {
    std::lock_guard<std::mutex> hold(lock_);
    bool mapped = false;
    for (const auto& [key, port] : mapped_) {
      if (ntohs(source.sin_port) == port && source.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
        source.sin_addr.s_addr = htonl(key.first);
        source.sin_port = htons(key.second);
        mapped = true;
      }
    }
    // In serving mode, a loopback sender with no mapping takes the peer's host id and keeps its
    // own port.
    if (!mapped && serve_peer_host_id_.load() != 0 &&
        source.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      source.sin_addr.s_addr = htonl(serve_peer_host_id_.load());
    }
  }
  if (from && from_length && *from_length >= static_cast<int>(sizeof(source))) {
    memcpy(from, &source, sizeof(source));
    *from_length = sizeof(source);
  }
  return n;
}

int FakeTolmNet::SendTo(int fd, const void* data, int length, int, const sockaddr* to,
                        int to_length) {
  if (dgram_eagain_) return Fail(EAGAIN);
  if (!to || to_length != sizeof(sockaddr_in)) return Fail(EINVAL);
  sockaddr_in target;
  memcpy(&target, to, sizeof(target));
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Keys are in host order, as map_destination stores them. An explicit mapping wins over the
    // peer rule, which keeps the port and changes only the host.
    auto it = mapped_.find({ntohl(target.sin_addr.s_addr), ntohs(target.sin_port)});
    const uint32_t peer = serve_peer_host_id_.load();
    if (it != mapped_.end()) {
      target = Loopback(it->second);
    } else if (peer != 0 && ntohl(target.sin_addr.s_addr) == peer) {
      target = Loopback(ntohs(target.sin_port));
    } else {
      // Nothing leaves loopback: unmapped destinations are refused.
      return Fail(ENETUNREACH);
    }
  }
  return static_cast<int>(
      ::sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)));
}

int FakeTolmNet::Close(int fd) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!IsSocket(fd)) return Fail(EBADF);
  // The caller's masks go with the socket, so a later socket with the same number can be added
  // afresh instead of failing with EEXIST.
  for (auto& [epfd, record] : epolls_) record.masks.erase(fd);
  callbacks_.erase(fd);
  // The record is marked, not erased, so tests can still inspect it and a second Close fails with
  // EBADF without touching a descriptor that may have been reused.
  sockets_[fd].closed = true;
  return ::close(fd);
}

int FakeTolmNet::Fcntl(int fd, int command, int argument) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!IsSocket(fd)) return Fail(EBADF);
  // Answers from the record, and reports only the non-blocking bit.
  if (command == oxa::kTolmFGetFl) return sockets_[fd].non_blocking ? oxa::kTolmONonBlock : 0;
  if (command != oxa::kTolmFSetFl) return Fail(EINVAL);
  const bool non_blocking = (argument & oxa::kTolmONonBlock) != 0;
  // The current kernel flags are read first so that only O_NONBLOCK changes.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, non_blocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
  sockets_[fd].non_blocking = non_blocking;
  return 0;
}

int FakeTolmNet::EpollCreate(int) {
  if (fail_epoll_create_) return Fail(EMFILE);
  EpollRecord record;
  record.kernel_fd = epoll_create1(EPOLL_CLOEXEC);
  // This eventfd sits in the kernel set beside the sockets, so a write to it wakes a blocked wait.
  // It has no entry in masks, and EpollWait tells it apart by its number.
  record.cancel_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = record.cancel_fd;
  epoll_ctl(record.kernel_fd, EPOLL_CTL_ADD, record.cancel_fd, &ev);
  std::lock_guard<std::mutex> hold(lock_);
  // The kernel's epoll descriptor is itself the handle the caller gets.
  epolls_[record.kernel_fd] = record;
  return record.kernel_fd;
}

// Moves the kernel registration from one mask to another; the caller holds lock_. In to none
// deletes, none to in adds, in to in and out modifies, and none to none does nothing. Deleting
// matters because the kernel reports errors and hang-ups even for a registration with no events,
// which would keep waking the wait.
void FakeTolmNet::Rearm(EpollRecord* record, int fd, uint32_t old_mask, uint32_t new_mask) {
  const uint32_t before = KernelEvents(old_mask);
  const uint32_t after = KernelEvents(new_mask);
  epoll_event ev{};
  ev.events = after;
  ev.data.fd = fd;
  if (before && !after) {
    epoll_ctl(record->kernel_fd, EPOLL_CTL_DEL, fd, nullptr);
  } else if (!before && after) {
    epoll_ctl(record->kernel_fd, EPOLL_CTL_ADD, fd, &ev);
  } else if (after) {
    epoll_ctl(record->kernel_fd, EPOLL_CTL_MOD, fd, &ev);
  }
}

int FakeTolmNet::EpollCtl(int epfd, int operation, int fd, oxa::TolmEpollEvent* event) {
  std::lock_guard<std::mutex> hold(lock_);
  // Logged before any check, so refused calls appear too. A missing event is logged with mask 0.
  ctl_calls_.push_back({operation, fd, event ? event->events : 0});
  auto it = epolls_.find(epfd);
  if (it == epolls_.end()) return Fail(EBADF);
  if (!IsSocket(fd)) return Fail(EBADF);
  EpollRecord& record = it->second;
  auto found = record.masks.find(fd);
  switch (operation) {
    case oxa::kTolmEpollCtlAdd:
      if (found != record.masks.end()) return Fail(EEXIST);
      if (!event) return Fail(EFAULT);
      Rearm(&record, fd, 0, event->events);
      // The full mask is kept, including bits the kernel was not given, because EpollWait filters
      // by it and Mod and Del need it as the old state.
      record.masks[fd] = event->events;
      return 0;
    case oxa::kTolmEpollCtlMod:
      if (found == record.masks.end()) return Fail(ENOENT);
      if (!event) return Fail(EFAULT);
      Rearm(&record, fd, found->second, event->events);
      found->second = event->events;
      return 0;
    case oxa::kTolmEpollCtlDel:
      if (found == record.masks.end()) return Fail(ENOENT);
      Rearm(&record, fd, found->second, 0);
      record.masks.erase(found);
      return 0;
    default:
      return Fail(EINVAL);
  }
}

// Waits in the kernel, passes the hold gate, then builds the reply under the lock. Zero is
// returned when the timeout passes or when nothing but a cancellation woke it.
int FakeTolmNet::EpollWait(int epfd, oxa::TolmEpollEvent* events, int max, int timeout_ms) {
  // Counted before the error check, so waits failed on purpose count too.
  wait_calls_.fetch_add(1);
  if (const int error = wait_error_.load()) return Fail(error);
  int kernel_fd;
  {
    // Only the lookup is locked. The wait below may block for the whole timeout, and EpollCtl and
    // EpollCancelWait need the lock meanwhile.
    std::lock_guard<std::mutex> hold(lock_);
    auto it = epolls_.find(epfd);
    if (it == epolls_.end()) return Fail(EBADF);
    kernel_fd = it->second.kernel_fd;
  }
  if (max <= 0 || !events) return Fail(EINVAL);
  std::vector<epoll_event> ready(max);
  int n = epoll_wait(kernel_fd, ready.data(), max, timeout_ms);
  if (n < 0) return n;
  bool held = false;
  {
    std::unique_lock<std::mutex> hold(lock_);
    // Remembers whether the gate was shut on arrival, since hold_ is false again once the wait
    // below returns. The gate has no time limit: only hold_events(false) opens it.
    held = hold_;
    hold_cv_.wait(hold, [this] { return !hold_; });
  }
  // Held events are reported as they stand at the release.
  if (held) n = epoll_wait(kernel_fd, ready.data(), max, 0);
  if (n < 0) return n;
  std::unique_lock<std::mutex> hold(lock_);
  // Looked up again because EpollClose may have removed the record while the lock was free.
  auto it = epolls_.find(epfd);
  if (it == epolls_.end()) return Fail(EBADF);
  // Injected events form the whole reply and bypass the registered masks. Socket readiness is not
  // lost: the registrations are level-triggered, so a condition that still holds shows up on the
  // next wait. The wake-up eventfd is left unread here, so that next wait returns at once and
  // drains it.
  if (!injected_.empty()) {
    int count = 0;
    for (const auto& [fd, mask] : injected_) {
      if (count == max) break;
      events[count].events = mask;
      memcpy(events[count].data, &fd, sizeof(fd));
      ++count;
    }
    injected_.clear();
    return count;
  }
  int out = 0;
  for (int i = 0; i < n; ++i) {
    const int fd = ready[i].data.fd;
    if (fd == it->second.cancel_fd) {
      uint64_t v;
      // Reading resets the counter to zero. Left unread, the level-triggered eventfd would make
      // every later wait return immediately.
      [[maybe_unused]] ssize_t r = ::read(fd, &v, sizeof(v));
      continue;
    }
    auto mask = it->second.masks.find(fd);
    // The socket may have been closed or removed between the kernel's answer and taking the lock.
    if (mask == it->second.masks.end()) continue;
    uint32_t reported = 0;
    if (ready[i].events & EPOLLIN) reported |= oxa::kTolmEpollIn;
    if (ready[i].events & EPOLLOUT) reported |= oxa::kTolmEpollOut;
    // No hang-up bits: a closed peer shows as readable and writable.
    if (ready[i].events & (EPOLLHUP | EPOLLRDHUP)) {
      reported |= oxa::kTolmEpollIn | oxa::kTolmEpollOut;
    }
    // Limits the reply to what was asked for: a hang-up on a socket registered for in alone is
    // reported as in alone. Errors are added after this step, so they get through whatever the
    // mask.
    reported &= mask->second;
    if (ready[i].events & EPOLLERR) reported |= oxa::kTolmEpollErr;
    // A forced error rides on another event and is used up by it. The erase runs only when
    // something is already reported, so an idle socket keeps its error for later.
    if (reported && forced_error_.erase(fd)) reported |= oxa::kTolmEpollErr;
    if (!reported) continue;
    events[out].events = reported;
    memcpy(events[out].data, &fd, sizeof(fd));
    // Counted apart from i because skipped entries must leave no gaps in the caller's array.
    ++out;
  }
  return out;
}

// Shutting the gate stops waits after the kernel has answered but before they report, so a test
// can change a socket's state in between. Opening it wakes all of them.
void FakeTolmNet::hold_events(bool hold) {
  std::lock_guard<std::mutex> guard(lock_);
  hold_ = hold;
  hold_cv_.notify_all();
}

void FakeTolmNet::inject_event(int fd, uint32_t mask) {
  std::lock_guard<std::mutex> guard(lock_);
  injected_.emplace_back(fd, mask);
  // The event names no epoll instance, so each one is woken. The first wait to take the lock gets
  // the whole list.
  for (auto& [epfd, record] : epolls_) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(record.cancel_fd, &one, sizeof(one));
  }
}

// Wakes nobody; the error shows with the socket's next reported event.
void FakeTolmNet::force_error(int fd) {
  std::lock_guard<std::mutex> guard(lock_);
  forced_error_.insert(fd);
}

int FakeTolmNet::EpollClose(int epfd) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = epolls_.find(epfd);
  if (it == epolls_.end()) return Fail(EBADF);
  ::close(it->second.kernel_fd);
  ::close(it->second.cancel_fd);
  epolls_.erase(it);
  return 0;
}

int FakeTolmNet::EpollCancelWait(int epfd) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = epolls_.find(epfd);
  if (it == epolls_.end()) return Fail(EBADF);
  // The count stays in the eventfd, so a cancellation that comes before the wait still ends it at
  // once. Several cancellations add up and are cleared by one read.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(it->second.cancel_fd, &one, sizeof(one));
  return 0;
}

void FakeTolmNet::RegisterEvtCallback(int fd, oxa::TolmSocketEvtCallback callback) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!IsSocket(fd)) {
    // There is no return value, so errno is the only sign that the callback was not stored.
    errno = EBADF;
    return;
  }
  callbacks_[fd] = std::move(callback);
}

void FakeTolmNet::CancelEvtCallback(int fd) {
  std::lock_guard<std::mutex> hold(lock_);
  callbacks_.erase(fd);
}

// Copies the callback out and runs it unlocked, because it may call back into this class, for
// example to cancel itself or close the socket. Returns false if none is registered.
bool FakeTolmNet::FireEvtCallback(int fd, int event, int flag) {
  oxa::TolmSocketEvtCallback callback;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = callbacks_.find(fd);
    if (it == callbacks_.end()) return false;
    callback = it->second;
  }
  callback.Run(event, flag, nullptr);
  return true;
}

// Installs itself as the device info source for its lifetime; the destructor puts null back.
FakeDeviceInfo::FakeDeviceInfo() { SetVpnDeviceInfo(this); }
FakeDeviceInfo::~FakeDeviceInfo() { SetVpnDeviceInfo(nullptr); }

// Both outputs are written even when the result is false, which here means that the server list is
// empty.
bool FakeDeviceInfo::GetDeviceInfo(uint32_t* id, std::vector<uint32_t>* app_servers) {
  std::lock_guard<std::mutex> hold(lock_);
  *id = host_id;
  *app_servers = servers_;
  return !servers_.empty();
}

void FakeDeviceInfo::set_servers(std::vector<uint32_t> servers) {
  // Locked so that a concurrent GetDeviceInfo copies either the old list or the new one, not a
  // mix.
  std::lock_guard<std::mutex> hold(lock_);
  servers_ = std::move(servers);
}

}  // namespace testing_fake
}  // namespace net
