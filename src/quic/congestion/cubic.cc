/*
 * Computes a congestion window in packets from the time since an epoch began. A loss stores the
 * window and ends the epoch; the next ack not answered from the stored result starts another,
 * fixing the curve's origin and the time needed to reach it. The result is the larger of the
 * curve's target and a Reno-style estimate driven by ack counts.
 */
#include "quic/congestion/cubic.h"

#include <algorithm>
#include <cmath>

#include "base/logging.h"
#include "quic/congestion/cubic_constants.h"

namespace net {

using namespace cubic_internal;

Cubic::Cubic(const QuicClock* clock)
    : clock_(clock), num_connections_(kDefaultNumConnections) {
  Reset();
}

float Cubic::Alpha() const { return cubic_internal::Alpha(num_connections_); }
float Cubic::Beta() const { return cubic_internal::Beta(num_connections_); }

// Leaves the number of emulated connections as it was set.
void Cubic::Reset() {
  epoch_ = QuicTime::Zero();
  last_update_time_ = QuicTime::Zero();
  last_congestion_window_ = 0;
  last_max_congestion_window_ = 0;
  acked_packets_count_ = 0;
  estimated_tcp_congestion_window_ = 0;
  origin_point_congestion_window_ = 0;
  time_to_origin_point_ = 0;
  last_target_congestion_window_ = 0;
}

QuicPacketCount Cubic::CongestionWindowAfterPacketLoss(QuicPacketCount current) {
  if (current < last_max_congestion_window_) {
    last_max_congestion_window_ = static_cast<QuicPacketCount>(
        static_cast<int32_t>(kBetaLastMax * static_cast<float>(current)));
  } else {
    last_max_congestion_window_ = current;
  }
  epoch_ = QuicTime::Zero();
  return static_cast<QuicPacketCount>(
      static_cast<int32_t>(Beta() * static_cast<float>(current)));
}

QuicPacketCount Cubic::CongestionWindowAfterAck(QuicPacketCount current,
                                                QuicTime::Delta delay_min) {
  // Counted ahead of the shortcut below, so acks answered from the stored result still advance the
  // floor later.
  acked_packets_count_ += 1;
  const QuicTime now = clock_->ApproximateNow();

  if (current == last_congestion_window_ &&
      now.Subtract(last_update_time_) <=
          QuicTime::Delta::FromMilliseconds(kMaxCubicTimeIntervalMs)) {
    return std::max(last_target_congestion_window_, estimated_tcp_congestion_window_);
  }
  last_congestion_window_ = current;
  last_update_time_ = now;

  if (!epoch_.IsInitialized()) {
    VLOG(1) << "Start of epoch";
    epoch_ = now;
    // Drops acks counted before this epoch; only the current one belongs to it.
    acked_packets_count_ = 1;
    estimated_tcp_congestion_window_ = current;
    // Below the old maximum the curve first climbs back to it. From 85 to 100 the gap is 15, and
    // the cube root of kCubeFactor * 15 is 3426, about 3.35 s.
    if (last_max_congestion_window_ > current) {
      time_to_origin_point_ = static_cast<uint32_t>(std::cbrt(
          static_cast<double>(kCubeFactor * (last_max_congestion_window_ - current))));
      origin_point_congestion_window_ = last_max_congestion_window_;
    } else {
      time_to_origin_point_ = 0;
      origin_point_congestion_window_ = current;
    }
  }

  // Includes the minimum RTT, so the target is the curve's value one round trip ahead.
  const int64_t elapsed_time = ElapsedTime(now, delay_min, epoch_);
  const int64_t offset = static_cast<int64_t>(time_to_origin_point_) - elapsed_time;
  const int64_t delta_congestion_window = CubeDelta(offset);
  // Past the origin the delta is negative, and the unsigned subtraction wraps into an addition: 2
  // s past it the offset is -2048, the delta -4 and the target origin + 4.
  const QuicPacketCount target = origin_point_congestion_window_ -
                                 static_cast<QuicPacketCount>(delta_congestion_window);

  // Reno-friendly floor: the window N Reno flows would have reached.
  // Every whole |required| acked packets add one packet to the estimate.
  auto required_ack_count = [this] {
    // With two connections Alpha is about 0.973, so an estimate of 85 needs 87 acks to grow by
    // one. The minimum of 1 makes each added packet cost an ack.
    return std::max<QuicPacketCount>(
        1, static_cast<QuicPacketCount>(
               static_cast<float>(estimated_tcp_congestion_window_) / Alpha()));
  };
  QuicPacketCount required = required_ack_count();
  while (acked_packets_count_ >= required) {
    acked_packets_count_ -= required;
    estimated_tcp_congestion_window_ += 1;
    required = required_ack_count();
  }

  last_target_congestion_window_ = target;
  const QuicPacketCount result = std::max(target, estimated_tcp_congestion_window_);
  VLOG(1) << "Final target congestion_window: " << result;
  return result;
}

}  // namespace net
