// A back gateway's masters and slaves declared the way an application
// server declares them: indication 66 on the master's control stream, after
// a real handshake through the production relay link to the relay test
// peer. The gateway answers on the same stream with indication 67 (the
// master's host id, then the code), and a slave's first packet takes the
// direction its master declared for its index.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/ryl_packet_number_hop.h"
#include "client/ryl_quic_key_exchange_manager.h"
#include "epoll/socket_low_port.h"
#include "epoll_test_support.h"
#include "quic/core/quic_clock.h"
#include "quic/core/ryl_connection_option.h"
#include "relay_test_support.h"
#include "server/ryl_quic_server.h"
#include "server/ryl_quic_sever_end_point.h"
#include "server/server_test_support.h"

namespace server_test {
namespace {

using epoll_test::LogCapture;
using epoll_test::RunOn;

constexpr uint32_t kMaster = 5001;
constexpr char kKey[] = "0123456789abcdef";
const std::string kAuth(16, 'a');
const std::string kMasterKey(16, 'm');

uint32_t Slave(uint32_t index) { return kMaster | (index << 28); }
// A back gateway reads the host word in network byte order.
uint64_t BgwId(uint32_t host) { return uint64_t{htonl(host)} << 32 | 0x51; }

void PutLe(std::string* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

// A control indication frame: length, target, sender, type, data.
std::string Frame(uint32_t sender, uint8_t type, const std::string& data) {
  std::string f;
  PutLe(&f, 9 + data.size(), 2);
  PutLe(&f, 0, 4);
  PutLe(&f, sender, 4);
  f.push_back(static_cast<char>(type));
  return f + data;
}

// The 16-byte multi-host record: host, slave count, a direction per index.
std::string Declaration(uint32_t host, uint32_t count, std::vector<uint8_t> directions) {
  std::string r;
  PutLe(&r, host, 4);
  PutLe(&r, count, 4);
  directions.resize(8, 0);
  for (uint8_t d : directions) r.push_back(static_cast<char>(d));
  return r;
}

std::string Answer(int32_t code) {
  std::string body;
  PutLe(&body, kMaster, 4);
  PutLe(&body, static_cast<uint32_t>(code), 4);
  return Frame(kMaster, 67, body);
}

class MultiHostTest : public ::testing::Test {
 protected:
  // A back gateway and the master's connection through its SHLO.
  void SetUp() override {
    relay_peer::HostRecord r;
    r.host = kMaster;
    r.next_send_hop = 500000;
    r.next_recv_hop = net::kClientSendHopBase;
    r.master_key = kMasterKey;
    r.transport_key = r.old_transport_key = kKey;
    r.auth_key = r.old_auth_key = kAuth;
    relay_peer::Options o = relay_test::PeerOptions();
    o.hosts = {r};
    peer_ = std::make_unique<relay_test::Peer>(o);
    gateway_ = MakeRelayGateway(peer_->port(), net::RYL_BGW);
    AddNodeBase(gateway_);
    master_ = std::make_unique<ScriptedClient>(BgwId(kMaster), gateway_->endpoint->GetListeningAddress(),
                                               kKey, net::kClientSendHopBase, 500000);
    net::QuicClock clock;
    net::RylQuicKeyExchangeManager device(&clock, kMasterKey, kAuth, kKey);
    master_->SendChlo(DeviceRequest(kMaster, &device));
    net::RylConnectionOption* answer = master_->ReceiveAnswer(epoll_test::kDeadlineMs);
    ASSERT_NE(nullptr, answer);
    ASSERT_FALSE(answer->IsSetting(net::RYL_TAG_ERR_TYPE));
    ASSERT_TRUE(LogCapture::Get().WaitFor("RylQuicServer::reserveDataStream create tolm hostId=" +
                                          std::to_string(kMaster)));
  }

  void Declare(uint32_t host, uint32_t count, std::vector<uint8_t> directions) {
    master_->SendOnStream(2, Frame(kMaster, 66, Declaration(host, count, std::move(directions))));
  }
  std::string NextAnswer() { return master_->ReadStream(2, Answer(0).size(), epoll_test::kDeadlineMs); }
  // A slave's first packet, from a socket of its own.
  void FirstPacketOf(uint32_t slave) {
    epoll_test::UdpPeer socket;
    socket.SendTo(gateway_->endpoint->GetListeningAddress(),
                  BuildFirstPacket(FirstPacket().connection_id(BgwId(slave))));
  }
  bool Stored() {
    bool stored = false;
    RunOn(gateway_->endpoint->msg_loop(), [&] { stored = gateway_->endpoint->HasMultiHostRecord(kMaster); });
    return stored;
  }

  std::unique_ptr<relay_test::Peer> peer_;
  Gateway* gateway_ = nullptr;
  std::unique_ptr<ScriptedClient> master_;
};

// Declared directions: the master is answered 0; slave 3 gets an uplink
// descriptor; slave 2, whose direction byte is 0, is refused and the
// master answered 10012.
TEST_F(MultiHostTest, SlavesTakeTheDirectionsTheirMasterDeclared) {
  Declare(kMaster, 3, {0, net::kDirectionDL, 0, net::kDirectionUL});
  EXPECT_EQ(Answer(0), NextAnswer());
  EXPECT_TRUE(Stored());
  FirstPacketOf(Slave(3));
  EXPECT_TRUE(LogCapture::Get().WaitFor("HanderNewConnection id=" + std::to_string(BgwId(Slave(3))) +
                                        " IsMaster=False SlaveIndex=3 direction=kDirectionUL "));
  FirstPacketOf(Slave(2));
  EXPECT_EQ(Answer(net::kCauseMultiHostFailed), NextAnswer());
  EXPECT_EQ(0u, LogCapture::Get().Count("HanderNewConnection id=" + std::to_string(BgwId(Slave(2)))));
}

// A record with more slaves than the readiness flags hold, or naming
// another master, is answered 10012 and stored nowhere.
TEST_F(MultiHostTest, RefusedDeclarationsAreAnsweredAndNotStored) {
  struct Row {
    const char* name;
    uint32_t host;
    uint32_t count;
  } rows[] = {
      {"eight slaves", kMaster, 8},
      {"another master's host", kMaster + 1, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Declare(row.host, row.count, {0, 1, 1});
    EXPECT_EQ(Answer(net::kCauseMultiHostFailed), NextAnswer());
    EXPECT_FALSE(Stored());
  }
  RunOn(gateway_->endpoint->msg_loop(),
        [&] { EXPECT_FALSE(gateway_->endpoint->HasMultiHostRecord(kMaster + 1)); });
}

}  // namespace
}  // namespace server_test
