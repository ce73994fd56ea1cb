// Doubles of the application sockets and their manager, written from how the
// base socket and the manager behave: a socket with a real SocketPoller, weak
// observers, the state tests and option rules, a scriptable connect, close
// and loop; loopback pairs of stream doubles; a manager that binds and owns a
// real select helper.
#ifndef TESTS_APPSOCKET_SOCKET_DOUBLES_H_
#define TESTS_APPSOCKET_SOCKET_DOUBLES_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "support/manager_without_streams.h"
#include "appsocket/socket_poller.h"
#include "appsocket/tolm_base_socket_if.h"
#include "appsocket/tolm_socket_select_helper.h"
#include "base/named_lock.h"

namespace net {
namespace testing_doubles {

class DoubleSocket : public TolmBaseSocketIf {
 public:
  DoubleSocket(int domain, int type, int protocol);
  ~DoubleSocket() override;

  // Scripting.
  std::function<int(const struct sockaddr*, int)> connect_script;
  std::function<int()> close_script;
  std::atomic<bool> can_close{true};
  std::atomic<int> connect_calls{0};
  std::atomic<int> close_calls{0};
  // Waiters registered on the socket's poller (a select, a blocking close).
  std::atomic<int> sync_pollers_added{0};
  std::atomic<bool> connect_ran_on_loop{false};
  void SetLoop(std::shared_ptr<base::SingleThreadTaskRunner> loop);
  void SetManager(const std::shared_ptr<TolmSocketManagerIf>& manager);
  void SetStatus(int status) { status_ = status; }
  // Loopback: bytes sent here become readable on |peer|; at most
  // |send_space| bytes wait unread there.
  static void Join(const std::shared_ptr<DoubleSocket>& a, const std::shared_ptr<DoubleSocket>& b,
                   int send_space);
  // The peer closes: readable and writable, status close-waiting.
  void PeerClosed();
  // Readiness as the socket's loop would raise it.
  void RaiseReadable(bool on);
  void RaiseWritable(bool on);
  // The last send's result when Send is scripted to refuse (-1 or 0 with
  // EPROTO); unset: the loopback.
  std::function<int(int length)> send_script;
  // When set and it answers true, a receive gives *result (errno as the
  // script left it) instead of the loopback's bytes.
  std::function<bool(int* result)> recv_script;
  int buffered() ;

  // TolmBaseSocketIf.
  void SetFd(int fd) override;
  int GetFd() const override { return fd_; }
  std::shared_ptr<TolmSocketManagerIf> GetSocketManager() override { return manager_.lock(); }
  int GetSocketStatus() override { return status_; }
  void SetSocketError(int error) override;
  IPEndPoint GetRemoteAddr() override;
  uint32_t GetStreamId() override { return stream_id_; }
  bool IsBlocking() override { return !IsNonBlocking(); }
  bool IsNonBlocking() override { return (opt_ & oxa::kTolmONonBlock) != 0; }
  bool IsClosing() override { return (status_ & 0xB0) != 0; }
  bool IsPeerClosed() override { return (status_ & 0x30) != 0; }
  bool IsConnected() override;
  bool IsClosingOrTimeWaitWithEmptyRecvBuf() override;
  bool CanClose() override { return can_close.load(); }
  std::shared_ptr<base::SingleThreadTaskRunner> GetMessageLoop() override;
  std::shared_ptr<base::SingleThreadTaskRunner> GetMessageLoop(int kind,
                                                               const struct sockaddr* address,
                                                               int length) override;
  int Connect(const struct sockaddr* address, int length) override;
  int Listen(int backlog) override;
  int Accept(std::shared_ptr<TolmBaseSocketIf>* accepted) override;
  void SetSocketTimeWait() override;
  int CloseSocket() override;
  int Send(const void* data, int length, int flags) override;
  int SendTo(const void* data, int length, int flags, const struct sockaddr* to,
             int to_length) override;
  int Recv(void* buffer, int length, int flags) override;
  int RecvFrom(void* buffer, int length, int flags, struct sockaddr* from,
               int* from_length) override;
  int RecvFromWithProxy(void* buffer, int length, int flags, struct sockaddr* from,
                        int* from_length, struct sockaddr* target, int* target_length) override;
  int GetSockOpt(int level, int name, void* value, int* length) override;
  int SetSockOpt(int level, int name, const void* value, int length) override;
  int Fcntl(int command, int argument) override;
  int Ioctl(unsigned long request, void* argument) override;
  void RegisterSocketEvtCallback(oxa::TolmSocketEvtCallback callback) override;
  void CancelSocketEvtCallback() override;
  void SetProxyServerAddr(const IPEndPoint& address) override;
  bool GetProxyServerAddr(IPEndPoint* address) override;
  int GetProxyTargetAddrByFromAddr(const struct sockaddr* from, struct sockaddr* target,
                                   int* target_length) override;
  int AddSyncPoller(SockePollerSyncObject* poller, int bits) override;
  int RemoveSyncPoller(SockePollerSyncObject* poller) override;
  int CancelPoller(base::MessageLoop* loop) override;
  int GetSocketPollerStatus() override { return poller_.GetStatus(); }
  void WakeAllPollers() override { poller_.WakeAllPollers(); }
  void AddSocketEvtObserver(std::weak_ptr<SocketEvtObserver> observer) override;
  void RemoveSocketEvtObserver(const SocketEvtObserver* observer) override;
  int GetAvailableDataSize() override { return buffered(); }
  int GetAvaliableWriteBufferSize() override;

  // What a peer chose: the accepted socket's remote address, a datagram's
  // proxy target.
  IPEndPoint remote;
  IPEndPoint proxy_target;
  std::shared_ptr<DoubleSocket> next_accepted;

 private:
  void Notify(int event, int flag);
  int Take(void* buffer, int length);

  int fd_ = -1;
  std::weak_ptr<TolmSocketManagerIf> manager_;
  std::atomic<int> status_{kSocketInit};
  std::atomic<int> opt_{0};
  std::atomic<int> err_{0};
  std::atomic<uint32_t> stream_id_{0};
  oxa::NamedLock lock_;
  SocketPoller poller_;
  std::mutex mutex_;  // guards what follows
  std::shared_ptr<base::SingleThreadTaskRunner> loop_;
  int32_t rcv_timeo_[2] = {0, 0};
  int32_t snd_timeo_[2] = {0, 0};
  std::mutex observer_mutex_;  // guards observers_ alone
  std::vector<std::weak_ptr<SocketEvtObserver>> observers_;
  std::unique_ptr<IPEndPoint> proxy_server_;
  std::deque<uint8_t> inbox_;
  std::weak_ptr<DoubleSocket> peer_;
  int send_space_ = 1 << 20;
  bool peer_closed_ = false;
  oxa::TolmSocketEvtCallback callback_;
};

// Makes DoubleSockets for the agent's socket maker and keeps them reachable.
struct DoubleMaker {
  std::vector<std::weak_ptr<DoubleSocket>> made;
  std::mutex mutex;
  std::shared_ptr<TolmBaseSocketIf> Make(int domain, int type, int protocol);
  std::shared_ptr<DoubleSocket> Last();
};

class DoubleManager : public oxa_test::ManagerWithoutStreams {
 public:
  explicit DoubleManager(std::shared_ptr<base::SingleThreadTaskRunner> loop) : loop_(loop) {}
  int Bind(const std::shared_ptr<TolmSocketInfo>& socket, const struct sockaddr* address,
           int length) override;
  int DoSelect(TolmSelectRequest* request) override;
  void RemoveSocket(const std::shared_ptr<TolmSocketInfo>& socket) override;

  std::weak_ptr<DoubleManager> self;  // set by the test: what bound sockets hold
  std::atomic<int> binds{0};
  std::atomic<int> removes{0};
  std::atomic<int> selects{0};

 private:
  std::shared_ptr<base::SingleThreadTaskRunner> loop_;
  TolmSocketSelectHelper select_helper_;
};

}  // namespace testing_doubles
}  // namespace net

#endif  // TESTS_APPSOCKET_SOCKET_DOUBLES_H_
