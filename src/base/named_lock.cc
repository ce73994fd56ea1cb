/*
 * Pairs a mutex with the id of the thread holding it, so that a second lock by the holder throws
 * instead of hanging. The guard locks in its constructor and unlocks in its destructor.
 */
#include "base/named_lock.h"

#include <system_error>

namespace oxa {

NamedLock::NamedLock(int32_t level) : level_(level) {}

NamedLock::NamedLock(const char* name, int32_t level)
    : name_(name ? name : ""), level_(level) {}

NamedLock::NamedLock(const std::string& name, int32_t level)
    : name_(name), level_(level) {}

NamedLock::~NamedLock() = default;

void NamedLock::Lock() {
  const std::thread::id self = std::this_thread::get_id();
  if (owner_.load(std::memory_order_relaxed) == self) {
    throw std::system_error(
        std::make_error_code(std::errc::resource_deadlock_would_occur),
        "NamedLock " + name_ + " locked twice by one thread");
  }
  mutex_.lock();
  owner_.store(self, std::memory_order_relaxed);
}

void NamedLock::Unlock() {
  // Cleared while the mutex is still held: a store after the unlock could wipe out the id of the
  // next holder, whose second lock would then hang.
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
}

NamedAutoLock::NamedAutoLock(NamedLock& lock, const char* /*function*/,
                             const char* /*file*/)
    : lock_(lock), owns_(false) {
  lock_.Lock();
  owns_ = true;
}

NamedAutoLock::~NamedAutoLock() {
  if (owns_) lock_.Unlock();
}

}  // namespace oxa
