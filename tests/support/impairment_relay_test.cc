// The impairment relay on its own, between two plain loopback sockets.
#include "support/impairment_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "epoll_test_support.h"

namespace test_support {
namespace {

using epoll_test::Loopback;
using epoll_test::UdpPeer;

std::string Numbered(int i) { return "datagram " + std::to_string(i); }

class RelayTest : public ::testing::Test {
 protected:
  // With no second setting the way to the client is unimpaired, since a default Impairment has
  // zero probabilities and no delay. The relay learns the server's port here, so server_ has to be
  // bound by then.
  void StartRelay(uint64_t seed, const Impairment& to_server, const Impairment& to_client = {}) {
    relay_ = std::make_unique<ImpairmentRelay>(server_.port(), seed, to_server, to_client);
    ASSERT_TRUE(relay_->Start());
  }
  // Valid only after StartRelay, because the port comes from the relay that was started there.
  net::IPEndPoint relay_address() const { return Loopback(relay_->client_side_port()); }
  void SendToServer(const std::string& bytes) { ASSERT_TRUE(client_.SendTo(relay_address(), bytes)); }
  // What the server receives up to and including |marker|.
  std::vector<std::string> ServerReceivesUntil(const std::string& marker,
                                               std::vector<uint16_t>* ports = nullptr) {
    std::vector<std::string> got;
    for (;;) {
      net::IPEndPoint from;
      std::string d = server_.Receive(epoll_test::kDeadlineMs, &from);
      // An empty string stands for the time-out, so the tests send text that is never empty. The
      // failure is recorded without throwing, and the caller compares what came in until then.
      if (d.empty()) {
        ADD_FAILURE() << "no " << marker << " before the deadline";
        return got;
      }
      // The marker is not part of the result. Datagrams that arrive after it stay in the socket
      // for the next receive.
      if (d == marker) return got;
      got.push_back(d);
      // Entry i of ports belongs to entry i of the result, and the marker's port is left out of
      // both.
      if (ports) ports->push_back(from.port());
    }
  }

  UdpPeer client_;
  UdpPeer server_;
  std::unique_ptr<ImpairmentRelay> relay_;
};

TEST_F(RelayTest, RelaysBothWaysAndShowsTheServerItsOwnPort) {
  StartRelay(1, {});
  SendToServer("hello");
  net::IPEndPoint from;
  EXPECT_EQ("hello", server_.Receive(epoll_test::kDeadlineMs, &from));
  EXPECT_EQ(relay_->server_side_port(), from.port());
  ASSERT_TRUE(server_.SendTo(from, "world"));
  EXPECT_EQ("world", client_.Receive(epoll_test::kDeadlineMs, &from));
  EXPECT_EQ(relay_->client_side_port(), from.port());
  // Counted on arrival, before the relay forwards.
  EXPECT_EQ(1u, relay_->stats(ImpairmentRelay::kToServer).received);
  EXPECT_EQ(1u, relay_->stats(ImpairmentRelay::kToClient).received);
}

// The server still writing to an earlier owner of the client-side port (a
// released device it retransmits to) is not taken for the client: the
// client's answers keep reaching the client.
TEST_F(RelayTest, TheServerWritingToTheClientSidePortIsNotTakenForTheClient) {
  StartRelay(1, {});
  SendToServer("hello");
  net::IPEndPoint from;
  ASSERT_EQ("hello", server_.Receive(epoll_test::kDeadlineMs, &from));
  // This goes from the server to the socket meant for the client. Were the server taken for the
  // client here, "world" would travel back to the server and the client's receive below would time
  // out.
  ASSERT_TRUE(server_.SendTo(relay_address(), "stale"));
  ASSERT_TRUE(server_.SendTo(from, "world"));
  net::IPEndPoint at;
  EXPECT_EQ("world", client_.Receive(epoll_test::kDeadlineMs, &at));
  EXPECT_EQ(1u, relay_->stats(ImpairmentRelay::kToServer).received) << "the stale one was relayed";
}

// What arrives is exactly what the seeded decisions say, copy for copy.
TEST_F(RelayTest, SeededDecisionsDecideWhatArrives) {
  Impairment im;
  im.drop = 0.3;
  im.duplicate = 0.2;
  constexpr uint64_t kSeed = 77;
  StartRelay(kSeed, im);
  constexpr int kCount = 200;
  std::map<std::string, int> expected;
  int dropped = 0, duplicated = 0;
  for (int i = 0; i < kCount; ++i) {
    Decision d = ImpairmentRelay::Decide(im, kSeed, ImpairmentRelay::kToServer, i);
    dropped += d.drop;
    duplicated += d.duplicate;
    // A dropped datagram gets no entry, not an entry of 0: the map of what arrived has no key for
    // it, and the two maps must be equal key for key.
    if (!d.drop) expected[Numbered(i)] = d.duplicate ? 2 : 1;
    SendToServer(Numbered(i));
  }
  // The marker is datagram 200 of this direction and has a seeded decision too. It must be neither
  // dropped, or the wait runs out, nor duplicated, or the relay counts one more than the loop did.
  // Another seed or count has to keep to this.
  SendToServer("end");
  std::map<std::string, int> got;
  for (const auto& d : ServerReceivesUntil("end")) got[d]++;
  EXPECT_EQ(expected, got);
  ImpairmentRelay::Stats s = relay_->stats(ImpairmentRelay::kToServer);
  EXPECT_EQ(kCount + 1u, s.received);
  EXPECT_EQ(static_cast<uint64_t>(dropped), s.dropped);
  EXPECT_EQ(static_cast<uint64_t>(duplicated), s.duplicated);
  // A seed that dropped or duplicated nothing would let the comparisons above pass without showing
  // anything.
  EXPECT_GT(dropped, 0);
  EXPECT_GT(duplicated, 0);
}

TEST(RelayDecisionTest, RatesFollowTheSettingsAndTheSeedAlone) {
  Impairment im;
  im.drop = 0.02;
  im.duplicate = 0.005;
  im.reorder = 0.05;
  constexpr int kCount = 200000;
  int drops = 0, duplicates = 0, reorders = 0, differing = 0;
  for (int i = 0; i < kCount; ++i) {
    Decision a = ImpairmentRelay::Decide(im, 5, ImpairmentRelay::kToClient, i);
    Decision again = ImpairmentRelay::Decide(im, 5, ImpairmentRelay::kToClient, i);
    Decision other = ImpairmentRelay::Decide(im, 6, ImpairmentRelay::kToClient, i);
    Decision way = ImpairmentRelay::Decide(im, 5, ImpairmentRelay::kToServer, i);
    ASSERT_EQ(a.drop, again.drop);
    ASSERT_EQ(a.duplicate, again.duplicate);
    ASSERT_EQ(a.reorder, again.reorder);
    drops += a.drop;
    duplicates += a.duplicate;
    reorders += a.reorder;
    // Two independent decisions at 0.02 differ with probability 2 * 0.02 * 0.98 = 0.0392. The two
    // pairs together give about 15,700 differences in 200,000 rounds. One pair alone would give
    // about 7,800, below the limit of 10,000, so both the seed and the direction have to matter.
    differing += (a.drop != other.drop) + (a.drop != way.drop);
  }
  EXPECT_NEAR(0.02, drops / double(kCount), 0.002);
  // A dropped datagram is neither duplicated nor reordered, so both rates apply to the 98 percent
  // that are left: 0.005 * 0.98 = 0.0049, or about 980 of 200,000.
  EXPECT_NEAR(0.005 * 0.98, duplicates / double(kCount), 0.001);
  EXPECT_NEAR(0.05 * 0.98, reorders / double(kCount), 0.003);
  // Another seed or the other direction decides independently.
  EXPECT_GT(differing, kCount * 0.05);
}

TEST_F(RelayTest, ReorderedDatagramsAreOvertakenByLaterOnes) {
  Impairment im;
  im.reorder = 0.25;
  // Half a second is far longer than sending 40 datagrams should take, so each reordered one is
  // due after the last plain one. The reordered ones wait equally long and keep their order among
  // themselves.
  im.reorder_extra_us = 500 * 1000;
  StartRelay(3, im);
  std::vector<std::string> first, late;
  for (int i = 0; i < 40; ++i) {
    bool reorder = ImpairmentRelay::Decide(im, 3, ImpairmentRelay::kToServer, i).reorder;
    (reorder ? late : first).push_back(Numbered(i));
    SendToServer(Numbered(i));
  }
  ASSERT_FALSE(late.empty());
  std::vector<std::string> expected = first;
  expected.insert(expected.end(), late.begin(), late.end());
  std::vector<std::string> got;
  // The loop counts datagrams and does not wait for a marker, because a marker would overtake the
  // late ones as well.
  for (size_t i = 0; i < expected.size(); ++i) got.push_back(server_.Receive());
  EXPECT_EQ(expected, got);
  EXPECT_EQ(late.size(), relay_->stats(ImpairmentRelay::kToServer).reordered);
}

TEST_F(RelayTest, DelayHoldsEveryDatagramAtLeastItsTime) {
  Impairment im;
  im.delay_us = 30 * 1000;
  StartRelay(1, {}, im);
  // The delay is set towards the client only, so this one passes at once. It also gives the server
  // the relay address that it has to answer to.
  SendToServer("learn the client");
  net::IPEndPoint relay_side;
  ASSERT_EQ("learn the client", server_.Receive(epoll_test::kDeadlineMs, &relay_side));
  for (int i = 0; i < 3; ++i) {
    // The clock starts before the send, so the relay's 30 ms lie wholly inside the measured span.
    // There is no upper bound, since a busy machine may add time.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(server_.SendTo(relay_side, Numbered(i)));
    EXPECT_EQ(Numbered(i), client_.Receive());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  }
}

TEST_F(RelayTest, BlackholeDiscardsBothWaysUntilSwitchedOff) {
  StartRelay(1, {});
  SendToServer("learn the client");
  net::IPEndPoint relay_side;
  ASSERT_EQ("learn the client", server_.Receive(epoll_test::kDeadlineMs, &relay_side));
  relay_->SetBlackhole(true);
  for (int i = 0; i < 5; ++i) {
    SendToServer(Numbered(i));
    ASSERT_TRUE(server_.SendTo(relay_side, Numbered(i)));
  }
  // Six are the first datagram and the five of the loop. The wait has to come before the blackhole
  // is switched off: a datagram still unread in a relay socket at that moment would be forwarded
  // and arrive ahead of the marker.
  ASSERT_TRUE(relay_->WaitForReceived(ImpairmentRelay::kToServer, 6, epoll_test::kDeadlineMs));
  ASSERT_TRUE(relay_->WaitForReceived(ImpairmentRelay::kToClient, 5, epoll_test::kDeadlineMs));
  EXPECT_EQ(5u, relay_->stats(ImpairmentRelay::kToServer).blackholed);
  EXPECT_EQ(5u, relay_->stats(ImpairmentRelay::kToClient).blackholed);
  relay_->SetBlackhole(false);
  // Nothing of the five reached the server: the marker is the next thing in.
  SendToServer("marker");
  EXPECT_EQ("marker", server_.Receive());
  ASSERT_TRUE(server_.SendTo(relay_side, "marker"));
  EXPECT_EQ("marker", client_.Receive());
}

TEST_F(RelayTest, PortSwitchHoldsBackOneDatagramForTheOldPort) {
  StartRelay(1, {});
  SendToServer("before");
  net::IPEndPoint old_side;
  ASSERT_EQ("before", server_.Receive(epoll_test::kDeadlineMs, &old_side));
  ASSERT_TRUE(relay_->SwitchServerSidePort(3));
  EXPECT_FALSE(relay_->SwitchServerSidePort(3));
  for (int i = 1; i <= 8; ++i) SendToServer(Numbered(i));
  SendToServer("end");
  std::vector<uint16_t> ports;
  std::vector<std::string> got = ServerReceivesUntil("end", &ports);
  uint16_t new_port = relay_->server_side_port();
  ASSERT_NE(old_side.port(), new_port);
  // Datagram 1 is the first after the move and is held. Datagrams 2, 3 and 4 leave from the new
  // port and make up the three overtakers, then 1 leaves from the old port, and 5 to 8 follow from
  // the new one. That puts the old port at index 3.
  std::vector<std::string> expected = {Numbered(2), Numbered(3), Numbered(4), Numbered(1),
                                       Numbered(5), Numbered(6), Numbered(7), Numbered(8)};
  std::vector<uint16_t> expected_ports(8, new_port);
  expected_ports[3] = old_side.port();
  EXPECT_EQ(expected, got);
  EXPECT_EQ(expected_ports, ports);
  EXPECT_TRUE(relay_->held_back_released());
  // The old port still relays what the server sends there, and counts it.
  ASSERT_TRUE(server_.SendTo(old_side, "late answer"));
  EXPECT_EQ("late answer", client_.Receive());
  // The count is 1 because the answer was sent after the held-back datagram had left.
  EXPECT_EQ(1u, relay_->received_on_old_port_after_release());
}

TEST_F(RelayTest, HeldBackDatagramLeavesByItsTimeLimitWhenNothingOvertakes) {
  StartRelay(1, {});
  SendToServer("before");
  net::IPEndPoint old_side;
  ASSERT_EQ("before", server_.Receive(epoll_test::kDeadlineMs, &old_side));
  ASSERT_TRUE(relay_->SwitchServerSidePort(3));
  SendToServer("alone");
  net::IPEndPoint from;
  // No later datagram is sent meanwhile, so the count of three is never reached and the 500 ms
  // limit releases this one. The receive deadline has to be longer than that limit.
  EXPECT_EQ("alone", server_.Receive(epoll_test::kDeadlineMs, &from));
  EXPECT_EQ(old_side.port(), from.port());
  SendToServer("next");
  EXPECT_EQ("next", server_.Receive(epoll_test::kDeadlineMs, &from));
  EXPECT_EQ(relay_->server_side_port(), from.port());
  EXPECT_NE(old_side.port(), from.port());
}

}  // namespace
}  // namespace test_support
