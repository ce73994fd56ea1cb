// AsynCall's body (included by tcp_stream_socket.h).
#ifndef VPN_TUNNEL_ASYN_CALL_H_
#define VPN_TUNNEL_ASYN_CALL_H_

#include <memory>
#include <tuple>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/message_loop.h"

namespace net {

// Posts a method call to a task runner while holding the target only weakly, so a queued task
// neither keeps the target alive nor runs after its destruction. Arguments are copied or moved
// into the task at once. The overload for a MessageLoop forwards to this one, and a null runner or
// loop drops the call silently.
template <typename T, typename... Params, typename... Args>
void AsynCall(const std::shared_ptr<base::SingleThreadTaskRunner>& runner,
              std::weak_ptr<T> target, void (T::*method)(Params...), Args&&... args) {
  if (!runner) return;
  using Bound = std::tuple<std::decay_t<Args>...>;
  runner->PostTask(FROM_HERE,
                 base::BindOnce(
                     [](std::weak_ptr<T> weak, void (T::*m)(Params...), Bound bound) {
                       std::shared_ptr<T> self = weak.lock();
                       if (!self) return;
                       // Arguments arrive as lvalues, so by-value parameters receive copies.
                       std::apply([&](auto&... a) { ((*self).*m)(a...); }, bound);
                     },
                     std::move(target), method, Bound(std::forward<Args>(args)...)));
}

template <typename T, typename... Params, typename... Args>
void AsynCall(base::MessageLoop* loop, std::weak_ptr<T> target, void (T::*method)(Params...),
              Args&&... args) {
  // Reads the loop itself, which must still exist; a caller that may outlive it passes the runner.
  if (!loop) return;
  AsynCall(loop->task_runner(), std::move(target), method, std::forward<Args>(args)...);
}

}  // namespace net

#endif  // VPN_TUNNEL_ASYN_CALL_H_
