// A layer-two engine's server connections over the real database in the
// test's directory: the first packet's hop check against the stored next
// receive hop, the connections without hop bookkeeping, and the receive hop
// kept ahead of what arrives.
#include <gtest/gtest.h>

#include <string>

#include "base/message_loop.h"
#include "client/ryl_packet_number_hop.h"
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

}  // namespace
}  // namespace server_test
