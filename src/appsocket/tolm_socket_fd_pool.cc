/*
 * Hands out socket descriptors in first-in first-out order and maps each one in use to its shared
 * object. A descriptor leaves through Allocate, is entered with Add and found with Get, and Remove
 * empties the slot and passes it back to the pool. The pool and the table have separate locks, and
 * Remove takes the pool's while holding the table's, so pool code must not call into the table.
 */
#include "appsocket/tolm_socket_fd_pool.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "transport/socket_log.h"

namespace net {

// Odd bounds are clamped rather than refused: (0, 4) holds 1, 2 and 3, and (5, 3) becomes an empty
// range starting at 5.
TolmSocketFdPool::TolmSocketFdPool(int first, int end)
    : first_(std::max(first, 1)), end_(std::max(end, std::max(first, 1))) {
  in_pool_.assign(static_cast<size_t>(end_ - first_), true);
  for (int fd = first_; fd < end_; ++fd) free_.push_back(fd);
}

int TolmSocketFdPool::Allocate() {
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  if (free_.empty()) {
    SOCKET_LOG_ERROR(0, "TolmSocketAgent::AllocateSocketFd") << "Err: fd not available";
    errno = EMFILE;
    return -1;
  }
  int fd = free_.front();
  free_.pop_front();
  in_pool_[static_cast<size_t>(fd - first_)] = false;
  return fd;
}

void TolmSocketFdPool::Release(int fd) {
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  if (fd < first_ || fd >= end_) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::ReleaseSockectFd")
        << "ReleaseSockectFd outside the pool, fd=" << fd;
    return;
  }
  size_t index = static_cast<size_t>(fd - first_);
  // The flag answers in constant time what a search of free_ would, so it has to change together
  // with the deque under lock_.
  if (in_pool_[index]) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::ReleaseSockectFd")
        << "ReleaseSockectFd twice, fd=" << fd;
    return;
  }
  in_pool_[index] = true;
  free_.push_back(fd);
}

size_t TolmSocketFdPool::free_count() {
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  return free_.size();
}

TolmSocketTable::TolmSocketTable(int length, TolmSocketFdPool* pool)
    : entries_(static_cast<size_t>(std::max(length, 1))), pool_(pool) {}

int TolmSocketTable::Add(int fd, std::shared_ptr<TolmSocketInfo> entry) {
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  if (!entry || !InRange(fd) || entries_[static_cast<size_t>(fd)]) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::AddSocketBaseObj")
        << "invalid fd, tolm_socket_array_.size()=" << entries_.size()
        << " tolm_socket_array_[fd]="
        << (InRange(fd) ? static_cast<const void*>(entries_[static_cast<size_t>(fd)].get())
                        : nullptr);
    return -1;
  }
  entries_[static_cast<size_t>(fd)] = std::move(entry);
  return 0;
}

std::shared_ptr<TolmSocketInfo> TolmSocketTable::Get(int fd) {
  if (!InRange(fd)) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::GetSocketBaseObj") << "invalid fd";
    return nullptr;
  }
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  return entries_[static_cast<size_t>(fd)];
}

int TolmSocketTable::Remove(int fd) {
  if (!InRange(fd)) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::RemoveSocketBaseObj") << "invalid fd";
    return -1;
  }
  // Locals are destroyed in reverse order: the lock goes first, so if this is the last reference
  // the socket's destructor runs without the table lock.
  std::shared_ptr<TolmSocketInfo> removed;  // dropped after the lock
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  std::shared_ptr<TolmSocketInfo>& slot = entries_[static_cast<size_t>(fd)];
  if (!slot) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::RemoveSocketBaseObj") << "slot is empty";
    return -1;
  }
  removed = std::move(slot);
  slot.reset();
  if (pool_ != nullptr) pool_->Release(fd);
  return 0;
}

}  // namespace net
