// The server connection on a front-gateway engine listening on loopback:
// the layer-one road from a scripted client's first packet through the
// endpoint, the dispatcher and a server whose host query the test answers
// as the relay would, to the CHLO's answer and the server's removal; and
// the server's own rules (writes before its streams, keys, time-outs,
// hops, the close path).
#include "server/ryl_quic_server.h"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/message_loop.h"
#include "client/nat_traversal_messages.h"
#include "client/ryl_packet_number_hop.h"
#include "client/ryl_quic_key_exchange_manager.h"
#include "client/ryl_relay.h"
#include "client/ryl_relay_ctrl_if.h"
#include "engine/registered_parameters.h"
#include "epoll_doubles.h"
#include "epoll_test_support.h"
#include "quic/core/mock_clock.h"
#include "quic/core/quic_clock.h"
#include "quic/core/ryl_connection_option.h"
#include "quic/session/quic_connection.h"
#include "quic/session/quic_session_test_tools.h"
#include "quic/session/reliable_quic_stream.h"
#include "quic/session/ryl_crypto_stream.h"
#include "quic/session/ryl_quic_session.h"
#include "server/ryl_quic_sever_end_point.h"
#include "server/server_test_support.h"
#include "tolm/protocol_message_transfer.h"
#include "tolm/tolm_socket_base.h"
#include "tolm/tolm_socket_node.h"

namespace server_test {
namespace {

using epoll_test::LogCapture;
using epoll_test::Loopback;
using epoll_test::RunOn;
using net::IPEndPoint;
using net::RylConnectionOption;
using net::RylQuicServer;

constexpr char kKey[] = "0123456789abcdef";
constexpr uint32_t kHost = 5001;

// The key block a relay answer carries: master key, transport key, old
// transport key, auth key, old auth key (of one length).
std::string KeyBlock(const std::string& auth, const std::string& old_auth) {
  return std::string(16, 'm') + kKey + kKey + auth + old_auth;
}

// Answers its host query at once with the test's keys, as the relay's
// answer for a valid host would.
class RelayAnsweredServer : public RylQuicServer {
 public:
  using RylQuicServer::RylQuicServer;
  // The auth keys the next answers carry (each auth_length bytes).
  struct Keys {
    std::string auth = std::string(16, 'a');
    std::string old_auth = std::string(16, 'a');
  };
  static Keys& keys() {
    static Keys k;
    return k;
  }
  void StartHostQuery() override {
    const std::string block = KeyBlock(keys().auth, keys().old_auth);
    key_manager()->SaveKeyFromRelay(block.data(), 16, 16, keys().auth.size(), 1000);
    std::unique_ptr<net::QuicEncryptedPacket> first = TakeFirstPacket();
    net::QuicPacketNumber n = 0;
    net::PeekPacketNumber(first->data(), first->length(), &n);
    HanderNewConnectionInWithHopNumber(server_address(), peer_address(), connection_id(),
                                       std::move(first), next_send_hop(), n - n % net::kHopStep);
  }
};

// Each case reads only the lines of its own gateways: when one process runs
// the whole binary, an earlier case's lines would otherwise satisfy (or
// spoil) a later case's waits and counts.
void CaptureAnew() {
  LogCapture::Get().Install();
  LogCapture::Get().Clear();
}

Gateway* ListeningGateway(int32_t mode = net::RYL_FGW) {
  CaptureAnew();
  Gateway* g = MakeGateway(mode, 1);
  g->endpoint->set_server_maker_for_test(
      [](net::RylQuicSeverEndPoint* e, int32_t fd, uint64_t id) -> std::unique_ptr<RylQuicServer> {
        return std::make_unique<RelayAnsweredServer>(e, fd, id);
      });
  EXPECT_EQ(1u, g->endpoint->createEndpoint(Loopback(0)));
  return g;
}

RylConnectionOption NewRequest(uint32_t host) {
  RylConnectionOption options;
  options.SetValue32(net::RYL_CONNECTION_ACTIVE_REQ, 1);
  options.SetValue32(net::RYL_TAG_HOST_ID, host);
  options.SetValue32(net::RYL_TAG_SLAVE_HOST_FLAG, 0);
  return options;
}

uint64_t IdOf(uint32_t host) { return (static_cast<uint64_t>(host) << 32) | 0x77; }

// The device's half of the handshake proofs, made by the production
// manager with the device's keys.
struct Device {
  explicit Device(const std::string& auth) : keys(&clock, std::string(16, 'm'), auth, kKey) {}
  net::QuicClock clock;
  net::RylQuicKeyExchangeManager keys;
};

TEST(ServerLayerOneRoad, ChloProofDecidesBetweenShloAndReject) {
  const std::string a(16, 'a'), b(16, 'b'), c(16, 'c');
  struct Row {
    std::string server_auth, server_old_auth, device_auth;
    bool proved;  // the CHLO carries the device's nonce and proof
    bool shlo;
    const char* log;
  };
  const Row rows[] = {
      {a, a, a, true, true, " authentication succeed."},
      // The device still holds the last committed keys.
      {a, b, b, true, true, " authentication with the old auth key succeed."},
      {a, b, c, true, false, " authentication with the old auth key failed too."},
      {a, a, a, false, false, " No authentication info in CHLO."},
      // Keys that stay empty never verify: no proof made under an empty
      // key is taken.
      {"", "", a, true, false, " authentication with the old auth key failed too."},
  };
  uint32_t host = kHost;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.log);
    RelayAnsweredServer::keys() = {row.server_auth, row.server_old_auth};
    Gateway* g = ListeningGateway();
    LogCapture::Get().Clear();
    ++host;
    const std::string id = std::to_string(IdOf(host));
    ScriptedClient client(IdOf(host), g->endpoint->GetListeningAddress(), kKey);
    Device device(row.device_auth);
    RylConnectionOption request = NewRequest(host);
    if (row.proved) {
      ASSERT_TRUE(device.keys.AddDeviceCommonAuthInfo(&request));
    }
    client.SendChlo(request);
    RylConnectionOption* answer = client.ReceiveAnswer(epoll_test::kDeadlineMs);
    ASSERT_NE(nullptr, answer);
    EXPECT_TRUE(LogCapture::Get().WaitFor(row.log));
    // Every connection's descriptor rides the listening socket: the device
    // hears its gateway from the address it dialled.
    EXPECT_EQ(g->endpoint->GetListeningAddress(), client.answer_source());
    if (row.shlo) {
      EXPECT_FALSE(answer->IsSetting(net::RYL_TAG_ERR_TYPE));
      // The server proved itself with the key the device holds.
      EXPECT_TRUE(device.keys.VerifyServerCommonAuthInfo(answer));
      EXPECT_TRUE(LogCapture::Get().WaitFor(
          "accessLog RylCryptoServerStream send SHLO,connection_id=" + id));
      continue;
    }
    ASSERT_TRUE(answer->IsSetting(net::RYL_TAG_ERR_TYPE));
    EXPECT_EQ(10010u, answer->GetValue32(net::RYL_TAG_ERR_TYPE));
    EXPECT_TRUE(LogCapture::Get().WaitFor("QuicServer Closed connectionId =" + id +
                                          " reason=10010"));
    EXPECT_TRUE(LogCapture::Get().WaitFor("accessLog RylQuicSeverEndPoint::RemoveClient id=" +
                                          id + " "));
    RunOn(g->endpoint->msg_loop(), [] {});
    EXPECT_EQ(1u, g->endpoint->counter_sum_for_test(net::kCounterHandshakeAnswered));
    EXPECT_EQ(0u, g->endpoint->active_user_count());
    EXPECT_EQ(0, g->endpoint->pending_server_count());
  }
  RelayAnsweredServer::keys() = {};
}

// A relay control connection that keeps every layer-one message.
class RecordingRelayCtrl : public net::RylRelayCtrlIf {
 public:
  struct Message {
    int32_t kind;
    std::string record;
  };
  int32_t Connect() override { return 0; }
  int32_t SendData(int32_t, uint32_t, uint32_t, const char*, size_t) override { return -1; }
  int32_t SendLayerOneMsgReq(int32_t kind, const char* data, size_t length) override {
    std::lock_guard<std::mutex> lock(mu_);
    messages_.push_back(Message{kind, std::string(data, length)});
    return static_cast<int32_t>(length);
  }
  void SetRelayEventHandle(net::RylQuicRelayEventHandleIf*) override {}
  std::vector<Message> messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::vector<Message> messages_;
};

TEST(ServerLayerOneRoad, ForeignHostInChloIsRefusedBeforeVerification) {
  Gateway* g = ListeningGateway();
  ScriptedClient client(IdOf(kHost), g->endpoint->GetListeningAddress(), kKey);
  client.SendChlo(NewRequest(kHost + 1));
  RylConnectionOption* answer = client.ReceiveAnswer(epoll_test::kDeadlineMs);
  ASSERT_NE(nullptr, answer);
  EXPECT_EQ(10010u, answer->GetValue32(net::RYL_TAG_ERR_TYPE));
  EXPECT_TRUE(LogCapture::Get().WaitFor("is not the connection's host"));
  EXPECT_EQ(0u, LogCapture::Get().Count(" message_tag: CHLO host_id: " +
                                        std::to_string(kHost + 1)));
}

TEST(ServerLayerOneRoad, HostWordZeroClosesWithoutAnswer) {
  Gateway* g = ListeningGateway();
  ScriptedClient client(IdOf(0), g->endpoint->GetListeningAddress(), kKey);
  client.SendChlo(NewRequest(0));
  EXPECT_TRUE(LogCapture::Get().WaitFor("QuicServer Closed connectionId =" +
                                        std::to_string(IdOf(0)) + " reason=10010"));
  EXPECT_TRUE(LogCapture::Get().WaitFor("accessLog RylQuicSeverEndPoint::RemoveClient id="));
  EXPECT_EQ(nullptr, client.ReceiveAnswer(200));
  EXPECT_EQ(0u, g->endpoint->counter_sum_for_test(net::kCounterChloIn));
}

TEST(ServerLayerOneRoad, UnansweredHostQueryClosesWithUnknownState) {
  CaptureAnew();
  Gateway* g = MakeGateway(net::RYL_FGW, 1);
  ASSERT_EQ(1u, g->endpoint->createEndpoint(Loopback(0)));
  ScriptedClient client(IdOf(kHost), g->endpoint->GetListeningAddress(), kKey);
  client.SendChlo(NewRequest(kHost));
  EXPECT_TRUE(LogCapture::Get().WaitFor("no relay event handling on this engine"));
  EXPECT_TRUE(LogCapture::Get().WaitFor("reason=20000"));
  EXPECT_TRUE(LogCapture::Get().WaitFor("accessLog RylQuicSeverEndPoint::RemoveClient id="));
  EXPECT_EQ(nullptr, client.ReceiveAnswer(200));
}

TEST(ServerLayerOneRoad, UnsupportedVersionIsAnsweredWithVersionNegotiation) {
  Gateway* g = ListeningGateway();
  epoll_test::UdpPeer device;
  const uint64_t id = IdOf(kHost);
  const std::string first = BuildFirstPacket(FirstPacket()
                                                 .connection_id(id)
                                                 .packet_number(net::kClientSendHopBase + 1)
                                                 .version_tag("Q099"));
  ASSERT_TRUE(device.SendTo(g->endpoint->GetListeningAddress(), first));
  const std::string answer = device.Receive();
  ASSERT_GE(answer.size(), 17u);
  EXPECT_NE(0, answer[0] & 0x01);
  uint64_t answered_id = 0;
  std::memcpy(&answered_id, answer.data() + 1, 8);
  EXPECT_EQ(id, answered_id);
  EXPECT_EQ("Q025Q024", answer.substr(9, 8));
  // Nothing else: no further datagram.
  EXPECT_TRUE(device.Receive(200).empty());
}

// ---- The server's own rules, on its loop with a session and no peer ----

struct Fixture {
  Gateway* gateway;
  RylQuicServer* server;
  base::MessageLoop* loop;
};

Fixture ServerWithSession(int32_t mode, int32_t layer, uint64_t id = IdOf(kHost),
                          const net::QuicClock* clock = nullptr) {
  CaptureAnew();
  Gateway* g = MakeGateway(mode, layer);
  EXPECT_EQ(1u, g->endpoint->createEndpoint(Loopback(0)));
  const int32_t fd = g->proxy.CreateUdpSocket(0, net::kDirectionDUL);
  // Kept reachable until the process ends: loop tasks may still name it.
  auto* server = epoll_test::Keep(new RylQuicServer(g->endpoint, fd, id));
  server->SetConnectionClockForTest(clock);
  base::MessageLoop* loop = server->GetMessageLoopByQuicFd();
  // Bound as the endpoint binds a new connection's descriptor.
  uint16_t port = 0;
  EXPECT_EQ(0, g->proxy.bindLocalAddr(fd, server, Loopback(0), &port));
  const IPEndPoint self = Loopback(port);
  RunOn(loop, [&] { server->HanderNewConnectionIn(self, Loopback(4000), id, nullptr); });
  return {g, server, loop};
}

TEST(ServerConnection, WriteBeforeStreamsAreReservedSendsNothing) {
  Fixture f = ServerWithSession(net::RYL_FGW, 1);
  char data[] = "relayed";
  struct iovec piece = {data, sizeof(data)};
  int32_t taken = -1;
  RunOn(f.loop, [&] { taken = f.server->writeData(1, 4, &piece, 1); });
  EXPECT_EQ(0, taken);
}

TEST(ServerConnection, DifferingKeysInstallOldAsDecrypterWithTwentySeconds) {
  Fixture f = ServerWithSession(net::RYL_FGW, 1);
  RunOn(f.loop, [&] {
    std::string block = std::string(16, 'm') + kKey + "fedcba9876543210" + std::string(32, 'a');
    f.server->key_manager()->SaveKeyFromRelay(block.data(), 16, 16, 16, 1000);
    f.server->CreateNewQuicConnection(f.gateway->endpoint->GetListeningAddress(), Loopback(4000));
    EXPECT_LE(f.server->key_manager()->GetRemainValidTime(), 20);
    EXPECT_GE(f.server->key_manager()->GetRemainValidTime(), 19);
  });
  EXPECT_TRUE(LogCapture::Get().WaitFor(" reset alternative decrypter."));
}

TEST(ServerConnection, NullEncryptionRefusesKeys) {
  Fixture f = ServerWithSession(net::RYL_FGW, 1);
  oxa::param::system_null_encrypt_disabled().set_value(1);
  bool installed = true;
  RunOn(f.loop, [&] { installed = f.server->ResetEncrypter(kKey); });
  oxa::param::system_null_encrypt_disabled().set_value(0);
  EXPECT_FALSE(installed);
  EXPECT_TRUE(LogCapture::Get().WaitFor("No Encryption Mode"));
  RunOn(f.loop, [&] { installed = f.server->ResetEncrypter(kKey); });
  EXPECT_TRUE(installed);
}

struct TimeoutRow {
  int32_t layer;
  int32_t mode;
  int32_t t;
  int64_t s;
  uint32_t slave;
  int64_t idle;
  int64_t overall;
  int64_t key_lifetime;  // -1: unchanged
  bool close_on_idle;
};

TEST(ServerConnection, TimeoutTable) {
  const TimeoutRow rows[] = {
      {1, net::RYL_FGW, 60, 1000, 0, 60, 1020, -1, false},
      {1, net::RYL_BGW, 60, 1000, 7, 60, 1440, -1, true},
      {1, net::RYL_BGW, 60, 0, 2, 60, 40, 40, true},
      {1, net::RYL_FGW, 60, -5, 0, 60, 30, 30, false},
      {2, net::APP_MODE, 60, 1000, 0, 120, 1020, -1, false},
  };
  for (const TimeoutRow& row : rows) {
    const uint32_t host = kHost | (row.slave << 28);
    Fixture f = ServerWithSession(row.mode, row.layer, static_cast<uint64_t>(host) << 32);
    RunOn(f.loop, [&] {
      f.server->SetTagHostIdForTest(host);
      f.server->key_manager()->SetRemainValidTime(row.s);
      f.server->SetConnectionTimeout(row.t);
      net::QuicConnection* c = f.server->session()->connection();
      EXPECT_EQ(row.idle, c->idle_network_timeout().ToSeconds()) << row.mode << " " << row.slave;
      // The key's remaining seconds are read from a running clock: a second
      // may have begun since the test set them.
      EXPECT_NEAR(row.overall, c->overall_connection_timeout().ToSeconds(), 1);
      EXPECT_EQ(row.close_on_idle, c->close_on_idle());
      EXPECT_TRUE(c->silent_close_enabled());
      if (row.key_lifetime >= 0) {
        EXPECT_NEAR(row.key_lifetime, f.server->key_manager()->GetRemainValidTime(), 1);
      }
    });
  }
  Fixture init = ServerWithSession(net::RYL_FGW, 1);
  RunOn(init.loop, [&] {
    init.server->SetConnectionInitTimeout(120);
    EXPECT_EQ(120, init.server->session()->connection()->idle_network_timeout().ToSeconds());
    EXPECT_EQ(240, init.server->session()->connection()->overall_connection_timeout().ToSeconds());
  });
}

// The overall alarm counts from the connection's creation: timed 50 s after
// it, the connection gets o + 50 s, so the alarm fires o seconds after the
// call.
TEST(ServerConnection, OverallTimeoutCountsFromTheConnectionsCreation) {
  // Kept: the connection reads it until the process ends.
  auto* clock = epoll_test::Keep(new net::test::MockClock);
  Fixture f = ServerWithSession(net::RYL_FGW, 1, IdOf(kHost), clock);
  RunOn(f.loop, [&] {
    net::QuicConnection* c = f.server->session()->connection();
    const net::QuicTime created = c->creation_time();
    clock->AdvanceTime(net::QuicTime::Delta::FromSeconds(50));
    f.server->SetTagHostIdForTest(kHost);
    f.server->key_manager()->SetRemainValidTime(1000);
    f.server->SetConnectionTimeout(60);
    EXPECT_EQ(created, c->creation_time());
    EXPECT_NEAR(1020 + 50, c->overall_connection_timeout().ToSeconds(), 1);
    EXPECT_EQ(60, c->idle_network_timeout().ToSeconds());
  });
}

TEST(ServerConnection, CloseRunsOnceAndAsksForRemoval) {
  Fixture f = ServerWithSession(net::RYL_FGW, 1);
  RunOn(f.loop, [&] {
    f.server->onEvtConnectClosed(25);
    f.server->onEvtConnectClosed(25);
  });
  EXPECT_TRUE(LogCapture::Get().WaitFor("onEvtConnectClosed already closed!"));
  EXPECT_TRUE(LogCapture::Get().WaitFor("QuicServer Closed connectionId ="));
  RunOn(f.loop, [&] {
    EXPECT_EQ(nullptr, f.server->session());
    f.server->WaitProtocolCloseFinishedNotify(f.server->connection_id(), kHost, 25);
  });
  EXPECT_EQ(1u, LogCapture::Get().Count("QuicServer Closed connectionId ="));
  EXPECT_EQ(1u, LogCapture::Get().Count("WaitProtocolCloseFinishedNotify already finished"));
  EXPECT_EQ(1u, f.gateway->endpoint->counter_sum_for_test(net::kCounterIdleTimeoutFgw));
}

TEST(ServerConnection, TransferMessagesReachTheKeyExchangeEvents) {
  Fixture f = ServerWithSession(net::RYL_FGW, 1);
  const char body[] = "body";
  RunOn(f.loop, [&] {
    for (uint8_t type : {1, 2, 4, 10, 77}) f.server->HandleTransferMessage(type, body, 4);
  });
  RunOn(f.loop, [] {});
  // The server machine refuses each cut body (ping and request do not
  // decode, the indication is no event of state 0).
  EXPECT_TRUE(LogCapture::Get().WaitFor(" event=14 result=5 state=0"));
  EXPECT_TRUE(LogCapture::Get().WaitFor(" event=12 result="));
  EXPECT_TRUE(LogCapture::Get().WaitFor(" event=15 result=5 state=0"));
  EXPECT_TRUE(LogCapture::Get().WaitFor("by-pass message 10 on layer one dropped"));
  EXPECT_TRUE(LogCapture::Get().WaitFor(" unsupported msg_type=77"));
}

TEST(ServerConnection, RttReportCoversEveryServer) {
  CaptureAnew();
  Gateway* g = MakeGateway(net::APP_MODE, 2);
  UseRecordingServers(g->endpoint);
  ASSERT_EQ(1u, g->endpoint->createEndpoint(Loopback(0)));
  for (uint64_t low : {1, 2}) {
    std::string bytes = BuildFirstPacket(FirstPacket().connection_id((5001ULL << 32) | low));
    Feed(g->endpoint, &bytes, Loopback(4000));
  }
  g->endpoint->DoReport(oxa::STATISTIC_RTT);
  EXPECT_TRUE(LogCapture::Get().WaitFor("RTT statistic: host_id=", 2));
}

// A layer-two node outlives its server (nodes of the non-gateway modes are
// never deleted): the server takes itself off the node's stream-10 reader,
// so a message arriving later reaches nobody.
TEST(ServerConnection, NodeThatOutlivesItsServerNoLongerCallsIt) {
  CaptureAnew();
  Gateway* g = MakeGateway(net::APP_MODE, 2);
  ASSERT_EQ(1u, g->endpoint->createEndpoint(Loopback(0)));
  auto* base = epoll_test::Keep(new net::tolmSocketBase(net::APP_MODE));
  g->engine.set_node_base(base);
  const uint64_t id = IdOf(kHost);
  const int32_t fd = g->proxy.CreateUdpSocket(0, net::kDirectionDUL);
  auto server = std::make_unique<RylQuicServer>(g->endpoint, fd, id);
  RunOn(server->GetMessageLoopByQuicFd(), [&] {
    server->HanderNewConnectionIn(Loopback(0), Loopback(4000), id, nullptr);
    server->SetTagHostIdForTest(kHost);
    server->reserveDataStream(kHost);
    net::tolmSocketNode* node = base->getTolmSocketbyQuicConnectionID(id);
    ASSERT_NE(nullptr, node);
    net::ProtocolMessageSequence* reader = node->protocol_message_sequence();
    ASSERT_EQ(1u, reader->handlers().size());
    server.reset();
    EXPECT_TRUE(reader->handlers().empty());
    // A whole ping on the stream: parsed, and handed to no one.
    char header[net::StreamMessageHeader::kSize];
    net::StreamMessageHeader h;
    h.length = 40;
    h.layer = 2;
    h.type = 1;
    h.Encode(header);
    reader->put_data_in(header, sizeof(header));
    const std::string body(40, 'p');
    reader->put_data_in(body.data(), body.size());
    EXPECT_EQ(net::ProtocolMessageSequence::ParseResult::kDelivered, reader->doParse());
  });
  EXPECT_EQ(0u, LogCapture::Get().Count("RylQuicServer::HandleTransferMessage"));
}

TEST(ServerConnection, ReservedStreamsTakeWritesUntilThePeerResetsOne) {
  Fixture f = ServerWithSession(net::RYL_FGW, 1);
  f.gateway->engine.set_node_base(epoll_test::Keep(new net::tolmSocketBase(net::RYL_FGW)));
  char data[] = "relayed data";
  struct iovec piece = {data, sizeof(data)};
  RunOn(f.loop, [&] {
    f.server->SetTagHostIdForTest(kHost);
    f.server->reserveDataStream(kHost);
    EXPECT_EQ(static_cast<int32_t>(sizeof(data)), f.server->writeData(1, 4, &piece, 1));
    EXPECT_EQ(static_cast<int32_t>(sizeof(data)), f.server->writeData(1, 2, &piece, 1));
    // The peer resets stream 4: its entry is cleared, later writes take 0.
    f.server->OnObservedStreamGone(4, true);
    EXPECT_EQ(0, f.server->writeData(1, 4, &piece, 1));
    EXPECT_EQ(static_cast<int32_t>(sizeof(data)), f.server->writeData(1, 5, &piece, 1));
  });
  EXPECT_TRUE(LogCapture::Get().WaitFor("reserved stream ID 10 for ip: "));
  EXPECT_TRUE(LogCapture::Get().WaitFor("was reset or closed, nothing sent"));
}

// A device that comes back on the same connection id gets a new session.
// The node forgets the old session's streams with it, so the new session's
// reservation makes its own and relayed data reaches the new stream 4
// (before, the node handed back the freed streams of the old session).
TEST(ServerConnection, NewSessionReservesItsOwnStreams) {
  Fixture f = ServerWithSession(net::RYL_FGW, 1);
  auto* base = epoll_test::Keep(new net::tolmSocketBase(net::RYL_FGW));
  f.gateway->engine.set_node_base(base);
  char data[] = "relayed data";
  struct iovec piece = {data, sizeof(data)};
  RunOn(f.loop, [&] {
    f.server->SetTagHostIdForTest(kHost);
    f.server->reserveDataStream(kHost);
    net::tolmSocketNode* node = base->getTolmSocketbyQuicConnectionID(IdOf(kHost));
    ASSERT_NE(nullptr, node);
    ASSERT_NE(nullptr, node->GetStream(4));
    f.server->resetSession(true);
    for (net::QuicStreamId id : {2, 4, 5, 8, 9, 10}) EXPECT_EQ(nullptr, node->GetStream(id)) << id;
    f.server->reserveDataStream(kHost);
    net::ReliableQuicStream* stream = f.server->session()->GetStream(4);
    ASSERT_NE(nullptr, stream);
    EXPECT_EQ(static_cast<net::ReliableQuicStream*>(node->GetStream(4)), stream);
    const net::QuicStreamOffset before = stream->stream_bytes_written();
    EXPECT_EQ(static_cast<int32_t>(sizeof(data)), f.server->writeData(1, 4, &piece, 1));
    EXPECT_EQ(before + sizeof(data), stream->stream_bytes_written());
  });
}

// The endpoint's statistics snapshot is taken on the server's loop, on the
// first packet after a request, never by the endpoint itself.
TEST(ServerConnection, StatisticsSnapshotOnlyAfterARequest) {
  Fixture f = ServerWithSession(net::RYL_FGW, 1);
  uint64_t pn = 0;
  auto deliver = [&] {
    std::string bytes =
        BuildFirstPacket(FirstPacket().connection_id(IdOf(kHost)).packet_number(++pn));
    RunOn(f.loop, [&] {
      f.server->processSocketDataIn(f.server->GetSockFd(), IPEndPoint(), Loopback(4000),
                                    &bytes[0], static_cast<int32_t>(bytes.size()));
    });
  };
  deliver();
  deliver();
  EXPECT_EQ(0u, f.server->StatsSnapshot().packets_received);
  f.server->RequestStats();
  deliver();
  // Copied before the third packet was processed.
  EXPECT_EQ(2u, f.server->StatsSnapshot().packets_received);
  deliver();
  EXPECT_EQ(2u, f.server->StatsSnapshot().packets_received);
}

// An overall time-out starts a key exchange and never closes.
TEST(ServerConnection, OverallTimeoutStartsAKeyExchange) {
  Fixture f = ServerWithSession(net::RYL_FGW, 1);
  RunOn(f.loop, [&] {
    f.server->OnConnectionTimeoutEvt(net::QUIC_CONNECTION_OVERALL_TIMED_OUT);
    EXPECT_NE(net::SESSION_CLOSED, f.server->quic_session_state());
    EXPECT_NE(nullptr, f.server->session());
  });
  EXPECT_TRUE(LogCapture::Get().WaitFor(", perform key exchange"));
  // The device is told its key expired (no stream 10 yet: the notice is
  // dropped) and the server waits for its request.
  EXPECT_TRUE(LogCapture::Get().WaitFor(" msg_type=0 msg_len=4 failed"));
  RunOn(f.loop, [&] {
    EXPECT_EQ(net::RylQuicKeyExchangeManager::kWaitKeyExchangeReq,
              f.server->key_manager()->state());
  });
}

TEST(ServerConnection, TransferMessagesGoOutOnStreamTenOnceReserved) {
  Fixture f = ServerWithSession(net::RYL_FGW, 1);
  f.gateway->engine.set_node_base(epoll_test::Keep(new net::tolmSocketBase(net::RYL_FGW)));
  const std::string body(40, 'p');
  RunOn(f.loop, [&] {
    f.server->SendTransferMessage(1, body.data(), static_cast<int32_t>(body.size()));
    f.server->SetTagHostIdForTest(kHost);
    f.server->reserveDataStream(kHost);
    net::ReliableQuicStream* stream = f.server->session()->GetStream(10);
    ASSERT_NE(nullptr, stream);
    const net::QuicStreamOffset before = stream->stream_bytes_written();
    f.server->SendTransferMessage(1, body.data(), static_cast<int32_t>(body.size()));
    // One header and the body.
    EXPECT_EQ(before + 8 + body.size(), stream->stream_bytes_written());
    // Too long for the far reader: refused, nothing written.
    const std::string too_long(1500, 'x');
    f.server->SendTransferMessage(1, too_long.data(), static_cast<int32_t>(too_long.size()));
    EXPECT_EQ(before + 8 + body.size(), stream->stream_bytes_written());
  });
  EXPECT_EQ(1u, LogCapture::Get().Count(" msg_type=1 msg_len=40 failed"));
  EXPECT_TRUE(LogCapture::Get().WaitFor(" msg_type=1 msg_len=1500 failed"));
}

TEST(ServerConnection, PublicResetSessionCloseDoesNotClose) {
  Fixture f = ServerWithSession(net::RYL_FGW, 1);
  RunOn(f.loop, [&] {
    f.server->OnObservedSessionClosed(net::QUIC_PUBLIC_RESET);
    EXPECT_NE(net::SESSION_CLOSED, f.server->quic_session_state());
    EXPECT_NE(nullptr, f.server->session());
  });
}

TEST(ServerHops, ReceiveHopArithmeticAndRefusedSendHops) {
  Fixture f = ServerWithSession(net::RYL_FGW, 1);
  RunOn(f.loop, [&] {
    struct Row {
      uint64_t start;
      uint64_t n;
      uint64_t want;
    };
    const Row rows[] = {{400000, 350001, 600000},
                        {400000, 250000, 400000},
                        {0, 1099511800001ULL, 1099512000000ULL},
                        {0, 1ULL << 48, net::RaiseHopAbove(0, 1ULL << 48)}};
    for (const Row& row : rows) {
      f.server->set_next_recv_hop(row.start);
      EXPECT_EQ(row.want, f.server->IncreaseNextRecvHop(row.n)) << row.n;
    }
  });
  EXPECT_EQ(400000u, net::AcceptGatewaySendHop(400000, net::kClientSendHopBase, "test"));
  EXPECT_EQ(800000u, net::AcceptGatewaySendHop(400000, 800000, "test"));
  EXPECT_EQ(400000u, net::AcceptGatewaySendHop(400000, 200000, "test"));
}

TEST(ServerHops, LayerOnePublicResetIsDroppedAndBadPacketCounted) {
  Fixture f = ServerWithSession(net::RYL_FGW, 1);
  std::string reset(20, '\0');
  reset[0] = 0x0A;
  bool consumed = false;
  RunOn(f.loop, [&] {
    consumed = f.server->processSocketDataIn(f.server->GetSockFd(), IPEndPoint(), Loopback(4000),
                                             &reset[0], static_cast<int32_t>(reset.size()));
  });
  EXPECT_TRUE(consumed);
  EXPECT_TRUE(LogCapture::Get().WaitFor(" recv public reset, discard it!"));
  std::string garbage = BuildFirstPacket(FirstPacket().connection_id(IdOf(kHost)));
  RunOn(f.loop, [&] {
    f.server->processSocketDataIn(f.server->GetSockFd(), IPEndPoint(), Loopback(4000),
                                  &garbage[0], static_cast<int32_t>(garbage.size()));
    EXPECT_EQ(net::SESSION_GOOD, f.server->quic_session_state());
  });
}

TEST(ServerHops, ReceiveHopGoesToTheRelayAsATwelveByteRecord) {
  static RecordingRelayCtrl* ctrl = nullptr;
  net::SetRylRelayCtrlMaker([](net::RylQuicSocketSystem*, net::QuicEngine*) {
    net::RelayControl control;
    auto owned = std::make_unique<RecordingRelayCtrl>();
    ctrl = owned.get();
    control.ctrl = std::move(owned);
    return control;
  });
  Fixture f = ServerWithSession(net::RYL_FGW, 1);
  net::MadeRelay relay = net::MakeRylRelay(&f.gateway->engine);
  f.gateway->engine.set_relay(std::move(relay.owner), relay.relay);
  ASSERT_NE(nullptr, ctrl);
  auto records = [&] {
    std::vector<std::string> out;
    for (const auto& m : ctrl->messages())
      if (m.kind == net::kRelayRequestNextRecvHop) out.push_back(m.record);
    return out;
  };
  // Device numbers from kClientSendHopBase (the connection starts there, as
  // the relay's answer starts it at the hop); the first packet raises the hop.
  RunOn(f.loop, [&] {
    f.server->session()->connection()->ResetRecvPacketNumber(net::kClientSendHopBase);
  });
  uint64_t pn = net::kClientSendHopBase + 1;
  auto deliver = [&] {
    std::string bytes =
        BuildFirstPacket(FirstPacket().connection_id(IdOf(kHost)).packet_number(pn));
    RunOn(f.loop, [&] {
      f.server->SetTagHostIdForTest(kHost);
      f.server->processSocketDataIn(f.server->GetSockFd(), IPEndPoint(), Loopback(4000),
                                    &bytes[0], static_cast<int32_t>(bytes.size()));
      EXPECT_EQ(pn, f.server->session()->connection()->largest_received_packet_number());
    });
  };
  deliver();
  std::vector<std::string> sent = records();
  ASSERT_EQ(1u, sent.size());
  ASSERT_EQ(net::kRelayNextRecvHopRecordSize, sent[0].size());
  uint32_t host = 0;
  uint64_t hop = 0;
  std::memcpy(&host, sent[0].data(), 4);
  std::memcpy(&hop, sent[0].data() + 4, 8);
  EXPECT_EQ(kHost, host);
  EXPECT_EQ(net::kClientSendHopBase + net::kHopStep, hop);
  // Stored only once the largest number comes within 100000 of the hop.
  pn += 1;
  deliver();
  EXPECT_EQ(1u, records().size());
  pn += 1;
  RunOn(f.loop, [&] { f.server->set_next_recv_hop(pn + net::kHopMargin); });
  deliver();
  EXPECT_EQ(1u, records().size());
  pn += 1;
  RunOn(f.loop, [&] { f.server->set_next_recv_hop(pn + net::kHopMargin - 1); });
  deliver();
  EXPECT_EQ(2u, records().size());
}

// A layer-two server takes the device's by-pass messages into its helper:
// without a low port to detect on, the device hears of a failed detection
// at once, a hole test is then refused, and a stop request stops.
TEST(ServerConnection, LayerTwoByPassMessagesReachTheHelper) {
  Fixture f = ServerWithSession(net::APP_MODE, 2);
  net::MsgNATCheckReq check;
  check.nat_type = net::NatType_EndpointIndependentMapping;
  check.real = IPEndPoint(net::IPAddressNumber{198, 18, 0, 2}, 4000);
  check.local = IPEndPoint(net::IPAddressNumber{10, 1, 0, 2}, 4000);
  const std::string request = net::EncodeNatCheckReq(check);
  const std::string hole = net::EncodeNatHoleTestReq({1, 5});
  const std::string stop = net::EncodeNatByPassTransaction({0});
  RunOn(f.loop, [&] {
    f.server->HandleTransferMessage(net::kNatCheckReqType, request.data(), request.size());
    f.server->HandleTransferMessage(net::kNatHoleTestReqType, hole.data(), hole.size());
    f.server->HandleTransferMessage(net::kNatByPassStopType, stop.data(), stop.size());
  });
  RunOn(f.loop, [] {});
  EXPECT_TRUE(LogCapture::Get().WaitFor("RylQuicServerByPassHelp::HandleMsgNATCheckReq no low port"));
  EXPECT_TRUE(LogCapture::Get().WaitFor("start send MSG_DEVICE_NAT_CHECK_RSP success=0"));
  EXPECT_TRUE(LogCapture::Get().WaitFor("HandleMsgNATHoleTestReq last_status=1 status check error"));
  EXPECT_TRUE(LogCapture::Get().WaitFor("RylQuicServerByPassHelp::Reset"));
  EXPECT_EQ(0u, LogCapture::Get().Count("not built"));
  RunOn(f.loop, [&] {
    EXPECT_EQ(net::RylQuicServerByPassHelp::kIdle, f.server->by_pass_help()->last_status());
  });
}

}  // namespace
}  // namespace server_test
