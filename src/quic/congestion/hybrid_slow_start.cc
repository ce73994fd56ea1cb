#include "quic/congestion/hybrid_slow_start.h"

#include <algorithm>

#include "base/logging.h"

namespace net {

namespace {

// Samples taken per measurement window; the decision falls at the last one.
constexpr uint32_t kHybridStartMinSamples = 8;
// The rule needs a window that can absorb the cut it causes.
constexpr QuicPacketCount kHybridStartLowWindow = 16;
constexpr int64_t kHybridStartDelayMinThresholdUs = 4000;
constexpr int64_t kHybridStartDelayMaxThresholdUs = 16000;
constexpr int kHybridStartDelayFactorExp = 3;  // min RTT / 8

}  // namespace

QuicTime::Delta HybridSlowStart::DelayThreshold(QuicTime::Delta min_rtt) {
  return QuicTime::Delta::FromMicroseconds(std::max(
      kHybridStartDelayMinThresholdUs,
      std::min(kHybridStartDelayMaxThresholdUs,
               min_rtt.ToMicroseconds() >> kHybridStartDelayFactorExp)));
}

void HybridSlowStart::OnPacketSent(QuicPacketNumber packet_number) {
  last_sent_packet_number_ = packet_number;
}

void HybridSlowStart::OnPacketAcked(QuicPacketNumber acked_packet_number,
                                    bool in_slow_start) {
  if (in_slow_start && acked_packet_number >= end_packet_number_) started_ = false;
}

void HybridSlowStart::Restart() {
  started_ = false;
  hystart_found_ = kNotFound;
}

bool HybridSlowStart::ShouldExitSlowStart(QuicTime::Delta latest_rtt,
                                          QuicTime::Delta min_rtt,
                                          QuicPacketCount congestion_window) {
  if (!started_) {
    VLOG(1) << "Reset hybrid slow start @" << last_sent_packet_number_;
    end_packet_number_ = last_sent_packet_number_;
    current_min_rtt_ = QuicTime::Delta::Zero();
    rtt_sample_count_ = 0;
    started_ = true;
  }
  // Once found, slow start ends at the first sample with a large enough
  // window; below 16 packets it never ends here.
  if (hystart_found_ != kNotFound) return congestion_window >= kHybridStartLowWindow;

  ++rtt_sample_count_;
  if (rtt_sample_count_ <= kHybridStartMinSamples) {
    if (current_min_rtt_.IsZero() || current_min_rtt_ > latest_rtt) {
      current_min_rtt_ = latest_rtt;
    }
  }
  if (rtt_sample_count_ == kHybridStartMinSamples) {
    const QuicTime::Delta threshold = DelayThreshold(min_rtt);
    if (current_min_rtt_ > min_rtt.Add(threshold)) hystart_found_ = kDelay;
  }
  return congestion_window >= kHybridStartLowWindow && hystart_found_ != kNotFound;
}

}  // namespace net
