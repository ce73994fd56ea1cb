// Key renewals between the production client and the loopback test server
// running the production server machine: both ends commit the new keys
// (the device to its database, the layer-one server to its relay double),
// the packets after the renewal travel under the new key (opened here with
// OpenSSL alone), and a connection whose server proof failed is reported up
// only once a renewal has committed.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "client/ryl_quic_client.h"
#include "client/ryl_quic_key_exchange_manager.h"
#include "client/ryl_transfer_messages.h"
#include "client_loopback_fixture.h"
#include "client_test_support.h"
#include "engine/registered_parameters.h"
#include "epoll_test_support.h"
#include "key_exchange_test_support.h"
#include "quic/crypto/ryl_nonce_prefix.h"
#include "quic/session/quic_connection.h"
#include "quic/session/ryl_quic_data_stream.h"
#include "quic/session/reliable_quic_stream.h"
#include "quic/session/ryl_quic_session.h"

namespace client_test {
namespace {

constexpr int64_t kValiditySeconds = 30;
constexpr uint8_t kReserveBitsMask = 0xC0;

// AES-128-GCM with a 12-byte tag under the session's nonce prefix and the
// packet number, opened by OpenSSL alone.
std::optional<std::string> OpenPacket(const std::string& key, uint64_t packet_number,
                                      const std::string& aad, const std::string& sealed) {
  if (key.size() < 16 || sealed.size() < 12) return std::nullopt;
  unsigned char nonce[12];
  memcpy(nonce, net::kSessionNoncePrefix.data(), 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(packet_number >> (8 * i));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string plain(sealed.size() - 12, '\0');
  std::string tag = sealed.substr(plain.size());
  int length = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  const bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         nonce) == 1 &&
      EVP_DecryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &length, in,
                        static_cast<int>(plain.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 12, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx, nullptr, &length) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

// The full packet number nearest |largest| with the wire's low bytes.
uint64_t FullPacketNumber(uint64_t wire, int length, uint64_t largest) {
  if (length >= 8) return wire;
  const uint64_t span = uint64_t{1} << (8 * length);
  uint64_t candidate = (largest & ~(span - 1)) | wire;
  if (candidate > largest + span / 2 && candidate >= span) candidate -= span;
  return candidate;
}

struct StoredKeys {
  std::string transport, old_transport, auth, old_auth;
};

class ClientRenewalTest : public ClientLoopbackTest {
 protected:
  void SetUp() override {
    ClientLoopbackTest::SetUp();
    // The stored key rows carry the real time; the fake wall clock runs
    // ahead of it. An interval that leaves the device a few seconds of
    // validity makes the renewal start by fake time.
    saved_interval_ = oxa::param::system_key_exchange_interval().value();
    const int64_t ahead =
        static_cast<int64_t>(Clock().WallNow().ToUNIXSeconds()) - static_cast<int64_t>(time(nullptr));
    interval_ = static_cast<int32_t>(ahead + kValiditySeconds);
    oxa::param::system_key_exchange_interval().set_value(interval_);
    server_db_ = std::make_unique<net::test::KeyDatabase>(db_file_ + ".server");
  }
  void TearDown() override {
    ClientLoopbackTest::TearDown();
    oxa::param::system_key_exchange_interval().set_value(saved_interval_);
  }

  ServerScript RenewingScript() {
    ServerScript script;
    script.key_db = server_db_.get();
    script.master_key = kKey;
    return script;
  }

  // Steps fake time until the server has taken the device's save
  // indication, the renewal's last message.
  bool AdvanceUntilCommitted(int max_seconds) {
    for (int i = 0; i < max_seconds; ++i) {
      if (epoll_test::LogCapture::Get().WaitFor(" recv KE_EVT_CLIENT_SAVE_DB_OK_IND.", 1, 50))
        return true;
      Advance(kSecond);
    }
    return epoll_test::LogCapture::Get().WaitFor(" recv KE_EVT_CLIENT_SAVE_DB_OK_IND.", 1, 1000);
  }

  StoredKeys DeviceKeys() {
    StoredKeys keys;
    std::string master;
    int64_t time = 0;
    EXPECT_EQ(0, stack_->db.LoadAllKey(kId, &master, &keys.transport, &keys.old_transport, &time,
                                       &keys.auth, &keys.old_auth));
    return keys;
  }

  // Both ends on the same new keys, committed: the device's database and
  // manager, the server's manager and, on layer one, its relay double (on
  // layer two its database).
  void ExpectCommittedOnBothEnds(int32_t layer = 1) {
    const StoredKeys stored = DeviceKeys();
    EXPECT_EQ(16u, stored.transport.size());
    EXPECT_NE(kKey, stored.transport);
    EXPECT_NE(kKey, stored.auth);
    EXPECT_EQ(stored.transport, stored.old_transport);
    EXPECT_EQ(stored.auth, stored.old_auth);
    OnClient([&](net::RylQuicClient* client) {
      net::RylQuicKeyExchangeManager* manager = client->key_exchange_manager();
      EXPECT_EQ(net::RylQuicKeyExchangeManager::kInit, manager->state());
      EXPECT_EQ(stored.transport, net::test::TransportKeyOf(*manager));
      EXPECT_EQ(stored.transport, net::test::OldTransportKeyOf(*manager));
      EXPECT_NEAR(interval_, manager->GetRemainValidTime(), 2);
      EXPECT_TRUE(client->connection()->connected());
    });
    server_->RunOnManager([&](net::RylQuicKeyExchangeManager* manager, const RelayRecord& relay) {
      ASSERT_NE(nullptr, manager);
      EXPECT_EQ(net::RylQuicKeyExchangeManager::kInit, manager->state());
      EXPECT_EQ(stored.transport, net::test::TransportKeyOf(*manager));
      EXPECT_EQ(stored.transport, net::test::OldTransportKeyOf(*manager));
      std::string auth, old_auth;
      manager->GetAuthKey(&auth);
      manager->GetOldAuthKey(&old_auth);
      EXPECT_EQ(stored.auth, auth);
      EXPECT_EQ(stored.auth, old_auth);
      if (layer == 1) {
        EXPECT_EQ((std::vector<std::string>{"add-new-key", "set-current-key"}), relay.requests);
        EXPECT_EQ(stored.transport, relay.transport_key);
        EXPECT_EQ(stored.auth, relay.auth_key);
      } else {
        EXPECT_TRUE(relay.requests.empty());
      }
    });
    if (layer == 2) {
      std::vector<std::string> saves;
      server_->RunOnManager(
          [&](net::RylQuicKeyExchangeManager*, const RelayRecord&) { saves = server_db_->saves; });
      EXPECT_EQ((std::vector<std::string>{"SaveCurrentKey", "SaveOldKey"}), saves);
      std::string master, transport, old_transport, auth, old_auth;
      int64_t time = 0;
      EXPECT_EQ(0, server_db_->LoadAllKey(kId, &master, &transport, &old_transport, &time, &auth,
                                          &old_auth));
      EXPECT_EQ(stored.transport, transport);
      EXPECT_EQ(stored.transport, old_transport);
      EXPECT_EQ(stored.auth, auth);
      EXPECT_EQ(stored.auth, old_auth);
    }
  }

  // A datagram the device sends after the renewal opens under the new key
  // as OpenSSL alone computes it, with the reserve bits cleared in the
  // header that is its associated data.
  void ExpectNextDatagramUnderNewKey() {
    const std::string key = DeviceKeys().transport;
    const size_t before = Datagrams(Forwarder::kToServer).size();
    // A ping from the client makes one.
    OnClient([](net::RylQuicClient* client) { client->connection()->SendPingAtOnce(); });
    ASSERT_TRUE(forwarder_->WaitForCount(Forwarder::kToServer, before + 1));
    const std::string datagram = Datagrams(Forwarder::kToServer)[before].bytes;
    const PublicHeader header = DecodePublicHeader(datagram);
    ASSERT_TRUE(header.ok);
    const size_t header_length = 1 + ((header.flags >> 2) & 0x3 ? 8 : 0) +
                                 (header.has_version ? 4 : 0) + header.number_length;
    ASSERT_EQ(0x0C, header.flags & 0x0C) << "the client always sends its 8-byte id";
    std::string aad = datagram.substr(0, header_length);
    aad[0] = static_cast<char>(static_cast<uint8_t>(aad[0]) & ~kReserveBitsMask);
    uint64_t largest = 0;
    OnClient([&](net::RylQuicClient* client) {
      largest = client->connection()->last_sent_packet_number();
    });
    const uint64_t number = FullPacketNumber(header.packet_number, header.number_length, largest);
    EXPECT_GT(number, uint64_t{1} << 40);
    EXPECT_TRUE(OpenPacket(key, number, aad, datagram.substr(header_length)).has_value());
    EXPECT_FALSE(OpenPacket(kKey, number, aad, datagram.substr(header_length)).has_value());
  }

  int32_t saved_interval_ = 0;
  int32_t interval_ = 0;
  std::unique_ptr<net::test::KeyDatabase> server_db_;
};

TEST_F(ClientRenewalTest, ARenewalStartedByTheDevicesKeyTimeCommitsOnBothEnds) {
  Start(RenewingScript());
  Connect();
  ASSERT_TRUE(stack_->log.WaitFor("result"));
  ASSERT_TRUE(Result().success);
  EXPECT_TRUE(server_->device_proof_ok());
  ASSERT_TRUE(AdvanceUntilCommitted(2 * kValiditySeconds));
  ExpectCommittedOnBothEnds();
  ExpectNextDatagramUnderNewKey();
  EXPECT_EQ(0u, stack_->log.Count("closed"));
  EXPECT_EQ(0u, stack_->log.Count("save_error"));
}

// The server's keys run out first: its KeyExpiredInd makes the device
// start the renewal, which commits on both ends.
TEST_F(ClientRenewalTest, ARenewalStartedByTheServerCommitsOnBothEnds) {
  Start(RenewingScript());
  Connect();
  ASSERT_TRUE(stack_->log.WaitFor("result"));
  ASSERT_TRUE(Result().success);
  server_->RaiseServerKeyEvent(net::RylQuicKeyExchangeManager::KE_EVT_KEY_EXPIRY);
  ASSERT_TRUE(epoll_test::LogCapture::Get().WaitFor(" recv KE_EVT_KEY_EXPIRED_IND."));
  ASSERT_TRUE(epoll_test::LogCapture::Get().WaitFor(" recv KE_EVT_CLIENT_SAVE_DB_OK_IND."));
  ExpectCommittedOnBothEnds();
  ExpectNextDatagramUnderNewKey();
}

// Layer two: the server commits to its database, current keys first, the
// old ones once the device reports its save.
TEST_F(ClientRenewalTest, ALayerTwoRenewalCommitsToBothDatabases) {
  ServerScript script = RenewingScript();
  script.key_layer = 2;
  ASSERT_EQ(0, server_db_->oxa::DatabaseService::SaveMasterKey(kId, kKey));
  ASSERT_EQ(0, server_db_->oxa::DatabaseService::SaveAllKey(kId, kKey, kKey));
  DeviceSetup setup;
  setup.layer = 2;
  Start(script, setup);
  Connect();
  ASSERT_TRUE(stack_->log.WaitFor("result"));
  ASSERT_TRUE(Result().success);
  ASSERT_TRUE(AdvanceUntilCommitted(2 * kValiditySeconds));
  ExpectCommittedOnBothEnds(2);
  ExpectNextDatagramUnderNewKey();
}

// A peer writing more than the connection's windows on a stream that no
// owner reads (stream 6) must not stall the connection: the node reads it
// off, and stream 10 still carries the renewal.
TEST_F(ClientRenewalTest, JunkBeyondTheWindowsOnAStreamWithoutOwnerLeavesRenewalWorking) {
  Start(RenewingScript());
  Connect();
  ASSERT_TRUE(stack_->log.WaitFor("result"));
  ASSERT_TRUE(Result().success);
  server_->RunOnSession([](net::RylQuicSession* session) {
    ASSERT_NE(nullptr, session);
    net::RylQuicDataStream* stream = session->CreateStreamWithId(6);
    ASSERT_NE(nullptr, stream);
    const std::string junk(64 * 1024, 'j');
    stream->WriteOrBufferData(junk.data(), junk.size());
  });
  ASSERT_TRUE(epoll_test::LogCapture::Get().WaitFor("invalid stream Id: 6"));
  ASSERT_TRUE(AdvanceUntilCommitted(2 * kValiditySeconds));
  ExpectCommittedOnBothEnds();
  // The device's node read all of it off, so its window let it all out.
  server_->RunOnSession([](net::RylQuicSession* session) {
    EXPECT_EQ(64u * 1024, session->dynamic_streams().at(6)->stream_bytes_written());
  });
}

// The server's hello proof fails; the renewal that the failure starts is
// authenticated by the master key, and only its commit reports the
// connection up.
TEST_F(ClientRenewalTest, AWithheldReportGoesOutOnlyWhenTheRenewalCommits) {
  ServerScript script = RenewingScript();
  script.wrong_proof = true;
  Start(script);
  Connect();
  ASSERT_TRUE(epoll_test::LogCapture::Get().WaitFor(" recv KE_EVT_AUTH_FAILED."));
  ASSERT_TRUE(stack_->log.WaitFor("result"));
  EXPECT_TRUE(Result().success);
  // The report came from the commit: the new keys were stored first.
  const StoredKeys stored = DeviceKeys();
  EXPECT_NE(kKey, stored.transport);
  EXPECT_EQ(stored.transport, stored.old_transport);
  ASSERT_TRUE(epoll_test::LogCapture::Get().WaitFor(" recv KE_EVT_CLIENT_SAVE_DB_OK_IND."));
  ExpectCommittedOnBothEnds();
  EXPECT_EQ(1u, stack_->log.Count("result"));
}

// The device's save indication (type 4) dropped by its test filter: the
// device has committed, the server waits for the indication in state 4.
TEST_F(ClientRenewalTest, ASaveIndicationTheDeviceFiltersLeavesTheServerWaiting) {
  Start(RenewingScript());
  Connect();
  ASSERT_TRUE(stack_->log.WaitFor("result"));
  OnClient([](net::RylQuicClient* client) { client->TestAddMsgToFilter(net::kClientSaveDbOkInd); });
  bool dropped = false;
  for (int i = 0; i < 2 * kValiditySeconds && !dropped; ++i) {
    Advance(kSecond);
    dropped = epoll_test::LogCapture::Get().WaitFor(" msg_type=4 is dropped!", 1, 50);
  }
  ASSERT_TRUE(dropped);
  const StoredKeys stored = DeviceKeys();
  EXPECT_NE(kKey, stored.transport);
  EXPECT_EQ(stored.transport, stored.old_transport);
  server_->RunOnManager([&](net::RylQuicKeyExchangeManager* manager, const RelayRecord&) {
    EXPECT_EQ(net::RylQuicKeyExchangeManager::kWaitClientSaveDbOk, manager->state());
    EXPECT_EQ(stored.transport, net::test::TransportKeyOf(*manager));
    EXPECT_EQ(kKey, net::test::OldTransportKeyOf(*manager));
  });
  EXPECT_EQ(0u, epoll_test::LogCapture::Get().Count(" recv KE_EVT_CLIENT_SAVE_DB_OK_IND."));
}

// A server holding another master key refuses the request (result 7): its
// keys stay, and the device times the connection out.
TEST_F(ClientRenewalTest, AnotherMasterKeyOnTheServerRefusesTheRenewal) {
  ServerScript script = RenewingScript();
  script.master_key = "another master key";
  Start(script);
  Connect();
  ASSERT_TRUE(stack_->log.WaitFor("result"));
  ASSERT_TRUE(AdvanceUntil("timeout", 2 * kValiditySeconds));
  ASSERT_TRUE(epoll_test::LogCapture::Get().WaitFor(" handle KeyExchangeResp failed."));
  const StoredKeys stored = DeviceKeys();
  EXPECT_EQ(kKey, stored.transport);
  EXPECT_EQ(kKey, stored.old_transport);
  OnClient([](net::RylQuicClient* client) {
    EXPECT_EQ(net::RylQuicKeyExchangeManager::kInit, client->key_exchange_manager()->state());
  });
  server_->RunOnManager([](net::RylQuicKeyExchangeManager* manager, const RelayRecord& relay) {
    EXPECT_EQ(net::RylQuicKeyExchangeManager::kInit, manager->state());
    EXPECT_EQ(kKey, net::test::TransportKeyOf(*manager));
    EXPECT_EQ(kKey, net::test::OldTransportKeyOf(*manager));
    EXPECT_TRUE(relay.requests.empty());
  });
}

// What the client takes from stream 10, in order of arrival: a request (2)
// and a save indication (4) are the server's messages and change nothing,
// the NAT-traversal answers are checked for their exact sizes and dropped
// on layer one, and a ping
// (1) reaches the key exchange.
TEST_F(ClientRenewalTest, TheClientTakesOnlyItsOwnTransferMessages) {
  Start(RenewingScript());
  Connect();
  ASSERT_TRUE(stack_->log.WaitFor("result"));
  const std::string ping = net::EncodeKePing(net::KePingMsg{kHost, net::TransferItem::Of("n")});
  server_->RunOnSession([&](net::RylQuicSession*) {
    const std::string request(net::kKeyExchangeReqFixedSize + 32, '\0');
    server_->SendTransferMessage(net::kKeyExchangeReq, request.data(),
                                 static_cast<int32_t>(request.size()));
    server_->SendTransferMessage(net::kClientSaveDbOkInd, ping.data(),
                                 static_cast<int32_t>(ping.size()));
    const std::string hole(net::kNatHoleTestRspSize, 'h');
    server_->SendTransferMessage(net::kNatHoleTestRsp, hole.data(),
                                 static_cast<int32_t>(hole.size()));
    const std::string short_check(net::kNatCheckRspSize - 1, 'c');
    server_->SendTransferMessage(net::kNatCheckRsp, short_check.data(),
                                 static_cast<int32_t>(short_check.size()));
    server_->SendTransferMessage(net::kKePing, ping.data(), static_cast<int32_t>(ping.size()));
  });
  ASSERT_TRUE(
      epoll_test::LogCapture::Get().WaitFor("ClientAllStateProcessing recv KE_EVT_PING."));
  // A layer-one client takes no NAT-traversal answer: a gateway's message
  // must not reach the by-pass helper.
  EXPECT_EQ(1u, epoll_test::LogCapture::Get().Count(
                    "msg_type=13: by-pass messages are taken on layer two only, dropped"));
  EXPECT_EQ(1u, epoll_test::LogCapture::Get().Count(
                    "transfer message dropped: msg_type=11 msg_len=27 expected_len=28"));
  EXPECT_EQ(0u, epoll_test::LogCapture::Get().Count("msg_type=11: by-pass messages are taken"));
  OnClient([](net::RylQuicClient* client) {
    EXPECT_EQ(net::RylQuicKeyExchangeManager::kInit, client->key_exchange_manager()->state());
    EXPECT_TRUE(client->connection()->connected());
  });
  EXPECT_EQ(kKey, DeviceKeys().transport);
}

}  // namespace
}  // namespace client_test
