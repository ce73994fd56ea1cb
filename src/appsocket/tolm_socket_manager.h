// TolmSocketManager: the application sockets of one host of the service
// ("UE_CLIENT" on a device, "APP_SERVER" on an application server): bound
// ports, listeners, which socket owns which layer-two stream, and the
// connect requests peers sent for streams no socket owns yet. The layer-two
// driver and control stream hand it stream data, stream events and
// requests on the node's loop; application threads bind and create.
//
// Sockets live in the agent's descriptor table; the manager keeps
// descriptors and looks the sockets up there. Held by shared reference:
// tasks posted to a loop hold it weakly and do nothing once it is gone, and
// its destructor detaches every socket it still knows.
#ifndef APPSOCKET_TOLM_SOCKET_MANAGER_H_
#define APPSOCKET_TOLM_SOCKET_MANAGER_H_

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "transport/ryl_l2_socket_driver_if.h"
#include "appsocket/socket_buffer_scheduler.h"
#include "appsocket/socket_stream_key.h"
#include "appsocket/tolm_socket_select_helper.h"
#include "base/named_lock.h"
#include "quic/core/ip_endpoint.h"
#include "transport/tolm_socket_manager_if.h"

namespace base {
class MessageLoop;
}

namespace oxa {
class SyncWaiter;
}

namespace net {

class TolmBaseSocket;
class TolmBaseSocketIf;
class TolmSocketAgent;
class TolmStreamSocket;
class tolmSocketBase;

// Stored connect requests one layer-two connection may hold.
inline constexpr size_t kMaxConnectRequestsPerConnection = 1024;
inline constexpr const char* kAppServerManagerName = "APP_SERVER";
inline constexpr const char* kUeClientManagerName = "UE_CLIENT";

class TolmSocketManager : public TolmSocketManagerIf,
                          public RylL2SocketDriverLookupIf,
                          public std::enable_shared_from_this<TolmSocketManager> {
 public:
  using SocketTask = std::function<void(const std::shared_ptr<TolmBaseSocket>&)>;

  // |lookup| finds a connection's driver, loop and node; null means the
  // node base's own nodes and their layer-two socket drivers. |agent| is the descriptor table; null means the
  // process-wide agent. Both must outlive the manager.
  static std::shared_ptr<TolmSocketManager> Create(const std::string& name, tolmSocketBase* base,
                                                   RylL2ConnectionLookupIf* lookup = nullptr,
                                                   TolmSocketAgent* agent = nullptr);
  ~TolmSocketManager() override;
  TolmSocketManager(const TolmSocketManager&) = delete;
  TolmSocketManager& operator=(const TolmSocketManager&) = delete;

  // TolmSocketManagerIf.
  void SetHostIp(const IPEndPoint& address) override;
  void SocketIFUPNotify(uint64_t connection_id) override;

  // RylL2SocketDriverLookupIf, and the sockets' view of the same.
  RylL2SocketDriverIf* GetSocketDriver(uint64_t connection_id) override;
  RylL2StreamDriverIf* GetStreamDriver(uint64_t connection_id);
  uint64_t GetConnectionBySelfAddr(const IPEndPoint& address);
  base::MessageLoop* GetConnectionLoopOf(uint64_t connection_id);

  // Sockets.
  int CreateSocket(int domain, int type, int protocol);
  std::shared_ptr<TolmBaseSocket> CreateSocket(int fd, int domain, int type, int protocol);
  // A stream socket for an incoming connection, in the agent's table; null
  // without a descriptor.
  std::shared_ptr<TolmStreamSocket> CloneSocket(const TolmBaseSocket& listener);
  // The agent's bind: |socket| must be one of this area's sockets.
  int Bind(const std::shared_ptr<TolmSocketInfo>& socket, const struct sockaddr* address,
           int length) override;
  void AttachSocket(const std::shared_ptr<TolmBaseSocket>& socket);
  void AddListenSocketMap(uint16_t port, int fd);
  void RemoveListenSocket(uint16_t port, int fd);
  void AddConnectionSocketInfoMap(int fd, uint64_t connection_id, uint32_t stream_id);
  int OnSocketConnect(int fd);
  void RemoveConnectionSocketInfoMap(int fd, uint64_t connection_id, uint32_t stream_id);
  void RemoveSocketByPort(int fd, uint16_t port);
  void RemoveSocket(const std::shared_ptr<TolmSocketInfo>& socket) override;
  std::shared_ptr<TolmBaseSocket> GetSocketInfor(int fd);
  std::shared_ptr<TolmBaseSocket> GetTolmBaseSocket(uint64_t connection_id, uint32_t stream_id);
  std::shared_ptr<TolmBaseSocket> GetSocketInforByPort(uint16_t port);
  std::shared_ptr<TolmStreamSocket> CheckInComingListenStream(const SocketConnectRequest& request);
  // Select over the agent's descriptors, through the manager's helper.
  int DoSelect(TolmSelectRequest* request) override;
  // Posts |task| to |loop|: it runs only while |manager| is alive and |fd|
  // still has its socket, and releases |waiter| (if any) either way.
  static bool PostIfSocketExists(base::MessageLoop* loop, std::weak_ptr<TolmSocketManager> manager,
                                 int fd, SocketTask task, oxa::SyncWaiter* waiter,
                                 const char* name);
  static void RunIfSocketExists(const std::weak_ptr<TolmSocketManager>& manager, int fd,
                                const SocketTask& task, oxa::SyncWaiter* waiter);

  // Connect requests, from the control stream's reader.
  bool AddSocketConnectionCtrlInfor(const std::shared_ptr<SocketConnectRequest>& request);
  // The control stream's checked record, as a request.
  void AddSocketConnectionCtrlInfor(tolmSocketNode* node,
                                    std::shared_ptr<ConnectInfoHelper> info) override;
  std::shared_ptr<SocketConnectRequest> GetSocketConnectionCtrlInfor(uint64_t connection_id,
                                                                      uint32_t stream_id);
  void RemoveSocketConnectionCtrlInfor(uint64_t connection_id, uint32_t stream_id);
  // The connection's driver was reset.
  void ClearConnectionCtrlInforWithoutStream(uint64_t connection_id) override;
  void DeleteUnacceptedSocket(uint64_t connection_id, uint32_t stream_id);
  // Logs |why| with the request, drops it and closes its stream.
  void RefuseRequest(const SocketConnectRequest& request, const char* why);

  // Stream data and events, on the node's loop.
  void onDataIn(uint64_t connection_id, uint32_t stream_id, int available);
  void onDataIn(tolmSocketNode* node, RylQuicDataStream* stream, int available) override;
  void OnSocketDataAvailable(uint64_t connection_id, uint32_t stream_id);
  void OnSocketDataAvailable(tolmSocketNode* node, uint32_t stream_id) override;
  void BlockSocketWrite(uint64_t connection_id, uint32_t stream_id) override;
  void ConnectionReset(uint64_t connection_id, uint32_t stream_id) override;
  void OnClosedStream(uint64_t connection_id, uint32_t stream_id) override;
  void OnConnectionTimeoutNotify(uint64_t connection_id, uint32_t stream_id);
  void SocketBufferSendDone(uint64_t connection_id, uint32_t stream_id) override;
  void SocketCanWrite(uint64_t connection_id, uint32_t stream_id, int32_t fd) override;
  void dataSendCanWrite(uint64_t connection_id, uint32_t stream_id) override;

  const std::string& name() const { return port_name_; }
  bool is_app_server() const { return port_name_ == kAppServerManagerName; }
  base::MessageLoop* runtime_thread() const { return runtime_thread_.load(); }
  TolmSocketBufferScheduler* scheduler() { return scheduler_.get(); }
  TolmSocketAgent* agent() const { return agent_; }
  size_t connect_request_count();
  // Marks |port| as bound, for tests that fill the port space.
  void ReservePortForTesting(uint16_t port, int fd);

 private:
  TolmSocketManager(const std::string& name, tolmSocketBase* base,
                    RylL2ConnectionLookupIf* lookup, TolmSocketAgent* agent);
  std::shared_ptr<TolmBaseSocket> InnerCreateSocket(int fd, int domain, int type, int protocol);
  // False after one full lap without a free port; never 0.
  bool GetFreeLocalPortLocked(uint16_t* port);
  void handleDataInWithSocket(const std::shared_ptr<TolmBaseSocket>& socket,
                              uint64_t connection_id, uint32_t stream_id, int available);
  void handleDataInWithoutSocket(uint64_t connection_id, uint32_t stream_id, int available,
                                 std::shared_ptr<SocketConnectRequest> request);
  // Whether a request's source may speak for its connection.
  bool SourceMatchesConnection(const SocketConnectRequest& request) const;
  // Runs |call| on the owner of the stream, or logs |missing|.
  template <typename Call>
  bool ForwardToOwner(uint64_t connection_id, uint32_t stream_id, const char* method, Call call,
                      bool error_when_missing = true);

  const std::string port_name_;
  tolmSocketBase* const node_base_;
  std::unique_ptr<RylL2ConnectionLookupIf> own_lookup_;
  RylL2ConnectionLookupIf* lookup_;
  TolmSocketAgent* const agent_;
  IPEndPoint host_ip_;
  bool host_ip_set_ = false;
  uint16_t last_port_ = 1;
  std::unordered_map<SocketStreamKey, int, SocketStreamKeyHash> connection_map_;
  std::unordered_map<uint16_t, int> host_port_infor_map_;
  std::unordered_map<uint16_t, int> listen_map_;
  std::atomic<base::MessageLoop*> runtime_thread_{nullptr};
  oxa::NamedLock socket_table_lock_;
  oxa::NamedLock connection_request_lock_;
  oxa::NamedLock port_lock_;
  std::map<SocketStreamKey, std::shared_ptr<SocketConnectRequest>> connection_requests_;
  std::unique_ptr<TolmSocketBufferScheduler> scheduler_;
  TolmSocketSelectHelper select_helper_;
};

// The makers table's socket manager slot: the manager of a socket system's
// layer-two node base.
std::shared_ptr<TolmSocketManagerIf> MakeTolmSocketManager(const char* name, tolmSocketBase* base);
// The agent's socket maker: an unbound stream (type 1) or datagram (type 2)
// socket of domain 2 or 35; null with EINVAL (bad domain) or EPROTONOSUPPORT
// (bad type) otherwise.
std::shared_ptr<TolmBaseSocketIf> CreateTolmSocket(int domain, int type, int protocol);

}  // namespace net

#endif  // APPSOCKET_TOLM_SOCKET_MANAGER_H_
