// Records the connection manager's six callbacks, with a wait on a
// condition and a deadline. Each callback checks that no other callback of
// its connection runs at the same time and that nothing follows the
// connection's last one (on_disconnected / on_udp_disconnected).
#ifndef TESTS_VPN_CONNECTION_RECORDER_H_
#define TESTS_VPN_CONNECTION_RECORDER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vpn/connection/nw_tcp_connection_manager.h"

namespace net {
namespace testing_fake {

struct ConnEvent {
  enum Kind { kConnected, kDisconnected, kRead, kWrite, kUdpReceive, kUdpDisconnected } kind;
  int fd;
  std::string data;
};

// Keyed by the connection's context (descriptors are reused once closed):
// the calls taking a descriptor look at the latest connection seen on it.
class ConnectionRecorder {
 public:
  ConnectionRecorder();  // installs the delegate table
  ~ConnectionRecorder();

  std::vector<ConnEvent> events(int fd) const;
  std::vector<ConnEvent> events_of(const void* context) const;
  size_t count(int fd, ConnEvent::Kind kind) const;
  std::string read_bytes(int fd) const;
  // Waits until |done| holds (checked under the recorder's lock).
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  bool WaitForKind(int fd, ConnEvent::Kind kind, size_t n, std::chrono::milliseconds timeout);
  // Faults seen: overlapping callbacks or events after the last one.
  std::vector<std::string> faults() const;
  // Runs on each on_read (with the recorder unlocked), for tests that ask
  // for the next read.
  std::function<void(int fd)> on_read_hook;

  void Add(ConnEvent::Kind kind, int fd, const NwContext& context, std::string data);

 private:
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::map<const void*, std::vector<ConnEvent>> events_;
  std::map<int, const void*> latest_;
  std::set<const void*> inside_;
  std::set<const void*> ended_;
  std::vector<std::string> faults_;
};

}  // namespace testing_fake
}  // namespace net

#endif  // TESTS_VPN_CONNECTION_RECORDER_H_
