/*
 * Moves frames through two stages: requests wait in the generator as flags and a control frame
 * list, then enter the creator's open packet, which SerializeAndSendPacket() finishes and passes
 * to the delegate. HasPendingFrames() covers the first stage, HasQueuedFrames() both. Unless a
 * flush is asked for, the delegate is consulted before each pending frame is added, and batch mode
 * leaves a partly filled packet open for more. Sending a packet is also the point where notifiers
 * are attached, FEC groups can close and delayed length changes take effect.
 */
#include "quic/session/quic_packet_generator.h"

#include <algorithm>
#include <memory>

#include "base/logging.h"
#include "quic/core/quic_framer.h"
#include "quic/crypto/quic_encrypter.h"

namespace net {

QuicPacketGenerator::QuicPacketGenerator(QuicConnectionId connection_id, QuicFramer* framer,
                                         QuicRandom* random_generator,
                                         DelegateInterface* delegate)
    : delegate_(delegate),
      framer_(framer),
      packet_creator_(connection_id, framer, random_generator),
      connection_id_(connection_id) {}

QuicPacketGenerator::~QuicPacketGenerator() {
  // Frames still in this list entered no packet, so they are deleted here; notifiers waiting for
  // the next packet give back their references.
  for (QuicFrame& frame : queued_control_frames_) DeleteFrame(&frame);
  ReleaseNotifiers(&ack_notifiers_);
}

void QuicPacketGenerator::ReleaseNotifiers(std::list<QuicAckNotifier*>* notifiers) {
  for (QuicAckNotifier* notifier : *notifiers) {
    if (notifier != nullptr) notifier->Release();
  }
  // Emptying the list keeps a later call from releasing the same references twice.
  notifiers->clear();
}

void QuicPacketGenerator::SetEncrypter(EncryptionLevel level,
                                       std::unique_ptr<QuicEncrypter> encrypter) {
  packet_creator_.SetEncrypter(level, std::move(encrypter));
}

void QuicPacketGenerator::OnCongestionWindowChange(QuicPacketCount max_packets_in_flight) {
  // Half the congestion window, but at least 2: a window of 10 packets gives groups of 5, while a
  // window of 3 gives 1.5, cut to 1 and raised to 2.
  packet_creator_.set_max_packets_per_fec_group(std::max<size_t>(
      2, static_cast<size_t>(0.5f * static_cast<float>(max_packets_in_flight))));
}

void QuicPacketGenerator::OnRttChange(QuicTime::Delta rtt) {
  fec_timeout_ = rtt.Multiply(static_cast<double>(rtt_multiplier_for_fec_timeout_));
}

void QuicPacketGenerator::AddControlFrame(const QuicFrame& frame) {
  // Queued first and then offered for sending, so a frame the delegate won't allow now simply
  // stays in the list for a later call.
  queued_control_frames_.push_back(frame);
  SendQueuedFrames(/*flush=*/false, /*is_fec_timeout=*/false);
}

// Cuts the data into one STREAM frame per loop pass and may take less than was offered, even
// nothing, when the delegate refuses a packet. The result tells the caller how far it got, and the
// FIN counts as consumed only once the last byte is.
QuicConsumedData QuicPacketGenerator::ConsumeData(QuicStreamId id, const QuicIOVector& iov,
                                                  QuicStreamOffset offset, bool fin,
                                                  FecProtection fec_protection,
                                                  QuicAckNotifier::DelegateInterface* delegate,
                                                  uint8_t data_flag) {
  const bool has_handshake = id == kCryptoStreamId || data_flag != 0;
  // Crypto data never shares a packet with other retransmittable frames.
  SendQueuedFrames(has_handshake && packet_creator_.HasPendingRetransmittableFrames(), false);
  if (!packet_creator_.HasRoomForStreamFrame(id, offset)) SerializeAndSendPacket();
  // Done before the first frame is built, because starting protection may have to flush the open
  // packet.
  if (fec_protection == MUST_FEC_PROTECT) MaybeStartFecProtection();

  // Zero bytes are a valid write only as a bare FIN, which makes a single pass through the loop.
  if (iov.total_length == 0 && !fin) {
    LOG(ERROR) << "Attempt to consume empty data without FIN.";
    return QuicConsumedData(0, false);
  }

  // The call's own reference; each packet that carries the data adds one.
  QuicAckNotifier* notifier = nullptr;
  if (delegate != nullptr) {
    notifier = new QuicAckNotifier(delegate);
    notifier->AddRef();
  }

  size_t total_bytes_consumed = 0;
  bool fin_consumed = false;
  // Asked again before each frame, so a write can stop midway: if 3000 bytes with a FIN get two
  // frames of 1300, the result is 2600 bytes and no FIN.
  while (delegate_->ShouldGeneratePacket(HAS_RETRANSMITTABLE_DATA,
                                         has_handshake ? IS_HANDSHAKE : NOT_HANDSHAKE)) {
    QuicFrame frame;
    std::unique_ptr<char[]> buffer;
    // The position in the buffers and the stream offset advance together. After 1300 bytes of a
    // write that began at offset 5000, reading goes on at 1300 and the frame carries offset 6300.
    const size_t bytes_consumed = packet_creator_.CreateStreamFrame(
        id, iov, total_bytes_consumed, offset + total_bytes_consumed, fin, data_flag, &frame,
        &buffer);
    if (notifier != nullptr) {
      notifier->AddRef();
      // Must be listed before the packet is serialized, since SerializeAndSendPacket() hands over
      // what is in the list at that moment.
      ack_notifiers_.push_back(notifier);
    }
    const bool added = has_handshake ? packet_creator_.AddPaddedSavedFrame(frame, buffer.get())
                                     : packet_creator_.AddSavedFrame(frame, buffer.get());
    if (!added) {
      LOG(ERROR) << "Failed to add stream frame.";
      delegate_->CloseConnection(QUIC_INTERNAL_ERROR, false);
      // The frame and its buffer stay ours; the entry for this frame goes.
      DeleteFrame(&frame);
      if (notifier != nullptr) {
        ack_notifiers_.pop_back();
        // Two releases for two references: the one taken for the list entry just removed, and the
        // call's own.
        notifier->Release();
        notifier->Release();
      }
      return QuicConsumedData(0, false);
    }
    buffer.release();  // now the packet's
    total_bytes_consumed += bytes_consumed;
    fin_consumed = fin && total_bytes_consumed == iov.total_length;
    // Data may be split only where a packet is full; a remainder next to free space would mean the
    // creator cut the frame too short.
    CHECK(total_bytes_consumed == iov.total_length || packet_creator_.BytesFree() == 0u);

    // Outside batch mode each frame's packet leaves at once. In batch mode it stays open for later
    // writes until another stream frame no longer fits.
    if (!InBatchMode() || !packet_creator_.HasRoomForStreamFrame(id, offset)) {
      SerializeAndSendPacket();
      // The connection is closing; nothing more goes out.
      if (serialization_failed_) break;
    }
    if (total_bytes_consumed == iov.total_length) {
      if (fec_protection == MUST_FEC_PROTECT) {
        VLOG(1) << "Turning FEC protection OFF";
        // Only records that protection is no longer wanted. The creator goes on protecting until
        // MaybeSendFecPacketAndCloseGroup() finds the group closed.
        should_fec_protect_ = false;
      }
      break;
    }
  }
  // A notifier no frame took goes with the call's reference.
  if (notifier != nullptr) notifier->Release();

  // The handshake packet leaves at once.
  if (has_handshake) SendQueuedFrames(/*flush=*/true, false);
  MaybeSendFecPacketAndCloseGroup(false, false);
  // After a failed serialization the frames stay in the creator of a
  // connection that is closing; that is no broken invariant.
  CHECK(InBatchMode() || !packet_creator_.HasPendingFrames() || serialization_failed_);
  return QuicConsumedData(total_bytes_consumed, fin_consumed);
}

void QuicPacketGenerator::GenerateMtuDiscoveryPacket(
    QuicByteCount target_mtu, QuicAckNotifier::DelegateInterface* delegate) {
  // The probe must travel alone, so no frame may be waiting in the creator's packet and no batch
  // may hold the probe back.
  CHECK(!InBatchMode() && !packet_creator_.HasPendingFrames());
  if (delegate != nullptr) {
    QuicAckNotifier* notifier = new QuicAckNotifier(delegate);
    notifier->AddRef();
    ack_notifiers_.push_back(notifier);
  }
  // Saved because the forced change overwrites max_packet_length_. It is restored only after the
  // probe has gone out, so that the padding fills the packet to the probe size.
  const QuicByteCount current_mtu = GetMaxPacketLength();
  SetMaxPacketLength(target_mtu, /*force=*/true);
  const bool success =
      packet_creator_.AddPaddedSavedFrame(QuicFrame(&mtu_discovery_frame_), nullptr);
  SerializeAndSendPacket();
  CHECK(success);
  SetMaxPacketLength(current_mtu, /*force=*/true);
}

bool QuicPacketGenerator::CanSendWithNextPendingFrameAddition() const {
  CHECK(HasPendingFrames());
  // Describes the frame AddNextPendingFrame() would take next, so the two must agree on the order:
  // ACK and STOP_WAITING come before control frames. With neither flag set, something pending can
  // only be a control frame.
  HasRetransmittableData retransmittable =
      (should_send_ack_ || should_send_stop_waiting_) ? NO_RETRANSMITTABLE_DATA
                                                       : HAS_RETRANSMITTABLE_DATA;
  if (retransmittable == HAS_RETRANSMITTABLE_DATA) {
    CHECK(!queued_control_frames_.empty());
  }
  return delegate_->ShouldGeneratePacket(retransmittable, NOT_HANDSHAKE);
}

// A flush skips both the delegate's permission and batch mode. Without it the loop ends when the
// delegate refuses, and in batch mode a partly filled packet stays open.
void QuicPacketGenerator::SendQueuedFrames(bool flush, bool is_fec_timeout) {
  while (HasPendingFrames() && (flush || CanSendWithNextPendingFrameAddition())) {
    // A frame that didn't fit is still pending, so the next pass tries it again in a fresh packet.
    if (!AddNextPendingFrame()) SerializeAndSendPacket();  // the packet is full
  }
  if (packet_creator_.HasPendingFrames() && (flush || !InBatchMode())) {
    SerializeAndSendPacket();
  }
  MaybeSendFecPacketAndCloseGroup(flush, is_fec_timeout);
}

// Adds at most one frame per call. False means that it didn't fit and remains pending.
bool QuicPacketGenerator::AddNextPendingFrame() {
  if (should_send_ack_) {
    delegate_->PopulateAckFrame(&pending_ack_frame_);
    // From here until the packet is serialized SetShouldSendAck() ignores new requests, because
    // the queued frame points at pending_ack_frame_ and must not be filled again. If the add
    // fails, sending the full packet clears this and the ACK is retried.
    ack_queued_ = true;
    // An ACK is never kept for retransmission.
    should_send_ack_ = !packet_creator_.AddSavedFrame(QuicFrame(&pending_ack_frame_));
    VLOG(1) << "connection_id:" << connection_id_ << " ADD ack "
            << pending_ack_frame_.largest_observed;
    return !should_send_ack_;
  }
  if (should_send_stop_waiting_) {
    if (!delegate_->PopulateStopWaitingFrame(&pending_stop_waiting_frame_)) {
      // Nothing can be given now; the next ACK request asks again.
      should_send_stop_waiting_ = false;
      return true;
    }
    stop_waiting_queued_ = true;
    should_send_stop_waiting_ =
        !packet_creator_.AddSavedFrame(QuicFrame(&pending_stop_waiting_frame_));
    return !should_send_stop_waiting_;
  }
  if (queued_control_frames_.empty()) {
    LOG(ERROR) << "AddNextPendingFrame called with no queued control frames.";
    return true;
  }
  // The most recently queued control frame goes first.
  if (!packet_creator_.AddSavedFrame(queued_control_frames_.back())) return false;
  // Removed only after the creator has taken it: a refused frame is kept for the next packet, and
  // the destructor doesn't delete one that a packet holds.
  queued_control_frames_.pop_back();
  return true;
}

void QuicPacketGenerator::DeliverPacket(SerializedPacket* packet) {
  delegate_->OnSerializedPacket(packet);
  // The references of notifiers nobody took are given back.
  ReleaseNotifiers(&packet->notifiers);
}

void QuicPacketGenerator::SerializeAndSendPacket() {
  char buffer[kMaxPacketSize];
  SerializedPacket serialized = packet_creator_.SerializePacket(buffer, kMaxPacketSize);
  if (serialized.packet == nullptr) {
    LOG(ERROR) << "Failed to SerializePacket. fec_policy:" << fec_send_policy_
               << " should_fec_protect_:" << should_fec_protect_;
    // Stays set from here on. It ends the loop in ConsumeData() and relaxes the check there about
    // leftover frames. Notifiers that were waiting for this packet stay listed until the
    // destructor releases them.
    serialization_failed_ = true;
    delegate_->CloseConnection(QUIC_FAILED_TO_SERIALIZE_PACKET, false);
    return;
  }
  // Moves the entries without touching their counts, so the references now travel with the packet
  // and the list is empty for the next one.
  serialized.notifiers.splice(serialized.notifiers.end(), ack_notifiers_);
  DeliverPacket(&serialized);
  // Comes before the length change below, since closing the FEC group here can be what makes that
  // change possible.
  MaybeSendFecPacketAndCloseGroup(false, false);
  // A length change waits for a packet boundary outside an FEC group.
  if (packet_creator_.CanSetMaxPacketLength()) {
    packet_creator_.SetMaxPacketLength(max_packet_length_);
  }
  // The packet no longer needs the pending ACK and STOP_WAITING records, so both may be filled
  // again.
  ack_queued_ = false;
  stop_waiting_queued_ = false;
}

bool QuicPacketGenerator::ShouldSendFecPacket(bool force) {
  // Even a forced FEC packet waits while the creator holds frames.
  return packet_creator_.IsFecProtected() && !packet_creator_.HasPendingFrames() &&
         packet_creator_.ShouldSendFec(force);
}

void QuicPacketGenerator::ResetFecGroup() {
  CHECK(packet_creator_.IsFecGroupOpen());
  packet_creator_.ResetFecGroup();
  delegate_->OnResetFecGroup();
}

void QuicPacketGenerator::MaybeSendFecPacketAndCloseGroup(bool force, bool is_fec_timeout) {
  if (!ShouldSendFecPacket(force)) return;
  // Under the alarm policy a group that ends for another reason, such as being full, is closed
  // without an FEC packet, and the delegate is told.
  if (fec_send_policy_ == FEC_ALARM_TRIGGER && !is_fec_timeout) {
    ResetFecGroup();
  } else {
    char buffer[kMaxPacketSize];
    SerializedPacket serialized_fec = packet_creator_.SerializeFEC(buffer, kMaxPacketSize);
    CHECK(serialized_fec.packet);
    DeliverPacket(&serialized_fec);
  }
  // Protection stops only between groups, and only if no write has asked for it again in the
  // meantime.
  if (!should_fec_protect_ && !packet_creator_.IsFecGroupOpen()) {
    packet_creator_.StopFecProtectingPackets();
    CHECK(!packet_creator_.IsFecProtected());
  }
}

void QuicPacketGenerator::MaybeStartFecProtection() {
  if (!packet_creator_.IsFecEnabled()) return;
  VLOG(1) << "Turning FEC protection ON";
  // Set before the early return, so protection left running by an earlier write is kept on for
  // this one instead of ending with its group.
  should_fec_protect_ = true;
  if (packet_creator_.IsFecProtected()) return;
  // Protection starts at a packet boundary.
  if (HasQueuedFrames()) SendQueuedFrames(/*flush=*/true, false);
  packet_creator_.StartFecProtectingPackets();
  CHECK(packet_creator_.IsFecProtected());
}

void QuicPacketGenerator::OnFecTimeout() {
  CHECK(!InBatchMode());
  if (!ShouldSendFecPacket(true)) {
    LOG(ERROR) << "No FEC packet to send on FEC timeout.";
    return;
  }
  // Frames still waiting in the generator go out first. The timeout flag is what lets the FEC
  // packet through under FEC_ALARM_TRIGGER.
  SendQueuedFrames(/*flush=*/true, /*is_fec_timeout=*/true);
  MaybeSendFecPacketAndCloseGroup(/*force=*/true, /*is_fec_timeout=*/true);
}

QuicTime::Delta QuicPacketGenerator::GetFecTimeout(QuicPacketNumber packet_number) {
  // Only the group's first packet arms the alarm.
  if (packet_creator_.IsFecGroupOpen() && packet_number == packet_creator_.fec_group_number()) {
    // The floor matters for short round trips: with the 0.5 multiplier an RTT of 40 ms gives 20
    // ms, while 6 ms gives 3, raised to 5.
    return QuicTime::Delta::Max(fec_timeout_, QuicTime::Delta::FromMilliseconds(kMinFecTimeoutMs));
  }
  return QuicTime::Delta::Infinite();
}

void QuicPacketGenerator::StartBatchOperations() { batch_mode_ = true; }

void QuicPacketGenerator::FinishBatchOperations() {
  // Cleared first, because SendQueuedFrames() would otherwise leave the partly filled packet open.
  batch_mode_ = false;
  SendQueuedFrames(/*flush=*/false, false);
}

void QuicPacketGenerator::FlushAllQueuedFrames() { SendQueuedFrames(/*flush=*/true, false); }

bool QuicPacketGenerator::HasQueuedFrames() const {
  return packet_creator_.HasPendingFrames() || HasPendingFrames();
}

bool QuicPacketGenerator::HasPendingFrames() const {
  return should_send_ack_ || should_send_stop_waiting_ || !queued_control_frames_.empty();
}

void QuicPacketGenerator::SetShouldSendAck(bool also_send_stop_waiting) {
  // An ACK is already in the open packet, so this request needs no second one.
  if (ack_queued_) return;
  if (also_send_stop_waiting && stop_waiting_queued_) {
    LOG(ERROR) << "Should only ever be one pending stop waiting frame.";
    return;
  }
  should_send_ack_ = true;
  should_send_stop_waiting_ = also_send_stop_waiting;
  SendQueuedFrames(/*flush=*/false, false);
  // A STOP_WAITING not added now is dropped; an ACK stays requested.
  should_send_stop_waiting_ = false;
}

void QuicPacketGenerator::SetMaxPacketLength(QuicByteCount length, bool force) {
  if (!packet_creator_.CanSetMaxPacketLength() && force) {
    // Flushing empties the open packet and the next call closes the FEC group; both can hold the
    // creator to its old length.
    SendQueuedFrames(/*flush=*/true, false);
    MaybeSendFecPacketAndCloseGroup(/*force=*/true, false);
    CHECK(packet_creator_.CanSetMaxPacketLength());
  }
  // Recorded even when the creator can't switch yet. If 1200 is set without force in the middle of
  // a group, GetMaxPacketLength() reports 1200 at once, and SerializeAndSendPacket() applies it at
  // a later boundary.
  max_packet_length_ = length;
  if (packet_creator_.CanSetMaxPacketLength()) packet_creator_.SetMaxPacketLength(length);
}

void QuicPacketGenerator::SetConnectionIdLength(uint32_t length) {
  if (length == 0) {
    packet_creator_.set_connection_id_length(PACKET_0BYTE_CONNECTION_ID);
  } else if (length == 1) {
    packet_creator_.set_connection_id_length(PACKET_1BYTE_CONNECTION_ID);
  } else if (length <= 4) {
    packet_creator_.set_connection_id_length(PACKET_4BYTE_CONNECTION_ID);
  } else {
    packet_creator_.set_connection_id_length(PACKET_8BYTE_CONNECTION_ID);
  }
}

void QuicPacketGenerator::ResetSendPacketNumber(QuicPacketNumber packet_number) {
  // Frames still in the creator would otherwise be lost with the old
  // numbering; they leave under it first.
  if (packet_creator_.HasPendingFrames()) {
    LOG(ERROR) << "connection_id:" << connection_id_
               << " packet number reset with frames pending; sending them first";
    SerializeAndSendPacket();
  }
  packet_creator_.set_packet_number(packet_number);
  packet_creator_.set_send_version_in_packet(framer_->perspective() == IS_CLIENT);
  // Both calls must follow set_packet_number(), or the length would be worked out for the old
  // number.
  packet_creator_.UpdatePacketNumberLength(0, 0);
  packet_creator_.LatchPacketNumberLength();
}

}  // namespace net
