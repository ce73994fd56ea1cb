/*
 * Gives QUIC connections their clock, random source and alarms. The alarms receive the same clock
 * that GetClock returns, so a fake clock passed to the constructor moves both together.
 */
#include "client/ryl_quic_connection_helper.h"

#include "base/logging.h"
#include "epoll/quic_alarm_implement.h"
#include "quic/crypto/quic_random.h"
#include "transport/quic_engine.h"

RylQuicConnectionHelper::RylQuicConnectionHelper(net::QuicEngine* engine,
                                                 const net::QuicClock* clock)
    : clock_(clock ? clock : &own_clock_),
      random_generator_(net::QuicRandom::GetInstance()),
      engine_(engine) {}

RylQuicConnectionHelper::~RylQuicConnectionHelper() { LOG(INFO) << "~RylQuicConnectionHelper"; }

const net::QuicClock* RylQuicConnectionHelper::GetClock() const { return clock_; }

net::QuicRandom* RylQuicConnectionHelper::GetRandomGenerator() { return random_generator_; }

net::QuicAlarm* RylQuicConnectionHelper::CreateAlarm(const std::string& name, bool is_client,
                                                     net::QuicConnectionId connection_id,
                                                     net::QuicAlarm::Delegate* delegate) {
  // The alarm is allocated here and not kept, so the caller must take ownership. The layer is read
  // from the engine at each call.
  return new net::QuicAlarmImplement(delegate, clock_, name, is_client, connection_id,
                                     engine_->layer());
}
