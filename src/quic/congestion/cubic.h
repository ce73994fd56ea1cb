// The Cubic window curve in packets, with time in 1/1024 s and an emulation
// of N TCP connections for the Reno-friendly floor.
#ifndef QUIC_CONGESTION_CUBIC_H_
#define QUIC_CONGESTION_CUBIC_H_

#include <cstdint>

#include "quic/core/quic_clock.h"
#include "quic/core/quic_protocol.h"
#include "quic/core/quic_time.h"

namespace net {

class Cubic {
 public:
  explicit Cubic(const QuicClock* clock);
  Cubic(const Cubic&) = delete;
  Cubic& operator=(const Cubic&) = delete;

  void SetNumConnections(int num_connections) { num_connections_ = num_connections; }
  void Reset();
  // The reduced window after a loss; also remembers the window it fell from.
  QuicPacketCount CongestionWindowAfterPacketLoss(QuicPacketCount current);
  // The target window for one acked packet.
  QuicPacketCount CongestionWindowAfterAck(QuicPacketCount current,
                                           QuicTime::Delta delay_min);
  // The window was not used: growth freezes until it is again.
  void OnApplicationLimited() { epoch_ = QuicTime::Zero(); }

  // Per-connection factors for N emulated connections (single precision).
  float Alpha() const;
  float Beta() const;

  QuicPacketCount last_max_congestion_window() const { return last_max_congestion_window_; }
  QuicTime epoch() const { return epoch_; }

 private:
  const QuicClock* clock_;
  int32_t num_connections_;
  // Zero while no epoch runs (after a loss, a reset or an idle period).
  QuicTime epoch_ = QuicTime::Zero();
  QuicTime last_update_time_ = QuicTime::Zero();
  QuicPacketCount last_congestion_window_ = 0;
  // The window at the last loss, lowered when the window stayed below it.
  QuicPacketCount last_max_congestion_window_ = 0;
  // Acked since the Reno-friendly estimate last advanced.
  QuicPacketCount acked_packets_count_ = 0;
  QuicPacketCount estimated_tcp_congestion_window_ = 0;
  QuicPacketCount origin_point_congestion_window_ = 0;
  uint32_t time_to_origin_point_ = 0;  // in 1/1024 s
  QuicPacketCount last_target_congestion_window_ = 0;
};

}  // namespace net

#endif  // QUIC_CONGESTION_CUBIC_H_
