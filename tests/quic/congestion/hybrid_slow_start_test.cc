/*
 * Checks how slow start is left early when round trips grow. RTT samples go in through
 * ShouldExitSlowStart, which compares the lowest of the first eight in a window with the minimum
 * RTT plus a threshold. Sent and acked packet numbers decide where one window of samples ends and
 * the next begins.
 */
#include "quic/congestion/hybrid_slow_start.h"

#include <gtest/gtest.h>

#include "quic/congestion/congestion_test_tools.h"

namespace net {
namespace test {
namespace {

TEST(HybridSlowStartTest, DelayThresholdIsAnEighthWithinFourToSixteenMs) {
  // An eighth of 10 ms is 1.25 ms, raised to 4; an eighth of 200 ms is 25 ms, cut to 16.
  EXPECT_EQ(Ms(4), HybridSlowStart::DelayThreshold(Ms(10)));
  EXPECT_EQ(Ms(16), HybridSlowStart::DelayThreshold(Ms(200)));
  EXPECT_EQ(Ms(8), HybridSlowStart::DelayThreshold(Ms(64)));
  EXPECT_EQ(Ms(4), HybridSlowStart::DelayThreshold(Ms(32)));  // 4 ms, not 2
}

// Feeds |samples| RTTs against a 100 ms minimum (threshold 12.5 ms).
int FirstExitSample(const std::vector<int64_t>& samples_ms, QuicPacketCount window) {
  HybridSlowStart slow_start;
  // No ack is fed in afterwards, so the samples stay in a single window.
  slow_start.OnPacketSent(100);
  for (size_t i = 0; i < samples_ms.size(); ++i) {
    if (slow_start.ShouldExitSlowStart(Ms(samples_ms[i]), Ms(100), window)) {
      // Counted from 1, which leaves 0 free to mean that no sample caused an exit.
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}

TEST(HybridSlowStartTest, DecidesAtTheEighthSampleOfAWindow) {
  struct Row {
    const char* name;
    std::vector<int64_t> samples_ms;
    QuicPacketCount window;
    int exit_at;  // 0: never
  };
  // The limit is 100 + 12.5 = 112.5 ms, so 113 exits and 112 does not. One sample of 112 among the
  // first eight is enough to prevent the exit, since the lowest counts.
  const std::vector<Row> rows = {
      {"all high", {120, 120, 120, 120, 120, 120, 120, 120, 120}, 20, 8},
      {"one low sample among eight", {120, 120, 120, 112, 120, 120, 120, 120, 200}, 20, 0},
      // Samples after the eighth do not count.
      {"high only after the eighth", {100, 100, 100, 100, 100, 100, 100, 100, 200, 200}, 20, 0},
      {"just above threshold", {113, 113, 113, 113, 113, 113, 113, 113}, 16, 8},
      {"at threshold", {112, 112, 112, 112, 112, 112, 112, 112, 112}, 16, 0},
      {"small window", {120, 120, 120, 120, 120, 120, 120, 120, 120, 120}, 15, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.exit_at, FirstExitSample(row.samples_ms, row.window));
  }
}

TEST(HybridSlowStartTest, NeverBelowSixteenPacketsOnceFound) {
  HybridSlowStart slow_start;
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(slow_start.ShouldExitSlowStart(Ms(150), Ms(100), 10));
  }
  // Eight samples of 150 ms set the flag even though the 10-packet window kept each answer false.
  EXPECT_TRUE(slow_start.hystart_found());
  EXPECT_FALSE(slow_start.ShouldExitSlowStart(Ms(150), Ms(100), 15));
  EXPECT_TRUE(slow_start.ShouldExitSlowStart(Ms(150), Ms(100), 16));
  slow_start.Restart();
  EXPECT_FALSE(slow_start.hystart_found());
  EXPECT_FALSE(slow_start.started());
}

TEST(HybridSlowStartTest, NewWindowOnceItsEndPacketIsAcked) {
  HybridSlowStart slow_start;
  slow_start.OnPacketSent(10);
  slow_start.ShouldExitSlowStart(Ms(100), Ms(100), 20);
  slow_start.ShouldExitSlowStart(Ms(100), Ms(100), 20);
  EXPECT_EQ(10u, slow_start.end_packet_number());
  EXPECT_EQ(2u, slow_start.rtt_sample_count());
  // Sending 25 must not move the end of the open window, which stays at 10; the next window picks
  // up 25.
  slow_start.OnPacketSent(25);
  slow_start.OnPacketAcked(9, true);
  EXPECT_TRUE(slow_start.started());
  slow_start.OnPacketAcked(10, false);  // not in slow start: no effect
  EXPECT_TRUE(slow_start.started());
  slow_start.OnPacketAcked(10, true);
  EXPECT_FALSE(slow_start.started());
  slow_start.ShouldExitSlowStart(Ms(130), Ms(100), 20);
  EXPECT_EQ(25u, slow_start.end_packet_number());
  EXPECT_EQ(1u, slow_start.rtt_sample_count());
  // The earlier 100 ms samples are gone: the new window's minimum comes from its own first sample.
  EXPECT_EQ(Ms(130), slow_start.current_min_rtt());
}

}  // namespace
}  // namespace test
}  // namespace net
