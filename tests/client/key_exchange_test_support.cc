/*
 * Test doubles that run a client and a server key exchange manager against each other in memory. A
 * message sent by one manager is recorded, filtered and queued with the key it was sent under.
 * Pumping hands it to the other end, which compares that key with its own and turns the message
 * type into an event for its manager. That manager answers by calling back into its owner, which
 * can queue replies or replace keys, so one pump can carry a whole exchange. Saves go through a
 * database layer that logs each request and can make it fail or skip the file.
 */
#include "client/key_exchange_test_support.h"

#include <algorithm>

#include "client/ryl_transfer_messages.h"

namespace net {
namespace test {

KeyDatabase::KeyDatabase(const std::string& file_name, bool store)
    : oxa::DatabaseService(file_name, "key-exchange-test"), store_(store) {}

// Returns true when the caller must return *result without reaching the real database. With
// fail_saves = 1 and fail_result = -1, the first save returns -1 and the second gets 0 and goes on
// to the base class, or stops at that 0 when store_ is false. The name is logged in every case, so
// failed saves appear in the record too.
bool KeyDatabase::Fails(const char* name, int32_t* result) {
  saves.push_back(name);
  if (fail_saves > 0) {
    --fail_saves;
    *result = fail_result;
    return true;
  }
  *result = 0;
  return !store_;
}

int32_t KeyDatabase::SaveAllKey(uint64_t connection_id, const std::string& transport_key,
                                const std::string& auth_key) {
  int32_t result;
  if (Fails("SaveAllKey", &result)) return result;
  return oxa::DatabaseService::SaveAllKey(connection_id, transport_key, auth_key);
}

int32_t KeyDatabase::SaveCurrentKey(uint64_t connection_id, const std::string& transport_key,
                                    const std::string& auth_key) {
  int32_t result;
  if (Fails("SaveCurrentKey", &result)) return result;
  return oxa::DatabaseService::SaveCurrentKey(connection_id, transport_key, auth_key);
}

int32_t KeyDatabase::SaveOldKey(uint64_t connection_id, const std::string& old_transport_key,
                                const std::string& old_auth_key) {
  int32_t result;
  if (Fails("SaveOldKey", &result)) return result;
  return oxa::DatabaseService::SaveOldKey(connection_id, old_transport_key, old_auth_key);
}

TestOwnerBase::TestOwnerBase(uint64_t connection_id, uint32_t host_id, int32_t layer,
                             oxa::DatabaseServiceIf* db, const QuicClock* clock)
    : connection_id_(connection_id), host_id_(host_id), layer_(layer), db_(db), clock_(clock) {}

// The derived constructors call this in their bodies, once the base has set clock_. The
// alternative key stays empty until the manager installs one.
void TestOwnerBase::MakeManager(const std::string& master, const std::string& key) {
  manager_ = std::make_unique<RylQuicKeyExchangeManager>(clock_, master, key, key);
  encrypter_key = decrypter_key = key;
}

// Recording comes before the filter, so a dropped message still shows in sent. The length must not
// be negative, as it is cast to size_t.
void TestOwnerBase::Send(uint8_t type, const char* body, int32_t length) {
  SentMessage message{type, std::string(body, static_cast<size_t>(length))};
  sent.push_back(message);
  if (filter.Drops(type)) return;
  // The key is copied at send time: a later change of encrypter_key does not affect messages
  // already waiting.
  queue_.emplace_back(std::move(message), encrypter_key);
}

// A refusal leaves the slot as it was and reports false to the manager.
bool TestOwnerBase::Install(std::string* slot, std::string_view key) {
  if (refuse_keys) return false;
  slot->assign(key.data(), key.size());
  return true;
}

size_t TestOwnerBase::DeliverQueued() {
  size_t delivered = 0;
  // Without a peer the messages stay queued. The condition is tested again after each delivery, so
  // messages added to this queue meanwhile go out in the same call.
  while (!queue_.empty() && peer_ != nullptr) {
    // The pair is moved into locals because pop_front destroys the queue's element before Receive
    // uses it.
    auto [message, key] = std::move(queue_.front());
    queue_.pop_front();
    peer_->Receive(message, key);
    ++delivered;
  }
  return delivered;
}

void TestOwnerBase::Receive(const SentMessage& message, const std::string& key) {
  if (key != decrypter_key) {
    // An empty alternative means none is installed, so it can match no message.
    if (alternative_key.empty() || key != alternative_key) {
      undecryptable.push_back(message);
      return;
    }
    // The first packet under the alternative key: it replaces the decrypter.
    decrypter_key = alternative_key;
    // Cleared before the event is raised, so an alternative key installed by the handler survives.
    // From here on, messages under the former decrypter key land in undecryptable.
    alternative_key.clear();
    event_results.push_back(Event(RylQuicKeyExchangeManager::KE_EVT_ALTERNATIVE_KEY_SUCCEED,
                                  nullptr, 0));
  }
  const int event = EventFor(message.type);
  // Zero marks a type that raises no event at this end; no result is recorded for it.
  if (event == 0) return;
  // The body the manager reads is an exact heap copy, as the connection's
  // posted task holds it.
  std::unique_ptr<char[]> body(new char[message.body.size() + 1]);
  std::copy(message.body.begin(), message.body.end(), body.get());
  // The buffer is freed on return, so the pointer is valid only during this call.
  event_results.push_back(Event(event, body.get(), message.body.size()));
}

TestClientOwner::TestClientOwner(uint64_t connection_id, uint32_t host_id, int32_t layer,
                                 oxa::DatabaseServiceIf* db, const QuicClock* clock,
                                 const std::string& master, const std::string& key)
    : TestOwner(connection_id, host_id, layer, db, clock) {
  MakeManager(master, key);
}

int TestClientOwner::Event(int event, const char* body, size_t length) {
  return manager_->HandleClientEvent(event, this, body, length);
}

int TestClientOwner::EventFor(uint8_t type) const { return ClientKeyExchangeEventOf(type); }

TestServerOwner::TestServerOwner(uint64_t connection_id, uint32_t host_id, int32_t layer,
                                 oxa::DatabaseServiceIf* db, const QuicClock* clock,
                                 const std::string& master, const std::string& key)
    : TestOwner(connection_id, host_id, layer, db, clock) {
  MakeManager(master, key);
  options->SetValue32(RYL_TAG_HOST_ID, host_id);
}

void TestServerOwner::TrySendAddNewKeyToRelay(uint32_t transport_key_length,
                                              uint32_t auth_key_length, const char* transport_key,
                                              const char* auth_key) {
  relay.push_back("add-new-key");
  // Assigned by explicit length, so key bytes of zero are kept. A later call overwrites these
  // keys, while relay keeps growing.
  relay_transport_key.assign(transport_key, transport_key_length);
  relay_auth_key.assign(auth_key, auth_key_length);
}

int TestServerOwner::Event(int event, const char* body, size_t length) {
  return manager_->HandleServerEvent(event, this, body, length);
}

int TestServerOwner::EventFor(uint8_t type) const { return ServerKeyExchangeEventOf(type); }

// Passing a different client_master gives the two ends unequal master keys while their other keys
// still match.
RenewalPair::RenewalPair(int32_t layer, const std::string& tag, bool store,
                         const std::string& client_master)
    : client_db(store ? "client-" + tag + ".db" : "", store),
      server_db(store ? "server-" + tag + ".db" : "", store),
      client(kConnection, kHost, layer, &client_db, &clock, client_master,
             std::string(16, 'k')),
      server(kConnection, kHost, layer, &server_db, &clock, "device master key",
             std::string(16, 'k')) {
  client.set_peer(&server);
  server.set_peer(&client);
  // Rows for the keys, as provisioning leaves them.
  if (store) {
    // The qualified call bypasses the KeyDatabase override, so this setup leaves no entry in
    // saves.
    client_db.oxa::DatabaseService::SaveAllKey(kConnection, std::string(16, 'k'),
                                               std::string(16, 'k'));
    server_db.oxa::DatabaseService::SaveAllKey(kConnection, std::string(16, 'k'),
                                               std::string(16, 'k'));
  }
}

void RenewalPair::Pump(int limit) {
  for (int i = 0; i < limit; ++i) {
    // Both queues are drained in each round, in either order. A sum of zero means nothing was
    // delivered and so no new reply can be waiting; the limit stops ends that keep answering each
    // other.
    if (client.DeliverQueued() + server.DeliverQueued() == 0) return;
  }
}

void RenewalPair::RunClientStarted() {
  // Called directly rather than through Receive, so its result is not added to event_results.
  client.Handle(RylQuicKeyExchangeManager::KE_EVT_KEY_EXPIRY);
  Pump();
}

std::string TransportKeyOf(const RylQuicKeyExchangeManager& manager) {
  std::string key;
  manager.GetTransportKey(&key);
  return key;
}

std::string OldTransportKeyOf(const RylQuicKeyExchangeManager& manager) {
  std::string key;
  manager.GetOldTransportKey(&key);
  return key;
}

bool RenewalPair::Completed() const {
  const RylQuicKeyExchangeManager& c = *client.manager();
  const RylQuicKeyExchangeManager& s = *server.manager();
  std::string c_auth, c_old_auth, s_auth, s_old_auth;
  c.GetAuthKey(&c_auth);
  c.GetOldAuthKey(&c_old_auth);
  s.GetAuthKey(&s_auth);
  s.GetOldAuthKey(&s_old_auth);
  // The final comparison with the initial key is what tells a finished renewal from a pair that
  // never started one, since both ends begin with equal keys.
  return c.state() == 0 && s.state() == 0 && TransportKeyOf(c) == OldTransportKeyOf(c) &&
         TransportKeyOf(s) == OldTransportKeyOf(s) && TransportKeyOf(c) == TransportKeyOf(s) &&
         c_auth == c_old_auth && s_auth == s_old_auth && c_auth == s_auth &&
         TransportKeyOf(c) != std::string(16, 'k');
}

}  // namespace test
}  // namespace net
