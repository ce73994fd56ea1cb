// The connection helper over the landed loop pool and timer queues.
#include "client/ryl_quic_connection_helper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/message_loop.h"
#include "engine/registered_parameters.h"
#include "epoll/epoll_module.h"
#include "epoll/quic_alarm_implement.h"
#include "epoll_doubles.h"
#include "epoll_test_support.h"
#include "quic/crypto/quic_random.h"

namespace {

using epoll_test::Counter;
using epoll_test::LogCapture;
using epoll_test::RunOn;

// Notes the loop it runs on.
class LoopNotingDelegate : public net::QuicAlarm::Delegate {
 public:
  // Both pointers are borrowed, so the test's locals must outlive the alarm that holds this
  // delegate.
  LoopNotingDelegate(std::atomic<base::MessageLoop*>* ran_on, Counter* fired)
      : ran_on_(ran_on), fired_(fired) {}
  net::QuicTime OnAlarm() override {
    // Stored before Notify, so a thread woken by the counter finds the loop already recorded.
    ran_on_->store(base::MessageLoop::current());
    fired_->Notify();
    // A zero time asks for no further firing, which leaves one notification per alarm.
    return net::QuicTime::Zero();
  }

 private:
  std::atomic<base::MessageLoop*>* ran_on_;
  Counter* fired_;
};

TEST(ConnectionHelperTest, AlarmsFireOnTheLoopThatSetThemAndNameTheirEngineLayer) {
  LogCapture::Get().Install();
  // The channel is enabled before any alarm exists because the creation lines are counted below.
  oxa::channel::system_Alarm().set_enabled(1);
  epoll_test::SizePool(0, 0, 2);
  epoll_test::Stack* stack = epoll_test::MakeStack();
  // The helper gets this layer-two engine, and the expected log text takes its layer=2 from it.
  net::QuicEngine layer_two(&stack->system, 2, &stack->port);
  RylQuicConnectionHelper helper(&layer_two);

  base::MessageLoop* loops[2] = {oxa::QuicThreadPoolGetMessageLoop(1),
                                 oxa::QuicThreadPoolGetMessageLoop(2)};
  // With one shared loop, the check of where each alarm ran would prove nothing.
  ASSERT_NE(loops[0], loops[1]);
  std::atomic<base::MessageLoop*> ran_on[2] = {nullptr, nullptr};
  Counter fired[2];
  std::unique_ptr<net::QuicAlarm> alarms[2];
  for (int i = 0; i < 2; ++i) {
    // Creation and Set both run on the chosen loop, which is the one the alarm must later fire on.
    RunOn(loops[i], [&, i] {
      alarms[i].reset(helper.CreateAlarm("ack_alarm", i == 0, 42 + i,
                                         new LoopNotingDelegate(&ran_on[i], &fired[i])));
      alarms[i]->Set(helper.GetClock()->Now().Add(net::QuicTime::Delta::FromMilliseconds(10)));
    });
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(fired[i].WaitFor(1)) << "alarm " << i;
    EXPECT_EQ(loops[i], ran_on[i].load());
    auto* alarm = static_cast<net::QuicAlarmImplement*>(alarms[i].get());
    // For i = 0 the line ends with id 42, layer=2 and isClient=1; for i = 1 it has 43 and
    // isClient=0. The alarm's own id keeps the two lines apart.
    std::string line = "QuicAlarm created ,id " + std::to_string(alarm->alarm_id()) +
                       " ,name is ack_alarm ,conneciontId is " + std::to_string(42 + i) +
                       " , layer=2 ,isClient=" + (i == 0 ? "1" : "0");
    EXPECT_EQ(1u, LogCapture::Get().Count(line)) << line;
    // The alarm is destroyed on the loop that set it, after it has fired.
    RunOn(loops[i], [&, i] { alarms[i].reset(); });
  }
}

TEST(ConnectionHelperTest, OwnsOneClockSharesTheProcessRandomSourceAndLogsItsEnd) {
  LogCapture::Get().Install();
  epoll_test::Stack* stack = epoll_test::MakeStack();
  auto helper = std::make_unique<RylQuicConnectionHelper>(&stack->engine);
  RylQuicConnectionHelper other(&stack->engine);
  EXPECT_EQ(helper->GetClock(), helper->GetClock());
  EXPECT_NE(helper->GetClock(), other.GetClock());
  EXPECT_EQ(net::QuicRandom::GetInstance(), helper->GetRandomGenerator());
  // The log may already hold such lines from earlier helpers, so the test compares against a count
  // taken just before the reset. The second helper is still alive, so exactly one line is added.
  size_t ends = LogCapture::Get().Count("~RylQuicConnectionHelper");
  helper.reset();
  EXPECT_EQ(ends + 1, LogCapture::Get().Count("~RylQuicConnectionHelper"));
}

}  // namespace
