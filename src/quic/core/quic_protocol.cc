/*
 * Gives the protocol's value types their defaults, conversions, ownership rules and log output.
 * Versions map to wire tags and back through one supported list, and packet numbers are kept as
 * merged half-open ranges, which ack frames use to record what is missing. A QuicFrame is a type
 * plus a bare pointer to a record; it frees nothing itself, so records live until DeleteFrame
 * runs, usually through the RetransmittableFrames that took them over. The header size functions
 * are the single source of the packet layout, and QuicPacket slices its buffer with the same
 * arithmetic, so a layout change must be made there.
 */
#include "quic/core/quic_protocol.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/logging.h"
#include "quic/core/quic_utils.h"

namespace net {

// The order matters to callers that read the list as a preference: 25 comes before 24. A version
// added here also needs a case in QuicVersionToQuicTag; without one its tag would be 0, and
// QuicTagToQuicVersion would then match a tag of 0 to it.
QuicVersionVector QuicSupportedVersions() { return {QUIC_VERSION_25, QUIC_VERSION_24}; }

QuicTag QuicVersionToQuicTag(QuicVersion version) {
  switch (version) {
    case QUIC_VERSION_24:
      return MakeQuicTag('Q', '0', '2', '4');
    case QUIC_VERSION_25:
      return MakeQuicTag('Q', '0', '2', '5');
    // A version outside the switch is logged and yields 0, so 0 serves as the "no tag" result and
    // callers must not send it as a real version.
    default:
      LOG(ERROR) << "Unsupported QuicVersion: " << static_cast<int32_t>(version);
      return 0;
  }
}

// Converts by searching the supported list and comparing tags, so the two directions cannot drift
// apart. An unknown tag is logged at verbose level only, since it can come from a peer that speaks
// other versions, and gives QUIC_VERSION_UNSUPPORTED.
QuicVersion QuicTagToQuicVersion(QuicTag version_tag) {
  for (QuicVersion version : QuicSupportedVersions()) {
    if (version_tag == QuicVersionToQuicTag(version)) return version;
  }
  VLOG(1) << "Unsupported QuicTag version: " << QuicUtils::TagToString(version_tag);
  return QUIC_VERSION_UNSUPPORTED;
}

std::string QuicVersionToString(QuicVersion version) {
  switch (version) {
    case QUIC_VERSION_24:
      return "QUIC_VERSION_24";
    case QUIC_VERSION_25:
      return "QUIC_VERSION_25";
    default:
      return "QUIC_VERSION_UNSUPPORTED";
  }
}

std::string QuicVersionVectorToString(const QuicVersionVector& versions) {
  std::string result;
  for (size_t i = 0; i < versions.size(); ++i) {
    // The separator goes before every entry but the first, so an empty vector gives an empty
    // string and there is no trailing comma.
    if (i != 0) result += ",";
    result += QuicVersionToString(versions[i]);
  }
  return result;
}

std::ostream& operator<<(std::ostream& os, Perspective perspective) {
  return os << (perspective == IS_SERVER ? "IS_SERVER" : "IS_CLIENT");
}

// A fresh header assumes the long forms: an 8-byte connection ID and a 6-byte packet number. Code
// that writes shorter ones must set both lengths, because GetPacketHeaderSize computes from these
// fields.
QuicPacketPublicHeader::QuicPacketPublicHeader()
    : connection_id(0),
      connection_id_length(PACKET_8BYTE_CONNECTION_ID),
      reset_flag(false),
      version_flag(false),
      packet_number_length(PACKET_6BYTE_PACKET_NUMBER) {}

QuicPacketPublicHeader::QuicPacketPublicHeader(const QuicPacketPublicHeader& other) = default;
QuicPacketPublicHeader& QuicPacketPublicHeader::operator=(
    const QuicPacketPublicHeader& other) = default;
QuicPacketPublicHeader::~QuicPacketPublicHeader() = default;

QuicPacketHeader::QuicPacketHeader() : QuicPacketHeader(QuicPacketPublicHeader()) {}

QuicPacketHeader::QuicPacketHeader(const QuicPacketPublicHeader& header)
    : public_header(header),
      packet_number(0),
      fec_flag(false),
      entropy_flag(false),
      entropy_hash(0),
      is_in_fec_group(NOT_IN_FEC_GROUP),
      fec_group(0) {}

std::ostream& operator<<(std::ostream& os, const QuicPacketHeader& header) {
  // The casts to int make the enums and the entropy hash print as numbers; a one-byte integer
  // would otherwise be written to the stream as a character.
  os << "{ connection_id: " << header.public_header.connection_id
     << ", connection_id_length:" << static_cast<int>(header.public_header.connection_id_length)
     << ", packet_number_length:" << static_cast<int>(header.public_header.packet_number_length)
     << ", reset_flag: " << header.public_header.reset_flag
     << ", version_flag: " << header.public_header.version_flag;
  // The version list is printed only under the flag, as it has meaning only for a header that
  // carries versions.
  if (header.public_header.version_flag) {
    os << " version: ";
    for (QuicVersion version : header.public_header.versions) {
      os << static_cast<int>(version) << " ";
    }
  }
  os << ", fec_flag: " << header.fec_flag << ", entropy_flag: " << header.entropy_flag
     << ", entropy hash: " << static_cast<int>(header.entropy_hash)
     << ", packet_number: " << header.packet_number
     << ", is_in_fec_group:" << static_cast<int>(header.is_in_fec_group)
     << ", fec_group: " << header.fec_group << "}\n";
  return os;
}

QuicPublicResetPacket::QuicPublicResetPacket()
    : QuicPublicResetPacket(QuicPacketPublicHeader()) {}

QuicPublicResetPacket::QuicPublicResetPacket(const QuicPacketPublicHeader& header)
    : public_header(header), nonce_proof(0), rejected_packet_number(0) {}

QuicFecData::QuicFecData() : fec_group(0) {}

QuicStreamFrame::QuicStreamFrame() : stream_id(0), fin(false), offset(0), data_flag(0) {}

QuicStreamFrame::QuicStreamFrame(QuicStreamId stream_id, bool fin, QuicStreamOffset offset,
                                 std::string_view data)
    : stream_id(stream_id), fin(fin), offset(offset), data(data), data_flag(0) {}

QuicStreamFrame::QuicStreamFrame(const QuicStreamFrame& frame)
    : stream_id(frame.stream_id),
      fin(frame.fin),
      offset(frame.offset),
      data(frame.data),
      data_flag(0) {}

// --- PacketNumberQueue -------------------------------------------------------

PacketNumberQueue::const_iterator& PacketNumberQueue::const_iterator::operator++() {
  // Walks the numbers inside a range, then jumps to the start of the next one. With ranges [1,3)
  // and [6,7) the values are 1, 2, 6. Past the last range the value becomes 0, the same value
  // end() is built with, so the two iterators match. Incrementing end() is not allowed.
  ++value_;
  if (value_ == range_->second) {
    ++range_;
    value_ = range_ == ranges_->end() ? 0 : range_->first;
  }
  return *this;
}

PacketNumberQueue::const_iterator& PacketNumberQueue::const_iterator::operator--() {
  // At end() there is no current range to read, so that test must come first. In both cases the
  // step goes to the last number of the previous range, which is its exclusive bound minus one.
  // Decrementing begin() is not allowed, as no range precedes it.
  if (range_ == ranges_->end() || value_ == range_->first) {
    --range_;
    value_ = range_->second - 1;
  } else {
    --value_;
  }
  return *this;
}

PacketNumberQueue::PacketNumberQueue() = default;
PacketNumberQueue::PacketNumberQueue(const PacketNumberQueue&) = default;
PacketNumberQueue& PacketNumberQueue::operator=(const PacketNumberQueue&) = default;
PacketNumberQueue::~PacketNumberQueue() = default;

void PacketNumberQueue::Add(QuicPacketNumber packet_number) {
  if (packet_number == UINT64_MAX) return;  // no exclusive bound for it
  Add(packet_number, packet_number + 1);
}

// Adds [lower, higher) and keeps the invariant the other methods rely on: ranges are non-empty,
// sorted, and separated by at least one absent number. With [1,3) and [5,7) present, Add(3, 5)
// first absorbs [1,3) because it ends at 3, giving [1,5), then absorbs [5,7) because it starts at
// 5, leaving the single range [1,7). An empty or reversed interval changes nothing.
void PacketNumberQueue::Add(QuicPacketNumber lower, QuicPacketNumber higher) {
  if (lower >= higher) return;
  // Merge with every range that overlaps or touches [lower, higher).
  auto it = ranges_.upper_bound(lower);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    // The previous range starts at or before lower, so it alone can reach lower from the left.
    // Using >= rather than > also joins ranges that merely touch. Its end may lie beyond higher,
    // hence the max.
    if (prev->second >= lower) {
      lower = prev->first;
      higher = std::max(higher, prev->second);
      it = ranges_.erase(prev);
    }
  }
  // The bound grows as ranges are absorbed, so one addition can swallow several following ranges.
  // The loop stops at the first one that leaves a gap.
  while (it != ranges_.end() && it->first <= higher) {
    higher = std::max(higher, it->second);
    it = ranges_.erase(it);
  }
  // The iterator now stands at the first range after the merged one, which is the exact hint the
  // map needs to insert without another search.
  ranges_.emplace_hint(it, lower, higher);
}

bool PacketNumberQueue::Remove(QuicPacketNumber packet_number) {
  // upper_bound finds the first range starting after the number, so the range before it is the
  // only one that can contain it. If there is no such range, or it ends at or before the number,
  // nothing is removed and the result is false.
  auto it = ranges_.upper_bound(packet_number);
  if (it == ranges_.begin()) return false;
  --it;
  if (packet_number >= it->second) return false;
  // Both bounds are copied before the erase, which invalidates the iterator. The parts on either
  // side go back in only if non-empty: removing 5 from [3,8) leaves [3,5) and [6,8), while
  // removing 3 leaves just [4,8).
  const QuicPacketNumber lower = it->first;
  const QuicPacketNumber higher = it->second;
  ranges_.erase(it);
  if (lower < packet_number) ranges_.emplace(lower, packet_number);
  if (packet_number + 1 < higher) ranges_.emplace(packet_number + 1, higher);
  return true;
}

// Drops every number below higher and tells whether there were any. With [1,5) and [8,12),
// RemoveUpTo(9) erases the first range whole, then replaces the second with [9,12) and returns
// true.
bool PacketNumberQueue::RemoveUpTo(QuicPacketNumber higher) {
  bool removed = false;
  while (!ranges_.empty() && ranges_.begin()->first < higher) {
    removed = true;
    auto first = ranges_.begin();
    const QuicPacketNumber upper = first->second;
    ranges_.erase(first);
    // The range straddles the limit, so its upper part is put back. Later ranges start beyond it,
    // so the loop can end here.
    if (upper > higher) {
      ranges_.emplace(higher, upper);
      break;
    }
  }
  return removed;
}

bool PacketNumberQueue::Contains(QuicPacketNumber packet_number) const {
  auto it = ranges_.upper_bound(packet_number);
  if (it == ranges_.begin()) return false;
  --it;
  return packet_number < it->second;
}

bool PacketNumberQueue::Empty() const { return ranges_.empty(); }

// An empty queue has no minimum and fails the CHECK; callers test Empty() first. The same holds
// for Max().
QuicPacketNumber PacketNumberQueue::Min() const {
  CHECK(!Empty());
  return ranges_.begin()->first;
}

QuicPacketNumber PacketNumberQueue::Max() const {
  CHECK(!Empty());
  // The stored bound is exclusive, so the largest number is one less. This is sound because no
  // range in the map is empty.
  return ranges_.rbegin()->second - 1;
}

QuicPacketCount PacketNumberQueue::NumPackets() const {
  QuicPacketCount count = 0;
  // The cost follows the number of ranges, not of packets: [1,4) and [6,7) give 3 + 1 = 4.
  for (const auto& [lower, higher] : ranges_) count += higher - lower;
  return count;
}

PacketNumberQueue::const_iterator PacketNumberQueue::begin() const {
  // An empty map has no first range to read a value from, so begin() must return end() there.
  // Iterators point into this queue's map, so changing the queue during a walk can invalidate
  // them.
  return ranges_.empty() ? end() : const_iterator(&ranges_, ranges_.begin(), ranges_.begin()->first);
}

PacketNumberQueue::const_iterator PacketNumberQueue::end() const {
  return const_iterator(&ranges_, ranges_.end(), 0);
}

std::ostream& operator<<(std::ostream& os, const PacketNumberQueue& queue) {
  for (QuicPacketNumber n : queue) os << n << " ";
  return os;
}

// The infinite delay marks a delay not yet measured. With largest_observed at 0 and nothing
// missing, IsAwaitingPacket is true for every number above 0.
QuicAckFrame::QuicAckFrame()
    : entropy_hash(0),
      largest_observed(0),
      delta_time_largest_observed(QuicTime::Delta::Infinite()),
      is_truncated(false) {}

QuicAckFrame::QuicAckFrame(const QuicAckFrame&) = default;
QuicAckFrame& QuicAckFrame::operator=(const QuicAckFrame&) = default;
QuicAckFrame::~QuicAckFrame() = default;

std::ostream& operator<<(std::ostream& os, const QuicAckFrame& ack_frame) {
  os << "entropy_hash: " << static_cast<int>(ack_frame.entropy_hash)
     << " largest_observed: " << ack_frame.largest_observed
     << " delta_time_largest_observed: "
     << ack_frame.delta_time_largest_observed.ToMicroseconds() << " missing_packets: [ "
     << ack_frame.missing_packets << " ] is_truncated: " << ack_frame.is_truncated
     << " revived_packets: [ ";
  for (QuicPacketNumber n : ack_frame.revived_packets) os << n << " ";
  os << " ] received_packets: [ ";
  for (const auto& [number, time] : ack_frame.received_packet_times) {
    os << number << " at " << time.ToDebuggingValue() << " ";
  }
  os << " ]";
  return os;
}

bool IsAwaitingPacket(const QuicAckFrame& ack_frame, QuicPacketNumber packet_number) {
  // A number above the largest observed has not been seen yet, so it counts as awaited without
  // being listed as missing. At or below it, only the missing list decides: with largest 10 and 7
  // missing, both 7 and 11 are awaited and 8 is not.
  return packet_number > ack_frame.largest_observed ||
         ack_frame.missing_packets.Contains(packet_number);
}

QuicStopWaitingFrame::QuicStopWaitingFrame() : entropy_hash(0), least_unacked(0) {}

QuicRstStreamFrame::QuicRstStreamFrame()
    : stream_id(0), error_code(QUIC_STREAM_NO_ERROR), byte_offset(0) {}

QuicRstStreamFrame::QuicRstStreamFrame(QuicStreamId stream_id,
                                       QuicRstStreamErrorCode error_code,
                                       QuicStreamOffset bytes_written)
    : stream_id(stream_id), error_code(error_code), byte_offset(bytes_written) {}

QuicConnectionCloseFrame::QuicConnectionCloseFrame() : error_code(QUIC_NO_ERROR) {}

QuicGoAwayFrame::QuicGoAwayFrame() : error_code(QUIC_NO_ERROR), last_good_stream_id(0) {}

QuicGoAwayFrame::QuicGoAwayFrame(QuicErrorCode error_code, QuicStreamId last_good_stream_id,
                                 const std::string& reason)
    : error_code(error_code), last_good_stream_id(last_good_stream_id), reason_phrase(reason) {}

// --- QuicFrame ---------------------------------------------------------------

QuicFrame::QuicFrame() : type(NUM_FRAME_TYPES), padding_frame(nullptr) {}
// Each of these constructors pairs the pointer with its matching type tag, and DeleteFrame trusts
// that pairing. The frame stores the pointer without copying the record, so copies of a QuicFrame
// share one record and just one of them may be passed to DeleteFrame.
QuicFrame::QuicFrame(QuicPaddingFrame* frame) : type(PADDING_FRAME), padding_frame(frame) {}
QuicFrame::QuicFrame(QuicMtuDiscoveryFrame* frame)
    : type(MTU_DISCOVERY_FRAME), mtu_discovery_frame(frame) {}
QuicFrame::QuicFrame(QuicStreamFrame* frame) : type(STREAM_FRAME), stream_frame(frame) {}
QuicFrame::QuicFrame(QuicAckFrame* frame) : type(ACK_FRAME), ack_frame(frame) {}
QuicFrame::QuicFrame(QuicRstStreamFrame* frame)
    : type(RST_STREAM_FRAME), rst_stream_frame(frame) {}
QuicFrame::QuicFrame(QuicConnectionCloseFrame* frame)
    : type(CONNECTION_CLOSE_FRAME), connection_close_frame(frame) {}
QuicFrame::QuicFrame(QuicStopWaitingFrame* frame)
    : type(STOP_WAITING_FRAME), stop_waiting_frame(frame) {}
QuicFrame::QuicFrame(QuicPingFrame* frame) : type(PING_FRAME), ping_frame(frame) {}
QuicFrame::QuicFrame(QuicGoAwayFrame* frame) : type(GOAWAY_FRAME), goaway_frame(frame) {}
QuicFrame::QuicFrame(QuicWindowUpdateFrame* frame)
    : type(WINDOW_UPDATE_FRAME), window_update_frame(frame) {}
QuicFrame::QuicFrame(QuicBlockedFrame* frame) : type(BLOCKED_FRAME), blocked_frame(frame) {}

// Frees the record behind a frame, with the type choosing the pointer so that delete sees the
// record's real type. Stream data is not freed here: the stream frame only refers to it, and its
// buffer has a separate owner. A new frame type needs a case here or it ends in the CHECK.
void DeleteFrame(QuicFrame* frame) {
  switch (frame->type) {
    case PADDING_FRAME:
      delete frame->padding_frame;
      break;
    case RST_STREAM_FRAME:
      delete frame->rst_stream_frame;
      break;
    case CONNECTION_CLOSE_FRAME:
      delete frame->connection_close_frame;
      break;
    case GOAWAY_FRAME:
      delete frame->goaway_frame;
      break;
    case WINDOW_UPDATE_FRAME:
      delete frame->window_update_frame;
      break;
    case BLOCKED_FRAME:
      delete frame->blocked_frame;
      break;
    case STOP_WAITING_FRAME:
      delete frame->stop_waiting_frame;
      break;
    case PING_FRAME:
      delete frame->ping_frame;
      break;
    case STREAM_FRAME:
      delete frame->stream_frame;
      break;
    case ACK_FRAME:
      delete frame->ack_frame;
      break;
    case MTU_DISCOVERY_FRAME:
      delete frame->mtu_discovery_frame;
      break;
    // A default-constructed frame carries this type and has no record, so deleting it is treated
    // as a programming error.
    case NUM_FRAME_TYPES:
    default:
      CHECK(false) << "Cannot delete type: " << static_cast<int>(frame->type);
  }
  // Clears the pointer whichever type was deleted, relying on the record pointers sharing storage.
  // The type stays as it was.
  frame->padding_frame = nullptr;
}

// --- Packet buffers ----------------------------------------------------------

QuicData::QuicData(const char* buffer, size_t length)
    : buffer_(buffer), length_(length), owns_buffer_(false) {}

// When owns_buffer is true the buffer must come from new char[], because the destructor releases
// it with delete[]. Otherwise it must outlive this object.
QuicData::QuicData(const char* buffer, size_t length, bool owns_buffer)
    : buffer_(buffer), length_(length), owns_buffer_(owns_buffer) {}

QuicData::~QuicData() {
  if (owns_buffer_) delete[] const_cast<char*>(buffer_);
}

QuicEncryptedPacket::QuicEncryptedPacket(const char* buffer, size_t length)
    : QuicData(buffer, length) {}

QuicEncryptedPacket::QuicEncryptedPacket(const char* buffer, size_t length, bool owns_buffer)
    : QuicData(buffer, length, owns_buffer) {}

// Makes a deep copy that owns its buffer, so it stays usable after the original buffer is reused.
// The caller owns the returned packet.
QuicEncryptedPacket* QuicEncryptedPacket::Clone() const {
  char* buffer = new char[length()];
  if (length() != 0) std::memcpy(buffer, data(), length());
  return new QuicEncryptedPacket(buffer, length(), true);
}

size_t GetStartOfEncryptedData(QuicConnectionIdLength connection_id_length,
                               bool include_version,
                               QuicPacketNumberLength packet_number_length) {
  // Counts the bytes that stay in the clear: one leading byte, the connection ID, the optional
  // 4-byte version and the packet number. The length enums are used as byte counts, so an 8-byte
  // ID, a version and a 1-byte packet number give 1 + 8 + 4 + 1 = 14.
  return 1 + static_cast<size_t>(connection_id_length) + (include_version ? 4 : 0) +
         static_cast<size_t>(packet_number_length);
}

size_t GetPacketHeaderSize(QuicConnectionIdLength connection_id_length, bool include_version,
                           QuicPacketNumberLength packet_number_length,
                           InFecGroup is_in_fec_group) {
  // Adds the header bytes that lie inside the encrypted part: one in every packet and one more in
  // an FEC group. Continuing the example of 14, the full header takes 15 bytes outside a group and
  // 16 within one.
  return GetStartOfEncryptedData(connection_id_length, include_version, packet_number_length) +
         1 + (is_in_fec_group == IN_FEC_GROUP ? 1 : 0);
}

size_t GetPacketHeaderSize(const QuicPacketHeader& header) {
  return GetPacketHeaderSize(header.public_header.connection_id_length,
                             header.public_header.version_flag,
                             header.public_header.packet_number_length,
                             header.is_in_fec_group);
}

QuicPacket::QuicPacket(char* buffer, size_t length, bool owns_buffer,
                       QuicConnectionIdLength connection_id_length, bool includes_version,
                       QuicPacketNumberLength packet_number_length)
    : QuicData(buffer, length, owns_buffer),
      buffer_(buffer),
      connection_id_length_(connection_id_length),
      includes_version_(includes_version),
      packet_number_length_(packet_number_length) {}

std::string_view QuicPacket::AssociatedData() const {
  // The associated data is the clear prefix, and Plaintext() starts exactly where it ends, so the
  // two cover the packet without overlap. The min keeps the view inside a buffer shorter than its
  // header.
  const size_t start =
      GetStartOfEncryptedData(connection_id_length_, includes_version_, packet_number_length_);
  return std::string_view(data(), std::min(start, length()));
}

std::string_view QuicPacket::Plaintext() const {
  const size_t start =
      GetStartOfEncryptedData(connection_id_length_, includes_version_, packet_number_length_);
  if (start >= length()) return std::string_view();
  return std::string_view(data() + start, length() - start);
}

std::string_view QuicPacket::FecProtectedData() const {
  // Skips the two bytes that GetPacketHeaderSize adds for a packet in an FEC group, so the view
  // starts right after that packet's full header. It is meaningful just for such packets; outside
  // a group it would start one byte into the payload.
  const size_t start =
      GetStartOfEncryptedData(connection_id_length_, includes_version_, packet_number_length_) +
      2;
  if (start >= length()) return std::string_view();
  return std::string_view(data() + start, length() - start);
}

// --- Retransmission records --------------------------------------------------

RetransmittableFrames::RetransmittableFrames(EncryptionLevel level)
    : encryption_level_(level), has_crypto_handshake_(NOT_HANDSHAKE), needs_padding_(false) {}

// Frees the frame records and the data buffers handed over in AddFrameAndBuffer. Anything still
// pointing at them, such as a copied QuicFrame, dangles afterwards.
RetransmittableFrames::~RetransmittableFrames() {
  for (QuicFrame& frame : frames_) DeleteFrame(&frame);
  for (char* buffer : stream_data_) delete[] buffer;
}

// Takes ownership of the frame's record and of the buffer, which must come from new char[] or be
// null when the frame has no separate data. One frame on the crypto stream marks the whole packet
// as handshake data. The result refers to the stored copy, not to the argument.
const QuicFrame& RetransmittableFrames::AddFrameAndBuffer(const QuicFrame& frame, char* buffer) {
  if (frame.type == STREAM_FRAME && frame.stream_frame->stream_id == kCryptoStreamId) {
    has_crypto_handshake_ = IS_HANDSHAKE;
  }
  if (buffer != nullptr) stream_data_.push_back(buffer);
  frames_.push_back(frame);
  return frames_.back();
}

void RetransmittableFrames::RemoveFramesForStream(QuicStreamId stream_id) {
  auto it = frames_.begin();
  while (it != frames_.end()) {
    if (it->type == STREAM_FRAME && it->stream_frame->stream_id == stream_id) {
      // The record is freed before its entry is erased, since erasing alone would leak it. The
      // stream's data buffer stays in stream_data_ until destruction, because no link from frame
      // to buffer is kept.
      DeleteFrame(&*it);
      // erase returns the next entry, so the iterator advances only in the other branch; advancing
      // in both would skip a frame.
      it = frames_.erase(it);
    } else {
      ++it;
    }
  }
}

SentPacketInfo::SentPacketInfo()
    : connection_id(0), packet_number(0), stream_id(0), offset(0), data_flag(0) {}

// There is no parameter for is_fec_packet, so code that builds an FEC packet has to set it after
// construction.
SerializedPacket::SerializedPacket(QuicPacketNumber packet_number,
                                   QuicPacketNumberLength packet_number_length,
                                   QuicEncryptedPacket* packet,
                                   QuicPacketEntropyHash entropy_hash,
                                   RetransmittableFrames* retransmittable_frames,
                                   bool has_ack, bool has_stop_waiting,
                                   SentPacketInfo* sent_packet_info)
    : packet(packet),
      retransmittable_frames(retransmittable_frames),
      packet_number(packet_number),
      packet_number_length(packet_number_length),
      entropy_hash(entropy_hash),
      is_fec_packet(false),
      has_ack(has_ack),
      has_stop_waiting(has_stop_waiting),
      sent_packet_info(sent_packet_info) {}

SerializedPacket::SerializedPacket(const SerializedPacket&) = default;
SerializedPacket& SerializedPacket::operator=(const SerializedPacket&) = default;
SerializedPacket::~SerializedPacket() = default;

TransmissionInfo::TransmissionInfo()
    : retransmittable_frames(nullptr),
      packet_number_length(PACKET_1BYTE_PACKET_NUMBER),
      sent_time(QuicTime::Zero()),
      bytes_sent(0),
      nack_count(0),
      transmission_type(NOT_RETRANSMISSION),
      all_transmissions(nullptr),
      in_flight(false),
      is_unackable(false),
      is_fec_packet(false) {}

// Records a transmission with its send time and size, yet in_flight starts false and
// all_transmissions null, so the code that tracks packets must set these itself when they apply.
TransmissionInfo::TransmissionInfo(RetransmittableFrames* retransmittable_frames,
                                   QuicPacketNumberLength packet_number_length,
                                   TransmissionType transmission_type, QuicTime sent_time,
                                   QuicByteCount bytes_sent, bool is_fec_packet)
    : retransmittable_frames(retransmittable_frames),
      packet_number_length(packet_number_length),
      sent_time(sent_time),
      bytes_sent(bytes_sent),
      nack_count(0),
      transmission_type(transmission_type),
      all_transmissions(nullptr),
      in_flight(false),
      is_unackable(false),
      is_fec_packet(is_fec_packet) {}

}  // namespace net
