// TolmSocketAgent: the process-wide owner of the Tolm socket descriptors and
// the implementation behind the C-style tolm_* calls. Built on first use and
// never destroyed, since module and host threads may call in while the
// process ends.
#ifndef APPSOCKET_TOLM_SOCKET_AGENT_H_
#define APPSOCKET_TOLM_SOCKET_AGENT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "appsocket/tolm_base_socket_if.h"
#include "appsocket/tolm_socket_fd_pool.h"

namespace net {

class TolmSocketAgent {
 public:
  // Builds the stream (type 1) and datagram (type 2) sockets; null when it
  // cannot.
  using SocketMaker =
      std::function<std::shared_ptr<TolmBaseSocketIf>(int domain, int type, int protocol)>;

  // The pool holds first_fd .. end_fd - 1; the table is end_fd long.
  TolmSocketAgent(int first_fd, int end_fd);

  TolmSocketAgent(const TolmSocketAgent&) = delete;
  TolmSocketAgent& operator=(const TolmSocketAgent&) = delete;

  // The singleton, sized from system/initial_tolm_fd_number and
  // system/initial_max_tolm_fd_number at its first use.
  static TolmSocketAgent* GetInstance();

  // Without a maker, stream and datagram sockets fail with ENOSYS.
  void SetSocketMaker(SocketMaker maker);

  // tolm_socket: domains 2 and 35 (sockets) and 36 (an epoll descriptor).
  int Socket(int domain, int type, int protocol);
  // tolm_socket_with_fd: the same on a descriptor the caller already holds.
  int SocketWithFd(int fd, int domain, int type, int protocol);
  // tolm_close for a descriptor whose socket was never bound, and for an
  // epoll descriptor's placeholder.
  int Close(int fd);

  void SetMaxTcpConnectionNum(int32_t count);
  void DisabledMaxTcpConnectionNum();
  int stream_socket_count() const { return stream_count_.load(); }

  // Descriptor operations, also used by the sockets' own code.
  int AllocateSocketFd() { return pool_.Allocate(); }
  void ReleaseSockectFd(int fd) { pool_.Release(fd); }
  int AddSocketObj(const std::shared_ptr<TolmBaseSocketIf>& socket);
  // The socket on the descriptor; null for an empty slot, an epoll
  // placeholder or anything that is not a socket.
  std::shared_ptr<TolmBaseSocketIf> GetSocketObj(int fd);
  std::shared_ptr<TolmSocketInfo> GetSocketBaseObj(int fd) { return table_.Get(fd); }
  int RemoveSocketObj(int fd);

 private:
  int SocketOnFd(int fd, int domain, int type, int protocol);
  // Sets the errno of a refused table entry: EBADF out of range, EEXIST in use.
  void SetAddErrno(int fd);
  // Lowers the stream count once for a descriptor that Socket counted.
  void Uncount(int fd);

  TolmSocketFdPool pool_;
  TolmSocketTable table_;
  std::mutex maker_lock_;
  SocketMaker maker_;
  std::atomic<int32_t> max_tcp_num_{0};
  std::atomic<int> stream_count_{0};
  // Per descriptor: whether Socket counted it as a stream socket.
  std::unique_ptr<std::atomic<bool>[]> counted_;
};

}  // namespace net

#endif  // APPSOCKET_TOLM_SOCKET_AGENT_H_
