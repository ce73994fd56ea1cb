// RylQuicConnectionHelper: what every QUIC connection of the engine takes
// from its environment. It owns the clock its connections read, hands out
// the process random source, and makes their alarms as QuicAlarmImplement
// for the engine's layer, so each alarm schedules in the timer queue of the
// loop that runs its connection. Connections are therefore built on their
// protocol loop: an alarm checks that it runs where it was first set.
#ifndef CLIENT_RYL_QUIC_CONNECTION_HELPER_H_
#define CLIENT_RYL_QUIC_CONNECTION_HELPER_H_

#include <string>

#include "quic/core/quic_clock.h"
#include "quic/session/quic_connection_helper_interface.h"

namespace net {
class QuicEngine;
class QuicRandom;
}  // namespace net

class RylQuicConnectionHelper : public net::QuicConnectionHelperInterface {
 public:
  // |engine| is not owned and outlives the helper. |clock|, when given, is
  // the time the connections and their alarms read (a test's fake); it
  // outlives the helper. The helper's own monotonic clock otherwise.
  explicit RylQuicConnectionHelper(net::QuicEngine* engine, const net::QuicClock* clock = nullptr);
  ~RylQuicConnectionHelper() override;
  RylQuicConnectionHelper(const RylQuicConnectionHelper&) = delete;
  RylQuicConnectionHelper& operator=(const RylQuicConnectionHelper&) = delete;

  const net::QuicClock* GetClock() const override;
  net::QuicRandom* GetRandomGenerator() override;
  net::QuicAlarm* CreateAlarm(const std::string& name, bool is_client,
                              net::QuicConnectionId connection_id,
                              net::QuicAlarm::Delegate* delegate) override;

 private:
  net::QuicClock own_clock_;
  const net::QuicClock* clock_;
  net::QuicRandom* random_generator_;
  net::QuicEngine* engine_;
};

#endif  // CLIENT_RYL_QUIC_CONNECTION_HELPER_H_
