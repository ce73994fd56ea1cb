// EpollSocketLowPort: the layer-one SocketLowPort. Its descriptors stand for
// QUIC endpoints; their datagrams travel through at most eight real UDP
// sockets (one per endpoint index) polled by the loop pool. Received
// datagrams are queued per thread and per descriptor; refused sends wait in
// a block list of their endpoint index until the socket is writable again.
#ifndef EPOLL_EPOLL_SOCKET_LOW_PORT_H_
#define EPOLL_EPOLL_SOCKET_LOW_PORT_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "epoll/epoll_loop.h"
#include "epoll/socket_low_port.h"
#include "quic/core/ip_endpoint.h"

namespace net {

class QuicEngine;

inline constexpr int32_t kMaxEndpointIndex = 8;
inline constexpr int32_t LAYER_ONE_CONNECTION_SIMULATOR_FD_START = 100000;
inline constexpr int32_t kMaxSimulatorFd = 0x1FFFFFFF;
inline constexpr int32_t kMinAllocatedPort = 30000;

struct FdInfor {
  int32_t fd = 0;  // pool descriptor of the real socket
  int32_t udp_interface_index = 0;
  IPEndPoint self_address;
  int32_t simu_fd = 0;
  uint64_t connection_id = 0;
  SocketEventCallback callback = nullptr;
  void* owner = nullptr;
};

class EpollSocketLowPort : public SocketLowPort {
 public:
  EpollSocketLowPort();
  virtual ~EpollSocketLowPort();
  EpollSocketLowPort(const EpollSocketLowPort&) = delete;
  EpollSocketLowPort& operator=(const EpollSocketLowPort&) = delete;

  void set_quic_engine(QuicEngine* engine) { quic_engine_ = engine; }
  QuicEngine* quic_engine() const { return quic_engine_; }

  // SocketLowPort.
  int32_t create_udp_socket(int32_t endpoint_index, int32_t direction) override;
  int32_t bind_and_listen(int32_t fd, IPEndPoint address, uint16_t* port) override;
  void bind_fd_ConnectionID(int32_t fd, uint64_t connection_id, IPEndPoint* pSelf) override;
  // -1 lists |fd| and re-arms the writable watch; -2 (any other failure,
  // an unknown descriptor included) lists nothing.
  int32_t send_socket_data(int32_t fd, int32_t send_class, const char* data, int32_t length,
                           const IPEndPoint* self, const IPEndPoint* peer,
                           const WriteCompletionCallback* completion) override;
  void register_event_callback(int32_t fd, void* owner, bool is_relay,
                               SocketEventCallback callback) override;
  int32_t read_socket_data(int32_t fd, char* buffer, int32_t* length, IPEndPoint* from) override;
  int32_t close_socket(int32_t fd) override;
  base::MessageLoop* get_runtime_loop(int32_t fd) override;

  // A new real socket for |index| served by |fd|'s loop; 0 when none could
  // be made (not a protocol loop, an index of 8 or more, no socket, or 100
  // refused tries).
  int32_t CreateUdpSocketOnThread(int32_t index, int32_t fd);
  base::MessageLoop* GetDefaultRuntimeLoop();
  void NotifyConnectionClosed(uint64_t connection_id);

  // Receive path (posted by the epoll loop).
  void add_socket_data(std::unique_ptr<ConnectionIdDataList> group);
  // Send path (called by the epoll loop on the receive thread).
  void NotifyUdpCanWriteEvent(int32_t fd, const IPEndPoint& local);

  bool FindFdInforInAddrMap(int32_t fd, FdInfor* out);
  bool FindFdInforInConnectionIdMap(uint64_t connection_id, FdInfor* out);

  int32_t WorkMode() const;
  bool WorkInServerMode() const { return WorkMode() != 0; }
  const char* ModeName() const;

  static int32_t allocate_new_fd(int32_t direction);
  static uint16_t allocate_new_port();

  // Test views and presets.
  int32_t fd_at(int32_t index) const { return fd_[index].load(); }
  size_t BlockListSizeForTest(int32_t index);
  bool IsFdInPendingDeleteQueue(int32_t fd);
  static void PresetAllocatedFdForTest(int32_t value);
  static void PresetAllocatedPortForTest(uint16_t value);

 private:
  struct Delivery {
    SocketEventCallback callback = nullptr;
    int32_t fd = 0;
    IPEndPoint local;
    int32_t events = kSocketEventData;
    void* owner = nullptr;
  };
  using DatagramQueue = std::list<std::unique_ptr<RecvDatagram>>;
  struct PeerEntry {
    IPEndPoint address;
    int32_t fd = 0;  // the descriptor that stored it; dropped when it closes
  };
  struct TlsInfor {
    std::set<int32_t> pending_delete;
    std::unordered_map<uint64_t, PeerEntry> peer_map;
    std::unordered_map<int32_t, std::unique_ptr<DatagramQueue>> socket_data_map;
  };

  static void socket_data_clean(void* value);
  TlsInfor* GetTlsInfor();
  void add_data_2_tlsbuffer(int32_t fd, std::unique_ptr<DatagramQueue> datagrams,
                            const Delivery& delivery);
  void AddFdInPendingDeleteQueue(int32_t fd);
  void RemoveFdFromPendingDeleteQueue(int32_t fd);
  void RemoveSocketInforInTlsData(uint64_t connection_id, int32_t fd);
  void SafeRemoveTlsData(uint64_t connection_id, int32_t fd);

  FdInfor* CreateNewFdInfor(int32_t fd, int32_t simu_fd, int32_t index);
  void UpdateFdInforInAddrMap(int32_t fd, FdInfor* record, bool need_delete);
  void RemoveFdInforInAddrMap(int32_t fd);
  void AddFdInforInConnectionIdMap(uint64_t connection_id, FdInfor* record);
  void RemoveFdInforInConnectionIdMap(uint64_t connection_id);
  void CheckRunningThread(int32_t index);

  void AddFdInBlockList(int32_t index, int32_t fd);
  void RemoveFdFromBlockList(int32_t index, int32_t fd);
  void NotifyBlockSocketCanWrite(int32_t index);
  void HandleSocketCanWrite(int32_t fd);

  QuicEngine* quic_engine_ = nullptr;
  std::atomic<int32_t> fd_[kMaxEndpointIndex];
  int32_t min_allocated_port_ = kMinAllocatedPort;
  IPEndPoint self_addr_[kMaxEndpointIndex];  // under map_lock_
  std::map<int32_t, std::unique_ptr<FdInfor>> addr_map_;
  std::unordered_map<uint64_t, std::unique_ptr<FdInfor>> connectionId_fd_map_;
  std::shared_mutex map_lock_;
  std::set<int32_t> block_lists_[kMaxEndpointIndex];
  std::shared_mutex block_lock_;
  // Serialises the making of index 0's real socket by concurrent endpoints.
  std::mutex create_mu_;
};

}  // namespace net

#endif  // EPOLL_EPOLL_SOCKET_LOW_PORT_H_
