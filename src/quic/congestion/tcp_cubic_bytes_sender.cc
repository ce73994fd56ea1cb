/*
 * Runs a TCP-style congestion window counted in bytes, growing it by Reno or Cubic rules. Sent
 * packets record the highest number, acks either grow the window or feed proportional rate
 * reduction, and the first loss of a round cuts the window and marks the highest number sent so
 * far. Until an ack passes that mark the sender is in recovery and does not grow. Slow start and
 * recovery are not stored as states but derived from the window, the threshold and the packet
 * numbers, so the order of updates matters throughout.
 */
#include "quic/congestion/tcp_cubic_bytes_sender.h"

#include <algorithm>

#include "base/logging.h"
#include "quic/congestion/congestion_options.h"
#include "quic/congestion/rtt_stats.h"
#include "quic/core/quic_config.h"
#include "quic/core/quic_connection_stats.h"

namespace net {

namespace {

// Free room of up to this much, 4380 bytes, still counts as using the full window in
// IsCwndLimited().
constexpr QuicByteCount kMaxBurstBytes = 3 * kDefaultTCPMSS;
constexpr float kRenoBeta = 0.7f;
constexpr QuicByteCount kDefaultMinimumCongestionWindow = 2 * kDefaultTCPMSS;
constexpr QuicByteCount kMin4ModeBytes = 4 * kDefaultTCPMSS;
// Limits for a window restored from cached parameters: 14600 to 292000 bytes.
constexpr QuicByteCount kMinResumeWindowBytes = 10 * kDefaultTCPMSS;
constexpr QuicByteCount kMaxResumeWindowBytes = 200 * kDefaultTCPMSS;
constexpr uint32_t kDefaultNumConnections = 2;

}  // namespace

// The threshold starts at the maximum window, so a connection begins in slow start whenever its
// initial window is smaller. The pointers are kept, not owned.
TcpCubicBytesSender::TcpCubicBytesSender(const QuicClock* clock,
                                         const RttStats* rtt_stats, bool reno,
                                         QuicPacketCount initial_tcp_congestion_window,
                                         QuicPacketCount max_tcp_congestion_window,
                                         QuicConnectionStats* stats)
    : cubic_(clock),
      rtt_stats_(rtt_stats),
      stats_(stats),
      reno_(reno),
      num_connections_(kDefaultNumConnections),
      congestion_window_(initial_tcp_congestion_window * kDefaultTCPMSS),
      min_congestion_window_(kDefaultMinimumCongestionWindow),
      max_congestion_window_(max_tcp_congestion_window * kDefaultTCPMSS),
      slowstart_threshold_(max_tcp_congestion_window * kDefaultTCPMSS),
      clock_(clock) {}

// Only a server applies these options, and only once they have been received. The initial-window
// option overwrites the current window, so applying it after sending has begun would discard what
// was learned.
void TcpCubicBytesSender::SetFromConfig(const QuicConfig& config, Perspective perspective) {
  if (perspective != Perspective::IS_SERVER) return;
  if (!config.HasReceivedConnectionOptions()) return;
  const QuicTagVector options = config.ReceivedConnectionOptions();
  if (ContainsQuicTag(options, kIW10)) congestion_window_ = 10 * kDefaultTCPMSS;
  if (ContainsQuicTag(options, kMIN1)) min_congestion_window_ = kDefaultTCPMSS;
  // Lowers the floor to one segment like the option above, but also lets TimeUntilSend() go past
  // the window while little is in flight.
  if (ContainsQuicTag(options, kMIN4)) {
    min4_mode_ = true;
    min_congestion_window_ = kDefaultTCPMSS;
  }
}

void TcpCubicBytesSender::SetNumEmulatedConnections(int num_connections) {
  // At least 1, because RenoBeta() divides by this count. Cubic is given the same number so both
  // modes emulate equally many flows.
  num_connections_ = static_cast<uint32_t>(std::max(1, num_connections));
  cubic_.SetNumConnections(static_cast<int>(num_connections_));
}

void TcpCubicBytesSender::SetMaxCongestionWindow(QuicByteCount max_congestion_window) {
  // A lower maximum does not shrink the current window; it only stops further growth.
  max_congestion_window_ = max_congestion_window;
}

// Only one of the N emulated flows is taken to back off on a loss. With N = 2 the factor is (2 - 1
// + 0.7) / 2 = 0.85.
float TcpCubicBytesSender::RenoBeta() const {
  return (static_cast<float>(num_connections_) - 1.0f + kRenoBeta) /
         static_cast<float>(num_connections_);
}

void TcpCubicBytesSender::OnCongestionEvent(bool rtt_updated, QuicByteCount bytes_in_flight,
                                            const CongestionVector& acked_packets,
                                            const CongestionVector& lost_packets) {
  // Leaves slow start before any loss by pulling the threshold down to the window, which makes
  // InSlowStart() false without reducing the window.
  if (rtt_updated && InSlowStart() &&
      hybrid_slow_start_.ShouldExitSlowStart(rtt_stats_->latest_rtt(),
                                             rtt_stats_->min_rtt(),
                                             congestion_window_ / kDefaultTCPMSS)) {
    slowstart_threshold_ = congestion_window_;
  }
  // Losses go first: a cut made here puts the sender in recovery, so acks in the same event up to
  // the new mark do not grow the window.
  for (const auto& lost : lost_packets) OnPacketLost(lost.first, bytes_in_flight);
  for (const auto& acked : acked_packets) {
    OnPacketAcked(acked.first, acked.second.bytes_sent, bytes_in_flight);
  }
}

void TcpCubicBytesSender::OnPacketAcked(QuicPacketNumber acked_packet_number,
                                        QuicByteCount acked_bytes,
                                        QuicByteCount bytes_in_flight) {
  // Updated before the recovery test, so the ack that passes the cutback mark already counts
  // towards growth.
  largest_acked_packet_number_ =
      std::max(acked_packet_number, largest_acked_packet_number_);
  if (InRecovery()) {
    prr_.OnPacketAcked(acked_bytes);
    return;
  }
  MaybeIncreaseCwnd(acked_packet_number, acked_bytes, bytes_in_flight);
  hybrid_slow_start_.OnPacketAcked(acked_packet_number, InSlowStart());
}

void TcpCubicBytesSender::OnPacketLost(QuicPacketNumber packet_number,
                                       QuicByteCount bytes_in_flight) {
  // One cut per round of losses: after a cut made when 50 was the highest number sent, the loss of
  // 48 is ignored but that of 51 cuts again.
  if (packet_number <= largest_sent_at_last_cutback_) {
    if (last_cutback_exited_slowstart_) ++stats_->slowstart_packets_lost;
    VLOG(1) << "Ignoring loss for largest_missing:" << packet_number
            << " because it was sent prior to the last CWND cutback.";
    return;
  }
  ++stats_->tcp_loss_events;
  // Read before the window and threshold change, since both decide InSlowStart(). Later losses
  // from the same round use it to count as slow start losses.
  last_cutback_exited_slowstart_ = InSlowStart();
  if (InSlowStart()) ++stats_->slowstart_packets_lost;

  prr_.OnPacketLost(bytes_in_flight);

  if (reno_) {
    congestion_window_ = static_cast<QuicByteCount>(
        static_cast<float>(congestion_window_) * RenoBeta());
  } else {
    congestion_window_ = cubic_.CongestionWindowAfterPacketLoss(congestion_window_);
  }
  // Taken before the floor is applied, so the threshold may end up below the window but never
  // above it. Either way the sender leaves slow start.
  slowstart_threshold_ = congestion_window_;
  congestion_window_ = std::max(congestion_window_, min_congestion_window_);
  largest_sent_at_last_cutback_ = largest_sent_packet_number_;
  num_acked_packets_ = 0;
  VLOG(1) << "Incoming loss; congestion window: " << congestion_window_
          << " slowstart threshold: " << slowstart_threshold_;
}

bool TcpCubicBytesSender::OnPacketSent(QuicTime /*sent_time*/,
                                       QuicByteCount /*bytes_in_flight*/,
                                       QuicPacketNumber packet_number, QuicByteCount bytes,
                                       HasRetransmittableData is_retransmittable) {
  if (InSlowStart()) ++stats_->slowstart_packets_sent;
  // Packets without retransmittable data are not counted in flight and do not move the highest
  // sent number, so they never extend recovery.
  if (is_retransmittable != HAS_RETRANSMITTABLE_DATA) return false;
  if (InRecovery()) prr_.OnPacketSent(bytes);
  largest_sent_packet_number_ = packet_number;
  hybrid_slow_start_.OnPacketSent(packet_number);
  return true;
}

QuicTime::Delta TcpCubicBytesSender::TimeUntilSend(
    QuicTime /*now*/, QuicByteCount bytes_in_flight,
    HasRetransmittableData has_retransmittable_data) const {
  // Such packets, pure acks for example, are never held back by the window.
  if (has_retransmittable_data == NO_RETRANSMITTABLE_DATA) return QuicTime::Delta::Zero();
  if (InRecovery()) {
    return prr_.TimeUntilSend(GetCongestionWindow(), bytes_in_flight,
                              GetSlowStartThreshold());
  }
  if (GetCongestionWindow() > bytes_in_flight) return QuicTime::Delta::Zero();
  // Allows sending below 5840 bytes in flight even when the window is full, so a window of one
  // segment does not stall the connection.
  if (min4_mode_ && bytes_in_flight < kMin4ModeBytes) return QuicTime::Delta::Zero();
  return QuicTime::Delta::Infinite();
}

QuicBandwidth TcpCubicBytesSender::PacingRate() const {
  QuicTime::Delta srtt = rtt_stats_->smoothed_rtt();
  // Before the first sample the initial RTT stands in, so the division has a usable time. A
  // 14600-byte window over 100 ms is 146000 bytes per second, paced at twice that in slow start.
  if (srtt.IsZero()) srtt = QuicTime::Delta::FromMicroseconds(rtt_stats_->initial_rtt_us());
  const QuicBandwidth bandwidth =
      QuicBandwidth::FromBytesAndTimeDelta(GetCongestionWindow(), srtt);
  return bandwidth.Scale(InSlowStart() ? 2.0f : 1.25f);
}

QuicBandwidth TcpCubicBytesSender::BandwidthEstimate() const {
  const QuicTime::Delta srtt = rtt_stats_->smoothed_rtt();
  if (srtt.IsZero()) return QuicBandwidth::Zero();
  return QuicBandwidth::FromBytesAndTimeDelta(GetCongestionWindow(), srtt);
}

QuicTime::Delta TcpCubicBytesSender::RetransmissionDelay() const {
  if (rtt_stats_->smoothed_rtt().IsZero()) return QuicTime::Delta::Zero();
  // After a first sample of 100 ms the deviation is 50 ms, giving 100 + 4 x 50 = 300 ms.
  return rtt_stats_->smoothed_rtt().Add(rtt_stats_->mean_deviation().Multiply(4));
}

QuicByteCount TcpCubicBytesSender::GetCongestionWindow() const { return congestion_window_; }

bool TcpCubicBytesSender::InSlowStart() const {
  return congestion_window_ < slowstart_threshold_;
}

QuicByteCount TcpCubicBytesSender::GetSlowStartThreshold() const {
  return slowstart_threshold_;
}

// Tells whether the window, not a lack of data, holds the sender back. With a 14600-byte window,
// that is from 10220 bytes in flight, or in slow start already above 7300.
bool TcpCubicBytesSender::IsCwndLimited(QuicByteCount bytes_in_flight) const {
  if (bytes_in_flight >= congestion_window_) return true;
  const QuicByteCount available_bytes = congestion_window_ - bytes_in_flight;
  const bool slow_start_limited = InSlowStart() && bytes_in_flight > congestion_window_ / 2;
  return slow_start_limited || available_bytes <= kMaxBurstBytes;
}

// Holds until a packet sent after the last cut is acked. The zero test keeps a fresh connection,
// where both numbers are 0, out of recovery.
bool TcpCubicBytesSender::InRecovery() const {
  return largest_acked_packet_number_ <= largest_sent_at_last_cutback_ &&
         largest_acked_packet_number_ != 0;
}

void TcpCubicBytesSender::MaybeIncreaseCwnd(QuicPacketNumber /*acked_packet_number*/,
                                            QuicByteCount acked_bytes,
                                            QuicByteCount bytes_in_flight) {
  LOG_IF(ERROR, InRecovery()) << "Never increase the CWND during recovery.";
  // A window that was not filled has not been tested against the path, so acks do not enlarge it.
  if (!IsCwndLimited(bytes_in_flight)) return;
  if (congestion_window_ >= max_congestion_window_) return;
  if (InSlowStart()) {
    // One segment per acked packet whatever its size, which roughly doubles a full window each
    // round trip.
    congestion_window_ += kDefaultTCPMSS;
    VLOG(1) << "Slow start; congestion window: " << congestion_window_
            << " slowstart threshold: " << slowstart_threshold_;
    return;
  }
  if (reno_) {
    ++num_acked_packets_;
    // With a window of 20 segments and 2 connections, 10 acked packets add one segment, twice the
    // pace of a single Reno flow.
    if (num_acked_packets_ * num_connections_ >= congestion_window_ / kDefaultTCPMSS) {
      congestion_window_ += kDefaultTCPMSS;
      num_acked_packets_ = 0;
    }
    VLOG(1) << "Reno; congestion window: " << congestion_window_
            << " slowstart threshold: " << slowstart_threshold_
            << " congestion window count: " << num_acked_packets_;
    return;
  }
  // Cubic may propose a jump past the maximum, so the result is capped.
  congestion_window_ = std::min(
      max_congestion_window_,
      cubic_.CongestionWindowAfterAck(acked_bytes, congestion_window_,
                                      rtt_stats_->min_rtt()));
  VLOG(1) << "Cubic; congestion window: " << congestion_window_
          << " slowstart threshold: " << slowstart_threshold_;
}

void TcpCubicBytesSender::OnRetransmissionTimeout(bool packets_retransmitted) {
  // Ends any recovery, even if nothing was retransmitted, and lets the next loss cut the window
  // again.
  largest_sent_at_last_cutback_ = 0;
  if (!packets_retransmitted) return;
  cubic_.Reset();
  hybrid_slow_start_.Restart();
  // Must use the window from before the collapse. From 29200 bytes the threshold becomes 14600 and
  // the window the minimum, so slow start runs back up to half the old size.
  slowstart_threshold_ = congestion_window_ / 2;
  congestion_window_ = min_congestion_window_;
}

CongestionControlType TcpCubicBytesSender::GetCongestionControlType() const {
  return reno_ ? kRenoBytes : kCubicBytes;
}

void TcpCubicBytesSender::ResumeConnectionState(
    const CachedNetworkParameters& cached_network_params, bool max_bandwidth_resumption) {
  const QuicBandwidth bandwidth = QuicBandwidth::FromBytesPerSecond(
      max_bandwidth_resumption
          ? cached_network_params.max_bandwidth_estimate_bytes_per_second
          : cached_network_params.bandwidth_estimate_bytes_per_second);
  const QuicTime::Delta rtt =
      QuicTime::Delta::FromMilliseconds(cached_network_params.min_rtt_ms);
  // The window is bandwidth times minimum RTT: 1000000 bytes per second over 50 ms gives 50000
  // bytes, while over 10 ms the 10000 is raised to 14600. The threshold is left alone.
  congestion_window_ = std::clamp(bandwidth.ToBytesPerPeriod(rtt), kMinResumeWindowBytes,
                                  kMaxResumeWindowBytes);
}

}  // namespace net
