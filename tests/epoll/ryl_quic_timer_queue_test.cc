// Timer queue and QUIC alarm on a protocol loop, driven by a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "engine/registered_parameters.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll_test_support.h"
#include "timer_doubles.h"

namespace net {
namespace {

using epoll_test::ActionDelegate;
using epoll_test::AdvanceMs;
using epoll_test::AlarmMaker;
using epoll_test::Counter;
using epoll_test::FakeNowPlusUs;
using epoll_test::LogCapture;
using epoll_test::RunOn;

// Valid once the pool is sized, for an index below its number of loops; the fixture asks for two.
base::MessageLoop* ProtocolLoop(size_t i) {
  return EpollLoopThreadPool::GetInstance()->getMessageLoops()[i];
}

class TimerQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Get().Install();
    // The clock is switched before the pool starts its loops, so they do not begin on real time.
    epoll_test::UseFakeTime();
    epoll_test::SizePool(0, 0, 2);
    loop_ = ProtocolLoop(0);
  }
  // Alarms live until the process ends unless a test deletes them.
  QuicAlarmImplement* Make(const std::string& name, std::function<QuicTime()> action) {
    // Reachable for the leak checker: the loop outlives the test body.
    static std::vector<QuicAlarmImplement*>* const made = new std::vector<QuicAlarmImplement*>;
    // The tests here call this on loop_ only, so the vector needs no lock. An address stays in it
    // after its alarm is deleted and must not be followed.
    made->push_back(maker_.CreateAlarm(new ActionDelegate(std::move(action)), name, true, 42));
    return made->back();
  }
  tez::RylQuicTimerQueue* Queue(const std::string& name) {
    // The queues are thread-local, so this has to run on the loop whose queue is meant; from the
    // test thread it would look among that thread's queues.
    return tez::RylQuicTimerQueue::GetThreadLocalTimerQueue(name);
  }
  base::MessageLoop* loop_ = nullptr;
  static AlarmMaker maker_;
};

AlarmMaker TimerQueueTest::maker_;

TEST_F(TimerQueueTest, RandomOperationsMatchAReferenceModel) {
  const char* kNames[] = {"ack_alarm", "retransmission_alarm_", "send_alarm_"};
  constexpr int kAlarms = 24;
  // The model's view of one alarm, compared with what the real queue does.
  struct Slot {
    QuicAlarmImplement* alarm = nullptr;
    int64_t deadline_us = 0;  // 0: not set
    int name = 0;
  };
  // Sized once and never resized: the delegates look their slot up by index at the time they fire.
  std::vector<Slot> slots(kAlarms);
  Counter fired;
  std::map<int, std::vector<int64_t>> fired_deadlines;  // per name, in firing order
  std::vector<std::string> faults;                      // filled on the loop
  // Counts the firings that must have happened by the end. Setting an unset alarm adds one,
  // cancelling or deleting a set one takes one away, and moving a deadline changes nothing. A
  // firing leaves it alone.
  int expected = 0;
  // A fixed seed, and every operation draws three numbers whether it uses them or not. The
  // sequence is therefore the same in each run, and only the moment at which the loop polls can
  // vary.
  std::mt19937 rng(20261227);
  auto make = [&](int i) {
    slots[static_cast<size_t>(i)].name = i % 3;
    slots[static_cast<size_t>(i)].alarm = Make(kNames[i % 3], [&, i] {
      Slot& s = slots[static_cast<size_t>(i)];
      int64_t now = epoll_test::g_fake_us.load();
      if (s.deadline_us == 0) faults.push_back("alarm " + std::to_string(i) + " fired unset");
      // Being early by less than a millisecond is accepted: a deadline 999 us ahead passes, one
      // 1000 us ahead is a fault.
      if (s.deadline_us > now + 999) faults.push_back("alarm " + std::to_string(i) + " early");
      fired_deadlines[s.name].push_back(s.deadline_us);
      // Cleared on firing, so a second firing without a new deadline is reported as unset.
      s.deadline_us = 0;
      fired.Notify();
      return QuicTime::Zero();
    });
  };
  RunOn(loop_, [&] {
    for (int i = 0; i < kAlarms; ++i) make(i);
  });
  for (int round = 0; round < 200; ++round) {
    RunOn(loop_, [&] {
      for (int op = 0; op < 8; ++op) {
        int i = static_cast<int>(rng() % kAlarms);
        Slot& s = slots[static_cast<size_t>(i)];
        // Whole milliseconds, so that the queue's expiry is the deadline.
        int64_t at = (epoll_test::g_fake_us.load() / 1000 + 1 + static_cast<int64_t>(rng() % 30)) * 1000;
        // The drawn deadline is always ahead of the clock, by at most 30 ms: at 5400 us it lies
        // between 6000 and 35000.
        switch (rng() % 4) {
          case 0:  // set
            // Set is used on an unset alarm only; a running one is moved with Update.
            if (s.deadline_us != 0) break;
            s.alarm->Set(QuicTime::Zero().Add(QuicTime::Delta::FromMicroseconds(at)));
            s.deadline_us = at;
            ++expected;
            break;
          case 1:  // update
            if (s.deadline_us == 0) ++expected;
            s.alarm->Update(QuicTime::Zero().Add(QuicTime::Delta::FromMicroseconds(at)),
                            QuicTime::Delta::FromMicroseconds(1));
            s.deadline_us = at;
            break;
          case 2:  // cancel
            if (s.deadline_us != 0) --expected;
            s.alarm->Cancel();
            s.deadline_us = 0;
            break;
          case 3:  // delete and make anew
            if (s.deadline_us != 0) --expected;
            s.deadline_us = 0;
            // The alarm may still be pending, so its destructor has to take the event out of the
            // heap. The new alarm keeps the index and therefore the name.
            delete s.alarm;
            make(i);
            break;
        }
      }
    });
    // Moves the clock by 0 to 11 ms. Deadlines reach up to 30 ms ahead, so some alarms stay
    // pending over several rounds and can be updated or cancelled there.
    AdvanceMs(static_cast<int64_t>(rng() % 12));
  }
  // Far beyond the latest possible deadline, so everything still pending becomes due.
  AdvanceMs(1000);
  EXPECT_GT(expected, 0);  // how many depends on when the polling task ran
  ASSERT_TRUE(fired.WaitFor(expected));
  uint32_t pending = 1;
  RunOn(loop_, [&] {
    pending = 0;
    for (const char* name : kNames) pending += Queue(name)->heap_size();
  });
  EXPECT_EQ(0u, pending);
  // The wait above ends at the expected number; comparing again after the heaps are seen empty
  // also catches a firing too many.
  EXPECT_EQ(expected, fired.value());
  for (const auto& fault : faults) ADD_FAILURE() << fault;
  // Order is checked per name, as each name has a queue of its own. Equal deadlines may follow
  // each other.
  for (const auto& entry : fired_deadlines)
    EXPECT_TRUE(std::is_sorted(entry.second.begin(), entry.second.end())) << kNames[entry.first];
}

TEST_F(TimerQueueTest, SchedulingRules) {
  RunOn(loop_, [&] {
    // 0.4 ms ahead and in the past are both 1 ms ahead.
    for (int64_t ahead_us : {400, -5000}) {
      QuicAlarmImplement* alarm = Make("ack_alarm", [] { return QuicTime::Zero(); });
      alarm->Set(FakeNowPlusUs(ahead_us));
      tez::TimerTimeval now = tez::TimerQueueNow();
      ASSERT_NE(nullptr, alarm->timer_for_test()->heap_event);
      tez::TimerTimeval expiry = alarm->timer_for_test()->heap_event->expiry;
      // Seconds and microseconds are joined before comparing, so a carry does no harm: 5 s 999500
      // us plus 1000 us is 6 s 500 us.
      EXPECT_EQ(static_cast<int64_t>(now.sec) * 1000000 + now.usec + 1000,
                static_cast<int64_t>(expiry.sec) * 1000000 + expiry.usec);
      alarm->Cancel();
      EXPECT_EQ(nullptr, alarm->timer_for_test()->heap_event);
      alarm->Cancel();  // already removed: nothing changes
    }
    // Update to a new deadline: one event, the magic one further.
    QuicAlarmImplement* alarm = Make("timeout_alarm_", [] { return QuicTime::Zero(); });
    alarm->Set(FakeNowPlusUs(10000));
    int32_t magic = alarm->magic_counter();
    alarm->Update(FakeNowPlusUs(20000), QuicTime::Delta::FromMilliseconds(1));
    // The loop is busy with this task, so no refresh has tidied up in between: the update itself
    // left a single event.
    EXPECT_EQ(1u, Queue("timeout_alarm_")->heap_size());
    EXPECT_EQ(magic + 1, alarm->magic_counter());
    alarm->Cancel();
    // The ninth event grows the heap from 8 to 16.
    std::vector<QuicAlarmImplement*> many;
    for (int i = 0; i < 9; ++i) {
      many.push_back(Make("fec_alarm_", [] { return QuicTime::Zero(); }));
      many.back()->Set(FakeNowPlusUs(5000 + i * 1000));
      EXPECT_EQ(i < 8 ? 8u : 16u, Queue("fec_alarm_")->heap_capacity());
    }
    for (auto* a : many) a->Cancel();
  });
}

TEST_F(TimerQueueTest, EqualExpiriesRunInOneRefreshAndStaleEventsAreIgnored) {
  int ran = 0, calls = 0;
  RunOn(loop_, [&] {
    QuicAlarmImplement* a = Make("ping_alarm_", [&] { ++calls; return QuicTime::Zero(); });
    QuicAlarmImplement* b = Make("ping_alarm_", [&] { ++calls; return QuicTime::Zero(); });
    a->Set(FakeNowPlusUs(3000));
    b->Set(FakeNowPlusUs(3000));
    // The clock moves inside the task, so the loop's own polling cannot get in first and the
    // direct call below is what runs both alarms. Its result is the number of events run.
    AdvanceMs(3);
    ran = Queue("ping_alarm_")->RefreshTimerQueueLoop();
    // An event whose magic no longer matches its timer is logged and ignored.
    QuicAlarmImplement* stale = Make("mtu_discovery_alarm_", [&] { ++calls; return QuicTime::Zero(); });
    stale->Set(FakeNowPlusUs(2000));
    // The queued event keeps the magic it was given by Set, so changing the timer's value makes
    // that event look left over from an earlier deadline.
    stale->timer_for_test()->magic += 7;
    AdvanceMs(2);
    Queue("mtu_discovery_alarm_")->RefreshTimerQueueLoop();
  });
  EXPECT_EQ(2, ran);
  EXPECT_EQ(2, calls);
  EXPECT_EQ(1u, LogCapture::Get().Count(
                    "RylQuicTimerQueue::TimerExpiredProcess magic check error ,timer name is "
                    "mtu_discovery_alarm_"));
}

TEST_F(TimerQueueTest, PollingStopsWhenIdleAndRestarts) {
  oxa::channel::system_Alarm().set_enabled(1);
  Counter fired;
  QuicAlarmImplement* alarm = nullptr;
  QuicAlarmImplement* again = nullptr;
  bool polling = false;
  RunOn(loop_, [&] {
    alarm = Make("overall_alarm_", [&] { fired.Notify(); return QuicTime::Zero(); });
    // Sets itself again from the delegate, and returns another time too.
    again = Make("resume_writes_alarm_", [&] {
      // The deadline set inside the delegate wins over the returned one. The checks further down
      // find a single event, 50 ms ahead and not 90, with the clock unmoved since the firing.
      again->Set(FakeNowPlusUs(50000));
      fired.Notify();
      return FakeNowPlusUs(90000);
    });
    alarm->Set(FakeNowPlusUs(1000));
    again->Set(FakeNowPlusUs(1000));
    // Read in the same task as the two Sets, before the loop had a chance to poll.
    polling = tez::RylQuicTimerQueue::PollingForTest();
  });
  EXPECT_TRUE(polling);
  AdvanceMs(2);
  ASSERT_TRUE(fired.WaitFor(2));
  uint32_t resume_events = 0;
  RunOn(loop_, [&] {
    resume_events = Queue("resume_writes_alarm_")->heap_size();
    EXPECT_EQ(FakeNowPlusUs(50000), again->deadline());
    // Removes the last pending event, without which the polling would not come to rest.
    again->Cancel();
  });
  EXPECT_EQ(1u, resume_events);
  // With every heap empty the next polling round stops for good; a new Set
  // starts it again.
  ASSERT_TRUE(LogCapture::Get().WaitFor(" stop system timer to save cpu"));
  // Taken after the stop line was seen, so the count covers all starts so far and the next Set has
  // to add exactly one.
  size_t starts = LogCapture::Get().Count(" start system timer to do loop ");
  RunOn(loop_, [&] {
    polling = tez::RylQuicTimerQueue::PollingForTest();
    EXPECT_EQ(starts, LogCapture::Get().Count(" start system timer to do loop "));
    alarm->Set(FakeNowPlusUs(1000));
    EXPECT_TRUE(tez::RylQuicTimerQueue::PollingForTest());
  });
  EXPECT_FALSE(polling);
  EXPECT_EQ(starts + 1, LogCapture::Get().Count(" start system timer to do loop "));
  AdvanceMs(2);
  // The total includes the two earlier firings, so this waits for one more.
  ASSERT_TRUE(fired.WaitFor(3));
}

TEST_F(TimerQueueTest, DelegatesThatDeleteOrCreateAlarms) {
  Counter done;
  bool sibling_fired = false;
  QuicAlarmImplement* self_deleting = nullptr;
  QuicAlarmImplement* killer = nullptr;
  QuicAlarmImplement* sibling = nullptr;
  QuicAlarmImplement* creator = nullptr;
  QuicAlarmImplement* created = nullptr;
  RunOn(loop_, [&] {
    self_deleting = Make("notify_relay_alarm", [&] {
      done.Notify();
      // Deletes this delegate too: nothing of it is touched afterwards.
      QuicAlarmImplement* victim = self_deleting;
      delete victim;
      return QuicTime::Zero();
    });
    // Shares its name, and so its queue, with the alarm it deletes. That alarm is due at 3 ms and
    // still sits in the heap when this one fires, so the heap changes while the queue is running
    // its events.
    killer = Make("DeleteSessionsAlarm", [&] {
      delete sibling;
      done.Notify();
      return QuicTime::Zero();
    });
    sibling = Make("DeleteSessionsAlarm", [&] {
      sibling_fired = true;
      return QuicTime::Zero();
    });
    creator = Make("ack_alarm", [&] {
      // A queue of a new name is made while the thread's queues are walked.
      created = Make("a_brand_new_alarm", [&] { done.Notify(); return QuicTime::Zero(); });
      // Due one millisecond after the clock at the time of firing, which the later advance by 10
      // ms is certain to pass.
      created->Set(FakeNowPlusUs(1000));
      done.Notify();
      return QuicTime::Zero();
    });
    self_deleting->Set(FakeNowPlusUs(1000));
    killer->Set(FakeNowPlusUs(1000));
    sibling->Set(FakeNowPlusUs(3000));
    creator->Set(FakeNowPlusUs(1000));
  });
  AdvanceMs(2);
  // Three notifications from the self-deleting alarm, the killer and the creator; the fourth,
  // awaited below, comes from the alarm made on the way.
  ASSERT_TRUE(done.WaitFor(3));
  AdvanceMs(10);
  // By now the deleted alarm's deadline has passed too, so an event left behind for it would have
  // had its chance to fire.
  ASSERT_TRUE(done.WaitFor(4));
  uint32_t pending = 1;
  RunOn(loop_, [&] { pending = Queue("DeleteSessionsAlarm")->heap_size(); });
  EXPECT_EQ(0u, pending);
  EXPECT_FALSE(sibling_fired);
}

TEST_F(TimerQueueTest, AlarmIsBoundToItsFirstLoop) {
  QuicAlarmImplement* alarm = nullptr;
  RunOn(loop_, [&] {
    alarm = Make("retransmission_alarm_", [] { return QuicTime::Zero(); });
    // The clock is not advanced in this test, so the alarm is still pending when the other loop
    // tries to cancel it.
    alarm->Set(FakeNowPlusUs(100000));
  });
  // The cancel runs on the second loop and the thread check ends the process, which EXPECT_DEATH
  // confines to a child.
  EXPECT_DEATH(RunOn(ProtocolLoop(1), [&] { alarm->Cancel(); }),
               "QuicAlarmImplement check running thread error ");
}

}  // namespace
}  // namespace net
