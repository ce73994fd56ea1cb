/*
 * Walks the in-flight packets up to the largest observed one and returns those whose loss delay
 * has run out. The first packet still within its delay ends the walk, and its deadline becomes the
 * timeout; zero means nothing is pending.
 */
#include "quic/congestion/time_loss_algorithm.h"

#include "base/logging.h"
#include "quic/congestion/rtt_stats.h"
#include "quic/congestion/quic_unacked_packet_map.h"

namespace net {

namespace {

constexpr int64_t kMinLossDelayMs = 5;
// A packet is lost a quarter RTT after it should have arrived.
constexpr double kLossDelayMultiplier = 1.25;

}  // namespace

PacketNumberSet TimeLossAlgorithm::DetectLostPackets(
    const QuicUnackedPacketMap& unacked_packets, QuicTime now,
    QuicPacketNumber largest_observed, const RttStats& rtt_stats) {
  PacketNumberSet lost_packets;
  loss_detection_timeout_ = QuicTime::Zero();
  // An RTT of 100 ms gives a delay of 125 ms; one of 2 ms would give 2.5 ms and is raised to 5.
  const QuicTime::Delta loss_delay = QuicTime::Delta::Max(
      QuicTime::Delta::FromMilliseconds(kMinLossDelayMs),
      QuicTime::Delta::Max(rtt_stats.smoothed_rtt(), rtt_stats.latest_rtt())
          .Multiply(kLossDelayMultiplier));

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
    const QuicTime when_lost = it->sent_time.Add(loss_delay);
    // Packet numbers rise in send order, so later packets cannot be due sooner than this one.
    if (now < when_lost) {
      loss_detection_timeout_ = when_lost;
      break;
    }
    lost_packets.insert(packet_number);
  }
  return lost_packets;
}

}  // namespace net
