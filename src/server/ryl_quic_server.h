// RylQuicServer: the gateway side of one QUIC connection, on layer one (a
// device's connection to the gateway) or layer two. The server endpoint
// creates one per accepted connection id with a descriptor of its own; the
// object owns the QUIC connection and session, the per-connection key state
// and the state machine, and does all its work on the loop that serves its
// descriptor. Other threads reach it only through the Send/Try operations,
// which post tasks bound to its weak reference.
//
// Packet numbers: the gateway numbers its packets from 400000 up and never
// at or above kClientSendHopBase, where the devices number theirs (both ends
// share one packet key and nonce prefix).
#ifndef SERVER_RYL_QUIC_SERVER_H_
#define SERVER_RYL_QUIC_SERVER_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync_waiter.h"

#include "base/weak_ptr.h"
#include "client/ryl_key_exchange_server_if.h"
#include "client/ryl_quic_server_by_pass_help.h"
#include "epoll/ryl_epoll_proxy.h"
#include "quic/core/ip_endpoint.h"
#include "quic/core/quic_clock.h"
#include "quic/core/quic_connection_stats.h"
#include "quic/core/quic_protocol.h"
#include "quic/core/ryl_quic_version.h"
#include "server/relay_response_event.h"
#include "server/ryl_quic_server_primary_if.h"
#include "server/ryl_quic_server_state.h"
#include "tolm/protocol_message_transfer.h"

class RylQuicConnectionHelper;

namespace base {
class MessageLoop;
}

namespace net {

class QuicEngine;
class RylConnectionOption;
class RylQuicDataStream;
class RylQuicKeyExchangeManager;
class RylQuicSession;
class RylQuicSeverEndPoint;
class RylQuicServerObserver;
class RylQuicRelayEventHandle;

inline constexpr int32_t L1_SOCKET_RESERVER_STREAM_MAX = 10;
inline constexpr uint64_t kServerInitialNextSendHop = 400000;

// Close and reject causes of the gateway side.
inline constexpr int32_t kCauseInvalidHost = 10007;
inline constexpr int32_t kCauseDeletedHost = 10008;
inline constexpr int32_t kCauseNotPermittedHop = 10009;
inline constexpr int32_t kCauseMultiHostFailed = 10012;
inline constexpr int32_t kCauseUnknownHostState = 20000;

// The relay event handling's delete reasons.
inline constexpr int32_t kDeleteReasonClosed = 0;
inline constexpr int32_t kDeleteReasonError = 3;

enum QuicSessionState : int32_t {
  SESSION_GOOD = 0,
  SESSION_RESET = 1,
  PACKET_HOP_RECVED = 3,
  SESSION_CLOSED = 4,
  SESSION_BAD_PACKET = 5,
};

// The kind-5 record to the relay: uint32 host id then uint64 next receive
// hop, packed, little-endian.
inline constexpr size_t kRelayNextRecvHopRecordSize = 12;

// A stored or relayed next send hop of the gateway: the larger of |current|
// and |stored|, except that a value at or above kClientSendHopBase (the
// devices' range) is refused with a log line and |current| kept.
uint64_t AcceptGatewaySendHop(uint64_t current, uint64_t stored, const char* source);

// Whether option 4 of a layer-one CHLO equals option 3 AND |key_text| (a
// hexadecimal 32-bit value); false (logged) when an option or the key is
// missing. The log line names neither the key nor option 4.
bool VerifyL1HostKey(RylConnectionOption* options, const char* key_text, uint64_t connection_id);

// The 16-byte record with which a master host declares its slave
// connections (from the device's add-multi-host control indication).
struct MultiHostInfo {
  uint32_t host_id = 0;
  uint32_t slave_count = 0;
  uint8_t directions[8] = {};
};
static_assert(sizeof(MultiHostInfo) == 16);

// Slave indexes a master may declare: 1 to 7 (the readiness check reads
// slave_count + 1 flags out of 8).
inline constexpr uint32_t kMaxSlaveCount = 7;

class RylQuicServer : public RylQuicServerPrimaryIf,
                      public SocketDataInHandler,
                      public RylQuicServerStateHost,
                      public RylKeyExchangeServerIf,
                      public ProtocolMessageHandler,
                      public RylQuicServerByPassOwnerIf {
 public:
  RylQuicServer(RylQuicSeverEndPoint* endpoint, int32_t sock_fd, uint64_t connection_id);
  ~RylQuicServer() override;
  RylQuicServer(const RylQuicServer&) = delete;
  RylQuicServer& operator=(const RylQuicServer&) = delete;

  // ---- Server endpoint ----
  // Posts HandleVerifyHostReq to the connection's loop; takes the packet.
  virtual void SendVerifyHostReq(const IPEndPoint& self, const IPEndPoint& peer,
                                 uint64_t connection_id,
                                 std::unique_ptr<QuicEncryptedPacket> packet);
  void HandleVerifyHostReq(const IPEndPoint& self, const IPEndPoint& peer, uint64_t connection_id,
                           std::unique_ptr<QuicEncryptedPacket> packet);
  void HanderNewConnectionIn(const IPEndPoint& self, const IPEndPoint& peer,
                             uint64_t connection_id, std::unique_ptr<QuicEncryptedPacket> packet);
  void HanderNewConnectionInWithHopNumber(const IPEndPoint& self, const IPEndPoint& peer,
                                          uint64_t connection_id,
                                          std::unique_ptr<QuicEncryptedPacket> packet,
                                          uint64_t send_number, uint64_t recv_number);
  RylQuicSession* CreateNewQuicConnection(const IPEndPoint& self, const IPEndPoint& peer);
  // Posts WaitProtocolCloseFinishedNotify (the endpoint's removal by host).
  void SendDeleteRequest(int32_t cause);

  base::MessageLoop* GetMessageLoopByQuicFd() const override;
  int32_t GetSockFd() const override { return sock_fd_; }
  uint64_t connection_id() const { return conn_id_; }
  uint32_t tag_host_id() const override { return tag_host_id_.load(std::memory_order_acquire); }
  const IPEndPoint& peer_address() const { return peer_address_; }
  RylQuicSession* session() const { return session_.get(); }
  RylQuicKeyExchangeManager* key_manager() const { return key_manager_.get(); }
  int32_t quic_session_state() const { return quic_session_state_; }
  uint64_t next_recv_hop() const { return next_recv_hop_; }
  uint64_t next_send_hop() const { return next_send_hop_; }
  void set_next_recv_hop(uint64_t hop) { next_recv_hop_ = hop; }
  void set_next_send_hop(uint64_t hop) { next_send_hop_ = hop; }
  // Whether this connection ever answered a SHLO.
  bool shlo_sent() const { return shlo_sent_.load(); }
  // The endpoint counts the connection as pending (waiting for its first
  // answer) until it answers or closes; each happens at most once.
  void EnterPending();
  void LeavePending();
  const std::string& current_state_name() const;

  // ---- Packet path ----
  bool processSocketDataIn(int32_t fd, IPEndPoint self, IPEndPoint peer, char* data,
                           int32_t length) override;
  uint64_t IncreaseNextRecvHop(uint64_t packet_number);
  void ReadHopFromDb(uint64_t connection_id);

  // ---- Streams ----
  void reserveDataStream(uint32_t host_id);
  // The count taken; 0 before the streams are reserved or on a cleared entry.
  int32_t writeData(uint64_t connection_id, int32_t stream_id, const struct iovec* pieces,
                    int32_t count) override;

  // ---- Handshake (the states' host) ----
  void evtCHLOMessageIn(uint64_t connection_id, RylConnectionOption* options) override;
  void evtL1CHLOMessageIn(uint64_t connection_id, RylConnectionOption* options);
  void evtL2CHLOMessageIn(const IPEndPoint& self, const IPEndPoint& peer, uint64_t connection_id);
  void evtResetMessageIn(uint64_t connection_id, uint32_t host_id) override;
  void evtVerifyUserInforNotify(uint64_t connection_id, bool pass, int32_t cause);
  void doConnected() override;
  void doDisConnected(int32_t cause) override;
  void onEvtConnected(bool connected);
  void resetSession(bool recreate) override;
  RylConnectionOption* GetConnectionOption() override;
  void TryStartHostRegisterToRelay(uint32_t host_id) override;
  bool VerifyDeviceAuthInfo() override;
  void AddServerAuthInfo() override;
  void BindHostIdToRelay(uint64_t connection_id, uint32_t host_id) override;
  void DeleteRelayBufferData(uint32_t host_id) override;
  int32_t layer() const override;
  void SetCurrentState(int which) override;

  // ---- Keys and time-outs (the key exchange manager's owner calls) ----
  void SendTransferMessage(uint8_t type, const char* body, int32_t length) override;
  bool ResetEncrypter(std::string_view key) override;
  bool ResetDecrypter(std::string_view key);
  bool ResetAlternativeDecrypter(std::string_view key) override;
  void SetConnectionInitTimeout(int32_t seconds);
  void SetConnectionTimeout(int32_t idle_seconds) override;
  void OnConnectionTimeoutEvt(int32_t error) override;
  void OnSaveDBError() override;
  uint64_t GetConnectionId() const override { return conn_id_; }
  uint32_t GetHostId() const override { return tag_host_id(); }
  int32_t GetLayer() const override { return layer(); }
  oxa::DatabaseServiceIf* GetDatabase() const override;
  const QuicClock* GetClock() const override { return &clock_; }
  void TrySendAddNewKeyToRelay(uint32_t transport_key_length, uint32_t auth_key_length,
                               const char* transport_key, const char* auth_key) override;
  void TrySendSetCurrentKeyToRelay() override;
  void ReportConnectionEvent() override;
  // Raises |event| at the key exchange manager's server machine.
  void HandleKeyExchangeEvent(int32_t event);

  // ---- Transfer messages ----
  void HandleTransferMessage(uint8_t type, const char* payload, uint32_t length) override;
  void ProcessTransferMessage(uint8_t type, std::unique_ptr<char[]> body, uint32_t length);

  // ---- Close ----
  void onEvtConnectClosed(int32_t cause);
  void WaitProtocolCloseFinishedNotify(uint64_t connection_id, uint32_t host_id, int32_t cause);
  void CloseOnError(int32_t cause);
  void CheckRunningThread() const;

  // ---- Multi-host masters and slaves (any thread reads the fields) ----
  void SetSlaveInfo(uint32_t slave_count, const uint8_t directions[8]);
  void SetSlaveConnected(uint32_t host_id);
  uint32_t slave_count() const { return slave_count_.load(); }
  uint8_t slave_direction(uint32_t index) const { return slave_directions_[index & 7].load(); }
  bool multi_host_master() const { return multi_host_master_.load(); }
  void set_multi_host_master_for_test(bool master) { multi_host_master_.store(master); }
  bool IsCanStartHostRegister() const;
  // Posts HandleAddMultiHostResp to the connection's loop.
  virtual void SendAddMultiHostResp(int32_t code);
  void HandleAddMultiHostResp(int32_t code);
  void SendCtrlInidication(uint8_t type, uint32_t target_host_id, const char* body,
                           int32_t length);
  virtual void SendStopLayerOneByPassReq();
  void StopLayerOneByPassMode() override;

  // ---- Layer-one by-pass (the target's side, layer two only) ----
  LayerOneByPassLowPortIf* GetTolmSocketLowPort() override;
  LayerOneByPassRequesterIf* GetByPassVisitor() override;
  RylQuicServerByPassHelp* by_pass_help() { return by_pass_help_.get(); }
  // Types 10, 12, 14 and 15 of a layer-two connection.
  void HandleByPassMessage(uint8_t type, const char* body, uint32_t length);
  void InitByPass();

  // ---- Waiting removals (msg_loop_) ----
  void StartSyncWaiting(const char* name, std::shared_ptr<oxa::SyncWaiter> waiter);
  void ReleaseSyncWaiting(const char* name);

  // ---- Relay coordination ----
  // The host query of a new layer-one connection (tests answer it as the
  // relay would): binds the host at the relay event handling, asks the relay
  // and arms the query time-out (2 x system:quic_connection_timeout).
  virtual void StartHostQuery();
  // Any thread; takes the event and posts its handling. Returns 0.
  int32_t SendProtocolMessage(std::unique_ptr<RelayResponseEvent> event) override;
  void HandleProtocolMessage(std::unique_ptr<RelayResponseEvent> event);
  // True when the connection was created for a valid host.
  bool ProcessRelayQueryHostResponse(RelayHostQueryResult* result);
  void SaveQueryHostResponse(RelayHostQueryResult* result);
  void HandleStartHostRegisterToRelay(uint32_t host_id);
  bool processRelayHostRegister(uint64_t connection_id, uint32_t host_id, bool registered);
  void HandleSendAddNewKeyToRelay(uint32_t transport_key_length, uint32_t auth_key_length,
                                  const char* transport_key, const char* auth_key);
  void HandleSendSetCurrentKeyToRelay();
  // Whether option 4 of the CHLO equals option 3 AND |key_text| (hex).
  bool VerifyL1HostQueryKey(const char* key_text);
  // The engine's relay event handling, or null (no relay on this engine).
  RylQuicRelayEventHandle* RelayEvents() const;
  // Relay forwarding of the connection's data (on after a registration).
  bool relay_forwarding() const { return relay_forwarding_.load(); }
  uint32_t host_query_transaction_id() const { return host_query_transaction_id_; }
  uint32_t add_new_key_transaction_id() const { return add_new_key_transaction_id_; }

  // ---- Observer entries ----
  void OnObservedSessionClosed(int error);
  void OnObservedPublicReset() { SetSessionState(SESSION_RESET); }
  void OnObservedPacketHop(QuicPacketNumber number, QuicPacketNumber last);
  void OnObservedChloIn();
  void OnUnableProcessPacket(int error, const QuicEncryptedPacket& packet);
  void OnObservedStreamGone(int stream_id, bool reset);
  void OnObservedDataStream(RylQuicDataStream* stream);
  void OnObservedCongestionWindow(QuicByteCount bytes);

  // Statistics: the endpoint asks, the next packet refreshes the snapshot.
  void RequestStats() { stats_requested_.store(true, std::memory_order_release); }
  QuicConnectionStats StatsSnapshot();

  base::WeakPtr<RylQuicServer> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }
  void SetTagHostIdForTest(uint32_t host_id) { tag_host_id_.store(host_id); }
  // The clock the next QUIC connection reads (not owned; outlives the
  // server); null for the helper's own. Set before the connection is made.
  void SetConnectionClockForTest(const QuicClock* clock) { connection_clock_ = clock; }

 protected:
  // The first packet, kept until the host query is answered.
  std::unique_ptr<QuicEncryptedPacket> TakeFirstPacket() { return std::move(first_packet_); }
  const IPEndPoint& server_address() const { return server_address_; }

 private:
  // The node holds the session's streams: before the session goes, the node
  // lets go of them and the reserved entries are cleared, so that nothing
  // writes to or reserves a stream of a session that is gone.
  void ReleaseSessionStreams();
  void SetSessionState(int32_t state);
  void RecordAddresses(const IPEndPoint& self, const IPEndPoint& peer, uint64_t connection_id);
  // Option 18's reserve bits (value AND 0xC0) into the connection's writer.
  void SetReserveBits(RylConnectionOption* options);
  // One key into the session, unless null encryption is configured.
  bool InstallKey(const char* operation, const char* what,
                  bool (RylQuicSession::*install)(std::string_view), std::string_view key);
  void InitQuicServerState();
  void ProcessPacketInner(const IPEndPoint& peer, char* data, int32_t length);
  void PostProcessingOfPacket(const IPEndPoint& peer, char* data, int32_t length);
  void PostProcessingForRecvHopUpdate(const char* data, int32_t length);
  void PostProcessingForReset(const char* data, int32_t length);
  void PostProcessingForPacketHop(const IPEndPoint& peer, const char* data, int32_t length);
  // The relay event handling asked to delete this host (no relay: nothing).
  void SendDeleteHostToRelay(int32_t reason);
  void OnHostQueryTimeout(uint32_t transaction_id);
  bool HopsKept() const;
  // The manager's server machine with the body of the transfer message
  // that raised |event|, or none.
  void RunKeyExchange(int32_t event, const char* body, uint32_t length);
  void Answer(int32_t cause);
  void SetNetworkTimeouts(int64_t overall_seconds, int64_t idle_seconds);
  uint32_t SlaveIndex() const { return (tag_host_id() >> 28) & 0x7; }
  const char* ModeName() const;
  int32_t WorkMode() const;
  QuicEngine* engine() const;

  std::atomic<bool> stats_requested_{false};
  std::mutex stats_mu_;
  QuicConnectionStats stats_snapshot_;
  // The clock the key manager reads; declared before the manager.
  QuicClock clock_;
  std::unique_ptr<RylQuicConnectionHelper> helper_;
  const QuicClock* connection_clock_ = nullptr;
  std::unique_ptr<RylQuicSession> session_;
  RylQuicSeverEndPoint* endpoint_;
  std::unique_ptr<RylQuicServerObserver> observer_;
  RylConnectionOption* connection_option_ = nullptr;
  IPEndPoint server_address_;
  IPEndPoint self_address_;
  IPEndPoint peer_address_;
  IPEndPoint last_source_;
  int32_t sock_fd_;
  std::array<RylQuicDataStream*, L1_SOCKET_RESERVER_STREAM_MAX + 1> reserved_streams_{};
  std::atomic<bool> streams_reserved_{false};
  uint64_t conn_id_;
  uint64_t node_id_ = 0;
  std::atomic<uint32_t> tag_host_id_{0};
  std::unique_ptr<QuicEncryptedPacket> first_packet_;
  std::unique_ptr<RylQuicServerState> setup_state_;
  std::unique_ptr<RylQuicServerState> active_state_;
  std::unique_ptr<RylQuicServerState> resume_state_;
  RylQuicServerState* current_state_ = nullptr;
  int32_t quic_session_state_ = SESSION_GOOD;
  uint64_t next_recv_hop_ = 0;
  uint64_t next_send_hop_ = kServerInitialNextSendHop;
  int32_t host_state_ = 1;
  uint32_t host_query_transaction_id_ = 0;
  bool host_query_waiting_ = false;
  uint32_t add_new_key_transaction_id_ = 0;
  std::atomic<bool> relay_forwarding_{false};
  std::atomic<bool> multi_host_master_{false};
  std::atomic<uint32_t> slave_count_{0};
  std::array<std::atomic<uint8_t>, 8> slave_directions_{};
  std::array<std::atomic<uint8_t>, 8> slave_connected_{};
  std::mutex waiters_mu_;
  std::vector<std::shared_ptr<oxa::SyncWaiter>> waiters_;
  std::unique_ptr<RylQuicKeyExchangeManager> key_manager_;
  std::unique_ptr<ProtocolMessageTransfer> message_transfer_;
  int32_t loop_index_ = -1;
  CapbilityReporter peer_capability_;
  CapbilityReporter own_capability_;
  bool close_finished_ = false;
  std::atomic<bool> shlo_sent_{false};
  // 0 not counted, 1 counted as pending, 2 no longer pending.
  std::atomic<int32_t> pending_state_{0};
  // The requester the low port hands the by-pass results to, and the
  // helper they go on to.
  std::unique_ptr<LayerOneByPassRequesterIf> by_pass_visitor_;
  std::unique_ptr<RylQuicServerByPassHelp> by_pass_help_;
  base::WeakPtrFactory<RylQuicServer> weak_factory_{this};
};

}  // namespace net

#endif  // SERVER_RYL_QUIC_SERVER_H_
