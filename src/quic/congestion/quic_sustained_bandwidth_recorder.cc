/*
 * Splits the stream of estimates into runs: recovery ends a run, the next estimate opens a new
 * one, and later calls compare the run's age with the smoothed RTT passed in.
 */
#include "quic/congestion/quic_sustained_bandwidth_recorder.h"

#include "base/logging.h"

namespace net {

void QuicSustainedBandwidthRecorder::RecordEstimate(bool in_recovery,
                                                    bool in_slow_start,
                                                    QuicBandwidth bandwidth,
                                                    QuicTime estimate_time,
                                                    uint64_t wall_time,
                                                    QuicTime::Delta srtt) {
  if (in_recovery) {
    is_recording_ = false;
    VLOG(1) << "Stopped recording at: " << estimate_time.ToDebuggingValue();
    return;
  }
  if (!is_recording_) {
    // The estimate that opens a run supplies only its time; its bandwidth reaches neither stored
    // value.
    start_time_ = estimate_time;
    is_recording_ = true;
    VLOG(1) << "Started recording at: " << start_time_.ToDebuggingValue();
    return;
  }
  // With an srtt of 100 ms and a run opened at 1000 ms, estimates from 1300 ms on overwrite the
  // stored one.
  if (estimate_time.Subtract(start_time_) >= srtt.Multiply(3)) {
    has_estimate_ = true;
    bandwidth_estimate_recorded_during_slow_start_ = in_slow_start;
    bandwidth_estimate_ = bandwidth;
    VLOG(1) << "New sustained bandwidth estimate (KBytes/s): "
            << bandwidth_estimate_.ToKBytesPerSecond();
  }
  // The maximum does not wait for the three RTTs.
  if (bandwidth > max_bandwidth_estimate_) {
    max_bandwidth_estimate_ = bandwidth;
    max_bandwidth_timestamp_ = static_cast<int64_t>(wall_time);
    VLOG(1) << "New max bandwidth estimate (KBytes/s): "
            << max_bandwidth_estimate_.ToKBytesPerSecond();
  }
}

}  // namespace net
