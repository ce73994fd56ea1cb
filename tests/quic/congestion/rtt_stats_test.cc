/*
 * Feeds fixed samples to RttStats, QuicBandwidth and QuicSustainedBandwidthRecorder and compares
 * the results with exact integers, so the order of division and truncation is part of what is
 * tested. The RTT tests push pairs of round trip and ack delay through UpdateRtt and then read
 * back the smoothed, deviation, minimum and latest values. State builds up from sample to sample,
 * so independent cases construct their own object. Where input is refused, a log capture checks
 * the message and the getters check that nothing moved. The recorder test is one script in which
 * later steps depend on the earlier ones.
 */
#include "quic/congestion/rtt_stats.h"

#include <gtest/gtest.h>

#include <vector>

#include "quic/congestion/congestion_test_tools.h"
#include "quic/congestion/quic_bandwidth.h"
#include "quic/congestion/quic_sustained_bandwidth_recorder.h"
#include "quic/core/log_capture.h"

namespace net {
namespace test {
namespace {

struct Sample {
  int64_t send_delta_us;
  int64_t ack_delay_us;
};

// The samples are applied in order to one RttStats, and the four expected values describe its
// state after the last of them.
struct RttCase {
  const char* name;
  std::vector<Sample> samples;
  int64_t smoothed_us;
  int64_t deviation_us;
  int64_t min_us;
  int64_t latest_us;
};

// The first sample sets the smoothed RTT to itself and the deviation to half of it. Later samples
// weigh 1/8 and 1/4: after 100000, a sample of 60000 gives 87500 + 7500 = 95000, and a deviation
// of 37500 + 40000 / 4 = 47500. The 40000 is the distance from the old smoothed value, so the
// deviation must be worked out before the smoothed RTT is replaced.
TEST(RttStatsTest, SampleSequences) {
  const std::vector<RttCase> cases = {
      {"first sample", {{100000, 0}}, 100000, 50000, 100000, 100000},
      {"second sample smooths", {{100000, 0}, {60000, 0}}, 95000, 47500, 60000, 60000},
      // An ack delay larger than the round trip is not believed.
      {"ack delay above sample", {{30000, 40000}}, 30000, 15000, 30000, 30000},
      // Min RTT keeps the uncorrected value; the sample is corrected.
      {"ack delay corrected", {{50000, 10000}}, 40000, 20000, 50000, 40000},
      {"ack delay equal to sample", {{20000, 20000}}, 20000, 10000, 20000, 20000},
      // Each product truncated: 0.875 x 100001 = 87500.875, 0.125 x 33333 =
      // 4166.625; deviation 0.75 x 50000 + 0.25 x 66668 = 54167 (float).
      {"truncation", {{100001, 0}, {33333, 0}}, 91666, 54167, 33333, 33333},
      {"rising samples", {{100000, 0}, {200000, 0}}, 112500, 62500, 100000, 200000},
  };
  for (const RttCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case, because the first sample takes a different path from those
    // that follow.
    RttStats rtt;
    FakeClock clock;
    for (const Sample& s : c.samples) {
      rtt.UpdateRtt(Us(s.send_delta_us), Us(s.ack_delay_us), clock.Now(), 7, 1);
    }
    EXPECT_EQ(c.smoothed_us, rtt.smoothed_rtt().ToMicroseconds());
    EXPECT_EQ(c.deviation_us, rtt.mean_deviation().ToMicroseconds());
    EXPECT_EQ(c.min_us, rtt.min_rtt().ToMicroseconds());
    EXPECT_EQ(c.latest_us, rtt.latest_rtt().ToMicroseconds());
  }
}

// A valid 80 ms sample comes first so that "unchanged" can be told apart from "never set" in all
// four getters.
TEST(RttStatsTest, InvalidSendDeltasChangeNothingAndWarn) {
  for (QuicTime::Delta bad : {QuicTime::Delta::Zero(), Us(-5000), QuicTime::Delta::Infinite()}) {
    SCOPED_TRACE(bad.ToMicroseconds());
    RttStats rtt;
    FakeClock clock;
    rtt.UpdateRtt(Ms(80), QuicTime::Delta::Zero(), clock.Now(), 1, 1);
    // Capturing starts after the good sample, so the message found below can come only from the
    // refused one.
    ScopedLogCapture log;
    rtt.UpdateRtt(bad, QuicTime::Delta::Zero(), clock.Now(), 1, 1);
    EXPECT_EQ(80000, rtt.smoothed_rtt().ToMicroseconds());
    EXPECT_EQ(40000, rtt.mean_deviation().ToMicroseconds());
    EXPECT_EQ(80000, rtt.min_rtt().ToMicroseconds());
    EXPECT_EQ(80000, rtt.latest_rtt().ToMicroseconds());
    EXPECT_TRUE(log.Contains("Ignoring measured send_delta, because it's is either infinite, "
                             "zero, or negative.  send_delta = " +
                             std::to_string(bad.ToMicroseconds())));
  }
}

// The first sample is stored without smoothing and logs nothing; the second logs both smoothed
// values. The connection id is 2^32, which would print as something else if it were cut to 32
// bits.
TEST(RttStatsTest, LogsSmoothedValuesWithLayerAfterFirstSample) {
  FakeClock clock;
  for (int layer : {1, 2}) {
    SCOPED_TRACE(layer);
    RttStats rtt;
    ScopedLogCapture log;
    base::SetMinLogLevel(-1);
    rtt.UpdateRtt(Ms(100), QuicTime::Delta::Zero(), clock.Now(), 4294967296, layer);
    EXPECT_TRUE(log.Lines().empty()) << log.All();
    rtt.UpdateRtt(Ms(60), QuicTime::Delta::Zero(), clock.Now(), 4294967296, layer);
    const std::string tag = layer == 1 ? " L1" : " L2";
    EXPECT_TRUE(log.Contains("connection_id:4294967296" + tag + " smoothed_rtt(us):95000"));
    EXPECT_TRUE(log.Contains("connection_id:4294967296" + tag + " mean_deviation(us):47500"));
  }
}

// Zero and negative values leave the 100000 us default in place and log one line per call, while 1
// is the smallest value accepted.
TEST(RttStatsTest, InitialRttRefusesNonPositive) {
  RttStats rtt;
  EXPECT_EQ(100000, rtt.initial_rtt_us());
  {
    ScopedLogCapture log;
    rtt.set_initial_rtt_us(0);
    rtt.set_initial_rtt_us(-1);
    EXPECT_EQ(2u, log.Lines().size());
    EXPECT_TRUE(log.Contains("Attempt to set initial rtt to <= 0."));
  }
  EXPECT_EQ(100000, rtt.initial_rtt_us());
  rtt.set_initial_rtt_us(1);
  EXPECT_EQ(1, rtt.initial_rtt_us());
}

TEST(RttStatsTest, ExpireSmoothedMetricsWidensTowardsLatest) {
  FakeClock clock;
  // Latest below smoothed: deviation keeps its larger old value.
  RttStats falling;
  falling.UpdateRtt(Ms(100), QuicTime::Delta::Zero(), clock.Now(), 1, 1);
  falling.UpdateRtt(Ms(60), QuicTime::Delta::Zero(), clock.Now(), 1, 1);
  // The deviation becomes the larger of 47500 and |95000 - 60000| = 35000, so it stays.
  falling.ExpireSmoothedMetrics();
  EXPECT_EQ(95000, falling.smoothed_rtt().ToMicroseconds());
  EXPECT_EQ(47500, falling.mean_deviation().ToMicroseconds());
  // Latest above smoothed: both move up to cover it.
  RttStats rising;
  rising.UpdateRtt(Ms(100), QuicTime::Delta::Zero(), clock.Now(), 1, 1);
  rising.UpdateRtt(Ms(200), QuicTime::Delta::Zero(), clock.Now(), 1, 1);
  // The distance |112500 - 200000| = 87500 replaces the deviation of 62500. It has to be taken
  // before the smoothed RTT is raised to 200000, or the distance would be zero.
  rising.ExpireSmoothedMetrics();
  EXPECT_EQ(200000, rising.smoothed_rtt().ToMicroseconds());
  EXPECT_EQ(87500, rising.mean_deviation().ToMicroseconds());
}

TEST(QuicBandwidthTest, ConversionsInIntegerOrder) {
  // 1460 bytes in 10 ms is 146000 bytes/s, or 1168000 bits/s, from which the next checks convert
  // back without a remainder.
  const QuicBandwidth bandwidth = QuicBandwidth::FromBytesAndTimeDelta(1460, Ms(10));
  EXPECT_EQ(8 * 1460 * 100, bandwidth.ToBitsPerSecond());
  EXPECT_EQ(10000, bandwidth.TransferTime(1460).ToMicroseconds());
  EXPECT_EQ(1460u, bandwidth.ToBytesPerPeriod(Ms(10)));
  EXPECT_EQ(146, bandwidth.ToKBytesPerSecond());
  // Division before the multiplication by 8: 333333333 x 8, not 8000000000 / 3.
  EXPECT_EQ(2666666664, QuicBandwidth::FromBytesAndTimeDelta(1000, Us(3)).ToBitsPerSecond());
  // bits / 8 first: 1001 bits/s is 125 bytes/s.
  EXPECT_EQ(125u, QuicBandwidth::FromBitsPerSecond(1001).ToBytesPerPeriod(QuicTime::Delta::FromSeconds(1)));
  // With zero bandwidth the transfer time is defined as zero, so callers get no division by zero
  // and no infinite delay.
  EXPECT_EQ(QuicTime::Delta::Zero(), QuicBandwidth::Zero().TransferTime(1460));
  EXPECT_EQ(8000, QuicBandwidth::FromBytesPerSecond(1000).ToBitsPerSecond());
  EXPECT_EQ(1460000, bandwidth.Scale(1.25f).ToBitsPerSecond());
  EXPECT_LT(QuicBandwidth::Zero(), bandwidth);
  EXPECT_LT(bandwidth, QuicBandwidth::Infinite());
}

// An estimate is accepted once recording has run for three smoothed RTTs, here 3 x 100 ms. The
// maximum follows its own rule and can be taken from an estimate that is still too early to be
// accepted.
TEST(QuicSustainedBandwidthRecorderTest, EstimateOnlyAfterThreeRttsMaxAlways) {
  QuicSustainedBandwidthRecorder recorder;
  FakeClock clock;
  const QuicTime::Delta srtt = Ms(100);
  const QuicBandwidth low = QuicBandwidth::FromKBytesPerSecond(100);
  const QuicBandwidth high = QuicBandwidth::FromKBytesPerSecond(300);
  const QuicTime start = clock.Now();

  recorder.RecordEstimate(false, false, low, start, 1000, srtt);  // starts recording
  EXPECT_FALSE(recorder.HasEstimate());
  EXPECT_EQ(QuicBandwidth::Zero(), recorder.MaxBandwidthEstimate());

  // One millisecond short of the three RTTs: no estimate yet, but the maximum and its timestamp
  // are stored.
  recorder.RecordEstimate(false, false, high, start.Add(Ms(299)), 1001, srtt);
  EXPECT_FALSE(recorder.HasEstimate());
  EXPECT_EQ(high, recorder.MaxBandwidthEstimate());
  EXPECT_EQ(1001, recorder.MaxBandwidthTimestamp());

  // Exactly 300 ms is enough. The lower bandwidth becomes the estimate and leaves the earlier
  // maximum and its timestamp alone.
  recorder.RecordEstimate(false, true, low, start.Add(Ms(300)), 1002, srtt);
  EXPECT_TRUE(recorder.HasEstimate());
  EXPECT_EQ(low, recorder.BandwidthEstimate());
  EXPECT_TRUE(recorder.EstimateRecordedDuringSlowStart());
  EXPECT_EQ(1001, recorder.MaxBandwidthTimestamp());

  // Recovery stops recording; the next estimate restarts the three RTTs.
  recorder.RecordEstimate(true, false, high, start.Add(Ms(400)), 1003, srtt);
  recorder.RecordEstimate(false, false, high, start.Add(Ms(500)), 1004, srtt);
  // Recording restarted at 500 ms, so only 200 ms have passed and the old estimate remains; at 800
  // ms the 300 ms are complete.
  recorder.RecordEstimate(false, false, high, start.Add(Ms(700)), 1005, srtt);
  EXPECT_EQ(low, recorder.BandwidthEstimate());
  recorder.RecordEstimate(false, false, high, start.Add(Ms(800)), 1006, srtt);
  EXPECT_EQ(high, recorder.BandwidthEstimate());
  EXPECT_FALSE(recorder.EstimateRecordedDuringSlowStart());
}

}  // namespace
}  // namespace test
}  // namespace net
