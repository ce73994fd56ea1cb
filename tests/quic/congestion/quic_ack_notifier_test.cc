/*
 * Checks how long a notifier lives and when it tells its delegate. SerializeWith attaches
 * notifiers to a packet and passes it to the manager; acks, retransmissions and removals by packet
 * number then settle the entries until the last one finishes the notifier. Reference counts tie
 * the tests together: a test that reads the delegate after its notifier is gone takes a reference
 * first and releases it at the end. The final tests call the notifier without a manager.
 */
#include "quic/congestion/quic_ack_notifier.h"

#include <gtest/gtest.h>

#include "quic/congestion/congestion_test_tools.h"
#include "quic/congestion/quic_ack_notifier_manager.h"
#include "quic/core/log_capture.h"

namespace net {
namespace test {
namespace {

// Serializes packets carrying |notifier| through the manager, the way the
// sent packet manager hands them over.
void SerializeWith(QuicAckNotifierManager* manager, QuicPacketNumber n,
                   std::initializer_list<QuicAckNotifier*> notifiers) {
  SerializedPacket packet = MakePacket(n, PacketKind::kData);
  for (QuicAckNotifier* notifier : notifiers) AttachNotifier(&packet, notifier);
  manager->OnSerializedPacket(&packet);
  EXPECT_TRUE(packet.notifiers.empty());
  // No sent packet manager takes over the frames in these tests, so they are freed by hand.
  delete packet.retransmittable_frames;
}

TEST(QuicAckNotifierManagerTest, FiresOnceOnLastAckWithRetransmittedCounts) {
  bool destroyed = false;
  RecordingAckDelegate* delegate = RecordingAckDelegate::Create(&destroyed);
  delegate->AddRef();  // the test reads it afterwards
  QuicAckNotifierManager manager;
  QuicAckNotifier* notifier = new QuicAckNotifier(delegate);
  for (QuicPacketNumber n = 1; n <= 3; ++n) SerializeWith(&manager, n, {notifier});

  // Entry 2 moves to number 4 and the 1200 bytes are counted, so 1, 3 and 4 are now outstanding.
  manager.OnPacketRetransmitted(2, 4, 1200);
  manager.OnPacketAcked(2, Ms(1));  // the old number no longer carries it
  manager.OnPacketAcked(1, Ms(1));
  manager.OnPacketAcked(3, Ms(2));
  EXPECT_TRUE(delegate->notifications.empty());
  manager.OnPacketAcked(4, Ms(3));
  ASSERT_EQ(1u, delegate->notifications.size());
  EXPECT_EQ(1, delegate->notifications[0].retransmitted_packets);
  EXPECT_EQ(1200, delegate->notifications[0].retransmitted_bytes);
  EXPECT_EQ(Ms(3), delegate->notifications[0].delta_largest_observed);
  EXPECT_EQ(0u, manager.tracked_packet_count());
  // The notifier went with its last entry and gave its reference back.
  EXPECT_EQ(1, delegate->ref_count());
  delegate->Release();
  EXPECT_TRUE(destroyed);
}

TEST(QuicAckNotifierManagerTest, TwoFramesInOnePacketCountTwice) {
  RecordingAckDelegate* delegate = RecordingAckDelegate::Create();
  delegate->AddRef();
  {
    QuicAckNotifierManager manager;
    QuicAckNotifier* notifier = new QuicAckNotifier(delegate);
    // Packets 7 and 8 give three entries: the ack of 8 leaves two, and the ack of 7 settles both
    // at once with a single notification.
    SerializeWith(&manager, 7, {notifier, notifier});
    SerializeWith(&manager, 8, {notifier});
    manager.OnPacketAcked(8, Ms(1));
    EXPECT_TRUE(delegate->notifications.empty());
    manager.OnPacketAcked(7, Ms(1));
    EXPECT_EQ(1u, delegate->notifications.size());
  }
  EXPECT_EQ(1, delegate->ref_count());
  delegate->Release();
}

TEST(QuicAckNotifierManagerTest, AbandonedNotifiersNeverFireAndAreFreed) {
  for (bool by_destructor : {false, true}) {
    SCOPED_TRACE(by_destructor);
    bool destroyed = false;
    // The test holds no reference, so the flag turns true as soon as the notifier lets go.
    RecordingAckDelegate* delegate = RecordingAckDelegate::Create(&destroyed);
    {
      QuicAckNotifierManager manager;
      QuicAckNotifier* notifier = new QuicAckNotifier(delegate);
      SerializeWith(&manager, 1, {notifier});
      SerializeWith(&manager, 2, {notifier});
      manager.OnPacketAcked(1, Ms(1));
      // One entry is left after the ack. It ends either with this removal or with the manager's
      // destructor at the end of the block, which is why destroyed differs between the two runs at
      // this point.
      if (!by_destructor) manager.OnPacketRemoved(2);
      EXPECT_EQ(by_destructor, !destroyed);
    }
    EXPECT_TRUE(destroyed);
  }
}

TEST(QuicAckNotifierManagerTest, NullEntryIsSkippedWithError) {
  QuicAckNotifierManager manager;
  SerializedPacket packet = MakePacket(1, PacketKind::kData);
  packet.notifiers.push_back(nullptr);
  ScopedLogCapture log;
  manager.OnSerializedPacket(&packet);
  delete packet.retransmittable_frames;
  EXPECT_TRUE(log.Contains("AckNotifier should not be nullptr."));
  EXPECT_EQ(0u, manager.tracked_packet_count());
}

// More acks or abandonments than tracked packets: logged, the notifier is
// finished, and the delegate is still told at most once.
TEST(QuicAckNotifierTest, UnbalancedCallsAreLoggedAndFireAtMostOnce) {
  RecordingAckDelegate* delegate = RecordingAckDelegate::Create();
  delegate->AddRef();
  QuicAckNotifier* notifier = new QuicAckNotifier(delegate);
  // Keeps the notifier alive past the ack that finishes it, so that the extra calls below still
  // have an object to work on.
  notifier->AddRef();
  notifier->OnSerializedPacket();
  EXPECT_TRUE(notifier->OnAck(Ms(1)));
  ScopedLogCapture log;
  EXPECT_TRUE(notifier->OnAck(Ms(1)));
  EXPECT_TRUE(log.Contains("Acked more packets than were tracked. unacked_packets:0"));
  EXPECT_TRUE(notifier->OnPacketAbandoned());
  EXPECT_TRUE(log.Contains("Abandoned more packets than were tracked. unacked_packets:0"));
  EXPECT_EQ(1u, delegate->notifications.size());
  notifier->Release();
  EXPECT_EQ(1, delegate->ref_count());
  delegate->Release();
}

TEST(QuicAckNotifierDeathTest, NullDelegateIsAnInvariant) {
  EXPECT_DEATH(new QuicAckNotifier(nullptr), "Check failed: delegate");
}

}  // namespace
}  // namespace test
}  // namespace net
