// Round-trip estimator of one connection: the latest, minimum and smoothed
// RTT and the mean deviation, fed by the sent packet manager on every ACK
// that yields a sample.
#ifndef QUIC_CONGESTION_RTT_STATS_H_
#define QUIC_CONGESTION_RTT_STATS_H_

#include <cstdint>

#include "quic/core/quic_protocol.h"
#include "quic/core/quic_time.h"

namespace net {

class RttStats {
 public:
  RttStats() = default;

  // |send_delta| runs from sending the largest acknowledged packet to the
  // arrival of its ACK; |ack_delay| is the delay the peer reports; |layer| (1
  // or 2) and the connection id only mark the log lines.
  void UpdateRtt(QuicTime::Delta send_delta, QuicTime::Delta ack_delay,
                 QuicTime now, QuicConnectionId connection_id, int layer);

  // After a spurious RTO: widen the estimate so the next RTO is not early.
  void ExpireSmoothedMetrics();

  // Only values above 0 are taken; the old value stays otherwise.
  void set_initial_rtt_us(int64_t initial_rtt_us);

  QuicTime::Delta latest_rtt() const { return latest_rtt_; }
  QuicTime::Delta min_rtt() const { return min_rtt_; }
  QuicTime::Delta smoothed_rtt() const { return smoothed_rtt_; }
  QuicTime::Delta mean_deviation() const { return mean_deviation_; }
  int64_t initial_rtt_us() const { return initial_rtt_us_; }

 private:
  // Last sample after the ack-delay correction.
  QuicTime::Delta latest_rtt_ = QuicTime::Delta::Zero();
  // Smallest uncorrected sample: ack delay never makes the path look faster.
  QuicTime::Delta min_rtt_ = QuicTime::Delta::Zero();
  // Zero until the first sample.
  QuicTime::Delta smoothed_rtt_ = QuicTime::Delta::Zero();
  QuicTime::Delta mean_deviation_ = QuicTime::Delta::Zero();
  int64_t initial_rtt_us_ = 100000;
};

}  // namespace net

#endif  // QUIC_CONGESTION_RTT_STATS_H_
