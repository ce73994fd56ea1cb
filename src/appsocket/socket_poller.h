// Select over Tolm sockets: SockePollerSyncObject, the one-shot wait object
// of one waiting thread, and SocketPoller, a socket's readiness bits and the
// list of threads waiting on it. Every socket owns one poller over its second
// lock; readiness changes arrive on the socket's loop.
#ifndef APPSOCKET_SOCKET_POLLER_H_
#define APPSOCKET_SOCKET_POLLER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "base/named_lock.h"

namespace base {
class MessageLoop;
}

namespace net {

// Readiness status bits of a poller.
constexpr int kPollerReadable = 0x1;
constexpr int kPollerWritable = 0x2;
constexpr int kPollerReadAnnounced = 0x40;
constexpr int kPollerWriteAnnounced = 0x80;
// Request bits of a waiter: level (while ready) and edge (once per
// transition to ready).
constexpr int kPollWatchRead = 0x8;
constexpr int kPollWatchWrite = 0x10;
constexpr int kPollWatchReadEdge = 0x100;
constexpr int kPollWatchWriteEdge = 0x200;
// Types of UpdateReadWriteStatus.
constexpr int kPollerTypeRead = 1;
constexpr int kPollerTypeWrite = 2;

class SockePollerSyncObject {
 public:
  using Clock = std::chrono::steady_clock;

  // timeout_ms: -1 waits without limit, 0 or below does not wait.
  SockePollerSyncObject(base::MessageLoop* loop, int timeout_ms);
  SockePollerSyncObject(const SockePollerSyncObject&) = delete;
  SockePollerSyncObject& operator=(const SockePollerSyncObject&) = delete;

  void Signal();
  // Waits by the time-out given at construction: 1 when signalled (time-out
  // -1 only), else 0. The signal is consumed.
  int Wait();
  // Waits until signalled or |deadline| (monotonic); true when signalled.
  // The signal is consumed.
  bool WaitUntil(Clock::time_point deadline);
  // Waits until signalled, without limit.
  void WaitSignalled();

  base::MessageLoop* loop() const { return loop_; }
  int timeout_ms() const { return timeout_ms_; }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  base::MessageLoop* const loop_;
  const int timeout_ms_;
  bool signalled_ = false;
};

class SocketPoller {
 public:
  // |lock| is the owning socket's; it outlives the poller.
  explicit SocketPoller(oxa::NamedLock& lock) : lock_(lock) {}
  SocketPoller(const SocketPoller&) = delete;
  SocketPoller& operator=(const SocketPoller&) = delete;

  // 1 when the socket is already ready for |bits| (the poller is then
  // signalled), 0 when registered to wait, -1 when already registered.
  int AddSyncPoller(SockePollerSyncObject* poller, int bits);
  // 1 when the poller was registered.
  int RemoveSyncPoller(SockePollerSyncObject* poller);
  // Signals the first poller waiting on |loop|; 1 when there was one.
  int CancelPoller(base::MessageLoop* loop);
  // Signals every registered poller (the socket's descriptor was closed).
  void WakeAllPollers();
  // type kPollerTypeRead or kPollerTypeWrite, readiness on or off.
  void UpdateReadWriteStatus(int type, bool on);
  // The status bits (kPollerReadable, kPollerWritable and the announced
  // bits).
  int GetStatus();

  // Whether a waiter with |bits| is ready under |status|.
  static bool Match(int status, int bits);

 private:
  oxa::NamedLock& lock_;
  int status_ = 0;  // guarded by lock_
  std::vector<std::pair<int, SockePollerSyncObject*>> pollers_;  // guarded by lock_
};

}  // namespace net

#endif  // APPSOCKET_SOCKET_POLLER_H_
