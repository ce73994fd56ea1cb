/*
 * Forwards UDP datagrams between a client and a server on loopback while dropping, delaying,
 * duplicating and reordering them repeatably from a seed. One thread does the forwarding: each
 * arrival gets a decision and a release time, waits in a priority queue and leaves through the
 * opposite socket. Other threads reach it through state under a mutex, a few atomics and an
 * eventfd that wakes its poll. The server-side port can be switched once after Start; the first
 * datagram then due for the server is held back and sent late from the old port.
 */
#include "impairment_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <queue>
#include <string>
#include <vector>

namespace test_support {

namespace {

// What the kernel allows without privileges is smaller; the larger size keeps
// a bulk burst from being lost in the relay's own socket queues.
constexpr int kSocketBufferBytes = 4 << 20;
// A drain pass reads at most this many datagrams, so releases stay on time.
constexpr int kReadsPerPass = 256;
// Half a second in microseconds: the longest a datagram is held when too few others overtake it.
constexpr int64_t kHoldLimitUs = 500 * 1000;

// The steady clock keeps release times unaffected by changes to the wall clock.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Scrambles all 64 bits so that neighbouring inputs give unrelated outputs. The unsigned
// arithmetic is meant to wrap.
uint64_t SplitMix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// A uniform value in [0, 1) for one (seed, direction, index, question).
double Uniform(uint64_t seed, int direction, uint64_t index, int question) {
  // Multiplying the index by 4 leaves room for questions 0 to 3: index 5, question 2 gives 22. A
  // question of 4 would repeat question 0 of the next index.
  uint64_t h = SplitMix64(SplitMix64(seed ^ (static_cast<uint64_t>(direction) << 62)) ^
                          (index * 4 + static_cast<uint64_t>(question)));
  // The top 53 bits fit a double exactly, and the largest result is 1 - 2^-53. A rate of 1.0
  // therefore always applies and a rate of 0 never does.
  return static_cast<double>(h >> 11) * 0x1.0p-53;
}

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A non-blocking UDP socket on 127.0.0.1 with an ephemeral port; -1 on failure.
int OpenLoopbackSocket(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    int force = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    // The FORCE options need privileges; without them the plain option is used, which the kernel
    // caps at its own limit. A smaller buffer is not treated as an error.
    if (setsockopt(fd, SOL_SOCKET, force, &kSocketBufferBytes, sizeof(kSocketBufferBytes)) != 0)
      setsockopt(fd, SOL_SOCKET, option, &kSocketBufferBytes, sizeof(kSocketBufferBytes));
  }
  sockaddr_in a = LoopbackAddress(0);
  socklen_t length = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

struct Item {
  int64_t release_us;
  uint64_t seq;
  ImpairmentRelay::Direction direction;
  std::string bytes;
};

// priority_queue puts its greatest element on top, so ordering by "later" brings up the earliest
// release. Equal times fall back to seq, which keeps arrival order.
struct ReleasesLater {
  bool operator()(const Item& a, const Item& b) const {
    return a.release_us != b.release_us ? a.release_us > b.release_us : a.seq > b.seq;
  }
};

}  // namespace

// Depends on its arguments alone, so a seed reproduces the same choices. Each question has its own
// hash: changing the drop rate does not alter which surviving datagrams are duplicated or
// reordered.
Decision ImpairmentRelay::Decide(const Impairment& impairment, uint64_t seed, Direction direction,
                                 uint64_t index) {
  Decision d;
  d.drop = Uniform(seed, direction, index, 0) < impairment.drop;
  if (d.drop) return d;
  d.duplicate = Uniform(seed, direction, index, 1) < impairment.duplicate;
  d.reorder = Uniform(seed, direction, index, 2) < impairment.reorder;
  return d;
}

ImpairmentRelay::ImpairmentRelay(uint16_t server_port, uint64_t seed, const Impairment& to_server,
                                 const Impairment& to_client)
    : server_port_(server_port), seed_(seed), impairment_{to_server, to_client} {}

// The flag is set before the wake-up so that the thread sees it once poll returns. The join comes
// before the closes because the thread still uses these descriptors. A pending socket is left here
// only if the thread did not adopt it.
ImpairmentRelay::~ImpairmentRelay() {
  if (thread_.joinable()) {
    stop_.store(true);
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
    thread_.join();
  }
  for (int fd : {wake_fd_, client_side_fd_, pending_server_side_fd_})
    if (fd >= 0) close(fd);
}

bool ImpairmentRelay::Start() {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  client_side_fd_ = OpenLoopbackSocket(&client_side_port_);
  uint16_t port = 0;
  int server_side_fd = OpenLoopbackSocket(&port);
  // The local socket has no other owner yet and is closed here; the two member descriptors are
  // left to the destructor.
  if (wake_fd_ < 0 || client_side_fd_ < 0 || server_side_fd < 0) {
    if (server_side_fd >= 0) close(server_side_fd);
    return false;
  }
  server_side_port_.store(port);
  // The thread adopts the first server-side socket as it adopts a moved one,
  // without the hold-back.
  pending_server_side_fd_ = server_side_fd;
  thread_ = std::thread([this] { Run(); });
  return true;
}

bool ImpairmentRelay::SwitchServerSidePort(int overtaken_by) {
  std::lock_guard<std::mutex> lock(mu_);
  // Allows one switch, and only after Start. It also fails while an earlier socket still waits for
  // adoption, so a call made right after Start can return false.
  if (switched_ || !thread_.joinable() || pending_server_side_fd_ >= 0) return false;
  uint16_t port = 0;
  int fd = OpenLoopbackSocket(&port);
  if (fd < 0) return false;
  pending_server_side_fd_ = fd;
  // Stored under the same lock as the descriptor, so the thread picks up both together.
  overtaken_by_ = overtaken_by;
  switched_ = true;
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
  return true;
}

ImpairmentRelay::Stats ImpairmentRelay::stats(Direction direction) const {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_[direction];
}

// Returns at once if the count is already reached. Dropped and blackholed datagrams count as
// received.
bool ImpairmentRelay::WaitForReceived(Direction direction, uint64_t count, int deadline_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return arrived_.wait_for(lock, std::chrono::milliseconds(deadline_ms),
                           [&] { return stats_[direction].received >= count; });
}

bool ImpairmentRelay::held_back_released() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_back_released_;
}

uint64_t ImpairmentRelay::received_on_old_port_after_release() const {
  std::lock_guard<std::mutex> lock(mu_);
  return old_port_after_release_;
}

void ImpairmentRelay::Run() {
  std::priority_queue<Item, std::vector<Item>, ReleasesLater> queue;
  uint64_t seq = 0;
  uint64_t index[2] = {0, 0};
  int server_side_fd = -1;
  int old_fd = -1;
  // The hold moves one way: kNoHold until a switch, kWaitingForFirst until a datagram for the
  // server falls due, kHolding while others overtake it, then kReleased.
  enum { kNoHold, kWaitingForFirst, kHolding, kReleased } hold = kNoHold;
  Item held{};
  int64_t held_deadline = 0;
  int sent_since_hold = 0;
  int overtaken_by = 0;
  sockaddr_in client{};
  bool have_client = false;
  const sockaddr_in server = LoopbackAddress(server_port_);

  // Takes mu_ itself, so callers must not hold it. Only a datagram sent whole counts as sent.
  auto send_to = [&](int fd, const sockaddr_in& to, const Item& item) {
    ssize_t n = sendto(fd, item.bytes.data(), item.bytes.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    std::lock_guard<std::mutex> lock(mu_);
    if (n == static_cast<ssize_t>(item.bytes.size())) {
      stats_[item.direction].sent++;
      return true;
    }
    stats_[item.direction].send_failures++;
    return false;
  };

  auto release = [&](const Item& item, int64_t now) {
    if (item.direction == kToClient) {
      if (have_client) {
        send_to(client_side_fd_, client, item);
      } else {
        std::lock_guard<std::mutex> lock(mu_);
        stats_[kToClient].send_failures++;
      }
      return;
    }
    // This picks the first datagram released after the switch, which may have arrived before it.
    // Dropped ones never get this far.
    if (hold == kWaitingForFirst) {
      held = item;
      hold = kHolding;
      held_deadline = now + kHoldLimitUs;
      return;
    }
    if (send_to(server_side_fd, server, item) && hold == kHolding) ++sent_since_hold;
  };

  auto release_held_when_due = [&](int64_t now) {
    // With overtaken_by 3, the held datagram leaves after the third successful later send, or at
    // the deadline if that comes first. With 0 it leaves at once.
    if (hold != kHolding || (sent_since_hold < overtaken_by && now < held_deadline)) return;
    send_to(old_fd, server, held);
    hold = kReleased;
    std::lock_guard<std::mutex> lock(mu_);
    held_back_released_ = true;
  };

  auto arrive = [&](Direction direction, const char* data, size_t length, int64_t now) {
    // The index advances even for datagrams that are then blackholed, so decision n always belongs
    // to arrival n in that direction.
    uint64_t i = index[direction]++;
    Decision d = Decide(impairment_[direction], seed_, direction, i);
    std::lock_guard<std::mutex> lock(mu_);
    Stats& s = stats_[direction];
    s.received++;
    arrived_.notify_all();
    if (blackhole_.load()) {
      s.blackholed++;
      return;
    }
    if (d.drop) {
      s.dropped++;
      return;
    }
    const Impairment& im = impairment_[direction];
    // Reordering is only extra delay: with delay 10 ms and extra 5 ms, the datagram leaves after
    // 15 ms, and those arriving within the next 5 ms without the extra pass it.
    int64_t at = now + im.delay_us + (d.reorder ? im.reorder_extra_us : 0);
    if (d.reorder) s.reordered++;
    queue.push(Item{at, seq++, direction, std::string(data, length)});
    if (d.duplicate) {
      s.duplicated++;
      // The copy has the same release time and the next seq, so it follows directly behind the
      // original.
      queue.push(Item{at, seq++, direction, std::string(data, length)});
    }
  };

  // Larger than any UDP payload, so no datagram is cut short.
  std::vector<char> buffer(65536);
  auto drain = [&](int fd, Direction direction, bool is_old) {
    for (int n = 0; n < kReadsPerPass; ++n) {
      sockaddr_in from{};
      socklen_t from_length = sizeof(from);
      ssize_t got = recvfrom(fd, buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &from_length);
      // Ends the pass when the socket is empty or fails. A result of 0 is a valid empty datagram
      // and is forwarded.
      if (got < 0) return;
      const bool from_server =
          from.sin_port == server.sin_port && from.sin_addr.s_addr == server.sin_addr.s_addr;
      if (direction == kToServer) {
        // The server writing to the client-side port is writing to an
        // earlier owner of that port number (a released device it still
        // retransmits to): taking it for the client would send the real
        // client's answers back to the server.
        if (from_server) continue;
        client = from;
        have_client = true;
      } else if (!from_server) {
        continue;  // only the server is relayed back
      }
      if (is_old && hold == kReleased) {
        std::lock_guard<std::mutex> lock(mu_);
        old_port_after_release_++;
      }
      arrive(direction, buffer.data(), static_cast<size_t>(got), NowUs());
    }
  };

  while (!stop_.load()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (pending_server_side_fd_ >= 0) {
        // The first adoption finds no earlier socket, so nothing is held; only a real switch
        // starts the hold.
        if (server_side_fd >= 0) {
          old_fd = server_side_fd;
          hold = kWaitingForFirst;
          overtaken_by = overtaken_by_;
        }
        server_side_fd = pending_server_side_fd_;
        pending_server_side_fd_ = -1;
        sockaddr_in a{};
        socklen_t length = sizeof(a);
        getsockname(server_side_fd, reinterpret_cast<sockaddr*>(&a), &length);
        server_side_port_.store(ntohs(a.sin_port));
      }
    }
    int64_t now = NowUs();
    while (!queue.empty() && queue.top().release_us <= now) {
      Item item = queue.top();
      queue.pop();
      release(item, now);
      // Checked after every release, so the held datagram goes out right after the last one it
      // waits for, not after the whole batch.
      release_held_when_due(now);
    }
    release_held_when_due(now);

    int64_t next = -1;
    if (!queue.empty()) next = queue.top().release_us;
    if (hold == kHolding && (next < 0 || held_deadline < next)) next = held_deadline;
    int timeout_ms = -1;
    // Rounds up to whole milliseconds: 1500 us waits 2 ms. Rounding down would turn the last
    // fraction into a zero timeout and a busy loop. With nothing pending, -1 waits until a
    // descriptor is ready.
    if (next >= 0) timeout_ms = next <= now ? 0 : static_cast<int>((next - now + 999) / 1000);

    pollfd fds[4] = {{wake_fd_, POLLIN, 0}, {client_side_fd_, POLLIN, 0}, {server_side_fd, POLLIN, 0},
                     {old_fd, POLLIN, 0}};
    // Passes only the leading entries that hold open sockets; old_fd is set only once
    // server_side_fd is, so the order of the array matters.
    nfds_t count = server_side_fd < 0 ? 2 : old_fd < 0 ? 3 : 4;
    if (poll(fds, count, timeout_ms) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      // Reading resets the eventfd counter; otherwise every later poll would return immediately.
      uint64_t value;
      (void)!read(wake_fd_, &value, sizeof(value));
    }
    if (fds[1].revents & POLLIN) drain(client_side_fd_, kToServer, false);
    if (count > 2 && (fds[2].revents & POLLIN)) drain(server_side_fd, kToClient, false);
    if (count > 3 && (fds[3].revents & POLLIN)) drain(old_fd, kToClient, true);
  }
  // The thread closes the sockets it adopted; the destructor handles the rest after the join.
  if (server_side_fd >= 0) close(server_side_fd);
  if (old_fd >= 0) close(old_fd);
}

}  // namespace test_support
