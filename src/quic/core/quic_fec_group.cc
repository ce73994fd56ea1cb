/*
 * Keeps a running XOR of a packet group's payloads and rebuilds one missing payload from it.
 * Update feeds in data packets and UpdateFec the FEC packet, in either order; the protected range
 * is unknown until UpdateFec succeeds. The set of received numbers is then compared with that
 * range to tell whether nothing, one packet or more is missing. Once CanRevive holds, the parity
 * buffer itself is the missing payload, and Revive copies it out.
 */
#include "quic/core/quic_fec_group.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/logging.h"

namespace net {

QuicFecGroup::QuicFecGroup() { memset(payload_parity_, 0, sizeof(payload_parity_)); }

QuicFecGroup::~QuicFecGroup() = default;

bool QuicFecGroup::Update(EncryptionLevel encryption_level, const QuicPacketHeader& header,
                          std::string_view decrypted_payload) {
  const QuicPacketNumber packet_number = header.packet_number;
  // A second XOR of the same payload would cancel the first one out of the parity.
  if (received_packets_.count(packet_number) != 0) return false;
  if (min_protected_packet_ != 0 && max_protected_packet_ != 0 &&
      (packet_number < min_protected_packet_ || packet_number > max_protected_packet_)) {
    LOG(ERROR) << "FEC group does not cover received packet: " << packet_number;
    return false;
  }
  if (!UpdateParity(decrypted_payload)) return false;
  // Recorded only after the parity has accepted the payload, so a refused packet is not counted as
  // received.
  received_packets_.insert(packet_number);
  // The member starts at NUM_ENCRYPTION_LEVELS, above the real levels, so the first payload's
  // level replaces it.
  effective_encryption_level_ = std::min(effective_encryption_level_, encryption_level);
  return true;
}

bool QuicFecGroup::UpdateFec(EncryptionLevel encryption_level, QuicPacketNumber fec_packet_number,
                             const QuicFecData& fec) {
  // A nonzero minimum means the group already has its FEC packet; a second one would spoil the
  // parity.
  if (min_protected_packet_ != 0) return false;
  for (QuicPacketNumber received : received_packets_) {
    if (received < fec.fec_group || received >= fec_packet_number) {
      LOG(ERROR) << "FEC group does not cover received packet: " << received;
      return false;
    }
  }
  if (!UpdateParity(fec.redundancy)) return false;
  min_protected_packet_ = fec.fec_group;
  max_protected_packet_ = fec_packet_number - 1;
  effective_encryption_level_ = std::min(effective_encryption_level_, encryption_level);
  return true;
}

// Example: FEC packet 14 for group 10 protects 10 to 13. With three of them received, 10 + 3 == 13
// and one is missing.
bool QuicFecGroup::CanRevive() const {
  return min_protected_packet_ != 0 &&
         min_protected_packet_ + received_packets_.size() == max_protected_packet_;
}

bool QuicFecGroup::IsFinished() const { return NumMissingPackets() == 0; }

QuicPacketCount QuicFecGroup::NumMissingPackets() const {
  if (min_protected_packet_ == 0) return std::numeric_limits<QuicPacketCount>::max();
  // Every received number lies inside the protected range (Update and
  // UpdateFec refuse others), so this never goes below zero.
  const QuicPacketCount protected_packets =
      max_protected_packet_ >= min_protected_packet_
          ? max_protected_packet_ - min_protected_packet_ + 1
          : 0;
  return protected_packets > received_packets_.size() ? protected_packets - received_packets_.size()
                                                      : 0;
}

size_t QuicFecGroup::Revive(QuicPacketHeader* header, char* decrypted_payload,
                            size_t decrypted_payload_length) {
  if (!CanRevive()) return 0;
  // The first hole; the walk is as long as the received set plus one.
  QuicPacketNumber missing = min_protected_packet_;
  for (QuicPacketNumber received : received_packets_) {
    if (received != missing) break;
    ++missing;
  }
  // Too small an output buffer leaves the group unchanged, so the call can be repeated with a
  // larger one.
  if (decrypted_payload_length < payload_parity_len_) return 0;
  memcpy(decrypted_payload, payload_parity_, payload_parity_len_);
  header->packet_number = missing;
  header->entropy_flag = false;
  // From here the group counts as finished, and Update refuses the real packet as a duplicate if
  // it still arrives.
  received_packets_.insert(missing);
  return payload_parity_len_;
}

bool QuicFecGroup::ProtectsPacketsBefore(QuicPacketNumber packet_number) const {
  if (max_protected_packet_ != 0) return max_protected_packet_ < packet_number;
  // A group holding nothing protects nothing yet.
  if (received_packets_.empty()) return false;
  // Without the FEC packet the end of the range is unknown, so the lowest received number is
  // compared.
  return *received_packets_.begin() < packet_number;
}

bool QuicFecGroup::UpdateParity(std::string_view payload) {
  if (payload.size() > kMaxPacketSize) {
    LOG(ERROR) << "Illegal payload size: " << payload.size();
    return false;
  }
  payload_parity_len_ = std::max(payload_parity_len_, payload.size());
  if (received_packets_.empty() && min_protected_packet_ == 0) {
    // The first payload is the parity, zero-padded.
    memcpy(payload_parity_, payload.data(), payload.size());
    memset(payload_parity_ + payload.size(), 0, kMaxPacketSize - payload.size());
    return true;
  }
  // Bytes past a shorter payload stay as they are, which equals XOR with zero padding. Example:
  // 0x5A and 0x3C give 0x66, and 0x66 ^ 0x3C gives back 0x5A.
  XorBuffers(payload.data(), payload.size(), payload_parity_);
  return true;
}

// static
void QuicFecGroup::XorBuffers(const char* input, size_t size, char* output) {
  // 32 bytes at a time through memcpy, never through misaligned casts.
  size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    uint64_t in[4];
    uint64_t out[4];
    memcpy(in, input + i, sizeof(in));
    memcpy(out, output + i, sizeof(out));
    for (int j = 0; j < 4; ++j) out[j] ^= in[j];
    memcpy(output + i, out, sizeof(out));
  }
  for (; i < size; ++i) output[i] ^= input[i];
}

}  // namespace net
