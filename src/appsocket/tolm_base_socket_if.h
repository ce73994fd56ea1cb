// TolmBaseSocketIf: a stream or datagram socket as the socket agent, select
// and epoll reach it; SocketEvtObserver: what a socket tells its watchers.
// The socket classes implement the socket; the agent names nothing else of
// them.
#ifndef APPSOCKET_TOLM_BASE_SOCKET_IF_H_
#define APPSOCKET_TOLM_BASE_SOCKET_IF_H_

#include <sys/socket.h>

#include <cstdint>
#include <memory>

#include "engine/util/tolm_socket_calls.h"
#include "quic/core/ip_endpoint.h"
#include "transport/tolm_socket_info.h"
#include "transport/tolm_socket_manager_if.h"

namespace base {
class MessageLoop;
class SingleThreadTaskRunner;
}  // namespace base

namespace net {

class SockePollerSyncObject;
class TolmBaseSocketIf;

// Socket status words (one value at a time).
constexpr int kSocketInit = 0;
constexpr int kSocketCreated = 1;
constexpr int kSocketEstablished = 2;
constexpr int kSocketListening = 4;
constexpr int kSocketCloseWaiting = 16;
constexpr int kSocketConnectionTimeout = 32;
constexpr int kSocketTimeWait = 128;

// Socket events of OnSocketEvt: readable, writable, closed; flag 1 set, 0
// cleared.
constexpr int kSocketEvtReadable = 1;
constexpr int kSocketEvtWritable = 2;
constexpr int kSocketEvtClosed = 8;

// Kinds of the addressed GetMessageLoop: the loop of a send-to destination,
// the loop of a receive.
constexpr int kLoopForSendTo = 1;
constexpr int kLoopForRecvFrom = 2;

class SocketEvtObserver {
 public:
  virtual ~SocketEvtObserver() = default;
  // Called on the socket's loop for every notification that passes the
  // socket's status filter.
  virtual void OnSocketEvt(TolmBaseSocketIf* socket, int event, int flag) = 0;
};

class TolmBaseSocketIf : public TolmSocketInfo {
 public:
  using TolmSocketInfo::TolmSocketInfo;

  // Identity.
  virtual void SetFd(int fd) = 0;
  virtual int GetFd() const = 0;
  // The manager the socket was bound to; null while it is not bound or once
  // that manager is gone.
  virtual std::shared_ptr<TolmSocketManagerIf> GetSocketManager() = 0;
  virtual int GetSocketStatus() = 0;
  // Stores the pending error and sets errno; on a datagram socket EPIPE
  // becomes ENETUNREACH.
  virtual void SetSocketError(int error) = 0;
  virtual IPEndPoint GetRemoteAddr() = 0;
  // The QUIC stream carrying the socket; 0 while none.
  virtual uint32_t GetStreamId() = 0;

  // State tests.
  virtual bool IsBlocking() = 0;
  virtual bool IsNonBlocking() = 0;
  // Status 16, 32 or 128.
  virtual bool IsClosing() = 0;
  virtual bool IsPeerClosed() = 0;
  // A datagram socket always; a stream socket unless created or listening.
  virtual bool IsConnected() = 0;
  virtual bool IsClosingOrTimeWaitWithEmptyRecvBuf() = 0;
  // True once nothing buffered still waits to be sent (or cannot be).
  virtual bool CanClose() = 0;

  // The loop of the socket's transport work; null before bind.
  virtual std::shared_ptr<base::SingleThreadTaskRunner> GetMessageLoop() = 0;
  // kLoopForSendTo with the destination, or kLoopForRecvFrom: a datagram
  // socket answers with the loop of the peer concerned.
  virtual std::shared_ptr<base::SingleThreadTaskRunner> GetMessageLoop(
      int kind, const struct sockaddr* address, int length) = 0;

  // Connection work. Connect runs on the socket's loop.
  virtual int Connect(const struct sockaddr* address, int length) = 0;
  virtual int Listen(int backlog) = 0;
  // A positive result comes with the accepted socket in |accepted|.
  virtual int Accept(std::shared_ptr<TolmBaseSocketIf>* accepted) = 0;
  virtual void SetSocketTimeWait() = 0;
  virtual int CloseSocket() = 0;

  // Transfers: bytes moved, 0, or -1 with errno.
  virtual int Send(const void* data, int length, int flags) = 0;
  virtual int SendTo(const void* data, int length, int flags, const struct sockaddr* to,
                     int to_length) = 0;
  virtual int Recv(void* buffer, int length, int flags) = 0;
  virtual int RecvFrom(void* buffer, int length, int flags, struct sockaddr* from,
                       int* from_length) = 0;
  // A stream socket answers as RecvFrom.
  virtual int RecvFromWithProxy(void* buffer, int length, int flags, struct sockaddr* from,
                                int* from_length, struct sockaddr* target,
                                int* target_length) = 0;

  // Settings.
  virtual int GetSockOpt(int level, int name, void* value, int* length) = 0;
  virtual int SetSockOpt(int level, int name, const void* value, int length) = 0;
  virtual int Fcntl(int command, int argument) = 0;
  virtual int Ioctl(unsigned long request, void* argument) = 0;
  virtual void RegisterSocketEvtCallback(oxa::TolmSocketEvtCallback callback) = 0;
  // Returns once no call of the cancelled callback still runs on another
  // thread; a call from inside the callback returns at once.
  virtual void CancelSocketEvtCallback() = 0;
  virtual void SetProxyServerAddr(const IPEndPoint& address) = 0;
  // False while no proxy server is set.
  virtual bool GetProxyServerAddr(IPEndPoint* address) = 0;
  // The proxy target that datagrams from |from| carried, written to
  // |target| (at most *target_length bytes); -1 for an unknown source. A
  // stream socket answers -1.
  virtual int GetProxyTargetAddrByFromAddr(const struct sockaddr* from, struct sockaddr* target,
                                           int* target_length) = 0;

  // Select and epoll.
  virtual int AddSyncPoller(SockePollerSyncObject* poller, int bits) = 0;
  virtual int RemoveSyncPoller(SockePollerSyncObject* poller) = 0;
  virtual int CancelPoller(base::MessageLoop* loop) = 0;
  virtual int GetSocketPollerStatus() = 0;
  // Signals every select waiter of the socket: its descriptor was closed.
  virtual void WakeAllPollers() = 0;
  virtual void AddSocketEvtObserver(std::weak_ptr<SocketEvtObserver> observer) = 0;
  virtual void RemoveSocketEvtObserver(const SocketEvtObserver* observer) = 0;
  // Readable bytes (pending connections of a listening socket).
  virtual int GetAvailableDataSize() = 0;
  virtual int GetAvaliableWriteBufferSize() = 0;
  // Bytes still waiting to be sent; -1 when the socket cannot tell.
  virtual int GetUnsentBytes() { return -1; }
};

}  // namespace net

#endif  // APPSOCKET_TOLM_BASE_SOCKET_IF_H_
