/*
 * Drives the sent packet manager through a harness that owns a fake clock, the counters and a
 * recording visitor. Send hands over new packets, Ack and AckAfter feed back ACK frames, FireAlarm
 * jumps the clock to the alarm, and RetransmitPending drains what a loss or timer queued, under
 * new numbers. The tests follow packets through loss, spurious retransmission, alarm modes and
 * back-off, then check configuration and the packet-number reset. Configuration comes before
 * traffic in the tests that need both; a client takes its options from those to send, a server
 * from those received.
 */
#include "quic/congestion/quic_sent_packet_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "quic/congestion/congestion_options.h"
#include "quic/congestion/congestion_test_tools.h"
#include "quic/congestion/pacing_sender.h"
#include "quic/congestion/tcp_cubic_bytes_sender.h"
#include "quic/congestion/tcp_cubic_sender.h"
#include "quic/core/crypto_handshake_message.h"
#include "quic/core/crypto_protocol.h"
#include "quic/core/log_capture.h"
#include "quic/core/quic_config.h"
#include "quic/core/quic_connection_stats.h"

namespace net {
namespace test {
namespace {

// Size given to the packets the harness sends, so bytes in flight read directly as packet counts.
// Congestion windows are checked in multiples of 1460 instead.
constexpr QuicByteCount kBytes = 1000;
using Mode = QuicSentPacketManager::RetransmissionTimeoutMode;

// Plays the part of the connection around one manager. The clock, counters and visitor are
// declared before manager_, which is given their addresses, so they are destroyed after it. The
// constructor installs the visitor, and the manager accepts no second one.
class SentManagerHarness {
 public:
  explicit SentManagerHarness(Perspective perspective = IS_CLIENT,
                              CongestionControlType type = kCubic)
      : manager_(perspective, &clock_, &stats_, type, kNack, false) {
    manager_.SetNetworkChangeVisitor(&visitor_);
  }

  QuicSentPacketManager& m() { return manager_; }
  FakeClock& clock() { return clock_; }
  const QuicConnectionStats& stats() const { return stats_; }
  const RecordingNetworkChangeVisitor& visitor() const { return visitor_; }
  // The number the next Send will use. Tests that call OnPacketSent themselves do not move it, so
  // they must add their own offset when they send several packets.
  QuicPacketNumber next() const { return next_; }

  // Sends |count| new packets of |kind|; returns the first number.
  QuicPacketNumber Send(int count = 1, PacketKind kind = PacketKind::kData,
                        EncryptionLevel level = ENCRYPTION_NONE) {
    const QuicPacketNumber first = next_;
    for (int i = 0; i < count; ++i) {
      SerializedPacket packet = MakePacket(next_++, kind, level);
      // 0 as the original number marks a new packet. The manager takes over the frames and clears
      // the pointer, so there is nothing to free here.
      manager_.OnPacketSent(&packet, 0, clock_.Now(), kBytes, NOT_RETRANSMISSION,
                            kind == PacketKind::kAckOnly ? NO_RETRANSMITTABLE_DATA
                                                         : HAS_RETRANSMITTABLE_DATA);
      EXPECT_EQ(nullptr, packet.retransmittable_frames);
    }
    return first;
  }
  // Re-sends every pending retransmission, as the connection drains them.
  std::vector<QuicPacketNumber> RetransmitPending() {
    std::vector<QuicPacketNumber> old_numbers;
    // The loop ends because sending with the old number takes that entry out of the pending map.
    while (manager_.HasPendingRetransmissions()) {
      const QuicSentPacketManager::PendingRetransmission pending =
          manager_.NextPendingRetransmission();
      old_numbers.push_back(pending.packet_number);
      // Built without frames of its own: the frames of the old transmission pass to the new number
      // when it is recorded.
      SerializedPacket packet = MakePacket(next_++, PacketKind::kAckOnly);
      manager_.OnPacketSent(&packet, pending.packet_number, clock_.Now(), kBytes,
                            pending.transmission_type, HAS_RETRANSMITTABLE_DATA);
    }
    return old_numbers;
  }
  void Ack(QuicPacketNumber largest, const std::vector<QuicPacketNumber>& missing = {},
           QuicTime::Delta ack_delay = QuicTime::Delta::Zero()) {
    manager_.OnAckFrame(MakeAck(largest, missing, ack_delay), clock_.Now(), 9, 1);
  }
  // Acks everything up to |largest| except |missing|, after |rtt_ms|.
  void AckAfter(int64_t rtt_ms, QuicPacketNumber largest,
                const std::vector<QuicPacketNumber>& missing = {}) {
    clock_.AdvanceMs(rtt_ms);
    Ack(largest, missing);
  }
  // Moves the clock to the alarm and fires it.
  void FireAlarm() {
    // A deadline already in the past fires at once, with the clock left where it is. A failed
    // assertion leaves this helper but not the calling test, which goes on.
    const QuicTime deadline = manager_.GetRetransmissionAlarmTime();
    ASSERT_TRUE(deadline.IsInitialized());
    if (deadline > clock_.Now()) clock_.AdvanceTime(deadline.Subtract(clock_.Now()));
    manager_.OnRetransmissionTimeout();
  }
  // One packet acked after |srtt_ms|: a first RTT sample of exactly that.
  void EstablishRtt(int64_t srtt_ms) {
    // Uses up a packet number, so a test that starts with this sends its next packet as 2. It has
    // to come before other samples, because a later one would be blended into the average.
    const QuicPacketNumber n = Send();
    AckAfter(srtt_ms, n);
    ASSERT_EQ(Ms(srtt_ms), manager_.GetRttStats()->smoothed_rtt());
  }

 private:
  FakeClock clock_;
  QuicConnectionStats stats_;
  RecordingNetworkChangeVisitor visitor_;
  QuicSentPacketManager manager_;
  QuicPacketNumber next_ = 1;
};

TEST(QuicSentPacketManagerTest, FreshManager) {
  SentManagerHarness h;
  EXPECT_EQ(20u * 1460, h.m().GetCongestionWindow());
  EXPECT_EQ(20u, h.m().GetCongestionWindowInPackets(1460));
  EXPECT_FALSE(h.m().HasUnackedPackets());
  EXPECT_FALSE(h.m().GetRetransmissionAlarmTime().IsInitialized());
  EXPECT_EQ(Ms(16), h.m().DelayedAckTime());
  EXPECT_EQ(Ms(8), h.m().DelayedAckTimeLayerTwo());
  EXPECT_TRUE(h.m().TimeUntilSend(h.clock().Now(), HAS_RETRANSMITTABLE_DATA).IsZero());
  // Pacing comes with SetFromConfig, which wraps the sender.
  EXPECT_FALSE(h.m().using_pacing());
}

TEST(QuicSentPacketManagerTest, AckGivesRttSampleAndTellsVisitor) {
  SentManagerHarness h;
  h.Send(2);
  h.clock().AdvanceMs(60);
  // 60 ms have passed and the peer held the ACK for 10, so the sample is 50 ms; the minimum keeps
  // the uncorrected 60. Packet 1 has one nack and stays outstanding.
  h.Ack(2, {1}, Ms(10));
  EXPECT_EQ(Ms(50), h.m().GetRttStats()->latest_rtt());
  EXPECT_EQ(Ms(60), h.m().GetRttStats()->min_rtt());
  EXPECT_EQ(1, h.visitor().rtt_changes);
  EXPECT_EQ(1, h.visitor().congestion_window_changes);
  EXPECT_EQ(1u, h.m().least_packet_awaited_by_peer());
  EXPECT_EQ(2u, h.m().largest_observed());
  // An ACK whose largest observed is no longer tracked: no sample, the
  // rest is processed.
  h.clock().AdvanceMs(10);
  // 2 was settled by the first ACK, so the sample of 50 ms stays, but 1 is acked now and the least
  // awaited number moves to 3.
  h.Ack(2);
  EXPECT_EQ(Ms(50), h.m().GetRttStats()->latest_rtt());
  EXPECT_EQ(3u, h.m().least_packet_awaited_by_peer());
  EXPECT_FALSE(h.m().HasUnackedPackets());
}

TEST(QuicSentPacketManagerTest, NackCountsFromMissingPackets) {
  struct Row {
    QuicPacketNumber largest;
    QuicPacketCount min_nacks_of_7;
  };
  // 10 - 7 = 3 nacks; with 7 itself the largest observed (truncated) 1.
  for (const Row& row : std::vector<Row>{{10, 3}, {8, 1}, {7, 1}}) {
    SCOPED_TRACE(row.largest);
    SentManagerHarness h;
    h.Send(10);
    h.clock().AdvanceMs(10);
    h.Ack(row.largest, {7});
    EXPECT_GE(h.m().unacked_packets().GetTransmissionInfo(7).nack_count, row.min_nacks_of_7);
  }
}

TEST(QuicSentPacketManagerTest, ThreeNacksLoseAndRetransmit) {
  SentManagerHarness h;
  h.Send(10);
  h.clock().AdvanceMs(100);
  // 10 - 3 gives 7 nacks, over the three needed, so 3 is lost at once and resent as 11, which then
  // holds the frames. The window falls from 29200 to 24820 bytes.
  h.Ack(10, {3});
  EXPECT_EQ(1u, h.stats().packets_lost);
  EXPECT_EQ(std::vector<QuicPacketNumber>{3}, h.RetransmitPending());
  EXPECT_FALSE(h.m().HasRetransmittableFrames(3));
  EXPECT_TRUE(h.m().HasRetransmittableFrames(11));
  // The loss cut the window: 17 packets.
  EXPECT_EQ(17u * 1460, h.m().GetCongestionWindow());
  EXPECT_TRUE(h.m().InRecovery());
}

TEST(QuicSentPacketManagerTest, AckOfOldTransmissionIsSpurious) {
  SentManagerHarness h;
  h.Send(2);
  h.clock().AdvanceMs(100);
  h.Ack(2, {1});
  // Not lost yet (one nack, recent): fire the early-retransmit timer.
  ASSERT_EQ(Mode::LOSS_MODE, h.m().GetRetransmissionMode());
  h.FireAlarm();
  ASSERT_EQ(std::vector<QuicPacketNumber>{1}, h.RetransmitPending());  // as 3
  h.clock().AdvanceMs(1);
  // With nothing listed as missing, this covers 1 as well as its copy 3, so the 1000 bytes of the
  // copy count as spurious and neither number stays tracked.
  h.Ack(3, {});  // acks the old 1 as well
  EXPECT_EQ(1u, h.stats().packets_spuriously_retransmitted);
  EXPECT_EQ(kBytes, h.stats().bytes_spuriously_retransmitted);
  EXPECT_FALSE(h.m().HasPendingRetransmissions());
  EXPECT_FALSE(h.m().HasUnackedPackets());
}

TEST(QuicSentPacketManagerTest, LateAckOfALostPacketClearsItsPendingRetransmission) {
  SentManagerHarness h;
  h.Send(10);
  h.clock().AdvanceMs(100);
  // 8 nacks make 2 lost and queue it, but the test does not send it. The second ACK, which no
  // longer lists 2 as missing, must clear the queue entry, or data the peer already has would go
  // out again.
  h.Ack(10, {2});
  ASSERT_EQ(1u, h.m().pending_retransmission_count());
  // The peer had it after all.
  h.Ack(10);
  EXPECT_FALSE(h.m().HasPendingRetransmissions());
  EXPECT_FALSE(h.m().HasRetransmittableFrames(2));
}

TEST(QuicSentPacketManagerTest, RetransmissionNotPendingStillRecordsThePacket) {
  SentManagerHarness h;
  h.Send(2);
  SerializedPacket packet = MakePacket(3, PacketKind::kAckOnly);
  ScopedLogCapture log;
  // 1 was not marked for retransmission. The error is logged, yet 3 is recorded and takes the
  // frames of 1; since 1 stays in flight, the total is three packets.
  h.m().OnPacketSent(&packet, 1, h.clock().Now(), kBytes, LOSS_RETRANSMISSION,
                     HAS_RETRANSMITTABLE_DATA);
  EXPECT_TRUE(log.Contains("Client: Expected packet number to be in "
                           "pending_retransmissions_.  packet_number: 1"));
  EXPECT_TRUE(h.m().IsUnacked(3));
  EXPECT_TRUE(h.m().HasRetransmittableFrames(3));
  EXPECT_EQ(3 * kBytes, h.m().bytes_in_flight());
}

// A packet without retransmittable frames and out of flight (an MTU probe)
// still tells its notifier when the ACK naming it arrives.
TEST(QuicSentPacketManagerTest, AckOfAPacketOutOfFlightReachesItsNotifier) {
  SentManagerHarness h;
  h.Send(2);
  RecordingAckDelegate* delegate = RecordingAckDelegate::Create();
  delegate->AddRef();
  QuicAckNotifier* notifier = new QuicAckNotifier(delegate);
  SerializedPacket probe = MakePacket(h.next(), PacketKind::kAckOnly);
  AttachNotifier(&probe, notifier);
  // Registers the notifier under number 3 before the packet is sent, so that the ACK of 3 can find
  // it.
  h.m().OnPacketSerialized(&probe);
  h.m().OnPacketSent(&probe, 0, h.clock().Now(), kBytes, NOT_RETRANSMISSION,
                     NO_RETRANSMITTABLE_DATA);
  h.Ack(3);
  EXPECT_EQ(1u, delegate->notifications.size());
  delegate->Release();
}

TEST(QuicSentPacketManagerTest, TruncatedAckIsAnOrdinaryAck) {
  SentManagerHarness h;
  h.Send(5);
  h.clock().AdvanceMs(30);
  QuicAckFrame ack = MakeAck(5, {4});
  ack.is_truncated = true;
  h.m().OnAckFrame(ack, h.clock().Now(), 9, 1);
  EXPECT_EQ(Ms(30), h.m().GetRttStats()->smoothed_rtt());
  EXPECT_EQ(kBytes, h.m().bytes_in_flight());  // 4, waiting for early retransmit
  EXPECT_EQ(4u, h.m().least_packet_awaited_by_peer());
  EXPECT_FALSE(h.m().IsUnacked(3));
}

TEST(QuicSentPacketManagerTest, RetransmitUnackedPackets) {
  for (TransmissionType type : {ALL_UNACKED_RETRANSMISSION, ALL_INITIAL_RETRANSMISSION}) {
    SCOPED_TRACE(type);
    SentManagerHarness h;
    h.Send(1, PacketKind::kData, ENCRYPTION_NONE);
    h.Send(1, PacketKind::kData, ENCRYPTION_INITIAL);
    h.Send(1, PacketKind::kAckOnly);
    // The ACK-only packet 3 has no frames and is queued by neither type.
    // ALL_INITIAL_RETRANSMISSION picks just the packet sent at ENCRYPTION_INITIAL.
    h.m().RetransmitUnackedPackets(type);
    const std::vector<QuicPacketNumber> expected =
        type == ALL_UNACKED_RETRANSMISSION ? std::vector<QuicPacketNumber>{1, 2}
                                           : std::vector<QuicPacketNumber>{2};
    EXPECT_EQ(expected, h.RetransmitPending());
    // The old copies can no longer be acked usefully.
    EXPECT_FALSE(h.m().IsUnacked(2));
  }
}

TEST(QuicSentPacketManagerTest, DropUnencryptedPackets) {
  SentManagerHarness h;
  h.Send(1, PacketKind::kData, ENCRYPTION_NONE);
  h.Send(1, PacketKind::kData, ENCRYPTION_INITIAL);
  h.m().RetransmitUnackedPackets(ALL_UNACKED_RETRANSMISSION);
  // Packet 1 leaves the pending map along with its frames; 2, sent with initial encryption, stays
  // queued.
  h.m().DropUnencryptedPackets();
  EXPECT_EQ(1u, h.m().pending_retransmission_count());
  EXPECT_EQ(2u, h.m().NextPendingRetransmission().packet_number);
  EXPECT_FALSE(h.m().HasRetransmittableFrames(1));
}

TEST(QuicSentPacketManagerTest, CancelRetransmissionsForStream) {
  SentManagerHarness h;
  h.Send(3);  // stream 3
  h.Send(1, PacketKind::kCrypto);
  h.m().RetransmitUnackedPackets(ALL_UNACKED_RETRANSMISSION);
  // Packets 1 to 3 carry data of stream 3 alone, so their queue entries go. The crypto packet 4
  // belongs to another stream and remains.
  h.m().CancelRetransmissionsForStream(3);
  EXPECT_EQ(1u, h.m().pending_retransmission_count());
  EXPECT_EQ(4u, h.m().NextPendingRetransmission().packet_number);
}

TEST(QuicSentPacketManagerTest, CryptoPacketsAreRetransmittedFirst) {
  SentManagerHarness h;
  h.Send(2);
  h.Send(1, PacketKind::kCrypto);
  h.Send(1);
  h.m().RetransmitUnackedPackets(ALL_UNACKED_RETRANSMISSION);
  // The crypto packet overtakes the older data; the data packets keep their number order.
  EXPECT_EQ((std::vector<QuicPacketNumber>{3, 1, 2, 4}), h.RetransmitPending());
}

TEST(QuicSentPacketManagerTest, LossesDuringRtoReachTheSenderOnlyWithNrto) {
  for (bool nrto : {false, true}) {
    SCOPED_TRACE(nrto);
    SentManagerHarness h;
    if (nrto) {
      QuicConfig config;
      config.SetConnectionOptionsToSend({kNRTO});
      h.m().SetFromConfig(config);
    }
    h.EstablishRtt(100);
    h.Send(20);
    h.FireAlarm();  // TLP
    // New data uses up the probe the alarm allowed. Packets 2 to 21 are the originals, this one is
    // 22 and the next probe is 23.
    h.Send(1);
    h.FireAlarm();  // TLP
    h.Send(1);
    h.FireAlarm();  // RTO
    ASSERT_EQ(1u, h.m().consecutive_rto_count());
    h.RetransmitPending();
    const QuicByteCount window = h.m().GetCongestionWindow();
    // Acks an original (so the RTO was spurious) and reports 3 lost.
    h.m().OnAckFrame(MakeAck(22, {3}), h.clock().Now(), 9, 1);
    EXPECT_EQ(nrto, h.m().GetCongestionWindow() < window);
  }
}

TEST(QuicSentPacketManagerTest, NumOpenStreamsOnlyWithNcon) {
  for (bool ncon : {false, true}) {
    SCOPED_TRACE(ncon);
    SentManagerHarness h(IS_SERVER);
    QuicConfig config;
    if (ncon) config.SetInitialReceivedConnectionOptions({kNCON});
    h.m().SetFromConfig(config);
    // The unchecked casts hold because SetFromConfig has wrapped a packet-counting cubic sender in
    // a pacing sender.
    const auto* pacing = static_cast<const PacingSender*>(h.m().send_algorithm());
    const auto* sender = static_cast<const TcpCubicSender*>(pacing->sender());
    h.m().SetNumOpenStreams(9);
    // With kNCON the stream count is held between 1 and 5, so 9 gives 5, 0 gives 1 and 3 passes
    // through. Without it the sender stays at 2.
    EXPECT_EQ(ncon ? 5 : 2, sender->num_connections());
    h.m().SetNumOpenStreams(0);
    EXPECT_EQ(ncon ? 1 : 2, sender->num_connections());
    h.m().SetNumOpenStreams(3);
    EXPECT_EQ(ncon ? 3 : 2, sender->num_connections());
  }
}

TEST(QuicSentPacketManagerDeathTest, SecondNetworkChangeVisitorIsAnInvariant) {
  SentManagerHarness h;
  RecordingNetworkChangeVisitor other;
  // The harness constructor has already installed a visitor.
  EXPECT_DEATH(h.m().SetNetworkChangeVisitor(&other),
               "Check failed: network_change_visitor_ == nullptr");
}

TEST(QuicSentPacketManagerDeathTest, EmptyPendingMapIsAnInvariant) {
  SentManagerHarness h;
  // A packet in flight is not a pending retransmission until a loss, a timer or a request queues
  // it.
  h.Send(1);
  EXPECT_DEATH(h.m().NextPendingRetransmission(),
               "Unexpected call to PendingRetransmissions\\(\\) with empty pending "
               "retransmission list. Corrupted memory usage imminent.");
}

// --- Retransmission alarm -------------------------------------------------

TEST(QuicSentPacketManagerAlarmTest, ModeChoice) {
  struct Row {
    const char* name;
    bool crypto_in_flight;
    bool handshake_confirmed;
    bool loss_timeout;
    bool ntlp;
    bool only_ack_packets;
    Mode expected;
  };
  // Handshake mode wins over a loss timer until the handshake is confirmed. After that the loss
  // timer is next, then tail loss probes, and an RTO is what remains when probes are switched off
  // or no packet has frames to resend.
  const std::vector<Row> rows = {
      {"handshake overrides loss", true, false, true, false, false, Mode::HANDSHAKE_MODE},
      {"confirmed: loss", true, true, true, false, false, Mode::LOSS_MODE},
      {"tlp", false, false, false, false, false, Mode::TLP_MODE},
      {"ntlp gives rto", false, false, false, true, false, Mode::RTO_MODE},
      {"nothing retransmittable", false, false, false, false, true, Mode::RTO_MODE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SentManagerHarness h;
    if (row.ntlp) {
      QuicConfig config;
      config.SetConnectionOptionsToSend({kNTLP});
      h.m().SetFromConfig(config);
    }
    if (row.handshake_confirmed) h.m().set_handshake_confirmed();
    std::vector<QuicPacketNumber> missing;
    if (row.crypto_in_flight) missing.push_back(h.Send(1, PacketKind::kCrypto));
    if (row.loss_timeout) {
      // Two packets are sent and the first is reported missing. With the crypto packet 1 also
      // missing, the nacks are 2 and 1, short of the three that would declare a loss, so a timer
      // is set instead.
      missing.push_back(h.Send(2));
      h.clock().AdvanceMs(100);
      h.Ack(h.next() - 1, missing);  // early retransmit timer for the oldest
      ASSERT_TRUE(h.m().loss_algorithm()->GetLossTimeout().IsInitialized());
    }
    h.Send(1, row.only_ack_packets ? PacketKind::kAckOnly : PacketKind::kData);
    if (row.only_ack_packets) {
      // An ack-only packet is not in flight; make one that is.
      SerializedPacket fec = MakePacket(h.next(), PacketKind::kAckOnly);
      // An FEC packet counts as in flight but has no frames here, so a probe would have nothing to
      // resend.
      fec.is_fec_packet = true;
      h.m().OnPacketSent(&fec, 0, h.clock().Now(), kBytes, NOT_RETRANSMISSION,
                         NO_RETRANSMITTABLE_DATA);
    }
    EXPECT_EQ(row.expected, h.m().GetRetransmissionMode());
  }
}

TEST(QuicSentPacketManagerAlarmTest, RtoDelayFloorsBackOffAndCap) {
  // No estimate yet: 500 ms.
  SentManagerHarness fresh;
  EXPECT_EQ(Ms(500), fresh.m().GetRetransmissionDelay());
  // srtt 50 ms gives 150 ms, raised to the 200 ms floor, then doubling.
  SentManagerHarness h;
  QuicConfig config;
  // Without probes, each alarm in the loop below is an RTO and the count rises by one per round.
  config.SetConnectionOptionsToSend({kNTLP});
  h.m().SetFromConfig(config);
  h.EstablishRtt(50);
  EXPECT_EQ(Ms(200), h.m().GetRetransmissionDelay());
  h.Send(1);
  for (QuicPacketCount rto = 1; rto <= 12; ++rto) {
    const QuicTime sent = h.m().unacked_packets().GetLastPacketSentTime();
    const QuicTime::Delta delay = h.m().GetRetransmissionDelay();
    EXPECT_EQ(sent.Add(delay), h.m().GetRetransmissionAlarmTime());
    h.FireAlarm();
    ASSERT_EQ(rto, h.m().consecutive_rto_count());
    h.RetransmitPending();
    // The first RTO gives 400 ms and the eighth 51200; the ninth would be 102400 and is cut to
    // 60000. The shift stops growing at 10.
    const int64_t expected_ms =
        std::min<int64_t>(int64_t{200} << std::min<QuicPacketCount>(rto, 10), 60000);
    EXPECT_EQ(Ms(expected_ms), h.m().GetRetransmissionDelay()) << rto;
  }
}

TEST(QuicSentPacketManagerAlarmTest, TailLossProbeAndCryptoDelays) {
  struct Row {
    int64_t srtt_ms;  // 0: no estimate (the 100 ms initial RTT)
    int packets_in_flight;
    bool half_rtt;
    // A lone packet waits for 2 x srtt or 1.5 x srtt + 100 ms, whichever is longer. With two in
    // flight it is 2 x srtt, at least 10 ms. The half-RTT option replaces both forms: srtt 10
    // gives 5, raised to 10 ms, where a lone packet would otherwise wait 115.
    int64_t tlp_us;
    // 1.5 x srtt with a floor of 10 ms: 300 gives 450, while 3 gives 4.5 and is raised to 10.
    int64_t crypto_ms;
  };
  const std::vector<Row> rows = {
      {50, 1, false, 175000, 75},    // max(100, 75 + 100) ms
      {300, 1, false, 600000, 450},  // max(600, 550) ms
      {50, 2, false, 100000, 75},    // max(10, 2 x 50) ms
      {3, 2, false, 10000, 10},      // 10 ms floor both ways
      {50, 2, true, 25000, 75},      // half RTT for the first probe
      {10, 1, true, 10000, 15},
      {0, 2, false, 200000, 150},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.srtt_ms << "/" << row.packets_in_flight);
    SentManagerHarness h;
    if (row.half_rtt) {
      QuicConfig config;
      config.SetConnectionOptionsToSend({kTLPR});
      h.m().SetFromConfig(config);
    }
    // The sample packet is acked before the next send, so the number in flight is exactly the
    // row's.
    if (row.srtt_ms > 0) h.EstablishRtt(row.srtt_ms);
    h.Send(row.packets_in_flight);
    EXPECT_EQ(Us(row.tlp_us), h.m().GetTailLossProbeDelay());
    EXPECT_EQ(Ms(row.crypto_ms), h.m().GetCryptoRetransmissionDelay());
    EXPECT_EQ(h.m().unacked_packets().GetLastPacketSentTime().Add(Us(row.tlp_us)),
              h.m().GetRetransmissionAlarmTime());
  }
}

TEST(QuicSentPacketManagerAlarmTest, HandshakeAlarmBacksOffAndMarksCryptoPackets) {
  SentManagerHarness h;
  h.EstablishRtt(50);
  h.Send(1, PacketKind::kCrypto);
  h.Send(1, PacketKind::kData);
  h.Send(1, PacketKind::kCrypto);
  for (int64_t expected_ms : {75, 150, 300}) {
    // The delay runs from the last send, which is the present time in each round because the
    // copies go out at the moment the alarm fires.
    EXPECT_EQ(h.clock().Now().Add(Ms(expected_ms)), h.m().GetRetransmissionAlarmTime());
    h.FireAlarm();
    EXPECT_EQ(2u, h.m().pending_timer_transmission_count());
    // Until the queued copies are sent there is no alarm to set.
    EXPECT_FALSE(h.m().GetRetransmissionAlarmTime().IsInitialized());
    const std::vector<QuicPacketNumber> resent = h.RetransmitPending();
    EXPECT_EQ(2u, resent.size());
  }
  // Counts alarms, not packets: three alarms sent six copies. Older copies leave the flight as new
  // ones are queued.
  EXPECT_EQ(3u, h.stats().crypto_retransmit_count);
  EXPECT_EQ(3 * kBytes, h.m().bytes_in_flight());  // the data and the latest two copies
}

TEST(QuicSentPacketManagerAlarmTest, TwoProbesThenRtoAndRtoMarksAtMostTwo) {
  SentManagerHarness h;
  h.EstablishRtt(100);
  h.Send(5);
  EXPECT_EQ(Mode::TLP_MODE, h.m().GetRetransmissionMode());
  h.FireAlarm();
  EXPECT_EQ(1u, h.m().pending_timer_transmission_count());
  EXPECT_TRUE(h.m().TimeUntilSend(h.clock().Now(), HAS_RETRANSMITTABLE_DATA).IsZero());
  // The probe alarm grants one transmission, and this call queues the oldest packet with frames
  // for it. Packet 2 goes out again as 7.
  EXPECT_TRUE(h.m().RetransmitOldestPacket());
  EXPECT_EQ(std::vector<QuicPacketNumber>{2}, h.RetransmitPending());  // TLP copy of 2
  EXPECT_FALSE(h.m().RetransmitOldestPacket());  // no timer transmission pending
  EXPECT_EQ(Mode::TLP_MODE, h.m().GetRetransmissionMode());
  h.FireAlarm();
  h.Send(1);  // the second probe is new data
  EXPECT_EQ(Mode::RTO_MODE, h.m().GetRetransmissionMode());
  EXPECT_EQ(2u, h.stats().tlp_count);

  const QuicByteCount in_flight = h.m().bytes_in_flight();
  h.FireAlarm();
  EXPECT_EQ(1u, h.stats().rto_count);
  EXPECT_EQ(2u, h.m().pending_timer_transmission_count());
  // The first two with frames (3 and 4: 2 handed its frames to its probe
  // copy), still in flight.
  EXPECT_EQ((std::vector<QuicPacketNumber>{3, 4}), h.RetransmitPending());
  // An RTO does not take the originals out of flight, so the copies add to the total, unlike with
  // the handshake alarm.
  EXPECT_EQ(in_flight + 2 * kBytes, h.m().bytes_in_flight());
  // The copies are 9 and 10 and next() is 11, so the mark is 9. After the second RTO next() is 13
  // and the mark is still 9.
  EXPECT_EQ(h.next() - 2, h.m().first_rto_transmission());
  // A second RTO of the same run keeps the first transmission mark.
  h.FireAlarm();
  h.RetransmitPending();
  EXPECT_EQ(2u, h.m().consecutive_rto_count());
  EXPECT_EQ(h.next() - 4, h.m().first_rto_transmission());
}

TEST(QuicSentPacketManagerAlarmTest, NtlpGivesAnRtoFirst) {
  SentManagerHarness h;
  QuicConfig config;
  config.SetConnectionOptionsToSend({kNTLP});
  h.m().SetFromConfig(config);
  h.Send(3);
  // With kNTLP the probe limit is 0, so the first alarm is already an RTO.
  h.FireAlarm();
  EXPECT_EQ(0u, h.stats().tlp_count);
  EXPECT_EQ(1u, h.stats().rto_count);
}

TEST(QuicSentPacketManagerAlarmTest, ConfirmedRtoCollapsesWindowSpuriousOneExpiresRtt) {
  for (bool spurious : {false, true}) {
    SCOPED_TRACE(spurious);
    SentManagerHarness h;
    QuicConfig config;
    config.SetConnectionOptionsToSend({kNTLP});
    h.m().SetFromConfig(config);
    h.EstablishRtt(100);
    const QuicPacketNumber first = h.Send(10);
    h.FireAlarm();  // RTO
    h.RetransmitPending();
    const QuicByteCount window = h.m().GetCongestionWindow();
    const QuicTime::Delta smoothed = h.m().GetRttStats()->smoothed_rtt();
    h.clock().AdvanceMs(spurious ? 10 : 900);
    if (spurious) {
      // Acks an original, sent before the RTO: the RTO was spurious.
      h.Ack(first + 1, {first});
      EXPECT_EQ(window, h.m().GetCongestionWindow());
      // The late sample widened the estimate up to itself.
      EXPECT_GT(h.m().GetRttStats()->latest_rtt(), smoothed);
      EXPECT_EQ(h.m().GetRttStats()->latest_rtt(), h.m().GetRttStats()->smoothed_rtt());
    } else {
      // The largest number acked is a copy sent by the RTO, and the two originals it replaced are
      // reported missing. That confirms the timeout and cuts the window to two packets, 2920
      // bytes.
      h.Ack(h.next() - 1, {first, first + 1});
      EXPECT_EQ(2u * 1460, h.m().GetCongestionWindow());
    }
    // Either outcome ends the run of RTOs, so the back-off starts afresh.
    EXPECT_EQ(0u, h.m().consecutive_rto_count());
  }
}

// --- Configuration ----------------------------------------------------------

// A peer hello carrying the values a test wants received.
QuicConfig ConfigWithReceived(uint32_t irtt, uint32_t srbf, const QuicTagVector& options) {
  // A zero irtt or srbf and an empty option list leave the tag out of the hello, so a zero cannot
  // be sent as a value. The hello is processed as a client's, which makes the result a config for
  // the server side.
  CryptoHandshakeMessage hello;
  hello.SetTag(kCHLO);
  hello.SetValue(kICSL, uint32_t{30});
  hello.SetValue(kMSPC, uint32_t{100});
  if (irtt != 0) hello.SetValue(kIRTT, irtt);
  if (srbf != 0) hello.SetValue(kSRBF, srbf);
  if (!options.empty()) hello.SetVector(kCOPT, options);
  QuicConfig config;
  std::string details;
  EXPECT_EQ(QUIC_NO_ERROR, config.ProcessPeerHello(hello, CLIENT, &details)) << details;
  return config;
}

TEST(QuicSentPacketManagerConfigTest, InitialRttIsClamped) {
  struct Row {
    uint32_t received, to_send;
    int64_t expected_us;
  };
  // Received values are held between 10000 and 15000000 us. The last row is the largest 32-bit
  // value, which would come out at the lower end if it were read as a signed number.
  const std::vector<Row> rows = {
      {5000, 0, 10000}, {20000000, 0, 15000000}, {50000, 0, 50000},
      {0, 70000, 70000},  // nothing received: the value to send
      {0, 0, 100000},     // neither: the default stays
      {4294967295u, 0, 15000000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.received);
    SentManagerHarness h(IS_SERVER);
    QuicConfig config = ConfigWithReceived(row.received, 0, {});
    if (row.to_send != 0) config.SetInitialRoundTripTimeUsToSend(row.to_send);
    h.m().SetFromConfig(config);
    EXPECT_EQ(row.expected_us, h.m().GetRttStats()->initial_rtt_us());
  }
}

TEST(QuicSentPacketManagerConfigTest, SenderLossAndWindowOptions) {
  struct Row {
    const char* name;
    QuicTagVector options;
    uint32_t srbf;
    CongestionControlType type;
    LossDetectionType loss;
    // Looked at for rows with a receive buffer. 8000 is raised to 16384 bytes, and 9830 is six
    // tenths of that, rounded down; six tenths of 1000000 would be 600000 and is cut to 292000,
    // which is 200 x 1460.
    QuicByteCount max_window;  // in bytes as the sender counts it; 0: default
  };
  const std::vector<Row> rows = {
      {"none", {}, 0, kCubic, kNack, 0},
      {"reno and byte", {kRENO, kBYTE}, 0, kRenoBytes, kNack, 0},
      {"reno", {kRENO}, 0, kReno, kNack, 0},
      {"byte", {kBYTE}, 0, kCubicBytes, kNack, 0},
      {"bbr ignored", {kTBBR}, 0, kCubic, kNack, 0},
      {"time", {kTIME}, 0, kCubic, kTime, 0},
      {"small buffer", {kBYTE}, 8000, kCubicBytes, kNack, 9830},
      {"large buffer", {kBYTE}, 1000000, kCubicBytes, kNack, 292000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SentManagerHarness h(IS_SERVER);
    h.m().SetFromConfig(ConfigWithReceived(0, row.srbf, row.options));
    const auto* pacing = dynamic_cast<const PacingSender*>(h.m().send_algorithm());
    ASSERT_NE(nullptr, pacing);
    EXPECT_EQ(nullptr, dynamic_cast<const PacingSender*>(pacing->sender()));  // wrapped once
    EXPECT_EQ(row.type, h.m().send_algorithm()->GetCongestionControlType());
    EXPECT_EQ(row.loss, h.m().loss_algorithm()->GetLossDetectionType());
    if (row.srbf != 0) {
      EXPECT_EQ(std::max<uint32_t>(16384, row.srbf), h.m().receive_buffer_bytes());
      // Both rows with a buffer also carry kBYTE; a row without it would make this cast wrong.
      const auto* sender = static_cast<const TcpCubicBytesSender*>(pacing->sender());
      EXPECT_EQ(row.max_window, sender->max_congestion_window());
    }
    EXPECT_GE(h.visitor().congestion_window_changes, 1);
    // Applying it again neither unwraps nor double-wraps.
    h.m().SetFromConfig(ConfigWithReceived(0, row.srbf, row.options));
    pacing = dynamic_cast<const PacingSender*>(h.m().send_algorithm());
    ASSERT_NE(nullptr, pacing);
    EXPECT_EQ(nullptr, dynamic_cast<const PacingSender*>(pacing->sender()));
  }
}

TEST(QuicSentPacketManagerConfigTest, PacketSenderWindowFromReceiveBuffer) {
  SentManagerHarness h(IS_SERVER);
  // Without kBYTE the limit is kept in whole packets, so the fraction of 201.1 is dropped.
  h.m().SetFromConfig(ConfigWithReceived(0, 1000000, {}));
  const auto* pacing = static_cast<const PacingSender*>(h.m().send_algorithm());
  // 292000 bytes in 1452-byte packets.
  EXPECT_EQ(201u, static_cast<const TcpCubicSender*>(pacing->sender())->max_congestion_window());
}

TEST(QuicSentPacketManagerConfigTest, ClientReadsTheOptionsItSends) {
  SentManagerHarness client(IS_CLIENT);
  QuicConfig config;
  config.SetConnectionOptionsToSend({k1CON, kNTLP});
  client.m().SetFromConfig(config);
  EXPECT_EQ(0u, client.m().max_tail_loss_probes());
  const auto* pacing = static_cast<const PacingSender*>(client.m().send_algorithm());
  EXPECT_EQ(1, static_cast<const TcpCubicSender*>(pacing->sender())->num_connections());
  // A server looks at what it received instead.
  SentManagerHarness server(IS_SERVER);
  // The received list is empty here, so the limit of two probes stays, although the same config
  // switched them off for the client.
  server.m().SetFromConfig(config);
  EXPECT_EQ(2u, server.m().max_tail_loss_probes());
}

TEST(QuicSentPacketManagerConfigTest, CachedNetworkParameters) {
  SentManagerHarness h;
  CachedNetworkParameters params;
  params.bandwidth_estimate_bytes_per_second = 1000;
  params.min_rtt_ms = 5;
  params.has_min_rtt_ms = true;
  h.m().ApplyCachedNetworkParams(params, false);
  EXPECT_EQ(10000, h.m().GetRttStats()->initial_rtt_us());  // 5 ms raised to 10 ms
  // 1000 bytes per second over 10 ms come to 10 bytes, so the window is not this product but a
  // lower limit of ten packets.
  EXPECT_EQ(10u * 1460, h.m().GetCongestionWindow());
}

// --- Packet-number reset ------------------------------------------------------

TEST(QuicSentPacketManagerResetTest, ResetLeavesNothingStale) {
  SentManagerHarness h;
  bool delegate_destroyed = false;
  // The test takes no reference of its own, so the flag shows that the reset freed the notifier.
  RecordingAckDelegate* delegate = RecordingAckDelegate::Create(&delegate_destroyed);
  QuicAckNotifier* notifier = new QuicAckNotifier(delegate);
  h.EstablishRtt(50);
  // 10 packets in flight, 3 of them crypto, one carrying a notifier.
  for (int i = 0; i < 10; ++i) {
    // These sends bypass the harness, so next() stays at 2 and the ten packets are 2 to 11.
    SerializedPacket packet =
        MakePacket(h.next() + i, i < 3 ? PacketKind::kCrypto : PacketKind::kData);
    if (i == 5) {
      AttachNotifier(&packet, notifier);
      h.m().OnPacketSerialized(&packet);
    }
    h.m().OnPacketSent(&packet, 0, h.clock().Now(), kBytes, NOT_RETRANSMISSION,
                       HAS_RETRANSMITTABLE_DATA);
  }
  const QuicPacketNumber n = h.next() + 9;  // the last sent
  // The handshake alarm queues the crypto packets: pending retransmissions
  // and timer transmissions, not yet sent.
  h.FireAlarm();
  ASSERT_EQ(3u, h.m().pending_retransmission_count());
  ASSERT_EQ(3u, h.m().pending_timer_transmission_count());
  ASSERT_TRUE(h.m().HasPendingCryptoPackets());
  // The three crypto packets left the flight when the alarm queued them, which leaves seven.
  ASSERT_EQ(7 * kBytes, h.m().bytes_in_flight());
  const QuicTime stale_alarm = h.clock().Now().Add(Ms(500));

  // n + 1 is the first number of the new range, so the largest sent reads n afterwards.
  h.m().ResetPacketNumber(n + 1);
  EXPECT_EQ(0u, h.m().bytes_in_flight());
  EXPECT_FALSE(h.m().HasPendingCryptoPackets());
  EXPECT_FALSE(h.m().HasPendingRetransmissions());
  EXPECT_EQ(0u, h.m().pending_timer_transmission_count());
  EXPECT_TRUE(delegate_destroyed);  // abandoned: freed, never told
  EXPECT_EQ(n, h.m().largest_sent_packet());
  EXPECT_FALSE(h.m().GetRetransmissionAlarmTime().IsInitialized());

  // The alarm armed before the reset fires anyway: nothing happens.
  h.clock().AdvanceTime(stale_alarm.Subtract(h.clock().Now()));
  // Called directly, because FireAlarm asserts that an alarm is set and there is none now.
  h.m().OnRetransmissionTimeout();
  // Likewise with only an ACK-only record in the map.
  SerializedPacket ack_only = MakePacket(n + 1, PacketKind::kAckOnly);
  h.m().OnPacketSent(&ack_only, 0, h.clock().Now(), 40, NOT_RETRANSMISSION,
                     NO_RETRANSMITTABLE_DATA);
  h.m().OnRetransmissionTimeout();
  EXPECT_EQ(1u, h.m().unacked_packets().size());

  SerializedPacket next = MakePacket(n + 2, PacketKind::kData);
  h.m().OnPacketSent(&next, 0, h.clock().Now(), kBytes, NOT_RETRANSMISSION,
                     HAS_RETRANSMITTABLE_DATA);
  EXPECT_EQ(n + 1, h.m().GetLeastUnacked());
  EXPECT_EQ(2u, h.m().unacked_packets().size());  // no gap records
  // The ACK-only packet is tracked but not in flight, so its 40 bytes are not part of this.
  EXPECT_EQ(kBytes, h.m().bytes_in_flight());
  EXPECT_TRUE(h.m().GetRetransmissionAlarmTime().IsInitialized());
}

}  // namespace
}  // namespace test
}  // namespace net
