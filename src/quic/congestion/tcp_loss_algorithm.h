// Loss by nack count, with early retransmit for the tail and a rule of this
// system: a packet sent more than one smoothed RTT before a packet that has
// arrived is taken as lost without waiting for three nacks.
#ifndef QUIC_CONGESTION_TCP_LOSS_ALGORITHM_H_
#define QUIC_CONGESTION_TCP_LOSS_ALGORITHM_H_

#include "quic/congestion/loss_detection_interface.h"

namespace net {

class TcpLossAlgorithm : public LossDetectionInterface {
 public:
  TcpLossAlgorithm() = default;

  LossDetectionType GetLossDetectionType() const override { return kNack; }
  PacketNumberSet DetectLostPackets(const QuicUnackedPacketMap& unacked_packets,
                                    QuicTime now, QuicPacketNumber largest_observed,
                                    const RttStats& rtt_stats) override;
  QuicTime GetLossTimeout() const override { return loss_detection_timeout_; }

 private:
  QuicTime loss_detection_timeout_ = QuicTime::Zero();
};

}  // namespace net

#endif  // QUIC_CONGESTION_TCP_LOSS_ALGORITHM_H_
