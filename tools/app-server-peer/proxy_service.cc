/*
 * Relays device traffic from Tolm sockets to allowed IPv4 targets over kernel sockets. For TCP,
 * AcceptLoop hands each stream to Serve, which checks and counts it, connects on a new thread and
 * then runs RunUp and RunDown side by side until Finish closes both ends. For UDP, ReadTolm feeds
 * Forward, which finds or makes a Pair, while ReadKernel carries the answers back and closes idle
 * pairs. Each service guards its tables with its own lock_, and its detached threads hold a
 * shared_ptr to it, so it lives as long as they run.
 */
#include "proxy_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/logging.h"
#include "engine/util/tolm_socket_calls.h"

namespace app_server_peer {

namespace {

// Each direction of a relay moves at most this much per step, so a slow
// reader holds back at most one buffer.
constexpr int kRelayBuffer = 256 * 1024;
// A relay's Tolm receive wakes this often to see whether its other
// direction ended (closing the descriptor under a blocked receive could
// hand the number to a new socket first).
constexpr int32_t kTolmReceiveSliceUs = 500 * 1000;
constexpr int kDatagramBuffer = 65535;

using Clock = std::chrono::steady_clock;

// Taken from the steady clock, so a change of the system time cannot expire pairs early or keep
// them open.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

sockaddr_in HostAddress(uint32_t host, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host);
  return address;
}

// Returns a pointer into |address|, so the argument must outlive the call that uses it.
const sockaddr* Raw(const sockaddr_in& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

// A Tolm socket of |type| bound to S:|port|; -1 with errno kept.
int BoundTolmSocket(int type, uint32_t host, uint16_t port) {
  const int fd = tolm_socket(oxa::kTolmAfInet, type, 0);
  if (fd < 0) return -1;
  const sockaddr_in local = HostAddress(host, port);
  if (tolm_bind(fd, Raw(local), sizeof(local)) != 0) {
    // tolm_close may change errno, and the callers report it.
    const int error = errno;
    tolm_close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool SendAllKernel(int fd, const char* data, int length) {
  while (length > 0) {
    // Without MSG_NOSIGNAL, writing to a target that has closed would raise SIGPIPE, which by
    // default ends the whole process.
    const ssize_t n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<int>(n);
  }
  return true;
}

// Groups the errors after which a Tolm call is simply tried again, for sends as well as receives.
// EINTR is among them.
bool IsReceiveTimeout(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT || error == EINTR;
}

// A kernel TCP connection to |target| within |timeout_ms|; -1 otherwise.
int ConnectKernel(const sockaddr_in& target, int timeout_ms) {
  // Non-blocking only for the connect, so that poll can bound the wait; a blocking connect would
  // last as long as the kernel's own retries.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, Raw(target), sizeof(target)) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd watch{fd, POLLOUT, 0};
    int ready;
    while ((ready = ::poll(&watch, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof(error);
    // Writable alone does not mean connected, because a refused connection wakes poll too;
    // SO_ERROR holds the real result. On a timeout |ready| is 0 and the option is not read.
    if (ready != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      ::close(fd);
      errno = ready == 0 ? ETIMEDOUT : error;
      return -1;
    }
  }
  // The relay threads rely on blocking calls. Left non-blocking, RunDown's first empty receive
  // would fail with EAGAIN and be taken as the end of the relay.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

// A text without a slash is a single address, as with /32. Returns false and leaves the list
// unchanged when the address or the prefix length is malformed.
bool ProxyAllowList::Add(const std::string& text) {
  const size_t slash = text.find('/');
  const std::string address = text.substr(0, slash);
  int bits = 32;
  if (slash != std::string::npos) {
    const std::string length = text.substr(slash + 1);
    if (length.empty() || length.size() > 2 ||
        length.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    bits = std::stoi(length);
    if (bits > 32) return false;
  }
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  // For /24 this is ~0 << 8 = 0xFFFFFF00. Zero is handled apart because shifting a 32-bit value by
  // 32 is undefined in C++; its mask of 0 matches every address.
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  blocks_.push_back({ntohl(parsed.s_addr) & mask, mask});
  return true;
}

// Takes the address in network order, as sin_addr holds it. An empty list allows nothing.
bool ProxyAllowList::Allows(uint32_t address) const {
  const uint32_t host = ntohl(address);
  for (const auto& [network, mask] : blocks_) {
    if ((host & mask) == network) return true;
  }
  return false;
}

std::string ErrnoName(int error) {
  const char* name = strerrorname_np(error);
  return name ? name : std::to_string(error);
}

std::string EndpointText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// One TCP relay: the accepted Tolm socket and the kernel connection to its
// target. Each direction runs on its own thread; the second to end closes.
struct ProxyTcpService::Relay {
  int tolm_fd = -1;
  int kernel_fd = -1;
  uint32_t device = 0;
  sockaddr_in target{};
  std::string text;  // "device=H target=A:P"
  // Payload bytes: |up| goes from device to target and |down| from target to device. Each is
  // written by one direction and read by whichever thread finishes last.
  std::atomic<uint64_t> up{0};
  std::atomic<uint64_t> down{0};
  // Set when either direction can move no more: the other stops too.
  std::atomic<bool> stop{false};
  // Counts the directions still running. It starts at 2, before either thread runs, so an early
  // end of one cannot look like the end of both.
  std::atomic<int> running{2};
};

ProxyTcpService::ProxyTcpService(ProxySettings settings) : settings_(std::move(settings)) {}

bool ProxyTcpService::Start() {
  listen_fd_ = BoundTolmSocket(oxa::kTolmSockStream, settings_.host, settings_.tcp_port);
  if (listen_fd_ < 0) return false;
  if (tolm_listen(listen_fd_, 1024) != 0) {
    const int error = errno;
    tolm_close(listen_fd_);
    listen_fd_ = -1;
    errno = error;
    return false;
  }
  // The lambda owns a reference, so the service must already be held by a shared_ptr when Start is
  // called; shared_from_this fails otherwise.
  std::thread([self = shared_from_this()] { self->AcceptLoop(); }).detach();
  return true;
}

size_t ProxyTcpService::open_relays() const {
  std::lock_guard<std::mutex> hold(lock_);
  size_t n = 0;
  for (const auto& [device, count] : relays_) n += count;
  return n;
}

void ProxyTcpService::AcceptLoop() {
  for (;;) {
    sockaddr_in from{};
    int length = sizeof(from);
    const int fd = tolm_accept(listen_fd_, reinterpret_cast<sockaddr*>(&from), &length);
    if (fd < 0) {
      // These concern a single call or a connection that went away before it was taken, so the
      // listener goes on. Any other error ends accepting, while open relays continue.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      LOG(ERROR) << "app-server-peer: the proxy listener failed: " << ErrnoName(errno);
      return;
    }
    Serve(fd, ntohl(from.sin_addr.s_addr));
  }
}

void ProxyTcpService::Serve(int fd, uint32_t device) {
  auto relay = std::make_shared<Relay>();
  relay->tolm_fd = fd;
  relay->device = device;
  const bool named = settings_.target_of && settings_.target_of(fd, &relay->target);
  relay->text = "device=" + std::to_string(device) + " target=" + EndpointText(relay->target);
  if (!named || !settings_.allow.Allows(relay->target.sin_addr.s_addr)) {
    settings_.say("app-server-peer proxy refused " + relay->text);
    tolm_close(fd);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    size_t& count = relays_[device];
    // Counted before the connect, so connections still being made use up the limit too. With a
    // limit of 2, a third stream is closed while the first two are open or connecting.
    if (count >= settings_.max_per_device) {
      LOG(ERROR) << "app-server-peer: proxy relay limit reached, " << relay->text;
      tolm_close(fd);
      return;
    }
    ++count;
  }
  // The connect may take its whole deadline: not on the accepting thread.
  std::thread([self = shared_from_this(), relay] {
    // Set before RunDown's thread is started, so both directions see the finished value without a
    // lock.
    relay->kernel_fd = ConnectKernel(relay->target, self->settings_.connect_timeout_ms);
    if (relay->kernel_fd < 0) {
      LOG(ERROR) << "app-server-peer: proxy connect failed, " << relay->text << ": "
                 << ErrnoName(errno);
      tolm_close(relay->tolm_fd);
      // Gives back the place that Serve counted. Finish does not run on this path, since no
      // direction was started.
      self->Release(relay->device);
      return;
    }
    // Seconds and microseconds, so 0.5 s. Without the timeout, RunUp could sit in tolm_recv and
    // not notice |stop| while the device is silent.
    const int32_t slice[2] = {0, kTolmReceiveSliceUs};
    tolm_setsockopt(relay->tolm_fd, oxa::kTolmSolSocket, oxa::kTolmSoRcvTimeo, slice,
                    sizeof(slice));
    self->settings_.say("app-server-peer proxy tcp open " + relay->text);
    std::thread([self, relay] { self->RunDown(relay); }).detach();
    // The connecting thread becomes the upward direction, so an open relay uses two threads.
    self->RunUp(relay);
  }).detach();
}

void ProxyTcpService::RunUp(const std::shared_ptr<Relay>& relay) {
  std::vector<char> buffer(kRelayBuffer);
  while (!relay->stop.load()) {
    const int n = tolm_recv(relay->tolm_fd, buffer.data(), kRelayBuffer, 0);
    if (n > 0) {
      if (!SendAllKernel(relay->kernel_fd, buffer.data(), n)) {
        relay->stop.store(true);
        break;
      }
      // Added only after the whole chunk has gone to the target, so a chunk cut short by a failure
      // is not counted.
      relay->up += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) {
      // The device closed its side: the target sees the end and may still
      // answer.
      ::shutdown(relay->kernel_fd, SHUT_WR);
      break;
    }
    // The half-second timeout lands here and goes back to the loop condition, which is where a
    // stop set by RunDown is seen.
    if (IsReceiveTimeout(errno)) continue;
    relay->stop.store(true);
    break;
  }
  // A failed relay wakes the other direction out of its kernel receive.
  if (relay->stop.load()) ::shutdown(relay->kernel_fd, SHUT_RDWR);
  Finish(relay);
}

void ProxyTcpService::RunDown(const std::shared_ptr<Relay>& relay) {
  std::vector<char> buffer(kRelayBuffer);
  for (;;) {
    const ssize_t n = ::recv(relay->kernel_fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Both the target's end and an error finish this direction; unlike the device's end in RunUp,
    // there is no half-closed state this way.
    if (n <= 0) break;
    int done = 0;
    while (done < n && !relay->stop.load()) {
      const int sent = tolm_send(relay->tolm_fd, buffer.data() + done, static_cast<int>(n) - done, 0);
      if (sent > 0) {
        done += sent;
      } else if (sent < 0 && IsReceiveTimeout(errno)) {
        continue;
      } else {
        relay->stop.store(true);
      }
    }
    // Counts what the device's socket took, which may be part of the chunk: 1000 of 4096 bytes
    // adds 1000 and then ends the relay.
    relay->down += static_cast<uint64_t>(done);
    if (done < n) break;
  }
  // The target's end (or a failure) ends the relay once its bytes are sent.
  relay->stop.store(true);
  Finish(relay);
}

void ProxyTcpService::Finish(const std::shared_ptr<Relay>& relay) {
  // The atomic decrement gives 1 to the first direction and 0 to the second, so exactly one thread
  // closes. Until then both descriptors stay open, and neither number can be reused under a thread
  // still working with it.
  if (--relay->running != 0) return;
  tolm_close(relay->tolm_fd);
  ::close(relay->kernel_fd);
  // Released before the line, so a reader of the line sees the count.
  Release(relay->device);
  settings_.say("app-server-peer proxy tcp closed " + relay->text +
                " up=" + std::to_string(relay->up.load()) +
                " down=" + std::to_string(relay->down.load()));
}

void ProxyTcpService::Release(uint32_t device) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = relays_.find(device);
  // Dropping the entry at zero keeps the table down to devices that have relays.
  if (it != relays_.end() && --it->second == 0) relays_.erase(it);
}

// One UDP pair: a source port of a device and a target, with the kernel
// socket connected to the target. Counts are datagrams.
struct ProxyUdpService::Pair {
  // Comes from a growing counter and is not reused, unlike the descriptor. It is what epoll hands
  // back for the pair.
  uint64_t id = 0;
  Key key;
  sockaddr_in source{};
  // This and |source| do not change once the pair is in the tables, which is why ReadKernel may
  // use them without the lock.
  int kernel_fd = -1;
  std::string text;  // "device=H source=P target=A:P"
  uint64_t up = 0;     // under the service lock
  uint64_t down = 0;   // under the service lock
  int64_t last_ms = 0;  // under the service lock
};

ProxyUdpService::ProxyUdpService(ProxySettings settings) : settings_(std::move(settings)) {}

bool ProxyUdpService::Start() {
  tolm_fd_ = BoundTolmSocket(oxa::kTolmSockDgram, settings_.host, settings_.udp_port);
  if (tolm_fd_ < 0) return false;
  // Made before either thread starts, since Forward registers sockets with it and ReadKernel waits
  // on it.
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    const int error = errno;
    tolm_close(tolm_fd_);
    tolm_fd_ = -1;
    errno = error;
    return false;
  }
  std::thread([self = shared_from_this()] { self->ReadTolm(); }).detach();
  std::thread([self = shared_from_this()] { self->ReadKernel(); }).detach();
  return true;
}

size_t ProxyUdpService::open_pairs() const {
  std::lock_guard<std::mutex> hold(lock_);
  return pairs_.size();
}

void ProxyUdpService::ReadTolm() {
  std::vector<char> buffer(kDatagramBuffer);
  for (;;) {
    sockaddr_in source{}, target{};
    int source_length = sizeof(source), target_length = sizeof(target);
    // Each datagram carries its own target, so one source port of a device can talk to several
    // targets, with a pair for each. A length of 0 is a valid empty datagram and is forwarded.
    const int n = tolm_recvfrom_with_proxy(tolm_fd_, buffer.data(), kDatagramBuffer, 0,
                                           reinterpret_cast<sockaddr*>(&source), &source_length,
                                           reinterpret_cast<sockaddr*>(&target), &target_length);
    if (n < 0) {
      if (IsReceiveTimeout(errno)) continue;
      LOG(ERROR) << "app-server-peer: the UDP proxy socket failed: " << ErrnoName(errno);
      return;
    }
    Forward(source, target, buffer.data(), n);
  }
}

void ProxyUdpService::Forward(const sockaddr_in& source, const sockaddr_in& target,
                              const char* data, int length) {
  const uint32_t device = ntohl(source.sin_addr.s_addr);
  // The source port is in host order while the target's address and port stay in network order.
  // That is fine for a lookup, as long as each key is built the same way.
  const Key key{device, ntohs(source.sin_port), target.sin_addr.s_addr, target.sin_port};
  // Held to the end of the function, so ReadKernel cannot close the pair between the lookup and
  // the send. |say| is called under it too and must not call back into open_pairs(), which takes
  // the same lock.
  std::lock_guard<std::mutex> hold(lock_);
  auto it = pairs_.find(key);
  std::shared_ptr<Pair> pair;
  if (it != pairs_.end()) {
    pair = it->second;
  } else {
    const std::string text = "device=" + std::to_string(device) +
                             " source=" + std::to_string(ntohs(source.sin_port)) +
                             " target=" + EndpointText(target);
    // Checked only when a pair is made. A refused target leaves no pair behind, so each further
    // datagram to it is refused and reported again.
    if (!settings_.allow.Allows(target.sin_addr.s_addr)) {
      settings_.say("app-server-peer proxy refused " + text);
      return;
    }
    if (per_device_[device] >= settings_.max_per_device) {
      LOG(ERROR) << "app-server-peer: UDP proxy pair limit reached, " << text;
      return;
    }
    // Non-blocking because the send below runs under the lock, where a wait would hold up the
    // answers of all pairs.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Connecting a UDP socket sends nothing; it fixes the target for send() and makes the kernel
    // drop datagrams that come from elsewhere.
    if (fd < 0 || ::connect(fd, Raw(target), sizeof(target)) != 0) {
      LOG(ERROR) << "app-server-peer: UDP proxy socket failed, " << text << ": "
                 << ErrnoName(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    pair = std::make_shared<Pair>();
    pair->id = next_id_++;
    pair->key = key;
    pair->source = source;
    pair->kernel_fd = fd;
    pair->text = text;
    epoll_event watch{};
    watch.events = EPOLLIN;
    // The id, not a pointer, so an event can be looked up and skipped when its pair is gone.
    watch.data.u64 = pair->id;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &watch);
    // An answer may wake ReadKernel before these tables are filled, but its lookup waits for lock_
    // and so finds the pair.
    pairs_[key] = pair;
    by_id_[pair->id] = pair;
    ++per_device_[device];
    settings_.say("app-server-peer proxy udp open " + text);
  }
  // Traffic in either direction restarts the idle period, here even when the send below fails. A
  // datagram the kernel does not take is dropped and left out of |up|.
  pair->last_ms = NowMs();
  if (::send(pair->kernel_fd, data, static_cast<size_t>(length), 0) == length) ++pair->up;
}

void ProxyUdpService::ReadKernel() {
  std::vector<char> buffer(kDatagramBuffer);
  epoll_event events[64];
  for (;;) {
    int64_t wait_ms = settings_.udp_idle_ms;
    {
      // Wake for the first pair to go idle; with none, within one period
      // (a pair made meanwhile idles no earlier than that).
      std::lock_guard<std::mutex> hold(lock_);
      const int64_t now = NowMs();
      for (const auto& [id, pair] : by_id_) {
        // With a period of 300000 ms, a pair last used 120000 ms ago gives 180000, and the
        // smallest value over the pairs wins. The max with 0 matters because epoll_wait treats -1
        // as waiting without end.
        wait_ms = std::min(wait_ms, std::max<int64_t>(0, pair->last_ms + settings_.udp_idle_ms - now));
      }
    }
    const int n = ::epoll_wait(epoll_fd_, events, 64, static_cast<int>(wait_ms));
    // An interrupted wait is let through with n below 0: the event loop does nothing and the idle
    // check still runs.
    if (n < 0 && errno != EINTR) {
      LOG(ERROR) << "app-server-peer: the UDP proxy wait failed: " << ErrnoName(errno);
      return;
    }
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<Pair> pair;
      {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = by_id_.find(events[i].data.u64);
        if (it == by_id_.end()) continue;
        pair = it->second;
      }
      // Only this thread closes a pair's kernel socket, so it is open here.
      for (;;) {
        // Drains the socket until nothing is left or an error is reported. The socket is watched
        // level-triggered, so whatever is still readable brings a new event.
        const ssize_t got = ::recv(pair->kernel_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0) break;
        const int sent = tolm_sendto(tolm_fd_, buffer.data(), static_cast<int>(got), 0,
                                     Raw(pair->source), sizeof(pair->source));
        // Taken after the send, and for each datagram, so that a slow Tolm send does not keep
        // Forward waiting.
        std::lock_guard<std::mutex> hold(lock_);
        pair->last_ms = NowMs();
        if (sent == got) ++pair->down;
      }
    }
    std::lock_guard<std::mutex> hold(lock_);
    const int64_t now = NowMs();
    // Gathered first because ClosePair erases from by_id_, which would invalidate the iterator of
    // a loop over it. The copies also keep each Pair alive after both tables have dropped it.
    std::vector<std::shared_ptr<Pair>> idle;
    for (const auto& [id, pair] : by_id_) {
      if (now - pair->last_ms >= settings_.udp_idle_ms) idle.push_back(pair);
    }
    for (const std::shared_ptr<Pair>& pair : idle) ClosePair(pair);
  }
}

// The caller holds lock_. Both tables and the device's count change together, so Forward sees
// either a whole pair or none, and the next datagram with the same key makes a new one.
void ProxyUdpService::ClosePair(const std::shared_ptr<Pair>& pair) {
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, pair->kernel_fd, nullptr);
  ::close(pair->kernel_fd);
  pairs_.erase(pair->key);  // before the line, as for the TCP relays
  by_id_.erase(pair->id);
  const uint32_t device = std::get<0>(pair->key);
  // Matches the increment in Forward and frees one place under the device's limit.
  if (--per_device_[device] == 0) per_device_.erase(device);
  settings_.say("app-server-peer proxy udp closed " + pair->text + " up=" +
                std::to_string(pair->up) + " down=" + std::to_string(pair->down));
}

}  // namespace app_server_peer
