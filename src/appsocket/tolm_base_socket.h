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
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appsocket/concurrent_queue.h"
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

// Status word values.
inline constexpr int kSocketInit = 0;
inline constexpr int kSocketCreated = 1;
inline constexpr int kSocketEstablished = 2;
inline constexpr int kSocketListening = 4;
inline constexpr int kSocketCloseWaiting = 16;
inline constexpr int kSocketConnectionTimeout = 32;
inline constexpr int kSocketTimeWait = 128;

// Events, and the flag that goes with them (1 set, 0 cleared).
inline constexpr int kSocketEvtReadable = 1;
inline constexpr int kSocketEvtWritable = 2;
inline constexpr int kSocketEvtClosed = 8;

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

// An epoll helper watching sockets.
class SocketEvtObserver {
 public:
  virtual ~SocketEvtObserver() = default;
  virtual void OnSocketEvt(TolmBaseSocket* socket, int event, int flag) = 0;
};

using SocketEvtCallback = std::function<void(int event, int flag, const struct sockaddr* peer)>;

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

  // The socket-kind operations.
  virtual int Listen(int backlog) = 0;
  virtual int Send(const void* buffer, int length, int flags) = 0;
  virtual int SendTo(const void* buffer, int length, int flags, const struct sockaddr* address,
                     socklen_t address_length) = 0;
  virtual int Recv(void* buffer, int length, int flags) = 0;
  virtual int RecvFrom(void* buffer, int length, int flags, struct sockaddr* address,
                       socklen_t* address_length) = 0;
  // -1: only a stream socket accepts.
  virtual int Accept(std::shared_ptr<TolmBaseSocket>* out);
  // On the socket's loop.
  virtual int CloseSocket();
  virtual uint32_t GetStreamId(const IPEndPoint* address) = 0;
  virtual int GetAvailableDataCount() = 0;
  base::MessageLoop* GetMessageLoop() const { return runtime_thread_; }

  // Stream events, with the (connection id, stream id) of the event.
  virtual void OnClosedStream(uint64_t connection_id, uint32_t stream_id);
  virtual void dataSendCanWrite(uint64_t connection_id, uint32_t stream_id) = 0;
  virtual void ConnectionReset(uint64_t connection_id, uint32_t stream_id);
  virtual bool CanClose();
  virtual void SocketIFUPNotify(uint64_t connection_id);
  virtual void SocketBufferSendDone(uint64_t connection_id, uint32_t stream_id);
  virtual void BlockSocketWrite(uint64_t connection_id, uint32_t stream_id);
  virtual void SocketCanWrite(uint64_t connection_id, uint32_t stream_id);
  virtual void OnConnectionTimeoutNotify(uint64_t connection_id, uint32_t stream_id);
  virtual bool IsClosingOrTimeWaitWithEmptyRecvBuf();
  // On the socket's loop.
  virtual int Connect(const struct sockaddr* address, socklen_t length);
  virtual void RecvDataToBuffer() = 0;

  // Identity and links.
  void SetSocketManager(const std::shared_ptr<TolmSocketManager>& manager);
  std::shared_ptr<TolmSocketManager> manager() const { return manager_.lock(); }
  void SetProxyServerAddr(const IPEndPoint& address);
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
  bool IsBlocking() const { return (socket_opt_.load() & kTolmONonblock) == 0; }
  bool IsNonBlocking() const { return !IsBlocking(); }
  bool IsClosing() const;
  bool IsPeerClosed() const;
  bool IsConnected() const;
  // The agent's close: TIME_WAIT unless the socket already ends.
  void SetSocketTimeWait();

  int GetAvailableDataSize();
  uint32_t GetAvaliableWriteBufferSize();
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
  void AddSocketEvtObserver(const std::weak_ptr<SocketEvtObserver>& observer);
  void RemoveSocketEvtObserver(const SocketEvtObserver* observer);
  void RegisterSocketEvtCallback(SocketEvtCallback callback);
  void CancelSocketEvtCallback();
  // Readiness bits: 1 readable, 2 writable.
  int GetSocketPollerStatus() const { return poll_status_.load(); }

  // Socket-level options.
  int GetSockOpt(int level, int optname, void* optval, socklen_t* optlen);
  int SetSockOpt(int level, int optname, const void* optval, socklen_t optlen);
  int Fcntl(int cmd, long arg);
  int Ioctl(unsigned long request, int* argp);
  // Stores |err| (EPIPE becomes ENETUNREACH on a datagram socket) and errno.
  void SetSocketError(int err);
  int socket_error() const { return socket_err_.load(); }

  static constexpr const char* kClass = "TolmBaseSocket";

 protected:
  // The driver of the socket's connection now; null without one.
  RylL2StreamDriverIf* Driver();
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
  SocketEvtCallback evt_callback_;
  std::atomic<int> status_{kSocketInit};
  std::atomic<bool> stream_deleted_{false};
  std::unique_ptr<IPEndPoint> proxy_server_addr_;
  std::atomic<int> unreceived_bytes_{0};
  std::atomic<int> unsent_bytes_{0};
  std::atomic<int> socket_opt_{0};
  std::atomic<int> socket_err_{0};
  std::atomic<int> poll_status_{0};
  std::vector<std::weak_ptr<SocketEvtObserver>> observers_;
  std::atomic<int> tx_count_{0};
  std::atomic<int> rx_count_{0};
  int32_t rcv_timeout_[2] = {0, 0};
  int32_t snd_timeout_[2] = {0, 0};
  int work_mode_ = 0;
  // Whether this socket counts in its manager's pool (stream sockets).
  bool pool_joined_ = false;
};

}  // namespace net

#endif  // APPSOCKET_TOLM_BASE_SOCKET_H_
