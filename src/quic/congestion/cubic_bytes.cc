/*
 * Computes a congestion window in bytes from acked bytes and the time since an epoch began. Losses
 * and idle periods end the epoch, and the next full evaluation starts one from the window passed
 * in. The cubic target and a Reno-style estimate are then worked out separately, and the larger
 * one is returned.
 */
#include "quic/congestion/cubic_bytes.h"

#include <algorithm>
#include <cmath>

#include "base/logging.h"
#include "quic/congestion/cubic_constants.h"

namespace net {

using namespace cubic_internal;

CubicBytes::CubicBytes(const QuicClock* clock)
    : clock_(clock), num_connections_(kDefaultNumConnections) {
  Reset();
}

float CubicBytes::Alpha() const { return cubic_internal::Alpha(num_connections_); }
float CubicBytes::Beta() const { return cubic_internal::Beta(num_connections_); }

void CubicBytes::Reset() {
  epoch_ = QuicTime::Zero();
  last_update_time_ = QuicTime::Zero();
  last_congestion_window_ = 0;
  last_max_congestion_window_ = 0;
  acked_bytes_count_ = 0;
  estimated_tcp_congestion_window_ = 0;
  origin_point_congestion_window_ = 0;
  time_to_origin_point_ = 0;
  last_target_congestion_window_ = 0;
}

// A loss below the remembered maximum stores a lowered one: with 20000 remembered, a loss at 14600
// stores 12410. The window returned is scaled by Beta, which depends on the connection count.
QuicByteCount CubicBytes::CongestionWindowAfterPacketLoss(QuicByteCount current) {
  if (current < last_max_congestion_window_) {
    last_max_congestion_window_ = static_cast<QuicByteCount>(
        static_cast<int32_t>(kBetaLastMax * static_cast<float>(current)));
  } else {
    last_max_congestion_window_ = current;
  }
  epoch_ = QuicTime::Zero();
  return static_cast<QuicByteCount>(
      static_cast<int32_t>(Beta() * static_cast<float>(current)));
}

QuicByteCount CubicBytes::CongestionWindowAfterAck(QuicByteCount acked_bytes,
                                                   QuicByteCount current,
                                                   QuicTime::Delta delay_min) {
  // Added before the early return, so bytes from acks answered there are credited at the next full
  // evaluation.
  acked_bytes_count_ += acked_bytes;
  const QuicTime now = clock_->ApproximateNow();

  // An unchanged window within 30 ms gets the previous result again, without touching the curve.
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
    // Bytes acked before the epoch are discarded, so they cannot lift the new estimate.
    acked_bytes_count_ = acked_bytes;
    // The estimate is a divisor further down, so the window passed in must be above zero.
    estimated_tcp_congestion_window_ = current;
    if (last_max_congestion_window_ > current) {
      // A gap of 21900 bytes (15 segments) gives 3426, about 3.35 s, as 15 packets do in Cubic.
      time_to_origin_point_ = static_cast<uint32_t>(std::cbrt(static_cast<double>(
          kCubeFactorBytes * (last_max_congestion_window_ - current))));
      origin_point_congestion_window_ = last_max_congestion_window_;
    } else {
      time_to_origin_point_ = 0;
      origin_point_congestion_window_ = current;
    }
  }

  const int64_t elapsed_time = ElapsedTime(now, delay_min, epoch_);
  const int64_t offset = static_cast<int64_t>(time_to_origin_point_) - elapsed_time;
  // CubeDelta counts whole segments, so the target moves in steps of 1460 bytes. At an offset of
  // -2048 it yields -4, and subtracting -5840 puts the target 5840 bytes above the origin.
  const int64_t delta_congestion_window =
      CubeDelta(offset) * static_cast<int64_t>(kDefaultTCPMSS);
  const QuicByteCount target = origin_point_congestion_window_ -
                               static_cast<QuicByteCount>(delta_congestion_window);

  // Reno-friendly floor, advanced by the bytes acked since the last call.
  estimated_tcp_congestion_window_ = static_cast<QuicByteCount>(
      static_cast<float>(estimated_tcp_congestion_window_) +
      Alpha() * static_cast<float>(kDefaultTCPMSS) *
          static_cast<float>(acked_bytes_count_) /
          static_cast<float>(estimated_tcp_congestion_window_));
  // Each acked byte is credited once. With two connections, 14600 bytes acked at an estimate of
  // 14600 raise it to 16020.
  acked_bytes_count_ = 0;

  // Stored without the floor; the early return applies the floor again.
  last_target_congestion_window_ = target;
  const QuicByteCount result = std::max(target, estimated_tcp_congestion_window_);
  VLOG(1) << "Target congestion_window: " << result;
  return result;
}

}  // namespace net
