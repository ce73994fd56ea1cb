// The packet-number window, hops, the two resets and PeekPacketNumber.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "quic/session/quic_connection.h"
#include "quic/session/quic_session_test_tools.h"

namespace net {
namespace test {
namespace {

// Drives one connection, or a client and server pair, across jumps in packet numbering and checks
// what is accepted, reported or refused. A number far from the last one received either closes the
// connection or reaches the visitor as a hop; the owner answers a hop with ResetRecvPacketNumber
// and can then hand in the same datagram again. The sending side jumps through
// ResetSendPacketNumber, which refuses while frames or packets are waiting. The last tests call
// PeekPacketNumber and IsPacketNumberHop directly, on raw header bytes and on pairs of numbers.
constexpr char kOutOfBounds[] = "CONNECTION_CLOSE code=3 details=packet number out of bounds";

// Compares the whole text of a frame, so the expected line must carry the code and the details
// exactly as the sniffer prints them.
bool SniffedFrame(const PacketSniffer& sniffer, const std::string& line) {
  for (const PacketSniffer::Packet& packet : sniffer.packets()) {
    for (const std::string& frame : packet.frames) {
      if (frame == line) return true;
    }
  }
  return false;
}

// kHop lies between the other two: the packet is dropped and the visitor told, yet the connection
// stays open.
enum class Outcome { kAccepted, kClosedOutOfBounds, kHop };

struct WindowCase {
  QuicPacketNumber last;
  QuicPacketNumber n;
  Outcome outcome;
};

class WindowTest : public testing::TestWithParam<WindowCase> {};

TEST_P(WindowTest, NearAcceptedHopReportedOtherwiseClosed) {
  const WindowCase& c = GetParam();
  ConnectionHarness h(IS_CLIENT);
  // Places the receive side at the starting number without delivering anything, so each case is
  // judged from its own position.
  h.connection->ResetRecvPacketNumber(c.last);
  // Taken after the reset, so the comparisons below count only what DeliverPing causes.
  const uint64_t dropped = h.connection->GetStats().packets_dropped;
  h.DeliverPing(c.n);
  switch (c.outcome) {
    case Outcome::kAccepted:
      EXPECT_TRUE(h.connection->connected());
      EXPECT_EQ(h.connection->last_received_packet_number(), c.n);
      EXPECT_EQ(h.connection->GetStats().packets_dropped, dropped);
      EXPECT_TRUE(h.visitor.hops.empty());
      break;
    case Outcome::kClosedOutOfBounds:
      ASSERT_EQ(h.visitor.closes.size(), 1u);
      // The false says that this side closed the connection, not the peer.
      EXPECT_EQ(h.visitor.closes[0], std::make_pair(QUIC_INVALID_PACKET_HEADER, false));
      EXPECT_TRUE(SniffedFrame(h.sniffer, kOutOfBounds));
      EXPECT_TRUE(h.visitor.hops.empty());
      break;
    case Outcome::kHop:
      ASSERT_EQ(h.visitor.hops.size(), 1u);
      // The visitor gets the new number first and the last received one second.
      EXPECT_EQ(h.visitor.hops[0], std::make_pair(c.n, c.last));
      EXPECT_TRUE(h.connection->connected());
      EXPECT_EQ(h.connection->GetStats().packets_dropped, dropped + 1);
      // A reported hop leaves the window where it was; moving it is left to the owner's reset.
      EXPECT_EQ(h.connection->last_received_packet_number(), c.last);
      break;
  }
}

// From 1000 the window reaches 1000 + 5000 = 6000, so 6001 is out. The hop range near 200000 runs
// from 200001 to 200030, and 200000 and 200031 are its neighbours on either side. 400001 after
// 406000 lies 5999 back, outside the window, and a hop has to go upwards, so it closes too.
INSTANTIATE_TEST_SUITE_P(
    Window, WindowTest,
    testing::Values(WindowCase{1000, 6000, Outcome::kAccepted},
                    WindowCase{1000, 6001, Outcome::kClosedOutOfBounds},
                    WindowCase{1000, 200001, Outcome::kHop},
                    WindowCase{1000, 200030, Outcome::kHop},
                    WindowCase{1000, 200000, Outcome::kClosedOutOfBounds},
                    WindowCase{1000, 200031, Outcome::kClosedOutOfBounds},
                    WindowCase{406000, 400001, Outcome::kClosedOutOfBounds}));

TEST(HopTest, AfterTheOwnersResetTheNewNumbersAreAccepted) {
  ConnectionHarness h(IS_CLIENT);
  h.connection->ResetRecvPacketNumber(1000);
  h.DeliverPing(200001);
  ASSERT_EQ(h.visitor.hops.size(), 1u);
  // One below the number that hopped, which makes 200001 the next packet in order instead of a
  // distant one.
  h.connection->ResetRecvPacketNumber(200000);
  for (QuicPacketNumber n : {200001u, 202000u, 205000u}) {
    h.DeliverPing(n);
    EXPECT_EQ(h.connection->last_received_packet_number(), n);
  }
  EXPECT_TRUE(h.connection->connected());
  EXPECT_EQ(h.visitor.hops.size(), 1u);
}

TEST(HopTest, ResetDropsTheOldNumberingsGapsFromAcksAndTakesStopWaiting) {
  ConnectionHarness h(IS_CLIENT);
  for (QuicPacketNumber n = 1; n <= 10; ++n) {
    // Leaving out 5 gives the old numbering a gap that an ACK would have to list as missing.
    if (n != 5) h.DeliverPing(n);
  }
  // Built once and delivered twice: the first delivery must leave the bytes as they were, or the
  // second could not be decrypted.
  const std::string hop = h.BuildPing(200001);
  const std::string hop_copy = hop;
  h.Deliver(hop);
  ASSERT_EQ(h.visitor.hops.size(), 1u);
  EXPECT_EQ(h.visitor.hops[0], std::make_pair(QuicPacketNumber{200001}, QuicPacketNumber{10}));
  EXPECT_EQ(hop, hop_copy) << "the connection wrote into the owner's datagram";
  h.connection->ResetRecvPacketNumber(200000);
  h.Deliver(hop);
  EXPECT_EQ(h.connection->last_received_packet_number(), 200001u);

  // The next ACK names nothing of the old numbering.
  h.scheduler.RunFor(QuicTime::Delta::FromMilliseconds(50));
  ASSERT_FALSE(h.sniffer.packets().empty());
  ASSERT_FALSE(h.sniffer.packets().back().acks.empty());
  const QuicAckFrame& ack = h.sniffer.packets().back().acks.back();
  EXPECT_EQ(ack.largest_observed, 200001u);
  // Packet 5 was still missing before the reset, so an empty set shows that the gap went away with
  // the old numbering.
  EXPECT_TRUE(ack.missing_packets.Empty());

  QuicStopWaitingFrame stop_waiting;
  // The least awaited number may equal the reset point, which is below every packet received in
  // the new numbering.
  stop_waiting.least_unacked = 200000;
  QuicPingFrame ping;
  h.Deliver(h.Build(200002, {QuicFrame(&stop_waiting), QuicFrame(&ping)}));
  EXPECT_TRUE(h.connection->connected());
  EXPECT_EQ(h.connection->received_packet_manager().peer_least_packet_awaiting_ack(), 200000u);
}

TEST(HopTest, StartSequenceOfTheEndpointsCarriesDataBothWays) {
  ConnectionPair pair;
  // Client to server, both ends start at 400000, so the first packet is simply the next one.
  // Server to client, the sender starts at 600000 and the receiver at 0, so the server's first
  // packet has to be a hop.
  pair.client->ResetSendPacketNumber(400000);
  pair.client->ResetRecvPacketNumber(0);
  pair.server->ResetSendPacketNumber(600000);
  pair.server->ResetRecvPacketNumber(400000);
  // Keeps the server's packets away from the client until the test hands them over itself and can
  // check each step.
  pair.to_client.set_hold(true);
  pair.client_visitor.StartBulkSend(pair.client.get(), 5, 50000);
  pair.client->OnCanWrite();
  ASSERT_TRUE(pair.scheduler.RunUntil([&] { return pair.client_writer.packet_numbers().size() > 3; },
                                      pair.clock.Now().Add(QuicTime::Delta::FromSeconds(1))));
  EXPECT_EQ(pair.client_writer.packet_numbers().front(), 400001u);
  ASSERT_TRUE(pair.scheduler.RunUntil([&] { return pair.server_writer.packet_numbers().size() > 0; },
                                      pair.clock.Now().Add(QuicTime::Delta::FromSeconds(1))));
  EXPECT_EQ(pair.server_writer.packet_numbers().front(), 600001u);

  // The held datagrams are taken off the link, so they reach the client only through the calls
  // below, while later ones flow on their own.
  std::vector<std::string> held = pair.to_client.TakeHeld();
  pair.to_client.set_hold(false);
  const std::string first = held.front();
  const std::string copy = first;
  pair.client->ProcessUdpPacket(ConnectionPair::ClientAddress(), ConnectionPair::ServerAddress(),
                                QuicEncryptedPacket(first.data(), first.size()));
  ASSERT_EQ(pair.client_visitor.hops.size(), 1u);
  EXPECT_EQ(pair.client_visitor.hops[0],
            std::make_pair(QuicPacketNumber{600001}, QuicPacketNumber{0}));
  EXPECT_EQ(first, copy);
  pair.client->ResetRecvPacketNumber(600000);
  // Starts again with the datagram that hopped. The server numbered its packets 600001, 600002 and
  // so on, so after three datagrams, for example, the last number is 600003.
  for (const std::string& datagram : held) {
    pair.client->ProcessUdpPacket(ConnectionPair::ClientAddress(),
                                  ConnectionPair::ServerAddress(),
                                  QuicEncryptedPacket(datagram.data(), datagram.size()));
  }
  EXPECT_EQ(pair.client->last_received_packet_number(), 600000u + held.size());

  pair.server_visitor.StartBulkSend(pair.server.get(), 6, 50000);
  pair.server->OnCanWrite();
  ASSERT_TRUE(pair.RunUntilQuiet(QuicTime::Delta::FromSeconds(30)));
  EXPECT_TRUE(pair.client->connected());
  EXPECT_TRUE(pair.server->connected());
  EXPECT_EQ(pair.server_visitor.StreamSha256(5), RecordingVisitor::PatternSha256(50000));
  EXPECT_EQ(pair.client_visitor.StreamSha256(6), RecordingVisitor::PatternSha256(50000));
}

// With the cumulative hashes carried over a reset, a packet lost before it
// keeps the two sides' hashes apart and every later ACK fails.
TEST(HopTest, EntropyRestartsAtResetsSoAcksStayValidAfterALoss) {
  ConnectionPair pair;
  // The pings are collected first so that one of them can be left out on purpose.
  pair.to_server.set_hold(true);
  for (int i = 0; i < 10; ++i) pair.client->SendPingAtOnce();
  std::vector<std::string> pings = pair.to_server.TakeHeld();
  pair.to_server.set_hold(false);
  ASSERT_EQ(pings.size(), 10u);
  // Lose a packet that carries entropy.
  size_t lost = pings.size();
  // The first and the last ping are passed over, so the lost one lies between received packets and
  // shows up as a gap. A packet without the entropy flag adds nothing to the hash, and losing it
  // would prove nothing. Index i means the same ping in both lists, because the pings are the
  // first packets sent.
  for (size_t i = 1; i < pings.size() - 1; ++i) {
    if (pair.server_sniffer.packets()[i].entropy_flag) {
      lost = i;
      break;
    }
  }
  // The starting value, pings.size(), stands for not found.
  ASSERT_LT(lost, pings.size()) << "no ping carried entropy";
  for (size_t i = 0; i < pings.size(); ++i) {
    if (i == lost) continue;
    pair.server->ProcessUdpPacket(ConnectionPair::ServerAddress(), ConnectionPair::ClientAddress(),
                                  QuicEncryptedPacket(pings[i].data(), pings[i].size()));
  }
  // The server's ACK of the pings reaches the client.
  pair.scheduler.RunFor(QuicTime::Delta::FromMilliseconds(100));
  ASSERT_TRUE(pair.client->connected());

  // The client jumps from 10 to 200000, so its next packet, 200001, is a hop for the server, whose
  // last number is at most 10.
  ASSERT_TRUE(pair.client->ResetSendPacketNumber(200000));
  // The owner's answer runs inside the hop callback here, and the datagram that hopped is not
  // handed in again, unlike in the tests above.
  pair.server_visitor.on_hop = [&](QuicPacketNumber, QuicPacketNumber) {
    pair.server->ResetRecvPacketNumber(200000);
  };
  pair.client_visitor.StartBulkSend(pair.client.get(), 5, 300000);
  pair.client->OnCanWrite();
  ASSERT_TRUE(pair.RunUntilQuiet(QuicTime::Delta::FromSeconds(60)));
  EXPECT_EQ(pair.server_visitor.hops.size(), 1u);
  // A wrong hash in an ACK closes the connection that receives it, so an empty list shows that
  // both sides restarted their hashes together.
  EXPECT_TRUE(pair.client_visitor.closes.empty());
  EXPECT_TRUE(pair.client->connected());
  EXPECT_EQ(pair.server_visitor.StreamSha256(5), RecordingVisitor::PatternSha256(300000));
}

TEST(ResetSendTest, NextPacketCarriesTheVersionAndTheAlarmFollowsTheNewState) {
  ConnectionHarness h(IS_CLIENT);
  h.DeliverPing(1);  // the server has answered: the version is dropped
  h.SendData(100);
  ASSERT_FALSE(h.sniffer.packets().empty());
  EXPECT_FALSE(h.sniffer.packets().back().version_flag);
  QuicAlarm* retransmission = QuicConnectionPeer::RetransmissionAlarm(h.connection.get());
  EXPECT_TRUE(retransmission->IsSet());

  ASSERT_TRUE(h.connection->ResetSendPacketNumber(5000000));
  // The records the alarm was armed for are gone.
  EXPECT_FALSE(retransmission->IsSet());
  h.SendData(100, 100);
  const PacketSniffer::Packet& next = h.sniffer.packets().back();
  // The reset names the last number used, so the next packet carries one more.
  EXPECT_EQ(next.packet_number, 5000001u);
  EXPECT_TRUE(next.version_flag);
  // 5000001 is more than two bytes can hold (65535), while four bytes carry it whole.
  EXPECT_EQ(next.packet_number_length, PACKET_4BYTE_PACKET_NUMBER);
  EXPECT_TRUE(retransmission->IsSet());
  // The alarm must follow the packet just sent, not a deadline left from before the reset.
  EXPECT_EQ(retransmission->deadline(),
            h.connection->sent_packet_manager().GetRetransmissionAlarmTime());
}

// The reasons for which ResetSendPacketNumber returns false and leaves the numbering alone.
enum class Refusal { kBelowCurrent, kFramesInCreator, kPacketsQueued };

class RefusedResetTest : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedResetTest, NumberingUnchangedAndNothingWritten) {
  ConnectionHarness h(IS_CLIENT);
  for (int i = 0; i < 3; ++i) h.connection->SendPingAtOnce();
  ASSERT_EQ(h.connection->last_sent_packet_number(), 3u);
  const size_t written = h.writer.packet_numbers().size();
  switch (GetParam()) {
    case Refusal::kBelowCurrent:
      // Three pings are out, so going back to 2 would use number 3 a second time.
      EXPECT_FALSE(h.connection->ResetSendPacketNumber(2));
      break;
    case Refusal::kFramesInCreator: {
      // While the bundler lives, the 10 bytes stay in the creator as a pending frame. The braces
      // end its scope before the checks after the switch, and its destructor then sends them.
      QuicConnection::ScopedPacketBundler bundler(h.connection.get(), QuicConnection::NO_ACK);
      h.SendData(10);
      ASSERT_TRUE(h.connection->packet_generator().packet_creator().HasPendingFrames());
      EXPECT_FALSE(h.connection->ResetSendPacketNumber(1000));
      EXPECT_EQ(h.writer.packet_numbers().size(), written);
      break;
    }
    case Refusal::kPacketsQueued:
      h.writer.BlockNextWrite();
      h.SendData(10);
      // The blocked packet already has its number and waits in the queue, so a jump now would
      // leave it behind in the old numbering.
      ASSERT_EQ(h.connection->NumQueuedPackets(), 1u);
      EXPECT_FALSE(h.connection->ResetSendPacketNumber(1000));
      h.writer.Complete(h.connection.get());
      break;
  }
  // Still 3 where nothing more was sent, and higher where the waiting data used a number.
  EXPECT_EQ(h.connection->packet_generator().packet_number() >= 3, true);
  h.connection->SendPingAtOnce();
  // The numbering went on from where it was (the writer fixture also checks
  // that no number left twice).
  EXPECT_LT(h.writer.packet_numbers().back(), 10u);
  EXPECT_TRUE(h.connection->connected());
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedResetTest,
                         testing::Values(Refusal::kBelowCurrent, Refusal::kFramesInCreator,
                                         Refusal::kPacketsQueued));

// --- PeekPacketNumber and IsPacketNumberHop ---

std::string PublicHeader(uint8_t flags, size_t id_length, bool version, size_t number_length,
                         QuicPacketNumber number) {
  std::string bytes(1, static_cast<char>(flags));
  // The id's bytes are only filler; what counts for the reader is how many there are.
  for (size_t i = 0; i < id_length; ++i) bytes.push_back(static_cast<char>(0xA0 + i));
  if (version) bytes += "Q025";
  // The number is written low byte first: 0xE5F6 in two bytes becomes F6 E5.
  for (size_t i = 0; i < number_length; ++i) bytes.push_back(static_cast<char>(number >> (8 * i)));
  return bytes;
}

// Two pages, the second unreadable: bytes placed against it cannot be read
// past without a fault.
class GuardedBuffer {
 public:
  GuardedBuffer() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The pages are mapped together so that the second directly follows the first.
    base_ = static_cast<char*>(
        mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    EXPECT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
  }
  ~GuardedBuffer() { munmap(base_, 2 * page_); }
  // Ends the bytes exactly at the page boundary: with 4096-byte pages, 15 bytes start at offset
  // 4081. With no bytes the result points at the unreadable page, so even one read faults. The
  // input must fit into one page, and the next call may overwrite it.
  const char* Place(std::string_view bytes) {
    char* start = base_ + page_ - bytes.size();
    memcpy(start, bytes.data(), bytes.size());
    return start;
  }

 private:
  size_t page_;
  // Start of the mapping, which this object owns and unmaps in its destructor.
  char* base_;
};

TEST(PeekPacketNumberTest, EveryLayoutReadsAndEveryCutGivesNoNumber) {
  GuardedBuffer guard;
  // The position in each table is the value of the matching two-bit field in the flags byte.
  const size_t kNumberLengths[] = {1, 2, 4, 6};
  const size_t kIdLengths[] = {0, 1, 4, 8};
  int checked = 0;
  for (size_t n = 0; n < 4; ++n) {
    for (size_t id = 0; id < 4; ++id) {
      for (bool version : {false, true}) {
        // These bits lie outside the three layout fields and must not change the answer.
        for (uint8_t extra : {0x00, 0x40, 0x80, 0xC0, 0x02}) {
          // For example n = 1, id = 3 with a version gives 0x10 | 0x0C | 0x01 = 0x1D: one flags
          // byte, 8 of id, 4 of version and 2 of number, 15 bytes in all.
          const uint8_t flags = static_cast<uint8_t>((n << 4) | (id << 2) | (version ? 1 : 0) |
                                                     extra);
          const QuicPacketNumber number = 0x0000A1B2C3D4E5F6ULL &
                                          ((kNumberLengths[n] == 8 ? ~0ULL : (1ULL << (8 * kNumberLengths[n])) - 1));
          const std::string header =
              PublicHeader(flags, kIdLengths[id], version, kNumberLengths[n], number);
          QuicPacketNumber peeked = 0;
          ASSERT_TRUE(PeekPacketNumber(guard.Place(header), header.size(), &peeked))
              << "flags " << int(flags);
          EXPECT_EQ(peeked, number) << "flags " << int(flags);
          // With a payload behind it the answer is the same.
          const std::string packet = header + "payload";
          ASSERT_TRUE(PeekPacketNumber(guard.Place(packet), packet.size(), &peeked));
          EXPECT_EQ(peeked, number);
          // The number is the last field, so every shorter prefix lacks at least one of its bytes
          // and must fail. The guard page turns a read beyond the cut into a crash.
          for (size_t cut = 0; cut < header.size(); ++cut) {
            // A recognizable value, to show that a failed call does not write its output.
            QuicPacketNumber untouched = 77;
            EXPECT_FALSE(PeekPacketNumber(guard.Place(header.substr(0, cut)), cut, &untouched))
                << "flags " << int(flags) << " cut " << cut;
            EXPECT_EQ(untouched, 77u);
          }
          ++checked;
        }
      }
    }
  }
  // Proves that no combination was skipped: 160 layouts.
  EXPECT_EQ(checked, 4 * 4 * 2 * 5);
}

TEST(IsPacketNumberHopTest, Pairs) {
  struct Case {
    QuicPacketNumber n;
    QuicPacketNumber last;
    bool hop;
  };
  // A hop must be above the last number and 1 to 30 past a start such as 0, 200000 or 600000. So
  // 600030 passes while 600000 and 600031 do not, and 200030 after itself fails for not being
  // higher. 1 after 0 counts here, although a connection takes such a packet as near and reports
  // no hop.
  const Case kCases[] = {
      {200001, 1000, true},      {1, 0, true},          {200030, 200030, false},
      {400001, 406000, false},   {600031, 0, false},    {600030, 0, true},
      {600000, 0, false},        {~0ULL, 0, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(IsPacketNumberHop(c.n, c.last), c.hop) << c.n << " after " << c.last;
  }
}

}  // namespace
}  // namespace test
}  // namespace net
