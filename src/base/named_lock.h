// NamedLock: the exclusive lock that guards the engine's shared maps and
// tables, taken only through the scoped guard NamedAutoLock.
#ifndef BASE_NAMED_LOCK_H_
#define BASE_NAMED_LOCK_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace oxa {

// A plain non-recursive lock with a name and a level for diagnostics. The
// level is stored but never consulted (every user passes 5).
class NamedLock {
 public:
  explicit NamedLock(int32_t level);
  NamedLock(const char* name, int32_t level);
  NamedLock(const std::string& name, int32_t level);
  // Must not run while the lock is held.
  ~NamedLock();

  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  const std::string& name() const { return name_; }
  // Owners that learn their identity late (a socket and its descriptor)
  // rename the lock; not to be called while another thread may read the name.
  void set_name(const std::string& name) { name_ = name; }
  int32_t level() const { return level_; }

 private:
  // Only the guard locks, so that every lock is released on every path.
  friend class NamedAutoLock;

  // Waits without a time limit. Locking again from the holding thread would
  // wait for ever; it throws std::system_error (resource_deadlock_would_occur)
  // instead. A failure of the platform mutex throws std::system_error too.
  void Lock();
  void Unlock();

  std::timed_mutex mutex_;
  // The holder, so that a second lock from the same thread is caught. Only
  // the holder writes its own id here, so a relaxed read of one's own id
  // proves one holds the lock.
  std::atomic<std::thread::id> owner_{};
  std::string name_;
  int32_t level_;
};

// Scoped guard: locks in the constructor, unlocks at the end of its scope
// (also when the scope is left by an exception). The function and file names
// are accepted for tracing and not stored.
class NamedAutoLock {
 public:
  NamedAutoLock(NamedLock& lock, const char* function, const char* file);
  ~NamedAutoLock();

  NamedAutoLock(const NamedAutoLock&) = delete;
  NamedAutoLock& operator=(const NamedAutoLock&) = delete;

 private:
  NamedLock& lock_;
  bool owns_;
};

}  // namespace oxa

#endif  // BASE_NAMED_LOCK_H_
