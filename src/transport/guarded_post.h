// Posting across threads for the socket system's parts: the task holds its
// target's life by weak reference and does nothing once the target is gone,
// so a socket system may be released while the loops keep running.
#ifndef TRANSPORT_GUARDED_POST_H_
#define TRANSPORT_GUARDED_POST_H_

#include <functional>
#include <memory>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/message_loop.h"
#include "base/time.h"

namespace net {

// False when |runner| is null or its loop has quit.
inline bool PostGuarded(const std::shared_ptr<base::SingleThreadTaskRunner>& runner,
                        std::weak_ptr<const void> life, std::function<void()> task,
                        base::TimeDelta delay = base::TimeDelta()) {
  if (runner == nullptr) return false;
  auto body = base::BindOnce(
      [](const std::weak_ptr<const void>& alive, const std::function<void()>& work) {
        if (auto keep = alive.lock()) work();
      },
      std::move(life), std::move(task));
  if (!delay.is_zero()) return runner->PostDelayedTask(FROM_HERE, std::move(body), delay);
  return runner->PostTask(FROM_HERE, std::move(body));
}

inline std::shared_ptr<base::SingleThreadTaskRunner> RunnerOf(base::MessageLoop* loop) {
  return loop != nullptr ? loop->task_runner() : nullptr;
}

}  // namespace net

#endif  // TRANSPORT_GUARDED_POST_H_
