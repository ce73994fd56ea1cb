// Ends slow start when the RTT of the first packets of a round rises above
// the connection's minimum RTT by a threshold, before any loss.
#ifndef QUIC_CONGESTION_HYBRID_SLOW_START_H_
#define QUIC_CONGESTION_HYBRID_SLOW_START_H_

#include <cstdint>

#include "quic/core/quic_protocol.h"
#include "quic/core/quic_time.h"

namespace net {

class HybridSlowStart {
 public:
  HybridSlowStart() = default;

  void OnPacketSent(QuicPacketNumber packet_number);
  // Closes the measurement window once a packet sent after its start is
  // acked, so the next RTT sample opens a new one.
  void OnPacketAcked(QuicPacketNumber acked_packet_number, bool in_slow_start);
  // Takes one RTT sample; true when slow start should end now.
  bool ShouldExitSlowStart(QuicTime::Delta latest_rtt, QuicTime::Delta min_rtt,
                           QuicPacketCount congestion_window);
  void Restart();

  bool started() const { return started_; }
  bool hystart_found() const { return hystart_found_ != kNotFound; }
  QuicPacketNumber end_packet_number() const { return end_packet_number_; }
  uint32_t rtt_sample_count() const { return rtt_sample_count_; }
  QuicTime::Delta current_min_rtt() const { return current_min_rtt_; }

  // Delay threshold for a connection minimum RTT: min RTT / 8, kept within
  // 4 to 16 ms.
  static QuicTime::Delta DelayThreshold(QuicTime::Delta min_rtt);

 private:
  static constexpr int32_t kNotFound = 0;
  static constexpr int32_t kDelay = 1;

  bool started_ = false;
  int32_t hystart_found_ = kNotFound;
  QuicPacketNumber last_sent_packet_number_ = 0;
  // The window closes when this packet (the last sent at its start) is acked.
  QuicPacketNumber end_packet_number_ = 0;
  uint32_t rtt_sample_count_ = 0;
  // Smallest of the first samples of the window; zero = none yet.
  QuicTime::Delta current_min_rtt_ = QuicTime::Delta::Zero();
};

}  // namespace net

#endif  // QUIC_CONGESTION_HYBRID_SLOW_START_H_
