// Microsecond time values of the QUIC code: spans (Delta), points on the
// monotonic clock (QuicTime) and wall-clock seconds (QuicWallTime).
#ifndef NET_QUIC_QUIC_TIME_H_
#define NET_QUIC_QUIC_TIME_H_

#include <compare>
#include <cstdint>

namespace net {

// Bounds of every saturating time operation. The negative bound is one above
// INT64_MIN so that negating a saturated value never overflows.
constexpr int64_t kQuicTimeMaxUs = 0x7FFFFFFFFFFFFFFF;
constexpr int64_t kQuicTimeMinUs = -0x7FFFFFFFFFFFFFFF;

class QuicTime {
 public:
  // A signed span of microseconds.
  class Delta {
   public:
    constexpr explicit Delta(int64_t time_offset_us) : delta_(time_offset_us) {}

    static constexpr Delta Zero() { return Delta(0); }
    // INT64_MAX / 10: far enough from the bounds that sums of a few
    // infinite spans stay positive.
    static constexpr Delta Infinite() { return Delta(kInfiniteUs); }

    // Saturate at the bounds above when the product does not fit.
    static Delta FromSeconds(int64_t secs);
    static Delta FromMilliseconds(int64_t ms);
    static constexpr Delta FromMicroseconds(int64_t us) { return Delta(us); }

    // Truncate toward zero; only the positive bound maps to itself.
    int64_t ToSeconds() const;
    int64_t ToMilliseconds() const;
    constexpr int64_t ToMicroseconds() const { return delta_; }

    // Two's-complement wrap-around, never signed overflow: peer-supplied
    // timestamps reach these sums.
    Delta Add(Delta delta) const;
    Delta Subtract(Delta delta) const;
    Delta Multiply(int i) const;
    // Truncates toward zero; a product outside the bounds is clamped to
    // them and a NaN product gives zero.
    Delta Multiply(double d) const;

    // b when a < b, else a.
    static Delta Max(Delta a, Delta b) { return a < b ? b : a; }

    constexpr bool IsZero() const { return delta_ == 0; }
    constexpr bool IsInfinite() const { return delta_ == kInfiniteUs; }

    friend constexpr bool operator==(Delta a, Delta b) = default;
    friend constexpr auto operator<=>(Delta a, Delta b) = default;

   private:
    static constexpr int64_t kInfiniteUs = 0x0CCCCCCCCCCCCCCC;
    int64_t delta_;
  };

  // 0 means "not set"; the monotonic clock never reads 0.
  static constexpr QuicTime Zero() { return QuicTime(Delta::Zero()); }

  // b when b >= a, else a.
  static QuicTime Max(QuicTime a, QuicTime b) { return b >= a ? b : a; }

  constexpr bool IsInitialized() const { return ticks_ != 0; }
  constexpr int64_t ToDebuggingValue() const { return ticks_; }

  // Saturate at the bounds.
  QuicTime Add(Delta delta) const;
  QuicTime Subtract(Delta delta) const;
  // The plain (wrapping) difference, not saturated.
  Delta Subtract(QuicTime other) const;

  friend constexpr bool operator==(QuicTime a, QuicTime b) = default;
  friend constexpr auto operator<=>(QuicTime a, QuicTime b) = default;

 private:
  constexpr explicit QuicTime(Delta since_origin)
      : ticks_(since_origin.ToMicroseconds()) {}

  int64_t ticks_;
};

// Whole seconds since the UNIX epoch.
class QuicWallTime {
 public:
  static constexpr QuicWallTime FromUNIXSeconds(uint64_t seconds) {
    return QuicWallTime(seconds);
  }
  static constexpr QuicWallTime Zero() { return QuicWallTime(0); }

  constexpr uint64_t ToUNIXSeconds() const { return seconds_; }
  constexpr bool IsZero() const { return seconds_ == 0; }

  friend constexpr bool operator==(QuicWallTime a, QuicWallTime b) = default;
  friend constexpr auto operator<=>(QuicWallTime a, QuicWallTime b) = default;

 private:
  constexpr explicit QuicWallTime(uint64_t seconds) : seconds_(seconds) {}

  uint64_t seconds_;
};

}  // namespace net

#endif  // NET_QUIC_QUIC_TIME_H_
