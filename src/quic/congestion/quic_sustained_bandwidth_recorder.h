// Keeps a bandwidth estimate only once it has held for three smoothed RTTs
// without a loss, and the largest estimate seen with its wall-clock time.
#ifndef QUIC_CONGESTION_QUIC_SUSTAINED_BANDWIDTH_RECORDER_H_
#define QUIC_CONGESTION_QUIC_SUSTAINED_BANDWIDTH_RECORDER_H_

#include <cstdint>

#include "quic/congestion/quic_bandwidth.h"
#include "quic/core/quic_time.h"

namespace net {

class QuicSustainedBandwidthRecorder {
 public:
  QuicSustainedBandwidthRecorder() = default;

  // |wall_time| is in whole seconds since the epoch.
  void RecordEstimate(bool in_recovery, bool in_slow_start,
                      QuicBandwidth bandwidth, QuicTime estimate_time,
                      uint64_t wall_time, QuicTime::Delta srtt);

  bool HasEstimate() const { return has_estimate_; }
  QuicBandwidth BandwidthEstimate() const { return bandwidth_estimate_; }
  QuicBandwidth MaxBandwidthEstimate() const { return max_bandwidth_estimate_; }
  int64_t MaxBandwidthTimestamp() const { return max_bandwidth_timestamp_; }
  bool EstimateRecordedDuringSlowStart() const {
    return bandwidth_estimate_recorded_during_slow_start_;
  }

 private:
  bool has_estimate_ = false;
  // Recording stops in recovery and restarts with the next estimate.
  bool is_recording_ = false;
  bool bandwidth_estimate_recorded_during_slow_start_ = false;
  QuicBandwidth bandwidth_estimate_ = QuicBandwidth::Zero();
  QuicBandwidth max_bandwidth_estimate_ = QuicBandwidth::Zero();
  int64_t max_bandwidth_timestamp_ = 0;
  QuicTime start_time_ = QuicTime::Zero();
};

}  // namespace net

#endif  // QUIC_CONGESTION_QUIC_SUSTAINED_BANDWIDTH_RECORDER_H_
