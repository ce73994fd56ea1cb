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
#include "quic/core/quic_data_reader.h"
#include "quic/core/quic_data_writer.h"
#include "quic/core/quic_framer.h"

namespace net {

namespace {

constexpr uint8_t kVersionNegotiationFlags = 0x01 | 0x0C;
constexpr uint8_t kPublicResetFlags = 0x02 | 0x0C;
// Flags byte and the 8-byte connection id.
constexpr size_t kPublicPacketHeaderSize = 9;

}  // namespace

bool QuicFramer::ProcessVersionNegotiationPacket(QuicDataReader* reader,
                                                 const QuicPacketPublicHeader& public_header) {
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

bool QuicFramer::ProcessPublicResetPacket(QuicDataReader* /*reader*/,
                                          const QuicPacketPublicHeader& /*public_header*/) {
  // Interim: the handshake message parser is not in the tree yet.
  set_detailed_error("Public reset parsing is not available in this build.");
  return RaiseError(QUIC_INVALID_PUBLIC_RST_PACKET);
}

// static
QuicEncryptedPacket* QuicFramer::BuildVersionNegotiationPacket(
    const QuicPacketPublicHeader& header, const QuicVersionVector& supported_versions) {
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
  return new QuicEncryptedPacket(buffer.release(), length, true);
}

// static
QuicEncryptedPacket* QuicFramer::BuildPublicResetPacket(const QuicPublicResetPacket& packet) {
  CHECK(packet.public_header.reset_flag);
  // Interim: the handshake message serializer is not in the tree yet.
  LOG(ERROR) << "Public reset building is not available in this build.";
  return nullptr;
}

QuicPacket* QuicFramer::BuildFecPacket(const QuicPacketHeader& header, const QuicFecData& fec) {
  const size_t length = GetPacketHeaderSize(header) + fec.redundancy.size();
  std::unique_ptr<char[]> buffer(new char[length]);
  QuicDataWriter writer(length, buffer.get());
  if (!AppendPacketHeader(header, &writer)) {
    LOG(ERROR) << "AppendPacketHeader failed";
    return nullptr;
  }
  if (!writer.WriteBytes(fec.redundancy.data(), fec.redundancy.size())) {
    LOG(ERROR) << "Failed to add FEC";
    return nullptr;
  }
  return new QuicPacket(buffer.release(), length, true, header.public_header.connection_id_length,
                        header.public_header.version_flag,
                        header.public_header.packet_number_length);
}

}  // namespace net
