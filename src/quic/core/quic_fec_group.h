// QuicFecGroup: one group of FEC-protected packets. Their protected payloads
// are XORed, each padded with zeros to kMaxPacketSize, into one parity
// buffer, so one lost packet of the group can be rebuilt from the others and
// the group's FEC packet. The receiving connection keeps a few groups; the
// packet creator keeps the one it is filling.
#ifndef NET_QUIC_QUIC_FEC_GROUP_H_
#define NET_QUIC_QUIC_FEC_GROUP_H_

#include <cstddef>
#include <set>
#include <string_view>

#include "quic/core/quic_protocol.h"

namespace net {

class QuicFecGroup {
 public:
  QuicFecGroup();
  QuicFecGroup(const QuicFecGroup&) = delete;
  QuicFecGroup& operator=(const QuicFecGroup&) = delete;
  ~QuicFecGroup();

  // A data packet of the group. False for a duplicate, a packet outside the
  // group's known range or a payload over kMaxPacketSize; a refused call
  // leaves the group as it was.
  bool Update(EncryptionLevel encryption_level, const QuicPacketHeader& header,
              std::string_view decrypted_payload);
  // The group's FEC packet, numbered |fec_packet_number|; it protects
  // fec.fec_group .. fec_packet_number - 1.
  bool UpdateFec(EncryptionLevel encryption_level, QuicPacketNumber fec_packet_number,
                 const QuicFecData& fec);

  // Exactly one protected packet is missing.
  bool CanRevive() const;
  // None is missing.
  bool IsFinished() const;
  // Rebuilds the missing packet: its number goes into |header| (entropy
  // flag false, as the lost packet's is unknown) and its payload into
  // |decrypted_payload|. The payload may end in zeros when the lost packet
  // was shorter than the longest one. Returns the payload length, or 0.
  size_t Revive(QuicPacketHeader* header, char* decrypted_payload,
                size_t decrypted_payload_length);

  // Whether every packet the group protects is below |packet_number|.
  bool ProtectsPacketsBefore(QuicPacketNumber packet_number) const;

  // The largest count when the FEC packet has not been seen yet.
  QuicPacketCount NumMissingPackets() const;
  QuicPacketCount NumReceivedPackets() const { return received_packets_.size(); }
  QuicPacketNumber min_protected_packet() const { return min_protected_packet_; }
  std::string_view payload_parity() const {
    return std::string_view(payload_parity_, payload_parity_len_);
  }
  // The lowest level of any payload fed in.
  EncryptionLevel effective_encryption_level() const { return effective_encryption_level_; }

  // output[i] ^= input[i] for i < size.
  static void XorBuffers(const char* input, size_t size, char* output);

 private:
  bool UpdateParity(std::string_view payload);

  std::set<QuicPacketNumber> received_packets_;
  // 0 until the FEC packet is seen.
  QuicPacketNumber min_protected_packet_ = 0;
  QuicPacketNumber max_protected_packet_ = 0;
  // The longest payload fed in.
  size_t payload_parity_len_ = 0;
  EncryptionLevel effective_encryption_level_ = NUM_ENCRYPTION_LEVELS;
  char payload_parity_[kMaxPacketSize];
};

}  // namespace net

#endif  // NET_QUIC_QUIC_FEC_GROUP_H_
