// The sender half of loss recovery for one connection: tracks every sent
// packet, turns each ACK into an RTT sample, acked packets, losses and one
// congestion event, runs the retransmission alarm (RTO, tail-loss probe,
// handshake, loss timer), queues retransmissions and asks the send
// algorithm when the next packet may go. Driven by the connection on its
// loop thread; it has no timers of its own.
#ifndef QUIC_CONGESTION_QUIC_SENT_PACKET_MANAGER_H_
#define QUIC_CONGESTION_QUIC_SENT_PACKET_MANAGER_H_

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

#include "quic/congestion/cached_network_parameters.h"
#include "quic/congestion/loss_detection_interface.h"
#include "quic/congestion/quic_ack_notifier_manager.h"
#include "quic/congestion/quic_sustained_bandwidth_recorder.h"
#include "quic/congestion/quic_unacked_packet_map.h"
#include "quic/congestion/rtt_stats.h"
#include "quic/congestion/send_algorithm_interface.h"
#include "quic/core/quic_clock.h"
#include "quic/core/quic_protocol.h"
#include "quic/core/quic_time.h"

namespace net {

class QuicConfig;
struct QuicConnectionStats;

class QuicSentPacketManager {
 public:
  // The connection, told when the window or the RTT estimate changes.
  class NetworkChangeVisitor {
   public:
    virtual ~NetworkChangeVisitor() = default;
    virtual void OnCongestionWindowChange() = 0;
    virtual void OnRttChange() = 0;
  };

  // One packet whose frames are to be sent again.
  struct PendingRetransmission {
    QuicPacketNumber packet_number;
    TransmissionType transmission_type;
    const RetransmittableFrames& retransmittable_frames;
    QuicPacketNumberLength packet_number_length;
  };

  enum RetransmissionTimeoutMode : int32_t {
    RTO_MODE = 0,
    TLP_MODE = 1,
    HANDSHAKE_MODE = 2,
    LOSS_MODE = 3,
  };

  QuicSentPacketManager(Perspective perspective, const QuicClock* clock,
                        QuicConnectionStats* stats,
                        CongestionControlType congestion_control_type,
                        LossDetectionType loss_type, bool is_large_initial_window);
  virtual ~QuicSentPacketManager();
  QuicSentPacketManager(const QuicSentPacketManager&) = delete;
  QuicSentPacketManager& operator=(const QuicSentPacketManager&) = delete;

  // Applies the negotiated options; pacing is on afterwards.
  virtual void SetFromConfig(const QuicConfig& config);

  // Records a sent packet and takes its retransmittable frames. A non-zero
  // |old_packet_number| marks a retransmission of that packet. Returns
  // whether the packet counts as in flight.
  virtual bool OnPacketSent(SerializedPacket* serialized_packet,
                            QuicPacketNumber old_packet_number, QuicTime sent_time,
                            QuicByteCount bytes, TransmissionType transmission_type,
                            HasRetransmittableData has_retransmittable_data);

  // The retransmission alarm fired.
  virtual void OnRetransmissionTimeout();

  // Zero while a timer transmission is pending; otherwise the send
  // algorithm's answer.
  virtual QuicTime::Delta TimeUntilSend(QuicTime now, HasRetransmittableData retransmittable);

  // |ack_receive_time| is when the packet carrying the ACK arrived.
  void OnAckFrame(const QuicAckFrame& ack_frame, QuicTime ack_receive_time,
                  QuicConnectionId connection_id, int layer);

  // The retransmission alarm's deadline; zero when none is wanted.
  QuicTime GetRetransmissionAlarmTime() const;
  RetransmissionTimeoutMode GetRetransmissionMode() const;

  bool HasPendingRetransmissions() const { return !pending_retransmissions_.empty(); }
  // Crypto packets first. The pending map must not be empty.
  PendingRetransmission NextPendingRetransmission();
  size_t pending_retransmission_count() const { return pending_retransmissions_.size(); }

  // With a timer transmission pending and nothing else to send: queue the
  // oldest retransmittable packet as a tail-loss probe.
  bool RetransmitOldestPacket();
  // Re-sends under new keys or a new version.
  void RetransmitUnackedPackets(TransmissionType retransmission_type);
  void DropUnencryptedPackets();
  void CancelRetransmissionsForStream(QuicStreamId stream_id);
  // Takes the packet's ack notifiers (and the references they carry).
  void OnPacketSerialized(SerializedPacket* serialized_packet);
  void ApplyCachedNetworkParams(const CachedNetworkParameters& cached_network_params,
                                bool max_bandwidth_resumption);
  void SetNumOpenStreams(size_t num_streams);
  // Once, with a non-null visitor.
  void SetNetworkChangeVisitor(NetworkChangeVisitor* visitor);
  // Restarts the unacked map at |value| when packet numbers hop. Pending
  // retransmissions and timer transmissions go with the discarded records.
  void ResetPacketNumber(QuicPacketNumber value);
  void EnablePacing();
  void set_handshake_confirmed() { handshake_confirmed_ = true; }

  QuicPacketNumber GetLeastUnacked() const { return unacked_packets_.GetLeastUnacked(); }
  bool IsUnacked(QuicPacketNumber packet_number) const {
    return unacked_packets_.IsUnacked(packet_number);
  }
  bool HasRetransmittableFrames(QuicPacketNumber packet_number) const {
    return unacked_packets_.HasRetransmittableFrames(packet_number);
  }
  bool HasUnackedPackets() const { return !unacked_packets_.empty(); }
  const RttStats* GetRttStats() const { return &rtt_stats_; }
  RttStats* GetRttStats() { return &rtt_stats_; }
  QuicBandwidth BandwidthEstimate() const { return send_algorithm_->BandwidthEstimate(); }
  QuicByteCount GetCongestionWindow() const { return send_algorithm_->GetCongestionWindow(); }
  QuicPacketCount GetCongestionWindowInPackets(QuicByteCount max_packet_length) const {
    return GetCongestionWindow() / max_packet_length;
  }
  QuicByteCount GetSlowStartThreshold() const {
    return send_algorithm_->GetSlowStartThreshold();
  }
  bool InSlowStart() const { return send_algorithm_->InSlowStart(); }
  bool InRecovery() const { return send_algorithm_->InRecovery(); }
  QuicTime::Delta DelayedAckTime() const;
  QuicTime::Delta DelayedAckTimeLayerTwo() const;
  QuicPacketNumber least_packet_awaited_by_peer() const { return least_packet_awaited_by_peer_; }
  QuicByteCount bytes_in_flight() const { return unacked_packets_.bytes_in_flight(); }
  QuicPacketNumber largest_observed() const { return unacked_packets_.largest_observed(); }
  QuicPacketNumber largest_sent_packet() const { return unacked_packets_.largest_sent_packet(); }
  bool HasPendingCryptoPackets() const { return unacked_packets_.HasPendingCryptoPackets(); }
  const QuicUnackedPacketMap& unacked_packets() const { return unacked_packets_; }
  const SendAlgorithmInterface* send_algorithm() const { return send_algorithm_.get(); }
  const LossDetectionInterface* loss_algorithm() const { return loss_algorithm_.get(); }
  const QuicSustainedBandwidthRecorder& sustained_bandwidth_recorder() const {
    return sustained_bandwidth_recorder_;
  }
  bool using_pacing() const { return using_pacing_; }
  QuicPacketCount consecutive_rto_count() const { return consecutive_rto_count_; }
  QuicPacketCount consecutive_tlp_count() const { return consecutive_tlp_count_; }
  QuicPacketCount consecutive_crypto_retransmission_count() const {
    return consecutive_crypto_retransmission_count_;
  }
  QuicPacketCount pending_timer_transmission_count() const {
    return pending_timer_transmission_count_;
  }
  QuicPacketNumber first_rto_transmission() const { return first_rto_transmission_; }
  QuicPacketCount max_tail_loss_probes() const { return max_tail_loss_probes_; }
  QuicByteCount receive_buffer_bytes() const { return receive_buffer_bytes_; }

  // The delays the alarm modes use, at the current estimate and counts.
  QuicTime::Delta GetCryptoRetransmissionDelay() const;
  QuicTime::Delta GetTailLossProbeDelay() const;
  QuicTime::Delta GetRetransmissionDelay() const;

  // Test seam: the unacked map, for provoking states the manager never
  // reaches by itself.
  QuicUnackedPacketMap* mutable_unacked_packets_for_testing() { return &unacked_packets_; }

 private:
  // Insertion-ordered packet number -> type with constant-time lookup and
  // erase: a list for the order plus a hash map of its iterators.
  class PendingRetransmissionMap {
   public:
    using Entry = std::pair<QuicPacketNumber, TransmissionType>;
    using List = std::list<Entry>;
    bool empty() const { return list_.empty(); }
    size_t size() const { return list_.size(); }
    bool contains(QuicPacketNumber n) const { return index_.count(n) != 0; }
    // Keeps the first position of a number already present.
    void insert(QuicPacketNumber n, TransmissionType type) {
      if (contains(n)) return;
      list_.emplace_back(n, type);
      index_.emplace(n, std::prev(list_.end()));
    }
    bool erase(QuicPacketNumber n) {
      auto it = index_.find(n);
      if (it == index_.end()) return false;
      list_.erase(it->second);
      index_.erase(it);
      return true;
    }
    void clear() {
      list_.clear();
      index_.clear();
    }
    List::const_iterator begin() const { return list_.begin(); }
    List::const_iterator end() const { return list_.end(); }

   private:
    List list_;
    std::unordered_map<QuicPacketNumber, List::iterator> index_;
  };

  const char* LogPrefix() const;
  bool MaybeUpdateRTT(const QuicAckFrame& ack_frame, QuicTime ack_receive_time,
                      QuicConnectionId connection_id, int layer);
  void HandleAckForSentPackets(const QuicAckFrame& ack_frame);
  void MarkPacketHandled(QuicPacketNumber packet_number, const TransmissionInfo& info,
                         QuicTime::Delta delta_largest_observed);
  void MarkPacketRevived(QuicPacketNumber packet_number,
                         QuicTime::Delta delta_largest_observed);
  void RecordSpuriousRetransmissions(const PacketNumberList& all_transmissions,
                                     QuicPacketNumber acked_packet_number);
  void InvokeLossDetection(QuicTime time);
  void MarkForRetransmission(QuicPacketNumber packet_number,
                             TransmissionType transmission_type);
  void MaybeInvokeCongestionEvent(bool rtt_updated, QuicByteCount bytes_in_flight);
  void RetransmitCryptoPackets();
  bool RetransmitRtoPackets();
  QuicTime::Delta SmoothedOrInitialRtt() const;
  // Wraps |sender| for pacing when pacing is on.
  void SetSendAlgorithm(std::unique_ptr<SendAlgorithmInterface> sender);

  QuicAckNotifierManager ack_notifier_manager_;
  QuicUnackedPacketMap unacked_packets_;
  PendingRetransmissionMap pending_retransmissions_;
  const Perspective perspective_;
  const QuicClock* clock_;
  QuicConnectionStats* stats_;
  NetworkChangeVisitor* network_change_visitor_ = nullptr;
  const QuicPacketCount initial_congestion_window_;
  RttStats rtt_stats_;
  std::unique_ptr<SendAlgorithmInterface> send_algorithm_;
  std::unique_ptr<LossDetectionInterface> loss_algorithm_;
  // Option NCON: the emulated connection count follows the open streams.
  bool n_connection_simulation_ = false;
  QuicByteCount receive_buffer_bytes_ = 524288;
  // The peer has everything below this (from the last ACK); the connection
  // clears the sent entropy below it.
  QuicPacketNumber least_packet_awaited_by_peer_ = 1;
  // First packet sent after the first RTO of a run: an ACK of anything below
  // it means the RTO was spurious.
  QuicPacketNumber first_rto_transmission_ = 0;
  QuicPacketCount consecutive_rto_count_ = 0;
  QuicPacketCount consecutive_tlp_count_ = 0;
  QuicPacketCount consecutive_crypto_retransmission_count_ = 0;
  // Packets the alarm asked for that are not sent yet; no alarm while above 0.
  QuicPacketCount pending_timer_transmission_count_ = 0;
  QuicPacketCount max_tail_loss_probes_ = 2;
  bool enable_half_rtt_tail_loss_probe_ = false;
  bool using_pacing_ = false;
  // Option NRTO: losses reach the sender during an RTO, and a confirmed RTO
  // does not collapse the window.
  bool use_new_rto_ = false;
  // Collected during one ACK or alarm, handed over as one congestion event.
  SendAlgorithmInterface::CongestionVector packets_acked_;
  SendAlgorithmInterface::CongestionVector packets_lost_;
  bool handshake_confirmed_ = false;
  QuicSustainedBandwidthRecorder sustained_bandwidth_recorder_;
};

}  // namespace net

#endif  // QUIC_CONGESTION_QUIC_SENT_PACKET_MANAGER_H_
