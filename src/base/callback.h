// Type-erased callbacks: a functor plus arguments bound into one heap object
// (the bind state), made with base::BindOnce / base::BindRepeating
// (base/bind.h).
//
// OnceCallback is move-only and runs at most once: std::move(cb).Run(...)
// hands the bound arguments to the function by move and frees them.
// RepeatingCallback is copyable (copies share the bind state) and can run any
// number of times; its bound arguments are passed as const lvalues. A
// RepeatingCallback converts to a OnceCallback of the same signature.
#ifndef BASE_CALLBACK_H_
#define BASE_CALLBACK_H_

#include <atomic>
#include <cstddef>
#include <utility>

#include "base/logging.h"

namespace base {
namespace internal {

// Shared by every copy of a callback. Reference counted so that repeating
// callbacks copy cheaply.
class BindStateBase {
 public:
  BindStateBase(const BindStateBase&) = delete;
  BindStateBase& operator=(const BindStateBase&) = delete;

  void AddRef() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() const {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // True when running would do nothing because the bound object is gone
  // (a weak pointer bound as the receiver was invalidated).
  virtual bool IsCancelled() const = 0;

 protected:
  BindStateBase() = default;
  virtual ~BindStateBase() = default;

 private:
  mutable std::atomic<int> refs_{1};
};

// Owning handle of a bind state; adopts the initial reference.
class BindStateHolder {
 public:
  BindStateHolder() = default;
  explicit BindStateHolder(BindStateBase* adopted) : state_(adopted) {}
  BindStateHolder(const BindStateHolder& o) : state_(o.state_) {
    if (state_) state_->AddRef();
  }
  BindStateHolder(BindStateHolder&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
  BindStateHolder& operator=(BindStateHolder o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~BindStateHolder() { reset(); }

  void reset() {
    if (state_) std::exchange(state_, nullptr)->Release();
  }
  BindStateBase* get() const { return state_; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  BindStateBase* state_ = nullptr;
};

template <typename State, typename RunType>
struct Invoker;

}  // namespace internal

template <typename Signature>
class OnceCallback;
template <typename Signature>
class RepeatingCallback;

template <typename R, typename... Args>
class OnceCallback<R(Args...)> {
 public:
  using RunType = R(Args...);
  using InvokeFuncStorage = R (*)(internal::BindStateBase*, Args&&...);

  constexpr OnceCallback() = default;
  OnceCallback(std::nullptr_t) {}
  OnceCallback(internal::BindStateBase* adopted, InvokeFuncStorage invoke)
      : state_(adopted), invoke_(invoke) {}
  OnceCallback(OnceCallback&&) noexcept = default;
  OnceCallback& operator=(OnceCallback&&) noexcept = default;
  OnceCallback(const OnceCallback&) = delete;
  OnceCallback& operator=(const OnceCallback&) = delete;
  // A repeating callback runs through its own (copying) invoker.
  OnceCallback(RepeatingCallback<RunType> other)
      : state_(std::move(other.state_)), invoke_(other.invoke_) {}

  bool is_null() const { return !state_; }
  explicit operator bool() const { return !is_null(); }
  void Reset() { state_.reset(); }
  bool IsCancelled() const { return state_ && state_.get()->IsCancelled(); }

  R Run(Args... args) && {
    CHECK(state_) << "running a null callback";
    internal::BindStateHolder state = std::move(state_);
    return invoke_(state.get(), std::forward<Args>(args)...);
  }

 private:
  internal::BindStateHolder state_;
  InvokeFuncStorage invoke_ = nullptr;
};

template <typename R, typename... Args>
class RepeatingCallback<R(Args...)> {
 public:
  using RunType = R(Args...);
  using InvokeFuncStorage = R (*)(internal::BindStateBase*, Args&&...);

  constexpr RepeatingCallback() = default;
  RepeatingCallback(std::nullptr_t) {}
  RepeatingCallback(internal::BindStateBase* adopted, InvokeFuncStorage invoke)
      : state_(adopted), invoke_(invoke) {}

  bool is_null() const { return !state_; }
  explicit operator bool() const { return !is_null(); }
  void Reset() { state_.reset(); }
  bool IsCancelled() const { return state_ && state_.get()->IsCancelled(); }
  // Same bind state (copies of one bound callback).
  bool Equals(const RepeatingCallback& o) const { return state_.get() == o.state_.get(); }

  R Run(Args... args) const {
    CHECK(state_) << "running a null callback";
    // Keeps the state alive even if the callee resets this callback.
    internal::BindStateHolder keep = state_;
    return invoke_(keep.get(), std::forward<Args>(args)...);
  }

 private:
  friend class OnceCallback<RunType>;
  internal::BindStateHolder state_;
  InvokeFuncStorage invoke_ = nullptr;
};

using OnceClosure = OnceCallback<void()>;
using RepeatingClosure = RepeatingCallback<void()>;
// The older names: a plain callback is a repeating one.
template <typename Signature>
using Callback = RepeatingCallback<Signature>;
using Closure = RepeatingClosure;

}  // namespace base

#endif  // BASE_CALLBACK_H_
