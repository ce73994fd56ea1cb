// What the QUIC client's tests share: one fake time for connections, alarms
// and keys; a device-side stack (socket system, epoll low port and proxy,
// node base, real database, the production endpoint) with a recording
// layer engine; a forwarder that copies and can drop every datagram; and a
// loopback test server built from a server-perspective QuicConnection, a
// RylQuicSession and its RylCryptoServerStream, answering each CHLO as its
// script says.
#ifndef TESTS_CLIENT_CLIENT_TEST_SUPPORT_H_
#define TESTS_CLIENT_CLIENT_TEST_SUPPORT_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "client/ryl_key_exchange_server_if.h"
#include "client/ryl_quic_client_end_point.h"
#include "client/ryl_quic_key_exchange_manager.h"
#include "device/db/database_service.h"
#include "epoll/epoll_socket_low_port.h"
#include "epoll/ryl_epoll_proxy.h"
#include "quic/core/quic_clock.h"
#include "quic/session/ryl_quic_session_observer.h"
#include "tolm/protocol_message_transfer.h"
#include "tolm/tolm_socket_base.h"
#include "transport/client_connect_request.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"

class RylQuicConnectionHelper;

namespace net {
class QuicConnection;
class RylQuicSession;
}  // namespace net

namespace client_test {

constexpr int kDeadlineMs = 10000;

// One fake time: the clock every connection, alarm and key manager of the
// test reads, and the timer queue's clock. Starts at 1000 s.
class FakeClock : public net::QuicClock {
 public:
  FakeClock();
  net::QuicTime ApproximateNow() const override { return Now(); }
  net::QuicTime Now() const override;
  net::QuicWallTime WallNow() const override;
  void Advance(int64_t microseconds);
  int64_t NowMicros() const;
  // Makes the timer queue read this clock; undone by Uninstall.
  void Install();
  static void Uninstall();
};
// The test process's one fake clock.
FakeClock& Clock();

// A recorded call of the layer engine or an engine event.
struct Event {
  std::string what;  // "result", "timeout", "closed", "save_error", "engine"
  int32_t host = 0;
  int32_t resume = 0;
  int32_t fd = 0;
  bool success = false;
  int32_t cause = 0;  // result cause, close reason, engine code
  int32_t kind = 0;   // engine kind
  int64_t at_us = 0;  // fake time
  // By-pass events: the record of code 10 ({host, result, NAT type,
  // value}), the relay notify message of code 11, the address text of 12.
  std::vector<int32_t> words{};
  std::string data{};
};

class EventLog {
 public:
  void Add(Event event);
  std::vector<Event> Events();
  size_t Count(const std::string& what);
  // Waits until |count| events of |what| were recorded.
  bool WaitFor(const std::string& what, size_t count = 1, int deadline_ms = kDeadlineMs);
  // Waits until |count| engine events of |code| were recorded.
  bool WaitForEngine(int32_t code, size_t count, int deadline_ms = kDeadlineMs);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class RecordingLayerEngine : public net::QuicEngineObserver {
 public:
  RecordingLayerEngine(EventLog* log, net::RylQuicSocketSystem* system)
      : log_(log), system_(system) {}
  void OnSaveDBError(int32_t ue_id) override;
  void OnConnectionTimeoutNotify(int32_t ue_id) override;
  void OnConnectionResultNotify(int32_t ue_id, int32_t resume, int32_t fd, bool success,
                                int32_t error) override;
  void OnConnectionClosedNotify(int32_t ue_id, int32_t reason) override;
  int32_t GetUeIdByConnectionID(int32_t layer, uint64_t connection_id) override;
  uint64_t GetConnectionIdByUeId(int32_t layer, int32_t ue_id) override;
  base::MessageLoop* GetEngineLoop() override { return nullptr; }
  net::RylQuicSocketSystem* GetSocketSystem() override { return system_; }

 private:
  EventLog* log_;
  net::RylQuicSocketSystem* system_;
};

class RecordingSocketSystem : public net::RylQuicSocketSystem {
 public:
  RecordingSocketSystem(int32_t mode, EventLog* log) : RylQuicSocketSystem(mode), log_(log) {}
  void CoordinateEngineEvent(int32_t layer, int32_t kind, int32_t code, void* data) override;

 private:
  EventLog* log_;
};

// A database that refuses its saves on demand and counts them.
class TestDatabase : public oxa::DatabaseService {
 public:
  explicit TestDatabase(const std::string& file) : oxa::DatabaseService(file, "db-key") {}
  bool SaveNextSendHopInfo(uint64_t id, uint64_t hop) override;
  bool SaveNextRecvHopInfo(uint64_t id, uint64_t hop) override;
  // The send hops saved, in order.
  std::vector<uint64_t> SavedSendHops();
  std::atomic<int> send_saves{0};
  std::atomic<int> recv_saves{0};
  std::atomic<bool> fail_saves{false};

 private:
  std::mutex mu_;
  std::vector<uint64_t> saved_send_hops_;
};

// The low port of a layer-two engine until the Tolm low port exists: the
// epoll low port's real loopback sockets, with the connection-id binding
// (which the epoll port keeps for gateways) recorded instead.
class LayerTwoLowPort : public net::SocketLowPort {
 public:
  explicit LayerTwoLowPort(net::EpollSocketLowPort* inner) : inner_(inner) {}
  int32_t create_udp_socket(int32_t index, int32_t direction) override {
    return inner_->create_udp_socket(index, direction);
  }
  int32_t bind_and_listen(int32_t fd, net::IPEndPoint address, uint16_t* port) override {
    return inner_->bind_and_listen(fd, address, port);
  }
  void bind_fd_ConnectionID(int32_t fd, uint64_t connection_id, net::IPEndPoint*) override {
    bound_fd = fd;
    bound_connection_id = connection_id;
  }
  int32_t send_socket_data(int32_t fd, int32_t send_class, const char* data, int32_t length,
                           const net::IPEndPoint* self, const net::IPEndPoint* peer,
                           const net::WriteCompletionCallback* completion) override {
    return inner_->send_socket_data(fd, send_class, data, length, self, peer, completion);
  }
  void register_event_callback(int32_t fd, void* owner, bool is_relay,
                               net::SocketEventCallback callback) override {
    inner_->register_event_callback(fd, owner, is_relay, callback);
  }
  int32_t read_socket_data(int32_t fd, char* buffer, int32_t* length,
                           net::IPEndPoint* from) override {
    return inner_->read_socket_data(fd, buffer, length, from);
  }
  int32_t close_socket(int32_t fd) override { return inner_->close_socket(fd); }
  base::MessageLoop* get_runtime_loop(int32_t fd) override {
    return inner_->get_runtime_loop(fd);
  }
  std::atomic<int32_t> bound_fd{0};
  std::atomic<uint64_t> bound_connection_id{0};

 private:
  net::EpollSocketLowPort* inner_;
};

// The device side of one engine. Never destroyed (pool threads may still
// name its parts); the endpoint, and with it every client, goes in
// DeleteEndpoint.
struct ClientStack {
  ClientStack(int32_t mode, int32_t layer, const std::string& db_file);
  net::RylQuicClientEndPoint* endpoint() const {
    return static_cast<net::RylQuicClientEndPoint*>(engine.client_endpoint());
  }
  void DeleteEndpoint() { engine.set_client_endpoint(nullptr); }

  EventLog log;
  RecordingSocketSystem system;
  net::EpollSocketLowPort port;
  LayerTwoLowPort layer_two_port{&port};
  net::QuicEngine engine;
  net::RylEpollProxy proxy;
  net::tolmSocketBase nodes;
  RecordingLayerEngine layer_engine;
  TestDatabase db;
};
ClientStack* MakeClientStack(const std::string& db_file, int32_t mode = net::UE_MODE,
                             int32_t layer = 1);

// Public header fields of one datagram, decoded by the test's own reader.
struct PublicHeader {
  bool ok = false;
  uint8_t flags = 0;
  uint64_t connection_id = 0;
  bool has_version = false;
  std::string version;
  int number_length = 0;
  uint64_t packet_number = 0;
};
PublicHeader DecodePublicHeader(const std::string& datagram);

// Copies every datagram between the client and the server, both ways.
class Forwarder {
 public:
  enum Direction { kToServer = 0, kToClient = 1 };
  struct Datagram {
    Direction direction;
    std::string bytes;
  };
  explicit Forwarder(uint16_t server_port);
  ~Forwarder();
  bool Start();
  uint16_t client_side_port() const { return client_side_port_; }
  uint16_t server_side_port() const { return server_side_port_; }
  // While set, arriving datagrams are recorded and not forwarded.
  void SetDropAll(bool on) { drop_all_ = on; }
  // Drops (records, does not forward) the datagram towards the client whose
  // predicate holds, once.
  void DropOnceToClient(std::function<bool(const std::string&)> predicate);
  std::vector<Datagram> Captured();
  bool WaitForCount(Direction direction, size_t count, int deadline_ms = kDeadlineMs);

 private:
  void Run();
  uint16_t server_port_;
  int client_fd_ = -1;
  int server_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t client_side_port_ = 0;
  uint16_t server_side_port_ = 0;
  std::atomic<bool> drop_all_{false};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Datagram> captured_;
  std::function<bool(const std::string&)> drop_once_;
  std::thread thread_;
};

// How the test server answers a CHLO.
struct ServerScript {
  // 0: SHLO; otherwise the REJ reason in option 6 (unless |reject_without_reason|).
  int32_t reject_reason = 0;
  bool reject_without_reason = false;
  bool omit_magic = false;
  bool wrong_magic = false;
  bool wrong_proof = false;
  // Above 0: the SHLO also carries a value of this many bytes.
  size_t oversize_bytes = 0;
  // -1: echo the CHLO's option 18.
  int32_t shlo_reserve_bits = -1;
  // The packet key both ends hold; empty: install none (null encryption).
  std::string transport_key;
  std::string auth_key;
  // Set: fills the two keys above as the first datagram arrives, for a
  // device whose keys exist only once it has activated.
  std::function<void(std::string* transport_key, std::string* auth_key)> load_keys;
  // The gateway's first packet numbers follow this hop.
  uint64_t first_send_hop = 400000;
  // Set: the server runs the production key exchange manager (its server
  // machine and proofs) over its own node's stream 10, with this master
  // key and database, and the relay double below on layer one.
  oxa::DatabaseServiceIf* key_db = nullptr;
  std::string master_key;
  // The layer the key exchange sees: on 2 the server loads its keys from
  // |key_db| and commits to it.
  int32_t key_layer = 1;
  // Set: the server reads and drops what arrives on the device's data
  // streams (those no key exchange binds), so that long transfers keep
  // getting window updates.
  bool consume_streams = false;
};

// The relay double of a layer-one server: what it was asked, in order
// ("add-new-key", "set-current-key"), and the keys of the add-new-key. It
// accepts add-new-key with event 16 at once.
struct RelayRecord {
  std::vector<std::string> requests;
  std::string transport_key;
  std::string auth_key;
};

class LoopbackTestServer : public net::RylQuicSessionObserver,
                           public net::RylKeyExchangeServerIf,
                           public net::ProtocolMessageHandler {
 public:
  explicit LoopbackTestServer(ServerScript script);
  ~LoopbackTestServer() override;
  bool Start();
  uint16_t port() const { return port_; }
  // Set on the server's loop: CHLOs seen, and whether the device's proof
  // checked out.
  int chlo_count();
  bool device_proof_ok();
  bool WaitForChlo(int deadline_ms = kDeadlineMs);
  // Runs |task| with the server's connection (null before the first
  // datagram) on its loop.
  void RunOnServer(const std::function<void(net::QuicConnection*)>& task);
  // The last CHLO's option 18, -1 before one arrived.
  int32_t chlo_reserve_bits();
  // The last CHLO's proof text (option 8), its nonce text (option 7) and
  // the proof text the server answered with.
  std::string device_proof();
  std::string device_nonce();
  std::string server_proof();
  // Runs |task| on the server's loop with its key exchange manager (null
  // unless the script runs one) and its relay record.
  void RunOnManager(
      const std::function<void(net::RylQuicKeyExchangeManager*, const RelayRecord&)>& task);
  // Raises a key-exchange event on the server's manager, on its loop: event
  // 2 stands for the gateway's overall timer, which this server does not
  // run.
  void RaiseServerKeyEvent(int event);
  // Runs |task| on the server's loop with its session (null before the
  // first datagram).
  void RunOnSession(const std::function<void(net::RylQuicSession*)>& task);

  // RylQuicSessionObserver.
  void onEvtConnected(bool, int) override {}
  void OnDataStreamCreated(net::RylQuicDataStream* stream) override;
  void OnSessionClosed(int, bool) override {}
  // Also the key exchange's time-out: recorded only.
  void OnConnectionTimeoutEvt(int) override {}
  void OnStreamReset(int) override {}
  void OnStreamClosed(int) override {}
  bool OnPublicReset(const net::QuicPublicResetPacket&) override { return false; }
  void evtCHLOMessageIn() override;
  void OnPacketHopReceived(net::QuicPacketNumber new_number, net::QuicPacketNumber) override {
    pending_hop_ = new_number;
  }
  void OnAlternativeDecrypterSuccess() override;
  void OnUnableProcessPacket(int, const net::QuicEncryptedPacket&) override {}
  void OnCongestionWindowChange(net::QuicByteCount) override {}
  void OnKeyExchangeEvent(int) override {}

  // RylKeyExchangeServerIf, over the server's session and node.
  void SendTransferMessage(uint8_t type, const char* body, int32_t length) override;
  bool ResetEncrypter(std::string_view key) override;
  bool ResetAlternativeDecrypter(std::string_view key) override;
  void SetConnectionTimeout(int32_t) override {}
  void OnSaveDBError() override {}
  uint64_t GetConnectionId() const override;
  uint32_t GetHostId() const override { return host_id_; }
  int32_t GetLayer() const override { return script_.key_layer; }
  oxa::DatabaseServiceIf* GetDatabase() const override { return script_.key_db; }
  const net::QuicClock* GetClock() const override;
  void TrySendAddNewKeyToRelay(uint32_t transport_key_length, uint32_t auth_key_length,
                               const char* transport_key, const char* auth_key) override;
  void TrySendSetCurrentKeyToRelay() override { relay_.requests.push_back("set-current-key"); }
  net::RylConnectionOption* GetConnectionOption() override;
  void ReportConnectionEvent() override {}

  // ProtocolMessageHandler: stream 10 of the server's node.
  void HandleTransferMessage(uint8_t type, const char* payload, uint32_t length) override;

  class Writer;
  class StreamReader;

  // Bytes read off the device's data streams (consume_streams set).
  uint64_t consumed_bytes() const { return consumed_bytes_.load(std::memory_order_relaxed); }
  // Waits until |bytes| were read off the streams; false at the deadline.
  // Calls |on_wake| whenever bytes arrive and after every |idle_ms| without
  // any (a caller moves its fake time there, so that the ends' alarms fire).
  bool WaitForConsumed(uint64_t bytes, int deadline_ms, int idle_ms,
                       const std::function<void()>& on_wake);

 private:
  void OnReadable();
  void Consumed(uint64_t bytes);
  void Process(const net::IPEndPoint& peer, char* data, size_t length);
  void ServerEvent(int event, const std::string& body);
  // The server's node and its stream-10 writer, once per connection.
  void StartKeyExchangeSide();

  ServerScript script_;
  base::Thread thread_{"loopback_test_server"};
  int fd_ = -1;
  uint16_t port_ = 0;
  net::RylQuicSocketSystem system_{net::RYL_FGW};
  net::QuicEngine engine_{&system_, 1, nullptr};
  // Outlive the session, whose streams name them.
  std::vector<std::unique_ptr<StreamReader>> readers_;
  std::atomic<uint64_t> consumed_bytes_{0};
  std::unique_ptr<RylQuicConnectionHelper> helper_;
  std::unique_ptr<net::RylQuicSession> session_;
  base::MessageLoop::FdWatchController read_watch_;
  uint8_t marker_ = 0;
  net::QuicPacketNumber pending_hop_ = 0;
  uint64_t next_recv_hop_ = 400000;
  std::mutex mu_;
  std::condition_variable cv_;
  int chlos_ = 0;
  bool device_proof_ok_ = false;
  int32_t chlo_reserve_bits_ = -1;
  std::string device_proof_;
  std::string device_nonce_;
  std::string server_proof_;
  // The key exchange side (script_.key_db set); all on the server's loop.
  std::unique_ptr<net::tolmSocketBase> nodes_;
  std::unique_ptr<net::ProtocolMessageTransfer> transfer_;
  std::unique_ptr<net::RylQuicKeyExchangeManager> manager_;
  uint32_t host_id_ = 0;
  RelayRecord relay_;
};

// A resume request of ue 1 for |host| with MTU 1400, as the layer-one
// engine fills it.
net::ClientConnectRequest ResumeRequest(uint32_t host);

// The handshake proof as the gateway computes it, with OpenSSL's HMAC:
// lower-case hex of HMAC-SHA-256(key, host id LE || nonce || tag).
std::string ProofHex(const std::string& key, uint32_t host_id, const std::string& nonce,
                     const char* tag);
std::string HexDecode(const std::string& hex);

}  // namespace client_test

#endif  // TESTS_CLIENT_CLIENT_TEST_SUPPORT_H_
