#include "client/direct_socket_driver.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/bypass_test_support.h"

namespace {

using bypass_test::EndPoint;
using bypass_test::Signal;
using bypass_test::UdpPeer;

// Reads what each report announces and remembers who was reported; a read
// that finds no socket behind the number is a report for a closed one.
class RecordingCallback : public net::DirectSocketDriverCallbackIf {
 public:
  void OnUdpDataIn(int32_t socket) override {
    char buffer[2048];
    bool bad = false;
    while (recv(socket, buffer, sizeof(buffer), MSG_DONTWAIT) < 0) {
      bad = errno == EBADF || errno == ENOTSOCK;
      break;
    }
    signal_.Update([&] {
      reported_.insert(socket);
      if (bad) ++bad_reads_;
    });
  }
  void OnUdpWritable(int32_t) override {}

  bool WaitForReported(size_t count) {
    return signal_.WaitFor([&] { return reported_.size() >= count; });
  }
  bool WaitForSocket(int32_t socket, std::chrono::milliseconds deadline) {
    return signal_.WaitFor([&] { return reported_.count(socket) != 0; }, deadline);
  }
  int bad_reads() {
    std::lock_guard<std::mutex> guard(signal_.mutex());
    return bad_reads_;
  }

 private:
  Signal signal_;
  std::set<int32_t> reported_;
  int bad_reads_ = 0;
};

net::IPEndPoint LocalOf(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  net::IPEndPoint endpoint;
  endpoint.FromSockAddr(reinterpret_cast<sockaddr*>(&address), length);
  return endpoint;
}

TEST(DirectSocketDriverTest, BindsAsTheSocketLayerAllows) {
  RecordingCallback callback;
  net::DirectSocketDriverImplement driver(&callback);
  const int32_t first = driver.CreateUdpSocket(EndPoint("127.0.0.1", 0));
  ASSERT_GE(first, 0);
  const net::IPEndPoint bound = LocalOf(first);
  struct Row {
    const char* name;
    net::IPEndPoint local;
    bool made;
  } rows[] = {
      {"the same endpoint again (SO_REUSEADDR)", bound, true},
      {"an address of no interface here", EndPoint("192.0.2.1", 0), false},
      {"an IPv6 endpoint", EndPoint("::1", 0), false},
  };
  for (const Row& row : rows) {
    const int32_t socket = driver.CreateUdpSocket(row.local);
    EXPECT_EQ(socket >= 0, row.made) << row.name;
    if (socket >= 0) {
      EXPECT_NE(fcntl(socket, F_GETFD) & FD_CLOEXEC, 0) << row.name;
      driver.CloseSocket(socket);
    }
  }
  driver.CloseSocket(first);
  EXPECT_TRUE(driver.WaitForClosedForTesting(5000));
}

// One pass serves every watched socket: there is no cap at 64, and a
// number above the 1024 that a select set holds is served too.
TEST(DirectSocketDriverTest, ServesSeventySocketsAndHighDescriptors) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2048 && limit.rlim_max >= 2048) {
    limit.rlim_cur = 2048;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  ASSERT_GE(limit.rlim_cur, 2048u);
  RecordingCallback callback;
  net::DirectSocketDriverImplement driver(&callback);
  // One address each: with SO_REUSEADDR the kernel may hand two sockets
  // bound to port 0 of one address the same port.
  auto address = [](int i) { return EndPoint("127.0.1." + std::to_string(i + 1), 0); };
  std::vector<int32_t> sockets;
  for (int i = 0; i < 70; ++i) {
    const int32_t socket = driver.CreateUdpSocket(address(i));
    ASSERT_GE(socket, 0);
    sockets.push_back(socket);
  }
  const int32_t made = driver.CreateUdpSocket(address(70));
  ASSERT_GE(made, 0);
  const int32_t high = 1900;
  ASSERT_EQ(dup2(made, high), high);
  close(made);
  sockets.push_back(high);
  for (int32_t socket : sockets) driver.WatchRWEvent(socket);

  UdpPeer peer("127.0.0.1");
  for (int32_t socket : sockets) peer.SendTo(LocalOf(socket), "x");
  EXPECT_TRUE(callback.WaitForReported(sockets.size()));
  for (int32_t socket : sockets) EXPECT_TRUE(callback.WaitForSocket(socket, std::chrono::seconds(0)));
  for (int32_t socket : sockets) driver.CloseSocket(socket);
}

// A socket watched while the loop waits is polled at once: the loop's own
// time-out is set far beyond the deadline here.
TEST(DirectSocketDriverTest, WatchWakesTheWaitingLoop) {
  RecordingCallback callback;
  net::DirectSocketDriverImplement driver(&callback);
  driver.set_poll_timeout_for_testing(60'000);
  // Once the first socket's report is in, the loop waits with the long
  // time-out.
  UdpPeer peer("127.0.0.1");
  const int32_t idle = driver.CreateUdpSocket(EndPoint("127.0.0.2", 0));
  driver.WatchRWEvent(idle);
  peer.SendTo(LocalOf(idle), "x");
  ASSERT_TRUE(callback.WaitForSocket(idle, std::chrono::seconds(20)));
  const int32_t socket = driver.CreateUdpSocket(EndPoint("127.0.0.3", 0));
  ASSERT_GE(socket, 0);
  peer.SendTo(LocalOf(socket), "x");
  driver.WatchRWEvent(socket);
  EXPECT_TRUE(callback.WaitForSocket(socket, std::chrono::seconds(20)));
  driver.CloseSocket(socket);
  driver.CloseSocket(idle);
}

// Sockets closed and made again while a peer floods them: no report ever
// finds a closed descriptor behind its number.
TEST(DirectSocketDriverTest, CloseUnderTrafficNeverReportsAClosedDescriptor) {
  RecordingCallback callback;
  net::DirectSocketDriverImplement driver(&callback);
  UdpPeer peer("127.0.0.1");
  std::atomic<bool> stop{false};
  std::mutex targets_mutex;
  std::vector<net::IPEndPoint> targets;
  std::thread flood([&] {
    while (!stop) {
      std::vector<net::IPEndPoint> copy;
      {
        std::lock_guard<std::mutex> guard(targets_mutex);
        copy = targets;
      }
      for (const net::IPEndPoint& target : copy) peer.SendTo(target, "data");
    }
  });
  for (int round = 0; round < 200; ++round) {
    std::vector<int32_t> sockets;
    for (int i = 0; i < 4; ++i) {
      const int32_t socket = driver.CreateUdpSocket(EndPoint("127.0.0.1", 0));
      ASSERT_GE(socket, 0);
      driver.WatchRWEvent(socket);
      sockets.push_back(socket);
    }
    {
      std::lock_guard<std::mutex> guard(targets_mutex);
      targets.clear();
      for (int32_t socket : sockets) targets.push_back(LocalOf(socket));
    }
    for (int32_t socket : sockets) driver.CloseSocket(socket);
  }
  stop = true;
  flood.join();
  EXPECT_TRUE(driver.WaitForClosedForTesting(5000));
  EXPECT_EQ(callback.bad_reads(), 0);
}

}  // namespace
