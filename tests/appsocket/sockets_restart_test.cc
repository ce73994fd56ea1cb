// Restart under traffic: twenty times over, the device's socket system is
// freed while application sockets on the road of tests/support/l2_road.h
// carry the pattern both ways, each time at a point an event chose. Every
// socket the test still holds must then answer as detached (a send fails
// with ENETUNREACH, a receive hands out what the socket held and then the
// end), close, and be destroyed; the process's threads and descriptors
// come back to what the first cycle left.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "appsocket/tolm_base_socket.h"
#include "appsocket/tolm_socket_agent.h"
#include "appsocket/tolm_socket_manager.h"
#include "appsocket/tolm_stream_socket.h"
#include "base/bind.h"
#include "base/message_loop.h"
#include "base/sync_waiter.h"
#include "engine/util/tolm_socket_calls.h"
#include "quic/session/quic_session_test_tools.h"
#include "support/l2_road.h"
#include "transport/quic_client_system.h"
#include "transport/ryl_l2_socket_driver_if.h"

namespace {

using test_support::HostAddress;
using test_support::LayerTwoRoad;
using Pattern = net::test::RecordingVisitor;

constexpr auto kDeadline = std::chrono::seconds(60);
constexpr uint16_t kFarStreamPort = 80;
constexpr uint16_t kDeviceListenPort = 90;
constexpr uint16_t kFarDatagramPort = 1090;
constexpr uint16_t kDeviceDatagramPort = 1091;
// A far port without a socket: a first datagram there opens a new peer.
constexpr uint16_t kUnservedPort = 1092;
// Bytes each running direction moves before the point is sought.
constexpr uint64_t kWarmUp = 64 << 10;

const sockaddr* Raw(const sockaddr_in& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

// Where a cycle frees the device's socket system.
enum class Point {
  kDrainOverFullRing,       // the device's send ring refused more; a drain
                            // is posted for it
  kFetchPostedWhilePaused,  // the device's receiver stopped at its cap; a
                            // read gave room back and posted a fetch
  kSocketInAcceptQueue,     // a socket waits in the device listener's
                            // queue, and a device connect in the far one's
  kBindNewStreamWaiting,    // a first SendTo on another thread waits for
                            // its peer's stream
  kTimeoutResetQueued,      // a datagram peer's time-out reset is queued on
                            // the loop
};

// Wakes the test each time a transfer call returns.
class Progress {
 public:
  void Tick() {
    { std::lock_guard<std::mutex> lock(mu_); }
    ticked_.notify_all();
  }
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mu_);
    return ticked_.wait_for(lock, kDeadline, done);
  }

 private:
  std::mutex mu_;
  std::condition_variable ticked_;
};

// One direction of the pattern on one socket: bytes moved so far, and
// whether every byte read was the pattern's at its offset.
struct Flow {
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> in_order{true};
};

// Sends the pattern until |stop|, a failure, or (with MSG_DONTWAIT) the
// first refusal; true when the send ring refused.
bool SendPattern(int fd, int flags, const std::atomic<bool>& stop, Flow* flow,
                 Progress* progress) {
  std::vector<char> buffer(64 << 10);
  while (!stop.load()) {
    const uint64_t at = flow->bytes.load();
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = Pattern::PatternByte(at + i);
    const int n = tolm_send(fd, buffer.data(), static_cast<int>(buffer.size()), flags);
    const int error = errno;
    if (n > 0) flow->bytes += static_cast<uint64_t>(n);
    progress->Tick();
    if (n > 0) continue;
    if (n < 0 && error == EAGAIN) {
      if ((flags & oxa::kTolmMsgDontWait) != 0) return true;
      continue;  // the send time-out: look at |stop| again
    }
    return false;
  }
  return false;
}

// Reads |n| bytes at the flow's offset and checks them.
void Take(const char* data, int n, Flow* flow) {
  const uint64_t at = flow->bytes.load();
  for (int i = 0; i < n; ++i) {
    if (data[i] != Pattern::PatternByte(at + static_cast<uint64_t>(i))) flow->in_order = false;
  }
  flow->bytes += static_cast<uint64_t>(n);
}

// Reads and checks the pattern until |stop| or the socket ends or fails
// (an EAGAIN only counts as the time-out of a |timed| socket); the last
// result (0 for the end).
int ReceivePattern(int fd, bool timed, const std::atomic<bool>& stop, Flow* flow,
                   Progress* progress) {
  std::vector<char> buffer(64 << 10);
  while (!stop.load()) {
    const int n = tolm_recv(fd, buffer.data(), static_cast<int>(buffer.size()), 0);
    const int error = errno;
    if (n > 0) Take(buffer.data(), n, flow);
    progress->Tick();
    if (n > 0) continue;
    if (n < 0 && error == EAGAIN && timed) continue;
    return n;
  }
  return 0;
}

// Far sockets wake every 200 ms, so that their threads see |stop|; the
// device's block without limit and must be woken by the release.
void SetFarTimeouts(int fd) {
  const int32_t timeout[2] = {0, 200000};
  ASSERT_EQ(0, tolm_setsockopt(fd, oxa::kTolmSolSocket, oxa::kTolmSoSndTimeo, timeout, 8));
  ASSERT_EQ(0, tolm_setsockopt(fd, oxa::kTolmSolSocket, oxa::kTolmSoRcvTimeo, timeout, 8));
}

// A non-blocking close: the far stream of a freed device acknowledges
// nothing, so a blocking close would wait out its bound.
int CloseFar(int fd) {
  tolm_fcntl(fd, oxa::kTolmFSetFl, oxa::kTolmONonBlock);
  return tolm_close(fd);
}

template <typename T>
bool Ready(std::future<T>& future) {
  return future.wait_for(kDeadline) == std::future_status::ready;
}

// Runs |task| on |loop| and waits for it.
void RunOn(base::MessageLoop* loop, std::function<void()> task) {
  oxa::SyncWaiter done;
  loop->PostTask(FROM_HERE, base::BindOnce(
                                [](std::function<void()> body, oxa::SyncWaiter* waiter) {
                                  body();
                                  waiter->Release();
                                },
                                std::move(task), &done));
  done.Wait();
}

std::shared_ptr<net::TolmBaseSocket> SocketOf(int fd) {
  return std::dynamic_pointer_cast<net::TolmBaseSocket>(
      net::TolmSocketAgent::GetInstance()->GetSocketObj(fd));
}

// A datagram of |size| bytes of the pattern from |offset|.
std::string Datagram(uint64_t offset, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = Pattern::PatternByte(offset + i);
  return bytes;
}

// The far datagram socket reads one datagram; its payload, empty when none
// came within the deadline or it came from elsewhere than |from|.
std::string FarReceiveDatagram(int fd, const sockaddr_in& from) {
  std::string buffer(2048, '\0');
  const auto give_up = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < give_up) {
    sockaddr_in source{};
    int length = sizeof(source);
    const int n = tolm_recvfrom(fd, buffer.data(), static_cast<int>(buffer.size()), 0,
                                reinterpret_cast<sockaddr*>(&source), &length);
    if (n < 0 && errno == EAGAIN) continue;  // the receive time-out
    if (n <= 0 || source.sin_addr.s_addr != from.sin_addr.s_addr ||
        source.sin_port != from.sin_port)
      return std::string();
    return buffer.substr(0, static_cast<size_t>(n));
  }
  return std::string();
}

TEST(SocketsRestart, TwentyReleasesUnderTrafficLeaveDetachedSocketsAndNothingBehind) {
  constexpr Point kPoints[] = {Point::kDrainOverFullRing, Point::kFetchPostedWhilePaused,
                               Point::kSocketInAcceptQueue, Point::kBindNewStreamWaiting,
                               Point::kTimeoutResetQueued};
  LayerTwoRoad road(LayerTwoRoad::Sockets::kApplicationSockets);
  // The far end's sockets live for the test; each cycle's device has a
  // host id of its own.
  const int far_listener = test_support::BoundSocket(LayerTwoRoad::kServerHost, kFarStreamPort,
                                                     oxa::kTolmSockStream);
  ASSERT_GT(far_listener, 0);
  ASSERT_EQ(0, tolm_listen(far_listener, 8));
  const int far_datagram = test_support::BoundSocket(LayerTwoRoad::kServerHost, kFarDatagramPort,
                                                     oxa::kTolmSockDgram);
  ASSERT_GT(far_datagram, 0);
  SetFarTimeouts(far_datagram);
  const sockaddr_in far_stream_address = HostAddress(LayerTwoRoad::kServerHost, kFarStreamPort);
  const sockaddr_in far_datagram_address =
      HostAddress(LayerTwoRoad::kServerHost, kFarDatagramPort);

  test_support::ProcessResources first;
  for (int cycle = 0; cycle < 20; ++cycle) {
    const Point point = kPoints[cycle % std::size(kPoints)];
    SCOPED_TRACE("cycle " + std::to_string(cycle) + ", point " +
                 std::to_string(static_cast<int>(point)));
    const uint32_t host = 8001 + static_cast<uint32_t>(cycle);
    ASSERT_TRUE(road.StartDevice(host));
    ASSERT_TRUE(road.BringUpLayerTwo());
    base::MessageLoop* loop = road.DeviceLayerTwoLoop();
    ASSERT_NE(nullptr, loop);
    std::weak_ptr<net::TolmSocketManager> manager =
        std::dynamic_pointer_cast<net::TolmSocketManager>(road.device()->shared_socket_manager());
    ASSERT_FALSE(manager.expired());

    // The stream pair of the road's main test.
    const int device = test_support::BoundSocket(host, 0, oxa::kTolmSockStream);
    ASSERT_GT(device, 0);
    auto accepted = std::async(std::launch::async,
                               [&] { return tolm_accept(far_listener, nullptr, nullptr); });
    ASSERT_EQ(0, tolm_connect(device, Raw(far_stream_address), sizeof(far_stream_address)));
    ASSERT_TRUE(Ready(accepted));
    const int far = accepted.get();
    ASSERT_GT(far, 0);
    SetFarTimeouts(far);

    // The pattern both ways; the point's direction that must back up is
    // left unread.
    Progress progress;
    std::atomic<bool> stop_far{false};
    const std::atomic<bool> never{false};
    Flow up_sent, up_read, down_sent, down_read;
    const bool fill_ring = point == Point::kDrainOverFullRing;
    const bool pause_device_reader = point == Point::kFetchPostedWhilePaused;
    auto device_sends = std::async(std::launch::async, [&] {
      return SendPattern(device, fill_ring ? oxa::kTolmMsgDontWait : 0, never, &up_sent,
                         &progress);
    });
    std::future<int> far_reads;
    if (!fill_ring) {
      far_reads = std::async(std::launch::async, [&] {
        return ReceivePattern(far, true, stop_far, &up_read, &progress);
      });
    }
    auto far_sends = std::async(std::launch::async, [&] {
      return SendPattern(far, 0, stop_far, &down_sent, &progress);
    });
    std::future<int> device_reads;
    if (!pause_device_reader) {
      device_reads = std::async(std::launch::async, [&] {
        return ReceivePattern(device, false, never, &down_read, &progress);
      });
    }
    ASSERT_TRUE(progress.WaitFor([&] {
      return (fill_ring || up_read.bytes.load() >= kWarmUp) &&
             (pause_device_reader || down_read.bytes.load() >= kWarmUp) &&
             down_sent.bytes.load() >= kWarmUp && up_sent.bytes.load() >= kWarmUp;
    }));

    int device_listener = -1;
    int device_queued = -1;
    int device_datagram = -1;
    std::future<int> first_send_to;
    const sockaddr_in device_datagram_address = HostAddress(host, kDeviceDatagramPort);
    if (point == Point::kBindNewStreamWaiting || point == Point::kTimeoutResetQueued) {
      // One datagram each way opens the peer at both ends.
      device_datagram = test_support::BoundSocket(host, kDeviceDatagramPort, oxa::kTolmSockDgram);
      ASSERT_GT(device_datagram, 0);
      const std::string out = Datagram(static_cast<uint64_t>(cycle), 300);
      ASSERT_EQ(300, tolm_sendto(device_datagram, out.data(), 300, 0, Raw(far_datagram_address),
                                 sizeof(far_datagram_address)));
      ASSERT_EQ(out, FarReceiveDatagram(far_datagram, device_datagram_address));
      const std::string back = Datagram(static_cast<uint64_t>(cycle) + 7, 200);
      ASSERT_EQ(200, tolm_sendto(far_datagram, back.data(), 200, 0, Raw(device_datagram_address),
                                 sizeof(device_datagram_address)));
      auto read_back = std::async(std::launch::async, [&] {
        std::string buffer(2048, '\0');
        const int n = tolm_recvfrom(device_datagram, buffer.data(),
                                    static_cast<int>(buffer.size()), 0, nullptr, nullptr);
        return n > 0 ? buffer.substr(0, static_cast<size_t>(n)) : std::string();
      });
      ASSERT_TRUE(Ready(read_back));
      ASSERT_EQ(back, read_back.get());
    }

    switch (point) {
      case Point::kDrainOverFullRing: {
        ASSERT_TRUE(Ready(device_sends));
        ASSERT_TRUE(device_sends.get()) << "the send ring never refused";
        // As when the stream can write again: the drain goes to the loop.
        std::shared_ptr<net::TolmBaseSocket> socket = SocketOf(device);
        ASSERT_TRUE(socket);
        RunOn(loop, [manager, id = socket->connection_id(), stream = socket->quic_stream_id()] {
          if (auto held = manager.lock()) held->dataSendCanWrite(id, stream);
        });
        break;
      }
      case Point::kFetchPostedWhilePaused: {
        // The unread ring reaches the descriptor's cap and the receiver
        // stops fetching; the far sender's calls keep coming back (its
        // time-out) while nothing moves.
        ASSERT_TRUE(progress.WaitFor([&] {
          auto held = manager.lock();
          net::TolmSocketBufferPool* pool = held ? held->scheduler()->pool() : nullptr;
          return pool != nullptr && pool->total_recv_consumed_buffer() + net::kStreamRecvNodeSize >
                                        pool->max_recv_buffer_per_fd();
        }));
        // A read gives room back, which posts the paused receiver's fetch.
        char node[net::kStreamRecvNodeSize];
        const int n = tolm_recv(device, node, sizeof(node), oxa::kTolmMsgDontWait);
        ASSERT_GT(n, 0);
        Take(node, n, &down_read);
        break;
      }
      case Point::kSocketInAcceptQueue: {
        // The device's listener queues a socket for a connect request on a
        // stream of its connection, as its control stream hands one over.
        device_listener = test_support::BoundSocket(host, kDeviceListenPort, oxa::kTolmSockStream);
        ASSERT_GT(device_listener, 0);
        ASSERT_EQ(0, tolm_listen(device_listener, 4));
        auto request = std::make_shared<net::SocketConnectRequest>();
        request->connection_id = road.layer_two_id();
        const sockaddr_in self = HostAddress(host, kDeviceListenPort);
        ASSERT_TRUE(request->first.FromSockAddr(Raw(far_stream_address), sizeof(sockaddr_in)));
        ASSERT_TRUE(request->second.FromSockAddr(Raw(self), sizeof(self)));
        RunOn(loop, [manager, request] {
          auto held = manager.lock();
          net::RylL2StreamDriverIf* driver =
              held ? held->GetStreamDriver(request->connection_id) : nullptr;
          if (driver == nullptr) return;
          request->stream_id = driver->CreateStream(net::kConnectProtocolStream);
          held->AddSocketConnectionCtrlInfor(request);
        });
        ASSERT_NE(0u, request->stream_id);
        // And a second device socket's connect waits in the far
        // listener's queue.
        device_queued = test_support::BoundSocket(host, 0, oxa::kTolmSockStream);
        ASSERT_GT(device_queued, 0);
        ASSERT_EQ(0, tolm_connect(device_queued, Raw(far_stream_address),
                                  sizeof(far_stream_address)));
        for (int listener : {device_listener, far_listener}) {
          oxa::TolmFdSet readable{listener};
          timeval wait{static_cast<time_t>(kDeadline.count()), 0};
          ASSERT_EQ(1, tolm_select(listener + 1, &readable, nullptr, nullptr, &wait)) << listener;
        }
        break;
      }
      case Point::kBindNewStreamWaiting: {
        std::promise<void> calling;
        std::future<void> called = calling.get_future();
        first_send_to = std::async(std::launch::async, [&] {
          const sockaddr_in unserved = HostAddress(LayerTwoRoad::kServerHost, kUnservedPort);
          calling.set_value();
          const int n = tolm_sendto(device_datagram, "first", 5, 0, Raw(unserved),
                                    sizeof(unserved));
          return n == 5 ? 0 : errno;
        });
        called.wait();
        break;
      }
      case Point::kTimeoutResetQueued: {
        std::shared_ptr<net::TolmBaseSocket> socket = SocketOf(device_datagram);
        ASSERT_TRUE(socket);
        RunOn(loop, [manager, id = socket->connection_id(), stream = socket->quic_stream_id()] {
          if (auto held = manager.lock()) held->OnConnectionTimeoutNotify(id, stream);
        });
        break;
      }
    }

    road.ReleaseDevice();
    EXPECT_TRUE(manager.expired()) << "the device's socket manager outlived its socket system";

    // The device's blocked calls woke; then every socket it holds answers
    // as detached.
    if (device_sends.valid()) {
      ASSERT_TRUE(Ready(device_sends));
    }
    if (device_reads.valid()) {
      ASSERT_TRUE(Ready(device_reads));
    }
    if (first_send_to.valid()) {
      ASSERT_TRUE(Ready(first_send_to));
      const int error = first_send_to.get();
      EXPECT_TRUE(error == 0 || error == ENETUNREACH) << error;
    }
    std::vector<int> held = {device};
    for (int fd : {device_listener, device_queued, device_datagram}) {
      if (fd > 0) held.push_back(fd);
    }
    std::vector<std::weak_ptr<net::TolmBaseSocket>> objects;
    for (int fd : held) {
      SCOPED_TRACE("descriptor " + std::to_string(fd));
      std::shared_ptr<net::TolmBaseSocket> socket = SocketOf(fd);
      ASSERT_TRUE(socket);
      objects.push_back(socket);
      EXPECT_EQ(nullptr, socket->GetSocketManager());
      errno = 0;
      if (fd == device_datagram) {
        EXPECT_EQ(-1, tolm_sendto(fd, "late", 4, 0, Raw(far_datagram_address),
                                  sizeof(far_datagram_address)));
        EXPECT_EQ(ENETUNREACH, errno);
        char buffer[2048];
        EXPECT_EQ(0, tolm_recvfrom(fd, buffer, sizeof(buffer), 0, nullptr, nullptr));
      } else if (fd == device_listener) {
        EXPECT_EQ(-1, tolm_accept(fd, nullptr, nullptr));
      } else if (fd == device_queued) {
        EXPECT_EQ(-1, tolm_send(fd, "late", 4, 0));
        EXPECT_EQ(ENETUNREACH, errno);
        char buffer[16];
        EXPECT_EQ(0, tolm_recv(fd, buffer, sizeof(buffer), 0));
      } else {
        EXPECT_EQ(-1, tolm_send(fd, "late", 4, 0));
        EXPECT_EQ(ENETUNREACH, errno);
        // What the socket still held comes out, in order, then the end.
        auto rest = std::async(std::launch::async, [&] {
          std::vector<char> buffer(64 << 10);
          int n;
          while ((n = tolm_recv(fd, buffer.data(), static_cast<int>(buffer.size()), 0)) > 0)
            Take(buffer.data(), n, &down_read);
          return n < 0 ? -errno : 0;
        });
        ASSERT_TRUE(Ready(rest));
        EXPECT_EQ(0, rest.get()) << "a receive failed instead of ending";
        EXPECT_TRUE(down_read.in_order.load());
      }
      EXPECT_EQ(0, tolm_close(fd));
    }

    // The far side stops; what it read was the pattern, in order.
    stop_far = true;
    ASSERT_TRUE(Ready(far_sends));
    if (far_reads.valid()) {
      ASSERT_TRUE(Ready(far_reads));
    }
    EXPECT_TRUE(up_read.in_order.load());
    EXPECT_EQ(0, CloseFar(far));
    if (device_queued > 0) {
      // The freed device's connect still waits at the far listener, unless
      // the far end already dropped it with its stream: nothing of it may
      // meet the next cycle's accept.
      tolm_fcntl(far_listener, oxa::kTolmFSetFl, oxa::kTolmONonBlock);
      const int stale = tolm_accept(far_listener, nullptr, nullptr);
      if (stale > 0) {
        EXPECT_EQ(0, CloseFar(stale));
      }
      tolm_fcntl(far_listener, oxa::kTolmFSetFl, 0);
    }

    road.Settle();
    for (const std::weak_ptr<net::TolmBaseSocket>& object : objects)
      EXPECT_TRUE(object.expired()) << "a closed socket of the freed device was kept";

    if (cycle == 0) {
      first = test_support::CurrentResources();
    } else {
      EXPECT_TRUE(road.SettledBackTo(first));
    }
  }
  EXPECT_EQ(0, CloseFar(far_datagram));
  EXPECT_EQ(0, tolm_close(far_listener));
}

// Only a detached socket reads without a select: one that never had a
// manager (unbound) still fails at once instead of spinning in the agent's
// receive loop.
TEST(SocketsRestart, AnUnboundSocketsReceiveFailsAtOnce) {
  LayerTwoRoad road(LayerTwoRoad::Sockets::kApplicationSockets);
  const int fd = tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0);
  ASSERT_GT(fd, 0);
  auto received = std::async(std::launch::async, [fd] {
    char buffer[16];
    errno = 0;
    const int n = tolm_recv(fd, buffer, sizeof(buffer), 0);
    return std::make_pair(n, errno);
  });
  ASSERT_TRUE(Ready(received));
  EXPECT_EQ(std::make_pair(-1, EBADF), received.get());
  EXPECT_EQ(0, tolm_close(fd));
}

}  // namespace
