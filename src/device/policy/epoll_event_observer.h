// Observer of readiness events on a Tolm descriptor, called by the policy
// poller on its own thread.
#ifndef DEVICE_POLICY_EPOLL_EVENT_OBSERVER_H_
#define DEVICE_POLICY_EPOLL_EVENT_OBSERVER_H_

#include <cstdint>

namespace oxa {

class EpollEventObserver {
 public:
  virtual void OnEpollEvent(int32_t fd, uint32_t events) = 0;
  virtual ~EpollEventObserver() = default;
};

}  // namespace oxa

#endif  // DEVICE_POLICY_EPOLL_EVENT_OBSERVER_H_
