// Weak pointers: a WeakPtrFactory member hands out WeakPtr<T> that turn null
// once the factory is destroyed or InvalidateWeakPtrs() runs. A task bound to
// a WeakPtr receiver (base/bind.h) is skipped once its object is gone.
//
// Rule of use: a weak pointer is dereferenced, and its factory invalidated or
// destroyed, only on the object's own loop thread. Copying and passing weak
// pointers between threads is fine; the validity flag is atomic so that a
// task that is skipped on another loop reads it without a data race.
//
// Put the factory last among the members, so that it invalidates the weak
// pointers before the other members are destroyed.
#ifndef BASE_WEAK_PTR_H_
#define BASE_WEAK_PTR_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <type_traits>

#include "base/logging.h"

namespace base {
namespace internal {

struct WeakFlag {
  std::atomic<bool> alive{true};
};

}  // namespace internal

template <typename T>
class WeakPtr {
 public:
  WeakPtr() = default;
  WeakPtr(std::nullptr_t) {}
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  WeakPtr(const WeakPtr<U>& other) : flag_(other.flag_), ptr_(other.ptr_) {}

  T* get() const {
    return flag_ && flag_->alive.load(std::memory_order_acquire) ? ptr_ : nullptr;
  }
  T& operator*() const {
    T* p = get();
    CHECK(p) << "dereferencing an invalid weak pointer";
    return *p;
  }
  T* operator->() const {
    T* p = get();
    CHECK(p) << "dereferencing an invalid weak pointer";
    return p;
  }
  explicit operator bool() const { return get() != nullptr; }
  void reset() {
    flag_.reset();
    ptr_ = nullptr;
  }

 private:
  template <typename U>
  friend class WeakPtr;
  template <typename U>
  friend class WeakPtrFactory;

  WeakPtr(std::shared_ptr<const internal::WeakFlag> flag, T* ptr)
      : flag_(std::move(flag)), ptr_(ptr) {}

  std::shared_ptr<const internal::WeakFlag> flag_;
  T* ptr_ = nullptr;
};

template <typename T>
class WeakPtrFactory {
 public:
  explicit WeakPtrFactory(T* ptr) : ptr_(ptr), flag_(std::make_shared<internal::WeakFlag>()) {}
  ~WeakPtrFactory() { flag_->alive.store(false, std::memory_order_release); }
  WeakPtrFactory(const WeakPtrFactory&) = delete;
  WeakPtrFactory& operator=(const WeakPtrFactory&) = delete;

  WeakPtr<T> GetWeakPtr() const { return WeakPtr<T>(flag_, ptr_); }

  // Turns every weak pointer handed out so far null; later ones are valid.
  void InvalidateWeakPtrs() {
    flag_->alive.store(false, std::memory_order_release);
    flag_ = std::make_shared<internal::WeakFlag>();
  }
  bool HasWeakPtrs() const { return flag_.use_count() > 1; }

 private:
  T* const ptr_;
  std::shared_ptr<internal::WeakFlag> flag_;
};

}  // namespace base

#endif  // BASE_WEAK_PTR_H_
