// A layer-one gateway server's relay coordination through the production
// relay (control connection and event handling) against the relay test
// peer: the host query answers, the hop check, the registration after the
// SHLO and the query time-out.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/ryl_packet_number_hop.h"
#include "client/ryl_quic_key_exchange_manager.h"
#include "client/ryl_relay.h"
#include "engine/module_thread_manager.h"
#include "engine/registered_parameters.h"
#include "epoll_test_support.h"
#include "quic/core/quic_clock.h"
#include "quic/core/ryl_connection_option.h"
#include "relay_test_support.h"
#include "server/ryl_quic_relay_event_handle.h"
#include "server/ryl_quic_sever_end_point.h"
#include "server/ryl_relay_ctrl.h"
#include "server/server_test_support.h"

namespace net {
namespace {

using epoll_test::LogCapture;
using epoll_test::Loopback;
using relay_test::Peer;
using relay_test::PeerOptions;
using relay_test::PointAt;
using server_test::Gateway;
using server_test::ScriptedClient;

constexpr char kKey[] = "0123456789abcdef";
const std::string kAuth(16, 'a');

relay_peer::HostRecord Host(uint32_t host, uint32_t result, uint64_t recv_hop = kClientSendHopBase) {
  relay_peer::HostRecord r;
  r.host = host;
  r.result = result;
  r.next_send_hop = 500000;
  r.next_recv_hop = recv_hop;
  r.master_key = std::string(16, 'm');
  r.transport_key = kKey;
  r.old_transport_key = kKey;
  r.auth_key = kAuth;
  r.old_auth_key = kAuth;
  return r;
}

uint64_t IdOf(uint32_t host) { return (static_cast<uint64_t>(host) << 32) | 0x77; }

// A listening layer-one gateway whose engine has the production relay,
// connected to |peer|.
Gateway* RelayGateway(Peer* peer) {
  LogCapture::Get().Install();
  oxa::StartModuleThreads();
  Gateway* g = server_test::MakeGateway(RYL_FGW, 1);
  PointAt(peer->port());
  SetRylRelayCtrlMaker(&MakeRylRelayControl);
  MadeRelay made = MakeRylRelay(&g->engine);
  g->engine.set_relay(std::move(made.owner), made.relay);
  RylQuicRelayEventHandle::Of(&g->engine)->AttachEndpoint(g->endpoint);
  EXPECT_EQ(0, g->engine.relay()->Connect());
  EXPECT_TRUE(LogCapture::Get().WaitFor("RylRelayCtrl::OnGateWayRegisterResp"));
  EXPECT_EQ(1u, g->endpoint->createEndpoint(Loopback(0)));
  return g;
}

RylConnectionOption Request(uint32_t host, RylQuicKeyExchangeManager* device) {
  RylConnectionOption options;
  options.SetValue32(RYL_CONNECTION_ACTIVE_REQ, 1);
  options.SetValue32(RYL_TAG_HOST_ID, host);
  options.SetValue32(RYL_TAG_SLAVE_HOST_FLAG, 0);
  EXPECT_TRUE(device->AddDeviceCommonAuthInfo(&options));
  return options;
}

TEST(RelayCoordination, HostQueryAnswerDecidesTheConnection) {
  struct Row {
    const char* name;
    relay_peer::HostRecord host;
    int32_t answer;  // -1: none; 0: SHLO; else the REJ code
    const char* close;
  } rows[] = {
      {"valid", Host(5001, 0), 0, nullptr},
      {"invalid", Host(5002, 1), -1, " reason=10007"},
      {"deleted", Host(5003, 2), 10008, nullptr},
      {"unknown state", Host(5004, 7), -1, " reason=20000"},
      {"not a permitted hop", Host(5005, 0, kClientSendHopBase + 10 * kHopStep), -1,
       " reason=10009"},
  };
  relay_peer::Options o = PeerOptions();
  for (const Row& row : rows) o.hosts.push_back(row.host);
  Peer peer(o);
  Gateway* g = RelayGateway(&peer);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t host = row.host.host;
    QuicClock clock;
    RylQuicKeyExchangeManager device(&clock, std::string(16, 'm'), kAuth, kKey);
    // The relay's next send hop (500000) is above the gateway's own: the
    // device hears the gateway number from it.
    ScriptedClient client(IdOf(host), g->endpoint->GetListeningAddress(), kKey,
                          kClientSendHopBase, 500000);
    client.SendChlo(Request(host, &device));
    ASSERT_TRUE(peer.lines.WaitFor("recv RYL_RELAY_MSG_QUERY_HOST_REQ link=1 host=" +
                                   std::to_string(host)));
    RylConnectionOption* answer = client.ReceiveAnswer(row.answer < 0 ? 300 : epoll_test::kDeadlineMs);
    if (row.answer < 0) {
      EXPECT_EQ(nullptr, answer);
      EXPECT_TRUE(LogCapture::Get().WaitFor("QuicServer Closed connectionId =" +
                                            std::to_string(IdOf(host)) + row.close));
      continue;
    }
    ASSERT_NE(nullptr, answer);
    if (row.answer == 0) {
      EXPECT_FALSE(answer->IsSetting(RYL_TAG_ERR_TYPE));
      // A front gateway registers the host right after its SHLO.
      EXPECT_TRUE(peer.lines.WaitFor("recv RYL_RELAY_MSG_REGI_REQ link=1 host=" +
                                     std::to_string(host)));
      EXPECT_TRUE(LogCapture::Get().WaitFor("accessLog RylQuicServer::processRelayHostRegister, connectionID=" +
                                            std::to_string(IdOf(host)) + ", hostID=" +
                                            std::to_string(host) + " ,registerOk=1"));
    } else {
      ASSERT_TRUE(answer->IsSetting(RYL_TAG_ERR_TYPE));
      EXPECT_EQ(static_cast<uint32_t>(row.answer), answer->GetValue32(RYL_TAG_ERR_TYPE));
    }
  }
  EXPECT_EQ(0u, LogCapture::Get().Count(kKey)) << "no key byte in a log line";
}

TEST(RelayCoordination, AMismatchedAnswerIsDroppedAndTheQueryTimesOut) {
  oxa::param::system_quic_connection_timeout().set_value(1);
  relay_peer::Options o = PeerOptions();
  o.hosts.push_back(Host(5001, 0));
  Peer peer(o);
  Gateway* g = RelayGateway(&peer);
  peer.Command("query-txn 5001 12345");
  QuicClock clock;
  RylQuicKeyExchangeManager device(&clock, std::string(16, 'm'), kAuth, kKey);
  ScriptedClient client(IdOf(5001), g->endpoint->GetListeningAddress(), kKey);
  client.SendChlo(Request(5001, &device));
  EXPECT_TRUE(LogCapture::Get().WaitFor("drop query response since transaction id mismatch"));
  EXPECT_TRUE(LogCapture::Get().WaitFor("host query timed out host_id=5001"));
  EXPECT_TRUE(LogCapture::Get().WaitFor("QuicServer Closed connectionId =" +
                                        std::to_string(IdOf(5001)) + " reason=20000"));
  EXPECT_EQ(nullptr, client.ReceiveAnswer(100));
}

}  // namespace
}  // namespace net
