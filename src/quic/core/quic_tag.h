// Four-character tags as little-endian 32-bit values: "CHLO" is
// 'C' | 'H' << 8 | 'L' << 16 | 'O' << 24.
#ifndef NET_QUIC_QUIC_TAG_H_
#define NET_QUIC_QUIC_TAG_H_

#include <algorithm>
#include <cstdint>
#include <vector>

namespace net {

using QuicTag = uint32_t;
using QuicTagVector = std::vector<QuicTag>;

constexpr QuicTag MakeQuicTag(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
         static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

inline bool ContainsQuicTag(const QuicTagVector& tag_vector, QuicTag tag) {
  return std::find(tag_vector.begin(), tag_vector.end(), tag) != tag_vector.end();
}

}  // namespace net

#endif  // NET_QUIC_QUIC_TAG_H_
