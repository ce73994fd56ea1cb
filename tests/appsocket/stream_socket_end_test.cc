// A stream socket over the driver double: after the peer's close, what its
// receive ring could not hold still comes before the end, for blocking
// receives too; without a send ring, the stream's can-write notice wakes a
// sender the stream refused.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "socket_manager_fixture.h"

namespace net {
namespace socket_test {
namespace {

struct Drained {
  std::string bytes;
  int last = 0;
  int error = 0;
};

TEST_F(SocketManagerTest, ABlockingReceiveWaitsForTheRefillAfterThePeersClose) {
  std::shared_ptr<TolmStreamSocket> listener = Listener(80);
  Deliver(Request(kConnection, 256, 80));
  std::shared_ptr<TolmBaseSocket> accepted = AcceptOne(listener);
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(accepted->IsBlocking());
  const int fd = accepted->GetFd();
  // A receive that waits for good fails the test instead of hanging it.
  const int32_t timeout[2] = {20, 0};
  ASSERT_EQ(0, accepted->SetSockOpt(0xFFFF, kTolmSoRcvTimeoOpt, timeout, sizeof(timeout)));
  const std::string sent = ArrivePastTheShareThenClose(256);

  // The loop is busy: the refill the first receive asks for waits behind
  // it, and the reader empties the ring before it runs.
  std::promise<void> release;
  HoldLoop(&release);
  auto reader = std::async(std::launch::async, [this, fd] {
    Drained drained;
    char buffer[65536];
    int n;
    while ((n = agent_.Receive(fd, buffer, sizeof(buffer), 0)) > 0)
      drained.bytes.append(buffer, static_cast<size_t>(n));
    drained.last = n;
    drained.error = n < 0 ? errno : 0;
    return drained;
  });
  // A blocking receive neither fails nor ends while the refill is pending.
  EXPECT_EQ(std::future_status::timeout, reader.wait_for(std::chrono::milliseconds(200)));
  release.set_value();
  ASSERT_EQ(std::future_status::ready, reader.wait_for(std::chrono::seconds(30)));
  const Drained drained = reader.get();
  EXPECT_EQ(drained.last, 0) << "errno " << drained.error;
  EXPECT_EQ(drained.bytes.size(), sent.size());
  EXPECT_TRUE(drained.bytes == sent);
  EXPECT_TRUE(accepted->IsClosing());
}

TEST_F(SocketManagerTest, WithoutASendRingTheStreamsCanWriteNoticeMakesTheSocketWritable) {
  oxa::param::system_buffer_tcp().set_value(0);
  std::shared_ptr<TolmStreamSocket> listener = Listener(80);
  Deliver(Request(kConnection, 256, 80));
  std::shared_ptr<TolmBaseSocket> accepted = AcceptOne(listener);
  ASSERT_TRUE(accepted);
  driver_->set_take_limit(0);
  EXPECT_EQ(accepted->Send("blocked", 7, 0), 0);
  EXPECT_EQ(accepted->GetSocketPollerStatus() & kSocketEvtWritable, 0);
  // What the stream calls once its flow-control window opens.
  OnLoop([&] { manager_->dataSendCanWrite(kConnection, 256); });
  EXPECT_NE(accepted->GetSocketPollerStatus() & kSocketEvtWritable, 0);
  oxa::param::system_buffer_tcp().set_value(1);
}

}  // namespace
}  // namespace socket_test
}  // namespace net
