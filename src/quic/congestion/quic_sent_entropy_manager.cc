/*
 * Keeps one entropy hash per sent packet in a deque indexed by packet number minus map_offset_,
 * and folds them with XOR into two running records. One record serves GetCumulativeEntropy and the
 * other IsValidEntropy, and both move forward only. Hashes must be recorded in ascending packet
 * order, and ClearEntropyBefore may drop them only after both records have absorbed them. XOR also
 * lets a missing packet be taken back out of a hash by folding it in a second time.
 */
#include "quic/congestion/quic_sent_entropy_manager.h"

#include "base/logging.h"

namespace net {

// Keeps the deque dense so that the index arithmetic holds: with map_offset_ 1 and nothing stored,
// recording packet 4 first pushes zeros for 1, 2 and 3. A zero leaves an XOR unchanged, so the
// skipped numbers affect neither hash.
void QuicSentEntropyManager::RecordPacketEntropyHash(QuicPacketNumber packet_number,
                                                     QuicPacketEntropyHash entropy_hash) {
  const QuicPacketNumber expected = map_offset_ + packets_entropy_.size();
  if (packet_number < expected) {
    LOG(ERROR) << connection_id_ << " Packet number " << packet_number
               << " recorded out of order; expected " << expected;
    return;
  }
  // Numbers that were never sent carry no entropy.
  while (map_offset_ + packets_entropy_.size() < packet_number) packets_entropy_.push_back(0);
  packets_entropy_.push_back(entropy_hash);
  VLOG(2) << connection_id_ << "Recorded packet number " << packet_number
          << " with entropy hash: " << static_cast<int>(entropy_hash);
}

QuicPacketEntropyHash QuicSentEntropyManager::GetPacketEntropy(
    QuicPacketNumber packet_number) const {
  if (packet_number < map_offset_ || packet_number - map_offset_ >= packets_entropy_.size()) {
    LOG(ERROR) << connection_id_ << " No entropy recorded for packet " << packet_number
               << " map_offset:" << map_offset_ << " size:" << packets_entropy_.size();
    // Zero is neutral for XOR, so a lookup outside the record leaves the caller's hash as it was.
    return 0;
  }
  return packets_entropy_[packet_number - map_offset_];
}

void QuicSentEntropyManager::UpdateCumulativeEntropy(QuicPacketNumber packet_number,
                                                     CumulativeEntropy* cumulative) const {
  const QuicPacketEntropyHash old_entropy = cumulative->entropy;
  // A record at 5 asked for 8 folds in 6, 7 and 8; asked for 5 or less, it stays put.
  while (cumulative->packet_number < packet_number) {
    ++cumulative->packet_number;
    cumulative->entropy ^= GetPacketEntropy(cumulative->packet_number);
  }
  VLOG(1) << " " << connection_id_ << " UpdateCumulativeEntropy from "
          << static_cast<int>(old_entropy) << " to " << static_cast<int>(cumulative->entropy);
}

bool QuicSentEntropyManager::CanUpdateCumulativeEntropy(QuicPacketNumber packet_number) const {
  if (packet_number >= last_cumulative_entropy_.packet_number) return true;
  LOG(INFO) << connection_id_ << "error: CanUpdateCumulativeEntropy return false ";
  return false;
}

// Needs CanUpdateCumulativeEntropy to hold for the number, because the record is not wound back.
QuicPacketEntropyHash QuicSentEntropyManager::GetCumulativeEntropy(
    QuicPacketNumber packet_number) {
  if (packet_number < last_cumulative_entropy_.packet_number) {
    LOG(INFO) << " error: " << connection_id_ << " check failed  "
              << last_cumulative_entropy_.packet_number << " target: " << packet_number;
  }
  UpdateCumulativeEntropy(packet_number, &last_cumulative_entropy_);
  return last_cumulative_entropy_.entropy;
}

bool QuicSentEntropyManager::IsValidEntropy(QuicPacketNumber largest_observed,
                                            const PacketNumberQueue& missing_packets,
                                            QuicPacketEntropyHash entropy_hash) {
  // Beyond the last packet sent.
  if (largest_observed + 1 > map_offset_ + packets_entropy_.size()) return false;
  // Names a packet whose entropy was already forgotten.
  if (!missing_packets.Empty() && missing_packets.Min() < map_offset_) return false;

  UpdateCumulativeEntropy(largest_observed, &last_valid_entropy_);
  QuicPacketEntropyHash expected_entropy_hash = last_valid_entropy_.entropy;
  // Works on a copy, since last_valid_entropy_ must keep the hash of all packets for the next ACK.
  // If packets 1 to 3 have hashes 4, 2 and 1, the total is 7, and with 2 missing the peer must
  // report 7 ^ 2 = 5.
  for (QuicPacketNumber missing : missing_packets) {
    expected_entropy_hash ^= GetPacketEntropy(missing);
  }
  if (entropy_hash != expected_entropy_hash) {
    LOG(WARNING) << connection_id_ << "Invalid entropy hash: " << static_cast<int>(entropy_hash)
                 << " expected entropy hash: " << static_cast<int>(expected_entropy_hash);
    return false;
  }
  return true;
}

void QuicSentEntropyManager::ClearEntropyBefore(QuicPacketNumber packet_number) {
  // Both records must have taken in the entropy that is about to go.
  if (last_cumulative_entropy_.packet_number < packet_number) {
    UpdateCumulativeEntropy(packet_number, &last_cumulative_entropy_);
  }
  if (last_valid_entropy_.packet_number < packet_number) {
    UpdateCumulativeEntropy(packet_number, &last_valid_entropy_);
  }
  while (map_offset_ < packet_number && !packets_entropy_.empty()) {
    packets_entropy_.pop_front();
    ++map_offset_;
  }
  // Needed when the deque runs out early: with map_offset_ 3 and two entries, clearing before 10
  // pops up to 5 and then jumps to 10.
  if (map_offset_ < packet_number) map_offset_ = packet_number;
  VLOG(2) << connection_id_ << "Cleared entropy before: " << packet_number;
}

void QuicSentEntropyManager::ResetPacketNumber(QuicPacketNumber value) {
  // Both hashes restart at 0, as the receiver's does at its reset: what was
  // in flight or missing before the reset must not stay in them.
  last_valid_entropy_ = CumulativeEntropy{value, 0};
  last_cumulative_entropy_ = CumulativeEntropy{value, 0};
  // After a reset at 100, packet 101 becomes the first entry and needs no filler.
  map_offset_ = value + 1;
  packets_entropy_.clear();
}

}  // namespace net
