// oxa::concurrent::Queue: a first-in first-out queue guarded by a lock its
// owner gives (a listening socket's accept list runs under the socket's own
// lock), with a blocking take. Entries are found by the key KeyOf gives.
#ifndef APPSOCKET_CONCURRENT_QUEUE_H_
#define APPSOCKET_CONCURRENT_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/named_lock.h"

namespace oxa {
namespace concurrent {

template <typename T, typename KeyOf>
class Queue {
 public:
  // |lock| must outlive the queue.
  explicit Queue(NamedLock* lock) : lock_(lock) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends and wakes the blocked takers (one of them takes it); the new size.
  size_t Push(T item) {
    size_t size = 0;
    {
      NamedAutoLock guard(*lock_, __func__, __FILE__);
      items_.push_back(std::move(item));
      size = items_.size();
    }
    Signal();
    return size;
  }

  // Waits while the queue is empty, then takes the first entry. False, with
  // nothing taken, once Close() has run.
  bool Pop(T* out) {
    return Pop(out, [] {});
  }
  // The same, running |on_take| under the queue's lock as the entry is
  // taken, so a reader of the queue sees the entry or what |on_take| did.
  template <typename OnTake>
  bool Pop(T* out, OnTake on_take) {
    while (true) {
      uint64_t seen = 0;
      {
        std::lock_guard<std::mutex> wait_guard(wait_mutex_);
        seen = generation_;
      }
      {
        NamedAutoLock guard(*lock_, __func__, __FILE__);
        if (closed_) return false;
        if (!items_.empty()) {
          *out = std::move(items_.front());
          items_.pop_front();
          on_take();
          return true;
        }
      }
      // A push or close after |seen| was read moves the generation on, so
      // none is missed between the check above and the wait.
      std::unique_lock<std::mutex> wait_guard(wait_mutex_);
      wake_.wait(wait_guard, [&] { return generation_ != seen; });
    }
  }

  // Takes the first entry, or returns false at once.
  bool TryPop(T* out) {
    return TryPop(out, [] {});
  }
  template <typename OnTake>
  bool TryPop(T* out, OnTake on_take) {
    NamedAutoLock guard(*lock_, __func__, __FILE__);
    if (items_.empty()) return false;
    *out = std::move(items_.front());
    items_.pop_front();
    on_take();
    return true;
  }

  size_t Size() {
    NamedAutoLock guard(*lock_, __func__, __FILE__);
    return items_.size();
  }

  template <typename Key>
  bool IsExisting(const Key& key) {
    NamedAutoLock guard(*lock_, __func__, __FILE__);
    for (const T& item : items_)
      if (KeyOf()(item) == key) return true;
    return false;
  }

  // Removes the first entry with |key|; whether there was one.
  template <typename Key>
  bool Delete(const Key& key) {
    NamedAutoLock guard(*lock_, __func__, __FILE__);
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (KeyOf()(*it) == key) {
        items_.erase(it);
        return true;
      }
    }
    return false;
  }

  // Wakes every blocked taker for good (a listener that closes); the entries
  // stay for the owner to take with TryPop.
  void Close() {
    {
      NamedAutoLock guard(*lock_, __func__, __FILE__);
      closed_ = true;
    }
    Signal();
  }

 private:
  // Every waiter rechecks the queue; one that finds it empty waits again.
  void Signal() {
    {
      std::lock_guard<std::mutex> wait_guard(wait_mutex_);
      ++generation_;
    }
    wake_.notify_all();
  }

  NamedLock* const lock_;
  std::deque<T> items_;
  bool closed_ = false;
  // NamedLock offers no condition, so takers wait on a generation count
  // that every push and close moves on.
  std::mutex wait_mutex_;
  std::condition_variable wake_;
  uint64_t generation_ = 0;
};

}  // namespace concurrent
}  // namespace oxa

#endif  // APPSOCKET_CONCURRENT_QUEUE_H_
