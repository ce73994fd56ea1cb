// Doubles for the timer queue: a fake clock shared by the QUIC clock and the
// queue, delegates running a test action, and the connection helper's alarm
// maker.
#ifndef TESTS_EPOLL_TIMER_DOUBLES_H_
#define TESTS_EPOLL_TIMER_DOUBLES_H_

#include <atomic>
#include <functional>
#include <string>

#include "epoll/quic_alarm_implement.h"
#include "epoll/ryl_quic_timer_queue.h"
#include "quic/core/quic_clock.h"

namespace epoll_test {

// Microseconds of fake monotonic time, starting well away from zero.
inline std::atomic<int64_t> g_fake_us{1000LL * 1000 * 1000};

inline tez::TimerTimeval FakeQueueNow() {
  int64_t us = g_fake_us.load();
  return tez::TimerTimeval{static_cast<int32_t>(us / 1000000),
                           static_cast<int32_t>((us % 1000000) / 1000 * 1000)};
}

class FakeClock : public net::QuicClock {
 public:
  net::QuicTime Now() const override {
    return net::QuicTime::Zero().Add(net::QuicTime::Delta::FromMicroseconds(g_fake_us.load()));
  }
  net::QuicTime ApproximateNow() const override { return Now(); }
};

inline void UseFakeTime() { tez::SetTimerQueueClock(&FakeQueueNow); }
inline void AdvanceMs(int64_t ms) { g_fake_us += ms * 1000; }
inline net::QuicTime FakeNowPlusUs(int64_t us) {
  return net::QuicTime::Zero().Add(net::QuicTime::Delta::FromMicroseconds(g_fake_us.load() + us));
}

class ActionDelegate : public net::QuicAlarm::Delegate {
 public:
  explicit ActionDelegate(std::function<net::QuicTime()> action) : action_(std::move(action)) {}
  net::QuicTime OnAlarm() override { return action_(); }

 private:
  std::function<net::QuicTime()> action_;
};

// The alarm-making operation of the connection helper.
class AlarmMaker {
 public:
  explicit AlarmMaker(int32_t layer = 1) : layer_(layer) {}
  net::QuicAlarmImplement* CreateAlarm(net::QuicAlarm::Delegate* delegate, const std::string& name,
                                       bool is_client, uint64_t connection_id) {
    return new net::QuicAlarmImplement(delegate, &clock_, name, is_client, connection_id, layer_);
  }

 private:
  FakeClock clock_;
  int32_t layer_;
};

}  // namespace epoll_test

#endif  // TESTS_EPOLL_TIMER_DOUBLES_H_
