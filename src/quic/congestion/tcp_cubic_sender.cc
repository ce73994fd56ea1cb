/*
 * Decides how much a connection may have in flight, growing the window on acks and cutting it on
 * losses and timeouts. OnPacketSent records the highest retransmittable packet number,
 * OnCongestionEvent runs losses and then acks through the window rules, and TimeUntilSend and
 * PacingRate turn the result into permission to send and a speed. Window and threshold are kept in
 * packets and converted to bytes on the way out. Slow start and recovery are not stored:
 * InSlowStart compares window with threshold, and InRecovery compares the largest acked number
 * with the largest sent at the last cutback.
 */
#include "quic/congestion/tcp_cubic_sender.h"

#include <algorithm>

#include "base/histogram.h"
#include "base/logging.h"
#include "quic/congestion/congestion_options.h"
#include "quic/congestion/rtt_stats.h"
#include "quic/core/quic_config.h"
#include "quic/core/quic_connection_stats.h"

namespace net {

namespace {

// A window is used if less than this much of it is left free.
constexpr QuicByteCount kMaxBurstBytes = 3 * kDefaultTCPMSS;
// Share of the window that a single Reno connection keeps after a loss; RenoBeta() spreads it over
// the emulated connections.
constexpr float kRenoBeta = 0.7f;
constexpr QuicPacketCount kDefaultMinimumCongestionWindow = 2;
constexpr QuicByteCount kMin4ModeBytes = 4 * kDefaultTCPMSS;
// Windows from cached parameters are counted in the default packet size.
constexpr QuicByteCount kMaxPacketSizeForWindow = 1452;
// Bounds, in packets, for a window taken from cached parameters, so that a zero or outsized
// estimate still gives a usable start.
constexpr QuicPacketCount kMinResumeWindow = 10;
constexpr QuicPacketCount kMaxResumeWindow = 200;
constexpr int kDefaultNumConnections = 2;
// Fixed on: an unused window freezes the Cubic curve.
constexpr bool kEnableApplicationLimited = true;

}  // namespace

// The threshold starts at the maximum window, so a sender that begins below it is in slow start
// until growth reaches that maximum or something lowers the threshold.
TcpCubicSender::TcpCubicSender(const QuicClock* clock, const RttStats* rtt_stats,
                               bool reno, QuicPacketCount initial_tcp_congestion_window,
                               QuicPacketCount max_tcp_congestion_window,
                               QuicConnectionStats* stats)
    : cubic_(clock),
      rtt_stats_(rtt_stats),
      stats_(stats),
      reno_(reno),
      num_connections_(kDefaultNumConnections),
      congestion_window_(initial_tcp_congestion_window),
      min_congestion_window_(kDefaultMinimumCongestionWindow),
      slowstart_threshold_(max_tcp_congestion_window),
      max_tcp_congestion_window_(max_tcp_congestion_window),
      clock_(clock) {}

TcpCubicSender::~TcpCubicSender() {
  base::Histogram::FactoryGet("Net.QuicSession.FinalTcpCwnd", 1, 1000000, 50)
      ->Add(static_cast<base::Histogram::Sample>(congestion_window_));
}

// Acts only on a server that has received connection options. It overwrites the window outright,
// so a call in mid-connection would discard the size reached so far. With both kIW03 and kIW10
// present the window ends at 10.
void TcpCubicSender::SetFromConfig(const QuicConfig& config, Perspective perspective) {
  if (perspective != Perspective::IS_SERVER) return;
  if (!config.HasReceivedConnectionOptions()) return;
  const QuicTagVector options = config.ReceivedConnectionOptions();
  // Later tags win.
  if (ContainsQuicTag(options, kIW03)) congestion_window_ = 3;
  if (ContainsQuicTag(options, kIW10)) congestion_window_ = 10;
  if (ContainsQuicTag(options, kIW20)) congestion_window_ = 20;
  if (ContainsQuicTag(options, kIW50)) congestion_window_ = 50;
  if (ContainsQuicTag(options, kMIN1)) min_congestion_window_ = 1;
  if (ContainsQuicTag(options, kMIN4)) {
    min4_mode_ = true;
    min_congestion_window_ = 1;
  }
}

// Counts below one are raised to one because RenoBeta() divides by the count. Cubic is given the
// same number to keep both modes in step.
void TcpCubicSender::SetNumEmulatedConnections(int num_connections) {
  num_connections_ = std::max(1, num_connections);
  cubic_.SetNumConnections(num_connections_);
}

// Takes bytes and stores whole packets, rounding down. It limits later growth only: a window
// already above the new maximum is not cut here, and the slow start threshold stays where it was.
void TcpCubicSender::SetMaxCongestionWindow(QuicByteCount max_congestion_window) {
  max_tcp_congestion_window_ = max_congestion_window / kMaxPacketSizeForWindow;
}

// Models a loss that hits just one of N connections: the other N - 1 keep their full share and one
// keeps 0.7 of its own. For N = 2 this gives (2 - 1 + 0.7) / 2 = 0.85, so a window of 10 becomes
// 8.5, truncated to 8.
float TcpCubicSender::RenoBeta() const {
  return (static_cast<float>(num_connections_) - 1.0f + kRenoBeta) /
         static_cast<float>(num_connections_);
}

void TcpCubicSender::OnCongestionEvent(bool rtt_updated, QuicByteCount bytes_in_flight,
                                       const CongestionVector& acked_packets,
                                       const CongestionVector& lost_packets) {
  if (rtt_updated && InSlowStart() &&
      hybrid_slow_start_.ShouldExitSlowStart(rtt_stats_->latest_rtt(),
                                             rtt_stats_->min_rtt(),
                                             congestion_window_)) {
    // InSlowStart() needs the window to be strictly below the threshold, so making them equal ends
    // slow start without shrinking the window.
    slowstart_threshold_ = congestion_window_;
  }
  // Losses go first: a cutback made here can put the sender in recovery, and the acks of the same
  // event then feed PRR instead of growing the window that was just cut.
  for (const auto& lost : lost_packets) OnPacketLost(lost.first, bytes_in_flight);
  for (const auto& acked : acked_packets) {
    OnPacketAcked(acked.first, acked.second.bytes_sent, bytes_in_flight);
  }
}

void TcpCubicSender::OnPacketAcked(QuicPacketNumber acked_packet_number,
                                   QuicByteCount acked_bytes,
                                   QuicByteCount bytes_in_flight) {
  // Updated before the recovery test, so the ack of a packet sent after the last cutback ends
  // recovery and may itself grow the window. The max keeps an ack for an older packet from moving
  // the mark back.
  largest_acked_packet_number_ =
      std::max(acked_packet_number, largest_acked_packet_number_);
  if (InRecovery()) {
    prr_.OnPacketAcked(acked_bytes);
    return;
  }
  MaybeIncreaseCwnd(acked_packet_number, bytes_in_flight);
  hybrid_slow_start_.OnPacketAcked(acked_packet_number, InSlowStart());
  VLOG(1) << "acked_packet_number = " << acked_packet_number;
}

void TcpCubicSender::OnPacketLost(QuicPacketNumber packet_number,
                                  QuicByteCount bytes_in_flight) {
  // One window reduction per loss event (NewReno).
  if (packet_number <= largest_sent_at_last_cutback_) {
    // The window is left alone, but the loss still counts as a slow start loss if the cutback it
    // belongs to was the one that ended slow start.
    if (last_cutback_exited_slowstart_) ++stats_->slowstart_packets_lost;
    VLOG(1) << "Ignoring loss for largest_missing:" << packet_number
            << " because it was sent prior to the last CWND cutback.";
    return;
  }
  ++stats_->tcp_loss_events;
  // Must be read before the window and threshold change below, since InSlowStart() is computed
  // from them.
  last_cutback_exited_slowstart_ = InSlowStart();
  if (InSlowStart()) ++stats_->slowstart_packets_lost;

  prr_.OnPacketLost(bytes_in_flight);

  if (reno_) {
    congestion_window_ = static_cast<QuicPacketCount>(
        static_cast<float>(congestion_window_) * RenoBeta());
  } else {
    congestion_window_ = cubic_.CongestionWindowAfterPacketLoss(congestion_window_);
  }
  // The threshold takes the reduced window before the floor is applied. With Reno, two connections
  // and a window of 2, the threshold becomes 1 and the window is lifted back to 2, so the sender
  // does not re-enter slow start.
  slowstart_threshold_ = congestion_window_;
  congestion_window_ = std::max(congestion_window_, min_congestion_window_);
  // Marks the end of this loss event. If 50 is the highest number sent when 40 is lost, a later
  // loss of 45 is ignored, recovery lasts until a number above 50 is acked, and a loss of 51 cuts
  // the window again.
  largest_sent_at_last_cutback_ = largest_sent_packet_number_;
  congestion_window_count_ = 0;
  VLOG(1) << "Incoming loss; congestion window: " << congestion_window_
          << " slowstart threshold: " << slowstart_threshold_;
}

bool TcpCubicSender::OnPacketSent(QuicTime /*sent_time*/, QuicByteCount /*bytes_in_flight*/,
                                  QuicPacketNumber packet_number, QuicByteCount bytes,
                                  HasRetransmittableData is_retransmittable) {
  // Counted ahead of the retransmittable check, so control-only packets are included in this
  // statistic.
  if (InSlowStart()) ++stats_->slowstart_packets_sent;
  // Acks and other control-only packets are not congestion controlled.
  if (is_retransmittable != HAS_RETRANSMITTABLE_DATA) return false;
  if (InRecovery()) prr_.OnPacketSent(bytes);
  largest_sent_packet_number_ = packet_number;
  hybrid_slow_start_.OnPacketSent(packet_number);
  return true;
}

// Zero means send now; infinite means that no passage of time helps and the bytes in flight must
// fall first. In recovery PRR decides instead of the plain window test.
QuicTime::Delta TcpCubicSender::TimeUntilSend(
    QuicTime /*now*/, QuicByteCount bytes_in_flight,
    HasRetransmittableData has_retransmittable_data) const {
  if (has_retransmittable_data == NO_RETRANSMITTABLE_DATA) return QuicTime::Delta::Zero();
  if (InRecovery()) {
    return prr_.TimeUntilSend(GetCongestionWindow(), bytes_in_flight,
                              GetSlowStartThreshold());
  }
  // One free byte is enough, so a packet may overshoot the window by less than its own size.
  if (GetCongestionWindow() > bytes_in_flight) return QuicTime::Delta::Zero();
  if (min4_mode_ && bytes_in_flight < kMin4ModeBytes) return QuicTime::Delta::Zero();
  return QuicTime::Delta::Infinite();
}

QuicBandwidth TcpCubicSender::PacingRate() const {
  QuicTime::Delta srtt = rtt_stats_->smoothed_rtt();
  // Before the first RTT sample the initial RTT stands in, as a zero interval would give no
  // meaningful rate.
  if (srtt.IsZero()) srtt = QuicTime::Delta::FromMicroseconds(rtt_stats_->initial_rtt_us());
  const QuicBandwidth bandwidth =
      QuicBandwidth::FromBytesAndTimeDelta(GetCongestionWindow(), srtt);
  // Pacing runs faster than window per RTT so that it does not become the limit itself: slow start
  // can double the window in one RTT and gets a factor of 2, later phases get 1.25.
  return bandwidth.Scale(InSlowStart() ? 2.0f : 1.25f);
}

QuicBandwidth TcpCubicSender::BandwidthEstimate() const {
  const QuicTime::Delta srtt = rtt_stats_->smoothed_rtt();
  if (srtt.IsZero()) return QuicBandwidth::Zero();
  return QuicBandwidth::FromBytesAndTimeDelta(GetCongestionWindow(), srtt);
}

// Smoothed RTT plus four mean deviations: 100 ms with a deviation of 10 ms gives 140 ms. Zero
// means there is no RTT sample yet, not that a retransmission is due at once.
QuicTime::Delta TcpCubicSender::RetransmissionDelay() const {
  if (rtt_stats_->smoothed_rtt().IsZero()) return QuicTime::Delta::Zero();
  return rtt_stats_->smoothed_rtt().Add(rtt_stats_->mean_deviation().Multiply(4));
}

QuicByteCount TcpCubicSender::GetCongestionWindow() const {
  return congestion_window_ * kDefaultTCPMSS;
}

bool TcpCubicSender::InSlowStart() const {
  return congestion_window_ < slowstart_threshold_;
}

QuicByteCount TcpCubicSender::GetSlowStartThreshold() const {
  return slowstart_threshold_ * kDefaultTCPMSS;
}

bool TcpCubicSender::IsCwndLimited(QuicByteCount bytes_in_flight) const {
  const QuicByteCount congestion_window_bytes = GetCongestionWindow();
  // Returning here also keeps the subtraction below from going under zero.
  if (bytes_in_flight >= congestion_window_bytes) return true;
  const QuicByteCount available_bytes = congestion_window_bytes - bytes_in_flight;
  // Slow start counts as limited from just over half the window, because the window may have
  // doubled since the acked packets were sent. With a window of 20 packets, 11 in flight is
  // enough; in avoidance it takes 17.
  const bool slow_start_limited =
      InSlowStart() && bytes_in_flight > congestion_window_bytes / 2;
  return slow_start_limited || available_bytes <= kMaxBurstBytes;
}

bool TcpCubicSender::InRecovery() const {
  // Both numbers are zero on a fresh connection, and the second test keeps that from looking like
  // recovery.
  return largest_acked_packet_number_ <= largest_sent_at_last_cutback_ &&
         largest_acked_packet_number_ != 0;
}

void TcpCubicSender::MaybeIncreaseCwnd(QuicPacketNumber /*acked_packet_number*/,
                                       QuicByteCount bytes_in_flight) {
  LOG_IF(ERROR, InRecovery()) << "Never increase the CWND during recovery.";
  VLOG(1) << "Cubic; congestion window: " << congestion_window_
          << " slowstart threshold: " << slowstart_threshold_;
  if (!IsCwndLimited(bytes_in_flight)) {
    // The window was not what held sending back: do not grow it, and do not
    // let the Cubic clock run while it is unused.
    if (kEnableApplicationLimited) cubic_.OnApplicationLimited();
    return;
  }
  if (congestion_window_ >= max_tcp_congestion_window_) return;
  if (InSlowStart()) {
    // One packet per acked packet, which doubles a fully used window in each round trip.
    ++congestion_window_;
    VLOG(1) << "Slow start; congestion window: " << congestion_window_
            << " slowstart threshold: " << slowstart_threshold_;
    return;
  }
  if (reno_) {
    ++congestion_window_count_;
    // Grows by one packet after window / N acks, as N connections together would. With N = 2 a
    // window of 10 grows after 5 acks, and the next step, from 11, takes 6.
    if (static_cast<QuicPacketCount>(num_connections_) * congestion_window_count_ >=
        congestion_window_) {
      ++congestion_window_;
      congestion_window_count_ = 0;
    }
    VLOG(1) << "Reno; congestion window: " << congestion_window_
            << " slowstart threshold: " << slowstart_threshold_
            << " congestion window count: " << congestion_window_count_;
    return;
  }
  congestion_window_ = std::min(
      max_tcp_congestion_window_,
      cubic_.CongestionWindowAfterAck(congestion_window_, rtt_stats_->min_rtt()));
}

void TcpCubicSender::OnRetransmissionTimeout(bool packets_retransmitted) {
  // Ends recovery, and lets the next loss count as a new event even if the packet was sent before
  // this timeout.
  largest_sent_at_last_cutback_ = 0;
  VLOG(1) << "Cubic;OnRetransmissionTimeout packets_retransmitted="
          << packets_retransmitted;
  // With nothing retransmitted the timeout is not taken as a sign of congestion, so the window
  // stays.
  if (!packets_retransmitted) return;
  const QuicPacketCount old_window = congestion_window_;
  cubic_.Reset();
  hybrid_slow_start_.Restart();
  // Must come before the window is overwritten: from 20 packets the threshold becomes 10 and the
  // window drops to the minimum, from which slow start climbs back.
  slowstart_threshold_ = congestion_window_ / 2;
  congestion_window_ = min_congestion_window_;
  if (old_window != congestion_window_) {
    VLOG(1) << "Cubic;OnRetransmissionTimeout change congestion_window_ from "
            << old_window << " to " << congestion_window_;
  }
}

CongestionControlType TcpCubicSender::GetCongestionControlType() const {
  return reno_ ? kReno : kCubic;
}

void TcpCubicSender::ResumeConnectionState(
    const CachedNetworkParameters& cached_network_params, bool max_bandwidth_resumption) {
  const QuicBandwidth bandwidth = QuicBandwidth::FromBytesPerSecond(
      max_bandwidth_resumption
          ? cached_network_params.max_bandwidth_estimate_bytes_per_second
          : cached_network_params.bandwidth_estimate_bytes_per_second);
  const QuicTime::Delta rtt =
      QuicTime::Delta::FromMilliseconds(cached_network_params.min_rtt_ms);
  // Bandwidth times minimum RTT is what the path held: 1,000,000 bytes per second over 100 ms is
  // 100,000 bytes, or 68 packets. The threshold is not touched, so slow start can go on from
  // there.
  const QuicByteCount new_congestion_window_bytes = bandwidth.ToBytesPerPeriod(rtt);
  congestion_window_ = std::clamp(new_congestion_window_bytes / kMaxPacketSizeForWindow,
                                  kMinResumeWindow, kMaxResumeWindow);
}

}  // namespace net
