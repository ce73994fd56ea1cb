/*
 * Blends each valid sample into a smoothed RTT and a mean deviation with fixed weights; the first
 * sample seeds both. The minimum comes from the raw sample, while the averages use the sample less
 * the peer's ack delay. Expiring the metrics can only raise them, and the initial RTT is a
 * separate value that samples never change.
 */
#include "quic/congestion/rtt_stats.h"

#include <cstdlib>

#include "base/logging.h"

namespace net {

namespace {

// New smoothed = 0.875 x old + 0.125 x sample.
constexpr double kOneMinusAlpha = 0.875;
constexpr double kAlpha = 0.125;
// New deviation = 0.75 x old + 0.25 x |old smoothed - sample|.
constexpr float kOneMinusBeta = 0.75f;
constexpr float kBeta = 0.25f;

}  // namespace

void RttStats::UpdateRtt(QuicTime::Delta send_delta, QuicTime::Delta ack_delay,
                         QuicTime /*now*/, QuicConnectionId connection_id,
                         int layer) {
  if (send_delta.IsInfinite() || send_delta.ToMicroseconds() <= 0) {
    LOG(WARNING) << "Ignoring measured send_delta, because it's is "
                 << "either infinite, zero, or negative.  send_delta = "
                 << send_delta.ToMicroseconds();
    return;
  }
  if (min_rtt_.IsZero() || min_rtt_ > send_delta) min_rtt_ = send_delta;

  // A peer's ack delay larger than the whole round trip is not believed.
  QuicTime::Delta sample = send_delta;
  // The test is strict, so a delay equal to the round trip is ignored too and the sample stays
  // above zero, which would otherwise read as "no sample yet".
  if (sample > ack_delay) sample = sample.Subtract(ack_delay);
  latest_rtt_ = sample;

  if (smoothed_rtt_.IsZero()) {
    smoothed_rtt_ = sample;
    mean_deviation_ = QuicTime::Delta::FromMicroseconds(sample.ToMicroseconds() / 2);
    return;
  }
  // Needs the old smoothed value, so it comes before the update below. With smoothed 100 ms,
  // deviation 10 ms and a 140 ms sample, deviation becomes 7.5 + 10 = 17.5 ms and smoothed 87.5 +
  // 17.5 = 105 ms.
  const int64_t difference =
      std::llabs(smoothed_rtt_.Subtract(sample).ToMicroseconds());
  mean_deviation_ = QuicTime::Delta::FromMicroseconds(static_cast<int64_t>(
      kOneMinusBeta * static_cast<float>(mean_deviation_.ToMicroseconds()) +
      kBeta * static_cast<float>(difference)));
  smoothed_rtt_ = smoothed_rtt_.Multiply(kOneMinusAlpha).Add(sample.Multiply(kAlpha));
  const char* tag = layer == 1 ? " L1" : " L2";
  VLOG(1) << "connection_id:" << connection_id << tag
          << " smoothed_rtt(us):" << smoothed_rtt_.ToMicroseconds();
  VLOG(1) << "connection_id:" << connection_id << tag
          << " mean_deviation(us):" << mean_deviation_.ToMicroseconds();
}

void RttStats::ExpireSmoothedMetrics() {
  // Measured before the smoothed value is raised; afterwards a larger latest sample would show no
  // gap.
  const int64_t difference =
      std::llabs(smoothed_rtt_.Subtract(latest_rtt_).ToMicroseconds());
  mean_deviation_ = QuicTime::Delta::Max(
      mean_deviation_, QuicTime::Delta::FromMicroseconds(difference));
  smoothed_rtt_ = QuicTime::Delta::Max(smoothed_rtt_, latest_rtt_);
}

void RttStats::set_initial_rtt_us(int64_t initial_rtt_us) {
  if (initial_rtt_us <= 0) {
    LOG(ERROR) << "Attempt to set initial rtt to <= 0.";
    return;
  }
  initial_rtt_us_ = initial_rtt_us;
}

}  // namespace net
