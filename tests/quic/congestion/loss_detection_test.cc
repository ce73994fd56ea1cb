#include "quic/congestion/loss_detection_interface.h"

#include <gtest/gtest.h>

#include <vector>

#include "quic/congestion/congestion_test_tools.h"
#include "quic/congestion/quic_ack_notifier_manager.h"
#include "quic/congestion/quic_unacked_packet_map.h"
#include "quic/congestion/rtt_stats.h"
#include "quic/core/log_capture.h"

namespace net {
namespace test {
namespace {

struct LossCase {
  const char* name;
  LossDetectionType type;
  std::vector<int64_t> sent_ms;        // packets 1..n
  std::vector<QuicPacketCount> nacks;  // per packet; the largest observed is acked
  QuicPacketNumber largest_observed;
  std::vector<int64_t> rtt_samples_ms;  // fed to RttStats in order
  int64_t now_ms;
  PacketNumberSet expected_lost;
  int64_t expected_timeout_us;  // 0: none
};

void RunCase(const LossCase& c) {
  SCOPED_TRACE(c.name);
  FakeClock clock;
  const QuicTime base = clock.Now();
  QuicAckNotifierManager manager;
  QuicUnackedPacketMap map(&manager);
  for (size_t i = 0; i < c.sent_ms.size(); ++i) {
    SerializedPacket packet = MakePacket(i + 1, PacketKind::kData);
    map.AddSentPacket(&packet, 0, NOT_RETRANSMISSION, base.Add(Ms(c.sent_ms[i])), 1000, true);
    if (i < c.nacks.size()) map.NackPacket(i + 1, c.nacks[i]);
  }
  map.set_largest_observed(c.largest_observed);
  map.RemoveFromInFlight(c.largest_observed);
  RttStats rtt;
  for (int64_t sample : c.rtt_samples_ms) {
    rtt.UpdateRtt(Ms(sample), QuicTime::Delta::Zero(), base, 1, 1);
  }
  std::unique_ptr<LossDetectionInterface> algorithm = LossDetectionInterface::Create(c.type);
  ASSERT_NE(nullptr, algorithm);
  EXPECT_EQ(c.type, algorithm->GetLossDetectionType());
  const PacketNumberSet lost =
      algorithm->DetectLostPackets(map, base.Add(Ms(c.now_ms)), c.largest_observed, rtt);
  EXPECT_EQ(c.expected_lost, lost);
  if (c.expected_timeout_us == 0) {
    EXPECT_FALSE(algorithm->GetLossTimeout().IsInitialized());
  } else {
    EXPECT_EQ(base.Add(Us(c.expected_timeout_us)), algorithm->GetLossTimeout());
  }
  // The next call starts from a cleared timeout.
  map.RemoveFromInFlight(1);
  algorithm->DetectLostPackets(map, base.Add(Ms(c.now_ms)), 0, rtt);
  EXPECT_FALSE(algorithm->GetLossTimeout().IsInitialized());
}

TEST(LossDetectionTest, Table) {
  const std::vector<LossCase> cases = {
      // srtt 100 ms: early delay 125 ms; 2 waits, the walk stops there.
      {"three nacks", kNack, {0, 1, 2, 3, 4}, {3, 2, 1, 1, 0}, 5, {100}, 10, {1}, 126000},
      // srtt 10 ms: 1 and 2 were sent more than one srtt before 5 (30 ms).
      {"sent one srtt before largest", kNack, {0, 1, 20, 25, 30}, {1, 1, 1, 1, 0}, 5, {10},
       31, {1, 2}, 32500},
      {"early retransmit due", kNack, {0, 1, 2, 3, 4}, {1, 1, 1, 1, 0}, 5, {100}, 130,
       {1, 2, 3, 4}, 0},
      // Packet 6 is still unacked: no early retransmit, nothing lost yet.
      {"unacked beyond largest", kNack, {0, 1, 2, 3, 4, 5}, {1, 1, 1, 1, 0, 0}, 5, {100}, 130,
       {}, 0},
      {"early delay floor", kNack, {0, 1}, {1, 0}, 2, {2}, 1, {}, 5000},
      // max(11.25, 20) x 1.25 = 25 ms; 3 is still young.
      {"time uses latest rtt", kTime, {0, 10, 20, 30}, {1, 1, 1, 0}, 4, {10, 20}, 40, {1, 2},
       45000},
      // smoothed 1.875 ms, latest 1 ms: the 5 ms floor applies.
      {"time floor", kTime, {0, 1, 2}, {1, 1, 0}, 3, {2, 1}, 5, {1}, 6000},
  };
  for (const LossCase& c : cases) RunCase(c);
}

TEST(LossDetectionTest, UnnackedPacketBelowLargestIsReported) {
  ScopedLogCapture log;
  RunCase({"no nack", kNack, {0, 1, 2}, {0, 0, 0}, 3, {100}, 1, {}, 125000});
  EXPECT_TRUE(log.Contains(
      "All packets less than largest observed should have been nacked.packet_number:1 "
      "largest_observed:3"));
}

TEST(LossDetectionTest, UnknownTypeGivesNone) {
  ScopedLogCapture log;
  EXPECT_EQ(nullptr, LossDetectionInterface::Create(static_cast<LossDetectionType>(2)));
  EXPECT_TRUE(log.Contains("Unknown loss detection algorithm:2"));
}

}  // namespace
}  // namespace test
}  // namespace net
