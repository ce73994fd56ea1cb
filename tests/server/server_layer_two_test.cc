// A layer-two engine's server connections over the real database in the
// test's directory: the first packet's hop check against the stored next
// receive hop, the connections without hop bookkeeping, and the receive hop
// kept ahead of what arrives.
#include <gtest/gtest.h>

#include <string>

#include "base/message_loop.h"
#include "quic/core/quic_clock.h"
#include "quic/core/quic_framer.h"
#include "quic/core/ryl_connection_option.h"
#include "client/ryl_packet_number_hop.h"
#include "client/ryl_quic_key_exchange_manager.h"
#include "device/db/database_service.h"
#include "engine/registered_parameters.h"
#include "epoll_doubles.h"
#include "epoll_test_support.h"
#include "quic/session/quic_connection.h"
#include "quic/session/ryl_quic_session.h"
#include "server/ryl_quic_server.h"
#include "server/ryl_quic_sever_end_point.h"
#include "server/server_test_support.h"

namespace server_test {
namespace {

using epoll_test::LogCapture;
using epoll_test::Loopback;
using epoll_test::RunOn;

constexpr uint64_t kHostWord = 5001ULL << 32;

struct LayerTwo {
  Gateway* g;
  oxa::DatabaseService* db;

  // Seeds the stored hops of |id| and sends its first packet numbered |pn|.
  void FirstPacket(uint64_t id, uint64_t pn, uint64_t stored_recv_hop = 400000) {
    EXPECT_TRUE(db->SaveNextSendHopInfo(id, 800000));
    EXPECT_TRUE(db->SaveNextRecvHopInfo(id, stored_recv_hop));
    std::string bytes =
        BuildFirstPacket(server_test::FirstPacket().connection_id(id).packet_number(pn));
    Feed(g->endpoint, &bytes, Loopback(4000));
  }
  net::RylQuicServer* Server(uint64_t id) {
    net::RylQuicServer* s = nullptr;
    RunOn(g->endpoint->msg_loop(), [&] { s = g->endpoint->GetQuicServer(id); });
    return s;
  }
  uint64_t StoredRecvHop(uint64_t id) {
    oxa::NextHopInfo info;
    return db->GetNextHopInfo(id, &info) == 0 ? info.next_recv_hop : 0;
  }
};

LayerTwo Listening() {
  LogCapture::Get().Install();
  Gateway* g = MakeGateway(net::APP_MODE, 2);
  auto* db = epoll_test::Keep(new oxa::DatabaseService("layer_two.db", "db-key"));
  g->engine.set_db(db);
  EXPECT_EQ(1u, g->endpoint->createEndpoint(Loopback(0)));
  return {g, db};
}

TEST(ServerLayerTwo, FirstPacketHopCheck) {
  LayerTwo l = Listening();
  // A permitted hop above the stored receive hop starts the connection.
  l.FirstPacket(kHostWord | 1, 400001);
  EXPECT_TRUE(LogCapture::Get().WaitFor("HanderNewConnectionInWithHopNumber connection_id=" +
                                        std::to_string(kHostWord | 1)));
  net::RylQuicServer* first = l.Server(kHostWord | 1);
  ASSERT_NE(nullptr, first);
  RunOn(first->GetMessageLoopByQuicFd(), [&] {
    ASSERT_NE(nullptr, first->session());
    EXPECT_EQ(400001u, first->session()->connection()->largest_received_packet_number());
    // The stored send hop is taken when it is above the gateway's own.
    EXPECT_EQ(800000u, first->next_send_hop());
  });
  // The next packet brings the largest number within 100000 of the receive
  // hop: the hop is raised and stored.
  EXPECT_EQ(400000u, l.StoredRecvHop(kHostWord | 1));
  std::string next = BuildFirstPacket(
      server_test::FirstPacket().connection_id(kHostWord | 1).packet_number(400002));
  RunOn(first->GetMessageLoopByQuicFd(), [&] {
    first->processSocketDataIn(first->GetSockFd(), net::IPEndPoint(), Loopback(4000), &next[0],
                               static_cast<int32_t>(next.size()));
    EXPECT_EQ(600000u, first->next_recv_hop());
  });
  EXPECT_EQ(600000u, l.StoredRecvHop(kHostWord | 1));

  l.FirstPacket(kHostWord | 2, 400007);
  EXPECT_TRUE(LogCapture::Get().WaitFor(" Packet number of CHLO is not a initial hop number!"));
  EXPECT_NE(nullptr, l.Server(kHostWord | 2));

  // 31 past a hop never reaches a server: time-wait, reported once.
  l.FirstPacket(kHostWord | 3, 400031);
  EXPECT_EQ(nullptr, l.Server(kHostWord | 3));
  ASSERT_EQ(1u, l.g->system.events().size());
  EXPECT_EQ(kHostWord | 3, l.g->system.events()[0].id);

  // A hop not above the stored one: the server closes through the endpoint
  // and is removed.
  const uint64_t below = kHostWord | 4;
  l.FirstPacket(below, 200001);
  EXPECT_TRUE(LogCapture::Get().WaitFor("QuicServer Closed connectionId =" +
                                        std::to_string(below) + " reason=10009"));
  EXPECT_TRUE(LogCapture::Get().WaitFor("RemoveClient id=" + std::to_string(below)));
  RunOn(l.g->endpoint->msg_loop(), [] {});
  EXPECT_EQ(nullptr, l.Server(below));
}

TEST(ServerLayerTwo, TopBitConnectionsKeepNoHops) {
  LayerTwo l = Listening();
  const uint64_t id = (1ULL << 63) | kHostWord | 3;
  l.FirstPacket(id, 5);
  EXPECT_TRUE(
      LogCapture::Get().WaitFor("HanderNewConnectionIn connection_id=" + std::to_string(id)));
  EXPECT_NE(nullptr, l.Server(id));
  EXPECT_EQ(0u, LogCapture::Get().Count("reason=10009"));
  EXPECT_EQ(400000u, l.StoredRecvHop(id));
}

TEST(ServerLayerTwo, IgnoredReceiveNumbersAdmitAnyHop) {
  LayerTwo l = Listening();
  oxa::param::system_ignore_recv_number_value().set_value(1);
  l.FirstPacket(kHostWord | 4, 200001);
  EXPECT_TRUE(LogCapture::Get().WaitFor("from database, set it to 0."));
  EXPECT_TRUE(LogCapture::Get().WaitFor("HanderNewConnectionInWithHopNumber connection_id=" +
                                        std::to_string(kHostWord | 4)));
  oxa::param::system_ignore_recv_number_value().set_value(0);
  EXPECT_NE(nullptr, l.Server(kHostWord | 4));
}

// The layer-two handshake road over loopback: no stored hops (the first
// packet numbered 1 is a permitted hop above 0), no stored keys (both
// directions in the clear).
net::RylConnectionOption Chlo(bool with_host, uint32_t host) {
  net::RylConnectionOption options;
  options.SetValue32(net::RYL_CONNECTION_ACTIVE_REQ, 1);
  if (with_host) options.SetValue32(net::RYL_TAG_HOST_ID, host);
  return options;
}

TEST(ServerLayerTwo, ChloAnswers) {
  LayerTwo l = Listening();
  struct Row {
    bool with_host;
    uint32_t host;
    const char* log;
  };
  const Row rows[] = {
      {false, 0, " No client host id in CHLO!"},
      {true, 5002, "is not the connection's host"},
      // A CHLO without the device's proof.
      {true, 5001, " No authentication info in CHLO."},
  };
  uint64_t low = 40;
  for (const Row& row : rows) {
    const uint64_t id = kHostWord | ++low;
    ScriptedClient client(id, l.g->endpoint->GetListeningAddress(), "", 1);
    client.SendChlo(Chlo(row.with_host, row.host));
    net::RylConnectionOption* answer = client.ReceiveAnswer(epoll_test::kDeadlineMs);
    ASSERT_NE(nullptr, answer) << row.log;
    EXPECT_EQ(10010u, answer->GetValue32(net::RYL_TAG_ERR_TYPE));
    EXPECT_TRUE(LogCapture::Get().WaitFor(row.log));
    EXPECT_TRUE(LogCapture::Get().WaitFor("RemoveClient id=" + std::to_string(id)));
  }
}

// With the keys the device stored (current = old), a CHLO sealed with its
// transport key and carrying its proof gets a SHLO with the server's proof,
// and the server turns Active only then.
TEST(ServerLayerTwo, ChloProvedWithStoredKeysGetsShlo) {
  LayerTwo l = Listening();
  const uint64_t id = kHostWord | 60;
  const std::string key(16, 'k');
  ASSERT_EQ(0, l.db->SaveAllKey(id, key, key));
  net::QuicClock clock;
  net::RylQuicKeyExchangeManager device(&clock, "device master key", key, key);
  net::RylConnectionOption request = Chlo(true, 5001);
  ASSERT_TRUE(device.AddDeviceCommonAuthInfo(&request));
  ScriptedClient client(id, l.g->endpoint->GetListeningAddress(), key, 1);
  client.SendChlo(request);
  net::RylConnectionOption* answer = client.ReceiveAnswer(epoll_test::kDeadlineMs);
  ASSERT_NE(nullptr, answer);
  EXPECT_FALSE(answer->IsSetting(net::RYL_TAG_ERR_TYPE));
  EXPECT_TRUE(device.VerifyServerCommonAuthInfo(answer));
  EXPECT_TRUE(LogCapture::Get().WaitFor("accessLog RylCryptoServerStream send SHLO,connection_id=" +
                                        std::to_string(id)));
  net::RylQuicServer* server = l.Server(id);
  ASSERT_NE(nullptr, server);
  RunOn(server->GetMessageLoopByQuicFd(), [&] {
    EXPECT_EQ("RylQuicServerStateActive", server->current_state_name());
    EXPECT_TRUE(server->shlo_sent());
  });
}

// A peer's public reset before the handshake is logged and ignored: the
// connection and its Setup state stay.
TEST(ServerLayerTwo, PublicResetBeforeTheHandshakeIsIgnored) {
  LayerTwo l = Listening();
  const uint64_t id = kHostWord | 50;
  ScriptedClient client(id, l.g->endpoint->GetListeningAddress(), "", 1);
  // A first packet that opens the connection without a CHLO.
  std::string first = BuildFirstPacket(server_test::FirstPacket().connection_id(id));
  client.SendRaw(first);
  EXPECT_TRUE(LogCapture::Get().WaitFor("HanderNewConnectionInWithHopNumber connection_id=" +
                                        std::to_string(id)));
  net::QuicPublicResetPacket reset;
  reset.public_header.connection_id = id;
  reset.public_header.reset_flag = true;
  reset.nonce_proof = 7;
  std::unique_ptr<net::QuicEncryptedPacket> bytes(net::QuicFramer::BuildPublicResetPacket(reset));
  ASSERT_NE(nullptr, bytes);
  client.SendRaw(std::string(bytes->data(), bytes->length()));
  EXPECT_TRUE(LogCapture::Get().WaitFor("ignored before the handshake"));
  net::RylQuicServer* server = l.Server(id);
  ASSERT_NE(nullptr, server);
  RunOn(server->GetMessageLoopByQuicFd(), [&] {
    EXPECT_EQ("RylQuicServerStateSetup", server->current_state_name());
    EXPECT_NE(nullptr, server->session());
  });
}

}  // namespace
}  // namespace server_test
