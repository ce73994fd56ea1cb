// Constants shared by the packet and byte forms of the Cubic curve.
#ifndef QUIC_CONGESTION_CUBIC_CONSTANTS_H_
#define QUIC_CONGESTION_CUBIC_CONSTANTS_H_

#include <algorithm>
#include <cstdint>

#include "quic/core/quic_time.h"

namespace net {
namespace cubic_internal {

// The curve is W(t) = origin - 410 * (K - t)^3 / 2^40 with t in 1/1024 s.
constexpr int kCubeScale = 40;
constexpr int64_t kCubeCongestionWindowScale = 410;
constexpr uint64_t kCubeFactor = (UINT64_C(1) << kCubeScale) / kCubeCongestionWindowScale;
constexpr uint64_t kDefaultTCPMSS = 1460;
constexpr uint64_t kCubeFactorBytes = kCubeFactor / kDefaultTCPMSS;
constexpr int kDefaultNumConnections = 2;
constexpr float kBeta = 0.7f;
// When the window falls below the previous maximum, the flow is taken to be
// giving way to others and its remembered maximum is lowered.
constexpr float kBetaLastMax = 0.85f;
// An unchanged window re-evaluates the curve at most this often.
constexpr int64_t kMaxCubicTimeIntervalMs = 30;

inline float Beta(int n) { return (static_cast<float>(n) - 1.0f + kBeta) / static_cast<float>(n); }
inline float Alpha(int n) {
  const float beta = Beta(n);
  const float nf = static_cast<float>(n);
  return 3.0f * nf * nf * (1.0f - beta) / (1.0f + beta);
}

// Time since the epoch plus the minimum RTT, in 1/1024 s.
inline int64_t ElapsedTime(QuicTime now, QuicTime::Delta delay_min, QuicTime epoch) {
  return (now.Add(delay_min).Subtract(epoch).ToMicroseconds() * 1024) / 1000000;
}

// (410 * offset^3) >> 40 with an arithmetic shift. The offset is held within
// +-2^18 (256 s) so the cube cannot overflow; beyond that the curve is far
// above any window cap anyway.
inline int64_t CubeDelta(int64_t offset) {
  constexpr int64_t kLimit = INT64_C(1) << 18;
  offset = std::clamp(offset, -kLimit, kLimit);
  return (kCubeCongestionWindowScale * offset * offset * offset) >> kCubeScale;
}

}  // namespace cubic_internal
}  // namespace net

#endif  // QUIC_CONGESTION_CUBIC_CONSTANTS_H_
