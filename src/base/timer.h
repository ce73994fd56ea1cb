// One-shot and repeating timers that post to a message loop.
//
// A timer runs its task on the loop it was started on (or the runner given
// with SetTaskRunner) and is used from that loop's thread only: Start, Stop,
// Reset and destruction happen there, which is what lets the posted task
// check the timer through a weak pointer without locking. Stopping or
// destroying the timer drops the pending run. Delays are on the monotonic
// clock.
#ifndef BASE_TIMER_H_
#define BASE_TIMER_H_

#include <memory>

#include "base/bind.h"
#include "base/callback.h"
#include "base/location.h"
#include "base/message_loop.h"
#include "base/time.h"
#include "base/weak_ptr.h"

namespace base {
namespace internal {

class TimerBase {
 public:
  TimerBase(const TimerBase&) = delete;
  TimerBase& operator=(const TimerBase&) = delete;

  // Runs on |task_runner| from now on; by default the loop of the thread that
  // calls Start.
  void SetTaskRunner(std::shared_ptr<SingleThreadTaskRunner> task_runner);
  bool IsRunning() const { return is_running_; }
  TimeDelta GetCurrentDelay() const { return delay_; }
  // Drops the pending run; the task is kept for Reset().
  void Stop();
  // Restarts the countdown with the last delay and task.
  void Reset();

 protected:
  TimerBase();
  virtual ~TimerBase();
  void StartInternal(const Location& posted_from, TimeDelta delay);
  // The due moment came.
  virtual void RunUserTask() = 0;
  virtual bool HasUserTask() const = 0;

  bool is_running_ = false;

 private:
  void ScheduleAt(TimeTicks desired);
  void OnScheduledTaskInvoked();
  void AbandonScheduledTask();

  Location posted_from_;
  TimeDelta delay_;
  std::shared_ptr<SingleThreadTaskRunner> task_runner_;
  // When the user task is due, and when the posted wake-up runs; the wake-up
  // may come early after a Reset pushed the due time out (it then re-posts),
  // which spares one abandoned task per Reset.
  TimeTicks desired_run_time_;
  TimeTicks scheduled_run_time_;
  bool task_posted_ = false;
  WeakPtrFactory<TimerBase> weak_factory_{this};
};

}  // namespace internal

// Runs its task once, |delay| after Start.
class OneShotTimer : public internal::TimerBase {
 public:
  OneShotTimer() = default;
  ~OneShotTimer() override = default;

  void Start(const Location& posted_from, TimeDelta delay, OnceClosure task);
  template <typename Receiver>
  void Start(const Location& posted_from, TimeDelta delay, Receiver* receiver,
             void (Receiver::*method)()) {
    Start(posted_from, delay, BindOnce(method, Unretained(receiver)));
  }
  // Runs the pending task now (and stops the timer).
  void FireNow();

 private:
  void RunUserTask() override;
  bool HasUserTask() const override { return !task_.is_null(); }
  OnceClosure task_;
};

// Runs its task every |delay| until stopped; the next period starts when the
// task starts.
class RepeatingTimer : public internal::TimerBase {
 public:
  RepeatingTimer() = default;
  ~RepeatingTimer() override = default;

  void Start(const Location& posted_from, TimeDelta delay, RepeatingClosure task);
  template <typename Receiver>
  void Start(const Location& posted_from, TimeDelta delay, Receiver* receiver,
             void (Receiver::*method)()) {
    Start(posted_from, delay, BindRepeating(method, Unretained(receiver)));
  }

 private:
  void RunUserTask() override;
  bool HasUserTask() const override { return !task_.is_null(); }
  RepeatingClosure task_;
};

}  // namespace base

#endif  // BASE_TIMER_H_
