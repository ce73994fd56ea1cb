// Process-wide objects built on first use, and call-once.
//
// LazyInstance<T> is constant-initialised (declare it at namespace scope
// with LAZY_INSTANCE_INITIALIZER), so it works before and after static
// constructors run. The first Get() builds T; a caller that arrives while the
// first one is still building waits for it (on the atomic word, no spinning)
// and then sees the same object. The word holds 0 (not built), 1 (being
// built) or the object's address.
//
// LazyInstance<T> registers T's deletion with the current AtExitManager
// (and resets, so a later Get() builds a fresh one);
// LazyInstance<T>::Leaky never deletes T. Use Leaky for anything that owns a
// thread or that a running thread may still use at exit.
#ifndef BASE_LAZY_INSTANCE_H_
#define BASE_LAZY_INSTANCE_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "base/at_exit.h"

namespace base {

namespace internal {

constexpr uintptr_t kLazyBeingCreated = 1;

// Returns the instance held by |state|, building it with |create| if none
// exists; |on_created| runs once after publication.
template <typename T, typename Create, typename OnCreated>
T* GetOrCreateLazyPointer(std::atomic<uintptr_t>* state, Create create, OnCreated on_created) {
  uintptr_t value = state->load(std::memory_order_acquire);
  if (value > kLazyBeingCreated) return reinterpret_cast<T*>(value);
  uintptr_t expected = 0;
  if (state->compare_exchange_strong(expected, kLazyBeingCreated, std::memory_order_acquire)) {
    T* instance = create();
    state->store(reinterpret_cast<uintptr_t>(instance), std::memory_order_release);
    state->notify_all();
    on_created();
    return instance;
  }
  // Somebody else is building it: wait until the address is published.
  for (;;) {
    value = state->load(std::memory_order_acquire);
    if (value > kLazyBeingCreated) return reinterpret_cast<T*>(value);
    if (value == 0)  // destroyed at exit in between: build anew
      return GetOrCreateLazyPointer<T>(state, std::move(create), std::move(on_created));
    state->wait(kLazyBeingCreated, std::memory_order_acquire);
  }
}

}  // namespace internal

template <typename T, bool kLeaky = false>
class LazyInstance {
 public:
  using Leaky = LazyInstance<T, true>;

  constexpr LazyInstance() = default;
  LazyInstance(const LazyInstance&) = delete;
  LazyInstance& operator=(const LazyInstance&) = delete;

  T& Get() { return *Pointer(); }
  T* Pointer() {
    return internal::GetOrCreateLazyPointer<T>(
        &state_, [] { return new T(); },
        [this] {
          if constexpr (!kLeaky) AtExitManager::RegisterCallback(&LazyInstance::OnExit, this);
        });
  }
  T* operator->() { return Pointer(); }
  T& operator*() { return *Pointer(); }
  bool IsCreated() const {
    return state_.load(std::memory_order_acquire) > internal::kLazyBeingCreated;
  }

 private:
  static void OnExit(void* self) {
    auto* lazy = static_cast<LazyInstance*>(self);
    uintptr_t value = lazy->state_.exchange(0, std::memory_order_acq_rel);
    if (value > internal::kLazyBeingCreated) delete reinterpret_cast<T*>(value);
  }

  std::atomic<uintptr_t> state_{0};
};

#define LAZY_INSTANCE_INITIALIZER {}

// Singleton<T>::get(): the same rule for a class's own GetInstance().
// Traits: DefaultSingletonTraits deletes at exit, LeakySingletonTraits never.
struct DefaultSingletonTraits {
  static constexpr bool kLeaky = false;
};
struct LeakySingletonTraits {
  static constexpr bool kLeaky = true;
};

template <typename T, typename Traits = DefaultSingletonTraits>
class Singleton {
 public:
  static T* get() { return instance_.Pointer(); }

 private:
  static inline LazyInstance<T, Traits::kLeaky> instance_;
};

// Call-once initialisation.
using OnceFlag = std::once_flag;
template <typename F, typename... Args>
void CallOnce(OnceFlag& flag, F&& f, Args&&... args) {
  std::call_once(flag, std::forward<F>(f), std::forward<Args>(args)...);
}

}  // namespace base

#endif  // BASE_LAZY_INSTANCE_H_
