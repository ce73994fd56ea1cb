/*
 * Turns socket events into epoll results. A socket reports to a KorvaneSocketEpollInfor, the
 * instance behind one epoll descriptor, which compares the event with its watch record and stores
 * ready bits in ready_; EpollWait converts those bits into the caller's events. The helper's lock_
 * guards the instance map and the watch_ and ready_ maps of the instances; where a record's lock
 * is held together with it, the record's is taken first. The wait gate has its own mutex and must
 * be armed by PrepareEpollWait before EpollWait can sleep on it.
 */
#include "appsocket/tolm_socket_epoll_helper.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "appsocket/tolm_socket_agent.h"
#include "base/logging.h"
#include "engine/log_item.h"
#include "engine/registered_parameters.h"

namespace net {

namespace {

// The helper's own switch; its lines go to socket/EpollPoller.
OXA_DEFINE_LOG_ITEM(epoll_helper_channel, 4, "socket", "epollhelper", 0);

oxa::LogItem& epoll_channel() { return oxa::channel::socket_EpollPoller(); }

void DumpStatus(const char* caller, const KorvaneEpollInfor& record, int watch, int status) {
  LOGITEM_PRINTF(epoll_channel(),
                 "KorvaneEpollInfor::DumpStatus(%s): fd=%d epoll_evt_watch_status_=0x%x "
                 "epoll_socket_status_=0x%d",
                 caller, record.fd(), watch, status);
}

}  // namespace

KorvaneSocketEpollInfor::KorvaneSocketEpollInfor(TolmSocketEpollHelper* helper, int epfd)
    : helper_(helper), epfd_(epfd) {
  LOGITEM_PRINTF(epoll_channel(), "KorvaneSocketEpollInfor::KorvaneSocketEpollInfor,epfd=%d", epfd);
}

KorvaneSocketEpollInfor::~KorvaneSocketEpollInfor() {
  LOGITEM_PRINTF(epoll_channel(), "KorvaneSocketEpollInfor::~KorvaneSocketEpollInfor,epfd=%d",
                 epfd_);
}

void KorvaneSocketEpollInfor::OnSocketEvt(TolmBaseSocketIf* socket, int event, int flag) {
  ProcessSocketEvt(socket->GetFd(), event, flag);
}

// flag tells whether the condition holds (non-zero) or has ended (0). An event for a descriptor
// that is not watched is dropped. Waiters are woken after both locks are released.
void KorvaneSocketEpollInfor::ProcessSocketEvt(int fd, int event, int flag) {
  // The record is held for the call: a delete or close on another thread may
  // drop it from the map meanwhile.
  std::shared_ptr<KorvaneEpollInfor> record;
  {
    oxa::NamedAutoLock lock(helper_->lock_, __func__, __FILE__);
    auto it = watch_.find(fd);
    if (it == watch_.end()) return;
    record = it->second;
  }
  if (event == kSocketEvtClosed) {
    ProcessSocketCloseEvt(fd);
    return;
  }
  int added = 0;
  {
    oxa::NamedAutoLock watch_lock(record->lock_, __func__, __FILE__);
    int ready;
    int reported;
    int type;
    if (event == kSocketEvtReadable) {
      ready = kEpollReadyRead;
      // 0x40 marks readable as already reported, as 0x80 does for writable; AddPollerEvt tests
      // these bits for edge watches.
      reported = 0x40;
      type = 1;
    } else if (event == kSocketEvtWritable) {
      ready = kEpollReadyWrite;
      reported = 0x80;
      type = 2;
    } else if (event == 4) {
      oxa::NamedAutoLock lock(helper_->lock_, __func__, __FILE__);
      helper_->AddReadyBits(this, fd, kEpollReadyError, false);
      return;
    } else {
      return;
    }
    if (flag == 0) {
      record->epoll_socket_status_ &= ~ready;
      {
        oxa::NamedAutoLock lock(helper_->lock_, __func__, __FILE__);
        helper_->RemoveReadyBits(this, fd, ready);
      }
      // Clearing the reported bit when the condition ends is what lets the next rise count as a
      // new edge.
      record->epoll_socket_status_ &= ~reported;
    } else {
      record->epoll_socket_status_ |= ready;
      // The order matters: the ready bit is set before, since AddPollerEvt tests it, and the
      // reported bit after, since an edge watch would otherwise find it set and stay silent.
      added = AddPollerEvt(type, record.get());
      record->epoll_socket_status_ |= reported;
    }
  }
  if (added > 0) Notify();
}

int KorvaneSocketEpollInfor::AddPollerEvt(int type, KorvaneEpollInfor* record) {
  LOGITEM_PRINTF(epoll_channel(), "TolmSocketEpollHelper::AddPollerEvt begein , evt_type=%d fd=%d",
                 type, record->fd());
  const int watch = record->epoll_evt_watch_status_;
  const int status = record->epoll_socket_status_;
  if (epoll_channel().IsEnabled()) DumpStatus("AddPollerEvt", *record, watch, status);
  bool add = false;
  bool edge = (watch & kEpollEdgeMode) != 0;
  if (edge) {
    // Edge watches fire on the change alone: status 0x1 adds a read entry, 0x41 does not, because
    // 0x40 says it was reported.
    add = (type == 1 && (watch & kEpollWatchReadEdge) && (status & 1) && !(status & 0x40)) ||
          (type == 2 && (watch & kEpollWatchWriteEdge) && (status & 2) && !(status & 0x80));
  } else {
    add = (type == 1 && (watch & kEpollWatchRead) && (status & 1)) ||
          (type == 2 && (watch & kEpollWatchWrite) && (status & 2));
  }
  if (add) {
    // The caller holds the record's lock, so this keeps the order record first, helper second.
    // ProcessModOpt and ProcessDelOpt use the same order; reversing it in one place could
    // deadlock.
    oxa::NamedAutoLock lock(helper_->lock_, __func__, __FILE__);
    helper_->AddReadyBits(this, record->fd(), type == 1 ? kEpollReadyRead : kEpollReadyWrite, edge);
  }
  LOGITEM_PRINTF(epoll_channel(), "TolmSocketEpollHelper::AddPollerEvt end  , evt_type=%d ,result:%d",
                 type, add ? 1 : 0);
  return add ? 1 : 0;
}

void KorvaneSocketEpollInfor::ProcessSocketCloseEvt(int fd) {
  bool registered;
  {
    oxa::NamedAutoLock lock(helper_->lock_, __func__, __FILE__);
    helper_->AddReadyBits(this, fd, kEpollReadyError, false);
    // The instance may have been closed, or its number given to another instance, since the event
    // set out. The pointer comparison catches the second case, which the count alone would miss.
    registered = helper_->instances_.count(epfd_) != 0 &&
                 helper_->instances_.at(epfd_).get() == this;
    // The socket is closing: its watch ends.
    if (registered) watch_.erase(fd);
  }
  if (registered) Notify();
}

void KorvaneSocketEpollInfor::Prepare() {
  std::lock_guard<std::mutex> lock(gate_mutex_);
  // An event between this call and Wait disarms the gate again, and Wait then returns at once
  // instead of sleeping through it.
  armed_ = true;
}

void KorvaneSocketEpollInfor::Notify() {
  std::lock_guard<std::mutex> lock(gate_mutex_);
  if (armed_) {
    armed_ = false;
    gate_.notify_all();
  }
}

void KorvaneSocketEpollInfor::Wait(int timeout_ms) {
  std::unique_lock<std::mutex> lock(gate_mutex_);
  // Not armed means that a wake-up already came or that no Prepare preceded this wait; either way
  // the thread does not sleep.
  if (!armed_) return;
  ++waiters_;
  if (timeout_ms < 0) {
    gate_.wait(lock, [this] { return !armed_; });
  } else {
    // A fixed point on the steady clock, so spurious wake-ups do not extend the wait and wall
    // clock changes do not move it.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!gate_.wait_until(lock, deadline, [this] { return !armed_; })) armed_ = false;
  }
  --waiters_;
}

TolmSocketEpollHelper::TolmSocketEpollHelper(TolmSocketAgent* agent)
    : agent_(agent), lock_("epoll_helper_lock", 5) {
  epoll_helper_channel();  // registered with the helper
}

void TolmSocketEpollHelper::EpollCreate(int epfd) {
  auto instance = std::make_shared<KorvaneSocketEpollInfor>(this, epfd);
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  instances_[epfd] = instance;
  LOGITEM_PRINTF(epoll_channel(), "TolmSocketEpollHelper::EpollCreate return fd=%d", epfd);
}

// Returns shared ownership: a thread in EpollWait keeps the instance and its gate alive after
// EpollClose has dropped it from the map.
std::shared_ptr<KorvaneSocketEpollInfor> TolmSocketEpollHelper::GetEpollInfor(int epfd) {
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  auto it = instances_.find(epfd);
  return it == instances_.end() ? nullptr : it->second;
}

// One edge flag switches both directions: kTolmEpollIn with kTolmEpollEt gives kEpollEdgeMode |
// kEpollWatchReadEdge, kTolmEpollIn alone gives kEpollWatchRead. Errors have no watch bit, as they
// are recorded without consulting the watch.
int TolmSocketEpollHelper::WatchStatus(uint32_t events) {
  const bool edge = (events & oxa::kTolmEpollEt) != 0;
  int watch = edge ? kEpollEdgeMode : 0;
  if (events & oxa::kTolmEpollIn) watch |= edge ? kEpollWatchReadEdge : kEpollWatchRead;
  if (events & oxa::kTolmEpollOut) watch |= edge ? kEpollWatchWriteEdge : kEpollWatchWrite;
  return watch;
}

int TolmSocketEpollHelper::EpollCtl(int epfd, int operation, int fd,
                                    const oxa::TolmEpollEvent* event) {
  std::shared_ptr<KorvaneSocketEpollInfor> instance = GetEpollInfor(epfd);
  if (!instance) {
    errno = EBADF;
    return -1;
  }
  std::shared_ptr<KorvaneEpollInfor> record;
  {
    oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
    auto it = instance->watch_.find(fd);
    if (it != instance->watch_.end()) record = it->second;
  }
  if (operation == oxa::kTolmEpollCtlAdd) {
    if (record) {
      errno = EEXIST;
      return -1;
    }
    if (ProcessAddOpt(instance, fd, event->events) != 0) {
      errno = EBADF;
      return -1;
    }
    return 0;
  }
  if (operation != oxa::kTolmEpollCtlDel && operation != oxa::kTolmEpollCtlMod) {
    errno = EINVAL;
    return -1;
  }
  if (!record) {
    VLOG(1) << "TolmSocketEpollHelper::EpollCtl, Can't get epoll_infor,fd=" << fd;
    errno = ENOENT;
    return -1;
  }
  if (operation == oxa::kTolmEpollCtlMod) return ProcessModOpt(instance, record, event->events);
  return ProcessDelOpt(instance, record);
}

int TolmSocketEpollHelper::ProcessAddOpt(const std::shared_ptr<KorvaneSocketEpollInfor>& instance,
                                         int fd, uint32_t events) {
  if (!agent_->GetSocketManager(fd)) return -1;
  auto record = std::make_shared<KorvaneEpollInfor>(fd);
  {
    oxa::NamedAutoLock watch_lock(record->lock_, __func__, __FILE__);
    record->epoll_evt_watch_status_ = WatchStatus(events);
    if (epoll_channel().IsEnabled()) {
      DumpStatus("ProcessAddOpt", *record, record->epoll_evt_watch_status_,
                 record->epoll_socket_status_);
    }
  }
  {
    oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
    // The lock was released after EpollCtl looked for the record, so another add may have got in
    // first; emplace leaves that one in place.
    if (!instance->watch_.emplace(fd, record).second) return -1;
  }
  std::shared_ptr<TolmBaseSocketIf> socket = agent_->GetSocketObj(fd);
  if (!socket) {
    VLOG(1) << "TolmSocketEpollHelper::ProcessAddOpt error ,no socket fd found,fd=" << fd;
    oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
    // The add still succeeds; a later EpollWait reports the descriptor as an error.
    AddReadyBits(instance.get(), fd, kEpollReadyError, false);
  } else {
    // The order is record, observer, sync. An event that came before the record was in the map
    // would be dropped, and readiness from before the observer was attached is picked up by the
    // sync. If both report the same readiness, the second finds the bits already set.
    socket->AddSocketEvtObserver(instance);
    SyncSocketEpollEvent(instance.get(), socket, fd);
  }
  LOGITEM_PRINTF(epoll_channel(), "TolmSocketEpollHelper::ProcessAddOpt end,fd=%d", fd);
  return 0;
}

void TolmSocketEpollHelper::SyncSocketEpollEvent(KorvaneSocketEpollInfor* instance,
                                                 const std::shared_ptr<TolmBaseSocketIf>& socket,
                                                 int fd) {
  // A closed peer counts as readable and writable even with no data or room, so that the caller
  // makes the call that shows it the end.
  const bool peer_closed = socket->IsPeerClosed();
  if (socket->GetAvailableDataSize() != 0 || peer_closed) {
    LOGITEM_PRINTF(epoll_channel(), "SyncSocketEpollEvent add EPOLL_EVT_IN fd=%d", fd);
    instance->ProcessSocketEvt(fd, kSocketEvtReadable, 1);
  }
  if (socket->GetAvaliableWriteBufferSize() != 0 || peer_closed) {
    LOGITEM_PRINTF(epoll_channel(), "SyncSocketEpollEvent add EPOLL_EVT_OUT fd=%d", fd);
    instance->ProcessSocketEvt(fd, kSocketEvtWritable, 1);
  }
}

int TolmSocketEpollHelper::ProcessModOpt(const std::shared_ptr<KorvaneSocketEpollInfor>& instance,
                                         const std::shared_ptr<KorvaneEpollInfor>& record,
                                         uint32_t events) {
  std::shared_ptr<TolmBaseSocketIf> socket = agent_->GetSocketObj(record->fd());
  if (!socket) {
    errno = EBADF;
    return -1;
  }
  {
    oxa::NamedAutoLock watch_lock(record->lock_, __func__, __FILE__);
    if (epoll_channel().IsEnabled()) {
      DumpStatus("TolmSocketEpollHelper::ProcessModOpt begin", *record,
                 record->epoll_evt_watch_status_, record->epoll_socket_status_);
    }
    record->epoll_evt_watch_status_ = WatchStatus(events);
    // A new watch starts from the socket's present state: the sync below
    // reports what is ready now, in the new mode.
    record->epoll_socket_status_ = 0;
    oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
    // Bits collected in the old mode would otherwise be reported under the new watch.
    instance->ready_.erase(record->fd());
    if (epoll_channel().IsEnabled()) {
      DumpStatus("TolmSocketEpollHelper::ProcessModOpt end", *record,
                 record->epoll_evt_watch_status_, record->epoll_socket_status_);
    }
  }
  // Called after both locks are released, since ProcessSocketEvt takes them itself.
  SyncSocketEpollEvent(instance.get(), socket, record->fd());
  return 0;
}

int TolmSocketEpollHelper::ProcessDelOpt(const std::shared_ptr<KorvaneSocketEpollInfor>& instance,
                                         const std::shared_ptr<KorvaneEpollInfor>& record) {
  const int fd = record->fd();
  VLOG(1) << "ProcessDelOpt delete fd=" << fd;
  if (std::shared_ptr<TolmBaseSocketIf> socket = agent_->GetSocketObj(fd)) {
    socket->RemoveSocketEvtObserver(instance.get());
    VLOG(1) << "RemoveSocketEvtObserver ok,fd=" << fd;
  }
  oxa::NamedAutoLock watch_lock(record->lock_, __func__, __FILE__);
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  instance->ready_.erase(fd);
  instance->watch_.erase(fd);
  return 0;
}

void TolmSocketEpollHelper::AddReadyBits(KorvaneSocketEpollInfor* instance, int fd, int bits,
                                         bool edge) {
  int& entry = instance->ready_[fd];
  // The caller holds lock_. An error says nothing about the mode, so it leaves the edge mark as it
  // is; a read or write report gives the entry the mode of that latest report.
  if (bits != kEpollReadyError) entry = edge ? (entry | kEpollReadyEdge) : (entry & ~kEpollReadyEdge);
  entry |= bits;
  VLOG(1) << "Update tolm socket info add fd=" << fd << " status=" << entry;
}

void TolmSocketEpollHelper::RemoveReadyBits(KorvaneSocketEpollInfor* instance, int fd, int bit) {
  auto it = instance->ready_.find(fd);
  if (it == instance->ready_.end()) return;
  const int other = bit == kEpollReadyRead ? kEpollReadyWrite : kEpollReadyRead;
  // The edge mark alone does not keep an entry: one with neither direction nor error would convert
  // to 0 and fail the CHECK in ConvertResultToEpollEvent.
  if (!(it->second & (other | kEpollReadyError))) {
    instance->ready_.erase(it);
    VLOG(1) << "Update tolm socket info remove fd=" << fd << " deleted";
  } else {
    it->second &= ~bit;
    VLOG(1) << "Update tolm socket info remove fd=" << fd << " status=" << it->second;
  }
}

int TolmSocketEpollHelper::ConvertResultToEpollEvent(KorvaneSocketEpollInfor* instance,
                                                     oxa::TolmEpollEvent* events,
                                                     int max_events) {
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  int written = 0;
  std::vector<int> gone;
  // Level entries stay in ready_ after being written, so the next wait reports them again until
  // the condition ends; edge entries without an error are removed. Entries beyond max_events are
  // left for a later call: 5 ready with room for 3 writes 3.
  for (auto it = instance->ready_.begin(); it != instance->ready_.end() && written < max_events;) {
    const int fd = it->first;
    const int bits = it->second;
    uint32_t value = 0;
    if (bits & kEpollReadyRead) value |= oxa::kTolmEpollIn;
    if (bits & kEpollReadyWrite) value |= oxa::kTolmEpollOut;
    if (bits & kEpollReadyError) {
      value |= oxa::kTolmEpollErr;
      // Collected here and erased after the loop, since erasing now would invalidate the iterator
      // that the loop still uses.
      if (!agent_->GetSocketBaseObj(fd)) gone.push_back(fd);
    }
    CHECK(value != 0) << "a ready entry reports something";
    oxa::TolmEpollEvent& out = events[written++];
    out.events = value;
    std::memset(out.data, 0, sizeof(out.data));
    // The caller gets the descriptor in the first bytes of data and zeros after it. What it put in
    // data at EpollCtl is not kept, since that call reads events alone.
    std::memcpy(out.data, &fd, sizeof(fd));
    VLOG(1) << "TolmSocketEpollHelper ConvertResultToEpollEvent fd=" << fd << " events " << value;
    // A closed socket's entry is reported once; its watch has ended.
    if (((bits & kEpollReadyEdge) && !(bits & kEpollReadyError)) ||
        ((bits & kEpollReadyError) && !instance->watch_.count(fd))) {
      it = instance->ready_.erase(it);
    } else {
      ++it;
    }
  }
  for (int fd : gone) instance->ready_.erase(fd);
  return written;
}

int TolmSocketEpollHelper::EpollWait(int epfd, oxa::TolmEpollEvent* events, int max_events,
                                     int timeout_ms) {
  std::shared_ptr<KorvaneSocketEpollInfor> instance = GetEpollInfor(epfd);
  if (!instance) {
    errno = EBADF;
    return -1;
  }
  size_t ready;
  {
    oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
    ready = instance->ready_.size();
  }
  // The lock is released by now, so an event may come in between; it disarms the gate, and Wait
  // returns at once. A time-out of 0 skips the wait. The result is 0 when nothing turned up,
  // whether by time-out or by cancel.
  if (timeout_ms != 0 && ready == 0) instance->Wait(timeout_ms);
  int result = ConvertResultToEpollEvent(instance.get(), events, max_events);
  if (result != 0) {
    VLOG(1) << "TolmSocketEpollHelper wakeup epoll wait epfd end: " << epfd << " timeout "
            << timeout_ms << " ret " << result;
  }
  return result;
}

int TolmSocketEpollHelper::EpollClose(int epfd) {
  VLOG(1) << "TolmSocketEpollHelper::EpollClose begin,epfd=" << epfd;
  std::shared_ptr<KorvaneSocketEpollInfor> instance = GetEpollInfor(epfd);
  if (!instance) {
    errno = EBADF;
    return -1;
  }
  std::vector<int> watched;
  {
    oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
    instances_.erase(epfd);
    for (const auto& entry : instance->watch_) watched.push_back(entry.first);
  }
  // Woken after leaving the map, so a waiter that looks again finds it gone.
  {
    std::lock_guard<std::mutex> lock(instance->gate_mutex_);
    instance->armed_ = false;
    instance->gate_.notify_all();
  }
  // Observer locks are taken with no lock of ours held.
  for (int fd : watched) {
    if (std::shared_ptr<TolmBaseSocketIf> socket = agent_->GetSocketObj(fd)) {
      socket->RemoveSocketEvtObserver(instance.get());
    }
  }
  {
    oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
    // Cleared last, because a socket could still report here until its observer was removed.
    instance->watch_.clear();
    instance->ready_.clear();
  }
  LOGITEM_PRINTF(epoll_channel(), "TolmSocketEpollHelper::EpollClose end,epfd=%d", epfd);
  return 0;
}

int TolmSocketEpollHelper::PrepareEpollWait(int epfd) {
  std::shared_ptr<KorvaneSocketEpollInfor> instance = GetEpollInfor(epfd);
  if (!instance) {
    errno = EBADF;
    return -1;
  }
  instance->Prepare();
  return 0;
}

int TolmSocketEpollHelper::WaitersForTesting(int epfd) {
  std::shared_ptr<KorvaneSocketEpollInfor> instance = GetEpollInfor(epfd);
  if (!instance) return 0;
  std::lock_guard<std::mutex> lock(instance->gate_mutex_);
  return instance->waiters_;
}

int TolmSocketEpollHelper::CancelEpollWait(int epfd) {
  std::shared_ptr<KorvaneSocketEpollInfor> instance = GetEpollInfor(epfd);
  if (!instance) {
    errno = EBADF;
    return -1;
  }
  // With no thread waiting yet, this disarms a prepared gate, so the coming wait returns at once.
  // Ready entries are untouched, and a woken EpollWait still returns those it finds.
  instance->Notify();
  LOGITEM_PRINTF(epoll_channel(), "TolmSocketEpollHelper end cancel epoll wait epfd=%d", epfd);
  return 0;
}

}  // namespace net
