// What one thread records (events, callback arguments) and a test waits
// for, with a deadline.
#ifndef TESTS_DEVICE_CALL_LOG_H_
#define TESTS_DEVICE_CALL_LOG_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace oxa_test {

template <typename T>
class CallLog {
 public:
  // Notifies under the lock: a waiter that sees the item may return and
  // destroy the log at once, so the notify must be over before it can look.
  void Add(T item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(item));
    cv_.notify_all();
  }
  // Waits up to |deadline| until at least |n| items were added; all added
  // so far.
  std::vector<T> WaitFor(size_t n, std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, deadline, [&] { return items_.size() >= n; });
    return items_;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

}  // namespace oxa_test

#endif  // TESTS_DEVICE_CALL_LOG_H_
