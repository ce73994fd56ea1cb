/*
 * Converts the base library's monotonic ticks and wall time to the QUIC time types; ApproximateNow
 * calls the virtual Now, so overriding Now changes both.
 */
#include "quic/core/quic_clock.h"

#include "base/time.h"

namespace net {

QuicClock::QuicClock() = default;
QuicClock::~QuicClock() = default;

QuicTime QuicClock::ApproximateNow() const { return Now(); }

QuicTime QuicClock::Now() const {
  const int64_t us = base::TimeTicks::Now().ToInternalValue();
  return QuicTime::Zero().Add(QuicTime::Delta::FromMicroseconds(us));
}

QuicWallTime QuicClock::WallNow() const {
  return QuicWallTime::FromUNIXSeconds(static_cast<uint64_t>(base::Time::Now().ToTimeT()));
}

}  // namespace net
