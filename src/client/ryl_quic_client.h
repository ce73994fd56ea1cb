// RylQuicClient: one client QUIC connection of a QUIC engine, on layer one
// the device's connection to a gateway over a real UDP socket, on layer two
// an end-to-end connection over a Tolm low-port descriptor. Its endpoint
// creates it, asks it to connect, resets and deletes it; the client builds a
// fresh QUIC connection and Ryl session for every (re)connection, sends the
// program's one CHLO, checks the server's answer, reserves the node's fixed
// streams, keeps its packet-number hops and keys, and reports every result
// to its endpoint and its engine's layer engine.
//
// All work of a client runs on the loop that serves its descriptor. Nothing
// but its own loop touches a client: the endpoint posts tasks bound to the
// client's weak pointer, and deletes it only in a task of its own on that
// loop, never inside the client's or its session's call stack.
#ifndef CLIENT_RYL_QUIC_CLIENT_H_
#define CLIENT_RYL_QUIC_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/callback.h"
#include "base/weak_ptr.h"
#include "client/ryl_client_hops.h"
#include "client/ryl_key_exchange_owner.h"
#include "client/ryl_quic_client_by_pass_help.h"
#include "client/ryl_transfer_messages.h"
#include "epoll/ryl_epoll_proxy.h"
#include "quic/core/ip_endpoint.h"
#include "quic/core/quic_alarm.h"
#include "quic/core/quic_protocol.h"
#include "quic/core/ryl_quic_version.h"
#include "quic/session/ryl_quic_session_observer.h"
#include "tolm/protocol_message_transfer.h"
#include "transport/korvane_layer_one_direct_connection_if.h"
#include "transport/client_connect_request.h"

class RylQuicConnectionHelper;

namespace base {
class MessageLoop;
}

namespace net {

class ProtocolMessageTransfer;
class QuicClock;
class QuicConnection;
class QuicEngine;
class RylConnectionOption;
class RylCryptoClientStream;
class RylQuicClient;
class RylQuicClientEndPoint;
class RylQuicDataStream;
class RylQuicKeyExchangeManager;
class RylQuicPacketWriter;
class RylQuicSession;

// The client's adapter on its session's observer list.
class RylQuicClientObserver : public RylQuicSessionObserver {
 public:
  explicit RylQuicClientObserver(RylQuicClient* client) : client_(client) {}
  ~RylQuicClientObserver() override;

  void onEvtConnected(bool ok, int error) override;
  void OnDataStreamCreated(RylQuicDataStream* stream) override;
  void OnSessionClosed(int error, bool from_peer) override;
  void OnConnectionTimeoutEvt(int error) override;
  void OnStreamReset(int stream_id) override;
  void OnStreamClosed(int stream_id) override;
  bool OnPublicReset(const QuicPublicResetPacket& packet) override;
  void evtCHLOMessageIn() override;
  void OnPacketHopReceived(QuicPacketNumber new_number, QuicPacketNumber last_number) override;
  void OnAlternativeDecrypterSuccess() override;
  void OnUnableProcessPacket(int error, const QuicEncryptedPacket& packet) override;
  void OnCongestionWindowChange(QuicByteCount bytes) override;
  void OnKeyExchangeEvent(int code) override;

 private:
  RylQuicClient* client_;
};

class RylQuicClient : public SocketDataInHandler,
                      public ProtocolMessageHandler,
                      public RylKeyExchangeClientIf,
                      public RylQuicClientByPassOwnerIf {
 public:
  enum SessionState : int32_t {
    SESSION_GOOD = 0,
    SESSION_WAIT_HOP = 2,
    PACKET_HOP_RECVED = 3,
    SESSION_CLOSED = 4,
    PACKET_UNPROCESSED = 5,
  };
  // Key-exchange events the client raises itself.
  static constexpr int kKeyEventKeyExpiry = 2;
  static constexpr int kKeyEventAlternativeKeySucceed = 9;
  static constexpr int kKeyEventAuthFailed = 10;
  // The session's close error that means an expired key.
  static constexpr int kQuicKeyExpiry = 76;
  // Time-out errors of the connection.
  static constexpr int kIdleTimeout = 25;
  static constexpr int kOverallTimeout = 67;
  // Silence after a keep-alive probe that counts as a dead path.
  static constexpr int kProbeTimeoutSeconds = 2;

  // |endpoint| is not owned and outlives the client; |clock| is the
  // endpoint's and outlives it too. Touches no network.
  RylQuicClient(uint64_t connection_id, int32_t fd, RylQuicClientEndPoint* endpoint,
                const QuicClock* clock);
  ~RylQuicClient() override;
  RylQuicClient(const RylQuicClient&) = delete;
  RylQuicClient& operator=(const RylQuicClient&) = delete;

  // --- What the endpoint runs on the client's loop ---
  // Stores the endpoints and descriptor and builds the first connection.
  void SendEventCreateQuicConnection(const IPEndPoint& self, const IPEndPoint& peer, int32_t fd,
                                     bool signal);
  // Copies the request (the option set stays shared) and sends the CHLO.
  void SendEventConnectionRequest(const ClientConnectRequest& request);
  // Posts the reset to |loop| and waits, from another thread, until the
  // client has run it. False when the client went away or the loop quit
  // before the reset ran: the wait never outlives the client.
  static bool SendEventResetQuicConnection(base::WeakPtr<RylQuicClient> client,
                                           base::MessageLoop* loop, int32_t kind,
                                           const IPEndPoint& self, const IPEndPoint& peer,
                                           int32_t fd);
  void HandleEventResetQuicConnection(int32_t kind, const IPEndPoint& self,
                                      const IPEndPoint& peer, int32_t fd);
  void SendDeleteRequest(int32_t reason);
  void SendConnectionClose();
  void SendProbeKeepAliveRequest();
  // --- Layer-one by-pass (layer two, work mode 0) ---
  // Restarts by-pass 15 s from now (stopping it first); posts itself to
  // the client's loop when called elsewhere.
  void RestartLayerOneByPassMode();
  // On the client's loop: the helper's first detection through the low
  // port. Nothing when by-pass is switched off.
  void StartLayerOneByPassMode();
  // Stops the direct path and the helper; event 9 when |notify| and by-pass
  // traffic was on. Posts itself to the client's loop when called elsewhere.
  void StopLayerOneByPassMode(bool notify) override;
  // The low port's results for this client's descriptor, on its loop.
  void OnNATNewHoleDone(const LayerOneDirectConnectCfg& config);
  void OnHoleTestDone(const HoleTestResult& result);
  // Queues one relay notify item (at most 2 bytes of data); the items
  // queued before the posted send runs go out in one message.
  void SendNotifyToRelay(uint16_t type, const char* data, uint16_t length);
  // Engine events 10 and 12.
  void ReportByPassResult(bool result, int32_t value) override;
  void ReportByPassServerAddress(const std::string& address) override;
  // By-pass owner calls of the helper.
  bool IsLayerTwo() override { return layer() == 2; }
  LayerOneByPassLowPortIf* GetByPassLowPort() override;
  LayerOneByPassRequesterIf* GetByPassRequester() override;
  RylQuicClientByPassHelp* by_pass_help() { return &by_pass_help_; }
  bool traffic_on() const { return traffic_on_; }
  bool bypass_alarm_armed() const { return bypass_alarm_ && bypass_alarm_->IsSet(); }
  bool notify_relay_alarm_armed() const {
    return notify_relay_alarm_ && notify_relay_alarm_->IsSet();
  }
  // Tests without a Tolm low port name the by-pass calls' receiver here
  // (not owned; null: the socket system's low port).
  void set_by_pass_low_port_for_test(LayerOneByPassLowPortIf* port) {
    by_pass_low_port_for_test_ = port;
  }

  // Socket replacement (kinds 1 and 3): closes the old descriptor, makes
  // one on the same loop thread and binds it. The new descriptor (0 when
  // none could be made or bound) and its port.
  int32_t ReplaceClientSocket(const IPEndPoint& local, uint16_t* port);
  void OnEvtUdpSocketDown();
  void OnEvtUdpSocketUp();

  // --- Socket-data visitor ---
  bool processSocketDataIn(int32_t fd, IPEndPoint self, IPEndPoint peer, char* data,
                           int32_t length) override;

  // --- Transfer messages (stream 10) ---
  // Runs on the client's loop: copies the body and posts its processing,
  // bound to the client's weak reference.
  void HandleTransferMessage(uint8_t type, const char* payload, uint32_t length) override;
  // Writes the message on stream 10 unless the test filter drops it;
  // before stream 10 exists it logs and drops it.
  void SendTransferMessage(uint8_t type, const char* body, int32_t length) override;
  // The sending side's test filter; nothing in the library fills it.
  void TestAddMsgToFilter(uint8_t type) { msg_filter_.TestAddMsgToFilter(type); }
  void TestDelMsgInFilter(uint8_t type) { msg_filter_.TestDelMsgInFilter(type); }
  void TestClearMsgFilter() { msg_filter_.TestClearMsgFilter(); }

  // --- Session observer operations (through RylQuicClientObserver) ---
  void onEvtConnected(bool result, int cause);
  void OnDataStreamCreated(RylQuicDataStream* stream);
  void OnSessionClosed(int error, bool from_peer);
  void OnConnectionTimeoutEvt(int32_t error) override;
  void OnStreamClosedOrReset(int stream_id, const char* what);
  void OnPacketHopReceived(QuicPacketNumber new_number, QuicPacketNumber last_number);
  void OnAlternativeDecrypterSuccess();
  void OnUnableProcessPacket();
  void OnCongestionWindowChange(QuicByteCount bytes);
  void OnKeyExchangeEvent(int code);

  // The key exchange manager's renewal, started by the failed server proof
  // of this connection's hello, has committed new keys: the withheld
  // success report goes out now. Nothing happens when none is withheld.
  void OnKeyExchangeCommitted() override;

  // --- Keys ---
  void ReadKeyFromDb(uint64_t connection_id);
  void SaveConnectionKey(const std::string& key);
  // Both new ciphers on the saved transport key; false when either could
  // not be installed.
  bool ResetKeys();
  bool ResetEncrypter(std::string_view key) override;
  bool ResetDecrypter(std::string_view key);
  bool ResetAlternativeDecrypter(std::string_view key) override;
  // A public reset to the peer, written without a packet number.
  void SendRst(uint64_t nonce_proof);

  // --- Hops ---
  void ReadHopFromDb(uint64_t connection_id);
  void ProcessingForPacketHop(const IPEndPoint& peer, const char* data, int32_t length);
  void ProcessingForUpdateRecvHop(int32_t length);
  void OnSaveDBError() override;
  // Sets the idle time-out, and the overall one from the key manager's
  // remaining validity.
  void SetConnectionTimeout(int32_t idle_seconds) override;

  // --- Accessors ---
  base::WeakPtr<RylQuicClient> GetWeakPtr() const { return weak_factory_.GetWeakPtr(); }
  uint64_t connection_id() const { return connection_id_; }
  int32_t socket_fd() const { return fd_; }
  uint32_t host_id() const { return host_id_; }
  const IPEndPoint& self_address() const { return self_address_; }
  const IPEndPoint& peer_address() const { return peer_address_; }
  void set_self_address(const IPEndPoint& self) { self_address_ = self; }
  void set_endpoint_index(int32_t index) { endpoint_index_ = index; }
  int32_t session_state() const { return quic_session_state_; }
  const ClientHops& hops() const { return hops_; }
  RylQuicSession* session() const { return session_.get(); }
  QuicConnection* connection() const;
  RylQuicPacketWriter* writer() const { return writer_.get(); }
  RylQuicKeyExchangeManager* key_exchange_manager() const { return key_manager_.get(); }
  QuicEngine* engine() const;
  int32_t layer() const;
  // The owner identity the key exchange manager reads.
  uint64_t GetConnectionId() const override { return connection_id_; }
  uint32_t GetHostId() const override { return host_id_; }
  int32_t GetLayer() const override { return layer(); }
  oxa::DatabaseServiceIf* GetDatabase() const override;
  const QuicClock* GetClock() const override { return clock_; }
  // The loop that serves the client's descriptor.
  base::MessageLoop* RuntimeLoop() const;

 private:
  void CreateNewQuicConnection();
  void HandleEventConnectionRequest();
  void connect();
  void resetSession();
  void CloseAndReport(int32_t reason);
  void OnClosed(int error, bool from_peer);
  void ProcessTransferMessage(uint8_t type, const std::string& body);
  void reserveDataStream();
  void GenerateNextCHLOMagic(RylConnectionOption* options);
  void ReportConnected(bool result, int32_t cause, RylConnectionOption* options);
  RylCryptoClientStream* crypto_stream() const;
  // Whether this connection keeps hops (layer two to a restorable host
  // keeps none).
  bool KeepsHops() const;
  void CheckOnLoop(const char* where) const;
  // Tells the endpoint's copy of our loop, descriptor and self endpoint.
  void RefreshEndpointCopy();
  // Whether the caller runs on the client's loop; otherwise |task| is
  // posted there under |name|, bound to the weak reference.
  bool OnLoopOrPost(const char* name, base::OnceClosure task);
  void CancelByPassAlarms();
  // A fresh alarm of |name| firing |delay_seconds| from now.
  std::unique_ptr<QuicAlarm> ArmAlarm(const char* name, QuicAlarm::Delegate* delegate,
                                      int64_t delay_seconds);
  void HandleSendNotifyToRelay();
  void HandleByPassMessage(uint8_t type, const std::string& body);

  RylQuicClientEndPoint* endpoint_;
  const QuicClock* clock_;
  std::unique_ptr<RylQuicConnectionHelper> helper_;
  std::unique_ptr<RylQuicSession> session_;
  // The connection does not own its writer: it goes in the task that
  // deletes the connection.
  std::unique_ptr<RylQuicPacketWriter> writer_;
  std::unique_ptr<RylQuicClientObserver> observer_;
  IPEndPoint self_address_;
  IPEndPoint peer_address_;
  // A secret: never logged.
  std::string transport_key_;
  int32_t fd_;
  const uint64_t connection_id_;
  std::unordered_map<uint32_t, RylQuicDataStream*> data_streams_;
  int32_t quic_session_state_ = SESSION_GOOD;
  QuicPacketNumber hop_packet_number_ = 1;
  ClientHops hops_;
  uint32_t host_id_ = 0;
  int32_t endpoint_index_ = 0;
  std::unique_ptr<RylQuicKeyExchangeManager> key_manager_;
  std::unique_ptr<ProtocolMessageTransfer> protocol_transfer_;
  TransferMessageFilter msg_filter_;
  bool traffic_on_ = false;
  // By-pass: the helper, the requester the low port reports to, the two
  // alarms and the relay notify queue.
  RylQuicClientByPassHelp by_pass_help_{this};
  std::unique_ptr<LayerOneByPassRequesterIf> by_pass_visitor_;
  std::unique_ptr<QuicAlarm> bypass_alarm_;
  std::unique_ptr<QuicAlarm> notify_relay_alarm_;
  struct RelayNotifyItem {
    uint16_t type;
    uint16_t length;
    char data[2];
  };
  std::vector<RelayNotifyItem> notify_items_;
  uint32_t notify_total_ = 0;
  LayerOneByPassLowPortIf* by_pass_low_port_for_test_ = nullptr;
  uint64_t chlo_magic_ = 0;
  CapbilityReporter own_capbility_;
  CapbilityReporter peer_capbility_;
  int32_t mtu_ = 0;
  // The last connection request; its option set is shared with the layer
  // engine, which replaces (never changes) it at the next connect.
  ClientConnectRequest request_;
  // The handshake options of the CHLO being sent: a copy of the request's.
  std::unique_ptr<RylConnectionOption> chlo_options_;
  // A success report held back after a server proof failed, until the key
  // renewal commits.
  bool report_withheld_ = false;
  int32_t withheld_resume_ = 0;
  base::WeakPtrFactory<RylQuicClient> weak_factory_{this};
};

}  // namespace net

#endif  // CLIENT_RYL_QUIC_CLIENT_H_
