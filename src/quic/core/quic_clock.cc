#include "quic/core/quic_clock.h"

#include <time.h>

namespace net {

QuicClock::QuicClock() = default;
QuicClock::~QuicClock() = default;

QuicTime QuicClock::ApproximateNow() const { return Now(); }

QuicTime QuicClock::Now() const {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  return QuicTime::Zero().Add(QuicTime::Delta::FromMicroseconds(us));
}

QuicWallTime QuicClock::WallNow() const {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return QuicWallTime::FromUNIXSeconds(static_cast<uint64_t>(ts.tv_sec));
}

}  // namespace net
