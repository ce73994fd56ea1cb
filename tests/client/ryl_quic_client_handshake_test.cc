// The device's handshake over loopback UDP: the production endpoint,
// client, session, helper and writer on layer one in work mode 0, through a
// forwarder that copies every datagram, to the test server that answers as
// its script says. Time is the fake clock; every wait has a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "base/base64.h"
#include "client/ryl_packet_number_hop.h"
#include "client/ryl_quic_client.h"
#include "client/ryl_quic_packet_writer.h"
#include "client/ryl_quic_encrypter_if.h"
#include "client/ryl_quic_key_exchange_manager.h"
#include "client/ryl_transfer_messages.h"
#include "client_loopback_fixture.h"
#include "client_test_support.h"
#include "engine/registered_parameters.h"
#include "epoll_test_support.h"
#include "quic/core/ryl_connection_option.h"
#include "quic/session/quic_connection.h"
#include "tolm/tolm_socket_node.h"

namespace client_test {
namespace {

class ClientHandshakeTest : public ClientLoopbackTest {
 protected:
  void StartWithStoredHop(uint64_t stored, uint64_t first_number, int32_t announced,
                          int base_saves);
  void ExpectMagicRefused(ServerScript script);
  void ExpectRenewalReject(int32_t reason);
  void ExpectNoSecretLogged();
};

TEST_F(ClientHandshakeTest, ShloWithRightMagicAndProofReportsTheConnection) {
  Start(ServerScript());
  Connect();
  ASSERT_TRUE(stack_->log.WaitFor("result"));
  const Event result = Result();
  EXPECT_EQ(static_cast<int32_t>(kHost), result.host);
  EXPECT_EQ(1, result.resume);
  EXPECT_GT(result.fd, 0);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(0, result.cause);
  EXPECT_TRUE(server_->device_proof_ok());
  EXPECT_EQ(0xC0, server_->chlo_reserve_bits());

  // The fixed streams are on the node.
  OnClient([&](net::RylQuicClient*) {
    net::tolmSocketNode* node = stack_->nodes.getTolmSocketbyQuicConnectionID(kId);
    ASSERT_NE(nullptr, node);
    for (net::QuicStreamId id : {2u, 3u, 5u, 7u, 9u, 10u})
      EXPECT_NE(nullptr, node->GetStream(id)) << "stream " << id;
  });

  // After the SHLO the client acknowledges it, with the SHLO's marker.
  const size_t before = Datagrams(Forwarder::kToServer).size();
  for (int i = 0; i < 10 && Datagrams(Forwarder::kToServer).size() == before; ++i) {
    Advance(100000);
    forwarder_->WaitForCount(Forwarder::kToServer, before + 1, 200);
  }
  ASSERT_GT(Datagrams(Forwarder::kToServer).size(), before);

  const auto to_server = Datagrams(Forwarder::kToServer);
  const auto to_client = Datagrams(Forwarder::kToClient);
  const PublicHeader first = DecodePublicHeader(to_server.front().bytes);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(kId, first.connection_id);
  EXPECT_TRUE(first.has_version);
  EXPECT_EQ(6, first.number_length);
  EXPECT_EQ(net::kClientSendHopBase + 1, first.packet_number);
  EXPECT_EQ(0, first.flags & 0xC0);
  EXPECT_EQ(0xC0, DecodePublicHeader(to_server.back().bytes).flags & 0xC0);

  std::set<uint64_t> client_numbers, server_numbers;
  for (const auto& d : to_server) {
    const PublicHeader h = DecodePublicHeader(d.bytes);
    EXPECT_GE(h.packet_number, uint64_t{1} << 40);
    client_numbers.insert(h.packet_number);
  }
  for (const auto& d : to_client) {
    const PublicHeader h = DecodePublicHeader(d.bytes);
    EXPECT_LT(h.packet_number, uint64_t{1} << 40);
    EXPECT_EQ(0xC0, h.flags & 0xC0);
    server_numbers.insert(h.packet_number);
  }
  for (uint64_t n : client_numbers) EXPECT_FALSE(server_numbers.contains(n)) << n;

  const std::string proof = server_->device_proof();
  ASSERT_FALSE(proof.empty());
  for (const auto& d : forwarder_->Captured()) {
    EXPECT_LE(d.bytes.size(), 1252u);
    EXPECT_EQ(std::string::npos, d.bytes.find("CHLO"));
    EXPECT_EQ(std::string::npos, d.bytes.find(proof));
  }

  ExpectNoSecretLogged();
}

void ClientHandshakeTest::ExpectNoSecretLogged() {
  // Neither the key (raw, hexadecimal or Base64), nor the nonce, nor either
  // proof reaches a log line.
  auto& logs = epoll_test::LogCapture::Get();
  for (const std::string& secret :
       {kKey, RylQuicEncrypterIF::HexEncode(kKey), base::Base64Encode(kKey),
        server_->device_nonce(), server_->device_proof(), server_->server_proof()}) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(0u, logs.Count(secret)) << secret;
  }
}

TEST_F(ClientHandshakeTest, ShloReserveBitsMarkTheClientsLaterPackets) {
  ServerScript script;
  script.shlo_reserve_bits = 0x80;
  Start(script);
  Connect();
  ASSERT_TRUE(stack_->log.WaitFor("result"));
  OnClient([](net::RylQuicClient* client) { EXPECT_EQ(0x80, client->writer()->reserve_bits()); });
}

// A stored send hop: the first packet number, the announced reserve bits
// and how often the raise to the client's base was saved.
void ClientHandshakeTest::StartWithStoredHop(uint64_t stored, uint64_t first_number,
                                             int32_t announced, int base_saves) {
  DeviceSetup setup;
  setup.stored_hop = true;
  setup.stored_send_hop = stored;
  Start(ServerScript(), setup);
  Connect();
  ASSERT_TRUE(server_->WaitForChlo());
  const PublicHeader first = DecodePublicHeader(Datagrams(Forwarder::kToServer).front().bytes);
  EXPECT_EQ(first_number, first.packet_number);
  EXPECT_EQ(announced, server_->chlo_reserve_bits());
  int saves = 0;
  for (uint64_t hop : stack_->db.SavedSendHops()) saves += hop == net::kClientSendHopBase;
  EXPECT_EQ(base_saves, saves);
}

TEST_F(ClientHandshakeTest, StoredSendHopBelowTheBaseIsRaisedAndSavedOnce) {
  StartWithStoredHop(7 * net::kHopStep, net::kClientSendHopBase + 1, 0xC0, 1);
}

TEST_F(ClientHandshakeTest, StoredSendHopAboveTheBaseIsKept) {
  static_assert(net::kClientSendHopBase + 7 * net::kHopStep + 1 == 1099513200001ULL);
  StartWithStoredHop(net::kClientSendHopBase + 7 * net::kHopStep, 1099513200001ULL, 0x40, 0);
}

// A server hello whose magic is missing or wrong: nothing reported, nothing
// more processed, the idle time-out of a connected client (30 s) reports it.
void ClientHandshakeTest::ExpectMagicRefused(ServerScript script) {
  Start(script);
  Connect();
  ASSERT_TRUE(server_->WaitForChlo());
  ASSERT_TRUE(epoll_test::LogCapture::Get().WaitFor(" warning: quic_session_state:"));
  OnClient([](net::RylQuicClient* client) {
    EXPECT_EQ(net::RylQuicClient::SESSION_WAIT_HOP, client->session_state());
    EXPECT_EQ(net::QuicTime::Delta::FromSeconds(30), client->connection()->idle_network_timeout());
  });
  const int64_t start = Clock().NowMicros();
  Advance(29 * kSecond);
  EXPECT_FALSE(stack_->log.WaitFor("timeout", 1, 300));
  Advance(2 * kSecond);
  ASSERT_TRUE(stack_->log.WaitFor("timeout"));
  EXPECT_EQ(0u, stack_->log.Count("result"));
  for (const Event& e : stack_->log.Events()) {
    if (e.what == "timeout") {
      EXPECT_GE(e.at_us - start, 30 * kSecond);
    }
  }
}

TEST_F(ClientHandshakeTest, ShloWithoutMagicReportsNothing) {
  ServerScript script;
  script.omit_magic = true;
  ExpectMagicRefused(script);
}

TEST_F(ClientHandshakeTest, ShloWithAWrongMagicReportsNothing) {
  ServerScript script;
  script.wrong_magic = true;
  ExpectMagicRefused(script);
}

TEST_F(ClientHandshakeTest, ShloWithAWrongProofIsNeverReportedUp) {
  ServerScript script;
  script.wrong_proof = true;
  Start(script);
  Connect();
  ASSERT_TRUE(epoll_test::LogCapture::Get().WaitFor(" recv KE_EVT_AUTH_FAILED."));
  OnClient([&](net::RylQuicClient* client) {
    EXPECT_EQ(net::RylQuicClient::SESSION_GOOD, client->session_state());
    EXPECT_NE(nullptr, stack_->nodes.getTolmSocketbyQuicConnectionID(kId)->GetStream(10));
    EXPECT_EQ(net::RylQuicKeyExchangeManager::kWaitKeyExchangeResp,
              client->key_exchange_manager()->state());
  });
  // This server never answers the renewal: its 20 s of validity run out
  // and the layer-one client times the connection out, still unreported.
  forwarder_->SetDropAll(true);
  const int64_t start = Clock().NowMicros();
  ASSERT_TRUE(AdvanceUntil("timeout", 120));
  EXPECT_GE(Clock().NowMicros() - start, 19 * kSecond);
  EXPECT_EQ(0u, stack_->log.Count("result"));
}

TEST_F(ClientHandshakeTest, WithheldReportGoesOutWhenTheRenewalCommits) {
  ServerScript script;
  script.wrong_proof = true;
  Start(script);
  Connect();
  ASSERT_TRUE(epoll_test::LogCapture::Get().WaitFor(" recv KE_EVT_AUTH_FAILED."));
  OnClient([](net::RylQuicClient* client) { client->OnKeyExchangeCommitted(); });
  ASSERT_TRUE(stack_->log.WaitFor("result"));
  EXPECT_TRUE(Result().success);
  // Once only.
  OnClient([](net::RylQuicClient* client) { client->OnKeyExchangeCommitted(); });
  EXPECT_EQ(1u, stack_->log.Count("result"));
}

TEST_F(ClientHandshakeTest, RejectWithAGatewayCauseReportsItAndRemovesTheClient) {
  ServerScript script;
  script.reject_reason = 10007;
  Start(script);
  base::MessageLoop* loop = stack_->endpoint()->GetClientRuntimeLoop(kId);
  Connect();
  ASSERT_TRUE(stack_->log.WaitFor("result"));
  EXPECT_FALSE(Result().success);
  EXPECT_EQ(10007, Result().cause);
  ASSERT_TRUE(
      epoll_test::LogCapture::Get().WaitFor("RylQuicClientEndPoint::RemoveClient connection id is: "));
  // The removal's task has begun; a task behind it sees it done.
  epoll_test::RunOn(loop, [] {});
  EXPECT_EQ(0u, stack_->endpoint()->ClientCountForTest());
  EXPECT_FALSE(stack_->endpoint()->FindClient(kId, nullptr));
}

// A REJ for an expired key or failed authentication: key event 2, the
// connection stays, and the renewal it starts has no stream 10 to send its
// request on: the client waits for an answer for the renewal's 20 s, and
// then the layer-one client times the connection out.
void ClientHandshakeTest::ExpectRenewalReject(int32_t reason) {
  ServerScript script;
  script.reject_reason = reason;
  Start(script);
  Connect();
  ASSERT_TRUE(epoll_test::LogCapture::Get().WaitFor(" recv KE_EVT_KEY_EXPIRY."));
  // The request (fixed part and a 32-byte proof) is dropped.
  ASSERT_TRUE(epoll_test::LogCapture::Get().WaitFor(
      " msg_type=2 msg_len=" + std::to_string(net::kKeyExchangeReqFixedSize + 32) + " failed"));
  OnClient([](net::RylQuicClient* client) {
    EXPECT_TRUE(client->connection()->connected());
    EXPECT_EQ(net::RylQuicKeyExchangeManager::kWaitKeyExchangeResp,
              client->key_exchange_manager()->state());
  });
  const int64_t start = Clock().NowMicros();
  ASSERT_TRUE(AdvanceUntil("timeout", 60));
  EXPECT_GE(Clock().NowMicros() - start, 19 * kSecond);
  EXPECT_EQ(0u, stack_->log.Count("result"));
}

TEST_F(ClientHandshakeTest, RejectForFailedAuthenticationLeavesTheConnectionOpen) {
  ExpectRenewalReject(10010);
}

TEST_F(ClientHandshakeTest, RejectForAnExpiredKeyLeavesTheConnectionOpen) {
  ExpectRenewalReject(10011);
}

TEST_F(ClientHandshakeTest, RejectWithoutACauseReportsTheDefaultAndTheCloseKeepsTheClient) {
  ServerScript script;
  script.reject_without_reason = true;
  Start(script);
  Connect();
  ASSERT_TRUE(stack_->log.WaitFor("result"));
  EXPECT_FALSE(Result().success);
  EXPECT_EQ(10003, Result().cause);
  ASSERT_TRUE(stack_->log.WaitFor("closed"));
  for (const Event& e : stack_->log.Events()) {
    if (e.what == "closed") {
      EXPECT_EQ(28, e.cause);
    }
  }
  EXPECT_TRUE(stack_->endpoint()->FindClient(kId, nullptr));
}

TEST_F(ClientHandshakeTest, NoKeysAtAllSendsNothing) {
  DeviceSetup setup;
  setup.stored_keys = false;
  Start(ServerScript(), setup);
  Connect();
  ASSERT_TRUE(epoll_test::LogCapture::Get().WaitFor("no connection key for connection_id="));
  Advance(11 * kSecond);
  ASSERT_TRUE(stack_->log.WaitFor("timeout"));
  EXPECT_TRUE(Datagrams(Forwarder::kToServer).empty());
}

TEST_F(ClientHandshakeTest, TheInitialKeyServesAConnectionWithoutStoredKeys) {
  DeviceSetup setup;
  setup.stored_keys = false;
  setup.initial_key = true;
  Start(ServerScript(), setup);
  Connect();
  ASSERT_TRUE(stack_->log.WaitFor("result"));
  EXPECT_TRUE(Result().success);
  // The initial key is no more logged than a stored one.
  ExpectNoSecretLogged();
}

TEST_F(ClientHandshakeTest, AHelloAboveTheCryptoStreamsBoundClosesTheConnection) {
  ServerScript script;
  script.oversize_bytes = 4000;
  Start(script);
  Connect();
  ASSERT_TRUE(stack_->log.WaitFor("closed"));
  EXPECT_EQ(0u, stack_->log.Count("result"));
  // The client's own close, a QUIC error: it stays for the layer engine.
  EXPECT_EQ(net::QUIC_CRYPTO_INVALID_VALUE_LENGTH, stack_->log.Events().back().cause);
  EXPECT_TRUE(stack_->endpoint()->FindClient(kId, nullptr));
}

TEST_F(ClientHandshakeTest, NullEncryptionSwitchSendsTheChloInTheClear) {
  oxa::param::system_null_encrypt_disabled().set_value(1);
  Start(ServerScript());
  Connect();
  ASSERT_TRUE(forwarder_->WaitForCount(Forwarder::kToServer, 1));
  EXPECT_NE(std::string::npos, Datagrams(Forwarder::kToServer).front().bytes.find("CHLO"));
  oxa::param::system_null_encrypt_disabled().set_value(0);
}

}  // namespace
}  // namespace client_test

namespace client_test {
namespace {

TEST_F(ClientHandshakeTest, AMidConnectionHopFromTheGatewayIsFollowed) {
  Start(ServerScript());
  Connect();
  ASSERT_TRUE(stack_->log.WaitFor("result"));
  // The gateway's last packet before its hop is lost; its next one starts
  // the hop at 600000.
  forwarder_->DropOnceToClient([](const std::string&) { return true; });
  const size_t to_client = Datagrams(Forwarder::kToClient).size();
  server_->RunOnServer([](net::QuicConnection* connection) {
    connection->SendPingAtOnce();
    ASSERT_TRUE(connection->ResetSendPacketNumber(600000));
    connection->SendPingAtOnce();
  });
  ASSERT_TRUE(forwarder_->WaitForCount(Forwarder::kToClient, to_client + 2));
  auto& logs = epoll_test::LogCapture::Get();
  ASSERT_TRUE(logs.WaitFor(" RylQuicClient::OnPacketHopReceived recv_packet_number: 600001"));
  ASSERT_TRUE(logs.WaitFor("RylQuicClient::ProcessingForPacketHop"));
  OnClient([](net::RylQuicClient* client) {
    EXPECT_EQ(600001u, client->connection()->largest_received_packet_number());
    EXPECT_EQ(net::RylQuicClient::SESSION_GOOD, client->session_state());
  });
  // Both ways afterwards, without a close.
  for (int round = 0; round < 5; ++round) {
    const size_t up = Datagrams(Forwarder::kToServer).size();
    const size_t down = Datagrams(Forwarder::kToClient).size();
    OnClient([](net::RylQuicClient* client) { client->connection()->SendPingAtOnce(); });
    server_->RunOnServer([](net::QuicConnection* connection) { connection->SendPingAtOnce(); });
    ASSERT_TRUE(forwarder_->WaitForCount(Forwarder::kToServer, up + 1));
    ASSERT_TRUE(forwarder_->WaitForCount(Forwarder::kToClient, down + 1));
    Advance(50000);
  }
  // The forwarder counts a datagram before the endpoint's poll thread has
  // read it and handed it to the client's loop, so the client may not have
  // taken in the last ones yet: look on its loop until it has.
  uint64_t largest = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  do {
    OnClient([&](net::RylQuicClient* client) {
      largest = client->connection()->largest_received_packet_number();
    });
    std::this_thread::yield();
  } while (largest <= 600001u && std::chrono::steady_clock::now() < deadline);
  EXPECT_GT(largest, 600001u);
  OnClient([](net::RylQuicClient* client) { EXPECT_TRUE(client->connection()->connected()); });
  server_->RunOnServer(
      [](net::QuicConnection* connection) { EXPECT_TRUE(connection->connected()); });
  EXPECT_EQ(0u, stack_->log.Count("closed"));
}

}  // namespace
}  // namespace client_test
