#include "quic/congestion/cubic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "quic/congestion/congestion_test_tools.h"
#include "quic/congestion/cubic_bytes.h"

namespace net {
namespace test {
namespace {

constexpr double kSegment = 1460.0;

TEST(CubicTest, FactorsForTwoConnections) {
  FakeClock clock;
  Cubic cubic(&clock);
  EXPECT_FLOAT_EQ(0.85f, cubic.Beta());
  EXPECT_NEAR(3.0 * 4 * 0.15 / 1.85, cubic.Alpha(), 1e-6);
  cubic.SetNumConnections(1);
  EXPECT_FLOAT_EQ(0.7f, cubic.Beta());
}

TEST(CubicTest, LossBelowThePreviousMaximumLowersIt) {
  FakeClock clock;
  Cubic cubic(&clock);
  EXPECT_EQ(102u, cubic.CongestionWindowAfterPacketLoss(120));  // first loss: max 120
  EXPECT_EQ(120u, cubic.last_max_congestion_window());
  EXPECT_EQ(85u, cubic.CongestionWindowAfterPacketLoss(100));
  EXPECT_EQ(85u, cubic.last_max_congestion_window());
  EXPECT_FALSE(cubic.epoch().IsInitialized());

  CubicBytes bytes(&clock);
  EXPECT_EQ(148920u, bytes.CongestionWindowAfterPacketLoss(175200));  // 120 x 1460
  EXPECT_EQ(124100u, bytes.CongestionWindowAfterPacketLoss(146000));  // 100 x 1460
  EXPECT_EQ(124100u, bytes.last_max_congestion_window());
}

TEST(CubicTest, UnchangedWindowHoldsForThirtyMilliseconds) {
  FakeClock clock;
  Cubic cubic(&clock);
  cubic.CongestionWindowAfterPacketLoss(100);
  const QuicPacketCount first = cubic.CongestionWindowAfterAck(85, Ms(100));
  clock.AdvanceMs(30);
  EXPECT_EQ(first, cubic.CongestionWindowAfterAck(85, Ms(100)));
  // Long enough later the curve has moved on.
  clock.AdvanceMs(2000);
  EXPECT_GT(cubic.CongestionWindowAfterAck(85, Ms(100)), first);
}

// The curve and the Reno-friendly floor computed independently in double
// precision: W(t) = origin - 410 (K - t)^3 / 2^40, t and K in whole 1/1024 s
// ticks, K = cbrt(factor (Wmax - W0)); the floor grows by alpha / W per
// acked segment. Every target must agree within one segment.
template <typename CubicType, bool kBytes>
void RunEpochAgainstModel() {
  FakeClock clock;
  CubicType cubic(&clock);
  const double unit = kBytes ? kSegment : 1.0;
  const double w_max = 100 * unit;
  const double factor = kBytes ? 1836805.0 : 2681735677.0;
  const QuicTime::Delta min_rtt = Ms(100);
  const double alpha = 3.0 * 4 * 0.15 / 1.85;

  uint64_t window = cubic.CongestionWindowAfterPacketLoss(static_cast<uint64_t>(w_max));
  const double w0 = static_cast<double>(window);
  ASSERT_EQ(85 * unit, w0);
  // Time runs in whole 1/1024 s ticks, K and t alike.
  const double k = std::floor(std::cbrt(factor * (w_max - w0)));
  double reno = w0;
  const QuicTime epoch = clock.Now();
  // Ten seconds of acks every 31 ms, just beyond the 30 ms hold so every
  // ack evaluates the curve: well past the origin into the convex part.
  for (int step = 0; step < 330; ++step) {
    uint64_t target;
    if constexpr (kBytes) {
      target = cubic.CongestionWindowAfterAck(static_cast<uint64_t>(kSegment), window, min_rtt);
    } else {
      target = cubic.CongestionWindowAfterAck(window, min_rtt);
    }
    if (step == 0) {
      EXPECT_EQ(epoch, cubic.epoch());
    }
    const double t = std::floor(
        static_cast<double>(clock.Now().Subtract(epoch).Add(min_rtt).ToMicroseconds()) *
        1024.0 / 1e6);
    const double curve = w_max - 410.0 * std::pow(k - t, 3) / std::pow(2.0, 40) * unit;
    reno += alpha * unit * unit / reno;
    const double expected = std::max(curve, reno);
    ASSERT_NEAR(expected, static_cast<double>(target), unit)
        << "step " << step << " t " << t;
    window = target;
    clock.AdvanceMs(31);
  }
  // The concave part approached the old maximum before passing it.
  EXPECT_GT(static_cast<double>(window), w_max);
}

TEST(CubicTest, EpochFollowsTheIndependentCurve) { RunEpochAgainstModel<Cubic, false>(); }
TEST(CubicBytesTest, EpochFollowsTheIndependentCurve) {
  RunEpochAgainstModel<CubicBytes, true>();
}

TEST(CubicTest, ResetAndApplicationLimitedEndTheEpoch) {
  FakeClock clock;
  Cubic cubic(&clock);
  cubic.CongestionWindowAfterPacketLoss(100);
  cubic.CongestionWindowAfterAck(85, Ms(100));
  EXPECT_TRUE(cubic.epoch().IsInitialized());
  cubic.OnApplicationLimited();
  EXPECT_FALSE(cubic.epoch().IsInitialized());
  clock.AdvanceMs(50);
  cubic.CongestionWindowAfterAck(86, Ms(100));
  EXPECT_EQ(clock.Now(), cubic.epoch());  // a new epoch from now
  cubic.Reset();
  EXPECT_FALSE(cubic.epoch().IsInitialized());
  EXPECT_EQ(0u, cubic.last_max_congestion_window());
}

}  // namespace
}  // namespace test
}  // namespace net
