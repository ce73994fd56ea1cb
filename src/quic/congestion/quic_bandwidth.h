// A bandwidth in bits per second, with the conversions loss recovery uses.
// The arithmetic is integer and in the order given, so that results are
// reproducible to the bit.
#ifndef QUIC_CONGESTION_QUIC_BANDWIDTH_H_
#define QUIC_CONGESTION_QUIC_BANDWIDTH_H_

#include <cstdint>
#include <limits>
#include <string>

#include "base/logging.h"
#include "quic/core/quic_time.h"

namespace net {

class QuicBandwidth {
 public:
  static constexpr int64_t kInfiniteBitsPerSecond = std::numeric_limits<int64_t>::max();

  static constexpr QuicBandwidth Zero() { return QuicBandwidth(0); }
  static constexpr QuicBandwidth Infinite() { return QuicBandwidth(kInfiniteBitsPerSecond); }
  static constexpr QuicBandwidth FromBitsPerSecond(int64_t bits_per_second) {
    return QuicBandwidth(bits_per_second);
  }
  static constexpr QuicBandwidth FromKBitsPerSecond(int64_t k_bits_per_second) {
    return QuicBandwidth(k_bits_per_second * 1000);
  }
  static QuicBandwidth FromBytesPerSecond(int64_t bytes_per_second) {
    CHECK(bytes_per_second < kInfiniteBitsPerSecond / 8);
    return QuicBandwidth(bytes_per_second * 8);
  }
  static QuicBandwidth FromKBytesPerSecond(int64_t k_bytes_per_second) {
    return FromBytesPerSecond(k_bytes_per_second * 1000);
  }
  // Callers never pass a zero span.
  static QuicBandwidth FromBytesAndTimeDelta(uint64_t bytes, QuicTime::Delta delta) {
    return QuicBandwidth((static_cast<int64_t>(bytes) * 1000000 / delta.ToMicroseconds()) * 8);
  }

  constexpr int64_t ToBitsPerSecond() const { return bits_per_second_; }
  constexpr int64_t ToKBitsPerSecond() const { return bits_per_second_ / 1000; }
  constexpr int64_t ToBytesPerSecond() const { return bits_per_second_ / 8; }
  constexpr int64_t ToKBytesPerSecond() const { return bits_per_second_ / 8000; }
  uint64_t ToBytesPerPeriod(QuicTime::Delta period) const {
    return static_cast<uint64_t>(bits_per_second_ / 8 * period.ToMicroseconds() / 1000000);
  }

  // Time to send |bytes| at this rate; zero for a zero bandwidth.
  QuicTime::Delta TransferTime(uint64_t bytes) const {
    if (bits_per_second_ == 0) return QuicTime::Delta::Zero();
    return QuicTime::Delta::FromMicroseconds(static_cast<int64_t>(bytes) * 8000000 /
                                             bits_per_second_);
  }

  // Single-precision factor, truncated: the pacing gains are floats.
  QuicBandwidth Scale(float factor) const {
    return QuicBandwidth(static_cast<int64_t>(static_cast<float>(bits_per_second_) * factor));
  }

  constexpr bool IsZero() const { return bits_per_second_ == 0; }

  std::string ToDebugValue() const;

  friend constexpr bool operator==(QuicBandwidth a, QuicBandwidth b) {
    return a.bits_per_second_ == b.bits_per_second_;
  }
  friend constexpr auto operator<=>(QuicBandwidth a, QuicBandwidth b) {
    return a.bits_per_second_ <=> b.bits_per_second_;
  }

 private:
  explicit constexpr QuicBandwidth(int64_t bits_per_second)
      : bits_per_second_(bits_per_second) {}

  int64_t bits_per_second_;
};

}  // namespace net

#endif  // QUIC_CONGESTION_QUIC_BANDWIDTH_H_
