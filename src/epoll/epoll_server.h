// EpollServer: epoll-style one-shot readiness events over poll(2) for every
// real UDP socket, all on the receive thread. Public operations post their
// work there; posts from other threads also wake the current poll through
// an eventfd, so they never wait out the poll's time-out.
#ifndef EPOLL_EPOLL_SERVER_H_
#define EPOLL_EPOLL_SERVER_H_

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

#include "base/callback.h"
#include "base/location.h"
#include "platform/sockets.h"
#include "platform/wakeup_event.h"

namespace base {
class MessageLoop;
}

namespace net {

// Epoll event bits as the receivers see them.
inline constexpr uint32_t kEpollIn = 1;
inline constexpr uint32_t kEpollOut = 4;
inline constexpr uint32_t kEpollErr = 8;
inline constexpr uint32_t kEpollHup = 0x10;
inline constexpr uint32_t kEpollEt = 0x80000000u;
// What the epoll loop registers every socket with.
inline constexpr uint32_t kEpollRegisterMask = kEpollIn | kEpollOut | kEpollEt;

// Bounds how long a cycle waits; posted work wakes it earlier.
inline constexpr int kEpollWaitTimeoutMs = 1000;
// Between cycles while no socket is registered.
inline constexpr int kEpollIdleRewaitMs = 100;

struct EpollEvent {
  int32_t in_events;  // epoll bits
  int32_t out_ready;  // cleared by the receiver
};

class EpollEventCallback {
 public:
  virtual void OnEvent(int32_t fd, EpollEvent* event) = 0;
  // Never called by the server; receivers leave them empty.
  virtual void OnRegistration(int32_t /*fd*/, int32_t /*mask*/) {}
  virtual void OnModification(int32_t /*fd*/, int32_t /*mask*/) {}
  virtual void OnUnregistration(int32_t /*fd*/, bool /*replaced*/) {}
  virtual void OnShutdown(int32_t /*fd*/) {}
  virtual ~EpollEventCallback() {}
};

class EpollServer {
 public:
  // |loop| is the receive thread's loop.
  explicit EpollServer(base::MessageLoop* loop);
  virtual ~EpollServer();
  EpollServer(const EpollServer&) = delete;
  EpollServer& operator=(const EpollServer&) = delete;

  virtual void RegisterFD(int fd, EpollEventCallback* cb, uint32_t event_mask);
  virtual void UnregisterFD(int fd);
  // Unregisters |fd| and closes it with |close_fn|, both on the receive
  // thread, the one thread that reads it: no read can race the close, and
  // the number is not free for reuse while a poll may still name it. The
  // caller waits (up to 5 s); when the task is dropped unrun or the receive
  // thread does not get to it, the caller closes the socket itself, once.
  void UnregisterAndClose(int fd, int (*close_fn)(int));
  // Does nothing; the epoll loop calls it after each registration.
  virtual void RegisterFDComplete() {}
  // One wait cycle; re-posts itself.
  virtual void WaitForEventsAndExecuteCallbacks();

  // Runs |task| on the receive thread, ending its current wait when posted
  // from another thread.
  void PostTask(const base::Location& from, base::OnceClosure task) { Post(from, std::move(task)); }

  void ObserveRead(int fd);
  void ObserveWrite(int fd);
  void IgnoreRead(int fd);
  void IgnoreWrite(int fd);

  int64_t timeout_setting() const { return timeout_setting_; }
  void set_timeout_setting(int64_t value) { timeout_setting_ = value; }

  // Test views: cycles run so far, cycles that skipped poll, and the poll
  // events watched for |fd| (-1 when not registered). The last is read on
  // the receive thread through a posted task.
  int64_t cycle_count() const { return cycles_.load(); }
  int64_t idle_cycle_count() const { return idle_cycles_.load(); }
  int WatchedEventsForTest(int fd);
  int wakeup_fd() const { return wakeup_.fd(); }
  // On the receive thread only: the number of |fd|'s current registration
  // (registrations are numbered from 1 as they are made), 0 for none.
  uint64_t RegistrationSerialForTest(int fd);

 private:
  struct Registration {
    int fd;
    short events;  // POLLIN/POLLOUT
    EpollEventCallback* cb;
    uint64_t serial;
  };

  void Post(const base::Location& from, base::OnceClosure task);
  void DoRegister(int fd, EpollEventCallback* cb, uint32_t mask);
  void DoUnregister(int fd);
  void ChangeInterest(int fd, short bit, bool add, const char* text);
  void Dispatch(pollfd* fds, size_t count, int ready);

  int64_t timeout_setting_ = 1000000000;
  base::MessageLoop* loop_;
  std::unordered_map<int, Registration> table_;
  std::shared_mutex table_lock_;
  platform::WakeupEvent wakeup_;
  std::atomic<int64_t> cycles_{0};
  std::atomic<int64_t> idle_cycles_{0};
  uint64_t next_serial_ = 1;
};

}  // namespace net

#endif  // EPOLL_EPOLL_SERVER_H_
