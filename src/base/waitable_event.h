// An event one thread signals and others wait for, with manual or automatic
// reset. Timed waits run on the monotonic clock.
#ifndef BASE_WAITABLE_EVENT_H_
#define BASE_WAITABLE_EVENT_H_

#include <condition_variable>
#include <mutex>

#include "base/time.h"

namespace base {

class WaitableEvent {
 public:
  enum class ResetPolicy { MANUAL, AUTOMATIC };
  enum class InitialState { SIGNALED, NOT_SIGNALED };

  explicit WaitableEvent(ResetPolicy reset_policy = ResetPolicy::MANUAL,
                         InitialState initial_state = InitialState::NOT_SIGNALED);
  WaitableEvent(const WaitableEvent&) = delete;
  WaitableEvent& operator=(const WaitableEvent&) = delete;

  // Manual reset: stays signaled and releases every waiter until Reset().
  // Automatic reset: releases exactly one waiter, then is unsignaled again.
  void Signal();
  void Reset();
  // Does not consume an automatic-reset signal.
  bool IsSignaled() const;

  void Wait();
  // True when signaled before |max_time| elapsed. TimeDelta::Max() waits
  // forever; a zero or negative time only tests (and consumes, for automatic
  // reset) the signal.
  bool TimedWait(TimeDelta max_time);
  bool TimedWaitUntil(TimeTicks deadline);

 private:
  bool ConsumeLocked();

  const bool auto_reset_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool signaled_;
};

}  // namespace base

#endif  // BASE_WAITABLE_EVENT_H_
