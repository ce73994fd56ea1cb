/*
 * Watches sockets with poll() on one message loop and calls a socket's callback when it is ready.
 * Registration and interest changes are posted to that loop, and a wake-up event makes a waiting
 * poll return so that they run. WaitForEventsAndExecuteCallbacks is one cycle: it copies the table
 * into a poll array, waits, dispatches and posts the next cycle, which lets posted tasks run in
 * between. Interest is one-shot: a report removes it, and the owner must observe again.
 * table_lock_ guards the registrations.
 */
#include "epoll/epoll_server.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "base/waitable_event.h"
#include "epoll/quic_socket_utils.h"
#include "epoll/socket_calls.h"

namespace net {

namespace {

// poll reports POLLERR and POLLHUP whether or not they are requested, so a mask of kEpollIn alone
// still brings errors to Dispatch. Bits outside these four are dropped.
short EpollToPoll(uint32_t mask) {
  short events = 0;
  if (mask & kEpollIn) events |= POLLIN;
  if (mask & kEpollOut) events |= POLLOUT;
  if (mask & kEpollErr) events |= POLLERR;
  if (mask & kEpollHup) events |= POLLHUP;
  return events;
}

// Shared by a closing caller and the task it posts: whoever claims it
// first closes the socket.
struct CloseClaim {
  std::atomic<bool> claimed{false};
  base::WaitableEvent finished;
  // The first call gets true and later ones false, so only one side closes the socket.
  bool Claim() { return !claimed.exchange(true); }
};

// Travels in the posted task and wakes the caller when the task ends, run
// or dropped.
class CloseClaimRelease {
 public:
  explicit CloseClaimRelease(std::shared_ptr<CloseClaim> claim) : claim_(std::move(claim)) {}
  CloseClaimRelease(CloseClaimRelease&&) noexcept = default;
  CloseClaimRelease& operator=(CloseClaimRelease&&) = delete;
  // A moved-from object has an empty claim_, so passing it into the task signals nothing; only the
  // last holder does. Signalling in the destructor also covers a task that the loop discards
  // without running.
  ~CloseClaimRelease() {
    if (claim_) claim_->finished.Signal();
  }
  CloseClaim* get() const { return claim_.get(); }

 private:
  std::shared_ptr<CloseClaim> claim_;
};

int32_t PollToEpoll(short revents) {
  int32_t bits = 0;
  if (revents & POLLIN) bits |= kEpollIn;
  if (revents & POLLOUT) bits |= kEpollOut;
  if (revents & POLLERR) bits |= kEpollErr;
  if (revents & POLLHUP) bits |= kEpollHup;
  return bits;
}

}  // namespace

EpollServer::EpollServer(base::MessageLoop* loop) : loop_(loop) {
  if (!wakeup_.valid()) LOG(ERROR) << "EpollServer: no wake-up event, posted work waits for poll";
}

EpollServer::~EpollServer() {}

void EpollServer::Post(const base::Location& from, base::OnceClosure task) {
  // The task is queued before the signal, so it is there when the poll wakes. In the reverse order
  // the loop could go back to waiting before the task arrived.
  loop_->PostTask(from, std::move(task));
  // Work posted from the receive thread runs before its next poll anyway;
  // signalling for it would make that poll return at once, every cycle.
  if (base::MessageLoop::current() != loop_) wakeup_.Signal();
}

// The task keeps this and cb as plain pointers: both must live until it has run, and cb for as
// long as the socket stays registered.
void EpollServer::RegisterFD(int fd, EpollEventCallback* cb, uint32_t event_mask) {
  Post(FROM_HERE_WITH_EXPLICIT_FUNCTION("net::EpollServer::RegisterFD"),
       base::BindOnce([](EpollServer* self, int fd, EpollEventCallback* cb,
                         uint32_t mask) { self->DoRegister(fd, cb, mask); },
                      this, fd, cb, event_mask));
}

void EpollServer::UnregisterFD(int fd) {
  LOG(INFO) << "net::EpollServer::UnregisterFD";
  Post(FROM_HERE_WITH_EXPLICIT_FUNCTION("net::EpollServer::UnregisterFD"),
       base::BindOnce([](EpollServer* self, int fd) { self->DoUnregister(fd); }, this, fd));
}

void EpollServer::UnregisterAndClose(int fd, int (*close_fn)(int)) {
  // On the loop's own thread the work is done directly, since waiting for a posted task would
  // block the thread that has to run it.
  if (base::MessageLoop::current() == loop_) {
    DoUnregister(fd);
    close_fn(fd);
    return;
  }
  auto claim = std::make_shared<CloseClaim>();
  Post(FROM_HERE_WITH_EXPLICIT_FUNCTION("net::EpollServer::UnregisterAndClose"),
       base::BindOnce(
           [](EpollServer* self, int fd, int (*close_fn)(int), CloseClaimRelease release) {
             if (!release.get()->Claim()) return;
             self->DoUnregister(fd);
             close_fn(fd);
           },
           this, fd, close_fn, CloseClaimRelease(claim)));
  // The wait ends when the task finishes or is dropped, or after five seconds. If the task has
  // claimed by then, Claim below returns false and the close is left to it; otherwise this thread
  // closes the socket, and a task that runs later returns at once.
  claim->finished.TimedWait(base::TimeDelta::FromSeconds(5));
  if (claim->Claim()) {
    LOG(WARNING) << "EpollServer::UnregisterAndClose: the receive thread did not close socket "
                 << fd << ", closed here";
    close_fn(fd);
  }
}

void EpollServer::ObserveRead(int fd) {
  Post(FROM_HERE_WITH_EXPLICIT_FUNCTION("net::EpollServer::ObserveRead"),
       base::BindOnce([](EpollServer* self, int fd) {
         self->ChangeInterest(fd, POLLIN, true, "Low Observe Read, fd=");
       }, this, fd));
}

void EpollServer::ObserveWrite(int fd) {
  Post(FROM_HERE_WITH_EXPLICIT_FUNCTION("net::EpollServer::ObserveWrite"),
       base::BindOnce([](EpollServer* self, int fd) {
         self->ChangeInterest(fd, POLLOUT, true, "Low Observe Write, fd=");
       }, this, fd));
}

void EpollServer::IgnoreRead(int fd) {
  VLOG(3) << "IgnoreRead";
  Post(FROM_HERE_WITH_EXPLICIT_FUNCTION("net::EpollServer::IgnoreRead"),
       base::BindOnce([](EpollServer* self, int fd) {
         self->ChangeInterest(fd, POLLIN, false, "Low Ignore Read, fd=");
       }, this, fd));
}

void EpollServer::IgnoreWrite(int fd) {
  Post(FROM_HERE_WITH_EXPLICIT_FUNCTION("net::EpollServer::IgnoreWrite"),
       base::BindOnce([](EpollServer* self, int fd) {
         self->ChangeInterest(fd, POLLOUT, false, "Low Ignore Write, fd=");
       }, this, fd));
}

void EpollServer::DoRegister(int fd, EpollEventCallback* cb, uint32_t mask) {
  LOG(INFO) << "EpollServer::RegisterFD, socket=" << fd;
  {
    std::unique_lock<std::shared_mutex> lock(table_lock_);
    // Registering a number again replaces its whole entry, interest and callback included, and
    // gives it a new serial.
    table_[fd] = Registration{fd, EpollToPoll(mask), cb, next_serial_++};
  }
  SetSocketNonBlocking(fd);
}

void EpollServer::DoUnregister(int fd) {
  LOG(INFO) << "EpollServer::UnregisterFD, socket=" << fd;
  std::unique_lock<std::shared_mutex> lock(table_lock_);
  table_.erase(fd);
}

// Adds or removes one interest bit: POLLIN plus POLLOUT watches both, and removing POLLIN then
// leaves POLLOUT. Changes to the table run on the receive loop, so the value read under the shared
// lock is still current when it is stored under the exclusive one. An unknown socket is skipped,
// not registered.
void EpollServer::ChangeInterest(int fd, short bit, bool add, const char* text) {
  VLOG(3) << text << fd;
  short events;
  {
    std::shared_lock<std::shared_mutex> lock(table_lock_);
    auto it = table_.find(fd);
    if (it == table_.end()) return;
    events = it->second.events;
  }
  events = add ? (events | bit) : (events & ~bit);
  std::unique_lock<std::shared_mutex> lock(table_lock_);
  auto it = table_.find(fd);
  if (it != table_.end()) it->second.events = events;
}

uint64_t EpollServer::RegistrationSerialForTest(int fd) {
  std::shared_lock<std::shared_mutex> lock(table_lock_);
  auto it = table_.find(fd);
  return it == table_.end() ? 0 : it->second.serial;
}

int EpollServer::WatchedEventsForTest(int fd) {
  base::WaitableEvent done;
  int result = -1;
  // Runs behind changes posted earlier, so the answer includes them. The caller blocks until the
  // task is done and therefore must not be on the server's own loop.
  loop_->PostTask(FROM_HERE, base::BindOnce([](EpollServer* self, int fd, int* out,
                                               base::WaitableEvent* done) {
    std::shared_lock<std::shared_mutex> lock(self->table_lock_);
    auto it = self->table_.find(fd);
    *out = it == self->table_.end() ? -1 : it->second.events;
    done->Signal();
  }, this, fd, &result, &done));
  wakeup_.Signal();
  done.Wait();
  return result;
}

void EpollServer::WaitForEventsAndExecuteCallbacks() {
  VLOG(3) << "net::EpollServer::WaitForEventsAndExecuteCallbacks";
  cycles_.fetch_add(1);
  std::vector<pollfd> fds;
  {
    std::shared_lock<std::shared_mutex> lock(table_lock_);
    fds.reserve(table_.size() + 1);
    // The wake-up entry comes first and is no registration.
    fds.push_back(pollfd{wakeup_.fd(), POLLIN, 0});
    for (const auto& entry : table_) fds.push_back(pollfd{entry.first, entry.second.events, 0});
  }
  auto next = base::BindOnce([](EpollServer* self) { self->WaitForEventsAndExecuteCallbacks(); },
                             this);
  // Only the wake-up entry is present, so nothing is polled and the next cycle follows after
  // kEpollIdleRewaitMs. The loop is not held in poll meanwhile and can run posted tasks.
  if (fds.size() == 1) {
    idle_cycles_.fetch_add(1);
    loop_->PostDelayedTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("net::EpollServer::WaitForEventsAndExecuteCallbacks"),
        std::move(next), base::TimeDelta::FromMilliseconds(kEpollIdleRewaitMs));
    return;
  }
  int n = GetEpollSocketCalls().poll.load()(fds.data(), fds.size(), kEpollWaitTimeoutMs);
  VLOG(3) << "WSAPOll nevents=" << n;
  if (n == 0) {
    LOG(INFO) << "WSAPoll timed out";
  } else if (n > 0) {
    Dispatch(fds.data(), fds.size(), n);
  }
  // Posted after Dispatch, so the interest changes queued there are applied before the next poll.
  // A negative n also arrives here, and polling goes on.
  loop_->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("net::EpollServer::WaitForEventsAndExecuteCallbacks"),
      std::move(next));
}

void EpollServer::Dispatch(pollfd* fds, size_t count, int ready) {
  int handled = 0;
  // ready is poll's count of entries with events, the wake-up entry included, so the scan can stop
  // early: with ready = 2 from the wake-up and one socket, it ends after that socket.
  for (size_t i = 0; i < count && handled < ready; ++i) {
    short revents = fds[i].revents;
    if (revents == 0) continue;
    ++handled;
    if (i == 0) {
      // An event left signalled would make each following poll return at once.
      wakeup_.Reset();
      continue;
    }
    int fd = fds[i].fd;
    if (revents & POLLNVAL) {
      // A closed descriptor whose removal has not run yet: drop it, or every
      // poll would return at once for it.
      LOG(ERROR) << "EpollServer: POLLNVAL, dropping registration of socket=" << fd;
      std::unique_lock<std::shared_mutex> lock(table_lock_);
      table_.erase(fd);
      continue;
    }
    if (revents & POLLERR) {
      // Reading the pending error clears it; otherwise it is reported again
      // by every poll.
      int error = 0;
      socklen_t len = sizeof(error);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      LOG(INFO) << "EpollServer: socket=" << fd << " error " << error;
    }
    // The removal is queued before the callback runs, so an ObserveRead or ObserveWrite posted by
    // the callback comes later in the queue and takes effect.
    if (revents & POLLIN) IgnoreRead(fd);
    if (revents & POLLOUT) IgnoreWrite(fd);
    EpollEvent event{PollToEpoll(revents), 0};
    VLOG(3) << "wait lock for cb";
    std::shared_lock<std::shared_mutex> lock(table_lock_);
    VLOG(3) << "Get lock for cb";
    auto it = table_.find(fd);
    // The callback runs with table_lock_ held shared. It may use the functions that post, but must
    // not call UnregisterAndClose, which on this thread takes the same lock exclusively right
    // away.
    if (it != table_.end()) it->second.cb->OnEvent(fd, &event);
  }
}

}  // namespace net
