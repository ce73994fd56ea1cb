// The connection clock. Connections read time only through it, so tests
// drive them with a fake clock derived from this class.
#ifndef NET_QUIC_QUIC_CLOCK_H_
#define NET_QUIC_QUIC_CLOCK_H_

#include "quic/core/quic_time.h"

namespace net {

class QuicClock {
 public:
  QuicClock();
  virtual ~QuicClock();

  QuicClock(const QuicClock&) = delete;
  QuicClock& operator=(const QuicClock&) = delete;

  // Same as Now(): reading the monotonic clock is cheap on Linux.
  virtual QuicTime ApproximateNow() const;
  // The monotonic clock in microseconds; never QuicTime::Zero().
  virtual QuicTime Now() const;
  // Whole seconds of wall time since the UNIX epoch.
  virtual QuicWallTime WallNow() const;
};

}  // namespace net

#endif  // NET_QUIC_QUIC_CLOCK_H_
