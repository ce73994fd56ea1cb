// Static helpers shared by the QUIC code: tag and enumeration names, the
// hex dump of log lines and the mutual-tag search of negotiation.
#ifndef NET_QUIC_QUIC_UTILS_H_
#define NET_QUIC_QUIC_UTILS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quic/core/quic_protocol.h"
#include "quic/core/quic_tag.h"

namespace net {

class QuicUtils {
 public:
  enum Priority {
    LOCAL_PRIORITY = 0,
    PEER_PRIORITY = 1,
  };

  // The low 64 bits little-endian, then the low 32 bits of the high half:
  // 12 bytes written to |out|.
  static void SerializeUint128Short(unsigned __int128 v, uint8_t* out);

  // Four characters, a 0x00/0xFF fourth byte shown as a space; a tag with any
  // other unprintable byte prints as its unsigned decimal value.
  static std::string TagToString(QuicTag tag);

  // Rows of 16 bytes: "0x%04x:  ", hex pairs, the printable characters.
  static std::string StringToHexASCIIDump(std::string_view in_buffer);
  static std::string StringToHexASCIIDump(const char* data, size_t length) {
    return StringToHexASCIIDump(std::string_view(data, length));
  }

  // Finds the first tag common to both lists, walking ours (LOCAL_PRIORITY)
  // or theirs (PEER_PRIORITY) in order. |out_index|, when given, is always
  // the match's index in |their_tags|. Outputs are untouched on false.
  static bool FindMutualTag(const QuicTagVector& our_tags, const QuicTag* their_tags,
                            size_t num_their_tags, Priority priority, QuicTag* out_result,
                            size_t* out_index);

  // The highest stream priority (the crypto stream's).
  static uint32_t HighestPriority() { return 0; }

  static const char* ErrorToString(QuicErrorCode error);
  static const char* StreamErrorToString(QuicRstStreamErrorCode error);
  static const char* EncryptionLevelToString(EncryptionLevel level);
  static const char* TransmissionTypeToString(TransmissionType type);
};

}  // namespace net

#endif  // NET_QUIC_QUIC_UTILS_H_
