/*
 * Collects frames into one packet at a time, then numbers, serializes and encrypts it, optionally
 * folding it into an FEC group whose parity goes out as a packet of its own. Frames enter through
 * AddFrame, which keeps packet_size_ equal to the bytes the finished packet will need;
 * SerializePacket relies on that sum and then clears the queue. Packet number length and FEC
 * membership are settled when a packet's first frame arrives, so settings that affect the header
 * are changed between packets. Data packets and FEC packets draw on the same packet number
 * counter.
 */
#include "quic/core/quic_packet_creator.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/logging.h"
#include "quic/core/quic_framer.h"
#include "quic/crypto/quic_encrypter.h"
#include "quic/crypto/quic_random.h"

namespace net {

namespace {

constexpr size_t kQuicVersionSize = 4;
constexpr size_t kQuicStreamPayloadLengthSize = 2;

}  // namespace

// A client starts out putting the version in its packets, until StopSendingVersion is called; a
// server never does.
QuicPacketCreator::QuicPacketCreator(QuicConnectionId connection_id, QuicFramer* framer,
                                     QuicRandom* random_generator)
    : connection_id_(connection_id),
      framer_(framer),
      random_generator_(random_generator),
      send_version_in_packet_(framer->perspective() == IS_CLIENT) {
  SetMaxPacketLength(kDefaultMaxPacketLength);
}

QuicPacketCreator::~QuicPacketCreator() = default;

// static
bool QuicPacketCreator::ShouldRetransmit(const QuicFrame& frame) {
  // New frame types fall into the default and are retransmitted unless they are listed here.
  switch (frame.type) {
    case PADDING_FRAME:
    case STOP_WAITING_FRAME:
    case ACK_FRAME:
    case MTU_DISCOVERY_FRAME:
      return false;
    default:
      return true;
  }
}

// static
SerializedPacket QuicPacketCreator::NoPacket() {
  // The failure result of the serialize methods: its encrypted packet is null, which is what tells
  // it apart from a real one.
  return SerializedPacket(0, PACKET_1BYTE_PACKET_NUMBER, nullptr, 0, nullptr, false, false,
                          nullptr);
}

void QuicPacketCreator::SetEncrypter(EncryptionLevel level,
                                     std::unique_ptr<QuicEncrypter> encrypter) {
  framer_->SetEncrypter(level, std::move(encrypter));
  // The room for plaintext depends on the encrypter's overhead, so the limit is computed again
  // whenever an encrypter is installed.
  max_plaintext_size_ = framer_->GetMaxPlaintextSize(max_packet_length_);
}

bool QuicPacketCreator::CanSetMaxPacketLength() const {
  // Queued frames were measured against the current limit, and so were the packets of an open
  // group, so the limit may only move when there are neither.
  return fec_group_ == nullptr && queued_frames_.empty();
}

void QuicPacketCreator::SetMaxPacketLength(QuicByteCount length) {
  CHECK(CanSetMaxPacketLength());
  if (length == max_packet_length_) return;
  max_packet_length_ = length;
  max_plaintext_size_ = framer_->GetMaxPlaintextSize(max_packet_length_);
}

void QuicPacketCreator::set_max_packets_per_fec_group(size_t max_packets_per_fec_group) {
  // Values below the floor are raised to it silently, so the caller's number may not be the one in
  // force.
  max_packets_per_fec_group_ = std::max(kLowestMaxPacketsPerFecGroup, max_packets_per_fec_group);
}

// May be called only while versions are still being sent; a second call fails the CHECK.
void QuicPacketCreator::StopSendingVersion() {
  CHECK(send_version_in_packet_);
  send_version_in_packet_ = false;
  // A packet already in progress was counted with the version in its header. Its size has to
  // shrink by the same 4 bytes, say from 100 to 96, or the buffer length given to BuildDataPacket
  // would no longer match.
  if (packet_size_ > 0) {
    DCHECK_LT(kQuicVersionSize, packet_size_);
    packet_size_ -= kQuicVersionSize;
  }
}

// Changes only the length for the next packet, since the current one may already be measured. With
// packet_number_ 100, least awaited 91, 10 packets per group and 50 in flight, delta is max(10 +
// 100 + 1 - 91, 50) = 50, and the length is chosen for 200. The least awaited packet must not lie
// so far ahead that the subtraction wraps.
void QuicPacketCreator::UpdatePacketNumberLength(QuicPacketNumber least_packet_awaited_by_peer,
                                                 QuicPacketCount max_packets_in_flight) {
  // Unsigned throughout; the factor 4 leaves room for reordering.
  const uint64_t delta = std::max<uint64_t>(
      max_packets_per_fec_group_ + packet_number_ + 1 - least_packet_awaited_by_peer,
      max_packets_in_flight);
  next_packet_number_length_ = QuicFramer::GetMinPacketNumberLength(delta * 4);
}

bool QuicPacketCreator::HasPendingRetransmittableFrames() const {
  return queued_retransmittable_frames_ != nullptr &&
         !queued_retransmittable_frames_->frames().empty();
}

// Not a plain getter: with an empty queue it stores the header size in packet_size_ and may adopt
// the next packet number length. AddFrame depends on this, through BytesFree, to have the header
// counted before the first frame is added.
size_t QuicPacketCreator::PacketSize() {
  if (!queued_frames_.empty()) return packet_size_;
  // A new packet: no length changes inside an FEC group, so all its packets
  // share one header size.
  if (fec_group_ == nullptr) packet_number_length_ = next_packet_number_length_;
  packet_size_ = GetPacketHeaderSize(connection_id_length_, send_version_in_packet_,
                                     packet_number_length_,
                                     should_fec_protect_ ? IN_FEC_GROUP : NOT_IN_FEC_GROUP);
  return packet_size_;
}

// The last STREAM frame in an unprotected packet omits its length and runs to the end of the
// packet. Once another frame follows, it needs the 2-byte length after all, and that cost is
// charged to the newcomer.
size_t QuicPacketCreator::ExpansionOnNewFrame() const {
  // Under FEC protection every STREAM frame already carries its length.
  if (should_fec_protect_ || queued_frames_.empty()) return 0;
  return queued_frames_.back().type == STREAM_FRAME ? kQuicStreamPayloadLengthSize : 0;
}

// The min() keeps the unsigned subtraction from wrapping. With a limit of 1200, a size of 1199 and
// an expansion of 2, it computes 1200 - 1200 = 0.
size_t QuicPacketCreator::BytesFree() {
  return max_plaintext_size_ -
         std::min(max_plaintext_size_, PacketSize() + ExpansionOnNewFrame());
}

bool QuicPacketCreator::HasRoomForStreamFrame(QuicStreamId id, QuicStreamOffset offset) {
  // Strictly less: a frame that leaves no byte for data is no room.
  return QuicFramer::GetMinStreamFrameSize(id, offset, true,
                                           should_fec_protect_ ? IN_FEC_GROUP : NOT_IN_FEC_GROUP) <
         BytesFree();
}

// Meant for packet boundaries only, hence the CHECK. With a limit of 10, a group of 4 packets is
// due only if force_close is set, and an empty group is never due.
bool QuicPacketCreator::ShouldSendFec(bool force_close) const {
  CHECK(!HasPendingFrames());
  return fec_group_ != nullptr && fec_group_->NumReceivedPackets() > 0 &&
         (force_close || fec_group_->NumReceivedPackets() >= max_packets_per_fec_group_);
}

// Runs before each frame is measured, but changes state only at the start of a packet. An open
// group wins over everything else, which keeps the packet number length fixed until that group is
// closed.
InFecGroup QuicPacketCreator::MaybeUpdateLengthsAndStartFec() {
  if (fec_group_ != nullptr) return IN_FEC_GROUP;
  if (!queued_frames_.empty()) return NOT_IN_FEC_GROUP;
  packet_number_length_ = next_packet_number_length_;
  if (!should_fec_protect_) return NOT_IN_FEC_GROUP;
  // The group starts with the packet about to be built.
  fec_group_number_ = packet_number_ + 1;
  fec_group_.reset(new QuicFecGroup());
  return IN_FEC_GROUP;
}

bool QuicPacketCreator::AddSavedFrame(const QuicFrame& frame) {
  return AddFrame(frame, true, false, nullptr);
}

bool QuicPacketCreator::AddSavedFrame(const QuicFrame& frame, char* buffer) {
  return AddFrame(frame, true, false, buffer);
}

bool QuicPacketCreator::AddPaddedSavedFrame(const QuicFrame& frame, char* buffer) {
  return AddFrame(frame, true, true, buffer);
}

// Returns false, with nothing queued, when the frame does not fit; the caller then has to
// serialize the current packet and try again.
bool QuicPacketCreator::AddFrame(const QuicFrame& frame, bool save_retransmittable_frames,
                                 bool needs_padding, char* buffer) {
  const InFecGroup is_in_fec_group = MaybeUpdateLengthsAndStartFec();
  const size_t frame_length =
      framer_->GetSerializedFrameLength(frame, BytesFree(), queued_frames_.empty(), true,
                                        is_in_fec_group, packet_number_length_);
  if (frame_length == 0) return false;
  // Must come before the push_back, because ExpansionOnNewFrame looks at the frame that is last so
  // far. Adding a 20-byte frame to a 500-byte packet that ends in a STREAM frame gives 522.
  packet_size_ += ExpansionOnNewFrame() + frame_length;

  if (save_retransmittable_frames && ShouldRetransmit(frame)) {
    // Created lazily with the encryption level of that moment, which ReserializeAllFrames later
    // uses again.
    if (queued_retransmittable_frames_ == nullptr) {
      queued_retransmittable_frames_.reset(new RetransmittableFrames(encryption_level_));
    }
    queued_frames_.push_back(queued_retransmittable_frames_->AddFrameAndBuffer(frame, buffer));
  } else {
    queued_frames_.push_back(frame);
  }
  if (needs_padding) needs_padding_ = true;
  return true;
}

// Only builds the frame; the caller still has to queue it and advance both offsets by the returned
// count. The frame's data is a view into *buffer, so the buffer must live as long as the frame is
// used. iov_offset must not exceed iov.total_length.
size_t QuicPacketCreator::CreateStreamFrame(QuicStreamId id, const QuicIOVector& iov,
                                            size_t iov_offset, QuicStreamOffset offset, bool fin,
                                            uint8_t data_flag, QuicFrame* frame,
                                            std::unique_ptr<char[]>* buffer) {
  CHECK(buffer);
  const InFecGroup is_in_fec_group = MaybeUpdateLengthsAndStartFec();
  const size_t min_frame_size = QuicFramer::GetMinStreamFrameSize(id, offset, true,
                                                                  is_in_fec_group);
  LOG_IF(ERROR, !HasRoomForStreamFrame(id, offset))
      << "No room for Stream frame, BytesFree: " << BytesFree()
      << " MinStreamFrameSize: " << min_frame_size;

  // No data left: the frame carries just the fin, and *buffer is left untouched.
  if (iov_offset == iov.total_length) {
    LOG_IF(ERROR, !fin) << "Creating a stream frame with no data or fin.";
    QuicStreamFrame* stream_frame = new QuicStreamFrame(id, true, offset, std::string_view());
    stream_frame->data_flag = data_flag;
    *frame = QuicFrame(stream_frame);
    return 0;
  }

  const size_t data_size = iov.total_length - iov_offset;
  const size_t bytes_free = BytesFree();
  const size_t room = bytes_free > min_frame_size ? bytes_free - min_frame_size : 0;
  const size_t bytes_consumed = std::min(room, data_size);
  // The fin waits for the frame that takes the last byte. With 3000 bytes and room for 1300, the
  // first two frames go out without it and the third, with 400 bytes, carries it.
  const bool set_fin = fin && bytes_consumed == data_size;
  buffer->reset(new char[bytes_consumed]);
  CopyToBuffer(iov, iov_offset, bytes_consumed, buffer->get());
  QuicStreamFrame* stream_frame =
      new QuicStreamFrame(id, set_fin, offset, std::string_view(buffer->get(), bytes_consumed));
  stream_frame->data_flag = data_flag;
  *frame = QuicFrame(stream_frame);
  return bytes_consumed;
}

// static
void QuicPacketCreator::CopyToBuffer(const QuicIOVector& iov, size_t iov_offset, size_t length,
                                     char* buffer) {
  int index = 0;
  // Skips whole pieces in front of the offset. With pieces of 5 and 10 bytes and an offset of 7,
  // it stops at the second piece with 2 left, and up to 8 bytes can be copied from there.
  while (index < iov.iov_count && iov_offset >= iov.iov[index].iov_len) {
    iov_offset -= iov.iov[index].iov_len;
    ++index;
  }
  while (index < iov.iov_count && length > 0) {
    const size_t copy_length = std::min(length, iov.iov[index].iov_len - iov_offset);
    memcpy(buffer, static_cast<const char*>(iov.iov[index].iov_base) + iov_offset, copy_length);
    // The offset applies only to the first piece copied; later ones are read from their start.
    iov_offset = 0;
    length -= copy_length;
    buffer += copy_length;
    ++index;
  }
  LOG_IF(ERROR, length > 0) << "Failed to copy entire length to buffer.";
}

// Spends one random 64-bit word bit by bit. When the mask has been shifted out at the top it
// becomes 0, which triggers the next draw.
bool QuicPacketCreator::RandBool() {
  if (bit_mask_ == 0) {
    bit_bucket_ = random_generator_->RandUint64();
    bit_mask_ = 1;
  }
  const bool result = (bit_bucket_ & bit_mask_) != 0;
  bit_mask_ <<= 1;
  return result;
}

// Each call uses up a packet number, even if building or encrypting then fails. Afterwards
// packet_number_ is the number of the packet being built, which the callers pass to
// EncryptPayload.
void QuicPacketCreator::FillPacketHeader(QuicFecGroupNumber fec_group, bool fec_flag,
                                         QuicPacketHeader* header) {
  header->public_header.connection_id = connection_id_;
  header->public_header.connection_id_length = connection_id_length_;
  header->public_header.reset_flag = false;
  header->public_header.version_flag = send_version_in_packet_;
  header->fec_flag = fec_flag;
  header->packet_number = ++packet_number_;
  header->public_header.packet_number_length = packet_number_length_;
  header->entropy_flag = RandBool();
  header->is_in_fec_group = fec_group == 0 ? NOT_IN_FEC_GROUP : IN_FEC_GROUP;
  header->fec_group = fec_group;
}

void QuicPacketCreator::MaybeAddPadding() {
  // BytesFree already deducts the length field a preceding STREAM frame would gain. If nothing
  // remains after that, the packet is full and goes out without padding, so the AddFrame below is
  // not asked to fit a frame into no space.
  if (!needs_padding_ || BytesFree() == 0) return;
  const bool success = AddFrame(QuicFrame(&padding_frame_), false, false, nullptr);
  CHECK(success);
}

SerializedPacket QuicPacketCreator::SerializePacket(char* encrypted_buffer,
                                                    size_t encrypted_buffer_length) {
  LOG_IF(ERROR, queued_frames_.empty()) << "Attempt to serialize empty packet";
  QuicPacketHeader header;
  // A group is numbered after its first packet: with packet_number_ at 7,
  // MaybeUpdateLengthsAndStartFec picks 8, and this call then assigns 8 to the packet. Group 0
  // means unprotected.
  FillPacketHeader(should_fec_protect_ ? fec_group_number_ : 0, false, &header);
  MaybeAddPadding();

  // The computed size is the buffer length: any disagreement between the
  // size rules and the writer fails the packet instead of going unseen.
  char stack_buffer[kMaxPacketSize];
  std::unique_ptr<char[]> large_buffer;
  char* buffer = stack_buffer;
  // Checked after padding, which can still raise packet_size_.
  if (packet_size_ > kMaxPacketSize) {
    large_buffer.reset(new char[packet_size_]);
    buffer = large_buffer.get();
  }
  SentPacketInfo* sent_packet_info = nullptr;
  std::unique_ptr<QuicPacket> packet(
      framer_->BuildDataPacket(header, queued_frames_, buffer, packet_size_, &sent_packet_info));
  if (packet == nullptr) {
    LOG(ERROR) << "Failed to serialize " << queued_frames_.size() << " frames.";
    delete sent_packet_info;
    return NoPacket();
  }

  // The parity is taken over the plaintext, so this has to happen before encryption.
  if (fec_group_ != nullptr) {
    fec_group_->Update(encryption_level_, header, packet->FecProtectedData());
  }

  // Encrypted at once, so that no packet number is ever encrypted twice.
  std::unique_ptr<QuicEncryptedPacket> encrypted(framer_->EncryptPayload(
      encryption_level_, packet_number_, *packet, encrypted_buffer, encrypted_buffer_length));
  if (encrypted == nullptr) {
    LOG(ERROR) << "Failed to encrypt packet number " << packet_number_;
    delete sent_packet_info;
    return NoPacket();
  }

  // Copied here, not when frames are added: a padded packet's first frames
  // may not be retransmittable.
  if (queued_retransmittable_frames_ != nullptr) {
    queued_retransmittable_frames_->set_needs_padding(needs_padding_);
  }
  bool has_ack = false;
  bool has_stop_waiting = false;
  for (const QuicFrame& frame : queued_frames_) {
    has_ack = has_ack || frame.type == ACK_FRAME;
    has_stop_waiting = has_stop_waiting || frame.type == STOP_WAITING_FRAME;
  }

  // Reset for the next packet. Ownership of the encrypted packet, the retransmittable frames and
  // sent_packet_info passes to the returned SerializedPacket.
  packet_size_ = 0;
  queued_frames_.clear();
  needs_padding_ = false;
  return SerializedPacket(header.packet_number, header.public_header.packet_number_length,
                          encrypted.release(), QuicFramer::GetPacketEntropyHash(header),
                          queued_retransmittable_frames_.release(), has_ack, has_stop_waiting,
                          sent_packet_info);
}

// Packs exactly these frames into one packet, so they must fit together; one that does not fails
// the CHECK. They are not saved for retransmission, and the second CHECK makes sure that none
// saved earlier slip into the result.
SerializedPacket QuicPacketCreator::SerializeAllFrames(const QuicFrames& frames, char* buffer,
                                                       size_t buffer_length) {
  LOG_IF(ERROR, !queued_frames_.empty()) << "Frames already queued.";
  LOG_IF(ERROR, frames.empty()) << "Attempt to serialize empty packet";
  for (const QuicFrame& frame : frames) {
    const bool success = AddFrame(frame, false, false, nullptr);
    CHECK(success);
  }
  SerializedPacket packet = SerializePacket(buffer, buffer_length);
  CHECK(packet.retransmittable_frames == nullptr);
  return packet;
}

SerializedPacket QuicPacketCreator::ReserializeAllFrames(const RetransmittableFrames& frames,
                                                         QuicPacketNumberLength original_length,
                                                         char* buffer, size_t buffer_length) {
  // With a group open, AddFrame would measure for FEC and SerializePacket would fold this packet
  // into the parity, although its header says it belongs to no group.
  CHECK(fec_group_.get() == nullptr);
  const QuicPacketNumberLength saved_length = packet_number_length_;
  const QuicPacketNumberLength saved_next_length = next_packet_number_length_;
  const bool saved_should_fec_protect = should_fec_protect_;
  const EncryptionLevel saved_encryption_level = encryption_level_;
  const bool saved_needs_padding = needs_padding_;

  // The retransmission must decode exactly as the first transmission did.
  packet_number_length_ = original_length;
  // Both lengths are set because the first AddFrame copies the next length over the current one.
  next_packet_number_length_ = original_length;
  should_fec_protect_ = false;
  encryption_level_ = frames.encryption_level();
  needs_padding_ = frames.needs_padding();

  SerializedPacket serialized = SerializeAllFrames(frames.frames(), buffer, buffer_length);

  packet_number_length_ = saved_length;
  next_packet_number_length_ = saved_next_length;
  should_fec_protect_ = saved_should_fec_protect;
  encryption_level_ = saved_encryption_level;
  needs_padding_ = saved_needs_padding;
  return serialized;
}

// Closes the group: the parity packet takes the next packet number and the group is gone
// afterwards, whether or not building or encrypting succeeds. Protection stays on, so the next
// frame added opens a new group.
SerializedPacket QuicPacketCreator::SerializeFEC(char* buffer, size_t buffer_length) {
  if (fec_group_ == nullptr || fec_group_->NumReceivedPackets() == 0) {
    LOG(ERROR) << "SerializeFEC called but no group or zero packets in group.";
    return NoPacket();
  }
  QuicPacketHeader header;
  FillPacketHeader(fec_group_number_, true, &header);
  QuicFecData fec_data;
  // 0 in a sending group; the group number travels in the header.
  fec_data.fec_group = fec_group_->min_protected_packet();
  fec_data.redundancy = fec_group_->payload_parity();
  // Built before the group is released, because the redundancy comes from it.
  std::unique_ptr<QuicPacket> packet(framer_->BuildFecPacket(header, fec_data));
  fec_group_.reset();
  packet_size_ = 0;
  if (packet == nullptr) {
    LOG(ERROR) << "Failed to serialize fec packet for group:" << fec_data.fec_group;
    return NoPacket();
  }
  std::unique_ptr<QuicEncryptedPacket> encrypted(
      framer_->EncryptPayload(encryption_level_, packet_number_, *packet, buffer, buffer_length));
  if (encrypted == nullptr) {
    LOG(ERROR) << "Failed to encrypt packet number " << packet_number_;
    return NoPacket();
  }
  SerializedPacket serialized(header.packet_number, header.public_header.packet_number_length,
                              encrypted.release(), QuicFramer::GetPacketEntropyHash(header),
                              nullptr, false, false, nullptr);
  serialized.is_fec_packet = true;
  return serialized;
}

// Uses neither the frame queue nor a packet number, so it can be called while a packet is being
// assembled. The caller owns the result.
QuicEncryptedPacket* QuicPacketCreator::SerializeVersionNegotiation(
    const QuicVersionVector& supported_versions) {
  QuicPacketPublicHeader header;
  header.connection_id = connection_id_;
  header.reset_flag = false;
  header.version_flag = true;
  header.versions = supported_versions;
  QuicEncryptedPacket* encrypted =
      QuicFramer::BuildVersionNegotiationPacket(header, supported_versions);
  CHECK(encrypted);
  return encrypted;
}

void QuicPacketCreator::StartFecProtectingPackets() {
  if (!IsFecEnabled()) {
    LOG(ERROR) << "Cannot start FEC protection when FEC is not enabled.";
    return;
  }
  // Protection starts at a packet boundary.
  if (HasPendingFrames()) {
    LOG(ERROR) << "Cannot start FEC protection with pending frames.";
    return;
  }
  CHECK(!should_fec_protect_);
  should_fec_protect_ = true;
}

// The open group has to be closed first, by SerializeFEC or ResetFecGroup. Otherwise later packets
// would be headed as unprotected while still being added to its parity.
void QuicPacketCreator::StopFecProtectingPackets() {
  if (fec_group_ != nullptr) {
    LOG(ERROR) << "Cannot stop FEC protection with open FEC group.";
    return;
  }
  CHECK(should_fec_protect_);
  should_fec_protect_ = false;
  fec_group_number_ = 0;
}

// Drops the group without sending its parity. Frames already queued were measured as part of the
// group, so they have to be serialized first.
void QuicPacketCreator::ResetFecGroup() {
  if (HasPendingFrames()) {
    LOG(ERROR) << "Cannot reset FEC group with pending frames.";
    return;
  }
  fec_group_.reset();
}

}  // namespace net
