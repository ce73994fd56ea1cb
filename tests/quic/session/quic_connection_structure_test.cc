// Construction, the log prefix, writer ownership and the alarm base.
#include <gtest/gtest.h>

#include "quic/core/log_capture.h"
#include "quic/session/quic_connection.h"
#include "quic/session/quic_session_test_tools.h"

namespace net {
namespace test {
namespace {

QuicTime::Delta Us(int64_t us) { return QuicTime::Delta::FromMicroseconds(us); }

TEST(ConstructionTest, AlarmsInOrderWithThePerspectivesFlagAndPrefix) {
  for (Perspective perspective : {IS_CLIENT, IS_SERVER}) {
    ScopedLogCapture log;
    // Lowered before the connection is built, so that the verbose lines of its constructor reach
    // the capture.
    base::SetMinLogLevel(-1);
    ConnectionHarness h(perspective);
    const std::vector<std::string> expected = {
        "ack_alarm",     "retransmission_alarm_", "send_alarm_",
        "resume_writes_alarm_", "timeout_alarm_", "overall_alarm_",
        "ping_alarm_",   "mtu_discovery_alarm_",  "fec_alarm_"};
    // The sizes must agree before the loop, which would otherwise index past the shorter list; it
    // also catches an alarm added without a name here.
    ASSERT_EQ(h.helper.created_alarms().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(h.helper.created_alarms()[i].name, expected[i]);
      EXPECT_EQ(h.helper.created_alarms()[i].is_client, perspective == IS_CLIENT);
      EXPECT_EQ(h.helper.created_alarms()[i].connection_id, ConnectionHarness::kConnectionId);
    }
    const std::string prefix = perspective == IS_CLIENT ? "Client: " : "Server: ";
    // The connection id is 2 to the power of 32, so a prefix that cut it to 32 bits would print 0
    // and fail here.
    EXPECT_TRUE(log.Contains(prefix + "4294967296 L0 Created connection with connection_id: "
                             "4294967296"));
    // The prefix is not fixed at construction: the number after L is 0 in the creation message and
    // 1 once the harness is ready.
    EXPECT_EQ(h.connection->log_prefix(), prefix + "4294967296 L1 ");
    // A new connection: nothing armed, infinite time-outs, not negotiated.
    for (QuicAlarm* alarm : QuicConnectionPeer::AllAlarms(h.connection.get())) {
      EXPECT_FALSE(alarm->IsSet());
    }
    EXPECT_TRUE(h.connection->idle_network_timeout().IsInfinite());
    EXPECT_TRUE(h.connection->overall_connection_timeout().IsInfinite());
    EXPECT_EQ(h.connection->version_negotiation_state(), QuicConnection::START_NEGOTIATION);
    EXPECT_EQ(h.connection->encryption_level(), ENCRYPTION_NONE);
    EXPECT_TRUE(h.connection->close_on_idle());
    // The initial window is 20 packets of 1460 bytes, 29200 bytes in all.
    EXPECT_EQ(h.connection->sent_packet_manager().GetCongestionWindow(), 20u * 1460);
  }
}

TEST(ConstructionTest, OwnedWriterGoesWithTheConnection) {
  for (bool owns : {false, true}) {
    FakeClock clock;
    TestScheduler scheduler(&clock);
    TestConnectionHelper helper(&scheduler);
    // Declared outside the inner scope because the writer's destructor sets it through the
    // pointer, possibly as the connection goes away.
    bool destroyed = false;
    auto* writer = new TestPacketWriter();
    writer->destroyed_flag = &destroyed;
    {
      // The visitor is declared before the connection and so is destroyed after it; the connection
      // never holds a dangling visitor pointer.
      RecordingVisitor visitor;
      QuicConnection connection(1, ConnectionHarness::PeerAddress(), &helper,
                                TestPacketWriterFactory(writer), owns, IS_SERVER, false,
                                QuicSupportedVersions());
      connection.set_visitor(&visitor);
    }
    EXPECT_EQ(destroyed, owns);
    // When the connection owns the writer it has already deleted it, and a second delete here
    // would be undefined behaviour.
    if (!owns) delete writer;
  }
}

// --- The alarm base, with a test implementation ---

class CountingDelegate : public QuicAlarm::Delegate {
 public:
  // The count goes up before the action runs, so a firing is recorded whatever the action does.
  // The returned time is the delegate's answer to the alarm, and zero means no further deadline.
  QuicTime OnAlarm() override {
    ++*calls;
    if (action) return action();
    return QuicTime::Zero();
  }
  // The counter lives outside the delegate and must be set before the alarm can fire, as it is
  // used without a null check.
  int* calls;
  std::function<QuicTime()> action;
};

struct AlarmFixture {
  FakeClock clock;
  TestScheduler scheduler{&clock};
  int calls = 0;
  // A plain pointer, because the alarm takes ownership and deletes the delegate. The alarm is the
  // last member, so it goes first, while the clock, scheduler and counter still exist.
  CountingDelegate* delegate = new CountingDelegate;
  std::unique_ptr<FakeAlarm> alarm;
  AlarmFixture() {
    delegate->calls = &calls;
    alarm = std::make_unique<FakeAlarm>(delegate, &scheduler, "test");
  }
  // Counts from the present time of the clock, so the same argument gives a later time once the
  // scheduler has run.
  QuicTime At(int64_t us) { return clock.Now().Add(Us(us)); }
};

TEST(AlarmTest, UpdateMovesOnlyBeyondTheGranularity) {
  AlarmFixture f;
  const QuicTime::Delta granularity = Us(1000);
  f.alarm->Set(f.At(10500));
  // A move from 10500 to 10000 is 500, within the granularity of 1000, and is ignored. The move to
  // 12000 is 1500 and takes effect, while a zero time cancels the alarm.
  f.alarm->Update(f.At(10000), granularity);
  EXPECT_EQ(f.alarm->deadline(), f.At(10500));
  f.alarm->Update(f.At(12000), granularity);
  EXPECT_EQ(f.alarm->deadline(), f.At(12000));
  f.alarm->Update(QuicTime::Zero(), granularity);
  EXPECT_FALSE(f.alarm->IsSet());
  f.alarm->Update(f.At(5), granularity);  // an unset alarm always arms
  EXPECT_TRUE(f.alarm->IsSet());
}

TEST(AlarmTest, FireAfterCancelCallsNothing) {
  AlarmFixture f;
  f.alarm->Set(f.At(100));
  f.alarm->Cancel();
  f.alarm->FireNow();
  // FireNow() tried the direct path; running the scheduler past the deadline also shows that no
  // cancelled task still fires.
  f.scheduler.RunFor(Us(1000));
  EXPECT_EQ(f.calls, 0);
}

TEST(AlarmTest, DelegateAnswers) {
  struct Case {
    const char* name;
    bool sets_itself;
    int64_t answer_us;  // 0: none
    int64_t expected_us;  // 0: not set
  };
  for (const Case& c : {Case{"re-sets its own alarm", true, 900, 300},
                        Case{"answers a time", false, 700, 700}, Case{"answers none", false, 0, 0}}) {
    SCOPED_TRACE(c.name);
    AlarmFixture f;
    FakeAlarm* alarm = f.alarm.get();
    AlarmFixture* fixture = &f;
    f.delegate->action = [&c, alarm, fixture] {
      // A deadline set inside the callback outranks the answer: the alarm stays at 300 although
      // 900 is returned.
      if (c.sets_itself) alarm->Set(fixture->At(300));
      return c.answer_us == 0 ? QuicTime::Zero() : fixture->At(c.answer_us);
    };
    f.alarm->Set(f.At(100));
    // Runs exactly to the deadline, so the clock reads the same in the callback and in the checks
    // below, and offsets from both agree.
    f.scheduler.RunFor(Us(100));
    EXPECT_EQ(f.calls, 1);
    if (c.expected_us == 0) {
      EXPECT_FALSE(f.alarm->IsSet());
    } else {
      EXPECT_EQ(f.alarm->deadline(), f.clock.Now().Add(Us(c.expected_us)));
    }
  }
}

// Deletes its own alarm (and so itself) and then touches only locals.
class SelfDeletingDelegate : public QuicAlarm::Delegate {
 public:
  SelfDeletingDelegate(std::unique_ptr<FakeAlarm>* owner, int* calls, QuicTime next)
      : owner_(owner), calls_(calls), next_(next) {}
  QuicTime OnAlarm() override {
    ++*calls_;
    // Both members are copied out before the reset, which destroys the alarm and with it this
    // delegate. Reading next_ in the return statement would read freed memory.
    const QuicTime next = next_;
    std::unique_ptr<FakeAlarm>* owner = owner_;
    owner->reset();
    return next;
  }

 private:
  // Points to the test's own smart pointer, not to the alarm, so that the reset leaves a null the
  // test can check.
  std::unique_ptr<FakeAlarm>* owner_;
  int* calls_;
  QuicTime next_;
};

TEST(AlarmTest, DelegateThatDeletesItsAlarmLeavesNothingTouched) {
  FakeClock clock;
  TestScheduler scheduler(&clock);
  int calls = 0;
  // Declared apart from its creation because the delegate needs the address of this variable
  // before the alarm exists.
  std::unique_ptr<FakeAlarm> alarm;
  alarm = std::make_unique<FakeAlarm>(
      new SelfDeletingDelegate(&alarm, &calls, clock.Now().Add(Us(50))), &scheduler, "test");
  alarm->Set(clock.Now().Add(Us(100)));
  // Runs well past both times, so an alarm armed again with the returned answer would have shown
  // up as a second call.
  scheduler.RunFor(Us(1000));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(alarm, nullptr);
  // The answer was not acted on: nothing is left to run.
  EXPECT_TRUE(scheduler.empty());
}

}  // namespace
}  // namespace test
}  // namespace net
