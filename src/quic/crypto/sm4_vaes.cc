// SM4 on 256-bit registers with VAES and AVX2; this file alone is compiled
// with -mavx2 -mvaes -maes, and only called once the CPU is known to have
// them. PSHUFB and the unpacks work within 128-bit lanes, which the
// algorithm allows: each lane carries its own four blocks.
#include <immintrin.h>

#include "quic/crypto/sm4_lanes.h"
#include "quic/crypto/sm4_lanes_impl.h"

namespace net {
namespace {

struct V256 {
  using R = __m256i;
  static R Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const R*>(p)); }
  static void Store(uint8_t* p, R v) { _mm256_storeu_si256(reinterpret_cast<R*>(p), v); }
  // A 16-byte table in both lanes.
  static R Table(const uint8_t* t) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
  }
  static R Set1(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
  static R Xor(R a, R b) { return _mm256_xor_si256(a, b); }
  static R And(R a, R b) { return _mm256_and_si256(a, b); }
  static R Shuffle(R v, R index) { return _mm256_shuffle_epi8(v, index); }
  static R Shr16By4(R v) { return _mm256_srli_epi16(v, 4); }
  template <int n>
  static R Shl32(R v) { return _mm256_slli_epi32(v, n); }
  template <int n>
  static R Shr32(R v) { return _mm256_srli_epi32(v, n); }
  static R AesEncLastZeroKey(R v) { return _mm256_aesenclast_epi128(v, _mm256_setzero_si256()); }
  static R UnpackLo32(R a, R b) { return _mm256_unpacklo_epi32(a, b); }
  static R UnpackHi32(R a, R b) { return _mm256_unpackhi_epi32(a, b); }
  static R UnpackLo64(R a, R b) { return _mm256_unpacklo_epi64(a, b); }
  static R UnpackHi64(R a, R b) { return _mm256_unpackhi_epi64(a, b); }
};

}  // namespace

void Sm4EncryptLanesVaes(const uint32_t rk[32], const uint8_t* in, uint8_t* out, size_t blocks,
                         const uint8_t* xor_in) {
  Sm4Lanes<V256>().EncryptBlocks(rk, in, out, blocks, xor_in);
}

void Sm4SboxLanesVaes(const uint8_t in[32], uint8_t out[32]) {
  Sm4Lanes<V256>().SboxOnly(in, out);
}

}  // namespace net
