// The 32-bit word helpers of the SM3 and SM4 code: big-endian loads and
// stores and left rotation.
#ifndef NET_QUIC_CRYPTO_WORD32_H_
#define NET_QUIC_CRYPTO_WORD32_H_

#include <cstdint>

namespace net {

// Any |n|, 0 included (the mask keeps the right shift below 32).
constexpr uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> ((32 - n) & 31)); }

inline uint32_t LoadBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace net

#endif  // NET_QUIC_CRYPTO_WORD32_H_
