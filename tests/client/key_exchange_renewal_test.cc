// The two renewal machines over the in-memory owner pair: whole renewals on
// both layers, their failures, and fresh pairs checked with OpenSSL's X25519.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include "client/key_exchange_test_support.h"
#include "client/ryl_quic_encrypter_if.h"
#include "client/ryl_transfer_messages.h"
#include "fuzz/key_exchange_fuzz_support.h"
#include "quic/core/log_capture.h"
#include "quic/crypto/curve25519_key_exchange.h"

namespace net {
namespace {

using Manager = RylQuicKeyExchangeManager;
using test::RenewalPair;
using test::SentMessage;
using test::TransportKeyOf;
using test::OldTransportKeyOf;

// Seconds in a full validity period: 20 days * 86,400.
constexpr int64_t kInterval = 1728000;

// Returns the 32 raw bytes, as the transfer messages carry them, where the handshake options carry
// hexadecimal text.
std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char code[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), code, &length);
  return std::string(reinterpret_cast<char*>(code), length);
}

// Least significant byte first, so 0x01020304 becomes 04 03 02 01. The braces build a string of
// exactly four characters, zero bytes included.
std::string Le32(uint32_t value) {
  return std::string{static_cast<char>(value), static_cast<char>(value >> 8),
                     static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
}

// The reference derivation for renewed keys: PBKDF2 with HMAC-SHA256, 10 iterations and 16 bytes
// of output. The test with the lasting peer pair compares the client's keys with it.
std::string Pbkdf2(const std::string& password, const std::string& salt) {
  std::string out(16, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), 10, EVP_sha256(), 16,
                    reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Returns the message of this type at zero-based position nth, or null if there are too few. The
// count drops on a matching type alone, because && skips nth-- otherwise: with nth = 1 the first
// match lowers it to 0 and the second is returned. The pointer leads into the vector, so it must
// not be used after another message has been appended.
const SentMessage* Find(const std::vector<SentMessage>& sent, uint8_t type, int nth = 0) {
  for (const SentMessage& m : sent) {
    if (m.type == type && nth-- == 0) return &m;
  }
  return nullptr;
}

// Reads the pair's row back from the database, returning the current transport key and passing the
// old one out through the pointer. The load's result is not looked at; callers compare the keys
// instead.
std::string StoredTransport(oxa::DatabaseService& db, std::string* old_transport) {
  std::string master, transport, auth, old_auth;
  int64_t time = 0;
  db.LoadAllKey(RenewalPair::kConnection, &master, &transport, old_transport, &time, &auth,
                &old_auth);
  return transport;
}

TEST(KeyRenewal, ClientStartedOnLayerTwoCommitsBothDatabases) {
  RenewalPair pair(2, "l2");
  // Moving the clock first proves that the new validity counts from the renewal. Counted from the
  // start, the remaining time checked below would be 1,727,000 instead of 1,728,000.
  pair.clock.AdvanceTime(QuicTime::Delta::FromSeconds(1000));
  pair.RunClientStarted();
  ASSERT_TRUE(pair.Completed());
  // The server saves in two steps, the new key first and the old one once the renewal is
  // confirmed, so its row can still serve a device that holds the former keys. The device writes
  // everything at once.
  EXPECT_EQ((std::vector<std::string>{"SaveCurrentKey", "SaveOldKey"}), pair.server_db.saves);
  EXPECT_EQ(std::vector<std::string>{"SaveAllKey"}, pair.client_db.saves);
  const std::string fresh = TransportKeyOf(*pair.client.manager());
  for (oxa::DatabaseService* db : {static_cast<oxa::DatabaseService*>(&pair.client_db),
                                   static_cast<oxa::DatabaseService*>(&pair.server_db)}) {
    // Current and old key being equal is the mark of a committed renewal; a row with two different
    // keys would still be between the server's two saves.
    std::string old_transport;
    EXPECT_EQ(fresh, StoredTransport(*db, &old_transport));
    EXPECT_EQ(fresh, old_transport);
  }
  // Both directions on the new key, and a full validity period.
  EXPECT_EQ(fresh, pair.client.encrypter_key);
  EXPECT_EQ(fresh, pair.client.decrypter_key);
  EXPECT_EQ(fresh, pair.server.encrypter_key);
  EXPECT_EQ(fresh, pair.server.decrypter_key);
  EXPECT_EQ(kInterval, pair.client.manager()->GetRemainValidTime());
  EXPECT_EQ(kInterval, pair.server.manager()->GetRemainValidTime());
  EXPECT_EQ(1, pair.client.commits);
  // Neither end received a packet it couldn't read, so the order in which the two ends change keys
  // left no gap.
  EXPECT_TRUE(pair.client.undecryptable.empty());
  EXPECT_TRUE(pair.server.undecryptable.empty());
}

// On layer one the server switches only when both the client's first packet
// under the new key (event 9) and the relay's acceptance (event 16) are in.
TEST(KeyRenewal, ServerStartedOnLayerOneInEitherOrder) {
  // The second condition may arrive in either order. Whichever event comes first must leave the
  // server in kWaitAlternativeKeyValid, and the second one completes the renewal.
  for (bool relay_first : {false, true}) {
    SCOPED_TRACE(relay_first ? "16 before 9" : "9 before 16");
    RenewalPair pair(1, relay_first ? "l1a" : "l1b");
    // An expiry on the server derives no key yet. It sends a notice and waits for the client's
    // request.
    pair.server.Handle(Manager::KE_EVT_KEY_EXPIRY);
    EXPECT_EQ(Manager::kWaitKeyExchangeReq, pair.server.manager()->state());
    pair.server.DeliverQueued();  // the expiry notice: the client asks
    pair.client.DeliverQueued();  // the request: the server answers
    ASSERT_EQ(Manager::kWaitAlternativeKeyValid, pair.server.manager()->state());
    ASSERT_EQ((std::vector<std::string>{"add-new-key"}), pair.server.relay);
    // The relay must be given the same key that the server derived, or the two would part ways at
    // the switch.
    EXPECT_EQ(TransportKeyOf(*pair.server.manager()), pair.server.relay_transport_key);
    if (relay_first) {
      EXPECT_EQ(0, pair.server.Handle(Manager::KE_EVT_RELAY_ADD_NEW_KEY_RESP));
      EXPECT_EQ(Manager::kWaitAlternativeKeyValid, pair.server.manager()->state());
    }
    pair.Pump();
    if (!relay_first) {
      // The client's packets under the new key have arrived by now, yet the server still waits, as
      // the relay hasn't accepted the key.
      EXPECT_EQ(Manager::kWaitAlternativeKeyValid, pair.server.manager()->state());
      EXPECT_EQ(0, pair.server.Handle(Manager::KE_EVT_RELAY_ADD_NEW_KEY_RESP));
      pair.Pump();
    }
    EXPECT_TRUE(pair.Completed());
    // The relay is told to make the key current after both conditions hold; the list shows the
    // order of the two requests.
    EXPECT_EQ((std::vector<std::string>{"add-new-key", "set-current-key"}), pair.server.relay);
    // On this layer the server leaves its database untouched, while the device still saves its
    // keys.
    EXPECT_TRUE(pair.server_db.saves.empty());
    EXPECT_EQ(std::vector<std::string>{"SaveAllKey"}, pair.client_db.saves);
    EXPECT_EQ(kInterval, pair.server.manager()->GetRemainValidTime());
  }
}

// The device must not announce a commit it couldn't store. It sends no save indication and stays
// in its waiting state, so the server keeps waiting too and its old key is not overwritten.
TEST(KeyRenewal, AFailedDeviceSaveKeepsTheClientWaiting) {
  RenewalPair pair(2, "savefail");
  pair.client_db.fail_saves = 1;
  pair.RunClientStarted();
  EXPECT_EQ(Manager::kWaitNewKeyDecryptOk, pair.client.manager()->state());
  EXPECT_EQ(1, pair.client.save_errors);
  EXPECT_EQ(nullptr, Find(pair.client.sent, kClientSaveDbOkInd));
  // The whole list is searched, because the failing event need not be the last one the client
  // handled.
  EXPECT_NE(pair.client.event_results.end(),
            std::find(pair.client.event_results.begin(), pair.client.event_results.end(),
                      Manager::kSaveDbFailed));
  EXPECT_EQ(0, pair.client.commits);
  EXPECT_EQ(Manager::kWaitClientSaveDbOk, pair.server.manager()->state());
}

// The server never hears that the device committed; the device's next CHLO
// proves the new keys, and the server commits them then.
TEST(KeyRenewal, ALostSaveIndicationIsCommittedByTheNextChlo) {
  RenewalPair pair(2, "lost4");
  // The filter drops this one message type. The client finishes regardless, since it waits for no
  // answer to its indication, and the server is left waiting.
  pair.client.filter.TestAddMsgToFilter(kClientSaveDbOkInd);
  pair.RunClientStarted();
  ASSERT_EQ(Manager::kInit, pair.client.manager()->state());
  ASSERT_EQ(Manager::kWaitClientSaveDbOk, pair.server.manager()->state());
  RylConnectionOption* chlo = pair.server.options.get();
  // The server's own option set serves as the incoming CHLO, so the client writes its proof where
  // the server's check reads it.
  ASSERT_TRUE(pair.client.manager()->AddDeviceCommonAuthInfo(chlo));
  test::ScopedLogCapture log;
  EXPECT_TRUE(pair.server.manager()->VerifyDeviceAuthInfo(&pair.server));
  EXPECT_TRUE(log.Contains(" SaveOldKey succeed triggered by new CHLO."));
  EXPECT_TRUE(pair.Completed());
  EXPECT_EQ(pair.server_db.saves.back(), "SaveOldKey");
}

// A request that fails its proof must change no key on either end. The server still answers it
// with result 7 in the response, which lets the client give up at once instead of waiting for its
// validity to run out.
TEST(KeyRenewal, ARequestUnderAnotherMasterKeyIsRefused) {
  RenewalPair pair(2, "master", true, "another master key");
  const std::string before = TransportKeyOf(*pair.server.manager());
  pair.client.Handle(Manager::KE_EVT_KEY_EXPIRY);
  pair.client.DeliverQueued();
  EXPECT_EQ(Manager::kAuthFailed, pair.server.event_results.back());
  EXPECT_EQ(Manager::kInit, pair.server.manager()->state());
  EXPECT_EQ(before, TransportKeyOf(*pair.server.manager()));
  const SentMessage* response = Find(pair.server.sent, kKeyExchangeResp);
  ASSERT_NE(nullptr, response);
  KeyExchangeRespMsg decoded;
  ASSERT_TRUE(DecodeKeyExchangeResp(response->body.data(), response->body.size(), &decoded));
  EXPECT_EQ(7u, decoded.result);
  // The client's time-out path runs on the rejecting response.
  pair.server.DeliverQueued();
  EXPECT_EQ(Manager::kInit, pair.client.manager()->state());
  EXPECT_EQ(std::vector<int32_t>{Manager::kTimeoutError}, pair.client.timeout_events);
  EXPECT_EQ(before, TransportKeyOf(*pair.client.manager()));
}

// Requests and responses built by hand from a captured good one.
TEST(KeyRenewal, CraftedMessagesFailWithTheirCodes) {
  RenewalPair pair(2, "crafted");
  // The request is left undelivered, so the server is still idle when the changed copies reach it.
  pair.client.Handle(Manager::KE_EVT_KEY_EXPIRY);
  const SentMessage* request = Find(pair.client.sent, kKeyExchangeReq);
  ASSERT_NE(nullptr, request);
  KeyExchangeReqMsg decoded;
  ASSERT_TRUE(DecodeKeyExchangeReq(request->body.data(), request->body.size(), &decoded));

  // Each row spoils one field of a valid request, so the result names the check that caught it.
  // The lambdas capture nothing, which lets them convert to plain function pointers. The last row
  // flips the lowest bit of the first proof byte and leaves the length unchanged.
  struct Case {
    const char* name;
    void (*change)(KeyExchangeReqMsg*);
    int result;
  } cases[] = {
      {"no auth data", [](KeyExchangeReqMsg* m) { m->auth_data.clear(); }, Manager::kNoAuthData},
      {"no client nonce", [](KeyExchangeReqMsg* m) { m->client_nonce = {}; },
       Manager::kNoClientNonce},
      {"no algorithm", [](KeyExchangeReqMsg* m) { m->algorithm = {}; }, Manager::kNoPublicKey},
      {"no kt nonce", [](KeyExchangeReqMsg* m) { m->kt_nonce = {}; }, Manager::kNoKtNonce},
      {"no ka nonce", [](KeyExchangeReqMsg* m) { m->ka_nonce = {}; }, Manager::kNoKaNonce},
      {"forged auth", [](KeyExchangeReqMsg* m) { m->auth_data[0] ^= 1; }, Manager::kAuthFailed},
  };
  for (const Case& c : cases) {
    // A copy for each row keeps one row's damage out of the next. The server must also be back in
    // kInit afterwards, or the following row would start from another state.
    KeyExchangeReqMsg changed = decoded;
    c.change(&changed);
    const std::string body = EncodeKeyExchangeReq(changed);
    EXPECT_EQ(c.result, pair.server.Handle(Manager::KE_EVT_KEY_EX_REQ, body.data(), body.size()))
        << c.name;
    EXPECT_EQ(Manager::kInit, pair.server.manager()->state()) << c.name;
  }
  // A response for another host is refused before any other check.
  KeyExchangeRespMsg response;
  // Every field but the host id is left at its default. A check that ran before the one for the
  // host would report a missing field instead of kWrongHost.
  response.host_id = RenewalPair::kHost + 1;
  const std::string body = EncodeKeyExchangeResp(response);
  EXPECT_EQ(Manager::kWrongHost,
            pair.client.Handle(Manager::KE_EVT_KEY_EX_RESP, body.data(), body.size()));
  EXPECT_EQ(Manager::kInit, pair.client.manager()->state());
}

TEST(KeyRenewal, AFailedAgreementDerivesNothing) {
  RenewalPair pair(2, "agree");
  pair.client.Handle(Manager::KE_EVT_KEY_EXPIRY);
  KeyExchangeReqMsg request;
  const SentMessage* sent = Find(pair.client.sent, kKeyExchangeReq);
  ASSERT_TRUE(DecodeKeyExchangeReq(sent->body.data(), sent->body.size(), &request));
  // A small-order point gives an all-zero product; the proof still holds.
  request.public_key = TransferItem::Of(std::string(32, '\0'));
  // The proof covers the public value, so it has to be made again after the point was replaced.
  // With the old proof the server would stop at kAuthFailed and never reach the agreement.
  ASSERT_TRUE(RylQuicEncrypterIF::GenerateAuthData("device master key", request.host_id,
                                                   request.client_nonce.value,
                                                   request.public_key.value,
                                                   &request.auth_data));
  const std::string body = EncodeKeyExchangeReq(request);
  const std::string before = TransportKeyOf(*pair.server.manager());
  test::ScopedLogCapture log;
  EXPECT_EQ(Manager::kKeyAgreementFailed,
            pair.server.Handle(Manager::KE_EVT_KEY_EX_REQ, body.data(), body.size()));
  EXPECT_TRUE(log.Contains(" key agreement failed."));
  // The keys held before the failure must survive it: deriving from an all-zero product would give
  // keys that anyone could compute.
  EXPECT_EQ(before, TransportKeyOf(*pair.server.manager()));
  EXPECT_EQ(Manager::kInit, pair.server.manager()->state());
  KeyExchangeRespMsg answer;
  const SentMessage& last = pair.server.sent.back();
  ASSERT_TRUE(DecodeKeyExchangeResp(last.body.data(), last.body.size(), &answer));
  EXPECT_EQ(9u, answer.result);

  // The client side: a response whose public value gives no agreement.
  KeyExchangeRespMsg response;
  response.host_id = RenewalPair::kHost;
  response.client_nonce = TransferItem::Of(std::string(32, 'c'));
  response.server_nonce = TransferItem::Of(std::string(32, 's'));
  response.algorithm = TransferItem::Of("Curve25519");
  response.public_key = TransferItem::Of(std::string(32, '\0'));
  // Again the proof is valid for the replaced point. The client is still waiting from its expiry
  // above, as the server's refusal was not delivered to it.
  ASSERT_TRUE(RylQuicEncrypterIF::GenerateAuthData("device master key", response.host_id,
                                                   response.server_nonce.value,
                                                   response.public_key.value,
                                                   &response.auth_data));
  const std::string response_body = EncodeKeyExchangeResp(response);
  const std::string client_before = TransportKeyOf(*pair.client.manager());
  EXPECT_EQ(Manager::kKeyAgreementFailed,
            pair.client.Handle(Manager::KE_EVT_KEY_EX_RESP, response_body.data(),
                               response_body.size()));
  EXPECT_EQ(Manager::kInit, pair.client.manager()->state());
  EXPECT_EQ(std::vector<int32_t>{Manager::kTimeoutError}, pair.client.timeout_events);
  EXPECT_EQ(client_before, TransportKeyOf(*pair.client.manager()));
  // Giving up also discards the pair drawn for this renewal, so a later attempt cannot pick it up.
  EXPECT_TRUE(pair.client.manager()->renewal_public_key().empty());
}

TEST(KeyRenewal, EmptyMasterKeysNeverAuthenticate) {
  RenewalPair pair(2, "empty", true, "");
  test::ScopedLogCapture log;
  // The client stops before sending anything: a proof under an empty key would prove nothing.
  EXPECT_EQ(Manager::kNoAuthData, pair.client.Handle(Manager::KE_EVT_KEY_EXPIRY));
  EXPECT_TRUE(log.Contains(" no master key, no key exchange."));
  EXPECT_EQ(Manager::kInit, pair.client.manager()->state());
  EXPECT_TRUE(pair.client.sent.empty());

  // A server without a master key refuses a request whose proof was made
  // under the empty key, as anyone could make it.
  RenewalPair server_empty(2, "empty2", true, "");
  test::TestServerOwner& server = server_empty.server;
  // The owner is borrowed from the pair, but the event goes directly to this separate manager,
  // whose master key is empty. The owner serves to record the response.
  RylQuicKeyExchangeManager empty(&server_empty.clock, "", std::string(16, 'k'),
                                  std::string(16, 'k'));
  KeyExchangeReqMsg request;
  request.host_id = RenewalPair::kHost;
  request.client_nonce = TransferItem::Of(std::string(32, 'c'));
  request.kt_nonce = TransferItem::Of(std::string(32, 't'));
  request.ka_nonce = TransferItem::Of(std::string(32, 'a'));
  request.algorithm = TransferItem::Of("Curve25519");
  // The std::string copy is taken within the full expression, while the temporary pair still
  // lives. The public value must not be used as a view after that.
  request.public_key = TransferItem::Of(std::string(
      RylQuicEncrypterIF::CreateRenewalKeyExchange()->GetPublicValue()));
  // A correct HMAC under the empty key, over 4 + 32 + 32 = 68 bytes. Since the arithmetic matches,
  // the refusal has to come from a check for the missing master key.
  request.auth_data = Hmac("", Le32(request.host_id) + request.client_nonce.value +
                                   request.public_key.value);
  const std::string body = EncodeKeyExchangeReq(request);
  EXPECT_EQ(Manager::kAuthFailed, empty.HandleServerEvent(Manager::KE_EVT_KEY_EX_REQ, &server,
                                                          body.data(), body.size()));
  KeyExchangeRespMsg answer;
  ASSERT_TRUE(DecodeKeyExchangeResp(server.sent.back().body.data(), server.sent.back().body.size(),
                                    &answer));
  EXPECT_EQ(7u, answer.result);
}

// Three passes check three stages: both ends idle, then the client waiting with its request still
// queued, then the server having answered with its response still queued. A ping returns 0 in
// each, event 3 is reported as unhandled, and neither moves a machine.
TEST(KeyRenewal, PingsAndUnknownEventsChangeNoState) {
  RenewalPair pair(2, "ping");
  const std::string ping = EncodeKePing({RenewalPair::kHost, TransferItem::Of(std::string(32, 'n'))});
  // Walk the client through its states with the server's messages held.
  for (int step = 0; step < 3; ++step) {
    const int32_t client_state = pair.client.manager()->state();
    const int32_t server_state = pair.server.manager()->state();
    EXPECT_EQ(0, pair.client.Handle(Manager::KE_EVT_PING, ping.data(), ping.size()));
    EXPECT_EQ(0, pair.server.Handle(Manager::KE_EVT_PING, ping.data(), ping.size()));
    EXPECT_EQ(Manager::kUnhandledEvent, pair.client.Handle(3));
    EXPECT_EQ(Manager::kUnhandledEvent, pair.server.Handle(3));
    EXPECT_EQ(client_state, pair.client.manager()->state());
    EXPECT_EQ(server_state, pair.server.manager()->state());
    if (step == 0) pair.client.Handle(Manager::KE_EVT_KEY_EXPIRY);
    if (step == 1) pair.client.DeliverQueued();
  }
  // A ping body of the wrong size is dropped.
  EXPECT_EQ(Manager::kUnhandledEvent,
            pair.client.Handle(Manager::KE_EVT_PING, ping.data(), ping.size() - 1));
}

// Each end gets the expiry twice with no delivery in between: the first starts a renewal, the
// second finds it unfinished. On layer one both ends give up and return to kInit. On layer two
// both keep their waiting states and the server gets a short validity of 20 seconds.
TEST(KeyRenewal, KeyExpiryDuringARenewal) {
  for (int32_t layer : {1, 2}) {
    SCOPED_TRACE(layer);
    RenewalPair pair(layer, "expiry" + std::to_string(layer));
    pair.server.Handle(Manager::KE_EVT_KEY_EXPIRY);
    pair.client.Handle(Manager::KE_EVT_KEY_EXPIRY);
    EXPECT_EQ(0, pair.server.Handle(Manager::KE_EVT_KEY_EXPIRY));
    EXPECT_EQ(0, pair.client.Handle(Manager::KE_EVT_KEY_EXPIRY));
    if (layer == 1) {
      EXPECT_EQ(std::vector<int32_t>{Manager::kTimeoutError}, pair.server.timeout_events);
      EXPECT_EQ(std::vector<int32_t>{Manager::kTimeoutError}, pair.client.timeout_events);
      EXPECT_EQ(Manager::kInit, pair.server.manager()->state());
      EXPECT_EQ(Manager::kInit, pair.client.manager()->state());
    } else {
      // The device is made to reconnect; the client waits on.
      EXPECT_EQ(1, pair.server.reported);
      EXPECT_EQ(Manager::kWaitKeyExchangeReq, pair.server.manager()->state());
      EXPECT_EQ(Manager::kWaitKeyExchangeResp, pair.client.manager()->state());
      EXPECT_EQ(20, pair.server.manager()->GetRemainValidTime());
    }
  }
}

// A refused key is logged and the machines go on; the renewal then fails by
// its validity, as the peer cannot read the other key.
TEST(KeyRenewal, RefusedKeysAreLogged) {
  RenewalPair pair(2, "refused");
  pair.client.refuse_keys = true;
  test::ScopedLogCapture log;
  pair.RunClientStarted();
  EXPECT_TRUE(log.Contains(" install new key failed."));
  // The refusal by the owner does not stop the state machine, which moves on as if the key had
  // been installed. What ends this renewal is the short validity checked next.
  EXPECT_EQ(Manager::kWaitNewKeyDecryptOk, pair.client.manager()->state());
  EXPECT_EQ(20, pair.client.manager()->GetRemainValidTime());
}

// Each renewal carries new public values on both ends, none the engine's.
TEST(KeyRenewal, EveryRenewalDrawsFreshPairs) {
  RenewalPair pair(2, "fresh");
  std::set<std::string> publics;
  for (int n = 0; n < 2; ++n) {
    pair.RunClientStarted();
    ASSERT_TRUE(pair.Completed()) << n;
    // The sent lists keep messages of earlier renewals, so index n picks the one of this round.
    // The public value lies at offset 224 in the request and at 192 in the response.
    publics.insert(Find(pair.client.sent, kKeyExchangeReq, n)->body.substr(224, 32));
    publics.insert(Find(pair.server.sent, kKeyExchangeResp, n)->body.substr(192, 32));
  }
  // Two ends times two renewals give four values; a set drops duplicates, so a smaller size would
  // mean that a pair was used again.
  EXPECT_EQ(4u, publics.size());
  std::string engine_public;
  RylQuicEncrypterIF::GetKeyExchangePublicKey(&engine_public);
  EXPECT_EQ(0u, publics.count(engine_public));
}

// Deleter that lets unique_ptr free OpenSSL keys, also when an assertion leaves the test early.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// A peer that keeps one pair for its whole life, as older gateways do, and
// computes with OpenSSL: the production client completes with it, and its
// keys are the PBKDF2 outputs of OpenSSL's X25519 secret.
TEST(KeyRenewal, APeerWithOneLastingPairStillRenews) {
  // Any 32 bytes can serve as an X25519 private key, because the algorithm fixes the bits it needs
  // itself.
  const std::string private_key(32, '\x42');
  std::unique_ptr<EVP_PKEY, PkeyFree> own(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(private_key.data()), 32));
  std::string own_public(32, '\0');
  size_t length = 32;
  EVP_PKEY_get_raw_public_key(own.get(), reinterpret_cast<unsigned char*>(own_public.data()),
                              &length);
  RenewalPair pair(2, "lasting");
  std::set<std::string> shared_keys;
  for (int n = 0; n < 2; ++n) {
    pair.client.Handle(Manager::KE_EVT_KEY_EXPIRY);
    KeyExchangeReqMsg request;
    // This reference leads into the vector and is last used in the decoding below, before the next
    // event can append messages.
    const SentMessage& sent = pair.client.sent.back();
    ASSERT_EQ(kKeyExchangeReq, sent.type);
    ASSERT_TRUE(DecodeKeyExchangeReq(sent.body.data(), sent.body.size(), &request));
    std::unique_ptr<EVP_PKEY, PkeyFree> client_key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_X25519, nullptr,
        reinterpret_cast<const unsigned char*>(request.public_key.value.data()), 32));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own.get(), nullptr);
    std::string secret(32, '\0');
    size_t secret_length = 32;
    ASSERT_EQ(1, EVP_PKEY_derive_init(ctx));
    ASSERT_EQ(1, EVP_PKEY_derive_set_peer(ctx, client_key.get()));
    ASSERT_EQ(1, EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(secret.data()),
                                 &secret_length));
    EVP_PKEY_CTX_free(ctx);
    // The first 16 of the 32 secret bytes form the password for both derivations. A peer that used
    // the full secret would arrive at other keys.
    const std::string shared = secret.substr(0, 16);
    shared_keys.insert(shared);

    KeyExchangeRespMsg response;
    response.host_id = request.host_id;
    response.client_nonce = request.client_nonce;
    // The nonce differs by round: 32 bytes of 's' in the first, of 't' in the second.
    response.server_nonce = TransferItem::Of(std::string(32, static_cast<char>('s' + n)));
    response.algorithm = TransferItem::Of("Curve25519");
    response.public_key = TransferItem::Of(own_public);
    // The server signs its own nonce and its own public value, not the client's, in the same
    // layout as the request: host id, nonce, public value.
    response.auth_data = Hmac("device master key", Le32(response.host_id) +
                                                       response.server_nonce.value + own_public);
    const std::string body = EncodeKeyExchangeResp(response);
    ASSERT_EQ(0, pair.client.Handle(Manager::KE_EVT_KEY_EX_RESP, body.data(), body.size()));
    // Transport and auth key share one password and differ by salt alone, kt_nonce for the one and
    // ka_nonce for the other. Mixing up the two nonces would swap the keys.
    const std::string expected = Pbkdf2(shared, request.kt_nonce.value);
    EXPECT_EQ(expected, TransportKeyOf(*pair.client.manager()));
    // The client already encrypts under the new key once it has handled the response, before the
    // peer has confirmed it.
    EXPECT_EQ(expected, pair.client.encrypter_key);
    std::string auth;
    pair.client.manager()->GetAuthKey(&auth);
    EXPECT_EQ(Pbkdf2(shared, request.ka_nonce.value), auth);
    // The peer's ping under the new key completes it.
    ASSERT_EQ(0, pair.client.Handle(Manager::KE_EVT_ALTERNATIVE_KEY_SUCCEED));
    EXPECT_EQ(Manager::kInit, pair.client.manager()->state());
    // Completion is what copies the new key over the old one.
    EXPECT_EQ(expected, OldTransportKeyOf(*pair.client.manager()));
  }
  // The peer's pair stayed the same, so two different secrets can come only from the client having
  // drawn a new pair each time.
  EXPECT_EQ(2u, shared_keys.size());
}

}  // namespace
}  // namespace net

namespace net {
namespace {

// The upper-case form is needed because the search through the log is case-sensitive.
std::string UpperHex(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// With every line on, a renewal and a handshake's proofs leave no key,
// salt or proof in the log: raw, hexadecimal or Base64.
TEST(KeyRenewal, NoSecretReachesALogLine) {
  test::ScopedLogCapture log;
  // The level is lowered before the pair is built, so lines written during its construction are
  // captured as well.
  base::SetMinLogLevel(-3);
  RenewalPair pair(2, "secrets");
  pair.RunClientStarted();
  ASSERT_TRUE(pair.Completed());
  const SentMessage* request = Find(pair.client.sent, kKeyExchangeReq);
  const SentMessage* response = Find(pair.server.sent, kKeyExchangeResp);
  ASSERT_NE(nullptr, request);
  ASSERT_NE(nullptr, response);
  std::string auth, old_auth;
  pair.client.manager()->GetAuthKey(&auth);
  pair.server.manager()->GetOldAuthKey(&old_auth);
  // The offsets follow the encoded bodies. In the request the kt nonce takes bytes 116 to 147, the
  // ka nonce 152 to 183 and the auth data 260 to 291; in the response the auth data takes 228 to
  // 259. If the message layout changes, these must change with it, or the test would search for
  // harmless bytes.
  std::vector<std::string> secrets = {
      "device master key",
      std::string(16, 'k'),  // the keys before the renewal
      TransportKeyOf(*pair.client.manager()),
      auth,
      old_auth,
      request->body.substr(116, 32),  // kt nonce
      request->body.substr(152, 32),  // ka nonce
      request->body.substr(260, 32),  // the client's auth data
      response->body.substr(228, 32),  // the server's auth data
  };
  // The handshake's proofs both ways.
  RylConnectionOption* options = pair.server.options.get();
  ASSERT_TRUE(pair.client.manager()->AddDeviceCommonAuthInfo(options));
  char text[80];
  ASSERT_TRUE(options->GetString(RYL_TAG_AUTH_DATA, text, sizeof(text)));
  // Each value is collected right after the step that wrote it, as the server's proof later
  // overwrites the device's in the same option.
  secrets.push_back(RylQuicEncrypterIF::HexDecode(text));
  ASSERT_TRUE(options->GetString(RYL_TAG_AUTH_NONCE, text, sizeof(text)));
  secrets.push_back(RylQuicEncrypterIF::HexDecode(text));
  ASSERT_TRUE(pair.server.manager()->VerifyDeviceAuthInfo(&pair.server));
  pair.server.manager()->AddServerAuthInfo(&pair.server);
  ASSERT_TRUE(options->GetString(RYL_TAG_AUTH_DATA, text, sizeof(text)));
  secrets.push_back(RylQuicEncrypterIF::HexDecode(text));
  RylConnectionOption shlo;
  shlo.SetStringPiece(RYL_TAG_HOST_ID, std::to_string(RenewalPair::kHost));
  // By now the buffer holds the server's proof, so the client checks what the server really made
  // and the log covers both directions.
  shlo.SetStringPiece(RYL_TAG_AUTH_DATA, text);
  EXPECT_TRUE(pair.client.manager()->VerifyServerCommonAuthInfo(&shlo));

  const std::string all = log.All();
  // With nothing captured, the searches below would pass without proving anything.
  ASSERT_FALSE(all.empty());
  for (const std::string& secret : secrets) {
    // An empty string is found at position 0 of any text, so an empty secret would be reported as
    // a leak. This stops with the real cause instead.
    ASSERT_FALSE(secret.empty());
    const std::string hex = RylQuicEncrypterIF::HexEncode(secret);
    for (const std::string& form :
         {secret, hex, UpperHex(hex), RylQuicEncrypterIF::Base64Encode(secret)}) {
      EXPECT_EQ(std::string::npos, all.find(form)) << hex;
    }
  }
}

}  // namespace
}  // namespace net

namespace net {
namespace {

// Reads a whole corpus file in binary mode, so no byte is translated. A file that cannot be opened
// gives an empty string, which the assertions of the caller then catch.
std::string Seed(const std::string& target, const std::string& name) {
  std::ifstream in(std::string(OXA_FUZZ_CORPUS_DIR) + "/" + target + "/" + name,
                   std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The golden seeds must stay messages the machines accept, or the fuzz
// targets would only ever explore refusals.
TEST(KeyRenewal, TheGoldenSeedsReachTheMachines) {
  oxa_fuzz::FuzzOwners owners;
  const std::string request = Seed("key_exchange_req_fuzzer", "good");
  // The full size of a request: the auth data starts at byte 260 and takes 32.
  ASSERT_EQ(292u, request.size());
  EXPECT_EQ(0, owners.server().Handle(Manager::KE_EVT_KEY_EX_REQ, request.data(), request.size()));
  EXPECT_EQ(Manager::kWaitAlternativeKeyValid, owners.server().manager()->state());
  const std::string response = Seed("key_exchange_resp_fuzzer", "good");
  // Puts the client into its waiting state first; the seed is a response, and an idle client has
  // no renewal for it to continue.
  owners.ClientAwaitsResponse();
  EXPECT_EQ(0, owners.client().Handle(Manager::KE_EVT_KEY_EX_RESP, response.data(),
                                      response.size()));
  EXPECT_EQ(Manager::kWaitNewKeyDecryptOk, owners.client().manager()->state());
}

}  // namespace
}  // namespace net
