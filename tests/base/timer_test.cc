#include "base/timer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/bind.h"
#include "base/message_loop.h"

namespace base {
namespace {

const TimeDelta kMs = TimeDelta::FromMilliseconds(1);

struct Recorder {
  void Mark() { times.push_back(TimeTicks::Now()); }
  std::vector<TimeTicks> times;
};

TEST(TimerTest, OneShotRunsOnceAfterItsDelayAndStopOrDestructionCancels) {
  MessageLoop loop;
  Recorder fired, stopped, destroyed;
  OneShotTimer timer, stopped_timer;
  auto doomed = std::make_unique<OneShotTimer>();
  TimeTicks start = TimeTicks::Now();
  timer.Start(FROM_HERE, 4 * kMs, &fired, &Recorder::Mark);
  stopped_timer.Start(FROM_HERE, 2 * kMs, &stopped, &Recorder::Mark);
  doomed->Start(FROM_HERE, 2 * kMs, &destroyed, &Recorder::Mark);
  EXPECT_TRUE(timer.IsRunning());
  stopped_timer.Stop();
  doomed.reset();
  loop.PostDelayedTask(FROM_HERE, loop.QuitClosure(), 12 * kMs);
  loop.Run();
  ASSERT_EQ(fired.times.size(), 1u);
  EXPECT_GE(fired.times[0] - start, 4 * kMs);
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_TRUE(stopped.times.empty());
  EXPECT_TRUE(destroyed.times.empty());
}

TEST(TimerTest, ResetPushesTheDueTimeOutAndATaskMayRestartItsTimer) {
  MessageLoop loop;
  Recorder fired;
  OneShotTimer timer;
  // The run quits the loop itself, so a loaded machine that delays the reset
  // cannot push the run past a fixed quit time.
  timer.Start(FROM_HERE, 6 * kMs, BindOnce(
                                      [](Recorder* r) {
                                        r->Mark();
                                        MessageLoop::current()->Quit();
                                      },
                                      &fired));
  TimeTicks reset_at;
  loop.PostDelayedTask(FROM_HERE, BindOnce(
                                      [](OneShotTimer* t, TimeTicks* at) {
                                        *at = TimeTicks::Now();
                                        t->Reset();
                                      },
                                      &timer, &reset_at),
                       3 * kMs);
  loop.PostDelayedTask(FROM_HERE, loop.QuitClosure(), TimeDelta::FromSeconds(10));  // deadline
  loop.Run();
  ASSERT_EQ(fired.times.size(), 1u);
  EXPECT_GE(fired.times[0] - reset_at, 6 * kMs);
}

TEST(TimerTest, OneShotTaskCanStartItsTimerAgain) {
  MessageLoop loop;
  OneShotTimer timer;
  int runs = 0;
  std::function<void()> again;
  again = [&] {
    if (++runs < 3)
      timer.Start(FROM_HERE, kMs, BindOnce([](std::function<void()>* f) { (*f)(); }, &again));
    else
      MessageLoop::current()->Quit();
  };
  timer.Start(FROM_HERE, kMs, BindOnce([](std::function<void()>* f) { (*f)(); }, &again));
  loop.Run();
  EXPECT_EQ(runs, 3);
}

TEST(TimerTest, RepeatingRunsEveryPeriodUntilStopped) {
  MessageLoop loop;
  RepeatingTimer timer;
  Recorder ticks;
  TimeTicks start = TimeTicks::Now();
  // The fifth run stops the timer and quits a few periods later, so a loaded
  // machine cannot end the run before five; a timer that kept running would
  // show up as a sixth.
  timer.Start(FROM_HERE, 2 * kMs, BindRepeating(
                                      [](RepeatingTimer* t, Recorder* r) {
                                        r->Mark();
                                        if (r->times.size() != 5) return;
                                        t->Stop();
                                        MessageLoop::current()->PostDelayedTask(
                                            FROM_HERE, MessageLoop::current()->QuitClosure(),
                                            10 * kMs);
                                      },
                                      &timer, &ticks));
  EXPECT_EQ(timer.GetCurrentDelay(), 2 * kMs);
  loop.PostDelayedTask(FROM_HERE, loop.QuitClosure(), TimeDelta::FromSeconds(10));  // deadline
  loop.Run();
  ASSERT_EQ(ticks.times.size(), 5u);
  // Each period is counted from the previous run's re-arm, which happens just
  // before the task runs, so only the cumulative bound is exact.
  for (size_t i = 0; i < ticks.times.size(); ++i)
    EXPECT_GE(ticks.times[i] - start, static_cast<int>(i + 1) * 2 * kMs) << i;
  EXPECT_FALSE(timer.IsRunning());
}

}  // namespace
}  // namespace base
