// A layer-one gateway server's relay coordination through the production
// relay (control connection and event handling) against the relay test
// peer: the host query answers, the hop check, the registration after the
// SHLO and the query time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/message_loop.h"
#include <string>
#include <vector>

#include "client/ryl_packet_number_hop.h"
#include "client/ryl_quic_key_exchange_manager.h"
#include "client/ryl_relay.h"
#include "epoll/socket_low_port.h"
#include "engine/module_thread_manager.h"
#include "engine/registered_parameters.h"
#include "epoll_doubles.h"
#include "epoll_test_support.h"
#include "quic/core/framed_record.h"
#include "quic/core/quic_clock.h"
#include "quic/core/ryl_connection_option.h"
#include "relay_test_support.h"
#include "server/ryl_quic_relay_event_handle.h"
#include "server/ryl_quic_sever_end_point.h"
#include "server/ryl_relay_ctrl.h"
#include "server/server_test_support.h"
#include "tolm/l2_data_req_socket.h"
#include "tolm/tolm_socket_base.h"
#include "tolm/tolm_socket_node.h"

namespace net {
namespace {

using epoll_test::LogCapture;
using epoll_test::Loopback;
using relay_test::Peer;
using relay_test::PeerOptions;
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

Gateway* RelayGateway(Peer* peer) { return server_test::MakeRelayGateway(peer->port()); }

RylConnectionOption Request(uint32_t host, RylQuicKeyExchangeManager* device) {
  return server_test::DeviceRequest(host, device);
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

// A registered host through a relay that shuts it down, and a relay that
// restarts on the same port: the table is replayed in host order.
TEST(RelayCoordination, RelayShutdownRemovesTheServerAndARestartedRelayGetsTheTable) {
  oxa::param::system_relay_keepalive_period().set_value(1);
  relay_peer::Options o = PeerOptions();
  o.hosts = {Host(5001, 0), Host(5002, 0)};
  auto peer = std::make_unique<Peer>(o);
  const uint16_t port = peer->port();
  Gateway* g = RelayGateway(peer.get());
  // Devices' connection ids: the host id in the upper half, as the endpoint
  // finds a host's connection for a relay shutdown.
  auto id = [](uint32_t host) { return uint64_t{host} << 32; };
  std::vector<std::unique_ptr<ScriptedClient>> clients;
  for (uint32_t host : {5002u, 5001u}) {
    QuicClock clock;
    RylQuicKeyExchangeManager device(&clock, std::string(16, 'm'), kAuth, kKey);
    clients.push_back(std::make_unique<ScriptedClient>(
        id(host), g->endpoint->GetListeningAddress(), kKey, kClientSendHopBase, 500000));
    clients.back()->SendChlo(Request(host, &device));
    ASSERT_NE(nullptr, clients.back()->ReceiveAnswer(epoll_test::kDeadlineMs));
    ASSERT_TRUE(peer->lines.WaitFor("recv RYL_RELAY_MSG_REGI_REQ link=1 host=" +
                                    std::to_string(host)));
  }

  peer->Command("shutdown 5002 1");
  ASSERT_TRUE(peer->lines.WaitFor("recv RYL_RELAY_MSG_SHUTDOWN_RESP link=1 host=5002"));
  EXPECT_TRUE(LogCapture::Get().WaitFor("HandleRemoveClientByHostID connection_id=" +
                                        std::to_string(id(5002)) + " host_id=5002 errcause=10006"));
  EXPECT_TRUE(LogCapture::Get().WaitFor("accessLog RylQuicSeverEndPoint::RemoveClient id=" +
                                        std::to_string(id(5002))));

  // The relay goes; a new one on the same port sees the gateway register
  // again and then the table, in ascending host order.
  peer.reset();
  relay_peer::Options again = PeerOptions(port);
  again.hosts = o.hosts;
  peer = std::make_unique<Peer>(again);
  ASSERT_TRUE(peer->lines.WaitFor("recv RYL_RELAY_MSG_REGI_REQ link=1 host=5001", 1, 20000));
  // (The ping whose pass reconnected may come first.)
  std::vector<std::string> seen = peer->lines.Matching("recv RYL_RELAY_MSG_");
  size_t gw = seen.size(), regi = seen.size();
  for (size_t i = 0; i < seen.size(); ++i) {
    if (gw == seen.size() && seen[i].find("GW_REGI_REQ") != std::string::npos) gw = i;
    if (regi == seen.size() && seen[i].find("recv RYL_RELAY_MSG_REGI_REQ") != std::string::npos) regi = i;
  }
  EXPECT_LT(gw, regi);
  // 5002 left the table with its shutdown; the relay was never told it
  // went offline.
  EXPECT_EQ(0u, peer->lines.Count("host=5002"));
  EXPECT_EQ(0u, LogCapture::Get().Count("SendRelayUnregistrationRequest on RYL_FGW  hostId=5002"));

  // 5001's connection goes: a front gateway whose relay allows it (entry 4
  // = 2) unregisters the host.
  g->endpoint->SendRemoveClientByHostIDReq(5001, 10010, false);
  EXPECT_TRUE(peer->lines.WaitFor("recv RYL_RELAY_MSG_UNREGI_REQ link=1 host=5001"));
}

// A device of |host| whose CHLO |g| answered, and the gateway's server of it
// (null when there was no answer).
struct Connected {
  std::unique_ptr<ScriptedClient> client;
  RylQuicServer* server = nullptr;
};
Connected Connect(Gateway* g, uint32_t host) {
  Connected c;
  QuicClock clock;
  RylQuicKeyExchangeManager device(&clock, std::string(16, 'm'), kAuth, kKey);
  c.client = std::make_unique<ScriptedClient>(IdOf(host), g->endpoint->GetListeningAddress(), kKey,
                                              kClientSendHopBase, 500000);
  c.client->SendChlo(Request(host, &device));
  if (c.client->ReceiveAnswer(epoll_test::kDeadlineMs) == nullptr) return c;
  epoll_test::RunOn(g->endpoint->msg_loop(),
                    [&] { c.server = g->endpoint->GetQuicServer(IdOf(host)); });
  return c;
}

// New keys and the current-key choice go to the relay; its answer reaches
// the server, which takes only the answer to its own request.
TEST(RelayCoordination, KeysGoToTheRelayAndItsAnswersReachTheServer) {
  relay_peer::Options o = PeerOptions();
  o.hosts = {Host(5001, 0)};
  Peer peer(o);
  Gateway* g = RelayGateway(&peer);
  Connected c = Connect(g, 5001);
  RylQuicServer* server = c.server;
  ASSERT_NE(nullptr, server);
  const std::string transport(16, 'T'), auth(16, 'A');
  // From another thread: the request is posted to the server's loop.
  server->TrySendAddNewKeyToRelay(16, 16, transport.data(), auth.data());
  ASSERT_TRUE(peer.lines.WaitFor("recv RYL_RELAY_MSG_ADD_NEW_KEY_REQ link=1 host=5001"));
  uint32_t txn = 0;
  epoll_test::RunOn(server->GetMessageLoopByQuicFd(), [&] { txn = server->add_new_key_transaction_id(); });
  EXPECT_EQ(1u, peer.lines.Count("recv RYL_RELAY_MSG_ADD_NEW_KEY_REQ link=1 host=5001 txn=" +
                                 std::to_string(txn) + " tlen=16 alen=16"));
  EXPECT_TRUE(LogCapture::Get().WaitFor("RylRelayCtrl::OnRelayAddNewKeyResp, succeed, host_id=5001 transaction_id=" +
                                        std::to_string(txn)));
  EXPECT_TRUE(LogCapture::Get().WaitFor("RylQuicServer::HandleProtocolMessage server id=" +
                                        std::to_string(IdOf(5001)) + " msg type: 3"));
  epoll_test::RunOn(server->GetMessageLoopByQuicFd(), [] {});
  // The answer matched: the key exchange got it.
  EXPECT_EQ(0u, LogCapture::Get().Count(" Add new key failed in relay!"));
  EXPECT_EQ(0u, LogCapture::Get().Count("add new key response transaction_id mismatch"));
  server->TrySendSetCurrentKeyToRelay();
  EXPECT_TRUE(LogCapture::Get().WaitFor("RylRelayCtrl::OnRelaySetCurrentKeyResp, succeed, host_id=5001"));
  // A relay that refuses the keys: logged, no key event.
  peer.Command("host remove 5001");
  server->TrySendAddNewKeyToRelay(16, 16, transport.data(), auth.data());
  EXPECT_TRUE(LogCapture::Get().WaitFor(" Add new key failed in relay!"));
  EXPECT_EQ(0u, LogCapture::Get().Count("add new key response transaction_id mismatch"));
  EXPECT_EQ(0u, LogCapture::Get().Count(transport)) << "no key byte in a log line";
  EXPECT_EQ(0u, LogCapture::Get().Count(auth));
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

TEST(RelayCoordination, HostKeyCheckNeedsBothOptionsAndKeepsThemOutOfTheLog) {
  LogCapture::Get().Install();
  LogCapture::Get().Clear();  // its count is of its own lines
  const uint32_t h = 0x00001389;
  const char* key = "0000f0f1";
  struct Row {
    bool host, check;
    uint32_t check_value;
    const char* key;
    bool ok;
  } rows[] = {
      {true, true, h & 0xf0f1, key, true},
      {true, true, (h & 0xf0f1) ^ 0x100, key, false},  // one bit outside h AND key
      {true, true, h & 0xf0f1, "0000f0f0", false},
      {true, false, 0, key, false},
      {false, true, h & 0xf0f1, key, false},
      {true, true, h & 0xf0f1, nullptr, false},
  };
  for (const Row& row : rows) {
    RylConnectionOption options;
    if (row.host) options.SetValue32(RYL_TAG_HOST_ID, h);
    if (row.check) options.SetValue32(RYL_TAG_L1_VERIFY_HOST_ID, row.check_value);
    EXPECT_EQ(row.ok, VerifyL1HostKey(&options, row.key, 77)) << row.check_value;
  }
  EXPECT_FALSE(VerifyL1HostKey(nullptr, key, 77));
  EXPECT_EQ(0u, LogCapture::Get().Count("f0f1"));
  EXPECT_EQ(0u, LogCapture::Get().Count(std::to_string(h & 0xf0f1)));
  EXPECT_EQ(3u, LogCapture::Get().Count("key=(redacted) check_host=(redacted)"));
}

// A server of |host| on a gateway of |mode| with the production relay (not
// connected), on a descriptor of |direction|.
struct RelayServer {
  Gateway* gateway;
  RylQuicServer* server;
  base::MessageLoop* loop;
};
RelayServer ServerOnRelayGateway(int32_t mode, uint32_t host, int32_t direction) {
  LogCapture::Get().Install();
  // The counts that follow are of this server's lines alone, also when one
  // process runs the earlier cases first.
  LogCapture::Get().Clear();
  oxa::StartModuleThreads();
  Gateway* g = server_test::MakeGateway(mode, 1);
  SetRylRelayCtrlMaker(&MakeRylRelayControl);
  MadeRelay made = MakeRylRelay(&g->engine);
  g->engine.set_relay(std::move(made.owner), made.relay);
  const int32_t fd = g->proxy.CreateUdpSocket(0, direction);
  // Kept reachable until the process ends: loop tasks may still name it.
  auto* server = epoll_test::Keep(new RylQuicServer(g->endpoint, fd, IdOf(host)));
  server->SetTagHostIdForTest(host);
  return {g, server, server->GetMessageLoopByQuicFd()};
}

// (The uplink slave's announcement to the relay control connection is
// covered by the host table suite.)
TEST(RelayCoordination, BackGatewaySlaveNeverRegistersItself) {
  const uint32_t slave = 0x10000000u | 5001;
  RelayServer r = ServerOnRelayGateway(RYL_BGW, slave, kDirectionDL);
  epoll_test::RunOn(r.loop, [&] { r.server->TryStartHostRegisterToRelay(slave); });
  EXPECT_EQ(1u, LogCapture::Get().Count(" slave index:1 sock_fd_=" +
                                        std::to_string(r.server->GetSockFd()) + " isUl=0"));
  EXPECT_EQ(0u, LogCapture::Get().Count("can send host register"));
  EXPECT_EQ(0u, LogCapture::Get().Count("HandleAddUlSlaveHostReq"));
  // A master without slaves in the same mode registers.
  RelayServer m = ServerOnRelayGateway(RYL_BGW, 5002, kDirectionDL);
  epoll_test::RunOn(m.loop, [&] { m.server->TryStartHostRegisterToRelay(5002); });
  EXPECT_EQ(1u, LogCapture::Get().Count("fromHost=5002 can send host register: host_id= 5002"));
}

TEST(RelayCoordination, RelayRequestsWithoutAHostIdAreRefused) {
  RelayServer r = ServerOnRelayGateway(RYL_FGW, 0, kDirectionDUL);
  epoll_test::RunOn(r.loop, [&] {
    r.server->HandleStartHostRegisterToRelay(0);
    r.server->HandleSendAddNewKeyToRelay(2, 2, "tt", "aa");
    r.server->HandleSendSetCurrentKeyToRelay();
  });
  EXPECT_EQ(1u, LogCapture::Get().Count("HandleStartHostRegisterToRelay connection_id= " +
                                        std::to_string(IdOf(0)) + " has no host id"));
  EXPECT_EQ(1u, LogCapture::Get().Count("HandleSendAddNewKeyToRelay connection_id:" +
                                        std::to_string(IdOf(0)) + " has no host id"));
  EXPECT_EQ(1u, LogCapture::Get().Count("HandleSendSetCurrentKeyToRelay connection_id:" +
                                        std::to_string(IdOf(0)) + " has no host id"));
}

// The relay's acceptance of a front gateway's host registration turns on the
// forwarding of the device's layer-two records (streams 3 and 7) to the
// relay; until then the gateway holds them.
TEST(RelayCoordination, AcceptedRegistrationTurnsOnForwardingOfBothDataStreams) {
  relay_peer::Options o = PeerOptions();
  o.hosts = {Host(5001, 0)};
  Peer peer(o);
  Gateway* g = RelayGateway(&peer);
  auto* base = epoll_test::Keep(new tolmSocketBase(RYL_FGW));
  base->set_quic_engine(&g->engine);
  g->engine.set_node_base(base);
  Connected c = Connect(g, 5001);
  RylQuicServer* server = c.server;
  ASSERT_NE(nullptr, server);
  ASSERT_TRUE(LogCapture::Get().WaitFor("accessLog Register Ok and enable hostID =5001"));
  // A record the device writes on stream 3 goes whole to the relay as stream
  // data, one on stream 7 as a datagram.
  struct Row {
    QuicStreamId stream;
    const char* kind;
  } rows[] = {{3, "DATA_STREAM_IND"}, {7, "DATA_GRAM_IND"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stream);
    std::string packet(200, static_cast<char>('a' + row.stream));
    packet[0] = 0x40;
    const uint32_t target = 5002, host = 5001;
    memcpy(&packet[1], &target, 4);
    memcpy(&packet[5], &host, 4);
    std::string record;
    ASSERT_TRUE(AppendFramedRecord(packet, 1, &record));
    c.client->SendOnStream(row.stream, record);
    const std::string sent = std::string("recv RYL_RELAY_MSG_") + row.kind +
                             " link=1 target=5002 source=5001";
    ASSERT_TRUE(peer.lines.WaitFor(sent));
    // (A datagram carries the relay's own sequence before the length.)
    const std::string line = peer.lines.Matching(sent).back();
    const std::string length = " len=" + std::to_string(record.size());
    EXPECT_EQ(length, line.substr(line.size() - std::min(line.size(), length.size()))) << line;
  }
  // The switch runs in the task that logged the line; this one runs after.
  epoll_test::RunOn(server->GetMessageLoopByQuicFd(), [&] {
    tolmSocketNode* node = base->getTolmSocketbyQuicConnectionID(IdOf(5001));
    ASSERT_NE(nullptr, node);
    for (int32_t level : {1, 2}) {
      SCOPED_TRACE(level);
      EXPECT_TRUE(node->GetDataReqSocket(level)->relay_enabled());
    }
  });
}

}  // namespace
}  // namespace net
