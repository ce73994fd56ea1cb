// The client's receive filter on raw datagrams, before its connection parses
// them: the hop start while waiting for the server's first packet (number
// lengths 1, 2, 4 and 6), the reserve bits, and short datagrams. Crafted
// packets are handed to the client as the proxy would, on its loop, and the
// connection's received count shows what reached it.
#include <gtest/gtest.h>

#include <string>

#include "client/ryl_packet_number_hop.h"
#include "client/ryl_quic_client.h"
#include "client_loopback_fixture.h"
#include "quic/session/quic_connection.h"

namespace client_test {
namespace {

// A datagram with the client's connection id, |number| written in
// |length| bytes, and 40 bytes that no key opens.
std::string Crafted(uint64_t number, int length, uint8_t reserve_bits) {
  static constexpr uint8_t kLengthBits[] = {0, 0x00, 0x10, 0, 0x20, 0, 0x30};
  std::string d;
  d.push_back(static_cast<char>(0x0C | kLengthBits[length] | reserve_bits));
  for (int i = 0; i < 8; ++i) d.push_back(static_cast<char>((kId >> (8 * i)) & 0xFF));
  for (int i = 0; i < length; ++i) d.push_back(static_cast<char>((number >> (8 * i)) & 0xFF));
  d.append(40, 'z');
  return d;
}

class ClientFilterTest : public ClientLoopbackTest {
 protected:
  // A client that has sent its CHLO into a silent path and waits for the
  // server's first packet; expected reserve bits |bits| (a stored hop).
  void StartWaiting(uint64_t stored_send_hop) {
    DeviceSetup setup;
    setup.stored_hop = true;
    setup.stored_send_hop = stored_send_hop;
    Start(ServerScript(), setup);
    forwarder_->SetDropAll(true);
    Connect();
    ASSERT_TRUE(forwarder_->WaitForCount(Forwarder::kToServer, 1));
  }
  // Hands |datagram| to the client; whether its connection received it, and
  // the first byte as the connection saw it.
  bool Deliver(std::string datagram, uint8_t* first_byte = nullptr) {
    bool reached = false;
    OnClient([&](net::RylQuicClient* client) {
      net::QuicConnection* connection = client->connection();
      const uint64_t before = connection->GetStats().packets_received;
      client->processSocketDataIn(client->socket_fd(), client->self_address(), Peer(),
                                  datagram.data(), static_cast<int32_t>(datagram.size()));
      reached = client->connection()->GetStats().packets_received > before;
    });
    if (first_byte != nullptr) *first_byte = static_cast<uint8_t>(datagram[0]);
    return reached;
  }
  net::IPEndPoint Peer() const { return epoll_test::Loopback(forwarder_->client_side_port()); }
};

TEST_F(ClientFilterTest, WhileWaitingOnlyHopStartsPass) {
  oxa::param::system_ignore_recv_number_value().set_value(1);
  oxa::param::system_add_quic_reserve_bits_in_packet().set_value(0);
  StartWaiting(net::kClientSendHopBase);
  struct Case {
    uint64_t number;
    int length;
    bool passes;
  } cases[] = {
      {1, 1, true},         {30, 1, true},       {31, 1, false},      {30, 2, true},
      {31, 2, false},       {200001, 4, true},   {200030, 4, true},   {200031, 4, false},
      {400001, 6, true},    {400031, 6, false},  {199999, 4, false},
  };
  for (const Case& c : cases) {
    Connect();  // back to waiting, the receive hop re-read as 0
    EXPECT_EQ(c.passes, Deliver(Crafted(c.number, c.length, 0)))
        << "number " << c.number << " in " << c.length << " bytes";
  }
  // A datagram too short for its packet number is no hop.
  Connect();
  std::string cut = Crafted(200001, 4, 0);
  cut.resize(1 + 8 + 2);
  EXPECT_FALSE(Deliver(cut));
  oxa::param::system_ignore_recv_number_value().set_value(0);
  oxa::param::system_add_quic_reserve_bits_in_packet().set_value(1);
}

TEST_F(ClientFilterTest, ReserveBitsAreCheckedAndCleared) {
  oxa::param::system_ignore_recv_number_value().set_value(1);
  // Two steps above the base select 0x80.
  StartWaiting(net::kClientSendHopBase + 2 * net::kHopStep);
  OnClient([](net::RylQuicClient* client) {
    EXPECT_EQ(0x80, client->hops().expected_reserve_bits);
  });
  uint8_t first = 0;
  Connect();
  EXPECT_FALSE(Deliver(Crafted(1, 1, 0x40), &first));
  Connect();
  EXPECT_FALSE(Deliver(Crafted(1, 1, 0xC0), &first));
  Connect();
  EXPECT_TRUE(Deliver(Crafted(1, 1, 0x80), &first));
  EXPECT_EQ(0, first & 0xC0);  // cleared before the connection read it
  Connect();
  EXPECT_TRUE(Deliver(Crafted(1, 1, 0), &first));
  // With the check off, marked packets pass as they are (and the framer
  // then refuses the marker).
  oxa::param::system_add_quic_reserve_bits_in_packet().set_value(0);
  Connect();
  EXPECT_TRUE(Deliver(Crafted(1, 1, 0x40), &first));
  EXPECT_EQ(0x40, first & 0xC0);
  oxa::param::system_add_quic_reserve_bits_in_packet().set_value(1);
  oxa::param::system_ignore_recv_number_value().set_value(0);
}

TEST_F(ClientFilterTest, PublicResetsAreNeverActedOn) {
  StartWaiting(net::kClientSendHopBase);
  std::string reset = Crafted(1, 1, 0);
  reset[0] = static_cast<char>(reset[0] | 0x02);
  EXPECT_FALSE(Deliver(reset));
  OnClient([](net::RylQuicClient* client) { EXPECT_TRUE(client->connection()->connected()); });
}

}  // namespace
}  // namespace client_test
