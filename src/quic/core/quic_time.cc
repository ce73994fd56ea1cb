/*
 * Implements arithmetic on microsecond counts in two styles. Unit conversions, scaling by a double
 * and moving a time point by a span clamp to the bounds. Span sums and differences, integer
 * scaling and the distance between two points wrap modulo 2^64, computed in unsigned arithmetic,
 * where overflow is defined.
 */
#include "quic/core/quic_time.h"

#include <cmath>

namespace net {

namespace {

int64_t SaturatedProduct(int64_t value, int64_t factor) {
  int64_t product;
  if (__builtin_mul_overflow(value, factor, &product)) {
    // Overflow means neither factor is zero, so equal signs put the true product above the range
    // and different signs below it.
    return (value < 0) == (factor < 0) ? kQuicTimeMaxUs : kQuicTimeMinUs;
  }
  // INT64_MIN fits without overflowing but lies one below the lower bound, so it is raised here.
  return product < kQuicTimeMinUs ? kQuicTimeMinUs : product;
}

int64_t SaturatedSum(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    // A sum overflows only when both operands share a sign, so the sign of b gives the direction.
    return b > 0 ? kQuicTimeMaxUs : kQuicTimeMinUs;
  }
  return sum < kQuicTimeMinUs ? kQuicTimeMinUs : sum;
}

int64_t SaturatedDifference(int64_t a, int64_t b) {
  int64_t difference;
  if (__builtin_sub_overflow(a, b, &difference)) {
    // Subtracting a negative b can overflow only upward, a positive b only downward.
    return b < 0 ? kQuicTimeMaxUs : kQuicTimeMinUs;
  }
  return difference < kQuicTimeMinUs ? kQuicTimeMinUs : difference;
}

// C++20 defines the unsigned-to-signed conversion as modular.
int64_t Wrap(uint64_t value) { return static_cast<int64_t>(value); }

}  // namespace

QuicTime::Delta QuicTime::Delta::FromSeconds(int64_t secs) {
  return Delta(SaturatedProduct(secs, 1000000));
}

QuicTime::Delta QuicTime::Delta::FromMilliseconds(int64_t ms) {
  return Delta(SaturatedProduct(ms, 1000));
}

int64_t QuicTime::Delta::ToSeconds() const {
  return delta_ == kQuicTimeMaxUs ? kQuicTimeMaxUs : delta_ / 1000000;
}

int64_t QuicTime::Delta::ToMilliseconds() const {
  return delta_ == kQuicTimeMaxUs ? kQuicTimeMaxUs : delta_ / 1000;
}

QuicTime::Delta QuicTime::Delta::Add(Delta delta) const {
  return Delta(Wrap(static_cast<uint64_t>(delta_) + static_cast<uint64_t>(delta.delta_)));
}

QuicTime::Delta QuicTime::Delta::Subtract(Delta delta) const {
  return Delta(Wrap(static_cast<uint64_t>(delta_) - static_cast<uint64_t>(delta.delta_)));
}

QuicTime::Delta QuicTime::Delta::Multiply(int i) const {
  return Delta(Wrap(static_cast<uint64_t>(delta_) *
                    static_cast<uint64_t>(static_cast<int64_t>(i))));
}

QuicTime::Delta QuicTime::Delta::Multiply(double d) const {
  const double product = static_cast<double>(delta_) * d;
  // Casting NaN or an out-of-range double to int64_t is undefined, so these checks must come
  // before the cast.
  if (std::isnan(product)) return Zero();
  // 2^63 is the first double above the positive bound.
  if (product >= 9223372036854775808.0) return Delta(kQuicTimeMaxUs);
  if (product <= -9223372036854775808.0) return Delta(kQuicTimeMinUs);
  return Delta(static_cast<int64_t>(product));
}

QuicTime QuicTime::Add(Delta delta) const {
  return QuicTime(Delta(SaturatedSum(ticks_, delta.ToMicroseconds())));
}

QuicTime QuicTime::Subtract(Delta delta) const {
  return QuicTime(Delta(SaturatedDifference(ticks_, delta.ToMicroseconds())));
}

QuicTime::Delta QuicTime::Subtract(QuicTime other) const {
  return Delta(Wrap(static_cast<uint64_t>(ticks_) - static_cast<uint64_t>(other.ticks_)));
}

}  // namespace net
