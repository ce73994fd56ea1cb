#include "quic/congestion/tcp_loss_algorithm.h"

#include "base/logging.h"
#include "quic/congestion/rtt_stats.h"
#include "quic/congestion/quic_unacked_packet_map.h"

namespace net {

namespace {

// TCP's fast-retransmit threshold.
constexpr QuicPacketCount kNumberOfNacksBeforeRetransmission = 3;
constexpr int64_t kMinLossDelayMs = 5;
// Early retransmit waits a quarter RTT beyond one smoothed RTT.
constexpr double kEarlyRetransmitLossDelayMultiplier = 1.25;

}  // namespace

PacketNumberSet TcpLossAlgorithm::DetectLostPackets(
    const QuicUnackedPacketMap& unacked_packets, QuicTime now,
    QuicPacketNumber largest_observed, const RttStats& rtt_stats) {
  PacketNumberSet lost_packets;
  loss_detection_timeout_ = QuicTime::Zero();
  const QuicTime::Delta early_retransmit_delay = QuicTime::Delta::Max(
      QuicTime::Delta::FromMilliseconds(kMinLossDelayMs),
      rtt_stats.smoothed_rtt().Multiply(kEarlyRetransmitLossDelayMultiplier));

  // The largest observed packet may already be gone from the map, in which
  // case it gives no send time to compare with.
  QuicTime largest_sent_time = QuicTime::Zero();
  if (unacked_packets.IsInWindow(largest_observed)) {
    largest_sent_time = unacked_packets.GetTransmissionInfo(largest_observed).sent_time;
  }

  QuicPacketNumber packet_number = unacked_packets.GetLeastUnacked();
  for (auto it = unacked_packets.begin();
       it != unacked_packets.end() && packet_number <= largest_observed;
       ++it, ++packet_number) {
    if (!it->in_flight) continue;

    if (it->nack_count == 0 && it->sent_time.IsInitialized()) {
      LOG(ERROR) << "All packets less than largest observed should have been nacked."
                 << "packet_number:" << packet_number
                 << " largest_observed:" << largest_observed;
    }
    if (it->nack_count >= kNumberOfNacksBeforeRetransmission) {
      lost_packets.insert(packet_number);
      continue;
    }
    if (largest_sent_time.IsInitialized() &&
        it->sent_time.Add(rtt_stats.smoothed_rtt()) < largest_sent_time) {
      lost_packets.insert(packet_number);
      continue;
    }
    // Early retransmit (RFC 5827): the tail has too few packets behind it to
    // collect three nacks.
    if (it->retransmittable_frames != nullptr &&
        unacked_packets.largest_sent_packet() == largest_observed) {
      const QuicTime when_lost = it->sent_time.Add(early_retransmit_delay);
      if (now < when_lost) {
        loss_detection_timeout_ = when_lost;
        break;
      }
      lost_packets.insert(packet_number);
      continue;
    }
  }
  return lost_packets;
}

}  // namespace net
