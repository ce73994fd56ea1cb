/*
 * Runs a self-renewing wait cycle on the runner: each Poll takes one batch of ready records,
 * recovers the descriptor stored in each, and passes readable ones to the observer registered for
 * it. The observer map and the mark of the call in progress share one mutex, which is what lets
 * RemoveObserver promise that no call is still running when it returns. Start has to succeed
 * before observers can be added, since an epoll descriptor of 0 stands for none.
 */
#include "device/policy/oxa_policy_poller.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/time.h"
#include "engine/module_thread_manager.h"
#include "engine/registered_parameters.h"
#include "engine/util/tolm_socket_calls.h"

namespace oxa {
namespace {

// The descriptor travels in the first bytes of the record's data, and Poll copies it back out the
// same way, so both ends must change together.
TolmEpollEvent MakeRecord(uint32_t events, int32_t fd) {
  TolmEpollEvent record{};
  record.events = events;
  std::memcpy(record.data, &fd, sizeof(fd));
  return record;
}

}  // namespace

// The static's initialiser runs once even when several threads make the first call together. If
// Start fails the poller is still returned, and AddObserver then answers -1.
OxaPolicyPoller* OxaPolicyPoller::GetInstance() {
  static OxaPolicyPoller* const p_poller = [] {
    auto* poller =
        new OxaPolicyPoller(GetModuleTaskRunner(MODULE_OXAD_POLICY_SYNCHOR_RECV),
                            param::oxa_policy_poller_WaitTimeout().value());
    poller->Start();
    return poller;
  }();
  return p_poller;
}

OxaPolicyPoller::OxaPolicyPoller(std::shared_ptr<base::SingleThreadTaskRunner> runner,
                                 int32_t wait_timeout_ms)
    : runner_(std::move(runner)), wait_timeout_ms_(wait_timeout_ms) {}

OxaPolicyPoller::~OxaPolicyPoller() {
  if (epfd_ > 0) tolm_close(epfd_);
}

bool OxaPolicyPoller::Start() {
  CHECK(runner_) << "the policy poller needs its loop";
  int fd = tolm_epoll_create(1);
  if (fd <= 0) {
    LOG(ERROR) << "oxa::OxaPolicyPoller::Start tolm_epoll_create failed, ret: " << fd
               << " errno: " << errno;
    return false;
  }
  // Set before the first cycle is posted, because Poll reads it on the runner's thread.
  epfd_ = fd;
  PostPoll(0);
  LOG(INFO) << "oxa::OxaPolicyPoller::Start" << " epfd: " << epfd_ << " this: " << this;
  return true;
}

int OxaPolicyPoller::AddObserver(int32_t fd, EpollEventObserver* observer) {
  LOG(INFO) << "oxa::OxaPolicyPoller::AddObserver" << " fd: " << fd << " observer: " << observer
            << " this: " << this;
  // A poller without its descriptor refuses instead of ending the process:
  // the caller then runs without policy sync.
  if (epfd_ <= 0) {
    LOG(ERROR) << "oxa::OxaPolicyPoller::AddObserver no epoll descriptor, fd: " << fd;
    errno = EBADF;
    return -1;
  }
  {
    // The observer enters the map before the epoll add: an event can be dispatched before this
    // method returns, and it would find nobody to call if the order were reversed.
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.emplace(fd, observer);
  }
  TolmEpollEvent record = MakeRecord(kTolmEpollIn | kTolmEpollEt, fd);
  int ret = tolm_epoll_ctl(epfd_, kTolmEpollCtlAdd, fd, &record);
  LOG(INFO) << " TolmEpollCtl ret: " << ret << " fd: " << fd;
  return ret;
}

int OxaPolicyPoller::RemoveObserver(int32_t fd) {
  LOG(INFO) << "oxa::OxaPolicyPoller::RemoveObserver" << " fd: " << fd;
  std::unique_lock<std::mutex> lock(mutex_);
  // Erased first, so that a record already taken by Poll finds no observer from here on.
  observers_.erase(fd);
  lock.unlock();
  int ret = -1;
  if (epfd_ > 0) {
    TolmEpollEvent record = MakeRecord(kTolmEpollIn, fd);
    ret = tolm_epoll_ctl(epfd_, kTolmEpollCtlDel, fd, &record);
  } else {
    errno = EBADF;
  }
  LOG(INFO) << "TolmEpollCtl ret: " << ret << " fd: " << fd;
  // A dispatch that found the observer before the erase may still be in
  // its call; the caller may destroy the observer once this returns.
  lock.lock();
  // With a call for fd 7 running, another thread removing 7 waits here, while one removing 9
  // passes at once. The dispatching thread skips the wait, as it would be waiting for itself.
  if (dispatch_thread_ != std::this_thread::get_id())
    dispatch_done_.wait(lock, [&] { return dispatching_fd_ != fd; });
  return ret;
}

// The task holds a plain pointer to the poller, hence the rule that the runner's thread stops
// before destruction.
void OxaPolicyPoller::PostPoll(int32_t delay_ms) {
  runner_->PostDelayedTask(
      FROM_HERE, base::BindOnce([](OxaPolicyPoller* self) { self->Poll(); }, this),
      base::TimeDelta::FromMilliseconds(delay_ms));
}

// Posts its successor instead of looping, which gives other tasks on the runner a turn between
// waits.
void OxaPolicyPoller::Poll() {
  tolm_epoll_prepare_wait(epfd_);
  TolmEpollEvent records[kPolicyPollerMaxEvents];
  int n = tolm_epoll_wait(epfd_, records, kPolicyPollerMaxEvents, wait_timeout_ms_);
  LOG(INFO) << "oxa::OxaPolicyPoller::Poll" << " TolmEpollWait n: " << n;
  for (int i = 0; i < n && i < kPolicyPollerMaxEvents; ++i) {
    int32_t fd = 0;
    std::memcpy(&fd, records[i].data, sizeof(fd));
    uint32_t events = records[i].events;
    if (events & kTolmEpollIn) {
      DispatchEpollEvent(fd, events);
    } else {
      LOG(WARNING) << "unknown fd or event, fd: " << fd << " event: " << std::hex << events;
    }
  }
  // A wait that failed at once would spin; the next cycle comes one wait
  // time-out later instead.
  PostPoll(n < 0 ? wait_timeout_ms_ : 0);
}

void OxaPolicyPoller::DispatchEpollEvent(int32_t fd, uint32_t events) {
  EpollEventObserver* observer = nullptr;
  {
    // Lookup and mark share one lock: RemoveObserver either erases before the lookup or sees the
    // mark and waits.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = observers_.find(fd);
    if (it != observers_.end()) {
      observer = it->second;
      dispatching_fd_ = fd;
      dispatch_thread_ = std::this_thread::get_id();
    }
  }
  if (observer) {
    // Called without the mutex, so the observer may itself add or remove observers.
    observer->OnEpollEvent(fd, events);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dispatching_fd_ = -1;
      dispatch_thread_ = std::thread::id();
    }
    dispatch_done_.notify_all();
  }
  LOG(INFO) << "oxa::OxaPolicyPoller::DispatchEpollEvent" << " fd: " << fd << " events: "
            << std::hex << events;
}

}  // namespace oxa
