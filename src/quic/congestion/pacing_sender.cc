/*
 * Lets the first packets go as a burst, then charges each retransmittable packet its transfer time
 * at the wrapped sender's rate, which pushes an ideal send time forward. TimeUntilSend compares
 * that time with now and, when it answers with a delay, sets a flag that the next paced
 * OnPacketSent reads to decide whether lost time may be caught up. Both ask the wrapped sender
 * first, so pacing can hold a packet back but can't let one out that the window forbids.
 */
#include "quic/congestion/pacing_sender.h"

#include <algorithm>

#include "base/logging.h"

namespace net {

// The tokens start full, so the first packets go unpaced even if no send from quiescence has
// refilled them.
PacingSender::PacingSender(std::unique_ptr<SendAlgorithmInterface> sender,
                           QuicTime::Delta alarm_granularity,
                           uint32_t initial_packet_burst)
    : sender_(std::move(sender)),
      alarm_granularity_(alarm_granularity),
      initial_packet_burst_(initial_packet_burst),
      burst_tokens_(initial_packet_burst) {}

void PacingSender::SetFromConfig(const QuicConfig& config, Perspective perspective) {
  sender_->SetFromConfig(config, perspective);
}

void PacingSender::SetNumEmulatedConnections(int num_connections) {
  sender_->SetNumEmulatedConnections(num_connections);
}

void PacingSender::SetMaxCongestionWindow(QuicByteCount max_congestion_window) {
  sender_->SetMaxCongestionWindow(max_congestion_window);
}

void PacingSender::OnCongestionEvent(bool rtt_updated, QuicByteCount bytes_in_flight,
                                     const CongestionVector& acked_packets,
                                     const CongestionVector& lost_packets) {
  sender_->OnCongestionEvent(rtt_updated, bytes_in_flight, acked_packets, lost_packets);
}

bool PacingSender::OnPacketSent(QuicTime sent_time, QuicByteCount bytes_in_flight,
                                QuicPacketNumber packet_number, QuicByteCount bytes,
                                HasRetransmittableData has_retransmittable_data) {
  const bool in_flight = sender_->OnPacketSent(sent_time, bytes_in_flight, packet_number,
                                               bytes, has_retransmittable_data);
  // Other packets reach the wrapped sender's books but use no token and leave the schedule alone.
  if (has_retransmittable_data != HAS_RETRANSMITTABLE_DATA) return in_flight;

  // Leaving quiescence: a burst up to the window is let go at once, since no
  // queue can have built up.
  if (bytes_in_flight == 0 && !sender_->InRecovery()) {
    // With an initial burst of 10 and a window of 4 segments this gives 4 tokens, and the current
    // packet takes one of them just below. A window under one segment gives none, so the packet is
    // paced.
    burst_tokens_ = static_cast<uint32_t>(std::min<QuicByteCount>(
        initial_packet_burst_, sender_->GetCongestionWindow() / kDefaultTCPMSS));
  }
  if (burst_tokens_ > 0) {
    --burst_tokens_;
    was_last_send_delayed_ = false;
    last_delayed_packet_sent_time_ = QuicTime::Zero();
    // A zero schedule lies in the past, so the first paced packet after the burst starts from its
    // own send time.
    ideal_next_packet_send_time_ = QuicTime::Zero();
    return in_flight;
  }

  // The rate is read anew for each packet: 1200 bytes at 9,600,000 bits/s cost 1000 us.
  const QuicTime::Delta delay = PacingRate().TransferTime(bytes);
  if (!was_last_send_delayed_) {
    // The schedule never runs ahead of the actual send time.
    ideal_next_packet_send_time_ = QuicTime::Max(ideal_next_packet_send_time_.Add(delay),
                                                 sent_time.Add(delay));
  } else {
    // Say the delay is 10 ms, the ideal time 100 and the alarm fires at 125. Sends at 125 move the
    // ideal time to 110, 120 and 130, so three packets go together before pacing resumes.
    ideal_next_packet_send_time_ = ideal_next_packet_send_time_.Add(delay);
    // A send later than one delay after the last delayed one means the
    // sender had nothing to send: stop catching up.
    const bool application_limited =
        last_delayed_packet_sent_time_.IsInitialized() &&
        sent_time > last_delayed_packet_sent_time_.Add(delay);
    if (ideal_next_packet_send_time_ <= sent_time && !application_limited) {
      last_delayed_packet_sent_time_ = sent_time;
    } else {
      // Caught up or idle: the next packet that wasn't delayed is scheduled from its send time at
      // the earliest, so unused time isn't saved up.
      was_last_send_delayed_ = false;
      last_delayed_packet_sent_time_ = QuicTime::Zero();
    }
  }
  return in_flight;
}

QuicTime::Delta PacingSender::TimeUntilSend(
    QuicTime now, QuicByteCount bytes_in_flight,
    HasRetransmittableData has_retransmittable_data) const {
  const QuicTime::Delta time_until_send =
      sender_->TimeUntilSend(now, bytes_in_flight, has_retransmittable_data);
  if (burst_tokens_ > 0 || bytes_in_flight == 0) return time_until_send;
  if (!time_until_send.IsZero()) {
    // A finite wait from the wrapped sender would have to be merged with the pacing delay, so only
    // zero and infinite are accepted.
    CHECK(time_until_send.IsInfinite());
    return time_until_send;
  }
  if (has_retransmittable_data == NO_RETRANSMITTABLE_DATA) return QuicTime::Delta::Zero();
  // With a granularity of 1 ms, an ideal time 5 ms ahead gives a 5 ms delay, while one 0.8 ms
  // ahead sends now.
  if (now.Add(alarm_granularity_) < ideal_next_packet_send_time_) {
    const QuicTime::Delta delay = ideal_next_packet_send_time_.Subtract(now);
    VLOG(1) << "Delaying packet: " << delay.ToMicroseconds();
    // Not cleared when a later call returns zero, so it lasts until OnPacketSent has accounted for
    // the delayed packet.
    was_last_send_delayed_ = true;
    return delay;
  }
  VLOG(1) << "Sending packet now";
  return QuicTime::Delta::Zero();
}

void PacingSender::OnRetransmissionTimeout(bool packets_retransmitted) {
  sender_->OnRetransmissionTimeout(packets_retransmitted);
}

QuicBandwidth PacingSender::PacingRate() const { return sender_->PacingRate(); }
QuicBandwidth PacingSender::BandwidthEstimate() const { return sender_->BandwidthEstimate(); }
QuicTime::Delta PacingSender::RetransmissionDelay() const {
  return sender_->RetransmissionDelay();
}
QuicByteCount PacingSender::GetCongestionWindow() const {
  return sender_->GetCongestionWindow();
}
bool PacingSender::InSlowStart() const { return sender_->InSlowStart(); }
bool PacingSender::InRecovery() const { return sender_->InRecovery(); }
QuicByteCount PacingSender::GetSlowStartThreshold() const {
  return sender_->GetSlowStartThreshold();
}
CongestionControlType PacingSender::GetCongestionControlType() const {
  return sender_->GetCongestionControlType();
}
void PacingSender::ResumeConnectionState(const CachedNetworkParameters& cached_network_params,
                                         bool max_bandwidth_resumption) {
  sender_->ResumeConnectionState(cached_network_params, max_bandwidth_resumption);
}

}  // namespace net
