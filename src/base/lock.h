// Mutex, condition variable and reader-writer lock wrappers with scoped
// guards. Condition waits with a time-out run on the monotonic clock.
#ifndef BASE_LOCK_H_
#define BASE_LOCK_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/time.h"

namespace base {

// Not recursive.
class Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void Acquire() { mu_.lock(); }
  void Release() { mu_.unlock(); }
  bool Try() { return mu_.try_lock(); }

 private:
  friend class ConditionVariable;
  std::mutex mu_;
};

class AutoLock {
 public:
  explicit AutoLock(Lock& lock) : lock_(lock) { lock_.Acquire(); }
  ~AutoLock() { lock_.Release(); }
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;

 private:
  Lock& lock_;
};

// Releases a held lock for a scope.
class AutoUnlock {
 public:
  explicit AutoUnlock(Lock& lock) : lock_(lock) { lock_.Release(); }
  ~AutoUnlock() { lock_.Acquire(); }
  AutoUnlock(const AutoUnlock&) = delete;
  AutoUnlock& operator=(const AutoUnlock&) = delete;

 private:
  Lock& lock_;
};

// Waits with the user's lock held (as for pthread condition variables);
// callers loop on their own predicate, since wake-ups may be spurious.
class ConditionVariable {
 public:
  explicit ConditionVariable(Lock* user_lock) : lock_(user_lock) {}
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  void Wait() {
    std::unique_lock<std::mutex> guard(lock_->mu_, std::adopt_lock);
    cv_.wait(guard);
    guard.release();
  }
  // Returns after a wake-up or once |max_time| has passed.
  void TimedWait(TimeDelta max_time) {
    std::unique_lock<std::mutex> guard(lock_->mu_, std::adopt_lock);
    if (max_time.is_max())
      cv_.wait(guard);
    else
      cv_.wait_until(guard, std::chrono::steady_clock::time_point(std::chrono::microseconds(
                                (TimeTicks::Now() + max_time).ToInternalValue())));
    guard.release();
  }
  void Signal() { cv_.notify_one(); }
  void Broadcast() { cv_.notify_all(); }

 private:
  Lock* const lock_;
  std::condition_variable cv_;
};

// Many readers or one writer.
using ReadWriteLock = std::shared_mutex;
using AutoReadLock = std::shared_lock<std::shared_mutex>;
using AutoWriteLock = std::unique_lock<std::shared_mutex>;

}  // namespace base

#endif  // BASE_LOCK_H_
