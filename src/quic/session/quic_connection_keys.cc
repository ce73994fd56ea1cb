// The connection's keys, packet size, path-MTU probes, FEC alarm,
// configuration, statistics and the sent packet manager's notifications.
#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "quic/core/quic_clock.h"
#include "quic/core/quic_config.h"
#include "quic/crypto/quic_decrypter.h"
#include "quic/crypto/quic_encrypter.h"
#include "quic/session/quic_connection.h"

namespace net {

namespace {

constexpr QuicByteCount kMtuDiscoveryTargetHigh = 1450;  // MTUH
constexpr QuicByteCount kMtuDiscoveryTargetLow = 1430;   // MTUL
// MaybeSetMtuAlarm sets no further alarm once mtu_probe_count_ reaches this, whether or not a
// probe was acknowledged, so a path that drops large packets is not probed forever.
constexpr QuicPacketCount kMtuDiscoveryAttempts = 3;
// The forward-secure switch comes this many congestion windows after the
// key, at the latest.
constexpr QuicPacketCount kForwardSecureWindows = 3;
constexpr float kFecTimeoutRttMultiplierLow = 0.25f;

const QuicTime::Delta kAlarmGranularity = QuicTime::Delta::FromMicroseconds(1000);

}  // namespace

// Raises the packet size when a probe of it is acknowledged. Lives as long
// as the ack notifier that holds it; the notifiers go with the connection.
class QuicConnection::MtuDiscoveryAckListener : public QuicAckNotifier::DelegateInterface {
 public:
  MtuDiscoveryAckListener(QuicConnection* connection, QuicByteCount probe_size)
      : connection_(connection), probe_size_(probe_size) {}

  void OnAckNotification(int /*num_retransmitted_packets*/, int /*num_retransmitted_bytes*/,
                         QuicTime::Delta /*delta_largest_observed*/) override {
    connection_->OnMtuProbeAcked(probe_size_);
  }

 private:
  // Private, so that a listener goes away only through its reference count: a stack instance or a
  // direct delete elsewhere does not compile.
  ~MtuDiscoveryAckListener() override = default;

  QuicConnection* connection_;
  // The size is fixed when the probe is made. SetMtuDiscoveryTarget may move the connection's
  // target while the probe is in flight, and the ack proves only the size that was sent.
  const QuicByteCount probe_size_;
};

void QuicConnection::SetEncrypter(EncryptionLevel level, std::unique_ptr<QuicEncrypter> encrypter) {
  packet_generator_.SetEncrypter(level, std::move(encrypter));
  // A forward-secure key is not used for sending at once, since the peer may not have its own yet.
  // Only a latest point for the switch is noted here; OnDecryptedPacket switches earlier if a
  // forward-secure packet arrives from the peer.
  if (level == ENCRYPTION_FORWARD_SECURE) {
    has_forward_secure_encrypter_ = true;
    // With packet 10 sent last and a window of 20 packets, the mark is 10 + 3 * 20 = 70. The
    // window is read now, so its later growth does not move the mark.
    first_forward_secure_packet_ =
        last_sent_packet_number_ +
        kForwardSecureWindows *
            sent_packet_manager_.GetCongestionWindowInPackets(max_packet_length());
  }
}

void QuicConnection::SetDecrypter(EncryptionLevel level, std::unique_ptr<QuicDecrypter> decrypter) {
  // Packets that failed for want of this key are not retried here; ProcessUdpPacket does that once
  // a datagram has been processed.
  framer_.SetDecrypter(level, std::move(decrypter));
}

void QuicConnection::SetAlternativeDecrypter(EncryptionLevel level,
                                             std::unique_ptr<QuicDecrypter> decrypter,
                                             bool latch_once_used) {
  framer_.SetAlternativeDecrypter(level, std::move(decrypter), latch_once_used);
}

void QuicConnection::SetDefaultEncryptionLevel(EncryptionLevel level) {
  // The level is held twice, here for the decisions on receipt and in the generator for outgoing
  // packets. The two must change together, as they also do in OnDecryptedPacket.
  encryption_level_ = level;
  packet_generator_.set_encryption_level(level);
}

void QuicConnection::OnHandshakeComplete() {
  sent_packet_manager_.set_handshake_confirmed();
  // The server hears at once that its handshake message arrived.
  if (perspective_ == IS_CLIENT && !ack_queued_ && connected_) {
    // The alarm may be running with the usual delay, so it is cancelled and set to fire now. A
    // queued ACK needs no alarm, hence the test of ack_queued_.
    ack_alarm_->Cancel();
    ack_alarm_->Set(clock_->ApproximateNow());
  }
}

void QuicConnection::SetFromConfig(const QuicConfig& config) {
  sent_packet_manager_.SetFromConfig(config);
  if (config.HasReceivedBytesForConnectionId() && can_truncate_connection_ids_) {
    packet_generator_.SetConnectionIdLength(config.ReceivedBytesForConnectionId());
  }
  // ProcessUdpPacket keeps no more undecryptable packets than this; zero turns the queueing off.
  max_undecryptable_packets_ = config.max_undecryptable_packets();
  if (config.HasClientSentConnectionOption(kFSPA, perspective_)) {
    packet_generator_.set_fec_send_policy(FEC_ALARM_TRIGGER);
  }
  if (config.HasClientSentConnectionOption(kFRTT, perspective_)) {
    packet_generator_.set_rtt_multiplier_for_fec_timeout(kFecTimeoutRttMultiplierLow);
  }
  // MTUL after MTUH, so the lower target wins when both are present.
  if (config.HasClientSentConnectionOption(kMTUH, perspective_)) {
    SetMtuDiscoveryTarget(kMtuDiscoveryTargetHigh);
  }
  if (config.HasClientSentConnectionOption(kMTUL, perspective_)) {
    SetMtuDiscoveryTarget(kMtuDiscoveryTargetLow);
  }
}

// Brings the derived fields up to date on each call. The result refers to the live stats_, so a
// caller that wants a snapshot has to copy it.
const QuicConnectionStats& QuicConnection::GetStats() {
  const RttStats* rtt_stats = sent_packet_manager_.GetRttStats();
  const int64_t initial_rtt_us = rtt_stats->initial_rtt_us();
  const int64_t min_rtt_us = rtt_stats->min_rtt().ToMicroseconds();
  const int64_t srtt_us = rtt_stats->smoothed_rtt().ToMicroseconds();
  // Zero stands for no RTT sample yet. With an initial RTT of 100000 us and no sample, both fields
  // read 100000 and not 0.
  stats_.min_rtt_us = min_rtt_us != 0 ? min_rtt_us : initial_rtt_us;
  stats_.srtt_us = srtt_us != 0 ? srtt_us : initial_rtt_us;
  stats_.estimated_bandwidth = sent_packet_manager_.BandwidthEstimate();
  stats_.max_packet_size = max_packet_length();
  stats_.max_received_packet_size = largest_received_packet_size_;
  return stats_;
}

void QuicConnection::SetNumOpenStreams(size_t num_streams) {
  sent_packet_manager_.SetNumOpenStreams(num_streams);
}

void QuicConnection::OnSaveDBError(int32_t code) { visitor_->OnSaveDBError(code); }

void QuicConnection::OnSendConnectionState(const CachedNetworkParameters& /*params*/) {}

bool QuicConnection::ResumeConnectionState(const CachedNetworkParameters& cached_network_params,
                                           bool max_bandwidth_resumption) {
  sent_packet_manager_.ApplyCachedNetworkParams(cached_network_params, max_bandwidth_resumption);
  return true;
}

QuicByteCount QuicConnection::max_packet_length() const {
  return packet_generator_.GetMaxPacketLength();
}

void QuicConnection::SetMaxPacketLength(QuicByteCount length) {
  packet_generator_.SetMaxPacketLength(LimitMaxPacketSize(length), /*force=*/false);
}

void QuicConnection::SetMtuDiscoveryTarget(QuicByteCount target) {
  // The target is limited as packet sizes are: 1450 on a writer that takes 1400 becomes 1400. A
  // target no larger than the current packet size means that no probe is sent.
  mtu_discovery_target_ = LimitMaxPacketSize(target);
}

QuicByteCount QuicConnection::LimitMaxPacketSize(QuicByteCount suggested_max_packet_size) {
  // The writer's limit is asked for per peer address, so without one there is nothing to compare
  // with and the suggestion comes back unchanged.
  if (peer_address_.address().empty()) {
    LOG(ERROR) << log_prefix_ << "Attempted to use a connection without a valid peer address";
    return suggested_max_packet_size;
  }
  return std::min({suggested_max_packet_size, writer_->GetMaxPacketSize(peer_address_),
                   kMaxPacketSize});
}

// --- Path-MTU probes ---

void QuicConnection::MaybeSetMtuAlarm() {
  // This also ends the probing after a success, because OnMtuProbeAcked raises the packet size to
  // that of the probe.
  if (max_packet_length() >= mtu_discovery_target_) return;
  if (mtu_probe_count_ >= kMtuDiscoveryAttempts) return;
  if (mtu_discovery_alarm_->IsSet()) return;
  if (last_sent_packet_number_ < next_mtu_probe_at_) return;
  // The probe leaves from the alarm, outside any packet bundler.
  mtu_discovery_alarm_->Set(clock_->ApproximateNow());
}

void QuicConnection::DiscoverMtu() {
  CHECK(!mtu_discovery_alarm_->IsSet());
  // Tested again because the packet size may have grown between the setting of the alarm and its
  // firing.
  if (max_packet_length() >= mtu_discovery_target_) return;
  ++mtu_probe_count_;
  packets_between_mtu_probes_ *= 2;
  // With a spacing of 100 and packet 250 sent last, the spacing becomes 200 and the next probe
  // waits for packet 250 + 200 + 1 = 451. The extra one stands for this probe. The sum is made
  // before the send, which moves last_sent_packet_number_ itself.
  next_mtu_probe_at_ = last_sent_packet_number_ + packets_between_mtu_probes_ + 1;
  VLOG(2) << log_prefix_ << "Sending a path MTU discovery packet #" << mtu_probe_count_;
  SendMtuDiscoveryPacket(mtu_discovery_target_);
}

void QuicConnection::SendMtuDiscoveryPacket(QuicByteCount target_mtu) {
  // This reference is dropped once the generator's notifier holds its own.
  MtuDiscoveryAckListener* listener = new MtuDiscoveryAckListener(this, target_mtu);
  // If the generator keeps no reference, the Release below is the last one and frees the listener
  // instead of leaking it.
  listener->AddRef();
  packet_generator_.GenerateMtuDiscoveryPacket(target_mtu, listener);
  listener->Release();
}

void QuicConnection::OnMtuProbeAcked(QuicByteCount probe_size) {
  // Only ever raises the size, so a late ack of a smaller probe cannot shrink the packets.
  if (max_packet_length() < probe_size) SetMaxPacketLength(probe_size);
}

void QuicConnection::MaybeSetFecAlarm(QuicPacketNumber packet_number) {
  // A running alarm keeps its deadline, so later packets of the group do not push the FEC packet
  // back. OnResetFecGroup clears the alarm for the next group.
  if (fec_alarm_->IsSet()) return;
  const QuicTime::Delta timeout = packet_generator_.GetFecTimeout(packet_number);
  // An infinite timeout means that this packet calls for no alarm.
  if (timeout.IsInfinite()) return;
  fec_alarm_->Update(clock_->ApproximateNow().Add(timeout), kAlarmGranularity);
}

void QuicConnection::OnResetFecGroup() {
  if (fec_alarm_->IsSet()) fec_alarm_->Cancel();
}

// --- The sent packet manager's notifications ---

void QuicConnection::OnCongestionWindowChange() {
  packet_generator_.OnCongestionWindowChange(
      sent_packet_manager_.GetCongestionWindowInPackets(max_packet_length()));
  // The generator is told above even while no visitor is set.
  if (visitor_ == nullptr) return;
  visitor_->OnCongestionWindowChange(clock_->ApproximateNow());
  visitor_->OnCongestionWindowChange(sent_packet_manager_.GetCongestionWindow());
}

void QuicConnection::OnRttChange() {
  const RttStats* rtt_stats = sent_packet_manager_.GetRttStats();
  QuicTime::Delta rtt = rtt_stats->smoothed_rtt();
  // Before the first sample the smoothed RTT is zero, which would give the generator a zero base
  // for its timeouts; the initial estimate takes its place.
  if (rtt.IsZero()) rtt = QuicTime::Delta::FromMicroseconds(rtt_stats->initial_rtt_us());
  packet_generator_.OnRttChange(rtt);
}

}  // namespace net
