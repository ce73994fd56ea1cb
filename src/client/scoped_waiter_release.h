// ScopedWaiterRelease: the half of a post-and-wait that travels in the
// posted task's bound state. It releases the shared waiter when it is
// destroyed, so the waiting thread returns whether the task ran or the loop
// dropped it unrun (its client gone, the loop quit).
#ifndef CLIENT_SCOPED_WAITER_RELEASE_H_
#define CLIENT_SCOPED_WAITER_RELEASE_H_

#include <memory>
#include <utility>

#include "base/sync_waiter.h"

namespace net {

class ScopedWaiterRelease {
 public:
  explicit ScopedWaiterRelease(std::shared_ptr<oxa::SyncWaiter> waiter)
      : waiter_(std::move(waiter)) {}
  ScopedWaiterRelease(ScopedWaiterRelease&& other) noexcept = default;
  ScopedWaiterRelease& operator=(ScopedWaiterRelease&&) = delete;
  ScopedWaiterRelease(const ScopedWaiterRelease&) = delete;
  ScopedWaiterRelease& operator=(const ScopedWaiterRelease&) = delete;
  ~ScopedWaiterRelease() {
    if (waiter_) waiter_->Release();
  }

 private:
  std::shared_ptr<oxa::SyncWaiter> waiter_;
};

}  // namespace net

#endif  // CLIENT_SCOPED_WAITER_RELEASE_H_
