/*
 * Converts between microsecond counts, timespecs and calendar fields. Ticks read the monotonic
 * clock and times the realtime clock, so their counts have different origins and cannot be
 * compared. The C library's calendar calls know whole seconds only, so the part below a second is
 * split off before them and added back afterwards.
 */
#include "base/time.h"

#include <time.h>

namespace base {

timespec TimeDelta::ToTimeSpec() const {
  // A negative delta becomes zero, as a negative nanosecond field would be invalid. 1,500,000
  // gives 1 s and 500,000,000 ns.
  int64_t us = delta_ < 0 ? 0 : delta_;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(us / kMicrosecondsPerSecond);
  ts.tv_nsec = static_cast<long>((us % kMicrosecondsPerSecond) * kNanosecondsPerMicrosecond);
  return ts;
}

TimeTicks TimeTicks::Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return TimeTicks(static_cast<int64_t>(ts.tv_sec) * kMicrosecondsPerSecond +
                   ts.tv_nsec / kNanosecondsPerMicrosecond);
}

Time Time::Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time(static_cast<int64_t>(ts.tv_sec) * kMicrosecondsPerSecond +
              ts.tv_nsec / kNanosecondsPerMicrosecond);
}

void Time::Explode(bool local, Exploded* exploded) const {
  // Rounds down, not towards zero: for -1 the second is -1 and the rest 999999, which in UTC reads
  // 23:59:59 and 999 ms, 999 us on the day before the epoch.
  int64_t secs = FloorDiv(us_, kMicrosecondsPerSecond);
  int64_t sub_us = us_ - secs * kMicrosecondsPerSecond;  // 0..999999 for any sign
  time_t t = static_cast<time_t>(secs);
  tm parts{};
  if (local)
    localtime_r(&t, &parts);
  else
    gmtime_r(&t, &parts);
  exploded->year = parts.tm_year + 1900;
  exploded->month = parts.tm_mon + 1;
  exploded->day_of_week = parts.tm_wday;
  exploded->day_of_month = parts.tm_mday;
  exploded->hour = parts.tm_hour;
  exploded->minute = parts.tm_min;
  exploded->second = parts.tm_sec;
  exploded->millisecond = static_cast<int>(sub_us / kMicrosecondsPerMillisecond);
  exploded->microsecond = static_cast<int>(sub_us % kMicrosecondsPerMillisecond);
}

bool Time::FromExploded(bool local, const Exploded& e, Time* time) {
  // Day 31 passes for every month here; the check after the conversion catches the short ones.
  // Second 60 passes too and rolls over: 10:59:60 becomes 11:00:00, but 23:59:60 changes the day
  // and is refused.
  if (e.month < 1 || e.month > 12 || e.day_of_month < 1 || e.day_of_month > 31 || e.hour < 0 ||
      e.hour > 23 || e.minute < 0 || e.minute > 59 || e.second < 0 || e.second > 60 ||
      e.millisecond < 0 || e.millisecond > 999 || e.microsecond < 0 || e.microsecond > 999)
    return false;
  tm parts{};
  parts.tm_year = e.year - 1900;
  parts.tm_mon = e.month - 1;
  parts.tm_mday = e.day_of_month;
  parts.tm_hour = e.hour;
  parts.tm_min = e.minute;
  parts.tm_sec = e.second;
  // Negative makes mktime work out whether daylight saving applies; 0 would read a summer time as
  // standard time.
  parts.tm_isdst = -1;
  time_t t = local ? mktime(&parts) : timegm(&parts);
  // mktime/timegm normalise out-of-range fields (31 April becomes 1 May);
  // such a date does not exist.
  if (parts.tm_mday != e.day_of_month || parts.tm_mon != e.month - 1) return false;
  *time = Time(time_internal::SaturatedAdd(
      time_internal::SaturatedMul(static_cast<int64_t>(t), kMicrosecondsPerSecond),
      e.millisecond * kMicrosecondsPerMillisecond + e.microsecond));
  return true;
}

bool Time::FromLocalExploded(const Exploded& exploded, Time* time) {
  return FromExploded(true, exploded, time);
}

bool Time::FromUTCExploded(const Exploded& exploded, Time* time) {
  return FromExploded(false, exploded, time);
}

}  // namespace base
