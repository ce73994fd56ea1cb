/*
 * Lets one thread wait for another through a signed count under a mutex.
 */
#include "base/sync_waiter.h"

namespace oxa {

void SyncWaiter::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Wait first: 0 becomes -1 and the thread sleeps until Release restores 0. Release first: 1
  // becomes 0 here, without sleeping.
  --count_;
  while (count_ < 0) {
    condition_.wait(lock);
    ++wakeups_;
  }
}

void SyncWaiter::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
  if (count_ <= 0) condition_.notify_one();
}

int32_t SyncWaiter::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

int32_t SyncWaiter::wakeups_for_testing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wakeups_;
}

void SyncWaiter::NotifyForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  condition_.notify_all();
}

}  // namespace oxa
