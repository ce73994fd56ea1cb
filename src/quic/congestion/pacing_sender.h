// Wraps a sender and spreads the packets of its window over the RTT at the
// sender's pacing rate, after an initial burst when leaving quiescence.
// Only OnPacketSent and TimeUntilSend are its own; every other operation
// goes to the wrapped sender unchanged.
#ifndef QUIC_CONGESTION_PACING_SENDER_H_
#define QUIC_CONGESTION_PACING_SENDER_H_

#include <memory>

#include "quic/congestion/send_algorithm_interface.h"

namespace net {

class PacingSender : public SendAlgorithmInterface {
 public:
  PacingSender(std::unique_ptr<SendAlgorithmInterface> sender,
               QuicTime::Delta alarm_granularity, uint32_t initial_packet_burst);
  ~PacingSender() override = default;

  void SetFromConfig(const QuicConfig& config, Perspective perspective) override;
  void SetNumEmulatedConnections(int num_connections) override;
  void SetMaxCongestionWindow(QuicByteCount max_congestion_window) override;
  void OnCongestionEvent(bool rtt_updated, QuicByteCount bytes_in_flight,
                         const CongestionVector& acked_packets,
                         const CongestionVector& lost_packets) override;
  bool OnPacketSent(QuicTime sent_time, QuicByteCount bytes_in_flight,
                    QuicPacketNumber packet_number, QuicByteCount bytes,
                    HasRetransmittableData has_retransmittable_data) override;
  void OnRetransmissionTimeout(bool packets_retransmitted) override;
  QuicTime::Delta TimeUntilSend(QuicTime now, QuicByteCount bytes_in_flight,
                                HasRetransmittableData has_retransmittable_data) const override;
  QuicBandwidth PacingRate() const override;
  QuicBandwidth BandwidthEstimate() const override;
  QuicTime::Delta RetransmissionDelay() const override;
  QuicByteCount GetCongestionWindow() const override;
  bool InSlowStart() const override;
  bool InRecovery() const override;
  QuicByteCount GetSlowStartThreshold() const override;
  CongestionControlType GetCongestionControlType() const override;
  void ResumeConnectionState(const CachedNetworkParameters& cached_network_params,
                             bool max_bandwidth_resumption) override;

  const SendAlgorithmInterface* sender() const { return sender_.get(); }
  SendAlgorithmInterface* sender() { return sender_.get(); }
  uint32_t burst_tokens() const { return burst_tokens_; }
  QuicTime ideal_next_packet_send_time() const { return ideal_next_packet_send_time_; }

 private:
  std::unique_ptr<SendAlgorithmInterface> sender_;
  // A packet due within this much of now goes at once (the alarm could not
  // fire closer anyway).
  const QuicTime::Delta alarm_granularity_;
  const uint32_t initial_packet_burst_;
  uint32_t burst_tokens_;
  QuicTime last_delayed_packet_sent_time_ = QuicTime::Zero();
  QuicTime ideal_next_packet_send_time_ = QuicTime::Zero();
  // Mutable: TimeUntilSend is a query to the caller, but a delay it hands out
  // decides how the next sent packet is accounted.
  mutable bool was_last_send_delayed_ = false;
};

}  // namespace net

#endif  // QUIC_CONGESTION_PACING_SENDER_H_
