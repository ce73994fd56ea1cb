// Loss purely by time: a packet below the largest acked one is lost once it
// is older than 1.25 times the larger of the smoothed and latest RTT.
#ifndef QUIC_CONGESTION_TIME_LOSS_ALGORITHM_H_
#define QUIC_CONGESTION_TIME_LOSS_ALGORITHM_H_

#include "quic/congestion/loss_detection_interface.h"

namespace net {

class TimeLossAlgorithm : public LossDetectionInterface {
 public:
  TimeLossAlgorithm() = default;

  LossDetectionType GetLossDetectionType() const override { return kTime; }
  PacketNumberSet DetectLostPackets(const QuicUnackedPacketMap& unacked_packets,
                                    QuicTime now, QuicPacketNumber largest_observed,
                                    const RttStats& rtt_stats) override;
  QuicTime GetLossTimeout() const override { return loss_detection_timeout_; }

 private:
  QuicTime loss_detection_timeout_ = QuicTime::Zero();
};

}  // namespace net

#endif  // QUIC_CONGESTION_TIME_LOSS_ALGORITHM_H_
