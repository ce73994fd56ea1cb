/*
 * Checks when a wait on an event succeeds, times out or uses up the signal. Zero-length waits
 * probe the state without blocking; real threads are used where a release has to cross from one to
 * another.
 */
#include "base/waitable_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

constexpr TimeDelta kDeadline = TimeDelta::FromSeconds(10);

TEST(WaitableEventTest, ManualStaysSignaledAutomaticReleasesOneWaiter) {
  WaitableEvent manual(WaitableEvent::ResetPolicy::MANUAL,
                       WaitableEvent::InitialState::SIGNALED);
  EXPECT_TRUE(manual.TimedWait(TimeDelta()));
  // The second success shows that a wait leaves a manual event signaled; it takes Reset to clear
  // it.
  EXPECT_TRUE(manual.TimedWait(TimeDelta()));
  manual.Reset();
  EXPECT_FALSE(manual.TimedWait(TimeDelta()));

  WaitableEvent automatic(WaitableEvent::ResetPolicy::AUTOMATIC);
  automatic.Signal();
  EXPECT_TRUE(automatic.IsSignaled());
  EXPECT_TRUE(automatic.TimedWait(TimeDelta()));
  // The wait above used up the one signal.
  EXPECT_FALSE(automatic.TimedWait(TimeDelta()));

  // Three waiters, three signals: every signal releases exactly one.
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      // A waiter that times out is not counted, so a lost signal shows up as a total below 3.
      if (automatic.TimedWait(kDeadline)) ++released;
    });
  for (int i = 0; i < 3; ++i) {
    automatic.Signal();
    // Wait until the signal was consumed before giving the next one, so no
    // signal is folded into another.
    while (automatic.IsSignaled()) std::this_thread::yield();
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 3);
  EXPECT_FALSE(automatic.IsSignaled());
}

TEST(WaitableEventTest, TimedWaitEndsAtItsDeadlineAndNotBefore) {
  WaitableEvent event;
  TimeTicks start = TimeTicks::Now();
  TimeDelta wait = TimeDelta::FromMilliseconds(20);
  EXPECT_FALSE(event.TimedWait(wait));
  EXPECT_GE(TimeTicks::Now() - start, wait);
  // A deadline already in the past fails at once.
  EXPECT_FALSE(event.TimedWaitUntil(TimeTicks::Now() - TimeDelta::FromSeconds(1)));

  std::thread signaller([&] { event.Signal(); });
  // The signal may come before or after this wait begins, and both orders must end it with true.
  // Max must not be taken for a deadline that has already passed.
  EXPECT_TRUE(event.TimedWait(TimeDelta::Max()));
  signaller.join();
}

}  // namespace
}  // namespace base
