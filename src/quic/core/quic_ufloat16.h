// The 16-bit unsigned float of ACK frames, for microsecond counts:
//
//   15      11 10          0
//  +----------+-------------+
//  | exponent |  mantissa   |
//  +----------+-------------+
//
// Exponents 0 and 1 hold the value itself (values below 4096 are exact);
// exponent e >= 2 means (0x800 + mantissa) << (e - 1). The largest value,
// 0xFFFF, is 0x3FFC0000000. Encoding truncates, it never rounds up.
#ifndef NET_QUIC_QUIC_UFLOAT16_H_
#define NET_QUIC_QUIC_UFLOAT16_H_

#include <cstdint>

namespace net {

constexpr uint64_t kUFloat16MaxValue = 0x3FFC0000000;

uint16_t UFloat16Encode(uint64_t value);
uint64_t UFloat16Decode(uint16_t value);

}  // namespace net

#endif  // NET_QUIC_QUIC_UFLOAT16_H_
