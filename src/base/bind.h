// base::BindOnce / base::BindRepeating (base::Bind is the repeating form):
// bind a function, a member function or a lambda to leading arguments; the
// result takes the remaining ones.
//
// Bound arguments are copied (or moved, for temporaries) into the callback:
// later changes to the caller's variables are not seen. For a member function
// the first bound argument is the receiver:
//  - a raw pointer (or base::Unretained(p)): not owned, the caller keeps the
//    object alive until the task ran;
//  - a std::shared_ptr: the callback keeps the object alive until it is
//    destroyed (a posted task: until it ran or was dropped);
//  - a base::WeakPtr: the call is skipped once the object is gone (void
//    functions only).
#ifndef BASE_BIND_H_
#define BASE_BIND_H_

#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/callback.h"
#include "base/weak_ptr.h"

namespace base {

// Marks a pointer by its type, so UnwrapArg can recognize it among the stored arguments and pass
// the plain pointer on to the call.
template <typename T>
class UnretainedWrapper {
 public:
  explicit UnretainedWrapper(T* p) : ptr_(p) {}
  T* get() const { return ptr_; }

 private:
  T* ptr_;
};

// States that the callback does not own |p|.
template <typename T>
UnretainedWrapper<T> Unretained(T* p) {
  return UnretainedWrapper<T>(p);
}

namespace internal {

// Holds no data; it carries a parameter pack as a single type that partial specializations can
// take apart.
template <typename... T>
struct TypeList {};

// The full run type of a functor, with the receiver as first parameter for
// member functions.
template <typename F, typename = void>
struct FunctorTraits;

// Plain functions land here too, since callers decay the functor to a pointer before looking up
// its traits.
template <typename R, typename... A>
struct FunctorTraits<R (*)(A...)> {
  using RunType = R(A...);
  using Params = TypeList<A...>;
  using Result = R;
  static constexpr bool kIsMethod = false;
};
// noexcept is part of a function's type, so such pointers need a match of their own.
template <typename R, typename... A>
struct FunctorTraits<R (*)(A...) noexcept> : FunctorTraits<R (*)(A...)> {};

// Listing the receiver as a parameter lets it be counted and dropped like any other bound
// argument: void (C::*)(int) has the parameters C* and int.
#define BASE_BIND_METHOD_TRAITS_(quals, receiver)    \
  template <typename R, typename C, typename... A>   \
  struct FunctorTraits<R (C::*)(A...) quals> {       \
    using Params = TypeList<receiver, A...>;         \
    using Result = R;                                \
    static constexpr bool kIsMethod = true;          \
  };
BASE_BIND_METHOD_TRAITS_(, C*)
BASE_BIND_METHOD_TRAITS_(const, const C*)
BASE_BIND_METHOD_TRAITS_(noexcept, C*)
BASE_BIND_METHOD_TRAITS_(const noexcept, const C*)
#undef BASE_BIND_METHOD_TRAITS_

template <typename Method>
struct CallOperatorTraits;
// The closure class C is left out of the parameters, because the functor itself is stored and
// called, not bound as a receiver.
#define BASE_BIND_CALL_OP_TRAITS_(quals)                  \
  template <typename R, typename C, typename... A>        \
  struct CallOperatorTraits<R (C::*)(A...) quals> {       \
    using Params = TypeList<A...>;                        \
    using Result = R;                                     \
  };
BASE_BIND_CALL_OP_TRAITS_()
BASE_BIND_CALL_OP_TRAITS_(const)
BASE_BIND_CALL_OP_TRAITS_(noexcept)
BASE_BIND_CALL_OP_TRAITS_(const noexcept)
#undef BASE_BIND_CALL_OP_TRAITS_

// Lambdas and other functors with one non-template call operator.
template <typename F>
struct FunctorTraits<F, std::void_t<decltype(&F::operator())>> {
  using Params = typename CallOperatorTraits<decltype(&F::operator())>::Params;
  using Result = typename CallOperatorTraits<decltype(&F::operator())>::Result;
  // A WeakPtr bound first to a lambda is therefore an ordinary argument: the lambda still runs
  // after the object is gone and must check the pointer itself.
  static constexpr bool kIsMethod = false;
};

// Drops the first N types of a list.
template <size_t N, typename List>
struct DropTypes;
template <typename... T>
struct DropTypes<0, TypeList<T...>> {
  using Type = TypeList<T...>;
};
// Without the N > 0 constraint, a drop of 0 from a non-empty list would match both specializations
// and be ambiguous. Dropping 1 from C*, int recurses once and leaves int.
template <size_t N, typename H, typename... T>
  requires(N > 0)
struct DropTypes<N, TypeList<H, T...>> {
  using Type = typename DropTypes<N - 1, TypeList<T...>>::Type;
};

template <typename R, typename List>
struct MakeRunType;
template <typename R, typename... A>
struct MakeRunType<R, TypeList<A...>> {
  using Type = R(A...);
};

template <typename T>
struct ParamCount;
template <typename... T>
struct ParamCount<TypeList<T...>> {
  static constexpr size_t value = sizeof...(T);
};

// Works out what is left for the caller to pass. For void (C::*)(int, bool) bound to a receiver
// and 5, the parameters are C*, int, bool; dropping two leaves void(bool).
template <typename Functor, typename... Bound>
struct UnboundRunTypeImpl {
  using Traits = FunctorTraits<std::decay_t<Functor>>;
  static_assert(sizeof...(Bound) <= ParamCount<typename Traits::Params>::value,
                "more bound arguments than the function takes");
  using Type = typename MakeRunType<
      typename Traits::Result,
      typename DropTypes<sizeof...(Bound), typename Traits::Params>::Type>::Type;
};

template <typename T>
struct IsWeakPtr : std::false_type {};
template <typename T>
struct IsWeakPtr<WeakPtr<T>> : std::true_type {};

template <typename T>
struct IsUnretained : std::false_type {};
template <typename T>
struct IsUnretained<UnretainedWrapper<T>> : std::true_type {};

// decltype(auto) keeps the value category of what comes in: a once-run passes rvalues that can be
// moved from, a repeating run const lvalues. Only the Unretained wrapper is replaced, by the
// pointer it holds.
template <typename T>
decltype(auto) UnwrapArg(T&& v) {
  if constexpr (IsUnretained<std::decay_t<T>>::value)
    return v.get();
  else
    return std::forward<T>(v);
}

// Owns the functor and the bound arguments as values. The private destructor rules out stack
// instances and direct deletes; destruction goes through the base class.
template <typename Functor, typename... Bound>
class BindState final : public BindStateBase {
 public:
  template <typename F, typename... B>
  explicit BindState(F&& f, B&&... b) : functor_(std::forward<F>(f)), bound_(std::forward<B>(b)...) {}

  // The size test must be an if constexpr of its own, since asking for element 0 of an empty tuple
  // does not compile.
  static constexpr bool kWeakReceiver = [] {
    if constexpr (sizeof...(Bound) > 0)
      return FunctorTraits<Functor>::kIsMethod &&
             IsWeakPtr<std::tuple_element_t<0, std::tuple<Bound...>>>::value;
    else
      return false;
  }();

  // Can turn true only for a method bound to a WeakPtr, once that pointer tests false; other
  // callbacks always report false.
  bool IsCancelled() const override {
    if constexpr (kWeakReceiver)
      return !std::get<0>(bound_);
    else
      return false;
  }

  Functor functor_;
  std::tuple<Bound...> bound_;

 private:
  ~BindState() override = default;
};

// Recovers the concrete state from the base pointer with an unchecked cast, so an invoker must be
// paired with the very State type it was instantiated for, as BindOnce and BindRepeating do.
template <typename State, typename R, typename... Unbound>
struct Invoker<State, R(Unbound...)> {
  // Moves the functor and arguments out, which lets move-only values reach by-value parameters.
  // The state is left moved-from and must not be run again.
  static R RunOnce(BindStateBase* base, Unbound&&... unbound) {
    State* s = static_cast<State*>(base);
    return Call(std::move(s->functor_), std::move(s->bound_),
                std::make_index_sequence<std::tuple_size_v<decltype(s->bound_)>>(),
                std::forward<Unbound>(unbound)...);
  }
  // Bound arguments are passed as const, so each run starts from the same values and a target
  // taking a non-const reference to one does not compile. The functor is not const, so a mutable
  // lambda keeps its changes between runs.
  static R RunRepeating(BindStateBase* base, Unbound&&... unbound) {
    State* s = static_cast<State*>(base);
    return Call(s->functor_, std::as_const(s->bound_),
                std::make_index_sequence<std::tuple_size_v<decltype(s->bound_)>>(),
                std::forward<Unbound>(unbound)...);
  }

 private:
  // Forwarding the tuple once per index is sound, because each std::get takes a different element.
  template <typename F, typename Tuple, size_t... I>
  static R Call(F&& f, Tuple&& bound, std::index_sequence<I...>, Unbound&&... unbound) {
    if constexpr (State::kWeakReceiver) {
      static_assert(std::is_void_v<R>, "a weak-bound call must return void: it may be skipped");
      auto* receiver = std::get<0>(bound).get();
      if (!receiver) return;
      // One index fewer, as the receiver in slot 0 is passed separately; CallWeak adds 1 to each.
      // With a WeakPtr and 5 bound, the sequence is just 0 and reads slot 1.
      CallWeak(std::forward<F>(f), receiver, std::forward<Tuple>(bound),
               std::make_index_sequence<sizeof...(I) - 1>(), std::forward<Unbound>(unbound)...);
    } else {
      return std::invoke(std::forward<F>(f), UnwrapArg(std::get<I>(std::forward<Tuple>(bound)))...,
                         std::forward<Unbound>(unbound)...);
    }
  }
  template <typename F, typename Receiver, typename Tuple, size_t... I>
  static void CallWeak(F&& f, Receiver* receiver, Tuple&& bound, std::index_sequence<I...>,
                       Unbound&&... unbound) {
    std::invoke(std::forward<F>(f), receiver,
                UnwrapArg(std::get<I + 1>(std::forward<Tuple>(bound)))...,
                std::forward<Unbound>(unbound)...);
  }
};

template <typename Functor, typename... Args>
using UnboundRunType = typename UnboundRunTypeImpl<Functor, Args...>::Type;

// Decay decides what is stored: references become copies, functions become pointers, and a string
// literal is kept as a const char*, not as its characters.
template <typename Functor, typename... Args>
using BindStateFor = BindState<std::decay_t<Functor>, std::decay_t<Args>...>;

}  // namespace internal

// The run type is computed from the arguments as passed, the state from their decayed types; the
// callback receives the new state together with its matching RunOnce.
template <typename Functor, typename... Args>
OnceCallback<internal::UnboundRunType<Functor, Args...>> BindOnce(Functor&& functor,
                                                                 Args&&... args) {
  using State = internal::BindStateFor<Functor, Args...>;
  using RunType = internal::UnboundRunType<Functor, Args...>;
  return OnceCallback<RunType>(
      new State(std::forward<Functor>(functor), std::forward<Args>(args)...),
      &internal::Invoker<State, RunType>::RunOnce);
}

// Builds the same state type as BindOnce; only the invoker differs, and it leaves the stored
// arguments in place for the next run.
template <typename Functor, typename... Args>
RepeatingCallback<internal::UnboundRunType<Functor, Args...>> BindRepeating(Functor&& functor,
                                                                           Args&&... args) {
  using State = internal::BindStateFor<Functor, Args...>;
  using RunType = internal::UnboundRunType<Functor, Args...>;
  return RepeatingCallback<RunType>(
      new State(std::forward<Functor>(functor), std::forward<Args>(args)...),
      &internal::Invoker<State, RunType>::RunRepeating);
}

template <typename Functor, typename... Args>
RepeatingCallback<internal::UnboundRunType<Functor, Args...>> Bind(Functor&& functor,
                                                                  Args&&... args) {
  return BindRepeating(std::forward<Functor>(functor), std::forward<Args>(args)...);
}

}  // namespace base

#endif  // BASE_BIND_H_
