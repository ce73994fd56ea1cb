/*
 * Checks the bookkeeping of sent packets: which records stay in the window, which transmissions
 * are linked, and whether the running totals for in-flight bytes and pending crypto packets agree
 * with the records. Packets from the test tools are handed to AddSentPacket, then taken out of
 * flight, stripped of their frames or swept away, and the map's queries are read in between. Send,
 * Retransmit and Ack act on the fixture's map, while the two tests that loop over cases build a
 * fresh map per pass. Scripted sequences come first, and a long random run at the end recounts the
 * totals after each step.
 */
#include "quic/congestion/quic_unacked_packet_map.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "quic/congestion/congestion_test_tools.h"
#include "quic/congestion/quic_ack_notifier_manager.h"
#include "quic/core/log_capture.h"

namespace net {
namespace test {
namespace {

constexpr QuicByteCount kPacketBytes = 1000;

class UnackedPacketMapTest : public ::testing::Test {
 protected:
  UnackedPacketMapTest() : map_(&notifier_manager_) {}

  void Send(QuicPacketNumber n, PacketKind kind = PacketKind::kData, bool in_flight = true) {
    SerializedPacket packet = MakePacket(n, kind);
    map_.AddSentPacket(&packet, 0, NOT_RETRANSMISSION, clock_.Now(), kPacketBytes, in_flight);
    EXPECT_EQ(nullptr, packet.retransmittable_frames);  // taken over
  }
  void Retransmit(QuicPacketNumber old_number, QuicPacketNumber n,
                  TransmissionType type = LOSS_RETRANSMISSION) {
    // Built without frames of its own, because AddSentPacket moves them over from the record of
    // old_number. That record must therefore still hold its frames when this is called.
    SerializedPacket packet = MakePacket(n, PacketKind::kAckOnly);
    map_.AddSentPacket(&packet, old_number, type, clock_.Now(), kPacketBytes, true);
  }
  // What the sent packet manager does for an acked packet.
  void Ack(QuicPacketNumber n) {
    // Acks may come in any order, so the largest observed number moves up but never back: acking 5
    // and then 3 leaves it at 5.
    if (map_.largest_observed() < n) map_.set_largest_observed(n);
    map_.RemoveFromInFlight(n);
    map_.RemoveRetransmittability(n);
    // Swept last, since a record that is still in flight or still holds frames would stay in the
    // map.
    map_.RemoveObsoletePackets();
  }
  // Recounts from the records, independently of the running total kept by the map, so that the two
  // can be compared.
  QuicByteCount SumInFlight() const {
    QuicByteCount sum = 0;
    for (const TransmissionInfo& info : map_) {
      if (info.in_flight) sum += info.bytes_sent;
    }
    return sum;
  }
  QuicPacketCount CountCrypto() const {
    QuicPacketCount count = 0;
    for (const TransmissionInfo& info : map_) {
      if (info.retransmittable_frames != nullptr &&
          info.retransmittable_frames->HasCryptoHandshake() == IS_HANDSHAKE) {
        ++count;
      }
    }
    return count;
  }

  FakeClock clock_;
  // Declared before map_, which receives its address: members are built in this order and
  // destroyed in reverse, so the manager outlives the map.
  QuicAckNotifierManager notifier_manager_;
  QuicUnackedPacketMap map_;
};

TEST_F(UnackedPacketMapTest, GapRecordsAreUnackableAndDroppedAtTheFront) {
  Send(1);
  Send(5);
  for (QuicPacketNumber n = 2; n <= 4; ++n) {
    ASSERT_TRUE(map_.IsInWindow(n));
    EXPECT_TRUE(map_.GetTransmissionInfo(n).is_unackable);
    EXPECT_FALSE(map_.IsUnacked(n));
  }
  EXPECT_EQ(2 * kPacketBytes, map_.bytes_in_flight());
  // One sweep drops records 1 to 4, as the gap records hold nothing worth keeping, and stops at 5,
  // which is still in flight.
  Ack(1);
  EXPECT_EQ(5u, map_.GetLeastUnacked());
  EXPECT_EQ(1u, map_.size());
  EXPECT_TRUE(map_.IsUnacked(5));
}

TEST_F(UnackedPacketMapTest, TransmissionsAreLinkedAndAckingEitherDropsAll) {
  for (QuicPacketNumber acked : {1u, 2u}) {
    SCOPED_TRACE(acked);
    QuicAckNotifierManager manager;
    QuicUnackedPacketMap map(&manager);
    SerializedPacket first = MakePacket(1, PacketKind::kData);
    map.AddSentPacket(&first, 0, NOT_RETRANSMISSION, clock_.Now(), kPacketBytes, true);
    map.RemoveFromInFlight(1);  // declared lost
    SerializedPacket second = MakePacket(2, PacketKind::kAckOnly);
    map.AddSentPacket(&second, 1, LOSS_RETRANSMISSION, clock_.Now(), kPacketBytes, true);

    const TransmissionInfo& old_info = map.GetTransmissionInfo(1);
    const TransmissionInfo& new_info = map.GetTransmissionInfo(2);
    ASSERT_NE(nullptr, old_info.all_transmissions);
    // Compares pointers, not contents: both records must share a single list, so that an ack of
    // either number can reach the other.
    EXPECT_EQ(old_info.all_transmissions, new_info.all_transmissions);
    EXPECT_EQ((PacketNumberList{1, 2}), *new_info.all_transmissions);
    EXPECT_EQ(nullptr, old_info.retransmittable_frames);
    EXPECT_NE(nullptr, new_info.retransmittable_frames);

    map.set_largest_observed(acked);
    map.RemoveFromInFlight(acked);
    map.RemoveRetransmittability(acked);
    EXPECT_FALSE(map.HasRetransmittableFrames(1));
    EXPECT_FALSE(map.HasRetransmittableFrames(2));
    EXPECT_EQ(nullptr, map.GetTransmissionInfo(1).all_transmissions);
    EXPECT_EQ(nullptr, map.GetTransmissionInfo(2).all_transmissions);
    map.RemoveObsoletePackets();
    // Acking 2 leaves nothing; acking 1 leaves 2 in flight until it is
    // acked or lost.
    EXPECT_EQ(acked == 2 ? 0u : 1u, map.size());
  }
}

// With this type the frames still move to the new packet, but no list is made and the old record
// becomes unackable. Bytes in flight are then all that keeps packet 1 in the window.
TEST_F(UnackedPacketMapTest, AllInitialRetransmissionDoesNotLink) {
  Send(1);
  Retransmit(1, 2, ALL_INITIAL_RETRANSMISSION);
  EXPECT_EQ(nullptr, map_.GetTransmissionInfo(1).all_transmissions);
  EXPECT_EQ(nullptr, map_.GetTransmissionInfo(2).all_transmissions);
  EXPECT_TRUE(map_.GetTransmissionInfo(1).is_unackable);
  EXPECT_TRUE(map_.HasRetransmittableFrames(2));
  // Still in flight, so still tracked; gone once out of flight.
  EXPECT_TRUE(map_.IsUnacked(1));
  map_.RemoveFromInFlight(1);
  map_.RemoveObsoletePackets();
  EXPECT_EQ(2u, map_.GetLeastUnacked());
}

TEST_F(UnackedPacketMapTest, ListKeepsOneTransmissionOlderThanLargestObserved) {
  for (bool oldest_in_flight : {false, true}) {
    SCOPED_TRACE(oldest_in_flight);
    QuicAckNotifierManager manager;
    QuicUnackedPacketMap map(&manager);
    SerializedPacket p1 = MakePacket(1, PacketKind::kData);
    map.AddSentPacket(&p1, 0, NOT_RETRANSMISSION, clock_.Now(), kPacketBytes, true);
    if (!oldest_in_flight) map.RemoveFromInFlight(1);
    SerializedPacket p2 = MakePacket(2, PacketKind::kAckOnly);
    map.AddSentPacket(&p2, 1, RTO_RETRANSMISSION, clock_.Now(), kPacketBytes, true);
    SerializedPacket p3 = MakePacket(3, PacketKind::kData);
    map.AddSentPacket(&p3, 0, NOT_RETRANSMISSION, clock_.Now(), kPacketBytes, true);
    // Packets 1 and 2 now lie below the largest observed number while the coming 4 lies above it.
    // Of the older two, 2 is kept as the newest, and 1 stays listed only if it is in flight.
    map.set_largest_observed(3);
    SerializedPacket p4 = MakePacket(4, PacketKind::kAckOnly);
    map.AddSentPacket(&p4, 2, RTO_RETRANSMISSION, clock_.Now(), kPacketBytes, true);

    const PacketNumberList expected =
        oldest_in_flight ? PacketNumberList{1, 2, 4} : PacketNumberList{2, 4};
    EXPECT_EQ(expected, *map.GetTransmissionInfo(4).all_transmissions);
    EXPECT_EQ(map.GetTransmissionInfo(2).all_transmissions,
              map.GetTransmissionInfo(4).all_transmissions);
    if (oldest_in_flight) {
      // No sweep is requested in this test, so a front record that became useless must already
      // have gone by itself.
      EXPECT_EQ(1u, map.GetLeastUnacked());
    } else {
      // Packet 1 left the list, so nothing keeps it.
      EXPECT_EQ(2u, map.GetLeastUnacked());
    }
  }
}

TEST_F(UnackedPacketMapTest, CancelRetransmissionsForStream) {
  // Send takes no stream, so the packet on stream 5 is built directly. It must survive the
  // cancellation of stream 3.
  SerializedPacket other = MakePacket(1, PacketKind::kData, ENCRYPTION_NONE, 5);
  map_.AddSentPacket(&other, 0, NOT_RETRANSMISSION, clock_.Now(), kPacketBytes, true);
  Send(2, PacketKind::kData);  // stream 3
  Send(3, PacketKind::kCrypto);
  map_.CancelRetransmissionsForStream(3);
  EXPECT_TRUE(map_.HasRetransmittableFrames(1));
  EXPECT_FALSE(map_.HasRetransmittableFrames(2));
  EXPECT_TRUE(map_.HasRetransmittableFrames(3));
  EXPECT_EQ(1u, map_.pending_crypto_packet_count());
  map_.CancelRetransmissionsForStream(kCryptoStreamId);
  EXPECT_FALSE(map_.HasRetransmittableFrames(3));
  EXPECT_FALSE(map_.HasPendingCryptoPackets());
  // Still in flight: cancelling data does not touch the window.
  EXPECT_EQ(3 * kPacketBytes, map_.bytes_in_flight());
}

TEST_F(UnackedPacketMapTest, InFlightQueries) {
  {
    // With nothing in flight the query logs and returns an uninitialized time. The inner scope
    // ends the capture before the normal queries start.
    ScopedLogCapture log;
    EXPECT_FALSE(map_.GetLastPacketSentTime().IsInitialized());
    EXPECT_TRUE(log.Contains("GetLastPacketSentTime requires in flight packets."));
  }
  Send(1);
  const QuicTime first_sent = clock_.Now();
  clock_.AdvanceMs(5);
  // Sent 5 ms later but not in flight, so it must change neither the multiple-packet answer nor
  // the last sent time.
  Send(2, PacketKind::kAckOnly, /*in_flight=*/false);
  EXPECT_FALSE(map_.HasMultipleInFlightPackets());
  EXPECT_EQ(first_sent, map_.GetLastPacketSentTime());
  EXPECT_TRUE(map_.HasUnackedRetransmittableFrames());
  Send(3, PacketKind::kAckOnly);
  EXPECT_TRUE(map_.HasMultipleInFlightPackets());
  EXPECT_EQ(clock_.Now(), map_.GetLastPacketSentTime());
  // Packet 3 is still in flight but carries no frames, so dropping those of packet 1 leaves
  // nothing to retransmit.
  map_.RemoveRetransmittability(1);
  EXPECT_FALSE(map_.HasUnackedRetransmittableFrames());
}

TEST_F(UnackedPacketMapTest, InFlightBreachIsClampedAndLoggedOnce) {
  Send(1);
  Send(2);
  // Provoke the breach: a record claiming more than the whole total.
  map_.GetMutableTransmissionInfo(2)->bytes_sent = 5 * kPacketBytes;
  ScopedLogCapture log;
  map_.RemoveFromInFlight(2);
  EXPECT_EQ(0u, map_.bytes_in_flight());
  EXPECT_EQ(1u, log.Lines().size());
  map_.RemoveFromInFlight(1);  // the total stays at 0, never wraps
  EXPECT_EQ(0u, map_.bytes_in_flight());
  EXPECT_FALSE(map_.HasInFlightPackets());
}

TEST_F(UnackedPacketMapTest, ResetDiscardsRecordsWithTheirAccounting) {
  bool delegate_destroyed = false;
  RecordingAckDelegate* delegate = RecordingAckDelegate::Create(&delegate_destroyed);
  QuicAckNotifier* notifier = new QuicAckNotifier(delegate);
  for (QuicPacketNumber n = 1; n <= 10; ++n) {
    SerializedPacket packet = MakePacket(n, n <= 3 ? PacketKind::kCrypto : PacketKind::kData);
    if (n == 4 || n == 9) AttachNotifier(&packet, notifier);
    // The manager is shown the packet while it still has its frames, since AddSentPacket takes
    // them over. Packets 4 and 9 share one notifier.
    notifier_manager_.OnSerializedPacket(&packet);
    map_.AddSentPacket(&packet, 0, NOT_RETRANSMISSION, clock_.Now(), kPacketBytes, true);
  }
  Retransmit(5, 11);  // a linked list in the map too
  ASSERT_EQ(3u, map_.pending_crypto_packet_count());

  // The window restarts at 201 and the largest observed number becomes 201 - 1 = 200, but the
  // largest sent number stays at 11.
  map_.ResetPacketNumber(201);
  EXPECT_EQ(0u, map_.bytes_in_flight());
  EXPECT_FALSE(map_.HasPendingCryptoPackets());
  EXPECT_TRUE(map_.empty());
  EXPECT_EQ(201u, map_.GetLeastUnacked());
  EXPECT_EQ(200u, map_.largest_observed());
  EXPECT_EQ(11u, map_.largest_sent_packet());
  EXPECT_TRUE(delegate_destroyed);  // abandoned: freed, never called
  EXPECT_EQ(0u, notifier_manager_.tracked_packet_count());

  // Sending 201 right after the reset must not fill 12 to 200 with gap records, hence a size of 1.
  Send(201);
  EXPECT_EQ(1u, map_.size());
  EXPECT_TRUE(map_.IsUnacked(201));
  EXPECT_EQ(kPacketBytes, map_.bytes_in_flight());
}

// Random sends, acks, losses with retransmission, neutering and
// cancellation: the running totals always equal the records.
TEST_F(UnackedPacketMapTest, TotalsMatchRecordsOverRandomOperations) {
  // A fixed seed makes each run repeat the same sequence, so a failing step number can be
  // reproduced. Adding or reordering random() calls changes the sequence.
  std::mt19937 random(20261227);
  QuicPacketNumber next = 1;
  for (int step = 0; step < 4000; ++step) {
    const int op = static_cast<int>(random() % 20);
    const QuicPacketNumber least = map_.GetLeastUnacked();
    const QuicPacketNumber span = map_.size();
    // Picks a number inside the window: with least 7 and span 4 it falls in 7 to 10. An empty
    // window gives 0, which the branches below treat as no target and which also avoids a modulo
    // by zero.
    const QuicPacketNumber target = span == 0 ? 0 : least + random() % span;
    // Out of 20 values, 8 send, 4 ack, 4 declare a loss, 3 take a packet out of flight and 1
    // cancels stream 5.
    if (op < 8) {
      const int pick = static_cast<int>(random() % 10);
      const PacketKind kind = pick == 0   ? PacketKind::kCrypto
                              : pick <= 2 ? PacketKind::kAckOnly
                                          : PacketKind::kData;
      if (random() % 8 == 0) ++next;  // now and then a gap
      SerializedPacket packet = MakePacket(next++, kind, ENCRYPTION_NONE,
                                           random() % 2 == 0 ? 3 : 5);
      map_.AddSentPacket(&packet, 0, NOT_RETRANSMISSION, clock_.Now(), 100 + random() % 1300,
                         kind != PacketKind::kAckOnly);
    } else if (op < 12) {
      if (target != 0 && map_.IsUnacked(target)) Ack(target);
    } else if (op < 16) {
      // Lost: its frames go out again under a new number.
      if (target != 0 && map_.IsUnacked(target) && map_.HasRetransmittableFrames(target)) {
        map_.RemoveFromInFlight(target);
        Retransmit(target, next++,
                   random() % 7 == 0 ? ALL_UNACKED_RETRANSMISSION : LOSS_RETRANSMISSION);
      }
    } else if (op < 19) {
      // The target may be a gap record or already out of flight, in which case the byte total must
      // not change.
      if (target != 0 && map_.IsInWindow(target)) map_.RemoveFromInFlight(target);
      map_.RemoveObsoletePackets();
    } else {
      map_.CancelRetransmissionsForStream(5);
    }
    ASSERT_EQ(SumInFlight(), map_.bytes_in_flight()) << "step " << step;
    ASSERT_EQ(CountCrypto(), map_.pending_crypto_packet_count()) << "step " << step;
    // The window has no holes, as gaps have records too: with only 1 and 5 sent, 1 + 5 equals 5 +
    // 1. It also holds when empty, but would not right after ResetPacketNumber, which leaves the
    // largest sent number alone.
    ASSERT_EQ(map_.GetLeastUnacked() + map_.size(), map_.largest_sent_packet() + 1);
  }
}

}  // namespace
}  // namespace test
}  // namespace net
