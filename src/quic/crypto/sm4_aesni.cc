// SM4 on SSE registers with AES-NI and SSSE3; this file alone is compiled
// with -maes -mssse3, and only called once the CPU is known to have them.
#include <immintrin.h>

#include "quic/crypto/sm4_lanes.h"
#include "quic/crypto/sm4_lanes_impl.h"

namespace net {
namespace {

// The register policy that Sm4Lanes<V128> computes with. R is 16 bytes, so kRegBlocks is 1, a set
// of four registers is 4 blocks, and the main loop takes 8 blocks a pass.
struct V128 {
  using R = __m128i;
  // The unaligned form, since callers pass plain byte pointers with no alignment promise.
  static R Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const R*>(p)); }
  static void Store(uint8_t* p, R v) { _mm_storeu_si128(reinterpret_cast<R*>(p), v); }
  static R Table(const uint8_t* t) { return Load(t); }
  static R Set1(uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }
  static R Xor(R a, R b) { return _mm_xor_si128(a, b); }
  static R And(R a, R b) { return _mm_and_si128(a, b); }
  static R Shuffle(R v, R index) { return _mm_shuffle_epi8(v, index); }
  // SSE has no byte shift, so bits cross between the bytes of a 16-bit lane: 0xABCD becomes
  // 0x0ABC. Affine's nibble mask then leaves 0x0A and 0x0C, the two high nibbles.
  static R Shr16By4(R v) { return _mm_srli_epi16(v, 4); }
  template <int n>
  static R Shl32(R v) { return _mm_slli_epi32(v, n); }
  template <int n>
  static R Shr32(R v) { return _mm_srli_epi32(v, n); }
  static R AesEncLastZeroKey(R v) { return _mm_aesenclast_si128(v, _mm_setzero_si128()); }
  static R UnpackLo32(R a, R b) { return _mm_unpacklo_epi32(a, b); }
  static R UnpackHi32(R a, R b) { return _mm_unpackhi_epi32(a, b); }
  static R UnpackLo64(R a, R b) { return _mm_unpacklo_epi64(a, b); }
  static R UnpackHi64(R a, R b) { return _mm_unpackhi_epi64(a, b); }
};

}  // namespace

void Sm4EncryptLanesAesNi(const uint32_t rk[32], const uint8_t* in, uint8_t* out, size_t blocks,
                          const uint8_t* xor_in) {
  // For example, 12 blocks run as one pass of 8, then 4 through the padded local buffer.
  Sm4Lanes<V128>().EncryptBlocks(rk, in, out, blocks, xor_in);
}

void Sm4SboxLanesAesNi(const uint8_t in[16], uint8_t out[16]) {
  Sm4Lanes<V128>().SboxOnly(in, out);
}

}  // namespace net
