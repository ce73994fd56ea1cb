/*
 * Holds one record per packet number in a contiguous queue, where a record's index is its number
 * minus least_unacked_. Sending appends at the back, and records leave from the front once they
 * are no longer useful. A retransmission moves the frames from the old record to the new one, so
 * one record in a chain owns them, while the linked records share a single list of their numbers.
 * Code that frees that list must first clear or retire the other pointers to it. The in-flight
 * byte total and the pending crypto count change together with the records they describe.
 */
#include "quic/congestion/quic_unacked_packet_map.h"

#include "base/logging.h"
#include "quic/congestion/quic_ack_notifier_manager.h"

namespace net {

namespace {

bool HasCryptoHandshake(const TransmissionInfo& info) {
  return info.retransmittable_frames != nullptr &&
         info.retransmittable_frames->HasCryptoHandshake() == IS_HANDSHAKE;
}

}  // namespace

QuicUnackedPacketMap::QuicUnackedPacketMap(QuicAckNotifierManager* ack_notifier_manager)
    : ack_notifier_manager_(ack_notifier_manager) {}

QuicUnackedPacketMap::~QuicUnackedPacketMap() {
  QuicPacketNumber index = least_unacked_;
  for (TransmissionInfo& info : unacked_packets_) {
    // Walking in ascending order matters: older records read the shared list before the newest one
    // frees it.
    delete info.retransmittable_frames;
    info.retransmittable_frames = nullptr;
    // The list is shared by every transmission it names; its last element
    // is the newest, so it goes with that record.
    if (info.all_transmissions != nullptr && info.all_transmissions->back() == index) {
      delete info.all_transmissions;
    }
    info.all_transmissions = nullptr;
    ++index;
  }
}

void QuicUnackedPacketMap::AddSentPacket(SerializedPacket* packet,
                                         QuicPacketNumber old_packet_number,
                                         TransmissionType transmission_type,
                                         QuicTime sent_time, QuicByteCount bytes_sent,
                                         bool set_in_flight) {
  const QuicPacketNumber packet_number = packet->packet_number;
  LOG_IF(ERROR, largest_sent_packet_ >= packet_number) << packet_number;
  // Numbers that were never sent (a creator that skipped some) get
  // unackable placeholders so the index stays packet number - least unacked.
  while (least_unacked_ + unacked_packets_.size() < packet_number) {
    // With least_unacked_ 5 and three records (5, 6, 7), sending 10 adds placeholders for 8 and 9,
    // so 10 lands at index 5.
    unacked_packets_.push_back(TransmissionInfo());
    unacked_packets_.back().is_unackable = true;
  }

  TransmissionInfo info(packet->retransmittable_frames, packet->packet_number_length,
                        transmission_type, sent_time, bytes_sent, packet->is_fec_packet);
  // The record owns the frames from here on, so the packet must not keep a second pointer to them.
  packet->retransmittable_frames = nullptr;
  if (old_packet_number > 0) {
    // The crypto count is left alone here, because the frames taken over were counted when they
    // were first sent.
    TransferRetransmissionInfo(old_packet_number, packet_number, transmission_type, &info);
  } else if (HasCryptoHandshake(info)) {
    ++pending_crypto_packet_count_;
  }

  largest_sent_packet_ = packet_number;
  if (set_in_flight) {
    bytes_in_flight_ += bytes_sent;
    info.in_flight = true;
  }
  // Cleanup during the transfer may have popped records, but each pop also advances
  // least_unacked_, so the back of the queue still corresponds to packet_number.
  unacked_packets_.push_back(info);
}

void QuicUnackedPacketMap::TransferRetransmissionInfo(QuicPacketNumber old_packet_number,
                                                      QuicPacketNumber new_packet_number,
                                                      TransmissionType transmission_type,
                                                      TransmissionInfo* info) {
  if (old_packet_number < least_unacked_ || old_packet_number > largest_sent_packet_ ||
      !IsInWindow(old_packet_number)) {
    LOG(ERROR) << "Old TransmissionInfo no longer exists for:" << old_packet_number
               << " least_unacked:" << least_unacked_
               << " largest_sent:" << largest_sent_packet_;
    return;
  }
  TransmissionInfo* old_info = GetMutableTransmissionInfo(old_packet_number);
  RetransmittableFrames* frames = old_info->retransmittable_frames;
  old_info->retransmittable_frames = nullptr;
  LOG_IF(ERROR, frames == nullptr) << "Attempt to retransmit packet with no "
                                   << "retransmittable frames: " << old_packet_number;

  // Keep at most one transmission older than the largest observed linked:
  // older ones can no longer be acked usefully, unless still in flight.
  if (old_info->all_transmissions != nullptr) {
    PacketNumberList* transmissions = old_info->all_transmissions;
    // For the list 3, 7, 9 with largest observed 8, 7 is below 8, so 3 is unlinked if it is not in
    // flight; then 9 is not below 8 and the loop stops with 7, 9. The last element always stays.
    while (transmissions->size() > 1 &&
           *std::next(transmissions->begin()) < largest_observed_) {
      const QuicPacketNumber oldest = transmissions->front();
      if (!IsInWindow(oldest)) {
        transmissions->pop_front();
        continue;
      }
      TransmissionInfo* oldest_info = GetMutableTransmissionInfo(oldest);
      if (oldest_info->in_flight) break;
      // Cleared before the number leaves the list, since later walks over the list would no longer
      // reach this record and its pointer would dangle.
      oldest_info->all_transmissions = nullptr;
      transmissions->pop_front();
    }
  }

  if (transmission_type == ALL_UNACKED_RETRANSMISSION ||
      transmission_type == ALL_INITIAL_RETRANSMISSION) {
    // Re-sent under new keys or a new version: the old copy can no longer be
    // acked in a way that means anything.
    RemoveAckability(old_info);
  } else {
    // A first retransmission starts the list with the old number; later ones extend the same list,
    // so its last element is the newest transmission.
    if (old_info->all_transmissions == nullptr) {
      old_info->all_transmissions = new PacketNumberList();
      old_info->all_transmissions->push_back(old_packet_number);
    }
    old_info->all_transmissions->push_back(new_packet_number);
  }
  info->retransmittable_frames = frames;
  // This is null after RemoveAckability, so a packet re-sent that way starts without links to its
  // earlier copies.
  info->all_transmissions = old_info->all_transmissions;
  // Must come last, as it may pop the record old_info points at.
  RemoveObsoletePackets();
}

// Makes a whole chain unackable and dissolves it. The frames must have been moved out already,
// which the CHECK enforces. In-flight bytes are not touched, so a copy still in flight keeps its
// record until it is removed from flight.
void QuicUnackedPacketMap::RemoveAckability(TransmissionInfo* info) {
  CHECK(info->retransmittable_frames == nullptr);
  info->is_unackable = true;
  PacketNumberList* transmissions = info->all_transmissions;
  if (transmissions == nullptr) return;
  // Each record's pointer is cleared before the list is deleted below, because they all refer to
  // the same list.
  for (QuicPacketNumber number : *transmissions) {
    if (!IsInWindow(number)) continue;
    TransmissionInfo* linked = GetMutableTransmissionInfo(number);
    linked->all_transmissions = nullptr;
    linked->is_unackable = true;
  }
  info->all_transmissions = nullptr;
  delete transmissions;
}

void QuicUnackedPacketMap::DeleteFrames(TransmissionInfo* info) {
  if (info->retransmittable_frames == nullptr) return;
  // The crypto test reads the frames, so it has to run before they are deleted.
  if (HasCryptoHandshake(*info) && pending_crypto_packet_count_ > 0) {
    --pending_crypto_packet_count_;
  }
  delete info->retransmittable_frames;
  info->retransmittable_frames = nullptr;
}

// Ends retransmission for every linked copy, whichever number the caller passes: the frames may
// sit in a newer record than this one. The number must be inside the window. Records stay in the
// queue until RemoveObsoletePackets runs.
void QuicUnackedPacketMap::RemoveRetransmittability(QuicPacketNumber packet_number) {
  TransmissionInfo* info = GetMutableTransmissionInfo(packet_number);
  PacketNumberList* transmissions = info->all_transmissions;
  if (transmissions == nullptr) {
    DeleteFrames(info);
    return;
  }
  for (QuicPacketNumber number : *transmissions) {
    if (!IsInWindow(number)) continue;
    TransmissionInfo* linked = GetMutableTransmissionInfo(number);
    DeleteFrames(linked);
    linked->all_transmissions = nullptr;
  }
  info->all_transmissions = nullptr;
  delete transmissions;
}

void QuicUnackedPacketMap::NackPacket(QuicPacketNumber packet_number,
                                      QuicPacketCount min_nacks) {
  TransmissionInfo* info = GetMutableTransmissionInfo(packet_number);
  // Raises the count but never lowers it: a count of 2 with min_nacks 3 becomes 3, and a later
  // call with 1 leaves it at 3.
  if (info->nack_count < min_nacks) info->nack_count = min_nacks;
}

void QuicUnackedPacketMap::RemoveFromInFlight(TransmissionInfo* info) {
  // Makes repeated calls harmless, so a packet's bytes are subtracted once.
  if (!info->in_flight) return;
  if (info->bytes_sent > bytes_in_flight_) {
    // The total can never legitimately be smaller than one of its parts;
    // clamp rather than wrap, so the window cannot block for good.
    LOG(ERROR) << "Bytes in flight accounting breach: record of " << info->bytes_sent
               << " bytes with only " << bytes_in_flight_ << " bytes in flight.";
    bytes_in_flight_ = 0;
  } else {
    bytes_in_flight_ -= info->bytes_sent;
  }
  info->in_flight = false;
}

void QuicUnackedPacketMap::RemoveFromInFlight(QuicPacketNumber packet_number) {
  RemoveFromInFlight(GetMutableTransmissionInfo(packet_number));
}

void QuicUnackedPacketMap::CancelRetransmissionsForStream(QuicStreamId stream_id) {
  QuicPacketNumber packet_number = least_unacked_;
  for (TransmissionInfo& info : unacked_packets_) {
    if (info.retransmittable_frames != nullptr) {
      info.retransmittable_frames->RemoveFramesForStream(stream_id);
      // A packet carrying frames for streams 5 and 7 stays retransmittable when 5 is cancelled, as
      // the frames for 7 remain.
      if (info.retransmittable_frames->frames().empty()) {
        // Frees frames and links but pops no record, so the loop over the queue stays valid.
        RemoveRetransmittability(packet_number);
      }
    }
    ++packet_number;
  }
}

bool QuicUnackedPacketMap::IsPacketUseful(QuicPacketNumber packet_number,
                                          const TransmissionInfo& info) const {
  // Can still give an RTT sample, count against the window, be
  // retransmitted, or tie other transmissions together.
  return (!info.is_unackable && packet_number > largest_observed_) || info.in_flight ||
         info.retransmittable_frames != nullptr || info.all_transmissions != nullptr;
}

// Removes from the front only, since removing elsewhere would break the index. If 4 is in flight
// while 5 and 6 are useless, nothing goes; once 4 is done all three go and least_unacked_ becomes
// 7. A useless record has no frames and no list, so popping it leaks nothing.
void QuicUnackedPacketMap::RemoveObsoletePackets() {
  while (!unacked_packets_.empty() &&
         !IsPacketUseful(least_unacked_, unacked_packets_.front())) {
    ack_notifier_manager_->OnPacketRemoved(least_unacked_);
    unacked_packets_.pop_front();
    ++least_unacked_;
  }
}

// Releases everything a record holds, useful or not. Call it in ascending order: for a list 3, 5,
// record 3 just drops its pointer and record 5 deletes the list.
void QuicUnackedPacketMap::DiscardRecord(QuicPacketNumber packet_number,
                                         TransmissionInfo* info) {
  RemoveFromInFlight(info);
  DeleteFrames(info);
  if (info->all_transmissions != nullptr && info->all_transmissions->back() == packet_number) {
    delete info->all_transmissions;
  }
  info->all_transmissions = nullptr;
  ack_notifier_manager_->OnPacketRemoved(packet_number);
}

void QuicUnackedPacketMap::ResetPacketNumber(QuicPacketNumber value) {
  QuicPacketNumber packet_number = least_unacked_;
  for (TransmissionInfo& info : unacked_packets_) DiscardRecord(packet_number++, &info);
  unacked_packets_.clear();
  least_unacked_ = value;
  // Keeps new packets ackable: after a reset to 100 the largest observed is 99, so packet 100
  // counts as not yet acked and takes index 0.
  largest_observed_ = value - 1;
}

bool QuicUnackedPacketMap::IsInWindow(QuicPacketNumber packet_number) const {
  return packet_number >= least_unacked_ &&
         packet_number < least_unacked_ + unacked_packets_.size();
}

// Being in the window is not enough: a finished record can linger behind an older useful one, and
// it reports false.
bool QuicUnackedPacketMap::IsUnacked(QuicPacketNumber packet_number) const {
  if (!IsInWindow(packet_number)) return false;
  return IsPacketUseful(packet_number, unacked_packets_[packet_number - least_unacked_]);
}

// Does no range check, so the number must satisfy IsInWindow; the mutable variant has the same
// precondition.
const TransmissionInfo& QuicUnackedPacketMap::GetTransmissionInfo(
    QuicPacketNumber packet_number) const {
  return unacked_packets_[packet_number - least_unacked_];
}

TransmissionInfo* QuicUnackedPacketMap::GetMutableTransmissionInfo(
    QuicPacketNumber packet_number) {
  return &unacked_packets_[packet_number - least_unacked_];
}

bool QuicUnackedPacketMap::HasRetransmittableFrames(QuicPacketNumber packet_number) const {
  // Numbers outside the window have nothing left to retransmit.
  if (!IsInWindow(packet_number)) return false;
  return unacked_packets_[packet_number - least_unacked_].retransmittable_frames != nullptr;
}

// Scans from the newest record and stops at the second one in flight.
bool QuicUnackedPacketMap::HasMultipleInFlightPackets() const {
  size_t num_in_flight = 0;
  for (auto it = rbegin(); it != rend(); ++it) {
    if (it->in_flight) ++num_in_flight;
    if (num_in_flight > 1) return true;
  }
  return false;
}

bool QuicUnackedPacketMap::HasUnackedRetransmittableFrames() const {
  for (auto it = rbegin(); it != rend(); ++it) {
    // Both conditions are needed: frames whose packet has left flight do not count.
    if (it->in_flight && it->retransmittable_frames != nullptr) return true;
  }
  return false;
}

// Skips newer records that are not in flight, so the result can be older than the last send. At
// least one packet must be in flight.
QuicTime QuicUnackedPacketMap::GetLastPacketSentTime() const {
  for (auto it = rbegin(); it != rend(); ++it) {
    if (it->in_flight) {
      LOG_IF(ERROR, !it->sent_time.IsInitialized())
          << "Sent time can never be zero for a packet in flight.";
      return it->sent_time;
    }
  }
  LOG(ERROR) << "GetLastPacketSentTime requires in flight packets.";
  return QuicTime::Zero();
}

}  // namespace net
