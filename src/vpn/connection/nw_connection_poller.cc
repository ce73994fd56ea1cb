/*
 * Runs an epoll instance on background threads and hands its events to the connections registered
 * by descriptor. A bootstrap thread checks periodically until the device runs and an instance can
 * be created, then starts the wait thread and ends. Interest calls from connections update two
 * tables, descriptor to connection and descriptor to event mask, each under its own lock, and no
 * method here holds both locks at once. When a wait fails, the instance is closed, its connections
 * are told they are disconnected, and a new bootstrap begins.
 */
#include "vpn/connection/nw_connection_poller.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/bind.h"
#include "base/platform_thread.h"
#include "engine/util/tolm_socket_calls.h"
#include "vpn/connection/nw_tcp_log.h"
#include "vpn/connection/vpn_device_info.h"

namespace net {

namespace {

std::atomic<int64_t> g_bootstrap_period_ms{1000};

// " EPOLLIN EPOLLOUT ..." for the bits set, in the log's order.
struct EventNames {
  // Each pointer is a string literal, empty when its bit is clear, so nothing is owned and all
  // five can be printed unchecked.
  explicit EventNames(uint32_t events)
      : in(events & kNwEpollIn ? "EPOLLIN " : ""),
        out(events & kNwEpollOut ? "EPOLLOUT " : ""),
        hup(events & kNwEpollHup ? "EPOLLHUP " : ""),
        rdhup(events & kNwEpollRdHup ? "EPOLLRDHUP " : ""),
        err(events & kNwEpollErr ? "EPOLLERR " : "") {}
  const char* in;
  const char* out;
  const char* hup;
  const char* rdhup;
  const char* err;
};

}  // namespace

std::shared_ptr<NWConnectionPoller> NWConnectionPoller::Create() {
  std::shared_ptr<NWConnectionPoller> poller(new NWConnectionPoller);
  // Started here and not in a constructor, because StartThread calls shared_from_this, which needs
  // an owning shared_ptr to exist already.
  poller->StartBootstrap();
  return poller;
}

// Each thread holds a shared reference while its body runs, so destruction cannot overlap a wait
// on the descriptor.
NWConnectionPoller::~NWConnectionPoller() {
  const int fd = epoll_fd_.load();
  if (fd > 0) tolm_epoll_close(fd);
}

void NWConnectionPoller::SetBootstrapPeriodForTesting(base::TimeDelta period) {
  g_bootstrap_period_ms.store(period.InMilliseconds());
}

bool NWConnectionPoller::StartThread(void (NWConnectionPoller::*body)(), const char* name) {
  // Counted before the thread exists. When Initialize starts the wait thread the count goes 1, 2,
  // then 1 as the bootstrap ends, so threads_done_ is not signalled during the handover.
  live_threads_.fetch_add(1);
  threads_done_.Reset();
  std::shared_ptr<NWConnectionPoller> self = shared_from_this();
  const bool started = base::PlatformThread::CreateNonJoinable(
      0,
      base::BindOnce(
          [](std::shared_ptr<NWConnectionPoller> p, void (NWConnectionPoller::*run)()) {
            ((*p).*run)();
            if (p->live_threads_.fetch_sub(1) == 1) p->threads_done_.Signal();
          },
          self, body),
      name);
  // The body will not run after a failed start, so its count is taken back here.
  if (!started && live_threads_.fetch_sub(1) == 1) threads_done_.Signal();
  return started;
}

void NWConnectionPoller::StartBootstrap() {
  StartThread(&NWConnectionPoller::Initialize, "vpn conn poller init");
}

bool NWConnectionPoller::WaitInitializedForTesting(base::TimeDelta timeout) {
  return initialized_.TimedWait(timeout);
}

bool NWConnectionPoller::StopForTesting(base::TimeDelta timeout) {
  // Set before the two wake-ups, so that a thread they release finds the flag already true.
  stopping_.store(true);
  bootstrap_wake_.Signal();
  const int fd = epoll_fd_.load();
  if (fd >= 0) tolm_epoll_cancel_wait(fd);
  return live_threads_.load() == 0 || threads_done_.TimedWait(timeout);
}

void NWConnectionPoller::Initialize() {
  NW_DEBUG_LOG << "NWConnectionPoller::Initialize";
  bool create_failure_logged = false;
  // After a failed wait the next instance comes a period later at the
  // earliest, so a failing epoll never spins.
  if (restarting_.exchange(false)) {
    // StopForTesting signals this event, which cuts the pause short; the loop below then sees
    // stopping_ and returns.
    bootstrap_wake_.TimedWait(base::TimeDelta::FromMilliseconds(g_bootstrap_period_ms.load()));
  }
  for (;;) {
    if (stopping_.load()) return;
    bootstrap_checks_.fetch_add(1);
    if (GetVpnDeviceInfo()->IsDeviceRunning()) {
      const int fd = tolm_epoll_create(1);
      if (fd >= 0) {
        // The release store pairs with the acquire loads in EPollThreadFunc and TolmEpollCtrl.
        epoll_fd_.store(fd, std::memory_order_release);
        break;
      }
      if (!create_failure_logged) {
        // Saved first, since the logging calls may themselves change errno.
        const int error = errno;
        NW_LOG << "NWConnectionPoller::Initialize, tolm_epoll_create failed, errno=" << error
               << ", error=" << strerror(error);
        // Creation is retried every period, but its failure is logged once per bootstrap run.
        create_failure_logged = true;
      }
    } else {
      NW_DEBUG_LOG << "NWConnectionPoller::Initialize Epoll Init failed, wait for retry";
    }
    bootstrap_wake_.TimedWait(base::TimeDelta::FromMilliseconds(g_bootstrap_period_ms.load()));
  }
  initialized_.Signal();
  if (!StartThread(&NWConnectionPoller::EPollThreadFunc, "vpn conn poller")) {
    // Without a wait thread the instance is useless, so it is torn down as after a failed wait and
    // the bootstrap starts over; EAGAIN only feeds the log line.
    ResetAfterWaitFailure(EAGAIN);
    return;
  }
  NW_DEBUG_LOG << "NWConnectionPoller::Initialize Epoll init success";
}

void NWConnectionPoller::EPollThreadFunc() {
  NW_DEBUG_LOG << "NWTCPConnectionPoller::EPollThreadFunc";
  std::vector<oxa::TolmEpollEvent> events(kNwPollerMaxEvents);
  // Read once: this thread serves a single instance, and a replacement instance gets a thread of
  // its own.
  const int epoll_fd = epoll_fd_.load(std::memory_order_acquire);
  for (;;) {
    if (stopping_.load()) return;
    NW_DEBUG_LOG << "NWTCPConnectionPoller::EPollThreadFunc, count: " << wait_count_.load();
    wait_count_.fetch_add(1);
    tolm_epoll_prepare_wait(epoll_fd);
    const int n = tolm_epoll_wait(epoll_fd, events.data(), kNwPollerMaxEvents, -1);
    if (n < 0) {
      const int error = errno;
      // An interrupted wait is no failure of the instance, so the loop simply waits again.
      if (error == EINTR) continue;
      // During a stop, a failed wait ends the thread without disconnecting connections or starting
      // another bootstrap.
      if (stopping_.load()) return;
      ResetAfterWaitFailure(error);
      return;
    }
    for (int i = 0; i < n && i < kNwPollerMaxEvents; ++i) {
      int fd;
      // The descriptor travels as raw bytes in the event's data, where TolmEpollCtrl put it.
      memcpy(&fd, events[i].data, sizeof(fd));
      ProcessEpollEvent(events[i].events, fd);
    }
  }
}

void NWConnectionPoller::ResetAfterWaitFailure(int error) {
  // Swapping in -1 before the close keeps the destructor from closing the same descriptor again.
  const int fd = epoll_fd_.exchange(-1);
  NW_LOG << "NWConnectionPoller::EPollThreadFunc, tolm_epoll_wait failed, epoll_fd=" << fd
         << ", errno=" << error << ", error=" << strerror(error)
         << "; the instance is closed and its connections end";
  if (fd >= 0) tolm_epoll_close(fd);
  initialized_.Reset();
  std::unordered_map<int, std::shared_ptr<NWConnection>> ended;
  {
    std::lock_guard<std::mutex> hold(connections_lock_);
    // The table is emptied under the lock but the callbacks run after it is released: an
    // OnDisConnected that calls back into the poller would otherwise block on a mutex its own
    // thread holds.
    ended.swap(connections_);
  }
  {
    std::lock_guard<std::mutex> hold(events_lock_);
    // The next instance knows none of these descriptors. A mask left behind would make AddInterest
    // choose a modify where an add is needed.
    observed_events_.clear();
  }
  for (auto& [conn_fd, connection] : ended) connection->OnDisConnected();
  ended.clear();
  if (stopping_.load()) return;
  // Must precede StartBootstrap, so that the new thread sees it and pauses one period before its
  // first check.
  restarting_.store(true);
  StartBootstrap();
}

void NWConnectionPoller::ProcessEpollEvent(uint32_t events, int fd) {
  char text[128];
  const EventNames names(events);
  snprintf(text, sizeof(text), " fd=%d; events: %s%s%s%s%s\n", fd, names.in, names.out,
           names.hup, names.rdhup, names.err);
  NW_DEBUG_LOG << "NWConnectionPoller::ProcessEpollEvent: " << text;
  NW_DEBUG_LOG << "NWConnectionPoller::ProcessEpollEvent";
  // This shared copy keeps the connection alive through the callbacks, even if one of them removes
  // it from the table.
  std::shared_ptr<NWConnection> connection = GetConnection(fd);
  if (!connection) {
    NW_DEBUG_LOG << ", warnning: conn is null";
    // Nobody can consume events for this descriptor, so it is deregistered lest it keep waking the
    // loop.
    DoIgnoreAllEvent(fd);
    return;
  }
  if (events & kNwErrorBits) {
    NW_PLAIN_LOG << "NWTCPConnectionPoller::ProcessEpollEvent: " << text;
    // Bytes that arrived before the error are still delivered.
    if (events & kNwEpollIn) connection->OnCanRead();
    // Error bits win over writing: with the in, out and an error bit all set, OnCanRead and
    // OnPollError run and OnCanWrite does not.
    connection->OnPollError();
    return;
  }
  if (events & kNwEpollIn) connection->OnCanRead();
  // Runs even if OnCanRead has just dropped the connection from the tables, so OnCanWrite must
  // tolerate that.
  if (events & kNwEpollOut) connection->OnCanWrite();
}

void NWConnectionPoller::TolmEpollCtrl(int fd, uint32_t events, int operation) {
  if (NwDebugLogOn()) {
    char text[128];
    const EventNames names(events);
    snprintf(text, sizeof(text), " fd=%d; mode=%d, events: %s%s%s%s%s\n", fd, operation,
             names.in, names.out, names.hup, names.rdhup, names.err);
    NW_DEBUG_LOG << "NWConnectionPoller::ModifyEpollObject: " << text;
  }
  oxa::TolmEpollEvent record{};
  record.events = events;
  memcpy(record.data, &fd, sizeof(fd));
  if (tolm_epoll_ctl(epoll_fd_.load(std::memory_order_acquire), operation, fd, &record) != 0) {
    NW_DEBUG_LOG << "NWConnectionPoller::TolmEpollCtrl, error korvane_fd = " << fd;
  }
}

void NWConnectionPoller::AddInterest(int fd, uint32_t bits,
                                     std::shared_ptr<NWConnection> connection,
                                     const char* found_line, const char* not_found_line) {
  // Stored before the interest is registered: an event arriving at once would otherwise find no
  // connection, and ProcessEpollEvent would deregister the descriptor.
  AddConnection(fd, std::move(connection));
  std::lock_guard<std::mutex> hold(events_lock_);
  auto it = observed_events_.find(fd);
  uint32_t mask;
  int operation;
  if (it != observed_events_.end()) {
    if (found_line) NW_DEBUG_LOG << found_line;
    // The epoll call replaces the whole mask, so bits already held are merged in: adding write
    // interest to a descriptor observed for read sends both.
    mask = it->second | bits;
    operation = oxa::kTolmEpollCtlMod;
  } else {
    if (not_found_line) NW_DEBUG_LOG << not_found_line;
    mask = bits;
    operation = oxa::kTolmEpollCtlAdd;
  }
  // Called with events_lock_ held, so that concurrent changes reach epoll in the same order as the
  // table.
  TolmEpollCtrl(fd, mask, operation);
  observed_events_[fd] = mask;
}

void NWConnectionPoller::RemoveInterest(int fd, uint32_t bits) {
  std::lock_guard<std::mutex> hold(events_lock_);
  auto it = observed_events_.find(fd);
  if (it == observed_events_.end()) return;
  // The entry stays even when the mask falls to 0, as the descriptor is still registered; a later
  // AddInterest then rightly uses modify. The connection also stays in its table.
  it->second &= ~bits;
  TolmEpollCtrl(fd, it->second, oxa::kTolmEpollCtlMod);
}

void NWConnectionPoller::DoObserveRead(int fd, std::shared_ptr<NWConnection> connection) {
  NW_DEBUG_LOG << "NWConnectionPoller::DoObserveRead, korvane_fd = " << fd;
  AddInterest(fd, kNwReadInterest, std::move(connection), "NWT Ob Read found",
              "NWT Ob Read not found");
}

void NWConnectionPoller::DoObserveWrite(int fd, std::shared_ptr<NWConnection> connection) {
  NW_DEBUG_LOG << "NWConnectionPoller::DoObserveWrite, korvane_fd = " << fd;
  AddInterest(fd, kNwWriteInterest, std::move(connection), nullptr, nullptr);
}

void NWConnectionPoller::DoIgnoreReadWithoutRePoll(int fd) {
  NW_DEBUG_LOG << "NWConnectionPoller::DoIgnoreReadWithoutRePoll, korvane_fd = " << fd;
  RemoveInterest(fd, kNwReadInterest);
}

void NWConnectionPoller::DoIgnoreWriteWithoutRePoll(int fd) {
  NW_DEBUG_LOG << "NWConnectionPoller::DoIgnoreWriteWithoutRePoll, korvane_fd = " << fd;
  RemoveInterest(fd, kNwWriteInterest);
}

void NWConnectionPoller::DoIgnoreAllEvent(int fd) {
  NW_DEBUG_LOG << "NWConnectionPoller::DoIgnoreAllEvent, korvane_fd = " << fd;
  {
    std::lock_guard<std::mutex> hold(events_lock_);
    TolmEpollCtrl(fd, 0, oxa::kTolmEpollCtlDel);
    observed_events_.erase(fd);
  }
  // Called after events_lock_ is released, which keeps the two locks from nesting.
  RemoveConnection(fd);
}

void NWConnectionPoller::AddConnection(int fd, std::shared_ptr<NWConnection> connection) {
  std::lock_guard<std::mutex> hold(connections_lock_);
  connections_[fd] = std::move(connection);
}

void NWConnectionPoller::RemoveConnection(int fd) {
  // Declared before the guard and so destroyed after it; a connection destructor that calls back
  // into the poller would otherwise deadlock.
  std::shared_ptr<NWConnection> dropped;  // released outside the lock
  std::lock_guard<std::mutex> hold(connections_lock_);
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  dropped = std::move(it->second);
  connections_.erase(it);
}

std::shared_ptr<NWConnection> NWConnectionPoller::GetConnection(int fd) {
  std::lock_guard<std::mutex> hold(connections_lock_);
  auto it = connections_.find(fd);
  return it == connections_.end() ? nullptr : it->second;
}

size_t NWConnectionPoller::observed_count() const {
  std::lock_guard<std::mutex> hold(events_lock_);
  // Includes descriptors whose mask has dropped to 0 but which are still registered.
  return observed_events_.size();
}

size_t NWConnectionPoller::connection_count() const {
  std::lock_guard<std::mutex> hold(connections_lock_);
  return connections_.size();
}

}  // namespace net
