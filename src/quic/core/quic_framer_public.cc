// QuicFramer: the packets that bypass the frame layer.
//
//   version negotiation: 0x0D | connection id (8) | version tag (4) ...
//   public reset:        0x0E | connection id (8) | PRST handshake message
//                        with RNON (8), RSEQ (8) and, optionally, CADR
//   FEC packet:          a data packet with private flag 0x04 whose payload
//                        is the group's redundancy
#include <memory>
#include <string>

#include "base/logging.h"
#include "quic/core/crypto_framer.h"
#include "quic/core/crypto_handshake_message.h"
#include "quic/core/quic_data_reader.h"
#include "quic/core/quic_data_writer.h"
#include "quic/core/quic_framer.h"
#include "quic/core/quic_socket_address_coder.h"

namespace net {

namespace {

constexpr uint8_t kVersionNegotiationFlags = 0x01 | 0x0C;
constexpr uint8_t kPublicResetFlags = 0x02 | 0x0C;
// Flags byte and the 8-byte connection id.
constexpr size_t kPublicPacketHeaderSize = 9;

// Emits the least significant byte first by shifting, so the result does not depend on the host's
// byte order: 0x0102 becomes 02 01 followed by six zero bytes. The string holds raw bytes,
// embedded zeros included, and is 8 long even for the value 0.
std::string Uint64Bytes(uint64_t value) {
  std::string bytes(8, '\0');
  for (size_t i = 0; i < 8; ++i) {
    bytes[i] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
  return bytes;
}

}  // namespace

// The do/while needs at least one tag, so an empty list is an error. So is a remainder that is not
// a multiple of 4: with 10 bytes left, two tags are read and the third read fails. The visitor
// hears nothing unless the whole list was read.
bool QuicFramer::ProcessVersionNegotiationPacket(QuicDataReader* reader,
                                                 const QuicPacketPublicHeader& public_header) {
  // A copy, because the versions are appended to it and the caller's header is const.
  QuicPacketPublicHeader header = public_header;
  // The list is bounded by the datagram: one entry per 4 bytes.
  do {
    uint32_t version_tag = 0;
    if (!reader->ReadUInt32(&version_tag)) {
      set_detailed_error("Unable to read supported version in negotiation.");
      return RaiseError(QUIC_INVALID_VERSION_NEGOTIATION_PACKET);
    }
    header.versions.push_back(QuicTagToQuicVersion(version_tag));
  } while (!reader->IsDoneReading());
  visitor_->OnVersionNegotiationPacket(header);
  return true;
}

// Treats the rest of the datagram as one handshake message and fills the packet field by field.
// The tag, RNON and RSEQ are mandatory, and the first failure ends processing before the visitor
// is called, so it never receives a half-filled packet.
bool QuicFramer::ProcessPublicResetPacket(QuicDataReader* reader,
                                          const QuicPacketPublicHeader& public_header) {
  QuicPublicResetPacket packet(public_header);
  const std::string_view message_bytes = reader->ReadRemainingPayload();
  const std::unique_ptr<CryptoHandshakeMessage> reset = CryptoFramer::ParseMessage(message_bytes);
  if (reset == nullptr) {
    set_detailed_error("Unable to read reset message.");
    return RaiseError(QUIC_INVALID_PUBLIC_RST_PACKET);
  }
  if (reset->Tag() != kPRST) {
    set_detailed_error("Incorrect message tag.");
    return RaiseError(QUIC_INVALID_PUBLIC_RST_PACKET);
  }
  if (reset->GetUint64(kRNON, &packet.nonce_proof) != QUIC_NO_ERROR) {
    set_detailed_error("Unable to read nonce proof.");
    return RaiseError(QUIC_INVALID_PUBLIC_RST_PACKET);
  }
  if (reset->GetUint64(kRSEQ, &packet.rejected_packet_number) != QUIC_NO_ERROR) {
    set_detailed_error("Unable to read rejected packet number.");
    return RaiseError(QUIC_INVALID_PUBLIC_RST_PACKET);
  }
  // The client address is a courtesy: one that does not decode is dropped.
  std::string_view address;
  // When CADR is absent or does not decode, client_address keeps the value it was constructed with
  // and the reset is still delivered.
  if (reset->GetStringPiece(kCADR, &address)) {
    QuicSocketAddressCoder address_coder;
    if (address_coder.Decode(address.data(), address.size())) {
      packet.client_address = IPEndPoint(address_coder.ip(), address_coder.port());
    }
  }
  visitor_->OnPublicResetPacket(packet);
  return true;
}

// static
QuicEncryptedPacket* QuicFramer::BuildVersionNegotiationPacket(
    const QuicPacketPublicHeader& header, const QuicVersionVector& supported_versions) {
  // The buffer is sized exactly from the list: two versions give 9 + 4 * 2 = 17 bytes. Adding a
  // field to the packet means changing this sum too, or the writer runs out of room and the build
  // returns null.
  CHECK(header.version_flag);
  const size_t length = kPublicPacketHeaderSize + 4 * supported_versions.size();
  std::unique_ptr<char[]> buffer(new char[length]);
  QuicDataWriter writer(length, buffer.get());
  // Always the full connection id, whatever the header's length says.
  if (!writer.WriteUInt8(kVersionNegotiationFlags) || !writer.WriteUInt64(header.connection_id)) {
    return nullptr;
  }
  for (QuicVersion version : supported_versions) {
    // An unknown version goes out as tag 0.
    if (!writer.WriteUInt32(QuicVersionToQuicTag(version))) return nullptr;
  }
  // release() hands the buffer to the packet, whose last argument makes it the owner. The caller
  // owns the returned packet.
  return new QuicEncryptedPacket(buffer.release(), length, true);
}

// static
QuicEncryptedPacket* QuicFramer::BuildPublicResetPacket(const QuicPublicResetPacket& packet) {
  CHECK(packet.public_header.reset_flag);
  CryptoHandshakeMessage reset;
  reset.SetTag(kPRST);
  // Both numbers travel as 8-byte strings, the form ProcessPublicResetPacket reads back with
  // GetUint64.
  reset.SetStringPiece(kRNON, Uint64Bytes(packet.nonce_proof));
  reset.SetStringPiece(kRSEQ, Uint64Bytes(packet.rejected_packet_number));
  // An unset address just leaves CADR out. One that is set but cannot be encoded fails the whole
  // build, unlike on the receiving side, where a bad address is ignored.
  if (!packet.client_address.address().empty()) {
    QuicSocketAddressCoder address_coder(packet.client_address);
    const std::string serialized_address = address_coder.Encode();
    if (serialized_address.empty()) return nullptr;
    reset.SetStringPiece(kCADR, serialized_address);
  }
  // Serialized before the buffer is allocated, because the message length decides the packet
  // length.
  const std::unique_ptr<QuicData> message = CryptoFramer::SerializeMessage(reset);
  if (message == nullptr) return nullptr;

  const size_t length = kPublicPacketHeaderSize + message->length();
  std::unique_ptr<char[]> buffer(new char[length]);
  QuicDataWriter writer(length, buffer.get());
  if (!writer.WriteUInt8(kPublicResetFlags) ||
      !writer.WriteUInt64(packet.public_header.connection_id) ||
      !writer.WriteBytes(message->data(), message->length())) {
    return nullptr;
  }
  return new QuicEncryptedPacket(buffer.release(), length, true);
}

// Returns a plaintext packet that the caller owns and still has to encrypt. The fec flag and group
// number come from the header as passed in; fec.fec_group is not written.
QuicPacket* QuicFramer::BuildFecPacket(const QuicPacketHeader& header, const QuicFecData& fec) {
  const size_t length = GetPacketHeaderSize(header) + fec.redundancy.size();
  std::unique_ptr<char[]> buffer(new char[length]);
  QuicDataWriter writer(length, buffer.get());
  if (!AppendPacketHeader(header, &writer)) {
    LOG(ERROR) << "AppendPacketHeader failed";
    return nullptr;
  }
  // The space left for the redundancy is what GetPacketHeaderSize predicted. If AppendPacketHeader
  // wrote more than that, this write fails.
  if (!writer.WriteBytes(fec.redundancy.data(), fec.redundancy.size())) {
    LOG(ERROR) << "Failed to add FEC";
    return nullptr;
  }
  return new QuicPacket(buffer.release(), length, true, header.public_header.connection_id_length,
                        header.public_header.version_flag,
                        header.public_header.packet_number_length);
}

}  // namespace net
