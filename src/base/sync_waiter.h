// SyncWaiter: the rendezvous with which a thread that posted a task to
// another thread's loop waits until the task has run.
#ifndef BASE_SYNC_WAITER_H_
#define BASE_SYNC_WAITER_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace oxa {

// One Wait and one Release per use; the Release may come first, in which case
// Wait returns at once. Wait must not run on the loop that is to run the task.
class SyncWaiter {
 public:
  SyncWaiter() = default;
  SyncWaiter(const SyncWaiter&) = delete;
  SyncWaiter& operator=(const SyncWaiter&) = delete;

  // Counts down and waits until the count is no longer negative. It waits for
  // the count, not for a wake-up, so a spurious wake-up waits again.
  void Wait();
  // Counts up and wakes the waiter when one is waiting. Called at the end of
  // the posted task.
  void Release();

  int32_t count() const;
  // How often a waiter has returned from the condition; lets tests see a
  // wake-up that did not end the wait.
  int32_t wakeups_for_testing() const;
  // Wakes the waiter without a release, as a spurious wake-up would.
  void NotifyForTesting();

 private:
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  int32_t count_ = 0;
  int32_t wakeups_ = 0;
};

}  // namespace oxa

#endif  // BASE_SYNC_WAITER_H_
