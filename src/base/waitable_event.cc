#include "base/waitable_event.h"

#include <chrono>

namespace base {

namespace {

// std::chrono::steady_clock is CLOCK_MONOTONIC on Linux with libstdc++, the
// clock TimeTicks reads, so a deadline converts by value.
std::chrono::steady_clock::time_point ToSteady(TimeTicks t) {
  return std::chrono::steady_clock::time_point(std::chrono::microseconds(t.ToInternalValue()));
}

}  // namespace

WaitableEvent::WaitableEvent(ResetPolicy reset_policy, InitialState initial_state)
    : auto_reset_(reset_policy == ResetPolicy::AUTOMATIC),
      signaled_(initial_state == InitialState::SIGNALED) {}

void WaitableEvent::Signal() {
  // Notified under the lock: a waiter may destroy the event as soon as it
  // sees the signal, so nothing here may touch the object after unlocking.
  std::lock_guard<std::mutex> lock(mu_);
  signaled_ = true;
  if (auto_reset_)
    cv_.notify_one();
  else
    cv_.notify_all();
}

void WaitableEvent::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  signaled_ = false;
}

bool WaitableEvent::IsSignaled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return signaled_;
}

bool WaitableEvent::ConsumeLocked() {
  if (!signaled_) return false;
  if (auto_reset_) signaled_ = false;
  return true;
}

void WaitableEvent::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return signaled_; });
  ConsumeLocked();
}

bool WaitableEvent::TimedWait(TimeDelta max_time) {
  if (max_time.is_max()) {
    Wait();
    return true;
  }
  return TimedWaitUntil(TimeTicks::Now() + max_time);
}

bool WaitableEvent::TimedWaitUntil(TimeTicks deadline) {
  if (deadline.is_max()) {
    Wait();
    return true;
  }
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, ToSteady(deadline), [this] { return signaled_; });
  return ConsumeLocked();
}

}  // namespace base
