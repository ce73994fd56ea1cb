// The agent's calls over the real manager and sockets (on the driver
// double): an accept hands out the socket queued for a peer's connection,
// and a cancelled event callback is no longer running once the cancel
// returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "base/bind.h"
#include "engine/util/tolm_socket_calls.h"
#include "socket_manager_fixture.h"

namespace net {
namespace {

using socket_test::Host;
using socket_test::kConnection;
using socket_test::kDeviceHost;

constexpr auto kDeadline = std::chrono::seconds(10);

using AgentOverSocketsTest = socket_test::SocketManagerTest;

TEST_F(AgentOverSocketsTest, AcceptHandsOutTheSocketQueuedForAPeer) {
  std::shared_ptr<TolmStreamSocket> listener = Listener(80);
  listener->AddSocketOpt(kTolmONonblock);
  Deliver(socket_test::Request(kConnection, 256, 80));
  Deliver(socket_test::Request(kConnection, 260, 80));
  const int free_queued = FreeDescriptors();

  struct sockaddr_in from {};
  int length = sizeof(from);
  const int fd = agent_.Accept(listener->GetFd(), reinterpret_cast<sockaddr*>(&from), &length);
  ASSERT_GT(fd, 0);
  EXPECT_EQ(length, 16);
  EXPECT_EQ(from.sin_family, AF_INET);
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), kDeviceHost);
  EXPECT_EQ(ntohs(from.sin_port), 40000);
  std::shared_ptr<TolmBaseSocketIf> accepted = agent_.GetSocketObj(fd);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->GetSocketStatus(), kSocketEstablished);
  Settle();
  DataIn(kConnection, 256, "hello");
  char buffer[16];
  EXPECT_EQ(agent_.Receive(fd, buffer, sizeof(buffer), oxa::kTolmMsgDontWait), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(FreeDescriptors(), free_queued);

  // An address that cannot be written: the caller never learns the
  // descriptor, so the socket is closed and its descriptor freed.
  errno = 0;
  EXPECT_EQ(agent_.Accept(listener->GetFd(), reinterpret_cast<sockaddr*>(&from), nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(FreeDescriptors(), free_queued + 1);
  EXPECT_EQ(agent_.Close(fd), 0);
  EXPECT_EQ(FreeDescriptors(), free_queued + 2);
}

// A datagram socket's readable event, with its source, runs the callback
// on the socket's loop.
class EventCallbackTest : public socket_test::SocketManagerTest {
 protected:
  void SetUp() override {
    SocketManagerTest::SetUp();
    oxa::param::system_fetch_udp().set_value(1);
    fd_ = manager_->CreateSocket(kTolmDomainPlain, kTolmDatagramType, 0);
    ASSERT_GT(fd_, 0);
    ASSERT_EQ(Bind(std::dynamic_pointer_cast<TolmBaseSocket>(agent_.GetSocketObj(fd_)), 1091), 0);
  }
  // A peer's datagram on |stream|, delivered by a task the test does not
  // wait for (the callback may hold the loop).
  void PostDatagram(uint32_t stream) {
    auto request = socket_test::Request(kConnection, stream, 1091, kConnectProtocolDatagram);
    request->first = Host(kDeviceHost, 5000 + static_cast<uint16_t>(stream));
    Deliver(request);
    driver_->ArriveDatagram(stream, "datagram");
    TolmSocketManager* manager = manager_.get();
    loop_->PostTask(FROM_HERE, base::BindOnce(
                                   [](TolmSocketManager* m, uint32_t s) {
                                     m->onDataIn(kConnection, s, 1);
                                   },
                                   manager, stream));
  }

  int fd_ = -1;
};

TEST_F(EventCallbackTest, CancelWaitsForACallOnAnotherThreadButNotForItsOwn) {
  for (const bool from_inside : {false, true}) {
    SCOPED_TRACE(from_inside ? "cancel from inside the callback" : "cancel from another thread");
    std::promise<void> entered;
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::promise<bool> inner_cancel_returned;
    std::atomic<int> calls{0};
    std::atomic<bool> ended{false};
    agent_.RegisterSocketEvtCallback(
        fd_, base::BindRepeating([&](int event, int, const struct sockaddr*) {
          if (event != kSocketEvtReadable || calls.fetch_add(1) != 0) return;
          entered.set_value();
          if (from_inside) {
            agent_.CancelSocketEvtCallback(fd_);
            inner_cancel_returned.set_value(true);
          } else {
            open.wait();
          }
          ended = true;
        }));
    const uint32_t stream = from_inside ? 258 : 256;
    PostDatagram(stream);
    ASSERT_EQ(entered.get_future().wait_for(kDeadline), std::future_status::ready);

    if (from_inside) {
      std::future<bool> returned = inner_cancel_returned.get_future();
      ASSERT_EQ(returned.wait_for(kDeadline), std::future_status::ready);
    } else {
      std::future<bool> cancelled = std::async(std::launch::async, [&] {
        agent_.CancelSocketEvtCallback(fd_);
        return ended.load();
      });
      // While the callback is held the cancel must not return.
      EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
      gate.set_value();
      ASSERT_EQ(cancelled.wait_for(kDeadline), std::future_status::ready);
      EXPECT_TRUE(cancelled.get()) << "the cancel returned while the callback still ran";
    }
    // Cancelled: the next datagram's events reach no callback.
    Settle();
    PostDatagram(stream + 100);
    Settle();
    Settle();
    EXPECT_EQ(calls.load(), 1);
  }
}

}  // namespace
}  // namespace net
