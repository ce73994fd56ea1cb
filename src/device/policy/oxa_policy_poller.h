// The policy poller: waits on the Tolm epoll calls for policy sockets to
// become readable and calls the observer registered for the ready socket.
// One instance per process runs its wait cycles on module 8
// ("oxad_policy_synchor_recv_thread") for the life of the process.
#ifndef DEVICE_POLICY_OXA_POLICY_POLLER_H_
#define DEVICE_POLICY_OXA_POLICY_POLLER_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/message_loop.h"
#include "device/policy/epoll_event_observer.h"
#include "engine/util/tolm_socket_calls.h"

namespace oxa {

// Records taken by one wait.
constexpr int kPolicyPollerMaxEvents = 200;

class OxaPolicyPoller {
 public:
  // The process-wide poller on module 8, created and started on first use
  // (module threads must be running) and never destroyed.
  static OxaPolicyPoller* GetInstance();

  // A poller whose cycles run on |runner|, waiting at most |wait_timeout_ms|
  // per cycle. The process uses GetInstance(); tests build their own. The
  // runner's thread must have stopped before the poller is destroyed.
  OxaPolicyPoller(std::shared_ptr<base::SingleThreadTaskRunner> runner, int32_t wait_timeout_ms);
  virtual ~OxaPolicyPoller();
  OxaPolicyPoller(const OxaPolicyPoller&) = delete;
  OxaPolicyPoller& operator=(const OxaPolicyPoller&) = delete;

  // Creates the epoll descriptor and posts the first cycle. False (logged)
  // when the descriptor cannot be created: no cycle runs then.
  bool Start();

  // Registers |observer| for readable events on |fd| (an existing observer
  // of |fd| stays). Returns the epoll add's result, 0 on success.
  virtual int AddObserver(int32_t fd, EpollEventObserver* observer);
  // Unregisters |fd|'s observer. On return no call of it runs or starts
  // (unless called from inside that very call). Returns the epoll delete's
  // result, 0 on success.
  virtual int RemoveObserver(int32_t fd);

  int32_t epfd() const { return epfd_; }
  int32_t wait_timeout_ms() const { return wait_timeout_ms_; }

 private:
  void Poll();
  void DispatchEpollEvent(int32_t fd, uint32_t events);
  void PostPoll(int32_t delay_ms);

  const std::shared_ptr<base::SingleThreadTaskRunner> runner_;
  const int32_t wait_timeout_ms_;
  int32_t epfd_ = 0;

  // Guards the observer map and the running dispatch.
  std::mutex mutex_;
  std::condition_variable dispatch_done_;
  std::map<int32_t, EpollEventObserver*> observers_;
  int32_t dispatching_fd_ = -1;
  std::thread::id dispatch_thread_;
};

}  // namespace oxa

#endif  // DEVICE_POLICY_OXA_POLICY_POLLER_H_
