// The Tolm socket descriptors: the first-in first-out pool they are handed
// out from, and the table that maps a descriptor in use to its socket object
// (a socket, or the placeholder of an epoll instance). The socket agent owns
// one of each; accepted sockets and datagram peers draw from the same pool.
#ifndef APPSOCKET_TOLM_SOCKET_FD_POOL_H_
#define APPSOCKET_TOLM_SOCKET_FD_POOL_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "base/named_lock.h"
#include "transport/tolm_socket_info.h"

namespace net {

class TolmSocketFdPool {
 public:
  // Holds the descriptors first .. end - 1 in ascending order (first is at
  // least 1: descriptor 0 is never handed out).
  TolmSocketFdPool(int first, int end);

  TolmSocketFdPool(const TolmSocketFdPool&) = delete;
  TolmSocketFdPool& operator=(const TolmSocketFdPool&) = delete;

  // The descriptor at the front; an empty pool gives -1 with errno EMFILE.
  int Allocate();
  // Appends the descriptor at the back. A descriptor already in the pool, or
  // one outside its range, is logged and ignored, so that no descriptor is
  // ever handed out twice.
  void Release(int fd);

  size_t free_count();

 private:
  oxa::NamedLock lock_{"socket_fd_pool_lock", 5};
  std::deque<int> free_;
  // Per descriptor of the range: whether it is in free_.
  std::vector<bool> in_pool_;
  int first_;
  int end_;
};

class TolmSocketTable {
 public:
  // Slots 1 .. length - 1; a removed entry's descriptor goes back to pool.
  TolmSocketTable(int length, TolmSocketFdPool* pool);

  TolmSocketTable(const TolmSocketTable&) = delete;
  TolmSocketTable& operator=(const TolmSocketTable&) = delete;

  // Stores the entry in an empty slot in range: 0; otherwise -1.
  int Add(int fd, std::shared_ptr<TolmSocketInfo> entry);
  // The entry, or null for an empty slot or a descriptor out of range.
  std::shared_ptr<TolmSocketInfo> Get(int fd);
  // Empties the slot and releases its descriptor to the pool (under the
  // table lock, so no one sees the descriptor free while it is still in the
  // table): 0; an empty slot or one out of range: -1.
  int Remove(int fd);

  int length() const { return static_cast<int>(entries_.size()); }

 private:
  bool InRange(int fd) const { return fd >= 1 && fd < length(); }

  oxa::NamedLock lock_{5};
  std::vector<std::shared_ptr<TolmSocketInfo>> entries_;
  TolmSocketFdPool* pool_;
};

}  // namespace net

#endif  // APPSOCKET_TOLM_SOCKET_FD_POOL_H_
