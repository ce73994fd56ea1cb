// TolmBaseSocket: what the stream and datagram sockets behind a Tolm
// descriptor share: addresses, the layer-two stream that carries the
// socket, the status word and pending error, the option calls, the
// readiness events with their observers and callback, connect and close,
// and the reactions to the stream events that the manager forwards.
//
// A socket holds its manager by weak reference and reaches its
// connection's driver only through the manager's lookup, so a socket that
// outlives its socket system (the agent's table holds it) reaches nothing
// freed: the manager detaches it, and it then answers as a socket whose
// connection timed out.
#ifndef APPSOCKET_TOLM_BASE_SOCKET_H_
#define APPSOCKET_TOLM_BASE_SOCKET_H_

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appsocket/concurrent_queue.h"
#include "appsocket/socket_poller.h"
#include "appsocket/socket_stream_key.h"
#include "appsocket/tolm_base_socket_if.h"
#include "base/named_lock.h"
#include "quic/core/ip_endpoint.h"

namespace base {
class MessageLoop;
}

namespace net {

class RylL2StreamDriverIf;
class TolmBaseSocket;
class TolmSocketManager;

// Domains and types as the application passes them.
inline constexpr int kTolmDomainPlain = 2;
inline constexpr int kTolmDomainProxy = 35;
inline constexpr int kTolmStreamType = 1;
inline constexpr int kTolmDatagramType = 2;

// Option, fcntl and ioctl numbers of the Tolm calls.
inline constexpr int kTolmSoSndTimeoOpt = 0x1005;
inline constexpr int kTolmSoRcvTimeoOpt = 0x1006;
inline constexpr int kTolmSoError = 0x1007;
inline constexpr int kTolmFGetFl = 3;
inline constexpr int kTolmFSetFl = 4;
inline constexpr int kTolmONonblock = 0x800;
// The fcntl bits F_SETFL may change.
inline constexpr int kTolmSetFlMask = 0x44808;
inline constexpr unsigned kTolmFionbio = 0x8004667Eu;
inline constexpr int kTolmMsgPeekFlag = 0x02;

struct SocketKeyOf {
  SocketStreamKey operator()(const std::shared_ptr<TolmBaseSocket>& socket) const;
};

class TolmBaseSocket : public TolmBaseSocketIf, public std::enable_shared_from_this<TolmBaseSocket> {
 public:
  TolmBaseSocket(const std::shared_ptr<TolmSocketManager>& manager, int domain, int type,
                 int protocol);
  ~TolmBaseSocket() override;
  TolmBaseSocket(const TolmBaseSocket&) = delete;
  TolmBaseSocket& operator=(const TolmBaseSocket&) = delete;

  // TolmBaseSocketIf.
  void SetFd(int fd) override;
  int GetFd() const override { return fd_; }
  std::shared_ptr<TolmSocketManagerIf> GetSocketManager() override;

  int GetSocketStatus() override { return status_.load(); }
  IPEndPoint GetRemoteAddr() override { return peer_; }
  uint32_t GetStreamId() override { return quic_stream_id_; }
  // The stream of |address|'s peer (a datagram socket), or the socket's.
  virtual uint32_t GetStreamId(const IPEndPoint* address) = 0;
  virtual int GetAvailableDataCount() = 0;
  std::shared_ptr<base::SingleThreadTaskRunner> GetMessageLoop() override;
  std::shared_ptr<base::SingleThreadTaskRunner> GetMessageLoop(int kind,
                                                              const struct sockaddr* address,
                                                              int length) override;
  base::MessageLoop* message_loop() const { return runtime_thread_; }

  // -1: only a stream socket accepts.
  int Accept(std::shared_ptr<TolmBaseSocketIf>* accepted) override;
  // On the socket's loop.
  int CloseSocket() override;
  // A stream socket answers as RecvFrom.
  int RecvFromWithProxy(void* buffer, int length, int flags, struct sockaddr* from, int* from_length,
                        struct sockaddr* target, int* target_length) override;
  // -1: only a datagram socket has proxy targets.
  int GetProxyTargetAddrByFromAddr(const struct sockaddr* from, struct sockaddr* target,
                                   int* target_length) override;

  // Stream events, with the (connection id, stream id) of the event.
  virtual void OnClosedStream(uint64_t connection_id, uint32_t stream_id);
  virtual void dataSendCanWrite(uint64_t connection_id, uint32_t stream_id) = 0;
  virtual void ConnectionReset(uint64_t connection_id, uint32_t stream_id);
  bool CanClose() override;
  virtual void SocketIFUPNotify(uint64_t connection_id);
  virtual void SocketBufferSendDone(uint64_t connection_id, uint32_t stream_id);
  virtual void BlockSocketWrite(uint64_t connection_id, uint32_t stream_id);
  virtual void SocketCanWrite(uint64_t connection_id, uint32_t stream_id);
  virtual void OnConnectionTimeoutNotify(uint64_t connection_id, uint32_t stream_id);
  bool IsClosingOrTimeWaitWithEmptyRecvBuf() override;
  // On the socket's loop.
  int Connect(const struct sockaddr* address, int length) override;
  virtual void RecvDataToBuffer() = 0;

  // Identity and links.
  void SetSocketManager(const std::shared_ptr<TolmSocketManager>& manager);
  std::shared_ptr<TolmSocketManager> manager() const { return manager_.lock(); }
  void SetProxyServerAddr(const IPEndPoint& address) override;
  bool GetProxyServerAddr(IPEndPoint* address) override;
  const IPEndPoint* proxy_server_addr() const { return proxy_server_addr_.get(); }
  void SetRemoteAddr(const IPEndPoint& address);
  void SetConnectionStream(uint64_t connection_id, uint32_t stream_id);
  void SetHostIp(const IPEndPoint& address, bool is_set);
  void SetSelf(const IPEndPoint& address);
  void SetMessageLoop(base::MessageLoop* loop) { runtime_thread_ = loop; }
  int GetSocketOpt() const { return socket_opt_.load(); }
  void AddSocketOpt(int bits) { socket_opt_.fetch_or(bits); }
  // The manager is going away: no node, driver, scheduler or pool again.
  void Detach();
  // Empties the accept queue (a listener that closes or is detached).
  std::vector<std::shared_ptr<TolmBaseSocket>> TakeAcceptQueue();

  const IPEndPoint& self() const { return self_; }
  const IPEndPoint& peer() const { return peer_; }
  uint16_t local_port() const { return local_port_; }
  bool bound() const { return bound_; }
  uint64_t connection_id() const { return connection_id_; }
  uint32_t quic_stream_id() const { return quic_stream_id_; }
  SocketStreamKey connection_stream_key() const { return connection_stream_key_; }
  void set_connection_stream_key(const SocketStreamKey& key) { connection_stream_key_ = key; }
  int socket_type() const { return socket_type_; }
  bool IsStreamSocket() const { return socket_type_ == kTolmStreamType; }
  int status() const { return status_.load(); }
  void set_status(int status) { status_.store(status); }
  bool stream_deleted() const { return stream_deleted_.load(); }

  // State tests.
  bool IsBlocking() override { return (socket_opt_.load() & kTolmONonblock) == 0; }
  bool IsNonBlocking() override { return !IsBlocking(); }
  bool IsClosing() override;
  bool IsPeerClosed() override;
  bool IsConnected() override;
  // The agent's close: TIME_WAIT unless the socket already ends.
  void SetSocketTimeWait() override;

  int GetAvailableDataSize() override;
  int GetAvaliableWriteBufferSize() override;
  // Bytes in the socket's send ring; 0 without one or once detached.
  int GetUnsentBytes() override;
  void AddTxBytesCount(int n);
  void AddRxBytesCount(int n);
  int tx_count() const { return tx_count_.load(); }
  int rx_count() const { return rx_count_.load(); }

  // Events.
  void SocketEvtNotify(int event, int flag, bool force);
  void SocketEvtNotify(int event, int flag, const IPEndPoint& peer);
  void NotifyAllSocketEvtObserver(int event, int flag);
  void UpdateSocketCanReadEvt(int count);
  void UpdateSocketCanWriteEvt(bool flag) { SocketEvtNotify(kSocketEvtWritable, flag ? 1 : 0, false); }
  void AddSocketEvtObserver(std::weak_ptr<SocketEvtObserver> observer) override;
  void RemoveSocketEvtObserver(const SocketEvtObserver* observer) override;
  void RegisterSocketEvtCallback(oxa::TolmSocketEvtCallback callback) override;
  void CancelSocketEvtCallback() override;
  // Select: the socket's poller.
  int AddSyncPoller(SockePollerSyncObject* poller, int bits) override;
  int RemoveSyncPoller(SockePollerSyncObject* poller) override;
  int CancelPoller(base::MessageLoop* loop) override;
  // Readiness bits: 1 readable, 2 writable (and the poller's announced bits).
  int GetSocketPollerStatus() override;
  void WakeAllPollers() override;

  // Socket-level options.
  int GetSockOpt(int level, int optname, void* optval, int* optlen) override;
  int SetSockOpt(int level, int optname, const void* optval, int optlen) override;
  int Fcntl(int cmd, int arg) override;
  int Ioctl(unsigned long request, void* argp) override;
  // Stores |err| (EPIPE becomes ENETUNREACH on a datagram socket) and errno.
  void SetSocketError(int err) override;
  int socket_error() const { return socket_err_.load(); }

  static constexpr const char* kClass = "TolmBaseSocket";

 protected:
  // The driver of the socket's connection now; null without one.
  RylL2StreamDriverIf* Driver();
  // Posts the agent's CloseAfterBufferEmpty for this socket to the current
  // loop (the socket's own off a loop): it finishes a close deferred until
  // the send buffer drained. The task holds the manager and the socket
  // weakly and does nothing once either is gone or the descriptor names
  // another socket.
  void PostCloseAfterBufferEmpty(const char* method);
  // Whether the socket's stream still holds bytes not yet sent or not yet
  // acknowledged (never for a stream that ended).
  bool StreamHoldsUnacknowledgedData();
  // Opens the socket's stream toward |target|; false when there is none.
  bool CreateSocketStream(const IPEndPoint& target);
  bool SendConnectRequestInfo(const IPEndPoint& remote, const IPEndPoint& local,
                              uint64_t connection_id, uint32_t stream_id);

  std::weak_ptr<TolmSocketManager> manager_;
  const int socket_type_;
  int fd_ = 0;
  uint16_t local_port_ = 0;
  uint16_t remote_port_ = 0;
  IPEndPoint host_ip_;
  bool host_ip_set_ = false;
  IPEndPoint self_;
  IPEndPoint peer_;
  uint64_t connection_id_ = 0;
  uint32_t quic_stream_id_ = 0;
  std::atomic<int> can_read_count_{0};
  bool bound_ = false;
  SocketStreamKey connection_stream_key_;
  base::MessageLoop* runtime_thread_ = nullptr;
  // Datagram peer tables; receive path; buffered sends. The socket lock
  // (the second) guards the observers and the accept list; innermost.
  oxa::NamedLock peer_lock_;
  oxa::NamedLock socket_lock_;
  oxa::NamedLock recv_lock_;
  oxa::NamedLock send_lock_;
  oxa::concurrent::Queue<std::shared_ptr<TolmBaseSocket>, SocketKeyOf> accept_list_;
  // The callback, and the threads running it now (CancelSocketEvtCallback
  // waits for the others).
  std::mutex callback_mutex_;
  std::condition_variable callback_idle_;
  oxa::TolmSocketEvtCallback evt_callback_;
  std::vector<std::thread::id> callback_runners_;
  std::atomic<int> status_{kSocketInit};
  std::atomic<bool> stream_deleted_{false};
  std::unique_ptr<IPEndPoint> proxy_server_addr_;
  std::atomic<int> unreceived_bytes_{0};
  std::atomic<int> unsent_bytes_{0};
  std::atomic<int> socket_opt_{0};
  std::atomic<int> socket_err_{0};
  std::vector<std::weak_ptr<SocketEvtObserver>> observers_;
  std::atomic<int> tx_count_{0};
  std::atomic<int> rx_count_{0};
  int32_t rcv_timeout_[2] = {0, 0};
  int32_t snd_timeout_[2] = {0, 0};
  // Select waiters, over the socket lock.
  SocketPoller poller_{socket_lock_};
  int work_mode_ = 0;
  // Whether this socket counts in its manager's pool (stream sockets).
  bool pool_joined_ = false;
};

}  // namespace net

#endif  // APPSOCKET_TOLM_BASE_SOCKET_H_
