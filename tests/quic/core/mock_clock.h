// A QuicClock that moves only when a test moves it. Include it from any test
// as "quic/core/mock_clock.h".
#ifndef TESTS_QUIC_CORE_MOCK_CLOCK_H_
#define TESTS_QUIC_CORE_MOCK_CLOCK_H_

#include "quic/core/quic_clock.h"

namespace net {
namespace test {

class MockClock : public QuicClock {
 public:
  // Starts at 1 s: QuicTime 0 means "not set", so a clock reading 0 would
  // make the first real time look unset.
  MockClock() : now_(QuicTime::Zero().Add(QuicTime::Delta::FromSeconds(1))) {}

  void AdvanceTime(QuicTime::Delta delta) { now_ = now_.Add(delta); }

  QuicTime ApproximateNow() const override { return now_; }
  QuicTime Now() const override { return now_; }
  // The wall clock follows the monotonic one, from a fixed epoch offset.
  QuicWallTime WallNow() const override {
    return QuicWallTime::FromUNIXSeconds(kWallEpochSeconds +
                                         static_cast<uint64_t>(now_.ToDebuggingValue() / 1000000));
  }

 private:
  static constexpr uint64_t kWallEpochSeconds = 1700000000;
  QuicTime now_;
};

}  // namespace test
}  // namespace net

#endif  // TESTS_QUIC_CORE_MOCK_CLOCK_H_
