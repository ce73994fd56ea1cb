// An in-memory client and server owner pair for the key exchange manager:
// each owner hands what its manager sends to the other end, models the
// connection's ciphers (a message travels under the sender's encrypter key;
// the receiver opens it with its decrypter or, switching to it, with its
// alternative decrypter, which raises event 9 as the session does), and
// records key installations, time-outs, save failures and commits. The
// database is the real one on a file of the test's directory, with saves
// that a test can fail or reduce to a record.
#ifndef TESTS_CLIENT_KEY_EXCHANGE_TEST_SUPPORT_H_
#define TESTS_CLIENT_KEY_EXCHANGE_TEST_SUPPORT_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/ryl_key_exchange_owner.h"
#include "client/ryl_key_exchange_server_if.h"
#include "client/ryl_quic_key_exchange_manager.h"
#include "client/ryl_transfer_messages.h"
#include "device/db/database_service.h"
#include "quic/core/mock_clock.h"
#include "quic/core/ryl_connection_option.h"

namespace net {
namespace test {

class KeyDatabase : public oxa::DatabaseService {
 public:
  // |store| false: saves are recorded and accepted without touching the
  // file (the benchmark's double).
  explicit KeyDatabase(const std::string& file_name, bool store = true);

  int32_t SaveAllKey(uint64_t connection_id, const std::string& transport_key,
                     const std::string& auth_key) override;
  int32_t SaveCurrentKey(uint64_t connection_id, const std::string& transport_key,
                         const std::string& auth_key) override;
  int32_t SaveOldKey(uint64_t connection_id, const std::string& old_transport_key,
                     const std::string& old_auth_key) override;

  // The names of the saves asked for, in order.
  std::vector<std::string> saves;
  // The next |fail_saves| saves answer |fail_result| and store nothing.
  int fail_saves = 0;
  int32_t fail_result = -1;

 private:
  bool Fails(const char* name, int32_t* result);
  bool store_;
};

struct SentMessage {
  uint8_t type;
  std::string body;
};

// What both owners share: the ciphers, the records and the link to the peer.
class TestOwnerBase {
 public:
  TestOwnerBase(uint64_t connection_id, uint32_t host_id, int32_t layer,
                oxa::DatabaseServiceIf* db, const QuicClock* clock);
  virtual ~TestOwnerBase() = default;

  void set_peer(TestOwnerBase* peer) { peer_ = peer; }
  // Hands each queued message to the peer; the number delivered.
  size_t DeliverQueued();

  // The key the connection sends under, opens with, and may switch to.
  std::string encrypter_key;
  std::string decrypter_key;
  std::string alternative_key;
  // Every message sent (filtered ones too) and every message dropped
  // because the peer could not open it.
  std::vector<SentMessage> sent;
  std::vector<SentMessage> undecryptable;
  TransferMessageFilter filter;
  bool refuse_keys = false;
  std::vector<int32_t> connection_timeouts;
  std::vector<int32_t> timeout_events;
  int save_errors = 0;
  std::vector<int> event_results;

  RylQuicKeyExchangeManager* manager() const { return manager_.get(); }

 protected:
  // Both ends start on |key| for every key but the master key.
  void MakeManager(const std::string& master, const std::string& key);
  void Send(uint8_t type, const char* body, int32_t length);
  bool Install(std::string* slot, std::string_view key);
  // The receiver's side of one message: the cipher model, then the event.
  void Receive(const SentMessage& message, const std::string& key);
  virtual int Event(int event, const char* body, size_t length) = 0;
  virtual int EventFor(uint8_t type) const = 0;

  uint64_t connection_id_;
  uint32_t host_id_;
  int32_t layer_;
  oxa::DatabaseServiceIf* db_;
  const QuicClock* clock_;
  std::unique_ptr<RylQuicKeyExchangeManager> manager_;
  TestOwnerBase* peer_ = nullptr;
  std::deque<std::pair<SentMessage, std::string>> queue_;
};

// The owner calls both ends share, over the base's records.
template <class Interface>
class TestOwner : public TestOwnerBase, public Interface {
 public:
  using TestOwnerBase::TestOwnerBase;

  int Handle(int event, const char* body = nullptr, size_t length = 0) {
    return Event(event, body, length);
  }

  void SendTransferMessage(uint8_t type, const char* body, int32_t length) override {
    Send(type, body, length);
  }
  bool ResetEncrypter(std::string_view key) override { return Install(&encrypter_key, key); }
  bool ResetAlternativeDecrypter(std::string_view key) override {
    return Install(&alternative_key, key);
  }
  void SetConnectionTimeout(int32_t idle_seconds) override {
    connection_timeouts.push_back(idle_seconds);
  }
  void OnConnectionTimeoutEvt(int32_t error) override { timeout_events.push_back(error); }
  void OnSaveDBError() override { ++save_errors; }
  uint64_t GetConnectionId() const override { return connection_id_; }
  uint32_t GetHostId() const override { return host_id_; }
  int32_t GetLayer() const override { return layer_; }
  oxa::DatabaseServiceIf* GetDatabase() const override { return db_; }
  const QuicClock* GetClock() const override { return clock_; }
};

class TestClientOwner : public TestOwner<RylKeyExchangeClientIf> {
 public:
  TestClientOwner(uint64_t connection_id, uint32_t host_id, int32_t layer,
                  oxa::DatabaseServiceIf* db, const QuicClock* clock, const std::string& master,
                  const std::string& key);

  void OnKeyExchangeCommitted() override { ++commits; }

  int commits = 0;

 protected:
  int Event(int event, const char* body, size_t length) override;
  int EventFor(uint8_t type) const override;
};

class TestServerOwner : public TestOwner<RylKeyExchangeServerIf> {
 public:
  TestServerOwner(uint64_t connection_id, uint32_t host_id, int32_t layer,
                  oxa::DatabaseServiceIf* db, const QuicClock* clock, const std::string& master,
                  const std::string& key);

  void TrySendAddNewKeyToRelay(uint32_t transport_key_length, uint32_t auth_key_length,
                               const char* transport_key, const char* auth_key) override;
  void TrySendSetCurrentKeyToRelay() override { relay.push_back("set-current-key"); }
  RylConnectionOption* GetConnectionOption() override { return options.get(); }
  void ReportConnectionEvent() override { ++reported; }

  // The relay double's record: "add-new-key" (with the keys) and
  // "set-current-key".
  std::vector<std::string> relay;
  std::string relay_transport_key, relay_auth_key;
  int reported = 0;
  // The CHLO's option set; null models a connection without a session.
  std::unique_ptr<RylConnectionOption> options = std::make_unique<RylConnectionOption>();

 protected:
  int Event(int event, const char* body, size_t length) override;
  int EventFor(uint8_t type) const override;
};

// A client and a server owner wired to each other, with both ends on the
// same initial keys and a database each.
struct RenewalPair {
  static constexpr uint64_t kConnection = 0x1122334455667788ULL;
  static constexpr uint32_t kHost = 0x0A0B0C0D;

  RenewalPair(int32_t layer, const std::string& tag, bool store = true,
              const std::string& client_master = "device master key");

  // Delivers messages until both queues are empty (or |limit| rounds).
  void Pump(int limit = 32);
  // Starts a renewal from the client (event 2) and pumps it through.
  void RunClientStarted();
  // Both ends back in state 0, with old = current on both and the two ends
  // on the same current keys.
  bool Completed() const;

  MockClock clock;
  KeyDatabase client_db;
  KeyDatabase server_db;
  TestClientOwner client;
  TestServerOwner server;
};

std::string TransportKeyOf(const RylQuicKeyExchangeManager& manager);
std::string OldTransportKeyOf(const RylQuicKeyExchangeManager& manager);

}  // namespace test
}  // namespace net

#endif  // TESTS_CLIENT_KEY_EXCHANGE_TEST_SUPPORT_H_
