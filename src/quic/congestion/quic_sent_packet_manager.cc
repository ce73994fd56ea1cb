/*
 * Tracks sent packets until they are settled, and decides when to send, what to resend and how
 * long the retransmission alarm waits. OnPacketSent enters a packet into unacked_packets_;
 * OnAckFrame updates the RTT, settles acked packets, runs loss detection and reports the outcome
 * to the send algorithm. Packets to resend wait in pending_retransmissions_ until
 * NextPendingRetransmission offers one and OnPacketSent, given its old number, removes it. When
 * the alarm fires, OnRetransmissionTimeout picks a mode and may raise
 * pending_timer_transmission_count_, a credit that lets that many packets go out without asking
 * the send algorithm.
 */
#include "quic/congestion/quic_sent_packet_manager.h"

#include <algorithm>

#include "base/logging.h"
#include "quic/congestion/congestion_options.h"
#include "quic/congestion/pacing_sender.h"
#include "quic/core/quic_config.h"
#include "quic/core/quic_connection_stats.h"

namespace net {

namespace {

// Initial windows count packets, not bytes. The constructor keeps its choice so that SetFromConfig
// can create a replacement sender with the same window.
constexpr QuicPacketCount kDefaultInitialWindow = 20;
constexpr QuicPacketCount kLargeInitialWindow = 32;
constexpr int64_t kDelayedAckTimeMs = 16;
constexpr int64_t kDelayedAckTimeLayerTwoMs = 8;
constexpr size_t kMaxEmulatedConnections = 5;
// Bounds of 10 ms and 15 s for an initial RTT taken from the config or from cached parameters, so
// that an extreme value cannot distort the first timers.
constexpr uint32_t kMinInitialRoundTripTimeUs = 10000;
constexpr uint32_t kMaxInitialRoundTripTimeUs = 15000000;

// Retransmission alarm.
constexpr int64_t kMinHandshakeTimeoutMs = 10;
constexpr int64_t kMinTailLossProbeTimeoutMs = 10;
// Applied before the back-off, so the doubling starts from at least 200 ms.
constexpr int64_t kMinRetransmissionTimeMs = 200;
constexpr int64_t kDefaultRetransmissionTimeMs = 500;  // no RTT estimate yet
constexpr int64_t kMaxRetransmissionTimeMs = 60000;
constexpr QuicPacketCount kMaxRetransmissions = 10;  // back-off exponent cap
constexpr QuicPacketCount kMaxRetransmissionsOnTimeout = 2;
// A lone packet's probe also waits out the peer's delayed-ack timer.
constexpr int64_t kLoneProbeExtraMs = 100;

// Window limit from the peer's receive buffer: a fixed 0.6 of it, capped at
// 200 segments.
constexpr QuicByteCount kMinSocketReceiveBuffer = 16384;
constexpr float kUsableRecieveBufferFraction = 0.6f;
constexpr QuicByteCount kMaxCongestionWindowBytes = 200 * kDefaultTCPMSS;

constexpr int64_t kPacingAlarmGranularityMs = 1;
constexpr uint32_t kInitialUnpacedBurst = 10;

// Packets without retransmittable frames have a null pointer here, so that test must come first.
bool HasCryptoHandshake(const TransmissionInfo& info) {
  return info.retransmittable_frames != nullptr &&
         info.retransmittable_frames->HasCryptoHandshake() == IS_HANDSHAKE;
}

}  // namespace

// The clock and stats pointers are kept and used by later calls, so both objects must outlive the
// manager. The send algorithm is given the address of rtt_stats_, the same object that
// MaybeUpdateRTT updates.
QuicSentPacketManager::QuicSentPacketManager(Perspective perspective,
                                             const QuicClock* clock,
                                             QuicConnectionStats* stats,
                                             CongestionControlType congestion_control_type,
                                             LossDetectionType loss_type,
                                             bool is_large_initial_window)
    : unacked_packets_(&ack_notifier_manager_),
      perspective_(perspective),
      clock_(clock),
      stats_(stats),
      initial_congestion_window_(is_large_initial_window ? kLargeInitialWindow
                                                         : kDefaultInitialWindow),
      send_algorithm_(SendAlgorithmInterface::Create(clock, &rtt_stats_,
                                                     congestion_control_type, stats,
                                                     initial_congestion_window_)),
      loss_algorithm_(LossDetectionInterface::Create(loss_type)) {
  // The connection asks for Cubic and Nack; BBR or an unknown type is a
  // programming error that would leave the manager without a sender.
  CHECK(send_algorithm_ != nullptr);
  CHECK(loss_algorithm_ != nullptr);
}

QuicSentPacketManager::~QuicSentPacketManager() = default;

const char* QuicSentPacketManager::LogPrefix() const {
  return perspective_ == Perspective::IS_SERVER ? "Server: " : "Client: ";
}

// Takes ownership of the new sender. Once pacing is on, the sender has to be wrapped here, because
// EnablePacing does nothing on a second call and the replacement would otherwise run unpaced.
void QuicSentPacketManager::SetSendAlgorithm(std::unique_ptr<SendAlgorithmInterface> sender) {
  if (using_pacing_) {
    send_algorithm_ = std::make_unique<PacingSender>(
        std::move(sender), QuicTime::Delta::FromMilliseconds(kPacingAlarmGranularityMs),
        kInitialUnpacedBurst);
  } else {
    send_algorithm_ = std::move(sender);
  }
}

// Applies the negotiated options in an order that matters: the sender is chosen first, then
// wrapped for pacing, and only then given its connection count, window cap and config. Settings
// made on a sender that is replaced afterwards would be lost.
void QuicSentPacketManager::SetFromConfig(const QuicConfig& config) {
  uint32_t initial_rtt_us = 0;
  // The received value wins over the one this side sends, and zero in either counts as absent. If
  // neither gives a value, rtt_stats_ keeps the initial RTT it has. A value of 3000 us is raised
  // to 10000 us.
  if (config.HasReceivedInitialRoundTripTimeUs() &&
      config.ReceivedInitialRoundTripTimeUs() != 0) {
    initial_rtt_us = config.ReceivedInitialRoundTripTimeUs();
  } else if (config.HasInitialRoundTripTimeUsToSend() &&
             config.GetInitialRoundTripTimeUsToSend() != 0) {
    initial_rtt_us = config.GetInitialRoundTripTimeUsToSend();
  }
  if (initial_rtt_us != 0) {
    initial_rtt_us =
        std::clamp(initial_rtt_us, kMinInitialRoundTripTimeUs, kMaxInitialRoundTripTimeUs);
    rtt_stats_.set_initial_rtt_us(initial_rtt_us);
    if (network_change_visitor_ != nullptr) network_change_visitor_->OnRttChange();
  }

  const QuicTagVector received_options = config.HasReceivedConnectionOptions()
                                             ? config.ReceivedConnectionOptions()
                                             : QuicTagVector();
  // TBBR is ignored: there is no BBR sender.
  if (ContainsQuicTag(received_options, kRENO)) {
    SetSendAlgorithm(SendAlgorithmInterface::Create(
        clock_, &rtt_stats_, ContainsQuicTag(received_options, kBYTE) ? kRenoBytes : kReno,
        stats_, initial_congestion_window_));
  } else if (ContainsQuicTag(received_options, kBYTE)) {
    SetSendAlgorithm(SendAlgorithmInterface::Create(clock_, &rtt_stats_, kCubicBytes, stats_,
                                                    initial_congestion_window_));
  }
  EnablePacing();

  if (config.HasClientSentConnectionOption(k1CON, perspective_)) {
    send_algorithm_->SetNumEmulatedConnections(1);
  }
  if (config.HasClientSentConnectionOption(kNCON, perspective_)) {
    // From here on SetNumOpenStreams passes the stream count to the sender; without this flag it
    // returns at once.
    n_connection_simulation_ = true;
  }
  // With no probes allowed, GetRetransmissionMode can no longer choose TLP_MODE and falls through
  // to RTO_MODE.
  if (config.HasClientSentConnectionOption(kNTLP, perspective_)) max_tail_loss_probes_ = 0;
  if (config.HasClientSentConnectionOption(kTLPR, perspective_)) {
    enable_half_rtt_tail_loss_probe_ = true;
  }
  if (config.HasClientSentConnectionOption(kNRTO, perspective_)) use_new_rto_ = true;

  if (ContainsQuicTag(received_options, kTIME)) {
    loss_algorithm_ = LossDetectionInterface::Create(kTime);
  }
  if (config.HasReceivedSocketReceiveBuffer()) {
    receive_buffer_bytes_ = std::max<QuicByteCount>(kMinSocketReceiveBuffer,
                                                    config.ReceivedSocketReceiveBuffer());
    // The smallest buffer counted, 16384 bytes, gives a limit of 9830 bytes. For large buffers the
    // fixed segment cap is the smaller value and decides.
    const QuicByteCount max_congestion_window = std::min(
        kMaxCongestionWindowBytes,
        static_cast<QuicByteCount>(static_cast<float>(receive_buffer_bytes_) *
                                   kUsableRecieveBufferFraction));
    send_algorithm_->SetMaxCongestionWindow(max_congestion_window);
  }
  send_algorithm_->SetFromConfig(config, perspective_);
  if (network_change_visitor_ != nullptr) network_change_visitor_->OnCongestionWindowChange();
}

// Hands the current sender over to a PacingSender. The flag prevents a second wrap, which would
// pace the same packets twice.
void QuicSentPacketManager::EnablePacing() {
  if (using_pacing_) return;
  using_pacing_ = true;
  send_algorithm_ = std::make_unique<PacingSender>(
      std::move(send_algorithm_), QuicTime::Delta::FromMilliseconds(kPacingAlarmGranularityMs),
      kInitialUnpacedBurst);
}

// Seeds the connection with remembered network values. A cached minimum RTT of 5 ms becomes 5000
// us and is raised to the 10000 us floor. The RTT is set before ResumeConnectionState because the
// sender was created with a pointer to rtt_stats_.
void QuicSentPacketManager::ApplyCachedNetworkParams(
    const CachedNetworkParameters& cached_network_params, bool max_bandwidth_resumption) {
  if (cached_network_params.has_min_rtt_ms) {
    const uint32_t initial_rtt_us =
        static_cast<uint32_t>(cached_network_params.min_rtt_ms) * 1000u;
    rtt_stats_.set_initial_rtt_us(
        std::clamp(initial_rtt_us, kMinInitialRoundTripTimeUs, kMaxInitialRoundTripTimeUs));
  }
  send_algorithm_->ResumeConnectionState(cached_network_params, max_bandwidth_resumption);
}

// The emulated count follows the open streams between 1 and 5: no open stream counts as 1, and 12
// count as 5.
void QuicSentPacketManager::SetNumOpenStreams(size_t num_streams) {
  if (!n_connection_simulation_) return;
  send_algorithm_->SetNumEmulatedConnections(
      static_cast<int>(std::clamp<size_t>(num_streams, 1, kMaxEmulatedConnections)));
}

// May be called once, with a non-null visitor that this class does not own. The other methods test
// the pointer because they can run before it is set.
void QuicSentPacketManager::SetNetworkChangeVisitor(NetworkChangeVisitor* visitor) {
  CHECK(network_change_visitor_ == nullptr);
  CHECK(visitor);
  network_change_visitor_ = visitor;
}

void QuicSentPacketManager::ResetPacketNumber(QuicPacketNumber value) {
  unacked_packets_.ResetPacketNumber(value);
  // Their records are gone: nothing is left to retransmit or to probe with.
  pending_retransmissions_.clear();
  // A count left above zero would let the next packet skip the send algorithm and would keep
  // GetRetransmissionAlarmTime at zero.
  pending_timer_transmission_count_ = 0;
}

void QuicSentPacketManager::OnPacketSerialized(SerializedPacket* serialized_packet) {
  ack_notifier_manager_.OnSerializedPacket(serialized_packet);
}

// Returns whether the packet counts as in flight, which the send algorithm decides. An
// old_packet_number of 0 means new data; any other value names the packet being retransmitted,
// whose queue entry is removed here. The new number must not be tracked yet, or the CHECK aborts.
bool QuicSentPacketManager::OnPacketSent(SerializedPacket* serialized_packet,
                                         QuicPacketNumber old_packet_number,
                                         QuicTime sent_time, QuicByteCount bytes,
                                         TransmissionType transmission_type,
                                         HasRetransmittableData has_retransmittable_data) {
  const QuicPacketNumber packet_number = serialized_packet->packet_number;
  CHECK(!unacked_packets_.IsUnacked(packet_number));
  LOG_IF(ERROR, bytes == 0) << LogPrefix() << "Cannot send empty packets.";

  if (old_packet_number > 0) {
    if (!pending_retransmissions_.erase(old_packet_number)) {
      LOG(ERROR) << LogPrefix() << "Expected packet number to be in "
                 << "pending_retransmissions_.  packet_number: " << old_packet_number;
    }
    ack_notifier_manager_.OnPacketRetransmitted(old_packet_number, packet_number,
                                                static_cast<int>(bytes));
  }
  // Any send uses up one credit, whether it carries a retransmission or new data, so new data can
  // serve as the probe an alarm asked for.
  if (pending_timer_transmission_count_ > 0) --pending_timer_transmission_count_;

  // FEC packets are always congestion controlled.
  const bool in_flight = send_algorithm_->OnPacketSent(
      sent_time, unacked_packets_.bytes_in_flight(), packet_number, bytes,
      serialized_packet->is_fec_packet ? HAS_RETRANSMITTABLE_DATA : has_retransmittable_data);
  // Added only after the send algorithm was asked, so the bytes in flight it was given do not
  // include this packet.
  unacked_packets_.AddSentPacket(serialized_packet, old_packet_number, transmission_type,
                                 sent_time, bytes, in_flight);
  return in_flight;
}

QuicTime::Delta QuicSentPacketManager::TimeUntilSend(QuicTime now,
                                                     HasRetransmittableData retransmittable) {
  // A probe the alarm asked for goes out whatever the window says.
  if (pending_timer_transmission_count_ > 0) return QuicTime::Delta::Zero();
  return send_algorithm_->TimeUntilSend(now, unacked_packets_.bytes_in_flight(),
                                        retransmittable);
}

// The steps feed one another: the walk over the ACK fills packets_acked_, loss detection fills
// packets_lost_, and one congestion event consumes both. Obsolete records are removed only after
// that, when none of these steps needs them any more.
void QuicSentPacketManager::OnAckFrame(const QuicAckFrame& ack_frame,
                                       QuicTime ack_receive_time,
                                       QuicConnectionId connection_id, int layer) {
  // Taken before any packet leaves flight, because the congestion event reports how much was
  // outstanding when the ACK arrived.
  const QuicByteCount bytes_in_flight = unacked_packets_.bytes_in_flight();
  // With a largest observed of 9, the peer awaits 10 if nothing is missing, or 5 if 5 is the
  // lowest missing number.
  least_packet_awaited_by_peer_ = ack_frame.missing_packets.Empty()
                                      ? ack_frame.largest_observed + 1
                                      : ack_frame.missing_packets.Min();

  // Must run before the ACK is applied: the sample needs the largest observed packet to be still
  // unacked, and handling the ACK settles it.
  const bool rtt_updated =
      MaybeUpdateRTT(ack_frame, ack_receive_time, connection_id, layer);
  // Handled before the largest observed moves: a packet without
  // retransmittable frames and out of flight (an MTU probe) counts as unacked
  // only while it lies above the old largest observed, and its notifier must
  // hear of this ACK.
  HandleAckForSentPackets(ack_frame);
  unacked_packets_.set_largest_observed(ack_frame.largest_observed);
  InvokeLossDetection(ack_receive_time);
  // While an RTO is outstanding the window is settled by its confirmation.
  if (consecutive_rto_count_ > 0 && !use_new_rto_) packets_lost_.clear();
  MaybeInvokeCongestionEvent(rtt_updated, bytes_in_flight);
  unacked_packets_.RemoveObsoletePackets();

  sustained_bandwidth_recorder_.RecordEstimate(
      send_algorithm_->InRecovery(), send_algorithm_->InSlowStart(),
      send_algorithm_->BandwidthEstimate(), ack_receive_time, clock_->WallNow().ToUNIXSeconds(),
      rtt_stats_.smoothed_rtt());

  // A truncated ACK gets no treatment of its own.
  if (rtt_updated) {
    if (consecutive_rto_count_ > 0) {
      // If the RTO came after packet 20, first_rto_transmission_ is 21. An ACK whose largest
      // observed is 18 then shows that the peer was still receiving the packets sent earlier.
      if (ack_frame.largest_observed < first_rto_transmission_) {
        // Acks something sent before the RTO: the RTO was spurious.
        rtt_stats_.ExpireSmoothedMetrics();
      } else if (!use_new_rto_) {
        // Reached when something sent after the RTO was acked, which confirms the timeout. With
        // use_new_rto_ this call is skipped, as the losses were left in the congestion event
        // above.
        send_algorithm_->OnRetransmissionTimeout(true);
      }
    }
    // A new RTT sample shows progress, so every back-off starts over. An ACK that brings no sample
    // leaves the timers backed off.
    consecutive_rto_count_ = 0;
    consecutive_tlp_count_ = 0;
    consecutive_crypto_retransmission_count_ = 0;
  }
}

// Samples only the largest observed packet, and only while it is unacked, so a repeated ACK cannot
// measure the same packet again. A false result also keeps OnAckFrame from resetting the back-off
// counters.
bool QuicSentPacketManager::MaybeUpdateRTT(const QuicAckFrame& ack_frame,
                                           QuicTime ack_receive_time,
                                           QuicConnectionId connection_id, int layer) {
  if (!unacked_packets_.IsUnacked(ack_frame.largest_observed)) return false;
  const TransmissionInfo& info =
      unacked_packets_.GetTransmissionInfo(ack_frame.largest_observed);
  if (!info.sent_time.IsInitialized()) {
    LOG(ERROR) << LogPrefix() << "Acked packet has zero sent time, largest_observed:"
               << ack_frame.largest_observed;
    return false;
  }
  // The elapsed time includes the peer's own delay before acking, which is passed separately. A
  // packet sent at 100 ms and acked at 180 ms with a reported delay of 10 ms yields 80 and 10.
  rtt_stats_.UpdateRtt(ack_receive_time.Subtract(info.sent_time),
                       ack_frame.delta_time_largest_observed, ack_receive_time,
                       connection_id, layer);
  if (network_change_visitor_ != nullptr) network_change_visitor_->OnRttChange();
  return true;
}

// Walks up from the least unacked packet and treats each tracked one as either nacked or acked.
// Revived packets follow separately, because their data reached the peer through FEC although the
// packets themselves did not.
void QuicSentPacketManager::HandleAckForSentPackets(const QuicAckFrame& ack_frame) {
  const QuicPacketNumber largest_observed = ack_frame.largest_observed;
  QuicPacketNumber packet_number = unacked_packets_.GetLeastUnacked();
  // MarkPacketHandled may drop records only through RemoveObsoletePackets,
  // which runs after the walk, so indexing stays valid.
  for (; packet_number <= largest_observed && unacked_packets_.IsInWindow(packet_number);
       ++packet_number) {
    if (!unacked_packets_.IsUnacked(packet_number)) continue;
    const TransmissionInfo& info = unacked_packets_.GetTransmissionInfo(packet_number);
    if (ack_frame.missing_packets.Contains(packet_number)) {
      if (!info.in_flight) continue;
      // The distance to the largest observed serves as the nack count: with 10 observed, missing
      // packet 7 gets at least 3. A single ACK that covers many packets can thus count as several
      // nacks.
      const QuicPacketCount min_nacks =
          std::max<QuicPacketCount>(1, largest_observed - packet_number);
      unacked_packets_.NackPacket(packet_number, min_nacks);
      continue;
    }
    VLOG(1) << LogPrefix() << "Got an ack for packet " << packet_number;
    // Only a packet still in flight is credited to the send algorithm, so this test must come
    // before MarkPacketHandled takes it out of flight.
    if (info.in_flight) packets_acked_.emplace_back(packet_number, info);
    MarkPacketHandled(packet_number, info, ack_frame.delta_time_largest_observed);
  }
  for (QuicPacketNumber revived : ack_frame.revived_packets) {
    MarkPacketRevived(revived, ack_frame.delta_time_largest_observed);
  }
}

// The data has arrived, so its resend is cancelled and its notifier told. The packet stays in
// flight because it was still lost on the way; if loss detection reports it later, it has no
// retransmittable frames left and is not sent again.
void QuicSentPacketManager::MarkPacketRevived(QuicPacketNumber packet_number,
                                              QuicTime::Delta delta_largest_observed) {
  if (!unacked_packets_.IsUnacked(packet_number)) return;
  const TransmissionInfo& info = unacked_packets_.GetTransmissionInfo(packet_number);
  const QuicPacketNumber newest =
      info.all_transmissions == nullptr ? packet_number : info.all_transmissions->back();
  pending_retransmissions_.erase(newest);
  ack_notifier_manager_.OnPacketAcked(newest, delta_largest_observed);
  unacked_packets_.RemoveRetransmittability(packet_number);
}

// Settles the data whichever copy was acked. With transmissions 3, 7 and 9, an ACK for 3 cancels a
// queued resend of 9, notifies under 9 and counts 7 and 9 as spurious. The newest number is used
// because OnPacketSent reports each retransmission to the notifier manager.
void QuicSentPacketManager::MarkPacketHandled(QuicPacketNumber packet_number,
                                              const TransmissionInfo& info,
                                              QuicTime::Delta delta_largest_observed) {
  const QuicPacketNumber newest =
      info.all_transmissions == nullptr ? packet_number : info.all_transmissions->back();
  pending_retransmissions_.erase(newest);
  ack_notifier_manager_.OnPacketAcked(newest, delta_largest_observed);
  if (newest != packet_number) {
    RecordSpuriousRetransmissions(*info.all_transmissions, packet_number);
    // A crypto retransmission is not kept in flight once its data arrived:
    // nothing else would take it out before the handshake completes.
    if (unacked_packets_.IsInWindow(newest) &&
        HasCryptoHandshake(unacked_packets_.GetTransmissionInfo(newest))) {
      unacked_packets_.RemoveFromInFlight(newest);
    }
  }
  unacked_packets_.RemoveFromInFlight(packet_number);
  unacked_packets_.RemoveRetransmittability(packet_number);
}

// Walks from the newest copy back to the acked one, so it relies on the list being in ascending
// order. A copy outside the tracked window has no record to read its size from, and the count
// stops there.
void QuicSentPacketManager::RecordSpuriousRetransmissions(
    const PacketNumberList& all_transmissions, QuicPacketNumber acked_packet_number) {
  for (auto it = all_transmissions.rbegin();
       it != all_transmissions.rend() && *it > acked_packet_number; ++it) {
    const QuicPacketNumber retransmission = *it;
    if (retransmission < unacked_packets_.GetLeastUnacked() ||
        retransmission > unacked_packets_.largest_sent_packet() ||
        !unacked_packets_.IsInWindow(retransmission)) {
      LOG(ERROR) << LogPrefix() << "Retransmission out of range:" << retransmission
                 << " least unacked:" << unacked_packets_.GetLeastUnacked()
                 << " largest sent:" << unacked_packets_.largest_sent_packet();
      return;
    }
    const TransmissionInfo& info = unacked_packets_.GetTransmissionInfo(retransmission);
    stats_->bytes_spuriously_retransmitted += info.bytes_sent;
    ++stats_->packets_spuriously_retransmitted;
  }
}

// Serves both ACK handling and the loss alarm. It only collects packets_lost_; the caller must
// follow with MaybeInvokeCongestionEvent to report them.
void QuicSentPacketManager::InvokeLossDetection(QuicTime time) {
  const PacketNumberSet lost_packets = loss_algorithm_->DetectLostPackets(
      unacked_packets_, time, unacked_packets_.largest_observed(), rtt_stats_);
  for (QuicPacketNumber packet_number : lost_packets) {
    ++stats_->packets_lost;
    // Recorded first, since both branches below take the packet out of flight.
    packets_lost_.emplace_back(packet_number,
                               unacked_packets_.GetTransmissionInfo(packet_number));
    VLOG(1) << LogPrefix() << "Lost packet " << packet_number;
    if (unacked_packets_.HasRetransmittableFrames(packet_number)) {
      MarkForRetransmission(packet_number, LOSS_RETRANSMISSION);
    } else {
      // Its data was already retransmitted and acked, or it is a probe copy
      // or an FEC packet: nothing to send again.
      unacked_packets_.RemoveFromInFlight(packet_number);
    }
  }
}

// Only queues the packet; it is sent once NextPendingRetransmission has offered it. For the other
// transmission types the original leaves flight here, so it no longer counts against the window
// when its copy is sent.
void QuicSentPacketManager::MarkForRetransmission(QuicPacketNumber packet_number,
                                                  TransmissionType transmission_type) {
  LOG_IF(ERROR, !unacked_packets_.HasRetransmittableFrames(packet_number))
      << LogPrefix() << "Packet " << packet_number
      << " has no retransmittable frames to mark for retransmission.";
  // RTO and TLP copies stay in flight and are left to loss detection.
  if (transmission_type != RTO_RETRANSMISSION && transmission_type != TLP_RETRANSMISSION) {
    unacked_packets_.RemoveFromInFlight(packet_number);
  }
  pending_retransmissions_.insert(packet_number, transmission_type);
}

// Expects the bytes in flight from before the ACK or alarm was handled. Nothing is reported
// without a sample, an acked packet or a lost one.
void QuicSentPacketManager::MaybeInvokeCongestionEvent(bool rtt_updated,
                                                       QuicByteCount bytes_in_flight) {
  if (!rtt_updated && packets_acked_.empty() && packets_lost_.empty()) return;
  send_algorithm_->OnCongestionEvent(rtt_updated, bytes_in_flight, packets_acked_,
                                     packets_lost_);
  // Both lists must be emptied after the report, or the same packets would be counted again at the
  // next event.
  packets_acked_.clear();
  packets_lost_.clear();
  if (network_change_visitor_ != nullptr) network_change_visitor_->OnCongestionWindowChange();
}

// Offers the first queued packet, but prefers one with handshake data while crypto packets are
// pending. The entry stays queued until OnPacketSent is called with its number as
// old_packet_number, so asking twice without sending gives the same packet again.
QuicSentPacketManager::PendingRetransmission
QuicSentPacketManager::NextPendingRetransmission() {
  if (pending_retransmissions_.empty()) {
    LOG(ERROR) << LogPrefix()
               << "Unexpected call to PendingRetransmissions() with empty pending "
               << "retransmission list. Corrupted memory usage imminent.";
    CHECK(!pending_retransmissions_.empty());
  }
  auto chosen = pending_retransmissions_.begin();
  if (unacked_packets_.HasPendingCryptoPackets()) {
    for (auto it = pending_retransmissions_.begin(); it != pending_retransmissions_.end();
         ++it) {
      // GetTransmissionInfo needs a number inside the tracked window, so that is tested first.
      if (unacked_packets_.IsInWindow(it->first) &&
          HasCryptoHandshake(unacked_packets_.GetTransmissionInfo(it->first))) {
        chosen = it;
        break;
      }
    }
  }
  const QuicPacketNumber packet_number = chosen->first;
  CHECK(unacked_packets_.IsUnacked(packet_number));
  const TransmissionInfo& info = unacked_packets_.GetTransmissionInfo(packet_number);
  CHECK(info.retransmittable_frames != nullptr);
  return PendingRetransmission{packet_number, chosen->second, *info.retransmittable_frames,
                               info.packet_number_length};
}

// Queues each packet with retransmittable frames, or only those sent at ENCRYPTION_INITIAL for
// ALL_INITIAL_RETRANSMISSION. FEC packets have no frames to send again, so they just leave flight
// and stop taking up window.
void QuicSentPacketManager::RetransmitUnackedPackets(TransmissionType retransmission_type) {
  CHECK(retransmission_type == ALL_UNACKED_RETRANSMISSION ||
        retransmission_type == ALL_INITIAL_RETRANSMISSION);
  QuicPacketNumber packet_number = unacked_packets_.GetLeastUnacked();
  for (auto it = unacked_packets_.begin(); it != unacked_packets_.end();
       ++it, ++packet_number) {
    const RetransmittableFrames* frames = it->retransmittable_frames;
    if (frames != nullptr && (retransmission_type == ALL_UNACKED_RETRANSMISSION ||
                              frames->encryption_level() == ENCRYPTION_INITIAL)) {
      MarkForRetransmission(packet_number, retransmission_type);
    } else if (it->is_fec_packet) {
      unacked_packets_.RemoveFromInFlight(packet_number);
    }
  }
}

// Abandons packets sent without encryption, so that they are neither sent again nor counted
// against the window. The queue entry must go as well, because NextPendingRetransmission aborts on
// a queued packet without retransmittable frames.
void QuicSentPacketManager::DropUnencryptedPackets() {
  QuicPacketNumber packet_number = unacked_packets_.GetLeastUnacked();
  for (auto it = unacked_packets_.begin(); it != unacked_packets_.end();
       ++it, ++packet_number) {
    const RetransmittableFrames* frames = it->retransmittable_frames;
    if (frames == nullptr || frames->encryption_level() != ENCRYPTION_NONE) continue;
    pending_retransmissions_.erase(packet_number);
    unacked_packets_.RemoveFromInFlight(packet_number);
    unacked_packets_.RemoveRetransmittability(packet_number);
  }
}

// unacked_packets_ drops the stream's frames first, and the loop then removes queued packets that
// have nothing left to retransmit. A packet that still carries other retransmittable data stays
// queued.
void QuicSentPacketManager::CancelRetransmissionsForStream(QuicStreamId stream_id) {
  unacked_packets_.CancelRetransmissionsForStream(stream_id);
  for (auto it = pending_retransmissions_.begin(); it != pending_retransmissions_.end();) {
    const QuicPacketNumber packet_number = it->first;
    // Advanced before the erase, which would invalidate an iterator to the removed entry.
    ++it;
    if (!unacked_packets_.HasRetransmittableFrames(packet_number)) {
      pending_retransmissions_.erase(packet_number);
    }
  }
}

QuicTime::Delta QuicSentPacketManager::DelayedAckTime() const {
  return QuicTime::Delta::FromMilliseconds(kDelayedAckTimeMs);
}

QuicTime::Delta QuicSentPacketManager::DelayedAckTimeLayerTwo() const {
  return QuicTime::Delta::FromMilliseconds(kDelayedAckTimeLayerTwoMs);
}

// --- Retransmission alarm ---------------------------------------------------

QuicSentPacketManager::RetransmissionTimeoutMode
QuicSentPacketManager::GetRetransmissionMode() const {
  // The tests below run in order of priority: an unfinished handshake, a running loss timer, a
  // probe, then the RTO. The mode is worked out afresh when the alarm is set and when it fires, so
  // it can differ between the two.
  CHECK(unacked_packets_.HasInFlightPackets());
  if (!handshake_confirmed_ && unacked_packets_.HasPendingCryptoPackets()) {
    return HANDSHAKE_MODE;
  }
  if (loss_algorithm_->GetLossTimeout().IsInitialized()) return LOSS_MODE;
  if (consecutive_tlp_count_ < max_tail_loss_probes_ &&
      unacked_packets_.HasUnackedRetransmittableFrames()) {
    return TLP_MODE;
  }
  return RTO_MODE;
}

void QuicSentPacketManager::OnRetransmissionTimeout() {
  // An alarm armed before a packet-number reset can fire with nothing in
  // flight any more (only ACK-only records left).
  if (!unacked_packets_.HasInFlightPackets()) {
    VLOG(1) << LogPrefix() << "Retransmission alarm with nothing in flight; ignored.";
    return;
  }
  switch (GetRetransmissionMode()) {
    case HANDSHAKE_MODE:
      ++stats_->crypto_retransmit_count;
      RetransmitCryptoPackets();
      return;
    case LOSS_MODE: {
      ++stats_->loss_timeout_count;
      // Read before detection takes lost packets out of flight, for the same reason as in
      // OnAckFrame.
      const QuicByteCount bytes_in_flight = unacked_packets_.bytes_in_flight();
      InvokeLossDetection(clock_->Now());
      MaybeInvokeCongestionEvent(false, bytes_in_flight);
      return;
    }
    case TLP_MODE:
      // The connection sends new data or calls RetransmitOldestPacket.
      ++stats_->tlp_count;
      ++consecutive_tlp_count_;
      // One credit allows one probe whatever the window is, and no new alarm time is given until
      // it is spent.
      pending_timer_transmission_count_ = 1;
      return;
    case RTO_MODE:
      ++stats_->rto_count;
      RetransmitRtoPackets();
      return;
  }
}

// Raising the counter doubles the next handshake delay. Each queued packet brings its own credit,
// so all of them can go out even when the window is full.
void QuicSentPacketManager::RetransmitCryptoPackets() {
  ++consecutive_crypto_retransmission_count_;
  bool packet_retransmitted = false;
  QuicPacketNumber packet_number = unacked_packets_.GetLeastUnacked();
  for (auto it = unacked_packets_.begin(); it != unacked_packets_.end();
       ++it, ++packet_number) {
    // Queuing takes a handshake packet out of flight, so a later alarm does not pick the same
    // record again.
    if (!it->in_flight || !HasCryptoHandshake(*it)) continue;
    packet_retransmitted = true;
    MarkForRetransmission(packet_number, HANDSHAKE_RETRANSMISSION);
    ++pending_timer_transmission_count_;
  }
  CHECK(packet_retransmitted) << "No crypto packets found to retransmit.";
}

// Supplies the probe after TLP_MODE has granted a credit; without one it does nothing. It takes
// the lowest-numbered packet that is in flight and has frames to resend, and the true result means
// queued, not sent.
bool QuicSentPacketManager::RetransmitOldestPacket() {
  if (pending_timer_transmission_count_ == 0) return false;
  QuicPacketNumber packet_number = unacked_packets_.GetLeastUnacked();
  for (auto it = unacked_packets_.begin(); it != unacked_packets_.end();
       ++it, ++packet_number) {
    if (it->in_flight && it->retransmittable_frames != nullptr) {
      MarkForRetransmission(packet_number, TLP_RETRANSMISSION);
      return true;
    }
  }
  LOG(ERROR) << LogPrefix() << "No retransmittable packets, so RetransmitOldestPacket failed.";
  return false;
}

bool QuicSentPacketManager::RetransmitRtoPackets() {
  LOG_IF(ERROR, pending_timer_transmission_count_ > 0)
      << LogPrefix() << "Retransmissions already queued:" << pending_timer_transmission_count_;
  bool packets_retransmitted = false;
  QuicPacketNumber packet_number = unacked_packets_.GetLeastUnacked();
  for (auto it = unacked_packets_.begin(); it != unacked_packets_.end();
       ++it, ++packet_number) {
    // Walking upward picks the oldest data first. Credits already outstanding count toward the
    // limit of two, so an earlier leftover reduces what is queued here.
    if (it->retransmittable_frames != nullptr &&
        pending_timer_transmission_count_ < kMaxRetransmissionsOnTimeout) {
      packets_retransmitted = true;
      MarkForRetransmission(packet_number, RTO_RETRANSMISSION);
      ++pending_timer_transmission_count_;
    } else if (it->retransmittable_frames == nullptr && it->in_flight &&
               it->all_transmissions == nullptr) {
      // Acks and other packets that will never be retransmitted would hold
      // the window shut for good.
      unacked_packets_.RemoveFromInFlight(packet_number);
    }
  }
  if (packets_retransmitted) {
    if (consecutive_rto_count_ == 0) {
      // Set only by the first RTO in a row, so that later ones do not move the line between
      // packets sent before and after the timeout. If 20 was sent last, the line is 21.
      first_rto_transmission_ = unacked_packets_.largest_sent_packet() + 1;
    }
    ++consecutive_rto_count_;
  }
  return packets_retransmitted;
}

// A zero time means no alarm: either nothing is in flight, or packets an earlier alarm asked for
// have yet to be sent.
QuicTime QuicSentPacketManager::GetRetransmissionAlarmTime() const {
  if (!unacked_packets_.HasInFlightPackets() || pending_timer_transmission_count_ > 0) {
    return QuicTime::Zero();
  }
  switch (GetRetransmissionMode()) {
    case HANDSHAKE_MODE:
      // Counted from the current time, unlike the TLP and RTO times, which start from the last
      // packet sent.
      return clock_->ApproximateNow().Add(GetCryptoRetransmissionDelay());
    case LOSS_MODE:
      return loss_algorithm_->GetLossTimeout();
    case TLP_MODE: {
      const QuicTime tlp_time =
          unacked_packets_.GetLastPacketSentTime().Add(GetTailLossProbeDelay());
      // The probe is never scheduled in the past.
      return QuicTime::Max(clock_->ApproximateNow(), tlp_time);
    }
    case RTO_MODE: {
      const QuicTime sent_time = unacked_packets_.GetLastPacketSentTime();
      const QuicTime rto_time = sent_time.Add(GetRetransmissionDelay());
      const QuicTime tlp_time = sent_time.Add(GetTailLossProbeDelay());
      // With a retransmission delay of 200 ms and a probe delay of 325 ms, the alarm waits 325 ms,
      // so an RTO does not come sooner than a probe would have.
      return QuicTime::Max(tlp_time, rto_time);
    }
  }
  return QuicTime::Zero();
}

// Until the first sample the smoothed RTT is zero, which would shrink the delays built on it to
// their minimums, so the initial RTT is used instead.
QuicTime::Delta QuicSentPacketManager::SmoothedOrInitialRtt() const {
  const QuicTime::Delta srtt = rtt_stats_.smoothed_rtt();
  if (!srtt.IsZero()) return srtt;
  return QuicTime::Delta::FromMicroseconds(rtt_stats_.initial_rtt_us());
}

QuicTime::Delta QuicSentPacketManager::GetCryptoRetransmissionDelay() const {
  const int64_t srtt_ms = SmoothedOrInitialRtt().ToMilliseconds();
  // An RTT of 100 ms gives 150 ms, and after two handshake alarms in a row 600 ms. An RTT of 4 ms
  // gives 6 ms, which is raised to the 10 ms floor before any doubling.
  const int64_t delay_ms =
      std::max<int64_t>(kMinHandshakeTimeoutMs, static_cast<int64_t>(1.5 * srtt_ms));
  // Doubling per consecutive handshake alarm; saturates rather than
  // shifting past 64 bits.
  const QuicPacketCount shift = consecutive_crypto_retransmission_count_;
  if (shift >= 63 || delay_ms > (INT64_MAX >> shift)) {
    return QuicTime::Delta::FromMilliseconds(INT64_MAX);
  }
  return QuicTime::Delta::FromMilliseconds(delay_ms << shift);
}

QuicTime::Delta QuicSentPacketManager::GetTailLossProbeDelay() const {
  const QuicTime::Delta srtt = SmoothedOrInitialRtt();
  const int64_t srtt_ms = srtt.ToMilliseconds();
  // Concerns only the first probe and takes precedence over the rule for a lone packet: at an RTT
  // of 60 ms it waits 30 ms in both cases.
  if (enable_half_rtt_tail_loss_probe_ && consecutive_tlp_count_ == 0) {
    return QuicTime::Delta::FromMilliseconds(
        std::max<int64_t>(kMinTailLossProbeTimeoutMs, static_cast<int64_t>(0.5 * srtt_ms)));
  }
  // The extra wait decides the result below an RTT of 200 ms: at 60 ms the delay is 190 ms rather
  // than 120, while at 300 ms it is 600 ms rather than 550.
  if (!unacked_packets_.HasMultipleInFlightPackets()) {
    // A lone packet may be waiting for the peer's delayed ack.
    return QuicTime::Delta::Max(
        srtt.Multiply(2),
        srtt.Multiply(1.5).Add(QuicTime::Delta::FromMilliseconds(kLoneProbeExtraMs)));
  }
  return QuicTime::Delta::FromMilliseconds(
      std::max<int64_t>(kMinTailLossProbeTimeoutMs, 2 * srtt_ms));
}

// Raises the sender's delay to its minimum, doubles it for each consecutive RTO and caps the
// result. A delay of 500 ms after three RTOs becomes 4000 ms; 200 ms after ten would be 204800 ms
// and is cut to 60000.
QuicTime::Delta QuicSentPacketManager::GetRetransmissionDelay() const {
  QuicTime::Delta delay = send_algorithm_->RetransmissionDelay();
  if (delay.IsZero()) delay = QuicTime::Delta::FromMilliseconds(kDefaultRetransmissionTimeMs);
  if (delay.ToMilliseconds() < kMinRetransmissionTimeMs) {
    delay = QuicTime::Delta::FromMilliseconds(kMinRetransmissionTimeMs);
  }
  // Capping the exponent at 10 keeps the shift within an int however many RTOs follow one another.
  delay = delay.Multiply(
      static_cast<int>(1 << std::min(consecutive_rto_count_, kMaxRetransmissions)));
  if (delay.ToMilliseconds() > kMaxRetransmissionTimeMs) {
    return QuicTime::Delta::FromMilliseconds(kMaxRetransmissionTimeMs);
  }
  return delay;
}

}  // namespace net
