// Congestion control of one connection. Every sender, the pacing wrapper
// included, fills all of these operations.
#ifndef QUIC_CONGESTION_SEND_ALGORITHM_INTERFACE_H_
#define QUIC_CONGESTION_SEND_ALGORITHM_INTERFACE_H_

#include <memory>
#include <utility>
#include <vector>

#include "quic/congestion/cached_network_parameters.h"
#include "quic/congestion/quic_bandwidth.h"
#include "quic/core/quic_clock.h"
#include "quic/core/quic_protocol.h"
#include "quic/core/quic_time.h"

namespace net {

class QuicConfig;
class RttStats;
struct QuicConnectionStats;

// Whether a packet carries anything that would be retransmitted if lost.
enum HasRetransmittableData : int32_t {
  NO_RETRANSMITTABLE_DATA = 0,
  HAS_RETRANSMITTABLE_DATA = 1,
};

enum CongestionControlType : int32_t {
  kCubic = 0,
  kCubicBytes = 1,
  kReno = 2,
  kRenoBytes = 3,
  kBBR = 4,
};

// Windows count segments of this size.
constexpr QuicByteCount kDefaultTCPMSS = 1460;

class SendAlgorithmInterface {
 public:
  // (packet number, copy of its record); the copies own nothing.
  using CongestionVector = std::vector<std::pair<QuicPacketNumber, TransmissionInfo>>;

  // Null for BBR (not supported, logged) and for any unknown type.
  static std::unique_ptr<SendAlgorithmInterface> Create(
      const QuicClock* clock, const RttStats* rtt_stats,
      CongestionControlType type, QuicConnectionStats* stats,
      QuicPacketCount initial_congestion_window);

  virtual ~SendAlgorithmInterface() = default;

  virtual void SetFromConfig(const QuicConfig& config, Perspective perspective) = 0;
  virtual void SetNumEmulatedConnections(int num_connections) = 0;
  virtual void SetMaxCongestionWindow(QuicByteCount max_congestion_window) = 0;

  // One ACK or loss alarm: the RTT sample, the packets it acked and the
  // packets found lost, each in packet-number order.
  virtual void OnCongestionEvent(bool rtt_updated, QuicByteCount bytes_in_flight,
                                 const CongestionVector& acked_packets,
                                 const CongestionVector& lost_packets) = 0;

  // Returns whether the packet counts as in flight.
  virtual bool OnPacketSent(QuicTime sent_time, QuicByteCount bytes_in_flight,
                            QuicPacketNumber packet_number, QuicByteCount bytes,
                            HasRetransmittableData has_retransmittable_data) = 0;

  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;

  // Zero to send now, infinite to wait for an ACK (the TCP senders answer
  // nothing else), or a delay (pacing).
  virtual QuicTime::Delta TimeUntilSend(
      QuicTime now, QuicByteCount bytes_in_flight,
      HasRetransmittableData has_retransmittable_data) const = 0;

  virtual QuicBandwidth PacingRate() const = 0;
  virtual QuicBandwidth BandwidthEstimate() const = 0;
  // Zero without an estimate.
  virtual QuicTime::Delta RetransmissionDelay() const = 0;
  virtual QuicByteCount GetCongestionWindow() const = 0;
  virtual bool InSlowStart() const = 0;
  virtual bool InRecovery() const = 0;
  virtual QuicByteCount GetSlowStartThreshold() const = 0;
  virtual CongestionControlType GetCongestionControlType() const = 0;
  virtual void ResumeConnectionState(const CachedNetworkParameters& cached_network_params,
                                     bool max_bandwidth_resumption) = 0;
};

}  // namespace net

#endif  // QUIC_CONGESTION_SEND_ALGORITHM_INTERFACE_H_
