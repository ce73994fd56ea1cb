/*
 * Checks the limits of 64-bit microsecond time arithmetic and then the real and mock clocks built
 * on it. Overflow is handled differently by operation: unit conversions, products with a double
 * and moving a time by a delta clamp, while delta sums, integer products and the difference of two
 * times wrap. Expected values are therefore chosen right at the bounds, where the two behaviours
 * differ. The clock tests compare readings in the order they were taken.
 */
#include "quic/core/quic_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "quic/core/mock_clock.h"
#include "quic/core/quic_clock.h"

namespace net {
namespace {

using Delta = QuicTime::Delta;

constexpr int64_t kMax = 0x7FFFFFFFFFFFFFFF;
// This is the negative of kMax, one above the smallest int64_t. Clamping to a symmetric range
// means a bound can be negated without overflow.
constexpr int64_t kMin = -0x7FFFFFFFFFFFFFFF;

// Goes through Add, so the resulting time is subject to the same clamping as the operations under
// test.
QuicTime TimeAt(int64_t us) { return QuicTime::Zero().Add(Delta::FromMicroseconds(us)); }

// The millisecond pair brackets the limit: 9'223'372'036'854'775 * 1000 still fits below kMax,
// while one more millisecond does not. FromMicroseconds needs no scaling and keeps even the
// smallest int64_t unchanged.
TEST(QuicTimeDeltaTest, ConstructorsSaturateAtBothBounds) {
  struct Case {
    Delta delta;
    int64_t expected_us;
  } cases[] = {
      {Delta::FromSeconds(10'000'000'000'000), kMax},
      {Delta::FromSeconds(-10'000'000'000'000), kMin},
      {Delta::FromSeconds(std::numeric_limits<int64_t>::min()), kMin},
      {Delta::FromMilliseconds(-100'000'000'000'000'000), kMin},
      {Delta::FromMilliseconds(9'223'372'036'854'775), 9'223'372'036'854'775'000},
      {Delta::FromMilliseconds(9'223'372'036'854'776), kMax},
      {Delta::FromSeconds(-3), -3'000'000},
      {Delta::FromMicroseconds(std::numeric_limits<int64_t>::min()),
       std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected_us, c.delta.ToMicroseconds());
}

TEST(QuicTimeDeltaTest, InfiniteIsPlainValueAndOnlyMaxConvertsToItself) {
  const Delta infinite = Delta::Infinite();
  // Infinity is an ordinary number well below kMax, so it is divided like any other in the
  // conversions below, and a delta of kMax does not count as infinite.
  EXPECT_EQ(0x0CCCCCCCCCCCCCCC, infinite.ToMicroseconds());
  EXPECT_TRUE(infinite.IsInfinite());
  EXPECT_FALSE(Delta::FromMicroseconds(kMax).IsInfinite());
  EXPECT_EQ(922337203685477, infinite.ToMilliseconds());
  EXPECT_EQ(922337203685, infinite.ToSeconds());
  // Dividing kMax would turn a saturated value into a normal-looking duration, so it is passed
  // through unchanged in both units.
  EXPECT_EQ(kMax, Delta::FromMicroseconds(kMax).ToMilliseconds());
  EXPECT_EQ(kMax, Delta::FromMicroseconds(kMax).ToSeconds());
  EXPECT_EQ(-1, Delta::FromMicroseconds(-1999).ToMilliseconds());  // toward zero
  EXPECT_TRUE(Delta::Zero().IsZero());
}

TEST(QuicTimeDeltaTest, ArithmeticWrapsInsteadOfOverflowing) {
  const Delta max = Delta::FromMicroseconds(kMax);
  EXPECT_EQ(std::numeric_limits<int64_t>::min(), max.Add(Delta::FromMicroseconds(1)).ToMicroseconds());
  EXPECT_EQ(kMax, Delta::FromMicroseconds(std::numeric_limits<int64_t>::min())
                      .Subtract(Delta::FromMicroseconds(1))
                      .ToMicroseconds());
  // Twice kMax is 2^64 - 2, which wraps to -2. The integer argument selects the wrapping overload;
  // a factor of 2.0 would clamp to kMax.
  EXPECT_EQ(-2, max.Multiply(2).ToMicroseconds());
  EXPECT_EQ(-30, Delta::FromMicroseconds(10).Multiply(-3).ToMicroseconds());
  EXPECT_EQ(700, Delta::FromMicroseconds(300).Add(Delta::FromMicroseconds(400)).ToMicroseconds());
}

// Results are cut toward zero, so -1.5 becomes -1 and 6.93 becomes 6. Converting an out-of-range
// or NaN double to an integer is undefined in C++, so those products need explicit results: a
// bound for the former, 0 for NaN.
TEST(QuicTimeDeltaTest, DoubleProductTruncatesAndClamps) {
  struct Case {
    int64_t us;
    double factor;
    int64_t expected;
  } cases[] = {
      {1000, 1.5, 1500},
      {-3, 0.5, -1},
      {7, 0.99, 6},
      {kMax, 2.0, kMax},
      {kMin, 2.0, kMin},
      {kMax, -1.0, kMin},
      {1, std::numeric_limits<double>::infinity(), kMax},
      {0, std::numeric_limits<double>::infinity(), 0},  // NaN product
      {1, std::nan(""), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, Delta::FromMicroseconds(c.us).Multiply(c.factor).ToMicroseconds())
        << c.us << " * " << c.factor;
  }
}

TEST(QuicTimeDeltaTest, MaxPrefersSecondOnlyWhenLarger) {
  EXPECT_EQ(Delta::FromMicroseconds(5),
            Delta::Max(Delta::FromMicroseconds(5), Delta::FromMicroseconds(3)));
  EXPECT_EQ(Delta::FromMicroseconds(5),
            Delta::Max(Delta::FromMicroseconds(3), Delta::FromMicroseconds(5)));
}

// Negative deltas must clamp in the opposite direction: subtracting kMin from 10 amounts to adding
// kMax, which ends at kMax.
TEST(QuicTimeTest, AddAndSubtractDeltaSaturate) {
  struct Case {
    QuicTime result;
    int64_t expected;
  } cases[] = {
      {TimeAt(kMax - 10).Add(Delta::FromMicroseconds(100)), kMax},
      {TimeAt(kMax).Add(Delta::FromMicroseconds(kMax)), kMax},
      {TimeAt(kMin + 10).Subtract(Delta::FromMicroseconds(100)), kMin},
      {TimeAt(kMin).Add(Delta::FromMicroseconds(-1)), kMin},  // INT64_MIN is not reachable
      {TimeAt(10).Subtract(Delta::FromMicroseconds(kMin)), kMax},
      {TimeAt(1000).Add(Delta::FromMicroseconds(-400)), 600},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.result.ToDebuggingValue());
}

TEST(QuicTimeTest, DifferenceOfTimesIsNotSaturated) {
  // The true difference is 2^64 - 2, which wraps to -2. Subtracting a time yields a delta, unlike
  // subtracting a delta, which yields a clamped time.
  EXPECT_EQ(-2, TimeAt(kMax).Subtract(TimeAt(kMin)).ToMicroseconds());
  EXPECT_EQ(250, TimeAt(1250).Subtract(TimeAt(1000)).ToMicroseconds());
}

TEST(QuicTimeTest, ZeroIsUninitializedAndMaxPrefersLater) {
  // Time zero doubles as the "not set" marker, so a clock must not return it as a real reading.
  EXPECT_FALSE(QuicTime::Zero().IsInitialized());
  EXPECT_TRUE(TimeAt(1).IsInitialized());
  EXPECT_EQ(TimeAt(9), QuicTime::Max(TimeAt(9), TimeAt(2)));
  EXPECT_EQ(TimeAt(9), QuicTime::Max(TimeAt(2), TimeAt(9)));
}

TEST(QuicClockTest, ReadsMonotonicAndWallClocks) {
  QuicClock clock;
  const QuicTime first = clock.Now();
  EXPECT_TRUE(first.IsInitialized());
  // Equality is allowed because two readings can fall within the same microsecond.
  EXPECT_LE(first, clock.ApproximateNow());
  EXPECT_LE(first, clock.Now());

  // time() reads a coarse clock that may lag a second behind; compare with
  // the precise one.
  auto seconds_now = [] {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec);
  };
  // The wall reading is bracketed by two others because a second may tick over between calls;
  // demanding equality would fail at that boundary.
  const uint64_t before = seconds_now();
  const uint64_t wall = clock.WallNow().ToUNIXSeconds();
  const uint64_t after = seconds_now();
  EXPECT_LE(before, wall);
  EXPECT_LE(wall, after);
}

TEST(MockClockTest, StartsSetAndMovesOnlyWhenAdvanced) {
  test::MockClock clock;
  // Reading through the base type checks that the mock's overrides are reached by code that knows
  // just QuicClock.
  const QuicClock& base_clock = clock;
  EXPECT_TRUE(base_clock.Now().IsInitialized());
  const QuicTime start = base_clock.Now();
  EXPECT_EQ(start, base_clock.ApproximateNow());
  clock.AdvanceTime(Delta::FromMilliseconds(1500));
  // Comparing with start makes this independent of the mock's initial time: 1500 ms is 1,500,000
  // microseconds.
  EXPECT_EQ(1500000, base_clock.Now().Subtract(start).ToMicroseconds());
  // An absolute number can be expected here because the mock's wall time starts from a fixed
  // value, and AdvanceTime moves it along with Now.
  EXPECT_EQ(1700000002u, base_clock.WallNow().ToUNIXSeconds());
}

}  // namespace
}  // namespace net
