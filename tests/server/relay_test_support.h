// Test tools shared by the relay suites: waitable event lines and the relay
// test peer on a thread of its own.
#ifndef TESTS_SERVER_RELAY_TEST_SUPPORT_H_
#define TESTS_SERVER_RELAY_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay_peer.h"
#include "server/gateway_relay_config.h"

namespace relay_test {

constexpr int kDeadlineMs = 10000;

// The peer's event lines, waitable.
class Lines {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  bool WaitFor(const std::string& needle, size_t count = 1, int deadline_ms = kDeadlineMs) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(deadline_ms),
                        [&] { return CountLocked(needle) >= count; });
  }
  size_t Count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu_);
    return CountLocked(needle);
  }
  std::vector<std::string> Matching(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  size_t CountLocked(const std::string& needle) {
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A relay test peer on its own thread.
class Peer {
 public:
  explicit Peer(relay_peer::Options options) {
    peer_ = std::make_unique<relay_peer::RelayPeer>(
        std::move(options), [this](const std::string& l) { lines.Add(l); });
    std::string error;
    listening = peer_->Listen(&error);
    EXPECT_TRUE(listening) << error;
    thread_ = std::thread([this] { peer_->Run(); });
  }
  ~Peer() {
    peer_->Stop();
    thread_.join();
  }
  uint16_t port() const { return peer_->port(); }
  // Runs a command and waits until the peer has done it.
  void Command(const std::string& c) {
    size_t before = lines.Count("done " + c);
    peer_->Command(c);
    EXPECT_TRUE(lines.WaitFor("done " + c, before + 1)) << c;
  }

  Lines lines;
  bool listening = false;

 private:
  std::unique_ptr<relay_peer::RelayPeer> peer_;
  std::thread thread_;
};

inline relay_peer::Options PeerOptions(uint16_t port = 0) {
  relay_peer::Options o;
  o.port = port;
  return o;
}

// The gateway's relay address: the peer's port on loopback (mode 1).
inline void PointAt(uint16_t port) {
  net::SetGatewayRelayConfig(
      net::GatewayRelayConfig{"127.0.0.1", 1, static_cast<int32_t>(port) - 20000});
}

}  // namespace relay_test

#endif  // TESTS_SERVER_RELAY_TEST_SUPPORT_H_
