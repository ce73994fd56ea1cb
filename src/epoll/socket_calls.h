// The socket calls this subsystem makes, in one table that defaults to the
// platform layer. Tests swap entries to inject errors, count calls, observe
// what poll returned or hold a call; nothing else changes them.
#ifndef EPOLL_SOCKET_CALLS_H_
#define EPOLL_SOCKET_CALLS_H_

#include <atomic>
#include <sys/types.h>

#include "platform/sockets.h"

namespace net {

struct EpollSocketCalls {
  using SocketFn = int (*)(int domain, int type, int protocol);
  using SetsockoptFn = int (*)(int fd, int level, int name, const void* value, socklen_t length);
  using BindFn = int (*)(int fd, const sockaddr* address, socklen_t length);
  using GetsocknameFn = int (*)(int fd, sockaddr* address, socklen_t* length);
  using SendtoFn = ssize_t (*)(int fd, const void* data, size_t length, int flags,
                               const sockaddr* to, socklen_t to_length);
  using RecvfromFn = ssize_t (*)(int fd, void* buffer, size_t length, int flags, sockaddr* from,
                                 socklen_t* from_length);
  using PollFn = int (*)(pollfd* fds, unsigned long count, int timeout_ms);
  using CloseFn = int (*)(int fd);

  std::atomic<SocketFn> socket;
  std::atomic<SetsockoptFn> setsockopt;
  std::atomic<BindFn> bind;
  std::atomic<GetsocknameFn> getsockname;
  std::atomic<SendtoFn> sendto;
  std::atomic<RecvfromFn> recvfrom;
  std::atomic<PollFn> poll;
  std::atomic<CloseFn> close;
};

// The process-wide table.
EpollSocketCalls& GetEpollSocketCalls();
// Puts every entry back to the platform layer.
void ResetEpollSocketCalls();

}  // namespace net

#endif  // EPOLL_SOCKET_CALLS_H_
