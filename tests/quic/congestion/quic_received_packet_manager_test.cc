/*
 * Tests both halves of the entropy check. The receiving side keeps an XOR of the bits of the
 * packets it has seen, with a record from the first gap upward, and reports that hash with its
 * missing numbers in an ACK; the sending side rebuilds the same hash from what it sent and rejects
 * an ACK that differs. STOP_WAITING carries the sender's hash over so that gaps can be given up,
 * and a packet-number reset has to restart both sides together. The last test runs the two against
 * a simple reference.
 */
#include "quic/congestion/quic_received_packet_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "quic/congestion/congestion_test_tools.h"
#include "quic/congestion/quic_sent_entropy_manager.h"
#include "quic/core/log_capture.h"
#include "quic/core/quic_connection_stats.h"

namespace net {
namespace test {
namespace {

// The entropy a packet carries: its flag shifted by number mod 8.
QuicPacketEntropyHash EntropyOf(QuicPacketNumber n, bool flag) {
  // Numbers eight apart share a bit: 3 and 11 both give 0x08 and cancel when XORed. Without the
  // flag the packet adds nothing to a hash.
  return static_cast<QuicPacketEntropyHash>(flag ? 1u << (n % 8) : 0u);
}

// Fixture with one receiving manager on a fake clock. stats_ is declared ahead of manager_, which
// is given its address, so the counters outlive the manager.
class ReceivedManagerTest : public ::testing::Test {
 protected:
  ReceivedManagerTest() : manager_(&stats_) {}

  // Every packet carries an entropy bit unless told otherwise.
  void Receive(QuicPacketNumber n, bool flag = true) {
    // A number may be recorded once; a second call for the same number hits the check shown in the
    // death test below.
    QuicPacketHeader header;
    header.packet_number = n;
    header.entropy_flag = flag;
    header.entropy_hash = EntropyOf(n, flag);
    manager_.RecordReceivedPacket(1200, header, clock_.Now());
  }
  QuicPacketEntropyHash HashOf(std::initializer_list<QuicPacketNumber> numbers) {
    // XOR makes the order of the numbers irrelevant, while a number listed twice would cancel
    // itself out. For 1 to 10 the first eight give 0xFF, then 9 and 10 clear bits 1 and 2, leaving
    // 0xF9.
    QuicPacketEntropyHash hash = 0;
    for (QuicPacketNumber n : numbers) hash ^= EntropyOf(n, true);
    return hash;
  }

  FakeClock clock_;
  QuicConnectionStats stats_;
  QuicReceivedPacketManager manager_;
};

TEST_F(ReceivedManagerTest, InOrderPacketsKeepNoRecord) {
  for (QuicPacketNumber n = 1; n <= 10; ++n) Receive(n);
  // With no gap the record stays empty and first_gap is simply the next number expected.
  EXPECT_EQ(0u, manager_.entropy_tracker().size());
  EXPECT_EQ(11u, manager_.entropy_tracker().first_gap());
  EXPECT_EQ(HashOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), manager_.EntropyHash(10));
  EXPECT_TRUE(manager_.ack_frame().missing_packets.Empty());
  EXPECT_FALSE(manager_.IsAwaitingPacket(10));
  EXPECT_TRUE(manager_.IsAwaitingPacket(11));
}

TEST_F(ReceivedManagerTest, GapIsRecordedUntilFilled) {
  Receive(1);
  Receive(2);
  Receive(4);
  EXPECT_EQ(2u, manager_.entropy_tracker().size());  // 3 unseen, 4 seen
  EXPECT_EQ(3u, manager_.entropy_tracker().first_gap());
  EXPECT_TRUE(manager_.IsMissing(3));
  // The hash up to 2 takes 4 back out; 3 contributes nothing yet.
  EXPECT_EQ(HashOf({1, 2}), manager_.EntropyHash(2));
  EXPECT_EQ(HashOf({1, 2}), manager_.EntropyHash(3));
  EXPECT_EQ(HashOf({1, 2, 4}), manager_.EntropyHash(4));
  clock_.AdvanceMs(7);
  // Closing the gap drops the record for 4 too. 3 arrives 7 ms after 4 and one number behind it,
  // which gives the reordering figures of 1 and 7000 us.
  Receive(3);
  EXPECT_EQ(0u, manager_.entropy_tracker().size());
  EXPECT_EQ(5u, manager_.entropy_tracker().first_gap());
  EXPECT_FALSE(manager_.IsMissing(3));
  EXPECT_EQ(1u, stats_.packets_reordered);
  EXPECT_EQ(1u, stats_.max_sequence_reordering);
  EXPECT_EQ(7000, stats_.max_time_reordering_us);
}

TEST_F(ReceivedManagerTest, EntropyBelowTheRecordIsBoundedAndLogged) {
  for (QuicPacketNumber n : {1, 2, 3, 4, 6, 7}) Receive(n);
  ASSERT_EQ(5u, manager_.entropy_tracker().first_gap());
  ScopedLogCapture log;
  // 4 is first gap - 1: answered from the record, no complaint.
  EXPECT_EQ(HashOf({1, 2, 3, 4}), manager_.EntropyHash(4));
  EXPECT_TRUE(log.Lines().empty());
  // 2 lies below first gap - 1 = 4, where single packets can no longer be told apart, so the hash
  // up to 4 comes back along with one log line.
  EXPECT_EQ(HashOf({1, 2, 3, 4}), manager_.EntropyHash(2));
  EXPECT_EQ(1u, log.Lines().size());
  EXPECT_TRUE(log.Contains("below the entropy record"));
}

TEST_F(ReceivedManagerTest, StopWaitingGivesUpMissingPacketsAndTakesThePeersHash) {
  for (QuicPacketNumber n = 1; n <= 12; ++n) {
    if (n != 7) Receive(n);
  }
  // The peer's hash includes 7, which was not received. It replaces the receiver's own hash for
  // everything below 10, and the bits of 10, 11 and 12 are added on top.
  const QuicPacketEntropyHash peer_hash = HashOf({1, 2, 3, 4, 5, 6, 7, 8, 9});
  QuicStopWaitingFrame stop_waiting;
  stop_waiting.least_unacked = 10;
  stop_waiting.entropy_hash = peer_hash;
  manager_.UpdatePeerLeastUnacked(stop_waiting);
  EXPECT_FALSE(manager_.IsMissing(7));
  EXPECT_FALSE(manager_.IsAwaitingPacket(7));
  EXPECT_EQ(10u, manager_.peer_least_packet_awaiting_ack());
  EXPECT_EQ(peer_hash ^ HashOf({10, 11, 12}), manager_.EntropyHash(12));
  EXPECT_EQ(0u, manager_.entropy_tracker().size());
  // An older STOP_WAITING changes nothing.
  stop_waiting.least_unacked = 5;
  manager_.UpdatePeerLeastUnacked(stop_waiting);
  EXPECT_EQ(10u, manager_.peer_least_packet_awaiting_ack());
}

TEST_F(ReceivedManagerTest, FillAckFrame) {
  QuicAckFrame ack;
  // No packet has arrived, so there is nothing to measure a delay from and the field is infinite.
  manager_.FillAckFrame(&ack, clock_.Now());
  EXPECT_TRUE(ack.delta_time_largest_observed.IsInfinite());

  Receive(1);
  Receive(3);
  const QuicTime received_at = clock_.Now();
  // A clock read taken just before the packet's receive time: zero, not
  // negative.
  manager_.FillAckFrame(&ack, received_at.Subtract(Ms(1)));
  EXPECT_EQ(QuicTime::Delta::Zero(), ack.delta_time_largest_observed);
  EXPECT_EQ(3u, ack.largest_observed);
  EXPECT_TRUE(ack.missing_packets.Contains(2));
  EXPECT_EQ(HashOf({1, 3}), ack.entropy_hash);
  EXPECT_EQ(2u, ack.received_packet_times.size());
  // The times went out with that frame.
  clock_.AdvanceMs(5);
  manager_.FillAckFrame(&ack, clock_.Now());
  EXPECT_EQ(Ms(5), ack.delta_time_largest_observed);
  EXPECT_TRUE(ack.received_packet_times.empty());

  // Times 255 or more numbers below the largest observed are dropped.
  for (QuicPacketNumber n : {45, 46, 300}) Receive(n);
  manager_.FillAckFrame(&ack, clock_.Now());
  std::vector<QuicPacketNumber> reported;
  for (const auto& entry : ack.received_packet_times) reported.push_back(entry.first);
  EXPECT_EQ((std::vector<QuicPacketNumber>{46, 300}), reported);
}

TEST_F(ReceivedManagerTest, RecentMissingPacketsWithinFour) {
  Receive(1);
  Receive(3);
  Receive(6);
  // The distance runs from the largest observed to the highest missing number, and 4 still counts
  // as recent.
  EXPECT_TRUE(manager_.HasRecentMissingPackets());  // 6 - 5 = 1
  Receive(4);
  Receive(5);
  EXPECT_TRUE(manager_.HasRecentMissingPackets());  // 6 - 2 = 4
  Receive(7);
  EXPECT_FALSE(manager_.HasRecentMissingPackets());  // 7 - 2 = 5
  Receive(2);
  EXPECT_FALSE(manager_.HasRecentMissingPackets());
}

TEST_F(ReceivedManagerTest, RevivedPackets) {
  Receive(1);
  Receive(3);
  // A revived number is listed for the ACK until the real packet arrives; reviving one already
  // received draws a log line.
  manager_.RecordRevivedPacket(2);
  EXPECT_EQ(1u, manager_.ack_frame().revived_packets.count(2));
  Receive(2);  // arrived after all
  EXPECT_EQ(0u, manager_.ack_frame().revived_packets.count(2));
  ScopedLogCapture log;
  manager_.RecordRevivedPacket(1);
  EXPECT_TRUE(log.Contains("not awaited"));
}

// The receive numbering restarts on a hop: nothing of the old numbering is
// named again, the peer's entropy check accepts the next ACK and a
// STOP_WAITING at the hop number is applied.
TEST_F(ReceivedManagerTest, ResetPacketNumberForgetsTheOldNumbering) {
  QuicSentEntropyManager sender;
  // Packet 5 is lost and carries an entropy bit: only a restart of both
  // cumulative hashes at the reset keeps the two sides in agreement.
  for (QuicPacketNumber n = 1; n <= 10; ++n) {
    sender.RecordPacketEntropyHash(n, EntropyOf(n, true));
    if (n != 5) Receive(n, true);
  }
  QuicAckFrame ack;
  manager_.FillAckFrame(&ack, clock_.Now());
  ASSERT_TRUE(sender.IsValidEntropy(ack.largest_observed, ack.missing_packets, ack.entropy_hash));
  manager_.RecordRevivedPacket(5);

  sender.ResetPacketNumber(200000);
  manager_.ResetPacketNumber(200000);
  // The reset number itself counts as settled, so the first packet awaited afterwards is 200001.
  EXPECT_FALSE(manager_.IsAwaitingPacket(5));
  EXPECT_FALSE(manager_.IsAwaitingPacket(200000));
  sender.RecordPacketEntropyHash(200001, EntropyOf(200001, true));
  Receive(200001);

  manager_.FillAckFrame(&ack, clock_.Now());
  EXPECT_EQ(200001u, ack.largest_observed);
  EXPECT_TRUE(ack.missing_packets.Empty());
  EXPECT_TRUE(ack.revived_packets.empty());
  for (const auto& entry : ack.received_packet_times) EXPECT_GT(entry.first, 200000u);
  EXPECT_TRUE(sender.IsValidEntropy(ack.largest_observed, ack.missing_packets, ack.entropy_hash));

  QuicStopWaitingFrame stop_waiting;
  stop_waiting.least_unacked = 200000;
  // The hash sent has to cover the numbers below least_unacked, hence 199999.
  stop_waiting.entropy_hash = sender.GetCumulativeEntropy(199999);
  manager_.UpdatePeerLeastUnacked(stop_waiting);
  EXPECT_EQ(200000u, manager_.peer_least_packet_awaiting_ack());
}

TEST(ReceivedManagerDeathTest, RecordingAPacketTwiceIsAnInvariant) {
  QuicConnectionStats stats;
  QuicReceivedPacketManager manager(&stats);
  FakeClock clock;
  QuicPacketHeader header;
  header.packet_number = 3;
  manager.RecordReceivedPacket(100, header, clock.Now());
  EXPECT_DEATH(manager.RecordReceivedPacket(100, header, clock.Now()),
               "Check failed: IsAwaitingPacket\\(packet_number\\)");
}

// --- Sent entropy ---------------------------------------------------------------

TEST(SentEntropyManagerTest, ValidatesAcksAgainstWhatWasSent) {
  QuicSentEntropyManager sender;
  QuicPacketEntropyHash all = 0;
  for (QuicPacketNumber n = 1; n <= 10; ++n) {
    // 3, 6 and 9 carry no bit. Losing one of them would leave the hash unchanged, so the missing
    // packet below is 4, which does carry one.
    sender.RecordPacketEntropyHash(n, EntropyOf(n, n % 3 != 0));
    all ^= EntropyOf(n, n % 3 != 0);
  }
  PacketNumberQueue none;
  EXPECT_TRUE(sender.IsValidEntropy(10, none, all));
  EXPECT_FALSE(sender.IsValidEntropy(10, none, all ^ 1));
  EXPECT_FALSE(sender.IsValidEntropy(11, none, all));  // beyond the last sent
  PacketNumberQueue missing;
  missing.Add(4);
  EXPECT_TRUE(sender.IsValidEntropy(10, missing, all ^ EntropyOf(4, true)));

  // Cleared below 5: a missing number older than the record is invalid.
  sender.ClearEntropyBefore(5);
  EXPECT_EQ(5u, sender.map_offset());
  // The same ACK passed before the clearing; 4 now lies under the offset of 5 and its entropy can
  // no longer be taken out.
  EXPECT_FALSE(sender.IsValidEntropy(10, missing, all ^ EntropyOf(4, true)));
  // Both cumulative records moved past the cleared entries first.
  QuicPacketEntropyHash up_to_7 = 0;
  for (QuicPacketNumber n = 1; n <= 7; ++n) up_to_7 ^= EntropyOf(n, n % 3 != 0);
  EXPECT_EQ(up_to_7, sender.GetCumulativeEntropy(7));
  EXPECT_TRUE(sender.IsValidEntropy(10, none, all));
}

TEST(SentEntropyManagerTest, CumulativeEntropyOnlyMovesForward) {
  QuicSentEntropyManager sender;
  sender.set_connection_id(42);
  for (QuicPacketNumber n = 1; n <= 10; ++n) sender.RecordPacketEntropyHash(n, EntropyOf(n, true));
  EXPECT_TRUE(sender.CanUpdateCumulativeEntropy(6));
  // Moves the cumulative position to 6. Asking for 6 again is still fine, but 5 lies behind it and
  // is refused with a log line.
  sender.GetCumulativeEntropy(6);
  EXPECT_TRUE(sender.CanUpdateCumulativeEntropy(6));
  ScopedLogCapture log;
  EXPECT_FALSE(sender.CanUpdateCumulativeEntropy(5));
  EXPECT_TRUE(log.Contains("42error: CanUpdateCumulativeEntropy return false "));
}

TEST(SentEntropyManagerTest, ResetRestartsTheHashesAndTheRecord) {
  QuicSentEntropyManager sender;
  for (QuicPacketNumber n = 1; n <= 4; ++n) sender.RecordPacketEntropyHash(n, EntropyOf(n, true));
  PacketNumberQueue none;
  const QuicPacketEntropyHash before = EntropyOf(1, true) ^ EntropyOf(2, true) ^
                                       EntropyOf(3, true) ^ EntropyOf(4, true);
  ASSERT_TRUE(sender.IsValidEntropy(4, none, before));
  EXPECT_EQ(before, sender.GetCumulativeEntropy(4));
  sender.ResetPacketNumber(1000);
  EXPECT_EQ(1001u, sender.map_offset());
  EXPECT_EQ(0u, sender.size());
  // 1001 mod 8 is 1, so this packet adds 0x02. Packets 1 to 4 made 0x1E, and a hash still holding
  // them would now read 0x1C.
  sender.RecordPacketEntropyHash(1001, EntropyOf(1001, true));
  // Nothing sent before the reset is in either hash any more.
  EXPECT_FALSE(sender.IsValidEntropy(1001, none, before ^ EntropyOf(1001, true)));
  EXPECT_TRUE(sender.IsValidEntropy(1001, none, EntropyOf(1001, true)));
  EXPECT_EQ(EntropyOf(1001, true), sender.GetCumulativeEntropy(1001));
}

// A trivially correct reference keeps every packet's entropy; over seeded
// reordering, drops and STOP_WAITING frames the tracker's hashes and the
// sender's checks of the receiver's ACKs must agree with it.
TEST(EntropyModelTest, TrackerAndSenderAgreeWithReference) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    FakeClock clock;
    QuicConnectionStats stats;
    QuicReceivedPacketManager receiver(&stats);
    QuicSentEntropyManager sender;
    constexpr QuicPacketNumber kPackets = 1500;
    std::map<QuicPacketNumber, QuicPacketEntropyHash> entropy;
    for (QuicPacketNumber n = 1; n <= kPackets; ++n) {
      entropy[n] = EntropyOf(n, random() % 2 == 0);
      sender.RecordPacketEntropyHash(n, entropy[n]);
    }
    // Arrival order: shuffled within blocks of 12, about 8 % dropped.
    std::vector<QuicPacketNumber> arrivals;
    for (QuicPacketNumber n = 1; n <= kPackets; ++n) {
      if (random() % 100 >= 8) arrivals.push_back(n);
    }
    // Shuffling inside blocks bounds the reordering; a last block of fewer than 12 arrivals stays
    // in order.
    for (size_t i = 0; i + 12 <= arrivals.size(); i += 12) {
      std::shuffle(arrivals.begin() + i, arrivals.begin() + i + 12, random);
    }

    std::set<QuicPacketNumber> received;
    QuicPacketNumber given_up_below = 0;  // the last applied STOP_WAITING
    // The expected hash up to a number. Packets below the last applied STOP_WAITING count even if
    // they were lost, because the peer's hash that replaced the receiver's own contains them.
    auto reference = [&](QuicPacketNumber up_to) {
      QuicPacketEntropyHash hash = 0;
      for (QuicPacketNumber n = 1; n <= up_to; ++n) {
        if (received.count(n) != 0 || n < given_up_below) hash ^= entropy[n];
      }
      return hash;
    };

    for (QuicPacketNumber p : arrivals) {
      if (!receiver.IsAwaitingPacket(p)) continue;  // the connection drops it
      QuicPacketHeader header;
      header.packet_number = p;
      header.entropy_hash = entropy[p];
      receiver.RecordReceivedPacket(1200, header, clock.Now());
      received.insert(p);

      const auto& tracker = receiver.entropy_tracker();
      // Starts at the lowest number the record answers without complaint. The full reference runs
      // once, and the loop then adds one packet at a time; the n >= first_gap test keeps the
      // starting number from being XORed in twice.
      QuicPacketEntropyHash expected = reference(tracker.first_gap() - 1);
      for (QuicPacketNumber n = tracker.first_gap() - 1; n <= tracker.largest_observed(); ++n) {
        if (n >= tracker.first_gap() && (received.count(n) != 0 || n < given_up_below)) {
          expected ^= entropy[n];
        }
        ASSERT_EQ(expected, receiver.EntropyHash(n)) << "n " << n << " after " << p;
      }

      if (random() % 4 == 0) {
        QuicAckFrame ack;
        receiver.FillAckFrame(&ack, clock.Now());
        ASSERT_TRUE(
            sender.IsValidEntropy(ack.largest_observed, ack.missing_packets, ack.entropy_hash))
            << "ack up to " << ack.largest_observed;
        const QuicPacketNumber least_awaited =
            ack.missing_packets.Empty() ? ack.largest_observed + 1 : ack.missing_packets.Min();
        // The least awaited number itself must stay on record: a later ACK can still name it as
        // missing, and a missing number below the offset makes the ACK invalid.
        sender.ClearEntropyBefore(least_awaited - 1);
      }
      if (random() % 10 == 0) {
        // A STOP_WAITING in packet p, never beyond it.
        const QuicPacketNumber low = receiver.peer_least_packet_awaiting_ack() + 1;
        if (low <= p) {
          // Gives a value from low to p: with low 10 and p 12 the remainder is 0 to 2, so 10, 11
          // or 12.
          const QuicPacketNumber least_unacked = low + random() % (p - low + 1);
          // Reading the cumulative hash moves it forward for good, so the position is checked
          // first.
          if (sender.CanUpdateCumulativeEntropy(least_unacked - 1)) {
            QuicStopWaitingFrame stop_waiting;
            stop_waiting.least_unacked = least_unacked;
            stop_waiting.entropy_hash = sender.GetCumulativeEntropy(least_unacked - 1);
            receiver.UpdatePeerLeastUnacked(stop_waiting);
            given_up_below = std::max(given_up_below, least_unacked);
          }
        }
      }
      clock.AdvanceMs(1);
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace net
