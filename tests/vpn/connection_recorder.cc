/*
 * Turns delegate callbacks into an event log that a test thread can query and wait on. The
 * delegate's lambdas reach the live recorder through a global pointer and feed Add, which checks
 * for overlaps and late events, then files the event and wakes waiters. Queries by descriptor
 * first resolve it to the latest connection key, then read that key's events. One mutex guards the
 * maps, sets and fault list, and it is released before any hook or predicate runs.
 */
#include "vpn/connection_recorder.h"

namespace net {
namespace testing_fake {

namespace {

ConnectionRecorder* g_recorder = nullptr;

}  // namespace

// The pointer is set before the table is installed because the lambdas capture nothing and
// dereference it unchecked. A second recorder would take over the pointer, so one lives at a time.
ConnectionRecorder::ConnectionRecorder() {
  g_recorder = this;
  NWTCPConnectionDelegate d;
  d.on_connected = [](int fd, const NwContext& c) {
    g_recorder->Add(ConnEvent::kConnected, fd, c, "");
  };
  d.on_disconnected = [](int fd, const NwContext& c) {
    g_recorder->Add(ConnEvent::kDisconnected, fd, c, "");
  };
  d.on_read = [](int fd, const char* data, int length, const NwContext& c) {
    g_recorder->Add(ConnEvent::kRead, fd, c, std::string(data, length));
  };
  d.on_write = [](int fd, const NwContext& c) { g_recorder->Add(ConnEvent::kWrite, fd, c, ""); };
  d.on_udp_receive = [](int fd, const char* data, int length, const NwContext& c) {
    g_recorder->Add(ConnEvent::kUdpReceive, fd, c, std::string(data, length));
  };
  d.on_udp_disconnected = [](int fd, const NwContext& c) {
    g_recorder->Add(ConnEvent::kUdpDisconnected, fd, c, "");
  };
  SetNWTCPConnectionDelegate(d);
}

ConnectionRecorder::~ConnectionRecorder() {
  // The empty table goes in before the pointer is cleared, so that a callback started afterwards
  // does not reach a null recorder.
  SetNWTCPConnectionDelegate(NWTCPConnectionDelegate{});
  g_recorder = nullptr;
}

void ConnectionRecorder::Add(ConnEvent::Kind kind, int fd, const NwContext& context,
                             std::string data) {
  // Without a context the descriptor names the connection.
  const void* key = context ? context.get() : reinterpret_cast<const void*>(intptr_t{fd} + 1);
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A failed insert means another Add for this key has not yet reached its erase below. The
    // fault is only noted, and the event is still logged.
    if (!inside_.insert(key).second) faults_.push_back("overlap on fd " + std::to_string(fd));
    if (ended_.count(key)) faults_.push_back("event after the end on fd " + std::to_string(fd));
    latest_[fd] = key;
  }
  // A callback's length of stay, so overlaps have a window to show.
  if (kind == ConnEvent::kRead && on_read_hook) on_read_hook(fd);
  std::lock_guard<std::mutex> hold(lock_);
  inside_.erase(key);
  if (kind == ConnEvent::kDisconnected || kind == ConnEvent::kUdpDisconnected) ended_.insert(key);
  events_[key].push_back({kind, fd, std::move(data)});
  cv_.notify_all();
}

std::vector<ConnEvent> ConnectionRecorder::events(int fd) const {
  const void* key;
  {
    // The lock ends with this block because events_of takes the same non-recursive mutex.
    std::lock_guard<std::mutex> hold(lock_);
    auto it = latest_.find(fd);
    if (it == latest_.end()) return {};
    key = it->second;
  }
  return events_of(key);
}

std::vector<ConnEvent> ConnectionRecorder::events_of(const void* context) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = events_.find(context);
  return it == events_.end() ? std::vector<ConnEvent>{} : it->second;
}

size_t ConnectionRecorder::count(int fd, ConnEvent::Kind kind) const {
  size_t n = 0;
  for (const auto& e : events(fd)) n += e.kind == kind ? 1 : 0;
  return n;
}

std::string ConnectionRecorder::read_bytes(int fd) const {
  std::string all;
  for (const auto& e : events(fd)) {
    if (e.kind == ConnEvent::kRead) all += e.data;
  }
  return all;
}

bool ConnectionRecorder::WaitFor(const std::function<bool()>& done,
                                 std::chrono::milliseconds timeout) {
  // |done| takes the lock itself, so it runs unlocked; the short waits
  // cover a notification that falls between two checks.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    std::unique_lock<std::mutex> hold(lock_);
    // Each sleep is at most 20 ms: a 50 ms timeout waits about 20, 20 and 10. A timed-out slice
    // ends the loop only once the deadline has passed, and one last check then catches a condition
    // met during that slice.
    if (cv_.wait_until(hold, std::min(deadline, std::chrono::steady_clock::now() +
                                                    std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      hold.unlock();
      return done();
    }
  }
}

bool ConnectionRecorder::WaitForKind(int fd, ConnEvent::Kind kind, size_t n,
                                     std::chrono::milliseconds timeout) {
  return WaitFor([&] { return count(fd, kind) >= n; }, timeout);
}

std::vector<std::string> ConnectionRecorder::faults() const {
  std::lock_guard<std::mutex> hold(lock_);
  return faults_;
}

}  // namespace testing_fake
}  // namespace net
