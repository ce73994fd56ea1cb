// Durations and points in time, all in microseconds.
//
// TimeTicks is the monotonic clock: every timer, alarm and time-out runs on
// it. Time is the wall clock (microseconds since 1970-01-01 UTC) and serves
// log prefixes and stored dates only. Arithmetic saturates at the largest and
// smallest representable values instead of wrapping, so "wait forever" can be
// spelled TimeDelta::Max() and survive being added to a point in time.
#ifndef BASE_TIME_H_
#define BASE_TIME_H_

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

namespace base {

namespace time_internal {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

constexpr int64_t SaturatedAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}
constexpr int64_t SaturatedSub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}
constexpr int64_t SaturatedMul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? kMin : kMax;
  return r;
}
// A double in microseconds, clamped into int64 (NaN gives 0).
constexpr int64_t SaturatedFromDouble(double us) {
  if (!(us == us)) return 0;
  if (us >= 9.2233720368547758e18) return kMax;
  if (us <= -9.2233720368547758e18) return kMin;
  return static_cast<int64_t>(us);
}

}  // namespace time_internal

constexpr int64_t kMicrosecondsPerMillisecond = 1000;
constexpr int64_t kMicrosecondsPerSecond = 1000 * kMicrosecondsPerMillisecond;
constexpr int64_t kMicrosecondsPerMinute = 60 * kMicrosecondsPerSecond;
constexpr int64_t kMicrosecondsPerHour = 60 * kMicrosecondsPerMinute;
constexpr int64_t kMicrosecondsPerDay = 24 * kMicrosecondsPerHour;
constexpr int64_t kNanosecondsPerMicrosecond = 1000;

class TimeDelta {
 public:
  constexpr TimeDelta() = default;

  static constexpr TimeDelta FromDays(int64_t d) {
    return TimeDelta(time_internal::SaturatedMul(d, kMicrosecondsPerDay));
  }
  static constexpr TimeDelta FromHours(int64_t h) {
    return TimeDelta(time_internal::SaturatedMul(h, kMicrosecondsPerHour));
  }
  static constexpr TimeDelta FromMinutes(int64_t m) {
    return TimeDelta(time_internal::SaturatedMul(m, kMicrosecondsPerMinute));
  }
  static constexpr TimeDelta FromSeconds(int64_t s) {
    return TimeDelta(time_internal::SaturatedMul(s, kMicrosecondsPerSecond));
  }
  static constexpr TimeDelta FromMilliseconds(int64_t ms) {
    return TimeDelta(time_internal::SaturatedMul(ms, kMicrosecondsPerMillisecond));
  }
  static constexpr TimeDelta FromMicroseconds(int64_t us) { return TimeDelta(us); }
  static constexpr TimeDelta FromSecondsD(double s) {
    return TimeDelta(time_internal::SaturatedFromDouble(s * kMicrosecondsPerSecond));
  }
  static constexpr TimeDelta FromMillisecondsD(double ms) {
    return TimeDelta(time_internal::SaturatedFromDouble(ms * kMicrosecondsPerMillisecond));
  }
  static constexpr TimeDelta FromInternalValue(int64_t us) { return TimeDelta(us); }

  static constexpr TimeDelta Max() { return TimeDelta(time_internal::kMax); }
  static constexpr TimeDelta Min() { return TimeDelta(time_internal::kMin); }

  constexpr bool is_zero() const { return delta_ == 0; }
  constexpr bool is_max() const { return delta_ == time_internal::kMax; }
  constexpr bool is_min() const { return delta_ == time_internal::kMin; }
  constexpr int64_t ToInternalValue() const { return delta_; }

  constexpr int64_t InDays() const { return is_max() ? delta_ : delta_ / kMicrosecondsPerDay; }
  constexpr int64_t InHours() const { return is_max() ? delta_ : delta_ / kMicrosecondsPerHour; }
  constexpr int64_t InMinutes() const {
    return is_max() ? delta_ : delta_ / kMicrosecondsPerMinute;
  }
  constexpr int64_t InSeconds() const {
    return is_max() ? delta_ : delta_ / kMicrosecondsPerSecond;
  }
  constexpr double InSecondsF() const {
    return static_cast<double>(delta_) / kMicrosecondsPerSecond;
  }
  constexpr int64_t InMilliseconds() const {
    return is_max() ? delta_ : delta_ / kMicrosecondsPerMillisecond;
  }
  // Rounded towards +infinity: a wait computed from it never ends early.
  constexpr int64_t InMillisecondsRoundedUp() const {
    if (is_max()) return delta_;
    int64_t ms = delta_ / kMicrosecondsPerMillisecond;
    return (delta_ % kMicrosecondsPerMillisecond > 0) ? ms + 1 : ms;
  }
  constexpr double InMillisecondsF() const {
    return static_cast<double>(delta_) / kMicrosecondsPerMillisecond;
  }
  constexpr int64_t InMicroseconds() const { return delta_; }
  timespec ToTimeSpec() const;

  constexpr TimeDelta operator+(TimeDelta o) const {
    return TimeDelta(time_internal::SaturatedAdd(delta_, o.delta_));
  }
  constexpr TimeDelta operator-(TimeDelta o) const {
    return TimeDelta(time_internal::SaturatedSub(delta_, o.delta_));
  }
  constexpr TimeDelta operator-() const {
    return delta_ == time_internal::kMin ? Max() : TimeDelta(-delta_);
  }
  constexpr TimeDelta& operator+=(TimeDelta o) { return *this = *this + o; }
  constexpr TimeDelta& operator-=(TimeDelta o) { return *this = *this - o; }
  constexpr TimeDelta operator*(int64_t n) const {
    return TimeDelta(time_internal::SaturatedMul(delta_, n));
  }
  constexpr TimeDelta operator/(int64_t n) const {
    if (n == 0) return delta_ >= 0 ? Max() : Min();
    if (delta_ == time_internal::kMin && n == -1) return Max();
    return TimeDelta(delta_ / n);
  }
  constexpr int64_t IntDiv(TimeDelta o) const { return delta_ / o.delta_; }

  constexpr auto operator<=>(const TimeDelta&) const = default;

 private:
  constexpr explicit TimeDelta(int64_t us) : delta_(us) {}
  int64_t delta_ = 0;
};

constexpr TimeDelta operator*(int64_t n, TimeDelta d) { return d * n; }

// Monotonic clock (CLOCK_MONOTONIC) in microseconds; a default-constructed
// value is "null" (zero).
class TimeTicks {
 public:
  constexpr TimeTicks() = default;
  static TimeTicks Now();
  static constexpr TimeTicks FromInternalValue(int64_t us) { return TimeTicks(us); }
  static constexpr TimeTicks Max() { return TimeTicks(time_internal::kMax); }

  constexpr bool is_null() const { return us_ == 0; }
  constexpr bool is_max() const { return us_ == time_internal::kMax; }
  constexpr int64_t ToInternalValue() const { return us_; }

  constexpr TimeTicks operator+(TimeDelta d) const {
    return TimeTicks(time_internal::SaturatedAdd(us_, d.ToInternalValue()));
  }
  constexpr TimeTicks operator-(TimeDelta d) const {
    return TimeTicks(time_internal::SaturatedSub(us_, d.ToInternalValue()));
  }
  constexpr TimeDelta operator-(TimeTicks o) const {
    return TimeDelta::FromMicroseconds(time_internal::SaturatedSub(us_, o.us_));
  }
  constexpr TimeTicks& operator+=(TimeDelta d) { return *this = *this + d; }
  constexpr TimeTicks& operator-=(TimeDelta d) { return *this = *this - d; }
  constexpr auto operator<=>(const TimeTicks&) const = default;

 private:
  constexpr explicit TimeTicks(int64_t us) : us_(us) {}
  int64_t us_ = 0;
};

// Wall clock: microseconds since 1970-01-01 00:00:00 UTC.
class Time {
 public:
  // A calendar breakdown, either local or UTC.
  struct Exploded {
    int year = 0;          // four digits
    int month = 0;         // 1 = January
    int day_of_week = 0;   // 0 = Sunday
    int day_of_month = 0;  // 1-based
    int hour = 0;          // 0..23
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    int microsecond = 0;   // 0..999, below the millisecond
  };

  constexpr Time() = default;
  static Time Now();
  static constexpr Time FromInternalValue(int64_t us_since_epoch) { return Time(us_since_epoch); }
  static constexpr Time UnixEpoch() { return Time(0); }
  static constexpr Time FromTimeT(time_t t) {
    return Time(time_internal::SaturatedMul(static_cast<int64_t>(t), kMicrosecondsPerSecond));
  }
  // Inverse of LocalExplode / UTCExplode; false for a date that does not exist.
  static bool FromLocalExploded(const Exploded& exploded, Time* time);
  static bool FromUTCExploded(const Exploded& exploded, Time* time);

  constexpr bool is_null() const { return us_ == 0; }
  constexpr int64_t ToInternalValue() const { return us_; }
  constexpr time_t ToTimeT() const {
    return static_cast<time_t>(FloorDiv(us_, kMicrosecondsPerSecond));
  }
  constexpr double ToDoubleT() const {
    return static_cast<double>(us_) / kMicrosecondsPerSecond;
  }

  void LocalExplode(Exploded* exploded) const { Explode(true, exploded); }
  void UTCExplode(Exploded* exploded) const { Explode(false, exploded); }

  constexpr Time operator+(TimeDelta d) const {
    return Time(time_internal::SaturatedAdd(us_, d.ToInternalValue()));
  }
  constexpr Time operator-(TimeDelta d) const {
    return Time(time_internal::SaturatedSub(us_, d.ToInternalValue()));
  }
  constexpr TimeDelta operator-(Time o) const {
    return TimeDelta::FromMicroseconds(time_internal::SaturatedSub(us_, o.us_));
  }
  constexpr auto operator<=>(const Time&) const = default;

 private:
  static constexpr int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
  }
  void Explode(bool local, Exploded* exploded) const;
  static bool FromExploded(bool local, const Exploded& exploded, Time* time);
  constexpr explicit Time(int64_t us) : us_(us) {}
  int64_t us_ = 0;
};

}  // namespace base

#endif  // BASE_TIME_H_
