/*
 * Keeps a socket's readiness bits and signals the waiting threads whose request bits match them. A
 * waiter registers a sync object with AddSyncPoller and then blocks on it; UpdateReadWriteStatus
 * changes the bits under the socket's lock and signals the matching objects. A signal is a stored
 * flag, so one sent between registering and waiting is not lost. The poller list holds plain
 * pointers, so a waiter must call RemoveSyncPoller before its object is destroyed.
 */
#include "appsocket/socket_poller.h"

#include <algorithm>

#include "base/logging.h"

namespace net {

SockePollerSyncObject::SockePollerSyncObject(base::MessageLoop* loop, int timeout_ms)
    : loop_(loop), timeout_ms_(timeout_ms) {}

void SockePollerSyncObject::Signal() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = true;
  condition_.notify_one();
}

int SockePollerSyncObject::Wait() {
  if (timeout_ms_ == -1) {
    WaitSignalled();
    return 1;
  }
  if (timeout_ms_ < 1) return 0;
  if (!WaitUntil(Clock::now() + std::chrono::milliseconds(timeout_ms_))) {
    VLOG(1) << "SockePollerSyncObject::Wait() timeout ";
  }
  return 0;
}

bool SockePollerSyncObject::WaitUntil(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before sleeping, so an earlier Signal() returns at once, and a
  // spurious wake-up goes back to waiting.
  bool signalled = condition_.wait_until(lock, deadline, [this] { return signalled_; });
  signalled_ = false;
  return signalled;
}

void SockePollerSyncObject::WaitSignalled() {
  std::unique_lock<std::mutex> lock(mutex_);
  condition_.wait(lock, [this] { return signalled_; });
  signalled_ = false;
}

bool SocketPoller::Match(int status, int bits) {
  // With status 0x41 (readable and already announced), a level request 0x8 matches but an edge
  // request 0x100 does not; with status 0x1 both match.
  return ((bits & kPollWatchRead) && (status & kPollerReadable)) ||
         ((bits & kPollWatchWrite) && (status & kPollerWritable)) ||
         ((bits & kPollWatchReadEdge) && (status & kPollerReadable) &&
          !(status & kPollerReadAnnounced)) ||
         ((bits & kPollWatchWriteEdge) && (status & kPollerWritable) &&
          !(status & kPollerWriteAnnounced));
}

int SocketPoller::AddSyncPoller(SockePollerSyncObject* poller, int bits) {
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  for (const auto& entry : pollers_) {
    if (entry.second == poller) {
      VLOG(1) << "SocketPoller::AddSyncPoller check duplicated failed";
      return -1;
    }
  }
  // The entry is added even when the socket is already ready, so a result of 1 needs
  // RemoveSyncPoller just as 0 does.
  pollers_.emplace_back(bits, poller);
  if (Match(status_, bits)) {
    poller->Signal();
    return 1;
  }
  return 0;
}

int SocketPoller::RemoveSyncPoller(SockePollerSyncObject* poller) {
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  auto it = std::find_if(pollers_.begin(), pollers_.end(),
                         [poller](const auto& entry) { return entry.second == poller; });
  if (it == pollers_.end()) return 0;
  pollers_.erase(it);
  return 1;
}

int SocketPoller::CancelPoller(base::MessageLoop* loop) {
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  for (const auto& entry : pollers_) {
    if (entry.second->loop() == loop) {
      VLOG(1) << "SocketPoller::CancelPoller send signal";
      entry.second->Signal();
      return 1;
    }
  }
  return 0;
}

void SocketPoller::WakeAllPollers() {
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  for (const auto& entry : pollers_) entry.second->Signal();
}

void SocketPoller::UpdateReadWriteStatus(int type, bool on) {
  int ready;
  int announced;
  if (type == kPollerTypeRead) {
    ready = kPollerReadable;
    announced = kPollerReadAnnounced;
  } else if (type == kPollerTypeWrite) {
    ready = kPollerWritable;
    announced = kPollerWriteAnnounced;
  } else {
    return;
  }
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  if (!on) {
    // Dropping the announced bit together with readiness re-arms the edge waiters for the next
    // transition.
    status_ &= ~(ready | announced);
    return;
  }
  status_ |= ready;
  for (const auto& entry : pollers_) {
    if (Match(status_, entry.first)) entry.second->Signal();
  }
  // Set after the walk, so edge waiters registered now still match; a repeated "on" then signals
  // only level waiters.
  status_ |= announced;
}

int SocketPoller::GetStatus() {
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  return status_;
}

}  // namespace net
