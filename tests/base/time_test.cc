/*
 * Checks time arithmetic at the ends of its range, the two clocks, and the split of a time into
 * calendar fields and back. Overflow is expected to stick at the largest or smallest value and not
 * wrap round. The calendar test carries one instant through UTC and local fields, then reuses the
 * local fields with an impossible date.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

namespace base {
namespace {

TEST(TimeDeltaTest, ConversionsAndArithmeticSaturate) {
  constexpr int64_t kBig = std::numeric_limits<int64_t>::max();
  EXPECT_TRUE(TimeDelta::FromSeconds(kBig).is_max());
  EXPECT_TRUE(TimeDelta::FromMinutes(kBig / 2).is_max());
  EXPECT_TRUE(TimeDelta::FromMilliseconds(-kBig).is_min());
  EXPECT_TRUE((TimeDelta::Max() + TimeDelta::FromMicroseconds(1)).is_max());
  EXPECT_TRUE((TimeDelta::Min() - TimeDelta::FromMicroseconds(1)).is_min());
  // The smallest 64-bit integer has no positive counterpart, so plain negation would overflow.
  EXPECT_TRUE((-TimeDelta::Min()).is_max());
  EXPECT_TRUE((TimeDelta::FromDays(1) * kBig).is_max());
  EXPECT_TRUE((TimeTicks::Now() + TimeDelta::Max()).is_max());
  EXPECT_TRUE(TimeDelta::FromSecondsD(1e300).is_max());

  EXPECT_EQ(TimeDelta::FromSeconds(60).InSecondsF(), 60.0);
  EXPECT_EQ(TimeDelta::FromMilliseconds(5000).InMicroseconds(), 5000000);
  EXPECT_EQ(TimeDelta::FromMicroseconds(1001).InMilliseconds(), 1);
  EXPECT_EQ(TimeDelta::FromMicroseconds(1001).InMillisecondsRoundedUp(), 2);
  // Rounding up means towards positive infinity: -1.5 ms gives -1, just as 1.001 ms gives 2 above.
  EXPECT_EQ(TimeDelta::FromMicroseconds(-1500).InMillisecondsRoundedUp(), -1);
  EXPECT_EQ(TimeDelta::FromMinutes(2), TimeDelta::FromSeconds(120));
  EXPECT_LT(TimeDelta::FromMicroseconds(999), TimeDelta::FromMilliseconds(1));
}

TEST(TimeTest, TicksAreMonotonicAndWallTimeIsSinceTheEpoch) {
  TimeTicks a = TimeTicks::Now();
  TimeTicks b = TimeTicks::Now();
  EXPECT_LE(a, b);
  EXPECT_FALSE(a.is_null());
  int64_t wall = Time::Now().ToTimeT();
  // The two clock reads may fall on either side of a second boundary, so a difference of one is
  // accepted.
  EXPECT_LE(std::llabs(wall - static_cast<int64_t>(std::time(nullptr))), 1);
}

TEST(TimeTest, ExplodesAndRebuildsCalendarTimes) {
  // 2026-01-05 13:07:09.123456 UTC, a Monday.
  Time t = Time::FromTimeT(1767618429) + TimeDelta::FromMicroseconds(123456);
  Time::Exploded e;
  t.UTCExplode(&e);
  EXPECT_EQ(e.year, 2026);
  EXPECT_EQ(e.month, 1);
  EXPECT_EQ(e.day_of_month, 5);
  // Weekdays count from Sunday as 0, while months count from 1.
  EXPECT_EQ(e.day_of_week, 1);
  EXPECT_EQ(e.hour, 13);
  EXPECT_EQ(e.minute, 7);
  EXPECT_EQ(e.second, 9);
  EXPECT_EQ(e.millisecond, 123);
  EXPECT_EQ(e.microsecond, 456);
  Time back;
  ASSERT_TRUE(Time::FromUTCExploded(e, &back));
  EXPECT_EQ(back, t);

  // Local breakdown round-trips through the local zone whatever it is.
  t.LocalExplode(&e);
  ASSERT_TRUE(Time::FromLocalExploded(e, &back));
  EXPECT_EQ(back, t);

  // Before 1970 the sub-second part still counts forward.
  Time::Exploded old;
  (Time::UnixEpoch() - TimeDelta::FromMilliseconds(1)).UTCExplode(&old);
  // One millisecond before the epoch is 23:59:59.999 on the last day of 1969, not second 0 with -1
  // ms.
  EXPECT_EQ(old.year, 1969);
  EXPECT_EQ(old.second, 59);
  EXPECT_EQ(old.millisecond, 999);

  Time::Exploded bad = e;
  // April has 30 days, so day 31 has to be refused and not carried over into May.
  bad.month = 4;
  bad.day_of_month = 31;
  EXPECT_FALSE(Time::FromUTCExploded(bad, &back));
  bad.month = 13;
  EXPECT_FALSE(Time::FromUTCExploded(bad, &back));
}

}  // namespace
}  // namespace base
