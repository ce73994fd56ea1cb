// Loopback peers, waits and the recording low port shared by the by-pass
// tests.
#ifndef TESTS_CLIENT_BYPASS_TEST_SUPPORT_H_
#define TESTS_CLIENT_BYPASS_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "quic/core/ip_address_number.h"
#include "quic/core/ip_endpoint.h"
#include "transport/layer_one_by_pass_low_port_if.h"

namespace bypass_test {

// Takes a numeric address, not a host name. The parse result is not checked, so the literal has to
// be valid.
inline net::IPEndPoint EndPoint(const std::string& ip, uint16_t port) {
  net::IPAddressNumber number;
  net::ParseIPLiteralToNumber(ip, &number);
  return net::IPEndPoint(number, port);
}

// Open descriptors of this process.
inline int OpenDescriptorCount() {
  // The count includes the entries "." and ".." and the descriptor opendir itself holds, so five
  // open descriptors give 8. Compare two counts and do not read one as an absolute number. If the
  // directory cannot be opened the result is 0.
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// A UDP socket on loopback that plays the peer.
class UdpPeer {
 public:
  // Port 0: any.
  explicit UdpPeer(const std::string& ip, uint16_t port = 0) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Has to be set before bind to have an effect on it.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    // A failed bind is kept as a flag and not raised, so a test that asks for a fixed port should
    // check bound() first.
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    socklen_t length = sizeof(address);
    // With port 0 the kernel picks the port at bind, and this call reads back which one it was.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    endpoint_ = EndPoint(ip, ntohs(address.sin_port));
  }
  // The object owns the descriptor. Copying is deleted because two owners would close the same
  // number twice.
  ~UdpPeer() { close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  bool bound() const { return bound_; }
  int fd() const { return fd_; }
  const net::IPEndPoint& endpoint() const { return endpoint_; }

  void SendTo(const net::IPEndPoint& to, const std::string& data) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    to.ToSockAddr(reinterpret_cast<sockaddr*>(&address), &length);
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address), length);
  }

  // One datagram within |timeout_ms|; false at the time-out.
  bool Receive(std::string* data, int timeout_ms, net::IPEndPoint* from = nullptr) {
    pollfd entry{fd_, POLLIN, 0};
    // Both a time-out (0) and a poll error (-1) end here as false.
    if (poll(&entry, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    // Readiness is no promise that a datagram is still there, so the read must not block past the
    // time-out. A datagram longer than 4096 bytes is cut to that length.
    const ssize_t received = recvfrom(fd_, buffer, sizeof(buffer), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&address), &length);
    // Zero is not an error: an empty datagram gives true and an empty string.
    if (received < 0) return false;
    data->assign(buffer, static_cast<size_t>(received));
    if (from != nullptr) from->FromSockAddr(reinterpret_cast<sockaddr*>(&address), length);
    return true;
  }

  // Datagrams already queued, without waiting.
  int Drain(const std::function<void(const std::string&)>& each = nullptr) {
    int count = 0;
    std::string data;
    // A time-out of 0 makes each call a plain poll, so the loop ends as soon as the queue is
    // empty. Empty datagrams are counted too.
    while (Receive(&data, 0)) {
      ++count;
      if (each) each(data);
    }
    return count;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  net::IPEndPoint endpoint_;
};

// A condition that threads change and the test waits on with a deadline.
class Signal {
 public:
  template <typename Change>
  void Update(Change change) {
    // The change is made under the lock, so it cannot slip in between a waiter's check and its
    // sleep and be missed. The mutex is not recursive: the change must not call Update or WaitFor
    // on the same object.
    std::lock_guard<std::mutex> guard(mutex_);
    change();
    changed_.notify_all();
  }
  template <typename Predicate>
  bool WaitFor(Predicate predicate, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs with the lock held and is tested before the first sleep, so a condition
    // that already holds returns at once. The result is the predicate's value, even at the
    // deadline.
    return changed_.wait_for(lock, deadline, predicate);
  }
  // For reading the guarded state outside a wait. Release it before calling Update or WaitFor,
  // which lock it themselves.
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Records the by-pass calls a helper or a client makes on its low port.
class RecordingLowPort : public net::LayerOneByPassLowPortIf {
 public:
  struct HoleTest {
    int32_t delay_ms;
    int32_t seconds;
    net::LayerOneDirectConnectCfg self;
    net::LayerOneDirectConnectCfg target;
  };
  void StartLayerOneNATNewHole(net::LayerOneByPassRequesterIf*) override {
    detections.push_back(-1);
  }
  void StartLayerOneNATNewHole(net::LayerOneByPassRequesterIf*, int32_t stun_index) override {
    detections.push_back(stun_index);
  }
  void StartNATHoleTest(net::LayerOneByPassRequesterIf*, int32_t delay_ms, int32_t test_time,
                        const net::LayerOneDirectConnectCfg& self,
                        const net::LayerOneDirectConnectCfg& target) override {
    // Both configurations are copied, so they can be inspected after the caller's objects have
    // changed or gone.
    hole_tests.push_back({delay_ms, test_time, self, target});
  }
  void StartPrepareLayerOneDirectDataRx(net::LayerOneByPassRequesterIf*) override {
    // The steps are joined into one string with a space after each, so a single comparison checks
    // both which steps ran and in what order, as in "rx tx ".
    path += "rx ";
  }
  void StartPrepareLayerOneDirectDataTx(net::LayerOneByPassRequesterIf*) override {
    path += "tx ";
  }
  void StopLayerOneDirectConnect(net::LayerOneByPassRequesterIf*) override { path += "stop "; }

  // The three records are separate, so the order between a detection, a hole test and a path step
  // cannot be read from them.
  std::vector<int32_t> detections;  // -1: the gateway form
  std::vector<HoleTest> hole_tests;
  std::string path;
};

}  // namespace bypass_test

#endif  // TESTS_CLIENT_BYPASS_TEST_SUPPORT_H_
