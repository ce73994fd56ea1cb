// TolmSocketAgent: the process-wide owner of the Tolm socket descriptors and
// the implementation behind the C-style tolm_* calls. Built on first use and
// never destroyed, since module and host threads may call in while the
// process ends.
#ifndef APPSOCKET_TOLM_SOCKET_AGENT_H_
#define APPSOCKET_TOLM_SOCKET_AGENT_H_

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "appsocket/tolm_base_socket_if.h"
#include "appsocket/tolm_socket_epoll_helper.h"
#include "appsocket/tolm_socket_fd_pool.h"
#include "base/location.h"
#include "base/named_lock.h"
#include "engine/util/tolm_socket_calls.h"

namespace base {
class SingleThreadTaskRunner;
}

namespace net {

// How long a blocking close waits for its unsent bytes when the socket has
// no send time-out.
constexpr int kBlockingCloseDrainMs = 60000;

// Writes |address| as a 16-byte AF_INET record into |out|, never more than
// *length bytes, and sets *length to 16. A null |out| is "not wanted" (0); a
// null or negative length gives -1 with EINVAL.
int WriteSocketAddress(const IPEndPoint& address, struct sockaddr* out, int* length);

class TolmSocketAgent : public TolmSocketAgentIf {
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
  // Replaces the singleton with a fresh agent over first_fd .. end_fd - 1;
  // the old one is kept (never destroyed). Tests only.
  static TolmSocketAgent* ResetInstanceForTesting(int first_fd, int end_fd);

  // Without a maker, stream and datagram sockets fail with ENOSYS.
  void SetSocketMaker(SocketMaker maker);
  SocketMaker socket_maker_for_testing() {
    std::lock_guard<std::mutex> lock(maker_lock_);
    return maker_;
  }

  // tolm_socket: domains 2 and 35 (sockets) and 36 (an epoll descriptor).
  int Socket(int domain, int type, int protocol);
  // tolm_socket_with_fd: the same on a descriptor the caller already holds.
  int SocketWithFd(int fd, int domain, int type, int protocol);
  // tolm_close: an epoll descriptor, a never-bound socket at once; a bound
  // one through its time-wait mark, its drain (bounded when blocking) and
  // its close on its loop. Every waiter on the descriptor is woken.
  int Close(int fd);

  int Bind(int fd, const struct sockaddr* address, int length);
  int Listen(int fd, int backlog);
  int Accept(int fd, struct sockaddr* address, int* length);
  int Connect(int fd, const struct sockaddr* address, int length);
  // Finishes a non-blocking close once the socket drained; on a socket loop.
  void CloseAfterBufferEmpty(int fd);

  // Transfers.
  int Send(int fd, const void* data, int length, int flags);
  int SendTo(int fd, const void* data, int length, int flags, const struct sockaddr* to,
             int to_length);
  int Receive(int fd, void* buffer, int length, int flags);
  int RecvFrom(int fd, void* buffer, int length, int flags, struct sockaddr* from,
               int* from_length, struct sockaddr* target, int* target_length);

  // Settings.
  int GetSockOpt(int fd, int level, int name, void* value, int* length);
  int SetSockOpt(int fd, int level, int name, const void* value, int length);
  int TolmFcntl(int fd, int command, int argument);
  int TolmIoctl(int fd, unsigned long request, void* argument);
  void RegisterSocketEvtCallback(int fd, oxa::TolmSocketEvtCallback callback);
  void CancelSocketEvtCallback(int fd);
  int SetSocketProxyServer(int fd, const struct sockaddr* address, int length);
  int GetSocketProxyServer(int fd, struct sockaddr* address, int* length);
  int GetUdpSocketProxyTarget(int fd, const struct sockaddr* peer, struct sockaddr* target,
                              int* length);
  int64_t GetSocketStreamID(int fd);

  // Select over the sets' sockets; a null time-out waits without limit.
  int Select(oxa::TolmFdSet* read, oxa::TolmFdSet* write, oxa::TolmFdSet* except,
             const struct timeval* timeout);
  // The same with the time-out in milliseconds (-1 without limit).
  int SelectMs(oxa::TolmFdSet* read, oxa::TolmFdSet* write, oxa::TolmFdSet* except,
               int timeout_ms);

  // TolmSocketAgentIf.
  void SocketManagerRegister(int32_t host_id,
                             std::shared_ptr<TolmSocketManagerIf> manager) override;
  void SetMaxTcpConnectionNum(int32_t count) override;
  void DisabledMaxTcpConnectionNum() override;
  // The manager of the descriptor's socket; null when unknown or unbound.
  std::shared_ptr<TolmSocketManagerIf> GetSocketManager(int fd);
  // Whether |fd| still names |socket|.
  bool StillNames(int fd, const TolmBaseSocketIf* socket);
  // Epoll instances: a descriptor of the pool with a placeholder entry.
  int EpollCreate(int size);
  int EpollCtl(int epfd, int operation, int fd, const oxa::TolmEpollEvent* event);
  int EpollWait(int epfd, oxa::TolmEpollEvent* events, int max_events, int timeout_ms);
  int EpollClose(int epfd);
  int PrepareEpollWait(int epfd);
  int CancelEpollWait(int epfd);
  TolmSocketEpollHelper* epoll_helper() { return epoll_.get(); }
  // The blocking close's bound when the socket has no send time-out.
  void set_close_drain_ms_for_testing(int ms) { close_drain_ms_ = ms; }
  int stream_socket_count() const { return stream_count_.load(); }
  int free_descriptors() { return static_cast<int>(pool_.free_count()); }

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
  // Runs |work| on the socket's loop and waits, or inline when the caller is
  // on that loop. The work runs only while |fd| still names |socket|; else,
  // or when the loop drops the task, the result is |not_available| (errno
  // EBADF when that is -1). The loop thread's errno comes back in errno.
  int RunOnLoop(const base::Location& from_here, int fd,
                const std::shared_ptr<TolmBaseSocketIf>& socket,
                const std::shared_ptr<base::SingleThreadTaskRunner>& loop,
                std::function<int(TolmBaseSocketIf*)> work, int not_available);
  using Transfer = std::function<int(TolmBaseSocketIf*)>;
  // A transfer on the caller's thread (its buffer or fetch mode, or a socket
  // without a loop) or posted to |loop|; errno as the transfer left it.
  int RunTransfer(const base::Location& from_here, int fd,
                  const std::shared_ptr<TolmBaseSocketIf>& socket, bool caller_side,
                  const std::shared_ptr<base::SingleThreadTaskRunner>& loop,
                  const Transfer& transfer);
  // |inner| moves the bytes from |sent| on and returns the count, errno as
  // its thread left it.
  using SendTail = std::function<int(const std::shared_ptr<TolmBaseSocketIf>&, int sent)>;
  int DoSend(int fd, int length, int flags, const SendTail& inner);
  int DoReceive(int fd, const std::shared_ptr<TolmBaseSocketIf>& socket, int flags,
                const Transfer& inner, bool* again);
  // Reads SO_SNDTIMEO or SO_RCVTIMEO in milliseconds (64-bit, saturated at
  // INT32_MAX) into |out| (seconds, microseconds); -1 when unset.
  int64_t TimeoutMs(TolmBaseSocketIf* socket, int name, int32_t out[2]);
  // Proxy calls' common checks; null with errno set.
  std::shared_ptr<TolmBaseSocketIf> ProxySocket(int fd);
  // Removes a closed socket from its manager and the table and wakes its
  // waiters.
  void FinishClose(int fd, const std::shared_ptr<TolmBaseSocketIf>& socket);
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
  oxa::NamedLock map_lock_{"sockmanager_map_lock", 5};
  std::unordered_map<uint32_t, std::weak_ptr<TolmSocketManagerIf>> host_map_;  // map_lock_
  std::atomic<int> close_drain_ms_{kBlockingCloseDrainMs};
  // Built with the agent and, like it, never destroyed.
  std::unique_ptr<TolmSocketEpollHelper> epoll_;
};

}  // namespace net

#endif  // APPSOCKET_TOLM_SOCKET_AGENT_H_
