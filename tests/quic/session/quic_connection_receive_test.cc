// Acknowledgement timing, frame checks, version negotiation, packets
// before their keys, forward security and migration.
#include <algorithm>

#include <gtest/gtest.h>

#include "quic/core/quic_config.h"
#include "quic/crypto/crypto_tags.h"
#include "quic/crypto/quic_decrypter.h"
#include "quic/crypto/quic_encrypter.h"
#include "quic/session/quic_connection.h"
#include "quic/session/quic_session_test_tools.h"

namespace net {
namespace test {
namespace {

// Feeds hand-built peer packets to a connection and checks its answers: when it acknowledges, when
// it closes or drops, which version it settles on, which keys it uses and which address it sends
// to. In most tests a ConnectionHarness plays the peer, and its visitor, sniffer and writer record
// callbacks, outgoing frames and raw datagrams; a few tests join two real connections. Time is
// simulated, so alarms fire only while a test runs the scheduler, and deadlines can be compared
// exactly. Packet numbers are chosen by hand, because gaps, late arrivals and repeats are what
// many of the checks depend on.
QuicTime::Delta Ms(int64_t ms) { return QuicTime::Delta::FromMilliseconds(ms); }

// Counts ACK frames in what the connection has sent since it was created, so tests compare totals
// and not differences.
size_t SniffedAcks(const PacketSniffer& sniffer) {
  size_t acks = 0;
  for (const PacketSniffer::Packet& packet : sniffer.packets()) acks += packet.acks.size();
  return acks;
}

// --- ACK timing, on both layers ---

class AckTimingTest : public testing::TestWithParam<int32_t> {
 protected:
  // The parameter is the layer, 1 or 2, and every test in the fixture runs once for each.
  AckTimingTest() : h_(IS_CLIENT, GetParam()) {}
  // 8 ms on layer 2 and 16 ms on layer 1.
  QuicTime::Delta Delay() const { return Ms(GetParam() == 2 ? 8 : 16); }
  QuicAlarm* ack_alarm() { return QuicConnectionPeer::AckAlarm(h_.connection.get()); }
  // ACK-only packets need something of ours to acknowledge.
  QuicAckFrame PrimeAck() {
    // Nothing has been received yet, so this ping carries no ACK and the count of sniffed ACKs
    // stays at 0.
    h_.connection->SendPingAtOnce();
    return h_.AckOfAllSent();
  }
  ConnectionHarness h_;
};

TEST_P(AckTimingTest, OneStreamPacketIsAcknowledgedAfterTheLayersDelay) {
  // Read before the delivery, because the delay is counted from the packet's arrival.
  const QuicTime start = h_.clock.Now();
  h_.DeliverStream(1, 5, 0, "data");
  ASSERT_TRUE(ack_alarm()->IsSet());
  EXPECT_EQ(ack_alarm()->deadline(), start.Add(Delay()));
  EXPECT_EQ(SniffedAcks(h_.sniffer), 0u);
  // Running for exactly the delay is enough: an alarm due at the end of the span still fires.
  h_.scheduler.RunFor(Delay());
  EXPECT_EQ(SniffedAcks(h_.sniffer), 1u);
}

TEST_P(AckTimingTest, AckOnlyPacketsArmNothingUntilTheTwentieth) {
  const QuicAckFrame ack = PrimeAck();
  // The same ACK may be repeated in each packet, since its largest observed number does not go
  // down.
  for (QuicPacketNumber n = 1; n <= 19; ++n) {
    h_.DeliverAck(n, ack);
    EXPECT_FALSE(ack_alarm()->IsSet()) << n;
  }
  h_.DeliverAck(20, ack);
  EXPECT_TRUE(ack_alarm()->IsSet());
  // The delay starts at the twentieth packet, not at the first of the series.
  EXPECT_EQ(ack_alarm()->deadline(), h_.clock.Now().Add(Delay()));
}

TEST_P(AckTimingTest, FiftiethPacketSendsAnAckAtOnce) {
  const QuicAckFrame ack = PrimeAck();
  // The twentieth packet arms the alarm, but the scheduler is not run in between, so it cannot
  // fire and any ACK seen later comes from the packet count alone.
  for (QuicPacketNumber n = 1; n <= 49; ++n) h_.DeliverAck(n, ack);
  EXPECT_EQ(SniffedAcks(h_.sniffer), 0u);
  h_.DeliverAck(50, ack);
  EXPECT_EQ(SniffedAcks(h_.sniffer), 1u);
  // The ACK just sent covers everything received, so nothing is left for the alarm to do.
  EXPECT_FALSE(ack_alarm()->IsSet());
}

TEST_P(AckTimingTest, PacketFillingAGapSendsAtOnceAndCancelsTheAlarm) {
  const QuicAckFrame ack = PrimeAck();
  h_.DeliverPing(1);
  // Packet 3 opens a gap at 2. A new gap does not send an ACK by itself; the alarm set for the
  // ping goes on running.
  h_.DeliverAck(3, ack);
  ASSERT_TRUE(ack_alarm()->IsSet());
  EXPECT_EQ(SniffedAcks(h_.sniffer), 0u);
  h_.DeliverAck(2, ack);  // asks for nothing itself, but was missing
  EXPECT_EQ(SniffedAcks(h_.sniffer), 1u);
  EXPECT_FALSE(ack_alarm()->IsSet());
}

TEST_P(AckTimingTest, PacketDuringARunningAlarmDoesNotShortenIt) {
  h_.DeliverPing(1);
  const QuicTime deadline = ack_alarm()->deadline();
  // 5 ms is less than either layer's delay, so the alarm is still pending when the second ping
  // comes.
  h_.scheduler.RunFor(Ms(5));
  h_.DeliverPing(2);
  EXPECT_EQ(ack_alarm()->deadline(), deadline);
}

TEST_P(AckTimingTest, HandshakeCompleteOnAClientAcksNow) {
  h_.DeliverPing(1);
  h_.connection->OnHandshakeComplete();
  // The pending alarm is pulled forward to the present instead of an ACK being written inside the
  // call.
  EXPECT_EQ(ack_alarm()->deadline(), h_.clock.Now());
}

TEST_P(AckTimingTest, BundlerPutsAPendingAckIntoTheDataPacket) {
  h_.DeliverPing(1);
  ASSERT_TRUE(ack_alarm()->IsSet());
  h_.SendData(100);
  ASSERT_EQ(h_.sniffer.packets().size(), 1u);
  // One packet holds both: the ACK and, as its last frame, the data.
  const PacketSniffer::Packet& packet = h_.sniffer.packets()[0];
  EXPECT_EQ(packet.acks.size(), 1u);
  // rfind with position 0 tests only for a prefix, so the rest of the frame's text does not
  // matter.
  EXPECT_EQ(packet.frames.back().rfind("STREAM id=5", 0), 0u);
  // Otherwise the alarm would acknowledge the same packet a second time.
  EXPECT_FALSE(ack_alarm()->IsSet());
}

INSTANTIATE_TEST_SUITE_P(Layers, AckTimingTest, testing::Values(1, 2));

// --- Trigger -> close or drop ---

struct CloseCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  // Runs on a connection that has received packet 1 and already acknowledged it, so new packets
  // start at 2.
  std::function<void(ConnectionHarness*)> trigger;
  bool closed;
  QuicErrorCode error;
  // True where the peer's own close frame ended the connection.
  bool from_peer;
  // Whether the peer is told. When it is set, details must match the frame's text exactly.
  bool close_frame_on_wire;
  // The errors passed to the visitor for packets that could not be processed, in order; this can
  // be filled although the connection stays open.
  std::vector<QuicErrorCode> unable;
  std::string details = "";
};

// Counts exact matches, so a frame sent twice is noticed, not just one that is absent.
size_t SniffedFrameCount(const PacketSniffer& sniffer, const std::string& line) {
  size_t count = 0;
  for (const PacketSniffer::Packet& packet : sniffer.packets()) {
    for (const std::string& frame : packet.frames) count += frame == line;
  }
  return count;
}

class CloseTest : public testing::TestWithParam<CloseCase> {};

std::string MalformedPacket(ConnectionHarness* h) {
  QuicPingFrame ping;
  QuicPacketHeader header;
  // The lambda fills the header while the plaintext is built, and the encryption below needs the
  // same finished header, so the two steps cannot change places.
  const std::string plain = BuildPlaintext(&h->peer_framer, [&] {
    header.public_header.connection_id = ConnectionHarness::kConnectionId;
    header.public_header.connection_id_length = PACKET_8BYTE_CONNECTION_ID;
    header.public_header.version_flag = false;
    header.public_header.reset_flag = false;
    header.public_header.packet_number_length = PACKET_6BYTE_PACKET_NUMBER;
    // Follows packet 1, which the test has delivered, so the packet number itself gives no reason
    // to close.
    header.packet_number = 2;
    header.fec_flag = false;
    header.entropy_flag = false;
    header.entropy_hash = 0;
    header.is_in_fec_group = NOT_IN_FEC_GROUP;
    header.fec_group = 0;
    return header;
  }(), {QuicFrame(&ping)});
  // A STREAM frame type with nothing behind it.
  return EncryptPlaintext(&h->peer_framer, header, plain + "\xff");
}

TEST_P(CloseTest, OutcomeMatches) {
  const CloseCase& c = GetParam();
  ConnectionHarness h(IS_CLIENT);
  h.DeliverPing(1);
  const QuicTime last_received = h.connection->time_of_last_received_packet();
  // The wait also moves the clock, so a receive time wrongly refreshed by a dropped packet would
  // differ from last_received.
  h.scheduler.RunFor(Ms(100));  // the ACK of packet 1 leaves
  // Packets sent before the trigger are left out of the search for a close frame.
  const size_t packets_before = h.sniffer.packets().size();
  c.trigger(&h);
  EXPECT_EQ(h.connection->connected(), !c.closed);
  if (c.closed) {
    ASSERT_EQ(h.visitor.closes.size(), 1u);
    EXPECT_EQ(h.visitor.closes[0], std::make_pair(c.error, c.from_peer));
  } else {
    EXPECT_TRUE(h.visitor.closes.empty());
    // A packet that is dropped must not count as a sign of life from the peer.
    EXPECT_EQ(h.connection->time_of_last_received_packet(), last_received);
  }
  size_t closes_on_wire = 0;
  for (size_t i = packets_before; i < h.sniffer.packets().size(); ++i) {
    for (const std::string& frame : h.sniffer.packets()[i].frames) {
      closes_on_wire += frame.rfind("CONNECTION_CLOSE", 0) == 0;
    }
  }
  EXPECT_EQ(closes_on_wire, c.close_frame_on_wire ? 1u : 0u);
  if (c.close_frame_on_wire) {
    // The framer's code and details travel in the frame.
    EXPECT_EQ(SniffedFrameCount(h.sniffer, "CONNECTION_CLOSE code=" + std::to_string(c.error) +
                                               " details=" + c.details),
              1u);
  }
  EXPECT_EQ(h.visitor.unable_to_process, c.unable);
  // Once the connection is closed, no further frame of the packet may reach the visitor.
  EXPECT_FALSE(h.visitor.frame_after_close);
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, CloseTest,
    testing::Values(
        CloseCase{"AckAboveLargestSent",
                  [](ConnectionHarness* h) {
                    QuicAckFrame ack;
                    // The connection has sent only its ACK of packet 1, so the peer cannot have
                    // seen number 5.
                    ack.largest_observed = 5;
                    ack.entropy_hash = 0;
                    ack.delta_time_largest_observed = QuicTime::Delta::Zero();
                    h->DeliverAck(2, ack);
                  },
                  true, QUIC_INVALID_ACK_DATA, false, false, {}},
        CloseCase{"MalformedFrameAfterDecryption",
                  [](ConnectionHarness* h) { h->Deliver(MalformedPacket(h)); },
                  true, QUIC_INVALID_STREAM_DATA, false, true, {QUIC_INVALID_STREAM_DATA},
                  "Unable to read stream_id."},
        CloseCase{"BadPublicHeader",
                  [](ConnectionHarness* h) { h->Deliver(std::string("\xff\x01\x02", 3)); },
                  false, QUIC_NO_ERROR, false, false, {QUIC_INVALID_PACKET_HEADER}},
        CloseCase{"DecryptionFailure",
                  [](ConnectionHarness* h) {
                    // The peer now encrypts with a key the connection does not have. The packet is
                    // given up, but the connection goes on, since anyone could send such bytes.
                    h->peer_framer.SetEncrypter(ENCRYPTION_NONE, MakeAesgEncrypter());
                    h->DeliverPing(2);
                  },
                  false, QUIC_NO_ERROR, false, false, {QUIC_DECRYPTION_FAILURE}},
        CloseCase{"ForeignConnectionId",
                  [](ConnectionHarness* h) {
                    const uint64_t dropped = h->connection->GetStats().packets_dropped;
                    std::string bytes = h->BuildPing(2);
                    // Byte 0 holds the flags, so the id starts at byte 1. The packet counts as
                    // dropped without a report to the visitor.
                    bytes[1] ^= 0x55;  // first byte of the connection id
                    h->Deliver(bytes);
                    EXPECT_EQ(h->connection->GetStats().packets_dropped, dropped + 1);
                  },
                  false, QUIC_NO_ERROR, false, false, {}},
        CloseCase{"PeersConnectionClose",
                  [](ConnectionHarness* h) {
                    QuicConnectionCloseFrame close;
                    close.error_code = QUIC_PEER_GOING_AWAY;
                    close.error_details = "bye";
                    h->Deliver(h->Build(2, {QuicFrame(&close)}));
                  },
                  true, QUIC_PEER_GOING_AWAY, true, false, {}},
        CloseCase{"WriteError",
                  [](ConnectionHarness* h) {
                    // Writing has just failed, so no close frame is expected on the wire.
                    h->writer.FailNextWrite(-113);
                    h->connection->SendPingAtOnce();
                  },
                  true, QUIC_PACKET_WRITE_ERROR, false, false, {}},
        CloseCase{"TooManyReceivedOutstanding",
                  [](ConnectionHarness* h) {
                    h->DeliverPing(3);  // 2 missing from here on
                    // 5003 is 5000 past 3 and still inside the number window, so the other limit
                    // is reached: with 2 missing, 5003 - 2 = 5001 packets are outstanding.
                    h->DeliverPing(5003);
                  },
                  true, QUIC_TOO_MANY_OUTSTANDING_RECEIVED_PACKETS, false, true, {},
                  "More than 5000 outstanding."}),
    [](const testing::TestParamInfo<CloseCase>& info) { return info.param.name; });

TEST(CloseDetailsTest, TooManySentOutstandingCloses) {
  ConnectionHarness h(IS_CLIENT);
  // The sent side's records as a long stall would leave them: 5002 packets
  // sent, the peer acknowledging all but the first.
  QuicSentPacketManager* sent = QuicConnectionPeer::SentPacketManager(h.connection.get());
  // Filled in directly at the manager, so thousands of packets need not pass through the writer
  // and congestion control.
  for (QuicPacketNumber n = 1; n <= 5002; ++n) {
    SerializedPacket packet = MakePacket(n, PacketKind::kData);
    sent->OnPacketSent(&packet, 0, h.clock.Now(), 1000, NOT_RETRANSMISSION,
                       HAS_RETRANSMITTABLE_DATA);
  }
  QuicAckFrame ack;
  ack.largest_observed = 5002;
  ack.entropy_hash = 0;
  // Packet 1 stays unacknowledged and holds the least unacked number at 1, so 5002 is above 1 +
  // 5000 = 5001 by the smallest step.
  ack.missing_packets.Add(1);
  ack.delta_time_largest_observed = QuicTime::Delta::Zero();
  // Goes to the manager itself, so the checks the connection makes on ACK frames do not see this
  // one.
  sent->OnAckFrame(ack, h.clock.Now(), h.connection->connection_id(), 1);
  ASSERT_GT(sent->largest_observed(), sent->GetLeastUnacked() + 5000);
  // The creator numbered those packets.
  QuicPacketGenerator* generator = QuicConnectionPeer::Generator(h.connection.get());
  // Without this the creator would give the close packet a number that the manager already has on
  // record.
  generator->mutable_packet_creator()->set_packet_number(5002);
  // The length has to suit a peer still waiting for 1, and 5003 does not fit into one byte.
  generator->UpdatePacketNumberLength(1, 20);
  // The limit is checked when a packet comes in, so an ordinary ping is enough to close the
  // connection.
  h.DeliverPing(1);
  ASSERT_EQ(h.visitor.closes.size(), 1u);
  EXPECT_EQ(h.visitor.closes[0].first, QUIC_TOO_MANY_OUTSTANDING_SENT_PACKETS);
  EXPECT_EQ(SniffedFrameCount(h.sniffer,
                              "CONNECTION_CLOSE code=68 details=More than 5000 outstanding."),
            1u);
}

// --- The checks of the peer's ACK and STOP_WAITING frames ---

// The connection sent 1..5; the peer acknowledged 1..3 in its packet 10.
struct PeerFrameCheck {
  PeerFrameCheck() : h_(IS_CLIENT) {
    for (int i = 0; i < 5; ++i) h_.connection->SendPingAtOnce();
    // Number 10 leaves room for a late packet 9 in the tests.
    h_.DeliverAck(10, AckUpTo(3));
  }
  // An ACK of 1..largest, without |missing|, with the right entropy.
  QuicAckFrame AckUpTo(QuicPacketNumber largest, std::vector<QuicPacketNumber> missing = {}) {
    QuicAckFrame ack;
    ack.largest_observed = largest;
    ack.entropy_hash = 0;
    ack.delta_time_largest_observed = QuicTime::Delta::Zero();
    // The sniffed packets tell which numbers carried entropy, which the peer would have learned by
    // receiving them.
    for (const PacketSniffer::Packet& packet : h_.sniffer.packets()) {
      const QuicPacketNumber n = packet.packet_number;
      if (n > largest) continue;
      if (std::find(missing.begin(), missing.end(), n) != missing.end()) {
        ack.missing_packets.Add(n);
      } else if (packet.entropy_flag) {
        // Each received packet with the flag toggles bit n % 8: if 3 and 4 carry it, the hash is
        // 0x08 ^ 0x10 = 0x18. Missing packets are left out, as the peer never saw their flag.
        ack.entropy_hash ^= 1 << (n % 8);
      }
    }
    return ack;
  }
  void ExpectClosedWith(QuicErrorCode error) {
    ASSERT_EQ(h_.visitor.closes.size(), 1u);
    EXPECT_EQ(h_.visitor.closes[0], std::make_pair(error, false));
  }
  ConnectionHarness h_;
};

// Gives the TEST_F cases the prepared connection, while InvalidAckTest makes a new PeerFrameCheck
// for each case.
class PeerFrameCheckTest : public testing::Test, public PeerFrameCheck {};

TEST_F(PeerFrameCheckTest, ValidAckAndOldAckPass) {
  h_.DeliverAck(11, AckUpTo(5));
  // Its largest number, 2, is below the 5 already acknowledged and would close the connection if
  // it came in a newer packet.
  h_.DeliverAck(9, AckUpTo(2));  // an older packet's ACK is ignored, not checked
  EXPECT_TRUE(h_.connection->connected());
  EXPECT_EQ(h_.connection->sent_packet_manager().largest_observed(), 5u);
}

TEST(InvalidAckTest, ClosesWithoutTellingThePeer) {
  struct Case {
    const char* name;
    std::function<QuicAckFrame(PeerFrameCheck*)> ack;
  };
  // The constructor had 1 to 3 acknowledged. So 2 is a step back, and 1 can no longer be missing,
  // as the least awaited is 4. Bit 0x80 belongs to numbers such as 7 and 15, none of them sent, so
  // flipping it makes the hash wrong whichever packets carried entropy.
  const Case cases[] = {
      {"largest observed decreased", [](PeerFrameCheck* t) { return t->AckUpTo(2); }},
      {"missing below the least awaited",
       [](PeerFrameCheck* t) { return t->AckUpTo(5, {1}); }},
      {"wrong entropy",
       [](PeerFrameCheck* t) {
         QuicAckFrame ack = t->AckUpTo(5);
         ack.entropy_hash ^= 0x80;
         return ack;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends in a close, so each needs a fresh connection.
    PeerFrameCheck t;
    const size_t sent = t.h_.sniffer.packets().size();
    t.h_.DeliverAck(11, c.ack(&t));
    t.ExpectClosedWith(QUIC_INVALID_ACK_DATA);
    // The close stays local: no packet at all leaves after the bad ACK.
    EXPECT_EQ(t.h_.sniffer.packets().size(), sent);
  }
}

TEST_F(PeerFrameCheckTest, StopWaitingBelowThePeersLastIsRefusedAndAnOlderOneIgnored) {
  auto deliver = [this](QuicPacketNumber n, QuicPacketNumber least) {
    QuicStopWaitingFrame stop_waiting;
    stop_waiting.least_unacked = least;
    stop_waiting.entropy_hash = 0;
    QuicPingFrame ping;
    h_.Deliver(h_.Build(n, {QuicFrame(&stop_waiting), QuicFrame(&ping)}));
  };
  deliver(20, 15);
  // 12 is below 15, but packet 19 is older than 20, so this is taken as late and not as a step
  // back.
  deliver(19, 12);  // older than the last seen: ignored
  EXPECT_TRUE(h_.connection->connected());
  EXPECT_EQ(h_.connection->received_packet_manager().peer_least_packet_awaiting_ack(), 15u);
  // The newest packet so far, so its 14 after 15 really does go backwards.
  deliver(21, 14);
  ExpectClosedWith(QUIC_INVALID_STOP_WAITING_DATA);
  EXPECT_EQ(SniffedFrameCount(h_.sniffer, "CONNECTION_CLOSE code=60 details="), 1u);
}

// --- Version negotiation ---

TEST(VersionNegotiationTest, ServerAcceptsAnOlderSupportedVersion) {
  ConnectionPair::Options options;
  // The client knows just this one version, while the server keeps its default list.
  options.client_versions = {QUIC_VERSION_24};
  ConnectionPair pair(options);
  pair.client_visitor.StartBulkSend(pair.client.get(), 5, 5000);
  pair.client->OnCanWrite();
  ASSERT_TRUE(pair.RunUntilQuiet(QuicTime::Delta::FromSeconds(10)));
  // The server took the version from the client's packets, and the data arrives without the client
  // having to change.
  EXPECT_EQ(pair.server_visitor.negotiated_versions, QuicVersionVector{QUIC_VERSION_24});
  EXPECT_EQ(pair.server->version(), QUIC_VERSION_24);
  EXPECT_EQ(pair.server_visitor.StreamSha256(5), RecordingVisitor::PatternSha256(5000));
}

std::string UnknownVersionPacket(ConnectionHarness* h) {
  std::string bytes = h->BuildPing(1);
  // The tag follows one flags byte and 8 id bytes, so it starts at 9. It stands unencrypted, so it
  // can be replaced in the finished packet.
  bytes.replace(9, 4, "Q099");
  return bytes;
}

TEST(VersionNegotiationTest, ServerAnswersAnUnknownVersionWithItsList) {
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked);
    ConnectionHarness h(IS_SERVER);
    if (blocked) h.writer.SetWriteBlocked();
    h.Deliver(UnknownVersionPacket(&h));
    EXPECT_EQ(h.connection->version_negotiation_state(), QuicConnection::NEGOTIATION_IN_PROGRESS);
    if (blocked) {
      EXPECT_TRUE(h.writer.written().empty());
      EXPECT_GT(h.visitor.write_blocked, 0);
      // The answer was kept while the socket was blocked and has to leave once writing is possible
      // again.
      h.writer.Complete(h.connection.get());
    }
    ASSERT_EQ(h.writer.written().size(), 1u);
    // The answer is read back with a client's framer, since only a client takes a set version flag
    // as a list of versions.
    QuicFramer client_framer(QuicSupportedVersions(), QuicTime::Zero(), IS_CLIENT);
    RecordingFramerVisitor seen;
    client_framer.set_visitor(&seen);
    client_framer.ProcessPacket(
        QuicEncryptedPacket(h.writer.written()[0].data(), h.writer.written()[0].size()));
    ASSERT_EQ(seen.version_negotiations.size(), 1u);
    EXPECT_EQ(seen.version_negotiations[0].versions,
              (QuicVersionVector{QUIC_VERSION_25, QUIC_VERSION_24}));
    EXPECT_TRUE(h.connection->connected());
  }
}

std::string VersionNegotiation(const QuicVersionVector& versions) {
  QuicPacketPublicHeader header;
  header.connection_id = ConnectionHarness::kConnectionId;
  header.connection_id_length = PACKET_8BYTE_CONNECTION_ID;
  header.reset_flag = false;
  // From a server this flag marks the packet as version negotiation, with the list following the
  // id.
  header.version_flag = true;
  header.packet_number_length = PACKET_1BYTE_PACKET_NUMBER;
  // The builder's packet is owned here and freed on return, so the bytes are copied into the
  // string.
  std::unique_ptr<QuicEncryptedPacket> packet(
      QuicFramer::BuildVersionNegotiationPacket(header, versions));
  return std::string(packet->data(), packet->length());
}

TEST(VersionNegotiationTest, ClientPicksTheCommonVersionAndResendsWhatIsUnacked) {
  ConnectionHarness h(IS_CLIENT);
  h.SendData(100);
  h.SendData(100, 100);
  const size_t sent = h.writer.written().size();
  h.Deliver(VersionNegotiation({QUIC_VERSION_24}));
  EXPECT_EQ(h.connection->version(), QUIC_VERSION_24);
  EXPECT_EQ(h.connection->server_supported_versions(), QuicVersionVector{QUIC_VERSION_24});
  // At least one, since the number of packets used for the resent data is not fixed here.
  ASSERT_GE(h.writer.written().size(), sent + 1);
  for (size_t i = sent; i < h.writer.written().size(); ++i) {
    EXPECT_EQ(h.writer.written()[i].substr(9, 4), "Q024");
  }
  const size_t after = h.writer.written().size();
  // The version has already been settled, so a repeated list must not cause the data to be sent
  // again.
  h.Deliver(VersionNegotiation({QUIC_VERSION_24}));  // a duplicate
  EXPECT_EQ(h.writer.written().size(), after);
  EXPECT_TRUE(h.connection->connected());
}

TEST(VersionNegotiationTest, BadListsClose) {
  struct Case {
    QuicVersionVector versions;
    QuicErrorCode error;
  };
  // A list with version 25 contradicts itself, because the client already speaks it and the server
  // had no reason to negotiate. The second list has nothing the client knows; its enum value only
  // marks the case, and the tag is written into the packet below.
  for (const Case& c : {Case{{QUIC_VERSION_25}, QUIC_INVALID_VERSION_NEGOTIATION_PACKET},
                        Case{{QUIC_VERSION_UNSUPPORTED}, QUIC_INVALID_VERSION}}) {
    ConnectionHarness h(IS_CLIENT);
    // Built with a valid version first and then overwritten, so that everything but the tag is
    // well formed.
    std::string packet = VersionNegotiation({QUIC_VERSION_24});
    if (c.versions[0] == QUIC_VERSION_UNSUPPORTED) packet.replace(9, 4, "Q099");
    if (c.versions[0] == QUIC_VERSION_25) packet.replace(9, 4, "Q025");
    h.Deliver(packet);
    ASSERT_EQ(h.visitor.closes.size(), 1u);
    EXPECT_EQ(h.visitor.closes[0].first, c.error);
    // Only for this error does the test look for a close frame sent to the server.
    if (c.error == QUIC_INVALID_VERSION) {
      ASSERT_FALSE(h.sniffer.packets().empty());
      EXPECT_EQ(h.sniffer.packets().back().frames.back(),
                "CONNECTION_CLOSE code=20 details=no common version found");
    }
  }
}

TEST(VersionNegotiationTest, ServerClosesOnDataWithoutTheVersion) {
  ConnectionHarness h(IS_SERVER);
  h.peer_sends_version = false;
  h.DeliverPing(1);
  ASSERT_EQ(h.visitor.closes.size(), 1u);
  EXPECT_EQ(h.visitor.closes[0], std::make_pair(QUIC_INVALID_VERSION, false));
  // The server closes without an answer to the client.
  EXPECT_TRUE(h.writer.written().empty());
}

// --- Packets before their keys, forward security ---

TEST(UndecryptableTest, QueuedAtARaisedLevelAndProcessedInOrderOnceTheKeyArrives) {
  ConnectionHarness h(IS_CLIENT);
  h.connection->SetFromConfig(QuicConfig());
  // Set after the config has been applied, so that 10 is the limit in force.
  QuicConnectionPeer::SetMaxUndecryptablePackets(h.connection.get(), 10);
  h.connection->SetEncrypter(ENCRYPTION_INITIAL, QuicEncrypter::Create(kNULN));
  // The level has to be above ENCRYPTION_NONE, or the queue would not be processed when the key
  // arrives, as the next test shows.
  h.connection->SetDefaultEncryptionLevel(ENCRYPTION_INITIAL);
  h.peer_framer.SetEncrypter(ENCRYPTION_NONE, MakeAesgEncrypter());
  // Offsets run from 10 to 110. The first ten packets fill the queue and the eleventh is lost.
  for (QuicPacketNumber n = 1; n <= 11; ++n) h.DeliverStream(n, 5, n * 10, "0123456789");
  EXPECT_EQ(h.connection->NumUndecryptablePackets(), 10u);
  // The visitor hears of each failure, whether the packet was kept or not.
  EXPECT_EQ(h.visitor.unable_to_process, std::vector<QuicErrorCode>(11, QUIC_DECRYPTION_FAILURE));
  EXPECT_TRUE(h.visitor.stream_frames.empty());

  h.connection->SetDecrypter(ENCRYPTION_INITIAL, MakeAesgDecrypter());
  // The new key alone does not show the queued data; this packet is the first to be decrypted with
  // it and sets the queue going.
  h.DeliverStream(12, 5, 0, "0123456789");
  EXPECT_EQ(h.connection->NumUndecryptablePackets(), 0u);
  // Packet 12 with offset 0 comes first, then the ten queued ones with offsets 10 to 100, so
  // offset is i * 10. Offset 110 does not appear.
  ASSERT_EQ(h.visitor.stream_frames.size(), 11u);
  for (size_t i = 0; i < 11; ++i) {
    // The space after the number keeps offset=10 from matching offset=100.
    EXPECT_NE(h.visitor.stream_frames[i].find("offset=" + std::to_string(i * 10) + " "),
              std::string::npos)
        << h.visitor.stream_frames[i];
  }
}

TEST(UndecryptableTest, NeverProcessedAtEncryptionNone) {
  ConnectionHarness h(IS_CLIENT);
  QuicConnectionPeer::SetMaxUndecryptablePackets(h.connection.get(), 10);
  h.peer_framer.SetEncrypter(ENCRYPTION_NONE, MakeAesgEncrypter());
  for (QuicPacketNumber n = 1; n <= 3; ++n) h.DeliverPing(n);
  h.connection->SetDecrypter(ENCRYPTION_NONE, MakeAesgDecrypter());
  // This packet can be decrypted, yet the three before it stay in the queue because the level is
  // still ENCRYPTION_NONE.
  h.DeliverPing(4);
  // Freed with the connection (LeakSanitizer checks).
  EXPECT_EQ(h.connection->NumUndecryptablePackets(), 3u);
}

TEST(ForwardSecureTest, SwitchAtTheLatestThreeWindowsAfterTheKey) {
  ConnectionPair pair;
  pair.client->SetMaxPacketLength(1400);  // a 29200-byte window is 20 packets
  std::map<QuicPacketNumber, EncryptionLevel> level_at_write;
  // Notes the level at the moment of each write, as the level read at the end would only show the
  // last state.
  pair.client_writer.on_write = [&](QuicPacketNumber n) {
    level_at_write[n] = pair.client->encryption_level();
  };
  for (int i = 0; i < 10; ++i) pair.client->SendPingAtOnce();
  pair.scheduler.RunFor(Ms(100));
  ASSERT_EQ(pair.client->last_sent_packet_number(), 10u);
  // 29200 / 1400 is 20.86, rounded down to 20. The check keeps the arithmetic below from resting
  // on a wrong window.
  ASSERT_EQ(pair.client->sent_packet_manager().GetCongestionWindowInPackets(1400), 20u);
  pair.client->SetEncrypter(ENCRYPTION_FORWARD_SECURE, QuicEncrypter::Create(kNULN));
  // Last sent number plus three windows: 10 + 3 * 20 = 70.
  EXPECT_EQ(QuicConnectionPeer::FirstForwardSecurePacket(pair.client.get()), 70u);
  pair.client_visitor.StartBulkSend(pair.client.get(), 5, 200000);
  pair.client->OnCanWrite();
  // Waits for 71, so both packets next to the switch have been written when the map is read.
  pair.scheduler.RunUntil([&] { return level_at_write.count(71) != 0; },
                          pair.clock.Now().Add(QuicTime::Delta::FromSeconds(10)));
  EXPECT_EQ(level_at_write[69], ENCRYPTION_NONE);
  EXPECT_EQ(level_at_write[70], ENCRYPTION_FORWARD_SECURE);
}

TEST(ForwardSecureTest, FirstForwardSecurePacketReceivedSwitchesEarlier) {
  ConnectionHarness h(IS_CLIENT);
  h.connection->SetEncrypter(ENCRYPTION_FORWARD_SECURE, QuicEncrypter::Create(kNULN));
  h.DeliverPing(1);
  // Having the key to send is not enough: the peer has not yet shown that it has the key as well.
  EXPECT_EQ(h.connection->encryption_level(), ENCRYPTION_NONE);
  h.connection->SetDecrypter(ENCRYPTION_FORWARD_SECURE, QuicDecrypter::Create(kNULN));
  // The first packet opened with the forward-secure decrypter proves that the peer has the keys,
  // so there is no need to wait for the packet limit.
  h.DeliverPing(2);
  EXPECT_EQ(h.connection->encryption_level(), ENCRYPTION_FORWARD_SECURE);
}

// --- Migration ---

TEST(MigrationTest, NewerPacketMovesThePeerAndAnOlderOneDoesNotMoveItBack) {
  struct Case {
    IPEndPoint moved_to;
  };
  const IPEndPoint old_address = ConnectionHarness::PeerAddress();
  // The address and the port change together and each alone, and each of these must count as a
  // move.
  for (const Case& c : {Case{IPEndPoint({10, 9, 9, 9}, 5555)}, Case{IPEndPoint({10, 0, 0, 2}, 5555)},
                        Case{IPEndPoint({10, 9, 9, 9}, 443)}}) {
    SCOPED_TRACE(c.moved_to.ToString());
    ConnectionHarness h(IS_CLIENT);
    h.DeliverPing(1);
    // Built before packet 3 but delivered after it, as if it had been delayed on the old path.
    const std::string late = h.BuildPing(2);
    h.DeliverFrom(h.BuildPing(3), c.moved_to);
    EXPECT_EQ(h.connection->peer_address(), c.moved_to);
    EXPECT_EQ(h.visitor.migrations, 1);
    h.DeliverFrom(late, old_address);
    // The number follows the order of arrival, so it goes back to 2. It shows that the late packet
    // was processed and only its address ignored.
    EXPECT_EQ(h.connection->last_received_packet_number(), 2u);  // processed
    EXPECT_EQ(h.connection->peer_address(), c.moved_to);
    EXPECT_EQ(h.visitor.migrations, 1);
    h.connection->SendPingAtOnce();
    // What is sent next must go to the new address, not just be reported as moved.
    EXPECT_EQ(h.writer.last_peer_address(), c.moved_to);
  }
}

}  // namespace
}  // namespace test
}  // namespace net
