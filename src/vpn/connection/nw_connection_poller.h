// The readiness source of the VPN tunnel's Tolm connections: one Tolm epoll
// instance, one thread ("vpn conn poller") waiting on it without time-out,
// and the map from descriptor to connection through which each event is
// dispatched. The instance cannot exist before the device is Running, so a
// bootstrap thread ("vpn conn poller init") checks once a second first.
//
// Interest is one-shot by convention: a handler first removes the interest
// that fired and its connection re-arms what it still needs.
#ifndef VPN_CONNECTION_NW_CONNECTION_POLLER_H_
#define VPN_CONNECTION_NW_CONNECTION_POLLER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/time.h"
#include "base/waitable_event.h"

namespace net {

class NWTCPConnectionManager;
class NWConnectionPoller;

// The creator's opaque handle, handed back with every callback.
using NwContext = std::shared_ptr<void>;

constexpr uint32_t kNwEpollIn = 0x1;
constexpr uint32_t kNwEpollOut = 0x4;
constexpr uint32_t kNwEpollErr = 0x8;
constexpr uint32_t kNwEpollHup = 0x10;
constexpr uint32_t kNwEpollRdHup = 0x2000;
constexpr uint32_t kNwReadInterest = kNwEpollIn | kNwEpollRdHup;
constexpr uint32_t kNwWriteInterest = kNwEpollOut;
constexpr uint32_t kNwErrorBits = kNwEpollErr | kNwEpollHup | kNwEpollRdHup;
constexpr int kNwPollerMaxEvents = 1024;

// The base of every poller-driven connection; always owned by shared
// reference (it hands shared references of itself to the poller).
class NWConnection : public std::enable_shared_from_this<NWConnection> {
 public:
  NWConnection(NWTCPConnectionManager* manager, NWConnectionPoller* poller)
      : manager_(manager), poller_(poller) {}
  virtual ~NWConnection() = default;
  NWConnection(const NWConnection&) = delete;
  NWConnection& operator=(const NWConnection&) = delete;

  virtual void OnCanRead() = 0;
  virtual void OnCanWrite() = 0;
  virtual void OnDisConnected() = 0;
  // An error or hang-up bit, after OnCanRead when the event was also
  // readable. By default the connection ends at once.
  virtual void OnPollError() { OnDisConnected(); }

  int fd() const { return fd_.load(std::memory_order_acquire); }
  // Set before the connection is shared; kept until the destructor.
  void set_delegate_context(NwContext context) { delegate_context_ = std::move(context); }
  const NwContext& delegate_context() const { return delegate_context_; }

 protected:
  // Opens a non-blocking proxy-domain socket (stream when |tcp|) bound to
  // the device's host id, naming its one application server's proxy, into
  // |fd| (-1 when the socket could not be made). False when the poller or
  // the device is not ready. |who| heads the lines.
  bool OpenProxySocket(bool tcp, const char* who, int* fd);

  NwContext delegate_context_;
  std::atomic<int> fd_{-1};
  NWTCPConnectionManager* const manager_;
  NWConnectionPoller* const poller_;
};

class NWConnectionPoller : public std::enable_shared_from_this<NWConnectionPoller> {
 public:
  // Starts the bootstrap thread. The threads hold the poller alive.
  static std::shared_ptr<NWConnectionPoller> Create();
  ~NWConnectionPoller();

  bool IsInitialized() const { return epoll_fd_.load(std::memory_order_acquire) >= 0; }

  void DoObserveRead(int fd, std::shared_ptr<NWConnection> connection);
  void DoObserveWrite(int fd, std::shared_ptr<NWConnection> connection);
  void DoIgnoreReadWithoutRePoll(int fd);
  void DoIgnoreWriteWithoutRePoll(int fd);
  void DoIgnoreAllEvent(int fd);

  // Tests: the descriptors registered and the connections remembered.
  size_t observed_count() const;
  size_t connection_count() const;
  // Tests: the bootstrap's checks so far and the waits begun.
  int64_t bootstrap_checks() const { return bootstrap_checks_.load(); }
  int64_t wait_count() const { return wait_count_.load(); }
  // Tests: the bootstrap checks again now instead of at its next second.
  void WakeBootstrapForTesting() { bootstrap_wake_.Signal(); }
  // Tests: true once the epoll instance exists, within |timeout|.
  bool WaitInitializedForTesting(base::TimeDelta timeout);
  // Tests: the threads end (the wait is cancelled) within |timeout|; the
  // poller is unusable afterwards.
  bool StopForTesting(base::TimeDelta timeout);
  // Tests: the period between the bootstrap's checks.
  static void SetBootstrapPeriodForTesting(base::TimeDelta period);

 private:
  NWConnectionPoller() = default;
  // A detached thread running |body| that holds the poller alive.
  bool StartThread(void (NWConnectionPoller::*body)(), const char* name);
  void StartBootstrap();
  void Initialize();
  void EPollThreadFunc();
  void ProcessEpollEvent(uint32_t events, int fd);
  // After a failed wait: the instance is closed and every connection ends.
  void ResetAfterWaitFailure(int error);
  void TolmEpollCtrl(int fd, uint32_t events, int operation);
  void AddInterest(int fd, uint32_t bits, std::shared_ptr<NWConnection> connection,
                   const char* found_line, const char* not_found_line);
  void RemoveInterest(int fd, uint32_t bits);

  void AddConnection(int fd, std::shared_ptr<NWConnection> connection);
  void RemoveConnection(int fd);
  std::shared_ptr<NWConnection> GetConnection(int fd);

  std::atomic<int> epoll_fd_{-1};
  mutable std::mutex events_lock_;
  std::unordered_map<int, uint32_t> observed_events_;  // guarded by events_lock_
  mutable std::mutex connections_lock_;
  std::unordered_map<int, std::shared_ptr<NWConnection>> connections_;  // connections_lock_
  base::WaitableEvent bootstrap_wake_{base::WaitableEvent::ResetPolicy::AUTOMATIC};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> restarting_{false};
  // For the tests' waits: signalled when the instance exists, and when the
  // last of the poller's threads ends.
  base::WaitableEvent initialized_;
  std::atomic<int> live_threads_{0};
  base::WaitableEvent threads_done_;
  std::atomic<int64_t> bootstrap_checks_{0};
  std::atomic<int64_t> wait_count_{0};
};

}  // namespace net

#endif  // VPN_CONNECTION_NW_CONNECTION_POLLER_H_
