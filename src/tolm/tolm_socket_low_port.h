// TolmSocketLowPort: the socket low port of the layer-two QUIC engine. Its
// descriptors are pseudo descriptors whose packets travel inside layer one:
// a send copies the packet into the queue of the calling thread's slave link
// and one drain task on the layer-one loop writes the queue as framed
// records on the layer-one node's stream 3 or 7; packets parsed back out of
// layer one are routed by their layer-two connection id to the descriptor's
// own loop, queued there and announced with event 1. While the by-pass is
// on for a descriptor, its packets take the direct connection instead.
//
// Every pool loop keeps its own copy of every descriptor's record: a change
// is applied on the calling thread and posted to the other loops. The
// copies live in thread-local tables keyed by the low port's instance
// number, so a freed low port's records are never seen by the next one.
// Every posted task holds the low port weakly.
#ifndef TOLM_TOLM_SOCKET_LOW_PORT_H_
#define TOLM_TOLM_SOCKET_LOW_PORT_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/weak_ptr.h"
#include "engine/report_control.h"
#include "epoll/socket_low_port.h"
#include "quic/core/ip_endpoint.h"
#include "tolm/l2_data_req_socket.h"
#include "tolm/slave_data_links.h"
#include "transport/korvane_layer_one_direct_connection_if.h"
#include "transport/layer_one_by_pass_low_port_if.h"
#include "transport/tolm_socket_low_port_if.h"
#include "transport/udp_packet.h"

namespace base {
class MessageLoop;
}

namespace net {

class QuicEngine;
class RylQuicSocketSystem;
class tolmSocketBase;

class TolmSocketLowPort : public SocketLowPort,
                          public oxa::StatisticReporter,
                          public LayerOneDirectConnectionVisitorIf,
                          public TolmSocketLowPortIf,
                          public L2SendWakeTargetIf,
                          public LayerOneByPassLowPortIf {
 public:
  static constexpr uint64_t kDescriptorStart = 10000;
  // Bytes the slave queues may hold together (1000 packet areas).
  static constexpr int64_t kMaxQueuedBytes = 1000 * static_cast<int64_t>(kUdpPacketBufferSize);
  // Port of every peer a read reports.
  static constexpr uint16_t kPeerPort = 8888;

  struct FdInfo {
    int32_t fd = 0;
    uint64_t connection_id = 0;
    IPEndPoint address;
    SocketEventCallback callback = nullptr;
    void* owner = nullptr;
    std::deque<std::unique_ptr<udpPacket>> packets;
  };
  struct ThreadTable {
    std::unordered_map<uint64_t, int32_t> connection_fd_map;
    std::map<int32_t, FdInfo> fd_addr_map_;
    int32_t current_thread_idx_ = 0;
  };

  explicit TolmSocketLowPort(RylQuicSocketSystem* system);
  ~TolmSocketLowPort() override;
  TolmSocketLowPort(const TolmSocketLowPort&) = delete;
  TolmSocketLowPort& operator=(const TolmSocketLowPort&) = delete;

  // SocketLowPort. read_socket_data's buffer holds kUdpPacketBufferSize
  // bytes: no longer packet is ever queued.
  int32_t create_udp_socket(int32_t endpoint_index, int32_t direction) override;
  int32_t bind_and_listen(int32_t fd, IPEndPoint address, uint16_t* port) override;
  void bind_fd_ConnectionID(int32_t fd, uint64_t connection_id, IPEndPoint* self) override;
  int32_t send_socket_data(int32_t fd, int32_t level, const char* data, int32_t length,
                           const IPEndPoint* self, const IPEndPoint* peer,
                           const WriteCompletionCallback* completion) override;
  void register_event_callback(int32_t fd, void* owner, bool is_relay,
                               SocketEventCallback callback) override;
  int32_t read_socket_data(int32_t fd, char* buffer, int32_t* length, IPEndPoint* from) override;
  int32_t close_socket(int32_t fd) override;
  base::MessageLoop* get_runtime_loop(int32_t fd) override;

  // TolmSocketLowPortIf.
  void SetCarrier(tolmSocketBase* layer_one_base) override { carrier_ = layer_one_base; }
  void SetQuicEngine(QuicEngine* layer_two_engine) override { quic_engine_ = layer_two_engine; }
  SocketLowPort* AsSocketLowPort() override { return this; }
  void SetLayerOneDirectConnection(
      std::shared_ptr<KorvaneLayerOneDirectConnectionIf> connection) override;
  void ResetSTUNClient() override;
  void CreateUdpDevice(uint64_t node_id) override;
  void DisabledUdpDevice(int32_t host_id) override;
  void OnEventUp(int32_t slave_idx) override;
  void OnEventDown(int32_t slave_idx) override;
  void SetLayerOneByPassHostIp(const IPEndPoint& address) override;

  // StatisticReporter: type 0 the slave bytes, type 1 the layer-two bytes.
  void DoReport(int32_t type) override;

  // L2SendWakeTargetIf: a data request socket can write again.
  void SendWakeUpBlockedReq(int32_t slave_idx) override;

  // The by-pass visitor, on the direct connection's threads.
  void OnNATNewHoleDone(int32_t fd, LayerOneByPassRequesterIf* requester,
                        const LayerOneDirectConnectCfg& config) override;
  void OnHoleTestDone(int32_t fd, LayerOneByPassRequesterIf* requester,
                      const HoleTestResult& result) override;
  void OnL2ByPassDataIn(int32_t fd, std::vector<std::unique_ptr<udpPacket>> packets) override;

  // The by-pass operations of the helpers and connections.
  void StartLayerOneNATNewHole(LayerOneByPassRequesterIf* requester) override;
  void StartLayerOneNATNewHole(LayerOneByPassRequesterIf* requester, int32_t stun_index) override;
  void StartNATHoleTest(LayerOneByPassRequesterIf* requester, int32_t delay_ms,
                        int32_t test_time, const LayerOneDirectConnectCfg& self,
                        const LayerOneDirectConnectCfg& target) override;
  void StartPrepareLayerOneDirectDataRx(LayerOneByPassRequesterIf* requester) override;
  void StartPrepareLayerOneDirectDataTx(LayerOneByPassRequesterIf* requester) override;
  void StopLayerOneDirectConnect(LayerOneByPassRequesterIf* requester) override;

  // Packets parsed out of layer one on the calling loop (owned from now on).
  void NotifyUdpDataIn(std::vector<std::unique_ptr<udpPacket>> packets);
  void ResetUdpDataQueue(uint64_t connection_id);

  int32_t WorkMode() const;
  const char* ModeName() const;
  uint64_t master_node_id() const { return master_node_id_.load(); }
  int32_t listen_fd() const { return listen_fd_.load(); }
  SlaveDataLinks& links() { return links_; }
  const IPEndPoint& by_pass_host_address() const { return by_pass_host_; }

  // Test views and seams.
  static void PresetDescriptorCounterForTest(uint64_t value);
  static void PresetPortCounterForTest(uint64_t value);
  // Stands for the epoll low port's default loop (the layer-one socket's).
  void SetLayerOneLoopForTest(base::MessageLoop* loop) { layer_one_loop_for_test_ = loop; }
  // Serves every descriptor from |loop| (a test's own thread) instead of
  // the pool's loops.
  void SetRuntimeLoopForTest(base::MessageLoop* loop) { runtime_loop_for_test_ = loop; }
  // Runs in a send between the slave's first can-write check and the queue.
  void SetBeforeQueueHookForTest(std::function<void()> hook) { before_queue_ = std::move(hook); }
  // The calling thread's copy of a descriptor's record; null when absent.
  const FdInfo* FindFdInfoForTest(int32_t fd);
  size_t QueuedItemsForTest(int32_t slave_idx) { return queues_[slave_idx].size(); }
  int64_t queued_bytes() const { return queued_bytes_.load(); }
  size_t BlockedCountForTest(int32_t slave_idx);
  // Drain tasks posted by sends so far.
  uint64_t drains_posted() const { return drains_posted_.load(); }
  uint64_t instance() const { return instance_; }

 private:
  using Packets = std::vector<std::unique_ptr<udpPacket>>;

  ThreadTable& ThreadLocalGet();
  int32_t allocate_new_fd();
  base::MessageLoop* DefaultRuntimeLoop();
  base::MessageLoop* SlaveLoop(int32_t slave_idx);
  // Applies |change| on the calling thread and posts it to every other
  // pool loop.
  void Replicate(void (TolmSocketLowPort::*change)(FdInfo), const FdInfo& record);
  void AddFdInfoInThread(FdInfo record);
  void AddFdInThread(FdInfo record);
  void RegisterCbInThread(FdInfo record);
  void CloseInThread(FdInfo record);
  void RmvFdInThread(uint64_t connection_id);
  void RmvFdInfoInThread(int32_t fd);
  void AddUdpPakcetToThreadMap(uint64_t connection_id, int32_t fd, Packets packets);
  void WakeUpL2SocketEvt(int32_t fd, int32_t event);
  void WakeUpL2Socket();
  void PostToOtherLoops(const std::function<base::OnceClosure()>& make_task);

  // Send path.
  void AddBlocked(int32_t slave_idx, int32_t fd);
  void send_buf_data(int32_t slave_idx);
  void SetLayerOneCanWrite(int32_t slave_idx);
  void SetLayerOneWriteBlock(int32_t slave_idx);
  // Posts event 2 to every blocked descriptor of the slave, then empties
  // its set.
  void NotifyBlockSocketCanWrite(int32_t slave_idx);
  void RunWakeUpBlocked(int32_t slave_idx);

  // By-pass results on the descriptor's loop.
  void HandleNATNewHoleDone(int32_t fd, base::WeakPtr<LayerOneByPassRequesterIf> requester,
                            LayerOneDirectConnectCfg config);
  void HandleHoleTestDone(int32_t fd, base::WeakPtr<LayerOneByPassRequesterIf> requester,
                          HoleTestResult result);
  void RunNATHoleTest(base::WeakPtr<LayerOneByPassRequesterIf> requester, int32_t test_time,
                      LayerOneDirectConnectCfg self, LayerOneDirectConnectCfg target);
  uint64_t ConnectionIdOf(int32_t fd);
  void PrepareDirectData(LayerOneByPassRequesterIf* requester, bool transmit);

  RylQuicSocketSystem* system_;
  tolmSocketBase* carrier_ = nullptr;
  QuicEngine* quic_engine_ = nullptr;
  const uint64_t instance_;
  std::atomic<uint64_t> master_node_id_{0};
  SlaveDataLinks links_;
  std::atomic<int32_t> listen_fd_{0};
  IPEndPoint listen_address_;
  std::shared_ptr<KorvaneLayerOneDirectConnectionIf> direct_connection_;
  IPEndPoint by_pass_host_;

  std::array<SlaveSendQueue, kMaxSlaveQueues> queues_;
  std::atomic<int64_t> queued_bytes_{0};
  std::mutex blocked_mutex_;
  std::array<std::unordered_set<int32_t>, kMaxSlaveQueues> blocked_;
  std::array<uint64_t, kMaxSlaveQueues> slave_bytes_{};
  std::array<uint64_t, MAX_SYSTEM_THREAD_NUM> l2_bytes_{};

  base::MessageLoop* layer_one_loop_for_test_ = nullptr;
  base::MessageLoop* runtime_loop_for_test_ = nullptr;
  std::function<void()> before_queue_;
  std::atomic<uint64_t> drains_posted_{0};

  base::WeakPtrFactory<TolmSocketLowPort> weak_factory_{this};
};

// The Tolm low port maker of a socket system's makers table.
std::unique_ptr<TolmSocketLowPortIf> MakeTolmSocketLowPort(RylQuicSocketSystem* system);

}  // namespace net

#endif  // TOLM_TOLM_SOCKET_LOW_PORT_H_
