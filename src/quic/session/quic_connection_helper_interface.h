// What a connection takes from its environment: a clock, a random source
// and alarms.
#ifndef QUIC_SESSION_QUIC_CONNECTION_HELPER_INTERFACE_H_
#define QUIC_SESSION_QUIC_CONNECTION_HELPER_INTERFACE_H_

#include <string>

#include "quic/core/quic_alarm.h"
#include "quic/core/quic_protocol.h"

namespace net {

class QuicClock;
class QuicRandom;

class QuicConnectionHelperInterface {
 public:
  virtual ~QuicConnectionHelperInterface() {}
  // Lives as long as the helper.
  virtual const QuicClock* GetClock() const = 0;
  virtual QuicRandom* GetRandomGenerator() = 0;
  // A new alarm that owns |delegate| and is owned by the caller. Name, flag
  // and id identify it in the timer queue and its log lines.
  virtual QuicAlarm* CreateAlarm(const std::string& name, bool is_client,
                                 QuicConnectionId connection_id,
                                 QuicAlarm::Delegate* delegate) = 0;
};

}  // namespace net

#endif  // QUIC_SESSION_QUIC_CONNECTION_HELPER_INTERFACE_H_
