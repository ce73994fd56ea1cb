// net::RylQuicSeverEndPoint: the gateway side of one QUIC engine. It listens
// on one local address, takes the datagrams of unknown connections from the
// listening descriptor, lets the dispatcher sort first packets, creates one
// RylQuicServer with a descriptor of its own per accepted connection, keeps
// the tables that map descriptors and connection ids to servers, and removes
// a server once its connection is finished.
//
// Loops: intake and every table change run on msg_loop_ (the loop serving
// the listening descriptor); each server runs on the loop of its own
// descriptor and reaches the endpoint through the Send operations, which
// post to msg_loop_. The counters and the pending count are atomics.
//
// Memory under a flood of spoofed first packets is bounded: at most
// kMaxPendingServers servers wait for their handshake answer, at most
// kMaxRememberedConnectionIds accepted ids are remembered.
#ifndef SERVER_RYL_QUIC_SEVER_END_POINT_H_
#define SERVER_RYL_QUIC_SEVER_END_POINT_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/sync_waiter.h"
#include "base/weak_ptr.h"
#include "engine/log_item.h"
#include "engine/report_control.h"
#include "epoll/ryl_epoll_proxy.h"
#include "quic/core/ip_endpoint.h"
#include "quic/core/quic_config.h"
#include "quic/core/quic_protocol.h"
#include "quic/session/quic_crypto_config.h"
#include "server/ryl_quic_server.h"
#include "transport/ryl_quic_sever_end_point_if.h"

class RylQuicConnectionHelper;

namespace base {
class MessageLoop;
class WaitableEvent;
}

namespace net {

class QuicEngine;
class RylQuicDispatcher;
class RylQuicServer;

// The statistic type of the endpoint counters.
inline constexpr int32_t STATISTIC_SERVER_COUNTERS = 7;
inline constexpr int32_t kEndpointCounterRows = 20;
inline constexpr int32_t kEndpointCounterCount = 8;
// Datagrams shorter than this carry no connection id.
inline constexpr int32_t kMinServerDatagramSize = 9;
inline constexpr int32_t kMaxServerDatagramSize = 1452;
inline constexpr size_t kMaxRememberedConnectionIds = 262144;
inline constexpr int32_t kMaxPendingServers = 4096;

// Endpoint counter indexes.
enum EndpointCounter : int32_t {
  kCounterChloIn = 0,
  kCounterHandshakeAnswered = 1,
  kCounterIdleTimeoutFgw = 2,
  kCounterIdleTimeoutOther = 3,
  kCounterDispatcherDecryptFailure = 5,
  kCounterServerDecryptFailure = 6,
  kCounterOtherFailure = 7,
};

class RylQuicSeverEndPoint : public RylQuicSeverEndPointIf,
                             public SocketDataInHandler,
                             public oxa::StatisticReporter {
 public:
  using ServerMaker =
      std::function<std::unique_ptr<RylQuicServer>(RylQuicSeverEndPoint*, int32_t, uint64_t)>;

  // |engine| is not owned and outlives the endpoint.
  explicit RylQuicSeverEndPoint(QuicEngine* engine);
  ~RylQuicSeverEndPoint() override;
  RylQuicSeverEndPoint(const RylQuicSeverEndPoint&) = delete;
  RylQuicSeverEndPoint& operator=(const RylQuicSeverEndPoint&) = delete;

  // RylQuicSeverEndPointIf.
  uint32_t createEndpoint(IPEndPoint local) override;
  IPEndPoint GetListeningAddress() const override;
  void ReportConnectionEvent(uint64_t connection_id) override;

  // The listening descriptor's datagrams; always true, never keeps the bytes.
  bool processSocketDataIn(int32_t fd, IPEndPoint self, IPEndPoint peer, char* data,
                           int32_t length) override;
  void DoReport(int32_t type) override;

  // From the dispatcher, inside processSocketDataIn.
  void HanderNewConnection(const IPEndPoint& local, const IPEndPoint& peer,
                           std::unique_ptr<QuicEncryptedPacket> packet);
  void processInvalidQuicPacket(uint64_t connection_id);
  void CountFramerError(QuicErrorCode error);
  void ReportUnknownConnection(const IPEndPoint& local, const IPEndPoint& peer,
                               uint64_t connection_id);

  // ---- Host tables (the Send operations post to msg_loop_) ----
  void SendOnEvtConnected(uint32_t host_id, uint64_t connection_id);
  void HandleOnEvtConnected(uint32_t host_id, uint64_t connection_id);
  void SendUnbindHostID2ConnectionIDReq(uint32_t host_id);
  void HandleUnbindHostID2ConnectionIDReq(uint32_t host_id);
  // The master's add-multi-host record; the endpoint takes it.
  void SendAddMultiHost(uint64_t connection_id, std::unique_ptr<MultiHostInfo> record);
  void SendAddMultiHost(uint64_t connection_id, const uint8_t* record16) override;
  void HandleAddMultiHostReq(uint64_t connection_id, std::unique_ptr<MultiHostInfo> record);
  // Deletes the connection of |host_id| with |cause|; with |need_wait|
  // (never on msg_loop_) returns only once the request is settled.
  void SendRemoveClientByHostIDReq(uint32_t host_id, int32_t cause, bool need_wait);
  void HandleRemoveClientByHostID(uint32_t host_id, int32_t cause,
                                  std::shared_ptr<oxa::SyncWaiter> waiter);
  // Any thread: hands |event| to the server of |connection_id| unless its
  // host's connection is closed.
  void ForwardProtocolMessage(uint64_t connection_id, std::unique_ptr<RelayResponseEvent> event);
  // |a| and |b| are only carried.
  void SendStopL1ByPassCtrlIndication(int32_t a, uint64_t connection_id, int32_t b);
  void SendEvtL2Timeout(uint32_t host_id);
  // On msg_loop_: the connection a host is bound to, or 0.
  uint64_t BoundConnection(uint32_t host_id) const;
  bool HasMultiHostRecord(uint32_t host_id) const {
    return multi_host_records_.count(host_id) != 0;
  }

  // Stops the listening descriptor's intake (on msg_loop_); |done| is
  // signalled afterwards. Nothing happens before createEndpoint.
  void StopIntake(base::WaitableEvent* done);

  // On msg_loop_: the server of |connection_id|, or null (logged).
  RylQuicServer* GetQuicServer(uint64_t connection_id);
  // From a server's loop: its connection is finished.
  void SendEvtClosed(uint64_t connection_id, int32_t reason, int32_t fd);
  void RemoveClient(uint64_t connection_id);

  // Adds |value| to counter |counter| of row |row| (a loop index 0..19);
  // any other row is logged and changes nothing.
  void AddCounter(int32_t row, int32_t counter, uint32_t value = 1);
  // The running loop's row.
  void AddCounterOnCurrentLoop(int32_t counter);
  // A server waiting for its first answer; one that answered its first CHLO
  // or closed before: no longer pending.
  void OnServerEnteredPending();
  void OnServerLeftPending();

  void AddClosedHost(uint32_t host_id);
  void RemoveClosedHost(uint32_t host_id);
  bool IsHostConnectionClosed(uint32_t host_id);

  QuicEngine* engine() const { return engine_; }
  int32_t layer() const;
  int32_t work_mode() const;
  const char* ModeName() const;
  base::MessageLoop* msg_loop() const { return msg_loop_.load(std::memory_order_acquire); }
  const QuicConfig& config() const { return config_; }

  // Test views and seams.
  void set_server_maker_for_test(ServerMaker maker) { server_maker_ = std::move(maker); }
  uint32_t active_user_count() const { return active_count_.load(); }
  uint64_t total_user_count() const { return total_count_.load(); }
  int32_t pending_server_count() const { return pending_count_.load(); }
  // Datagrams the listening descriptor delivered once listening.
  uint64_t datagrams_in() const { return datagrams_in_.load(std::memory_order_relaxed); }
  size_t remembered_id_count_for_test() const { return remembered_order_.size(); }
  uint32_t counter_for_test(int32_t row, int32_t counter) const;
  uint64_t counter_sum_for_test(int32_t counter) const;
  RylQuicDispatcher* dispatcher_for_test() const;
  // On msg_loop_: the ids of the servers held.
  std::vector<uint64_t> ConnectionIdsForTest() const;

 private:
  void RememberAcceptedId(uint64_t connection_id);
  void CheckOnMsgLoop() const;
  // Reports a refused first packet at most once a second.
  void NoteRefusedForPending();
  void TellRelayHostOffline(uint32_t master_host_id);
  // Posts |task| to msg_loop_ bound to this endpoint's weak reference.
  void PostToMsgLoop(const char* from, std::function<void(RylQuicSeverEndPoint*)> task);
  // A back-gateway slave's direction from its master, or 0 (refused).
  int32_t SlaveDirection(uint64_t connection_id, uint32_t host_id, uint32_t slave);

  QuicEngine* engine_;
  std::unique_ptr<RylQuicConnectionHelper> helper_;
  QuicConfig config_;
  QuicCryptoConfig crypto_config_;
  std::unordered_map<std::string, std::unique_ptr<RylQuicDispatcher>> dispatchers_;
  std::unordered_map<int32_t, RylQuicServer*> servers_by_fd_;
  std::unordered_map<uint64_t, std::unique_ptr<RylQuicServer>> servers_by_id_;
  std::unordered_set<uint64_t> remembered_ids_;
  std::deque<uint64_t> remembered_order_;
  std::atomic<uint32_t> active_count_{0};
  std::atomic<uint64_t> total_count_{0};
  std::atomic<int32_t> pending_count_{0};
  std::atomic<uint64_t> datagrams_in_{0};
  int64_t refused_since_log_ = 0;
  int64_t last_refusal_log_ms_ = 0;
  uint32_t endpoint_count_ = 0;
  int32_t listen_fd_ = 0;
  IPEndPoint listening_address_;
  mutable std::mutex listening_mu_;
  std::atomic<base::MessageLoop*> msg_loop_{nullptr};
  oxa::LogItem log_item_;
  std::unordered_map<uint32_t, uint64_t> host_bindings_;
  std::unordered_map<uint32_t, MultiHostInfo> multi_host_records_;
  std::array<std::array<std::atomic<uint32_t>, kEndpointCounterCount>, kEndpointCounterRows>
      counters_{};
  std::shared_mutex closed_host_lock_;
  std::unordered_set<uint32_t> closed_hosts_;
  ServerMaker server_maker_;
  base::WeakPtrFactory<RylQuicSeverEndPoint> weak_factory_{this};
};

// The transport's server-endpoint maker.
std::unique_ptr<RylQuicSeverEndPointIf> MakeRylQuicSeverEndPoint(QuicEngine* engine);

}  // namespace net

#endif  // SERVER_RYL_QUIC_SEVER_END_POINT_H_
