// QuicFramer: state, packet headers, the receive path and payload
// encryption.
//
// Data packet layout (little-endian throughout):
//
//   public flags (1) | connection id (0/1/4/8) | version (4, optional) |
//   packet number (1/2/4/6)                    <- associated data
//   private flags (1) | FEC group offset (1, optional) | frames or FEC
//   redundancy                                 <- encrypted
#include "quic/core/quic_framer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/logging.h"
#include "quic/core/quic_data_reader.h"
#include "quic/core/quic_data_writer.h"
#include "quic/core/quic_utils.h"
#include "quic/crypto/crypto_tags.h"
#include "quic/crypto/quic_decrypter.h"
#include "quic/crypto/quic_encrypter.h"

namespace net {

namespace {

// Public flags.
constexpr uint8_t kPublicFlagsVersion = 0x01;
constexpr uint8_t kPublicFlagsReset = 0x02;
// The connection id size sits in bits 2-3 and is compared in place, without a shift, so the values
// below are already in their final position.
constexpr uint8_t kPublicFlagsConnectionIdMask = 0x0C;
constexpr uint8_t kPublicFlags0ByteConnectionId = 0x00;
constexpr uint8_t kPublicFlags1ByteConnectionId = 0x04;
constexpr uint8_t kPublicFlags4ByteConnectionId = 0x08;
constexpr uint8_t kPublicFlags8ByteConnectionId = 0x0C;
constexpr uint8_t kPublicFlagsPacketNumberMask = 0x30;
// Moves the packet number length code between bits 0-1 and bits 4-5: code 2 travels as 0x20 and
// means four bytes.
constexpr int kPublicFlagsPacketNumberShift = 4;
// Anything above this carries the hop marker bits, which the endpoint
// clears before a packet gets here.
constexpr uint8_t kPublicFlagsMax = 0x3F;

// Private flags.
constexpr uint8_t kPrivateFlagsEntropy = 0x01;
// When set, one more byte follows the private flags: how far the group's first packet lies below
// this one.
constexpr uint8_t kPrivateFlagsFecGroup = 0x02;
constexpr uint8_t kPrivateFlagsFec = 0x04;
// The private flags above combined. ProcessAuthenticatedHeader refuses larger values, so a new
// flag needs this raised as well.
constexpr uint8_t kPrivateFlagsMax = 0x07;

// |a - b| without a signed type: the "closest candidate" comparisons run on
// numbers modulo 2^64.
uint64_t AbsoluteDifference(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// |a| unless |b| is strictly closer to |target|.
uint64_t ClosestTo(uint64_t target, uint64_t a, uint64_t b) {
  return AbsoluteDifference(target, a) < AbsoluteDifference(target, b) ? a : b;
}

// Turns a byte count into the two-bit code of the public flags. PacketNumberLengthFromCode is the
// inverse, and the two must change together. A value outside the four lengths is logged and coded
// as 3, the widest.
uint8_t PacketNumberLengthCode(QuicPacketNumberLength length) {
  switch (length) {
    case PACKET_1BYTE_PACKET_NUMBER:
      return 0;
    case PACKET_2BYTE_PACKET_NUMBER:
      return 1;
    case PACKET_4BYTE_PACKET_NUMBER:
      return 2;
    case PACKET_6BYTE_PACKET_NUMBER:
      return 3;
  }
  LOG(ERROR) << "Unreachable case statement.";
  return 3;
}

QuicPacketNumberLength PacketNumberLengthFromCode(uint8_t code) {
  // The mask leaves codes 0 to 3, so the default branch is exactly code 3 and no input is refused.
  switch (code & 0x03) {
    case 0:
      return PACKET_1BYTE_PACKET_NUMBER;
    case 1:
      return PACKET_2BYTE_PACKET_NUMBER;
    case 2:
      return PACKET_4BYTE_PACKET_NUMBER;
    default:
      return PACKET_6BYTE_PACKET_NUMBER;
  }
}

}  // namespace

QuicFramer::QuicFramer(const QuicVersionVector& supported_versions, QuicTime creation_time,
                       Perspective perspective)
    : quic_version_(supported_versions.empty() ? QUIC_VERSION_UNSUPPORTED
                                               : supported_versions.front()),
      supported_versions_(supported_versions),
      perspective_(perspective),
      creation_time_(creation_time) {
  // The member initializers run before this check, and front() on an empty vector is undefined,
  // which is why they test for an empty list themselves.
  CHECK(!supported_versions.empty());
  // Both directions start with the kNULN algorithm, so packets can be sent at ENCRYPTION_NONE and
  // received before any key has been installed.
  decrypter_ = QuicDecrypter::Create(kNULN);
  encrypter_[ENCRYPTION_NONE] = QuicEncrypter::Create(kNULN);
}

QuicFramer::~QuicFramer() = default;

// The version set here is the one AppendPacketHeader writes and incoming version tags are compared
// with. One outside the constructor's list fails the CHECK.
void QuicFramer::set_version(QuicVersion version) {
  CHECK(IsSupportedVersion(version)) << QuicVersionToString(version);
  quic_version_ = version;
}

bool QuicFramer::IsSupportedVersion(QuicVersion version) const {
  return std::find(supported_versions_.begin(), supported_versions_.end(), version) !=
         supported_versions_.end();
}

// Takes ownership and replaces the level's former encrypter. Other levels keep theirs, since
// EncryptPayload is told which level to use. A null argument empties the level, and EncryptPayload
// then fails its CHECK for it.
void QuicFramer::SetEncrypter(EncryptionLevel level, std::unique_ptr<QuicEncrypter> encrypter) {
  CHECK(level >= 0 && level < NUM_ENCRYPTION_LEVELS);
  encrypter_[level] = std::move(encrypter);
}

// Decrypters are not kept per level as encrypters are: there is one current and at most one
// alternative. Installing the current one drops the alternative, so SetAlternativeDecrypter has to
// be called after this, not before.
void QuicFramer::SetDecrypter(EncryptionLevel level, std::unique_ptr<QuicDecrypter> decrypter) {
  alternative_decrypter_.reset();
  alternative_decrypter_level_ = ENCRYPTION_NONE;
  decrypter_ = std::move(decrypter);
  decrypter_level_ = level;
}

// Offers a second key for DecryptPayload to try when the current one fails. With |latch_once_used|
// its first success makes it the only key; otherwise the two trade places and both stay usable. An
// alternative already waiting is replaced.
void QuicFramer::SetAlternativeDecrypter(EncryptionLevel level,
                                         std::unique_ptr<QuicDecrypter> decrypter,
                                         bool latch_once_used) {
  alternative_decrypter_ = std::move(decrypter);
  alternative_decrypter_level_ = level;
  alternative_decrypter_latch_ = latch_once_used;
}

// Null both for a level out of range and for one without an encrypter, whereas SetEncrypter and
// EncryptPayload CHECK the level.
const QuicEncrypter* QuicFramer::encrypter(EncryptionLevel level) const {
  if (level < 0 || level >= NUM_ENCRYPTION_LEVELS) return nullptr;
  return encrypter_[level].get();
}

// Takes the smallest answer of the installed encrypters, so a packet sized with it fits whichever
// of their levels is used. If two levels allow 1188 and 1184 bytes out of 1200, the result is
// 1184.
size_t QuicFramer::GetMaxPlaintextSize(size_t ciphertext_size) const {
  size_t min_plaintext_size = ciphertext_size;
  for (const auto& encrypter : encrypter_) {
    if (encrypter == nullptr) continue;
    min_plaintext_size = std::min(min_plaintext_size, encrypter->GetMaxPlaintextSize(ciphertext_size));
  }
  return min_plaintext_size;
}

// The last byte on the wire is the most significant, so the loop runs from the end: 34 12 gives
// 0x1234. A length of 0 reads nothing and gives 0; one above 8 is refused before the reader is
// touched.
bool QuicFramer::ReadUIntN(QuicDataReader* reader, size_t length, uint64_t* value) {
  uint8_t bytes[8];
  if (length > sizeof(bytes)) return false;
  if (length > 0 && !reader->ReadBytes(bytes, length)) return false;
  uint64_t result = 0;
  for (size_t i = length; i > 0; --i) result = (result << 8) | bytes[i - 1];
  *value = result;
  return true;
}

// Keeps only the low |length| bytes, lowest first: 0x1234 with length 1 writes 34. For packet
// numbers, the receiver infers the dropped part in CalculatePacketNumberFromWire.
bool QuicFramer::WriteUIntN(QuicDataWriter* writer, size_t length, uint64_t value) {
  uint8_t bytes[8];
  if (length > sizeof(bytes)) return false;
  for (size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
  return length == 0 || writer->WriteBytes(bytes, length);
}

// Returns false in every case, so a failing step can end with "return RaiseError(...)". The detail
// text has to be set before the call, because it is logged here and the visitor is told at once.
// EncryptPayload can get here without a visitor, hence the null test.
bool QuicFramer::RaiseError(QuicErrorCode error) {
  VLOG(1) << "Error: " << QuicUtils::ErrorToString(error) << " detail: " << detailed_error_;
  error_ = error;
  if (visitor_ != nullptr) visitor_->OnError(this);
  return false;
}

// static
QuicPacketEntropyHash QuicFramer::GetPacketEntropyHash(const QuicPacketHeader& header) {
  // A single bit, placed by the packet number modulo 8: packet 13 with the flag set gives 1 << 5 =
  // 0x20. Without the flag the hash is 0.
  return static_cast<QuicPacketEntropyHash>((header.entropy_flag ? 1u : 0u)
                                            << (header.packet_number % 8));
}

// --- Sending ---

bool QuicFramer::AppendPacketHeader(const QuicPacketHeader& header, QuicDataWriter* writer) {
  // Fields go out in the order in which ProcessPublicHeader, ProcessUnauthenticatedHeader and
  // ProcessAuthenticatedHeader read them. When one does not fit, the result is false but the
  // earlier fields stay in the writer, so the caller cannot use what was written.
  VLOG(1) << "Appending header: " << header;
  // Group number 0 stands for no group, so a packet marked as being in one needs a larger number.
  CHECK(header.fec_group > 0 || header.is_in_fec_group == NOT_IN_FEC_GROUP);
  const QuicPacketPublicHeader& public_header = header.public_header;
  uint8_t public_flags = 0;
  if (public_header.version_flag) public_flags |= kPublicFlagsVersion;
  if (public_header.reset_flag) public_flags |= kPublicFlagsReset;
  public_flags |= PacketNumberLengthCode(public_header.packet_number_length)
                  << kPublicFlagsPacketNumberShift;

  const QuicConnectionId connection_id = public_header.connection_id;
  // The flags byte is written together with the id because its bits 2-3 depend on the id's length.
  // The shorter forms carry only the low bytes of the id.
  switch (public_header.connection_id_length) {
    case PACKET_0BYTE_CONNECTION_ID:
      if (!writer->WriteUInt8(public_flags | kPublicFlags0ByteConnectionId)) return false;
      break;
    case PACKET_1BYTE_CONNECTION_ID:
      if (!writer->WriteUInt8(public_flags | kPublicFlags1ByteConnectionId) ||
          !writer->WriteUInt8(static_cast<uint8_t>(connection_id))) {
        return false;
      }
      break;
    case PACKET_4BYTE_CONNECTION_ID:
      if (!writer->WriteUInt8(public_flags | kPublicFlags4ByteConnectionId) ||
          !writer->WriteUInt32(static_cast<uint32_t>(connection_id))) {
        return false;
      }
      break;
    case PACKET_8BYTE_CONNECTION_ID:
      if (!writer->WriteUInt8(public_flags | kPublicFlags8ByteConnectionId) ||
          !writer->WriteUInt64(connection_id)) {
        return false;
      }
      break;
    default:
      LOG(ERROR) << "Unreachable case statement.";
      return false;
  }
  // ProcessPublicHeader completes shortened or omitted ids from this value, so the sending side of
  // the framer feeds its receiving side.
  last_serialized_connection_id_ = connection_id;

  if (public_header.version_flag) {
    // Always the version in use, whatever the header's list says.
    const QuicTag tag = QuicVersionToQuicTag(quic_version_);
    if (!writer->WriteUInt32(tag)) return false;
    VLOG(1) << "version = " << quic_version_ << ", tag = '" << QuicUtils::TagToString(tag) << "'";
  }

  // WriteUIntN below uses the enum value as a byte count, so anything but the four known lengths
  // must stop here; the flags byte already written would announce a different length.
  switch (public_header.packet_number_length) {
    case PACKET_1BYTE_PACKET_NUMBER:
    case PACKET_2BYTE_PACKET_NUMBER:
    case PACKET_4BYTE_PACKET_NUMBER:
    case PACKET_6BYTE_PACKET_NUMBER:
      break;
    default:
      CHECK(false) << "packet_number_length: " << public_header.packet_number_length;
  }
  if (!WriteUIntN(writer, public_header.packet_number_length, header.packet_number)) return false;

  uint8_t private_flags = 0;
  if (header.entropy_flag) private_flags |= kPrivateFlagsEntropy;
  if (header.is_in_fec_group == IN_FEC_GROUP) private_flags |= kPrivateFlagsFecGroup;
  if (header.fec_flag) private_flags |= kPrivateFlagsFec;
  // The associated data ends just before this byte. DecryptPayload finds the same boundary from
  // how far its reader has advanced, so a field moved across it must move on both sides.
  if (!writer->WriteUInt8(private_flags)) return false;

  if (header.is_in_fec_group == IN_FEC_GROUP) {
    // The distance back to the group's first packet: packet 10 in group 7 sends 3, and the
    // receiver subtracts it again. One byte holds distances up to 255.
    const uint8_t first_fec_protected_packet_offset =
        static_cast<uint8_t>(header.packet_number - header.fec_group);
    if (!writer->WriteUInt8(first_fec_protected_packet_offset)) return false;
  }
  return true;
}

// Lays out the clear header followed by the ciphertext in |buffer| and returns a new packet object
// over it, which the caller has to delete. A buffer that is too small gives null with only a log
// entry, while a failed encryption also goes through RaiseError.
QuicEncryptedPacket* QuicFramer::EncryptPayload(EncryptionLevel level,
                                                QuicPacketNumber packet_number,
                                                const QuicPacket& packet, char* buffer,
                                                size_t buffer_length) {
  CHECK(level >= 0 && level < NUM_ENCRYPTION_LEVELS);
  CHECK(encrypter_[level].get() != nullptr);
  QuicEncrypter* encrypter = encrypter_[level].get();
  const std::string_view associated_data = packet.AssociatedData();
  const std::string_view plaintext = packet.Plaintext();
  const size_t ciphertext_size = encrypter->GetCiphertextSize(plaintext.size());
  const size_t needed = associated_data.size() + ciphertext_size;
  if (needed > buffer_length) {
    LOG(ERROR) << "Buffer of length:" << buffer_length << " is not large enough to encrypt length "
               << needed;
    return nullptr;
  }
  // The header is copied first because the encrypter is given the copy in |buffer| as associated
  // data. memmove permits a source that overlaps the destination.
  memmove(buffer, associated_data.data(), associated_data.size());
  size_t output_length = 0;
  if (!encrypter->EncryptPacket(packet_number,
                                std::string_view(buffer, associated_data.size()), plaintext,
                                buffer + associated_data.size(), &output_length,
                                ciphertext_size)) {
    set_detailed_error("Unable to encrypt payload.");
    RaiseError(QUIC_ENCRYPTION_FAILURE);
    return nullptr;
  }
  return new QuicEncryptedPacket(buffer, associated_data.size() + output_length, false);
}

// --- Receiving ---

bool QuicFramer::ProcessPacket(const QuicEncryptedPacket& packet) {
  // A true result means the packet needs no further handling, not that its frames were delivered:
  // the visitor may have dropped it on the way.
  CHECK(visitor_ != nullptr);
  QuicDataReader reader(packet.data(), packet.length());
  visitor_->OnPacket();

  QuicPacketPublicHeader public_header;
  if (!ProcessPublicHeader(&reader, &public_header)) {
    LOG(WARNING) << "Unable to process public header.";
    return RaiseError(QUIC_INVALID_PACKET_HEADER);
  }
  if (!visitor_->OnUnauthenticatedPublicHeader(public_header)) return true;

  // Only a server compares versions here. If the visitor answers false the packet ends without an
  // error; if true it goes on to the reset and data steps.
  if (perspective_ == IS_SERVER && public_header.version_flag &&
      !public_header.versions.empty() && public_header.versions.front() != quic_version_) {
    if (!visitor_->OnProtocolVersionMismatch(public_header.versions.front())) return true;
  }
  if (perspective_ == IS_CLIENT && public_header.version_flag) {
    return ProcessVersionNegotiationPacket(&reader, public_header);
  }
  if (public_header.reset_flag) return ProcessPublicResetPacket(&reader, public_header);

  // The plaintext lives in this stack buffer, so payload views given to the visitor, such as FEC
  // redundancy, are valid only during the callback.
  if (packet.length() <= kMaxPacketSize) {
    char buffer[kMaxPacketSize];
    return ProcessDataPacket(&reader, public_header, packet, buffer, sizeof(buffer));
  }
  // Refused after its header is accepted, but never decrypted into a buffer
  // smaller than itself.
  std::unique_ptr<char[]> large_buffer(new char[packet.length()]);
  const bool result =
      ProcessDataPacket(&reader, public_header, packet, large_buffer.get(), packet.length());
  LOG_IF(ERROR, result) << "QUIC should never successfully process packets "
                           "larger than kMaxPacketSize. packet size:"
                        << packet.length();
  return result;
}

// Parses the clear bytes up to the packet number. Failures only set the detail text and return
// false; ProcessPacket raises the error, so it is reported once.
bool QuicFramer::ProcessPublicHeader(QuicDataReader* reader, QuicPacketPublicHeader* header) {
  uint8_t public_flags = 0;
  if (!reader->ReadUInt8(&public_flags)) {
    set_detailed_error("Unable to read public flags.");
    return false;
  }
  header->version_flag = (public_flags & kPublicFlagsVersion) != 0;
  header->reset_flag = (public_flags & kPublicFlagsReset) != 0;

  // With a version flag the test has to wait until a server has read the version tag, because
  // there it applies only when the tag matches the version in use.
  if (validate_flags_ && !header->version_flag && public_flags > kPublicFlagsMax) {
    set_detailed_error("Illegal public flags value.");
    return false;
  }
  if (header->reset_flag && header->version_flag) {
    set_detailed_error("Got version flag in reset packet");
    return false;
  }

  switch (public_flags & kPublicFlagsConnectionIdMask) {
    case kPublicFlags0ByteConnectionId:
      // With no id on the wire, the packet is taken to belong to the connection whose id this
      // framer last wrote.
      header->connection_id = last_serialized_connection_id_;
      header->connection_id_length = PACKET_0BYTE_CONNECTION_ID;
      break;
    case kPublicFlags1ByteConnectionId: {
      uint8_t low_byte = 0;
      if (!reader->ReadUInt8(&low_byte)) {
        set_detailed_error("Unable to read ConnectionId.");
        return false;
      }
      // The received byte only confirms an id already known: if the last one written was 0x1122, a
      // byte of 0x22 passes and the header gets the full 0x1122. While the stored id is 0 nothing
      // is compared and the header carries 0.
      if (last_serialized_connection_id_ != 0 &&
          static_cast<uint8_t>(last_serialized_connection_id_) != low_byte) {
        set_detailed_error("Truncated 1 byte ConnectionId does not match previous connection_id.");
        return false;
      }
      header->connection_id = last_serialized_connection_id_;
      header->connection_id_length = PACKET_1BYTE_CONNECTION_ID;
      break;
    }
    case kPublicFlags4ByteConnectionId: {
      uint32_t low_bytes = 0;
      if (!reader->ReadUInt32(&low_bytes)) {
        set_detailed_error("Unable to read ConnectionId.");
        return false;
      }
      if (last_serialized_connection_id_ != 0 &&
          static_cast<uint32_t>(last_serialized_connection_id_) != low_bytes) {
        set_detailed_error("Truncated 4 byte ConnectionId does not match previous connection_id.");
        return false;
      }
      header->connection_id = last_serialized_connection_id_;
      header->connection_id_length = PACKET_4BYTE_CONNECTION_ID;
      break;
    }
    default: {
      uint64_t connection_id = 0;
      if (!reader->ReadUInt64(&connection_id)) {
        set_detailed_error("Unable to read ConnectionId.");
        return false;
      }
      header->connection_id = connection_id;
      header->connection_id_length = PACKET_8BYTE_CONNECTION_ID;
      break;
    }
  }

  // Only bits 4-5 count; the reserve bits never change the length.
  header->packet_number_length = PacketNumberLengthFromCode(
      (public_flags & kPublicFlagsPacketNumberMask) >> kPublicFlagsPacketNumberShift);

  // A client's versioned packets are version negotiation packets: the list
  // follows the connection id and is read there.
  if (header->version_flag && perspective_ == IS_SERVER) {
    uint32_t version_tag = 0;
    if (!reader->ReadUInt32(&version_tag)) {
      set_detailed_error("Unable to read protocol version.");
      return false;
    }
    const QuicVersion version = QuicTagToQuicVersion(version_tag);
    if (validate_flags_ && version == quic_version_ && public_flags > kPublicFlagsMax) {
      set_detailed_error("Illegal public flags value.");
      return false;
    }
    // One version is stored for a server, and ProcessPacket compares it through versions.front().
    header->versions.push_back(version);
  }
  return true;
}

// The order is fixed: the packet number is an input to decryption, and the private flags can be
// read only from the plaintext. A false result does not always mean that OnError was called, since
// the visitor can also refuse the unauthenticated header.
bool QuicFramer::ProcessDataPacket(QuicDataReader* encrypted_reader,
                                   const QuicPacketPublicHeader& public_header,
                                   const QuicEncryptedPacket& packet, char* buffer,
                                   size_t buffer_length) {
  QuicPacketHeader header(public_header);
  if (!ProcessUnauthenticatedHeader(encrypted_reader, &header)) {
    LOG(WARNING) << "Unable to process packet header.  Stopping parsing.";
    return false;
  }

  size_t decrypted_length = 0;
  if (!DecryptPayload(encrypted_reader, header, packet, buffer, buffer_length,
                      &decrypted_length)) {
    set_detailed_error("Unable to decrypt payload.");
    return RaiseError(QUIC_DECRYPTION_FAILURE);
  }

  // A second reader, over the plaintext, which starts at the private flags.
  QuicDataReader reader(buffer, decrypted_length);
  if (!ProcessAuthenticatedHeader(&reader, &header)) {
    LOG(WARNING) << "Unable to process packet header.  Stopping parsing.";
    return false;
  }
  if (!visitor_->OnPacketHeader(header)) return true;

  if (packet.length() > kMaxPacketSize) {
    LOG(WARNING) << "Packet too large: " << packet.length();
    detailed_error_ = "Packet too large: " + std::to_string(packet.length());
    return RaiseError(QUIC_PACKET_TOO_LARGE);
  }

  // An FEC packet carries no frames: whatever follows its header is redundancy, so the frame
  // parser must not see it.
  if (header.fec_flag) {
    QuicFecData fec_data;
    fec_data.fec_group = header.fec_group;
    fec_data.redundancy = reader.ReadRemainingPayload();
    visitor_->OnFecData(fec_data);
    visitor_->OnPacketComplete();
    return true;
  }
  // Peeking leaves the reader in place, so ProcessFrameData still gets the same bytes. The view
  // starts after the private flags and the offset byte, so these are not part of the FEC-protected
  // payload.
  if (header.is_in_fec_group == IN_FEC_GROUP) {
    visitor_->OnFecProtectedPayload(reader.PeekRemainingPayload());
  }
  if (!ProcessFrameData(&reader, header)) {
    LOG(WARNING) << "Unable to process frame data.";
    return false;
  }
  visitor_->OnPacketComplete();
  return true;
}

// Sends a payload rebuilt from FEC through the same header, frame and completion callbacks as a
// received packet, without decryption or header parsing. The caller supplies |header|; only the
// entropy hash is computed here, and it is 0 when the entropy flag is false. last_packet_number_
// is not changed by this method.
bool QuicFramer::ProcessRevivedPacket(QuicPacketHeader* header, std::string_view payload) {
  CHECK(visitor_ != nullptr);
  visitor_->OnRevivedPacket();
  header->entropy_hash = GetPacketEntropyHash(*header);
  if (!visitor_->OnPacketHeader(*header)) return true;
  if (payload.size() > kMaxPacketSize) {
    set_detailed_error("Revived packet too large.");
    return RaiseError(QUIC_PACKET_TOO_LARGE);
  }
  QuicDataReader reader(payload.data(), payload.size());
  if (!ProcessFrameData(&reader, *header)) {
    LOG(WARNING) << "Unable to process frame data.";
    return false;
  }
  visitor_->OnPacketComplete();
  return true;
}

// Restores the full packet number from its shortened wire form before decryption, which needs it.
// The result is still unconfirmed, so last_packet_number_ is left alone until the packet has been
// decrypted.
bool QuicFramer::ProcessUnauthenticatedHeader(QuicDataReader* reader, QuicPacketHeader* header) {
  uint64_t wire_packet_number = 0;
  if (!ReadUIntN(reader, header->public_header.packet_number_length, &wire_packet_number)) {
    set_detailed_error("Unable to read packet number.");
    return RaiseError(QUIC_INVALID_PACKET_HEADER);
  }
  header->packet_number =
      CalculatePacketNumberFromWire(header->public_header.packet_number_length, wire_packet_number);
  if (header->packet_number == 0) {
    set_detailed_error("packet numbers cannot be 0.");
    return RaiseError(QUIC_INVALID_PACKET_HEADER);
  }
  // A refusal by the visitor comes back as plain false, with no error raised here.
  return visitor_->OnUnauthenticatedHeader(*header);
}

bool QuicFramer::ProcessAuthenticatedHeader(QuicDataReader* reader, QuicPacketHeader* header) {
  uint8_t private_flags = 0;
  if (!reader->ReadUInt8(&private_flags)) {
    set_detailed_error("Unable to read private flags.");
    return RaiseError(QUIC_INVALID_PACKET_HEADER);
  }
  if (private_flags > kPrivateFlagsMax) {
    set_detailed_error("Illegal private flags value.");
    return RaiseError(QUIC_INVALID_PACKET_HEADER);
  }
  header->entropy_flag = (private_flags & kPrivateFlagsEntropy) != 0;
  header->fec_flag = (private_flags & kPrivateFlagsFec) != 0;

  if ((private_flags & kPrivateFlagsFecGroup) != 0) {
    header->is_in_fec_group = IN_FEC_GROUP;
    uint8_t first_fec_protected_packet_offset = 0;
    if (!reader->ReadUInt8(&first_fec_protected_packet_offset)) {
      set_detailed_error("Unable to read first fec protected packet offset.");
      return RaiseError(QUIC_INVALID_PACKET_HEADER);
    }
    // An offset equal to the packet number would give group 0, which stands for no group, and a
    // larger one would wrap. Packet 10 accepts offsets 0 to 9, and 3 gives group 7.
    if (first_fec_protected_packet_offset >= header->packet_number) {
      set_detailed_error("First fec protected packet offset must be less than the packet number.");
      return RaiseError(QUIC_INVALID_PACKET_HEADER);
    }
    header->fec_group = header->packet_number - first_fec_protected_packet_offset;
  }
  // Has to follow both the entropy flag read above and the full packet number, as the hash is
  // built from the two.
  header->entropy_hash = GetPacketEntropyHash(*header);
  // Before OnPacketHeader: a packet the visitor drops (a hop) still moves
  // the inference base.
  last_packet_number_ = header->packet_number;
  return true;
}

QuicPacketNumber QuicFramer::CalculatePacketNumberFromWire(
    QuicPacketNumberLength packet_number_length, QuicPacketNumber packet_number) const {
  // The full number closest to the one expected next, in the current epoch
  // of 2^(8n) or one of its neighbours (all modulo 2^64).
  const uint64_t epoch_delta = uint64_t{1} << (8 * packet_number_length);
  const uint64_t expected = last_packet_number_ + 1;
  // Clears the low bits that the wire value supplies: with a one-byte number and 0x1FE as the last
  // packet, the epoch is 0x100.
  const uint64_t epoch = last_packet_number_ & ~(epoch_delta - 1);
  // Example with one byte, last packet 254 and wire value 2: 255 is expected, the current epoch
  // gives 2 and the next gives 258. At distance 3, 258 beats 2 at distance 253.
  const uint64_t current = epoch + packet_number;
  // In epoch 0 this wraps to a number near 2^64, far from |expected|, so it loses to the other
  // candidates.
  const uint64_t previous = epoch - epoch_delta + packet_number;
  const uint64_t next = epoch + epoch_delta + packet_number;
  // A tie between previous and next goes to next; a tie between current
  // and the winner goes to the winner.
  return ClosestTo(expected, current, ClosestTo(expected, previous, next));
}

// Tries the current key and then the alternative on the same ciphertext, writing to the same
// |buffer|. When both fail it only logs and returns false; ProcessDataPacket raises the error.
bool QuicFramer::DecryptPayload(QuicDataReader* encrypted_reader, const QuicPacketHeader& header,
                                const QuicEncryptedPacket& packet, char* buffer,
                                size_t buffer_length, size_t* decrypted_length) {
  CHECK(decrypter_.get() != nullptr);
  // Everything the reader has consumed is the header: the associated data.
  const size_t header_length = packet.length() - encrypted_reader->BytesRemaining();
  DCHECK_EQ(header_length, GetStartOfEncryptedData(header.public_header.connection_id_length,
                                                   header.public_header.version_flag,
                                                   header.public_header.packet_number_length));
  const std::string_view associated_data(packet.data(), header_length);
  // This empties the reader, so the header length has to be worked out from BytesRemaining first.
  const std::string_view encrypted = encrypted_reader->ReadRemainingPayload();

  if (decrypter_->DecryptPacket(header.packet_number, associated_data, encrypted, buffer,
                                decrypted_length, buffer_length)) {
    visitor_->OnDecryptedPacket(decrypter_level_, false);
    return true;
  }
  if (alternative_decrypter_ != nullptr &&
      alternative_decrypter_->DecryptPacket(header.packet_number, associated_data, encrypted,
                                            buffer, decrypted_length, buffer_length)) {
    // Reported before the keys change places, while alternative_decrypter_level_ still belongs to
    // the key that worked.
    visitor_->OnDecryptedPacket(alternative_decrypter_level_, true);
    if (alternative_decrypter_latch_) {
      // The renewed key is in use: the old one goes.
      decrypter_ = std::move(alternative_decrypter_);
      // The move has left the alternative null, so later packets are tried with this key alone
      // until another alternative is set.
      decrypter_level_ = alternative_decrypter_level_;
      alternative_decrypter_level_ = ENCRYPTION_NONE;
    } else {
      // Try the key that just worked first next time.
      std::swap(decrypter_, alternative_decrypter_);
      // The level has to travel with its key; otherwise OnDecryptedPacket would report the wrong
      // one for the next packet.
      std::swap(decrypter_level_, alternative_decrypter_level_);
    }
    return true;
  }
  LOG(WARNING) << "ENDPOINT:" << (perspective_ == IS_CLIENT ? "Client: " : "Server: ")
               << " DecryptPacket failed for packet_number:" << header.packet_number
               << " connectionId=" << header.public_header.connection_id
               << " len=" << packet.length();
  return false;
}

}  // namespace net
