/*
 * Stands in for the socket and epoll calls with a map of descriptors held in memory. Constructing
 * the object registers a table of static functions, which find their state through one global
 * pointer, so only one instance may exist at a time. Deliver puts bytes on a bound socket's queue
 * and a record on the epoll sets that watch it for reading; the code under test takes the record
 * with EpollWait and the bytes with RecvFrom, and answers with SendTo, whose result the Wait
 * methods observe. One mutex guards this state, and one condition variable wakes the waiters.
 */
#include "device/policy/fake_tolm_datagram.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace oxa_test {
namespace {

// The instance the static calls act on; they use it unchecked, so it must be set whenever the
// table is registered.
FakeTolmDatagram* g_fake = nullptr;

FakeEndpoint FromAddr(const struct sockaddr* addr) {
  const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
  return {ntohl(in->sin_addr.s_addr), ntohs(in->sin_port)};
}

// Leaves the output untouched when the caller passes no address or too small a length; the receive
// itself still succeeds.
void ToAddr(const FakeEndpoint& e, struct sockaddr* addr, int* length) {
  if (!addr || !length || *length < static_cast<int>(sizeof(sockaddr_in))) return;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(e.port);
  in.sin_addr.s_addr = htonl(e.host_id);
  std::memcpy(addr, &in, sizeof(in));
  *length = sizeof(in);
}

}  // namespace

FakeTolmDatagram::FakeTolmDatagram() {
  g_fake = this;
  // The table is static because only its address is registered; it holds plain function pointers
  // and serves each later instance too.
  static const oxa::TolmSocketCalls calls = [] {
    oxa::TolmSocketCalls c{};
    c.socket = &FakeTolmDatagram::Socket;
    c.bind = &FakeTolmDatagram::Bind;
    c.recvfrom = &FakeTolmDatagram::RecvFrom;
    c.sendto = &FakeTolmDatagram::SendTo;
    c.close = &FakeTolmDatagram::Close;
    c.epoll_create = &FakeTolmDatagram::EpollCreate;
    c.epoll_ctl = &FakeTolmDatagram::EpollCtl;
    c.epoll_prepare_wait = &FakeTolmDatagram::EpollPrepareWait;
    c.epoll_wait = &FakeTolmDatagram::EpollWait;
    return c;
  }();
  oxa::RegisterTolmSocketCalls(&calls);
}

FakeTolmDatagram::~FakeTolmDatagram() {
  // Unregisters before the global pointer is cleared, the reverse of the constructor's order.
  oxa::RegisterTolmSocketCalls(nullptr);
  g_fake = nullptr;
}

// The switches are read under the same mutex by calls on other threads.
void FakeTolmDatagram::Set(bool* flag, bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  *flag = value;
}

// The caller must hold the mutex. Interest is stored on the datagram socket, keyed by epoll
// descriptor, so this walks the sets that watch fd and queues one record on each.
void FakeTolmDatagram::NotifyReadable(int fd) {
  for (auto& [epfd, mask] : socks_[fd].interest) {
    if (!(mask & 1u)) continue;
    oxa::TolmEpollEvent record{};
    record.events = 1u;
    std::memcpy(record.data, &fd, sizeof(fd));
    socks_[epfd].ready.push_back(record);
  }
  changed_.notify_all();
}

// Tags each datagram with the one sender and forwards. It takes no lock, since the other overload
// locks the same non-recursive mutex.
bool FakeTolmDatagram::Deliver(const FakeEndpoint& from, const FakeEndpoint& to,
                               const std::vector<std::vector<uint8_t>>& datagrams) {
  std::vector<std::pair<FakeEndpoint, std::vector<uint8_t>>> tagged;
  for (const auto& d : datagrams) tagged.emplace_back(from, d);
  return Deliver(to, tagged);
}

bool FakeTolmDatagram::Deliver(
    const FakeEndpoint& to,
    const std::vector<std::pair<FakeEndpoint, std::vector<uint8_t>>>& datagrams) {
  // Held for the whole burst, so a reader woken by the first record already finds every datagram
  // queued.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [fd, sock] : socks_) {
    if (sock.epoll || !sock.bound || !(sock.local == to)) continue;
    for (const auto& [from, bytes] : datagrams) {
      sock.queue.push_back({from, bytes});
      NotifyReadable(fd);
    }
    return true;
  }
  return false;
}

void FakeTolmDatagram::InjectEvent(int epfd, int fd, uint32_t events) {
  std::lock_guard<std::mutex> lock(mutex_);
  oxa::TolmEpollEvent record{};
  record.events = events;
  std::memcpy(record.data, &fd, sizeof(fd));
  socks_[epfd].ready.push_back(record);
  changed_.notify_all();
}

// The bind is not entered in the list that binds() returns, which holds only successful Bind
// calls.
int FakeTolmDatagram::OpenBound(const FakeEndpoint& at) {
  std::lock_guard<std::mutex> lock(mutex_);
  int fd = next_fd_++;
  socks_[fd].bound = true;
  socks_[fd].local = at;
  return fd;
}

// On time-out this returns what was sent so far, so callers must check the size.
std::vector<FakeDatagram> FakeTolmDatagram::WaitSent(size_t count,
                                                     std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, deadline, [&] { return sent_.size() >= count; });
  return sent_;
}

std::vector<FakeDatagram> FakeTolmDatagram::WaitSentTo(const FakeEndpoint& to, size_t count,
                                                       std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::vector<FakeDatagram> out;
  changed_.wait_for(lock, deadline, [&] {
    // The predicate runs again on each wake-up and once more at time-out, so the list is rebuilt
    // from scratch to avoid duplicates.
    out.clear();
    for (const auto& d : sent_)
      if (d.to == to) out.push_back(d);
    return out.size() >= count;
  });
  return out;
}

// A peeked datagram still counts as queued; only a consuming receive removes it.
bool FakeTolmDatagram::WaitQueueEmpty(const FakeEndpoint& at,
                                      std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] {
    return std::none_of(socks_.begin(), socks_.end(), [&](const auto& s) {
      return !s.second.epoll && s.second.bound && s.second.local == at && !s.second.queue.empty();
    });
  });
}

bool FakeTolmDatagram::WaitNoOpenSockets(std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] {
    return std::none_of(socks_.begin(), socks_.end(),
                        [](const auto& s) { return !s.second.epoll; });
  });
}

std::vector<FakeDatagram> FakeTolmDatagram::sent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

std::vector<std::chrono::steady_clock::time_point> FakeTolmDatagram::WaitWaits(
    size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, deadline, [&] { return waits_.size() >= count; });
  return waits_;
}

// Deletes are kept as a history, so one made before this call satisfies it at once.
bool FakeTolmDatagram::WaitEpollDel(int fd, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] {
    return std::find(epoll_dels_.begin(), epoll_dels_.end(), fd) != epoll_dels_.end();
  });
}

bool FakeTolmDatagram::WaitClosed(int fd, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Descriptor numbers only count up and are not reused, so an absent entry cannot be hidden by a
  // newer socket.
  return changed_.wait_for(lock, deadline, [&] { return socks_.count(fd) == 0; });
}

int FakeTolmDatagram::open_sockets() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(
      std::count_if(socks_.begin(), socks_.end(), [](const auto& s) { return !s.second.epoll; }));
}

std::vector<FakeEndpoint> FakeTolmDatagram::binds() {
  std::lock_guard<std::mutex> lock(mutex_);
  return binds_;
}

int FakeTolmDatagram::Socket(int domain, int type, int protocol) {
  std::lock_guard<std::mutex> lock(g_fake->mutex_);
  if (g_fake->fail_socket_) {
    errno = EACCES;
    return -1;
  }
  // On Linux these values are AF_INET and SOCK_DGRAM with the default protocol.
  if (domain != 2 || type != 2 || protocol != 0) {
    errno = EINVAL;
    return -1;
  }
  int fd = g_fake->next_fd_++;
  // Indexing alone creates the entry: an unbound datagram socket with an empty queue.
  g_fake->socks_[fd];
  return fd;
}

int FakeTolmDatagram::Bind(int fd, const struct sockaddr* addr, int length) {
  std::lock_guard<std::mutex> lock(g_fake->mutex_);
  auto it = g_fake->socks_.find(fd);
  if (it == g_fake->socks_.end() || it->second.epoll) {
    errno = EBADF;
    return -1;
  }
  // The length is checked first, so the family is read only from an address of full size.
  if (length != static_cast<int>(sizeof(sockaddr_in)) ||
      reinterpret_cast<const sockaddr_in*>(addr)->sin_family != AF_INET) {
    errno = EINVAL;
    return -1;
  }
  if (g_fake->fail_bind_) {
    errno = EACCES;
    return -1;
  }
  it->second.bound = true;
  it->second.local = FromAddr(addr);
  g_fake->binds_.push_back(it->second.local);
  return 0;
}

int FakeTolmDatagram::RecvFrom(int fd, void* buffer, int length, int flags,
                               struct sockaddr* from, int* from_length) {
  std::lock_guard<std::mutex> lock(g_fake->mutex_);
  auto it = g_fake->socks_.find(fd);
  if (it == g_fake->socks_.end() || it->second.epoll) {
    errno = EBADF;
    return -1;
  }
  // Only don't-wait receives are used by the code under test.
  if (!(flags & oxa::kTolmMsgDontWait)) {
    errno = EINVAL;
    return -1;
  }
  auto& queue = it->second.queue;
  // A drained queue gives EAGAIN, which tells a reader looping over a burst to stop; a return of 0
  // means an empty datagram instead.
  if (queue.empty()) {
    errno = EAGAIN;
    return -1;
  }
  const Queued& head = queue.front();
  // Returns the bytes copied, not the datagram's size: a 100-byte datagram read into 20 bytes
  // gives 20.
  int n = std::min<int>(length, static_cast<int>(head.bytes.size()));
  if (n > 0) std::memcpy(buffer, head.bytes.data(), n);
  ToAddr(head.from, from, from_length);
  // A short buffer still consumes the whole datagram.
  if (!(flags & oxa::kTolmMsgPeek)) {
    queue.pop_front();
    g_fake->changed_.notify_all();
  }
  return n;
}

int FakeTolmDatagram::SendTo(int fd, const void* data, int length, int flags,
                             const struct sockaddr* to, int to_length) {
  std::lock_guard<std::mutex> lock(g_fake->mutex_);
  auto it = g_fake->socks_.find(fd);
  if (it == g_fake->socks_.end() || it->second.epoll || flags != 0 ||
      to_length != static_cast<int>(sizeof(sockaddr_in))) {
    errno = EINVAL;
    return -1;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  // An unbound socket sends from host 0, port 0, the default local endpoint.
  g_fake->sent_.push_back(
      {it->second.local, FromAddr(to), std::vector<uint8_t>(bytes, bytes + length)});
  g_fake->changed_.notify_all();
  return length;
}

int FakeTolmDatagram::Close(int fd) {
  std::lock_guard<std::mutex> lock(g_fake->mutex_);
  if (g_fake->socks_.erase(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  // Matters when the closed descriptor is an epoll set: sockets that watched through it must not
  // queue records on it any more.
  for (auto& [other, sock] : g_fake->socks_) sock.interest.erase(fd);
  g_fake->changed_.notify_all();
  return 0;
}

int FakeTolmDatagram::EpollCreate(int size) {
  std::lock_guard<std::mutex> lock(g_fake->mutex_);
  if (size <= 0) {
    errno = EINVAL;
    return -1;
  }
  int fd = g_fake->next_fd_++;
  // Sets share the map and the numbering with sockets; this flag makes the socket calls reject
  // them.
  g_fake->socks_[fd].epoll = true;
  return fd;
}

int FakeTolmDatagram::EpollCtl(int epfd, int operation, int fd, oxa::TolmEpollEvent* event) {
  std::lock_guard<std::mutex> lock(g_fake->mutex_);
  auto ep = g_fake->socks_.find(epfd);
  auto it = g_fake->socks_.find(fd);
  if (ep == g_fake->socks_.end() || !ep->second.epoll || it == g_fake->socks_.end() || !event) {
    errno = EBADF;
    return -1;
  }
  int32_t data_fd = 0;
  // The descriptor is in the first four bytes of the user data, where NotifyReadable also writes
  // it.
  std::memcpy(&data_fd, event->data, sizeof(data_fd));
  if (operation == 1) {
    // Only edge-triggered registrations with the descriptor as user data
    // are supported.
    if (g_fake->fail_epoll_add_) {
      errno = EACCES;
      return -1;
    }
    if (!(event->events & 0x80000000u) || data_fd != fd) {
      errno = EINVAL;
      return -1;
    }
    uint32_t mask = event->events;
    // A second add to the same set fails and keeps the first mask. Adding queues no record for
    // datagrams already waiting; only later deliveries do.
    if (!it->second.interest.emplace(epfd, mask).second) {
      errno = EEXIST;
      return -1;
    }
    return 0;
  }
  if (operation == 2) {
    // Recorded before the membership check, so WaitEpollDel also sees a delete that fails with
    // ENOENT.
    g_fake->epoll_dels_.push_back(fd);
    g_fake->changed_.notify_all();
    if (it->second.interest.erase(epfd) == 0) {
      errno = ENOENT;
      return -1;
    }
    return 0;
  }
  errno = EINVAL;
  return -1;
}

int FakeTolmDatagram::EpollPrepareWait(int epfd) {
  std::lock_guard<std::mutex> lock(g_fake->mutex_);
  auto ep = g_fake->socks_.find(epfd);
  if (ep == g_fake->socks_.end() || !ep->second.epoll) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

int FakeTolmDatagram::EpollWait(int epfd, oxa::TolmEpollEvent* events, int max_events,
                                int timeout_ms) {
  std::unique_lock<std::mutex> lock(g_fake->mutex_);
  // Logged before the failure switch is looked at, so WaitWaits counts failing waits as well.
  g_fake->waits_.push_back(std::chrono::steady_clock::now());
  g_fake->changed_.notify_all();
  if (g_fake->fail_wait_) {
    errno = EINTR;
    return -1;
  }
  auto ready = [&] {
    auto ep = g_fake->socks_.find(epfd);
    // A set closed during the wait also ends it, and the call then fails with EBADF rather than
    // sleeping until the time-out.
    return ep == g_fake->socks_.end() || !ep->second.ready.empty();
  };
  g_fake->changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
  // Looked up again because the wait releases the mutex, and Close may have erased the entry
  // meanwhile.
  auto ep = g_fake->socks_.find(epfd);
  if (ep == g_fake->socks_.end() || !ep->second.epoll) {
    errno = EBADF;
    return -1;
  }
  int n = 0;
  // Records beyond max_events stay queued for the next call; a time-out leaves n at 0.
  while (n < max_events && !ep->second.ready.empty()) {
    events[n++] = ep->second.ready.front();
    ep->second.ready.pop_front();
  }
  return n;
}

// Builds a 20-byte big-endian header followed by the content. The total is written as given, not
// computed, so it may disagree with the real size.
std::vector<uint8_t> PolicyDatagram(uint32_t total, uint32_t host_id, int32_t set_id,
                                    int64_t version, const std::string& content) {
  std::vector<uint8_t> out(20);
  auto put = [&](size_t at, uint64_t value, int bytes) {
    // Fills from the last byte backwards: 300 in four bytes becomes 00 00 01 2C.
    for (int i = bytes - 1; i >= 0; --i) {
      out[at + i] = static_cast<uint8_t>(value & 0xFF);
      value >>= 8;
    }
  };
  put(0, total, 4);
  put(4, host_id, 4);
  put(8, static_cast<uint32_t>(set_id), 4);
  // The cast keeps the two's complement bits, so version -1 becomes eight FF bytes.
  put(12, static_cast<uint64_t>(version), 8);
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

}  // namespace oxa_test
