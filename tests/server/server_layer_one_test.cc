// A device's layer one against the gateway, both sides production code: the
// client endpoint, client, session, helper and writer in work mode 0 with a
// real database, and the front gateway's endpoint, dispatcher and servers
// with the relay control and event handling, linked to the relay test peer,
// which answers the host queries. A forwarder between the two copies every
// datagram and decodes its public header. Real time on both sides; every
// wait has a deadline.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/ryl_packet_number_hop.h"
#include "client/ryl_quic_client_end_point.h"
#include "client_test_support.h"
#include "engine/registered_parameters.h"
#include "epoll_doubles.h"
#include "epoll_test_support.h"
#include "quic/core/quic_clock.h"
#include "quic/core/quic_framer.h"
#include "quic/core/framed_record.h"
#include "relay_test_support.h"
#include "server/server_test_support.h"
#include "tolm/tolm_socket_base.h"
#include "tolm/tolm_socket_node.h"

namespace net {
namespace {

using client_test::DecodePublicHeader;
using client_test::Forwarder;
using client_test::PublicHeader;
using epoll_test::LogCapture;
using epoll_test::Loopback;
using epoll_test::RunOn;

const std::string kKey = "0123456789abcdef";
const std::string kOtherKey = "fedcba9876543210";

uint64_t IdOf(uint32_t host) { return uint64_t{host} << 32 | 0x51; }

relay_peer::HostRecord Record(uint32_t host, const std::string& auth_key = kKey,
                              uint64_t next_send_hop = 0) {
  relay_peer::HostRecord r;
  r.host = host;
  r.result = 0;
  r.next_send_hop = next_send_hop;
  r.next_recv_hop = kClientSendHopBase;
  r.master_key = kKey;
  r.transport_key = kKey;
  r.old_transport_key = kKey;
  r.auth_key = auth_key;
  r.old_auth_key = auth_key;
  return r;
}

class LayerOneTest : public ::testing::Test {
 protected:
  void StartGateway(std::vector<relay_peer::HostRecord> hosts) {
    relay_peer::Options o = relay_test::PeerOptions();
    o.hosts = std::move(hosts);
    peer_ = std::make_unique<relay_test::Peer>(o);
    gateway_ = server_test::MakeRelayGateway(peer_->port());
    // The servers reserve their data streams on the connection's node.
    nodes_ = server_test::AddNodeBase(gateway_);
    forwarder_ = std::make_unique<Forwarder>(gateway_->endpoint->GetListeningAddress().port());
    ASSERT_TRUE(forwarder_->Start());
  }

  // The device of connection |id| with its keys stored, asking with a
  // request that names |request_host|, as the layer-one engine does.
  void Connect(uint64_t id, uint32_t request_host) {
    const std::string db = std::string("server_layer_one_") + std::to_string(id) + ".db";
    std::remove(db.c_str());
    device_ = client_test::MakeClientStack(db);
    // The gateway's alarms run on real time: so do the device's.
    static QuicClock* const clock = new QuicClock;
    device_->engine.set_client_endpoint(std::make_unique<RylQuicClientEndPoint>(&device_->engine, clock));
    ASSERT_EQ(0, device_->db.SaveMasterKey(id, kKey));
    ASSERT_EQ(0, device_->db.SaveAllKey(id, kKey, kKey));
    const IPEndPoint gateway = Loopback(forwarder_->client_side_port());
    ASSERT_EQ(id, device_->endpoint()->createEndpoint(id, Loopback(0), gateway, kDirectionDUL, 0));
    // The node with its data sockets, as the layer-one engine and the Tolm
    // low port make it.
    const uint64_t node = device_->nodes.createL2SocketPort(
        device_->nodes.reservedL2DataSocket(id, gateway, static_cast<uint32_t>(id >> 32)),
        tolmSocketBase::L2_DATA_NORMAL_PRI_TYPE);
    device_->nodes.getTolmSocketNodebyId(node)->SetProtocolRunTime(
        device_->endpoint()->GetClientRuntimeLoop(id));
    ASSERT_EQ(0, device_->endpoint()->connect(id, client_test::ResumeRequest(request_host)));
  }

  // A gateway whose relay holds |host| with the device's keys, and the
  // device of that host up on it: its success report, and the host
  // registered at the relay (which follows only the SHLO).
  void BringUp(uint32_t host) {
    StartGateway({Record(host)});
    ComeUp(host);
  }
  void ComeUp(uint32_t host) {
    Connect(IdOf(host), host);
    ASSERT_TRUE(device_->log.WaitFor("result"));
    const client_test::Event result = Result();
    ASSERT_TRUE(result.success);
    EXPECT_EQ(0, result.cause);
    EXPECT_EQ(static_cast<int32_t>(host), result.host);
    ASSERT_TRUE(peer_->lines.WaitFor("recv RYL_RELAY_MSG_REGI_REQ link=1 host=" + std::to_string(host)));
  }

  // A stream indication from host 9 to |host| at the relay reaches the
  // device's stream 4 whole (its record parser logs the record).
  void ExpectRelayedRecordReaches(uint32_t host) {
    oxa::param::system_DumpAllL2Data().set_value(1);
    std::string record;
    ASSERT_TRUE(AppendFramedRecord(std::string(40, 'r'), 1, &record));
    std::string hex;
    for (unsigned char c : record) {
      char two[3];
      snprintf(two, sizeof(two), "%02x", c);
      hex += two;
    }
    peer_->Command("stream 9 " + std::to_string(host) + " " + hex);
    EXPECT_TRUE(LogCapture::Get().WaitFor("seq:1 \tStream:4\t len:40 \t  UE_MODE  \t L1: " +
                                          std::to_string(IdOf(host))));
    oxa::param::system_DumpAllL2Data().set_value(0);
  }

  void TearDown() override {
    if (device_ != nullptr) device_->DeleteEndpoint();
    CheckWire();
    forwarder_.reset();
  }

  // Both directions share one packet key and nonce prefix: no packet number
  // is used by both, the device's are at least 2^40 and the gateway's below;
  // no device datagram is over 1252 bytes and none shows a CHLO in the clear.
  void CheckWire() {
    if (forwarder_ == nullptr) return;
    std::set<uint64_t> device_numbers, gateway_numbers;
    for (const Forwarder::Datagram& d : forwarder_->Captured()) {
      const PublicHeader h = DecodePublicHeader(d.bytes);
      ASSERT_TRUE(h.ok);
      EXPECT_EQ(std::string::npos, d.bytes.find("CHLO"));
      if (d.direction == Forwarder::kToServer) {
        EXPECT_LE(d.bytes.size(), 1252u);
        EXPECT_GE(h.packet_number, uint64_t{1} << 40);
        device_numbers.insert(h.packet_number);
      } else {
        EXPECT_LT(h.packet_number, uint64_t{1} << 40);
        gateway_numbers.insert(h.packet_number);
      }
    }
    for (uint64_t n : device_numbers) EXPECT_FALSE(gateway_numbers.contains(n)) << n;
  }

  client_test::Event Result() {
    for (const client_test::Event& e : device_->log.Events()) {
      if (e.what == "result") return e;
    }
    return client_test::Event{};
  }

  RylQuicServer* ServerOf(uint64_t id) {
    RylQuicServer* server = nullptr;
    RunOn(gateway_->endpoint->msg_loop(), [&] { server = gateway_->endpoint->GetQuicServer(id); });
    return server;
  }

  std::unique_ptr<relay_test::Peer> peer_;
  server_test::Gateway* gateway_ = nullptr;
  tolmSocketBase* nodes_ = nullptr;
  std::unique_ptr<Forwarder> forwarder_;
  client_test::ClientStack* device_ = nullptr;
};

// Matching keys: the SHLO, the device's success report, the host bound and
// registered at the relay, the data streams reserved; the gateway numbers
// from its own send hop or the relay's larger one, the device follows, and
// the gateway's raised hop goes to the relay.
TEST_F(LayerOneTest, MatchingKeysBringTheDeviceUp) {
  struct Row {
    const char* name;
    uint32_t host;
    uint64_t relay_send_hop;
    uint64_t first_number;
    uint64_t raised_hop;
  } rows[] = {
      {"the gateway's own hop", 0x1234, 0, kServerInitialNextSendHop + 1, 600000},
      {"the relay's larger hop", 0x1235, 600000, 600001, 800000},
  };
  StartGateway({Record(0x1234), Record(0x1235, kKey, 600000)});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint64_t id = IdOf(row.host);
    const std::string host = std::to_string(row.host);
    const size_t captured = forwarder_->Captured().size();
    ASSERT_NO_FATAL_FAILURE(ComeUp(row.host));
    EXPECT_TRUE(LogCapture::Get().WaitFor("processRelayHostRegister, connectionID=" + std::to_string(id) +
                                          ", hostID=" + host + " ,registerOk=1"));
    EXPECT_TRUE(LogCapture::Get().WaitFor("RylQuicRelayEventHandle::BindHostId_ConnectionID begin hostID=" + host));
    EXPECT_TRUE(peer_->lines.WaitFor("recv RYL_RELAY_MSG_UPDATE_SEND_HOP_REQ link=1 host=" + host +
                                     " hop=" + std::to_string(row.raised_hop)));

    RylQuicServer* server = ServerOf(id);
    ASSERT_NE(nullptr, server);
    RunOn(server->GetMessageLoopByQuicFd(), [&] {
      tolmSocketNode* node = nodes_->getTolmSocketbyQuicConnectionID(id);
      ASSERT_NE(nullptr, node);
      for (QuicStreamId s : {2u, 4u, 5u, 8u, 9u, 10u}) EXPECT_NE(nullptr, node->GetStream(s)) << s;
    });
    const std::vector<Forwarder::Datagram> all = forwarder_->Captured();
    // The first packet of this connection (the last row's still sends).
    uint64_t first = 0;
    for (size_t i = captured; i < all.size() && first == 0; ++i) {
      const PublicHeader h = DecodePublicHeader(all[i].bytes);
      if (all[i].direction == Forwarder::kToClient && h.connection_id == id) first = h.packet_number;
    }
    EXPECT_EQ(row.first_number, first);
    device_->DeleteEndpoint();
  }
}

// The refusals: a gateway whose auth key differs, and a request naming
// another host than the connection id's, get REJ 10010 and the device never
// reports success; a connection id whose host word is 0 is closed at once,
// with no answer and no host query.
TEST_F(LayerOneTest, RefusedDevicesGetNoSuccess) {
  struct Row {
    const char* name;
    uint64_t id;
    uint32_t request_host;
    bool answered;
  } rows[] = {
      {"the gateway's auth key differs", IdOf(0x2001), 0x2001, true},
      {"the request names another host", IdOf(0x2002), 0x2003, true},
      {"host word 0", 0x51, 0, false},
  };
  StartGateway({Record(0x2001, kOtherKey), Record(0x2002), Record(0x2003)});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t answers = forwarder_->Captured().size();
    Connect(row.id, row.request_host);
    EXPECT_TRUE(LogCapture::Get().WaitFor("QuicServer Closed connectionId =" + std::to_string(row.id) +
                                          " reason=10010"));
    if (row.answered) {
      // The REJ goes out before the encrypter is installed, unsealed: a
      // device that reset its decrypter to the connection's key cannot read
      // it and tries again until its own time-out.
      EXPECT_TRUE(LogCapture::Get().WaitFor("accessLog RylQuicServer::doDisConnected,id " +
                                            std::to_string(row.id) + " errCause=10010"));
      EXPECT_TRUE(LogCapture::Get().WaitFor("send REJ,connection_id=" + std::to_string(row.id) +
                                            " Error:10010"));
    } else {
      size_t to_device = 0;
      const std::vector<Forwarder::Datagram> all = forwarder_->Captured();
      for (size_t i = answers; i < all.size(); ++i) to_device += all[i].direction == Forwarder::kToClient;
      EXPECT_EQ(0u, to_device);
      EXPECT_EQ(0u, peer_->lines.Count("recv RYL_RELAY_MSG_QUERY_HOST_REQ link=1 host=0 "));
    }
    for (const client_test::Event& e : device_->log.Events()) {
      EXPECT_FALSE(e.what == "result" && e.success);
    }
    device_->DeleteEndpoint();
  }
}

// A public reset sent to the live connection from elsewhere is dropped on
// layer one: the connection goes on, and relayed data still reaches the
// device's stream 4 (its record parser logs the record).
TEST_F(LayerOneTest, APublicResetLeavesTheConnectionUp) {
  const uint32_t host = 0x3001;
  const uint64_t id = IdOf(host);
  ASSERT_NO_FATAL_FAILURE(BringUp(host));

  QuicPublicResetPacket reset;
  reset.public_header.connection_id = id;
  reset.public_header.reset_flag = true;
  reset.nonce_proof = 7;
  std::unique_ptr<QuicEncryptedPacket> bytes(QuicFramer::BuildPublicResetPacket(reset));
  ASSERT_NE(nullptr, bytes);
  epoll_test::UdpPeer stranger;
  stranger.SendTo(gateway_->endpoint->GetListeningAddress(), std::string(bytes->data(), bytes->length()));
  EXPECT_TRUE(LogCapture::Get().WaitFor(" recv public reset, discard it!"));

  ExpectRelayedRecordReaches(host);
  EXPECT_EQ(0u, device_->log.Count("closed"));
  EXPECT_NE(nullptr, ServerOf(id));
}


// The device restarts its protocol on the live connection: it starts again
// at its next send hop, the gateway sees the hop, restarts its QUIC
// connection there (a new host query), the new CHLO gets a SHLO and data
// flows both ways.
TEST_F(LayerOneTest, TheDevicesHopRestartsTheGatewaysConnection) {
  const uint32_t host = 0x4001;
  const uint64_t id = IdOf(host);
  ASSERT_NO_FATAL_FAILURE(BringUp(host));
  const std::string query = "recv RYL_RELAY_MSG_QUERY_HOST_REQ link=1 host=" + std::to_string(host);
  ASSERT_EQ(1u, peer_->lines.Count(query));
  // As the layer-one engine restarts its protocol: a new session, then the
  // request again.
  ASSERT_TRUE(device_->endpoint()->ResetProtocolOnly(id, Loopback(0),
                                                     Loopback(forwarder_->client_side_port())));
  ASSERT_EQ(0, device_->endpoint()->connect(id, client_test::ResumeRequest(host)));
  EXPECT_TRUE(LogCapture::Get().WaitFor("RylQuicServer::OnPacketHopReceived number=1099512000001"));
  EXPECT_TRUE(LogCapture::Get().WaitFor(" quic_session_state_= PACKET_HOP_RECVED"));
  EXPECT_TRUE(peer_->lines.WaitFor(query, 2));
  EXPECT_TRUE(device_->log.WaitFor("result", 2));
  for (const client_test::Event& e : device_->log.Events()) {
    EXPECT_TRUE(e.what != "result" || e.success);
  }
  // Both ways on the new connection: the device's packets reach the new
  // server (the host registered again after its SHLO), the relay's data
  // reaches the device.
  EXPECT_TRUE(peer_->lines.WaitFor("recv RYL_RELAY_MSG_REGI_REQ link=1 host=" + std::to_string(host), 2));
  ExpectRelayedRecordReaches(host);
}

}  // namespace
}  // namespace net
