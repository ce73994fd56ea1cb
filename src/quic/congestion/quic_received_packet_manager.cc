/*
 * Keeps the state from which ACK frames are built: the largest packet number seen, the holes below
 * it, revived packets, receive times and a running XOR of entropy hashes. RecordReceivedPacket
 * updates it and requires a packet that is still awaited. UpdatePeerLeastUnacked gives up holes
 * the peer no longer waits for and takes over the peer's hash for that range. FillAckFrame copies
 * the state out and hands over the receive times. The entropy tracker stores single hashes from
 * the first gap on, so the hash at an earlier number can be worked back from the cumulative one.
 */
#include "quic/congestion/quic_received_packet_manager.h"

#include <algorithm>

#include "base/logging.h"
#include "quic/core/quic_connection_stats.h"

namespace net {

namespace {

// A missing packet this close to the largest observed is recent enough to
// acknowledge at once.
constexpr QuicPacketNumber kMaxPacketsAfterNewMissing = 4;
// Receive times this far or further below the largest observed are not
// reported.
constexpr QuicPacketNumber kMaxReceivedTimesDistance = 255;

}  // namespace

// --- Entropy tracker ----------------------------------------------------------

QuicPacketEntropyHash QuicReceivedPacketManager::EntropyTracker::EntropyHash(
    QuicPacketNumber packet_number) const {
  if (packet_number >= largest_observed_) {
    LOG_IF(ERROR, packet_number > largest_observed_)
        << "EntropyHash of " << packet_number << " above the largest observed "
        << largest_observed_;
    return packets_entropy_hash_;
  }
  // The record holds first gap .. largest observed, so it can answer down
  // to first gap - 1 only.
  QuicPacketNumber distance = largest_observed_ - packet_number;
  // Without this clamp the loop below would walk past the start of the record.
  if (distance > packets_entropy_.size()) {
    LOG(ERROR) << "EntropyHash of " << packet_number << " below the entropy record, first gap "
               << first_gap_ << "; answering for " << first_gap_ - 1;
    distance = packets_entropy_.size();
  }
  QuicPacketEntropyHash hash = packets_entropy_hash_;
  // XOR undoes itself, so taking out the newest hashes leaves the older total. With a record of 5
  // to 8, the hash at 6 has distance 2 and removes 8 and 7. Missing packets are stored as 0 and
  // change nothing.
  for (auto it = packets_entropy_.rbegin(); distance > 0; ++it, --distance) {
    hash ^= it->first;
  }
  return hash;
}

void QuicReceivedPacketManager::EntropyTracker::RecordPacketEntropyHash(
    QuicPacketNumber packet_number, QuicPacketEntropyHash entropy_hash) {
  if (packet_number < first_gap_) {
    VLOG(1) << "Ignoring received packet entropy for packet_number:" << packet_number
            << " less than largest_peer_packet_number:" << first_gap_;
    return;
  }
  // A second XOR of the same packet would cancel its hash, so a duplicate stops here. The first
  // test also keeps the index inside the record.
  CHECK(packet_number > largest_observed_ ||
        !packets_entropy_[packet_number - first_gap_].second);
  packets_entropy_hash_ ^= entropy_hash;

  if (packet_number == largest_observed_ + 1 && packets_entropy_.empty()) {
    // The common in-order case keeps no record.
    ++first_gap_;
    largest_observed_ = packet_number;
    return;
  }
  if (packet_number > largest_observed_) {
    // If 4 is the largest and 7 arrives, 5 and 6 are entered as missing ahead of 7, so that an
    // index is always the packet number minus the first gap.
    for (QuicPacketNumber n = largest_observed_ + 1; n < packet_number; ++n) {
      packets_entropy_.emplace_back(0, false);
    }
    packets_entropy_.emplace_back(entropy_hash, true);
    largest_observed_ = packet_number;
  } else {
    packets_entropy_[packet_number - first_gap_] = {entropy_hash, true};
    // Filling the front hole may release a whole run: with 5 missing and 6 and 7 received, the
    // arrival of 5 moves the first gap to 8.
    AdvanceFirstGapAndGarbageCollectEntropyMap();
  }
  VLOG(2) << "setting cumulative received entropy hash to: "
          << static_cast<int>(packets_entropy_hash_) << " updated with packet number "
          << packet_number << " entropy hash: " << static_cast<int>(entropy_hash);
}

void QuicReceivedPacketManager::EntropyTracker::SetCumulativeEntropyUpTo(
    QuicPacketNumber packet_number, QuicPacketEntropyHash entropy_hash) {
  if (packet_number < first_gap_) {
    VLOG(1) << "Ignoring set entropy at:" << packet_number
            << " less than first_gap_:" << first_gap_;
    return;
  }
  // Entries below the new gap go whether received or not, because the peer's hash stands for that
  // whole range.
  while (first_gap_ < packet_number) {
    ++first_gap_;
    if (!packets_entropy_.empty()) packets_entropy_.pop_front();
  }
  // The peer's hash covers everything below; add what was received since.
  packets_entropy_hash_ = entropy_hash;
  for (const auto& entry : packets_entropy_) packets_entropy_hash_ ^= entry.first;
  // The packet now at the front may have been received already, and the record must not start with
  // a received one.
  AdvanceFirstGapAndGarbageCollectEntropyMap();
}

void QuicReceivedPacketManager::EntropyTracker::AdvanceFirstGapAndGarbageCollectEntropyMap() {
  while (!packets_entropy_.empty() && packets_entropy_.front().second) {
    ++first_gap_;
    packets_entropy_.pop_front();
  }
}

void QuicReceivedPacketManager::EntropyTracker::ResetPacketNumber(QuicPacketNumber value) {
  largest_observed_ = value;
  // Puts the tracker in the state of having received everything up to value in order, so value + 1
  // takes the path without a record.
  first_gap_ = value + 1;
  packets_entropy_.clear();
  // The sender restarts its hash at its reset too. A hash carried over would
  // keep every packet lost before the reset in it for good, and every later
  // ACK would fail the sender's entropy check.
  packets_entropy_hash_ = 0;
}

// --- Received packet manager --------------------------------------------------

QuicReceivedPacketManager::QuicReceivedPacketManager(QuicConnectionStats* stats)
    : stats_(stats) {
  ack_frame_.largest_observed = 0;
  ack_frame_.entropy_hash = 0;
}

QuicReceivedPacketManager::~QuicReceivedPacketManager() = default;

void QuicReceivedPacketManager::RecordReceivedPacket(QuicByteCount /*bytes*/,
                                                     const QuicPacketHeader& header,
                                                     QuicTime receipt_time) {
  const QuicPacketNumber packet_number = header.packet_number;
  // Callers must ask IsAwaitingPacket first; a packet that isn't awaited is fatal here.
  CHECK(IsAwaitingPacket(packet_number));

  // Must run before largest_observed moves. With 4 as the largest, packet 8 makes 5, 6 and 7
  // missing; if the peer awaits nothing below 7, only 7 is added. For a reordered packet the start
  // lies above the end and there is nothing to add.
  ack_frame_.missing_packets.Add(
      std::max(ack_frame_.largest_observed + 1, peer_least_packet_awaiting_ack_),
      packet_number);

  if (ack_frame_.largest_observed > packet_number) {
    // A reordered packet fills a hole.
    VLOG(1) << "Removing " << packet_number << " from missing list";
    ack_frame_.missing_packets.Remove(packet_number);
    ++stats_->packets_reordered;
    // Packet 7 arriving when 10 is the largest counts as a reordering of 3.
    stats_->max_sequence_reordering = std::max<uint64_t>(
        stats_->max_sequence_reordering, ack_frame_.largest_observed - packet_number);
    stats_->max_time_reordering_us =
        std::max(stats_->max_time_reordering_us,
                 receipt_time.Subtract(time_largest_observed_).ToMicroseconds());
  }
  if (packet_number > ack_frame_.largest_observed) {
    ack_frame_.largest_observed = packet_number;
    // Kept for the largest packet alone, because the ACK delay is measured from its arrival.
    time_largest_observed_ = receipt_time;
  }
  entropy_tracker_.RecordPacketEntropyHash(packet_number, header.entropy_hash);
  received_packet_times_.emplace_back(packet_number, receipt_time);
  // Once the packet itself has arrived it is no longer reported as revived.
  ack_frame_.revived_packets.erase(packet_number);
}

void QuicReceivedPacketManager::RecordRevivedPacket(QuicPacketNumber packet_number) {
  LOG_IF(ERROR, !IsAwaitingPacket(packet_number))
      << "Revived packet " << packet_number << " is not awaited.";
  // The packet stays in the missing list and its hash is not added, so the original can still
  // arrive and be recorded.
  ack_frame_.revived_packets.insert(packet_number);
}

bool QuicReceivedPacketManager::IsMissing(QuicPacketNumber packet_number) const {
  return ack_frame_.missing_packets.Contains(packet_number);
}

bool QuicReceivedPacketManager::IsAwaitingPacket(QuicPacketNumber packet_number) const {
  return ::net::IsAwaitingPacket(ack_frame_, packet_number);
}

bool QuicReceivedPacketManager::HasRecentMissingPackets() const {
  // The empty test comes first so that Max has an element to return. With 20 as the largest, a
  // highest hole at 16 is recent and one at 15 is not.
  return !ack_frame_.missing_packets.Empty() &&
         ack_frame_.largest_observed - ack_frame_.missing_packets.Max() <=
             kMaxPacketsAfterNewMissing;
}

QuicPacketEntropyHash QuicReceivedPacketManager::EntropyHash(
    QuicPacketNumber packet_number) const {
  return entropy_tracker_.EntropyHash(packet_number);
}

void QuicReceivedPacketManager::UpdatePeerLeastUnacked(
    const QuicStopWaitingFrame& stop_waiting) {
  const QuicPacketNumber least_unacked = stop_waiting.least_unacked;
  // The bound only moves forward, so a late or repeated frame changes nothing.
  if (least_unacked > peer_least_packet_awaiting_ack_) {
    auto& revived = ack_frame_.revived_packets;
    revived.erase(revived.begin(), revived.lower_bound(least_unacked));
    // The peer's hash is needed only if a hole was given up; otherwise the tracker's own hash
    // already covers all packets below the bound.
    if (ack_frame_.missing_packets.RemoveUpTo(least_unacked)) {
      VLOG(1) << "Updating entropy hashed since we missed packets";
      entropy_tracker_.SetCumulativeEntropyUpTo(least_unacked, stop_waiting.entropy_hash);
    }
    peer_least_packet_awaiting_ack_ = least_unacked;
  }
  // No hole may remain below the bound, or ACKs would go on reporting packets the peer has given
  // up.
  CHECK(ack_frame_.missing_packets.Empty() ||
        ack_frame_.missing_packets.Min() >= peer_least_packet_awaiting_ack_);
}

void QuicReceivedPacketManager::FillAckFrame(QuicAckFrame* ack_frame,
                                             QuicTime approximate_now) {
  *ack_frame = ack_frame_;
  ack_frame->entropy_hash = EntropyHash(ack_frame_.largest_observed);
  if (!time_largest_observed_.IsInitialized()) {
    // Nothing received yet.
    ack_frame->delta_time_largest_observed = QuicTime::Delta::Infinite();
    return;
  }
  // The caller's time is approximate and may lie before the receipt, which would give a negative
  // delay.
  ack_frame->delta_time_largest_observed =
      approximate_now < time_largest_observed_
          ? QuicTime::Delta::Zero()
          : approximate_now.Subtract(time_largest_observed_);

  const QuicPacketNumber largest = ack_frame_.largest_observed;
  // With 300 as the largest, packet 45 is at distance 255 and is dropped, while 46 is kept.
  received_packet_times_.remove_if([largest](const auto& entry) {
    return largest - entry.first >= kMaxReceivedTimesDistance;
  });
  ack_frame->received_packet_times.clear();
  // The swap leaves the manager's list empty, so a receive time goes into one frame at most.
  ack_frame->received_packet_times.swap(received_packet_times_);
}

void QuicReceivedPacketManager::ResetPacketNumber(QuicPacketNumber packet_number) {
  peer_least_packet_awaiting_ack_ = packet_number;
  ack_frame_.largest_observed = packet_number;
  // The bound is exclusive, so the + 1 takes packet_number itself out as well.
  ack_frame_.missing_packets.RemoveUpTo(packet_number + 1);
  auto& revived = ack_frame_.revived_packets;
  revived.erase(revived.begin(), revived.upper_bound(packet_number));
  received_packet_times_.remove_if(
      [packet_number](const auto& entry) { return entry.first <= packet_number; });
  // The tracker has to restart at the same number, or its record would no longer line up with
  // largest_observed.
  entropy_tracker_.ResetPacketNumber(packet_number);
}

}  // namespace net
