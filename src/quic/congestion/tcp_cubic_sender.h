// TCP-style sender with its window counted in packets: slow start with
// hybrid exit, Cubic or Reno congestion avoidance, PRR in recovery.
#ifndef QUIC_CONGESTION_TCP_CUBIC_SENDER_H_
#define QUIC_CONGESTION_TCP_CUBIC_SENDER_H_

#include "quic/congestion/cubic.h"
#include "quic/congestion/hybrid_slow_start.h"
#include "quic/congestion/prr_sender.h"
#include "quic/congestion/send_algorithm_interface.h"

namespace net {

class RttStats;
struct QuicConnectionStats;

// Counts windows in packets internally, while the interface methods take and return bytes; the
// lowercase accessors expose the raw packet counts. The RTT statistics and connection statistics
// are held by plain pointer, used without null checks and never deleted here, so they must outlive
// the calls that use them.
class TcpCubicSender : public SendAlgorithmInterface {
 public:
  TcpCubicSender(const QuicClock* clock, const RttStats* rtt_stats, bool reno,
                 QuicPacketCount initial_tcp_congestion_window,
                 QuicPacketCount max_tcp_congestion_window, QuicConnectionStats* stats);
  // Records the final window into "Net.QuicSession.FinalTcpCwnd".
  ~TcpCubicSender() override;

  void SetFromConfig(const QuicConfig& config, Perspective perspective) override;
  void SetNumEmulatedConnections(int num_connections) override;
  void SetMaxCongestionWindow(QuicByteCount max_congestion_window) override;
  // Call once per ack or loss event. |bytes_in_flight| is a single figure applied to every packet
  // in both vectors.
  void OnCongestionEvent(bool rtt_updated, QuicByteCount bytes_in_flight,
                         const CongestionVector& acked_packets,
                         const CongestionVector& lost_packets) override;
  // Returns false for packets without retransmittable data, which leave the recovery and
  // largest-sent state untouched.
  bool OnPacketSent(QuicTime sent_time, QuicByteCount bytes_in_flight,
                    QuicPacketNumber packet_number, QuicByteCount bytes,
                    HasRetransmittableData is_retransmittable) override;
  // |packets_retransmitted| false only clears the recovery mark; true also collapses the window to
  // its minimum.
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
  // Replaces the current window with one derived from a remembered bandwidth and minimum RTT.
  void ResumeConnectionState(const CachedNetworkParameters& cached_network_params,
                             bool max_bandwidth_resumption) override;

  QuicPacketCount congestion_window() const { return congestion_window_; }
  QuicPacketCount slowstart_threshold() const { return slowstart_threshold_; }
  QuicPacketCount min_congestion_window() const { return min_congestion_window_; }
  QuicPacketCount max_congestion_window() const { return max_tcp_congestion_window_; }
  int num_connections() const { return num_connections_; }
  const HybridSlowStart& hybrid_slow_start() const { return hybrid_slow_start_; }
  const PrrSender& prr() const { return prr_; }
  const Cubic& cubic() const { return cubic_; }

 private:
  void OnPacketAcked(QuicPacketNumber acked_packet_number, QuicByteCount acked_bytes,
                     QuicByteCount bytes_in_flight);
  // Called per lost packet, but at most the first loss of an event changes the window.
  void OnPacketLost(QuicPacketNumber largest_loss, QuicByteCount bytes_in_flight);
  void MaybeIncreaseCwnd(QuicPacketNumber acked_packet_number,
                         QuicByteCount bytes_in_flight);
  bool IsCwndLimited(QuicByteCount bytes_in_flight) const;
  float RenoBeta() const;

  // Told of sent and acked packet numbers; its verdict can end slow start before any loss occurs.
  HybridSlowStart hybrid_slow_start_;
  Cubic cubic_;
  // Governs sending during recovery. It is told of the cutback, then of the bytes acked and sent
  // until recovery ends.
  PrrSender prr_;
  const RttStats* rtt_stats_;
  QuicConnectionStats* stats_;
  // Fixed for the sender's lifetime. Cubic is still reset and told of idle windows in Reno mode,
  // but its window results are not used.
  const bool reno_;
  // At least 1, as RenoBeta() divides by it.
  int32_t num_connections_;
  // Reno avoidance: acked packets since the window last grew.
  QuicPacketCount congestion_window_count_ = 0;
  // Covers retransmittable packets only, so a cutback mark taken from it is a number whose ack can
  // be expected.
  QuicPacketNumber largest_sent_packet_number_ = 0;
  QuicPacketNumber largest_acked_packet_number_ = 0;
  // Losses of packets sent before the last cutback belong to the same event.
  QuicPacketNumber largest_sent_at_last_cutback_ = 0;
  QuicPacketCount congestion_window_;
  // Floor after a loss and the restart size after a timeout, in packets.
  QuicPacketCount min_congestion_window_;
  // Send while fewer than 4 segments are in flight, whatever the window.
  bool min4_mode_ = false;
  // Slow start runs while the window is strictly below this.
  QuicPacketCount slowstart_threshold_;
  // Remembers how the current loss event began, so its later losses are credited to the right
  // phase.
  bool last_cutback_exited_slowstart_ = false;
  // Acks stop growing the window once it reaches this many packets.
  QuicPacketCount max_tcp_congestion_window_;
  const QuicClock* clock_;
};

}  // namespace net

#endif  // QUIC_CONGESTION_TCP_CUBIC_SENDER_H_
