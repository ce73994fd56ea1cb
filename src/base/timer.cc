#include "base/timer.h"

#include "base/logging.h"

namespace base {
namespace internal {

TimerBase::TimerBase() = default;

TimerBase::~TimerBase() = default;  // the weak factory drops the pending run

void TimerBase::SetTaskRunner(std::shared_ptr<SingleThreadTaskRunner> task_runner) {
  CHECK(!is_running_) << "a running timer keeps its loop";
  task_runner_ = std::move(task_runner);
}

void TimerBase::StartInternal(const Location& posted_from, TimeDelta delay) {
  posted_from_ = posted_from;
  delay_ = delay;
  if (!task_runner_) {
    MessageLoop* loop = MessageLoop::current();
    CHECK(loop) << "a timer starts on a thread with a message loop";
    task_runner_ = loop->task_runner();
  }
  DCHECK(task_runner_->RunsTasksOnCurrentThread());
  is_running_ = true;
  ScheduleAt(TimeTicks::Now() + delay_);
}

void TimerBase::Stop() {
  is_running_ = false;
  AbandonScheduledTask();
}

void TimerBase::Reset() {
  if (!HasUserTask()) return;
  CHECK(task_runner_) << "Reset of a timer that never started";
  is_running_ = true;
  ScheduleAt(TimeTicks::Now() + delay_);
}

void TimerBase::ScheduleAt(TimeTicks desired) {
  desired_run_time_ = desired;
  // A wake-up already posted for no later than the new due time can stay; it
  // re-posts itself for the rest.
  if (task_posted_ && scheduled_run_time_ <= desired) return;
  AbandonScheduledTask();
  scheduled_run_time_ = desired;
  task_posted_ = true;
  task_runner_->PostTaskAt(posted_from_,
                           BindOnce(&TimerBase::OnScheduledTaskInvoked,
                                    weak_factory_.GetWeakPtr()),
                           desired);
}

void TimerBase::AbandonScheduledTask() {
  if (!task_posted_) return;
  weak_factory_.InvalidateWeakPtrs();
  task_posted_ = false;
}

void TimerBase::OnScheduledTaskInvoked() {
  task_posted_ = false;
  if (!is_running_) return;
  if (TimeTicks::Now() < desired_run_time_) {
    ScheduleAt(desired_run_time_);
    return;
  }
  RunUserTask();
}

}  // namespace internal

void OneShotTimer::Start(const Location& posted_from, TimeDelta delay, OnceClosure task) {
  task_ = std::move(task);
  StartInternal(posted_from, delay);
}

void OneShotTimer::FireNow() {
  CHECK(is_running_) << "FireNow on a timer that is not running";
  Stop();
  RunUserTask();
}

void OneShotTimer::RunUserTask() {
  is_running_ = false;
  // Moved out first: the task may start this timer again or destroy it.
  OnceClosure task = std::move(task_);
  std::move(task).Run();
}

void RepeatingTimer::Start(const Location& posted_from, TimeDelta delay, RepeatingClosure task) {
  task_ = std::move(task);
  StartInternal(posted_from, delay);
}

void RepeatingTimer::RunUserTask() {
  Reset();
  // A copy: the task may stop, restart or destroy the timer.
  RepeatingClosure task = task_;
  task.Run();
}

}  // namespace base
