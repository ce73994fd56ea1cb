/*
 * Converts between 64-bit counts and the 16-bit float by plain arithmetic on the packed form, with
 * no table.
 */
#include "quic/core/quic_ufloat16.h"

namespace net {

namespace {
constexpr int kMantissaBits = 11;
constexpr uint64_t kMantissaEffectiveBits = kMantissaBits + 1;  // with the implicit one
}  // namespace

uint16_t UFloat16Encode(uint64_t value) {
  if (value < (uint64_t{1} << kMantissaEffectiveBits)) return static_cast<uint16_t>(value);
  if (value >= kUFloat16MaxValue) return 0xFFFF;
  // Find the exponent by halving steps, leaving 2048 <= value < 4096.
  uint16_t exponent = 0;
  // Steps of 16, 8, 4, 2 and 1 build the exponent bit by bit. For 4097 only the last applies:
  // exponent 1, value 2048, result 2048 + 2048 = 4096, which decodes to 4096.
  for (uint16_t offset = 16; offset > 0; offset /= 2) {
    if (value >= (uint64_t{1} << (kMantissaBits + offset))) {
      exponent = static_cast<uint16_t>(exponent + offset);
      value >>= offset;
    }
  }
  // exponent * 2048 + value == ((exponent + 1) << 11) | (value - 2048).
  return static_cast<uint16_t>(value + (static_cast<uint64_t>(exponent) << kMantissaBits));
}

uint64_t UFloat16Decode(uint16_t value) {
  uint64_t result = value;
  if (result < (uint64_t{1} << kMantissaEffectiveBits)) return result;
  // 0xFFFF gives exponent 30 and then 4095 << 30, which is kUFloat16MaxValue.
  const uint16_t exponent = static_cast<uint16_t>((value >> kMantissaBits) - 1);
  result -= static_cast<uint64_t>(exponent) << kMantissaBits;
  return result << exponent;
}

}  // namespace net
