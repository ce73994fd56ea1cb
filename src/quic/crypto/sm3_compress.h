// The SM3 compression function, shared by the portable build (sm3.cc) and
// the BMI1/BMI2 one (sm3_bmi.cc, where RORX and ANDN save the moves of
// plain rotates). Include it only from those: everything here has internal
// linkage, its own helpers included, so no out-of-line copy compiled for
// BMI can stand in for another unit's.
#ifndef NET_QUIC_CRYPTO_SM3_COMPRESS_H_
#define NET_QUIC_CRYPTO_SM3_COMPRESS_H_

#include <cstddef>
#include <cstdint>

namespace net {
namespace {

constexpr uint32_t Rotl32(uint32_t x, int n) { return (x << n) | (x >> ((32 - n) & 31)); }

inline uint32_t LoadBigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline uint32_t P0(uint32_t x) { return x ^ Rotl32(x, 9) ^ Rotl32(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ Rotl32(x, 15) ^ Rotl32(x, 23); }

// T_j <<< j, precomputed for the 64 rounds.
struct RoundConstants {
  uint32_t t[64];
  constexpr RoundConstants() : t() {
    for (int j = 0; j < 64; ++j) {
      uint32_t base = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
      int n = j % 32;
      t[j] = n == 0 ? base : (base << n) | (base >> (32 - n));
    }
  }
};
constexpr RoundConstants kT;

// One round, written so that the eight working words rotate through the
// macro arguments instead of being moved: after the round the new A is in D,
// the new E in H, and the caller passes (D, A, B, C, H, E, F, G) next.
// The sums are grouped so that the terms known early (D + W'j, H + Wj, the
// round constant) are added off the A -> SS1 -> E dependency chain.
#define SM3_ROUND(A, B, C, D, E, F, G, H, j, FF, GG)           \
  do {                                                          \
    uint32_t a12 = Rotl32(A, 12);                                 \
    uint32_t ss1 = Rotl32((a12 + kT.t[j]) + E, 7);                \
    uint32_t ss2 = ss1 ^ a12;                                   \
    D = (D + (w[j] ^ w[(j) + 4]) + FF(A, B, C)) + ss2;          \
    H = (H + w[j] + GG(E, F, G)) + ss1;                         \
    B = Rotl32(B, 9);                                             \
    F = Rotl32(F, 19);                                            \
    H = P0(H);                                                  \
  } while (0)

#define FF0(x, y, z) ((x) ^ (y) ^ (z))
#define GG0(x, y, z) ((x) ^ (y) ^ (z))
#define FF1(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))

// Expands W[j] for j >= 16 just before it is first needed (round j - 4).
#define SM3_EXPAND(j)                                                          \
  w[j] = P1(w[(j) - 16] ^ w[(j) - 9] ^ Rotl32(w[(j) - 3], 15)) ^ Rotl32(w[(j) - 13], 7) ^ \
         w[(j) - 6]

#define SM3_ROUNDS4_0(j)                                \
  SM3_ROUND(a, b, c, d, e, f, g, h, j, FF0, GG0);       \
  SM3_ROUND(d, a, b, c, h, e, f, g, (j) + 1, FF0, GG0); \
  SM3_ROUND(c, d, a, b, g, h, e, f, (j) + 2, FF0, GG0); \
  SM3_ROUND(b, c, d, a, f, g, h, e, (j) + 3, FF0, GG0)

#define SM3_ROUNDS4_1(j)                                \
  SM3_ROUND(a, b, c, d, e, f, g, h, j, FF1, GG1);       \
  SM3_ROUND(d, a, b, c, h, e, f, g, (j) + 1, FF1, GG1); \
  SM3_ROUND(c, d, a, b, g, h, e, f, (j) + 2, FF1, GG1); \
  SM3_ROUND(b, c, d, a, f, g, h, e, (j) + 3, FF1, GG1)

#define SM3_EXPAND4(j) \
  SM3_EXPAND(j);       \
  SM3_EXPAND((j) + 1); \
  SM3_EXPAND((j) + 2); \
  SM3_EXPAND((j) + 3)

void Compress(uint32_t v[8], const uint8_t* block) {
  uint32_t w[68];
  for (int j = 0; j < 16; ++j) w[j] = LoadBigEndian32(block + 4 * j);
  uint32_t a = v[0], b = v[1], c = v[2], d = v[3];
  uint32_t e = v[4], f = v[5], g = v[6], h = v[7];
  // Fully unrolled so that the round constants and indices are immediates.
  SM3_ROUNDS4_0(0);
  SM3_ROUNDS4_0(4);
  SM3_ROUNDS4_0(8);
  SM3_EXPAND4(16);
  SM3_ROUNDS4_0(12);
  SM3_EXPAND4(20);
  SM3_ROUNDS4_1(16);
  SM3_EXPAND4(24);
  SM3_ROUNDS4_1(20);
  SM3_EXPAND4(28);
  SM3_ROUNDS4_1(24);
  SM3_EXPAND4(32);
  SM3_ROUNDS4_1(28);
  SM3_EXPAND4(36);
  SM3_ROUNDS4_1(32);
  SM3_EXPAND4(40);
  SM3_ROUNDS4_1(36);
  SM3_EXPAND4(44);
  SM3_ROUNDS4_1(40);
  SM3_EXPAND4(48);
  SM3_ROUNDS4_1(44);
  SM3_EXPAND4(52);
  SM3_ROUNDS4_1(48);
  SM3_EXPAND4(56);
  SM3_ROUNDS4_1(52);
  SM3_EXPAND4(60);
  SM3_ROUNDS4_1(56);
  SM3_EXPAND4(64);
  SM3_ROUNDS4_1(60);
  v[0] ^= a; v[1] ^= b; v[2] ^= c; v[3] ^= d;
  v[4] ^= e; v[5] ^= f; v[6] ^= g; v[7] ^= h;
}

void CompressBlocks(uint32_t v[8], const uint8_t* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) Compress(v, data);
}

#undef SM3_ROUND
#undef FF0
#undef GG0
#undef FF1
#undef GG1
#undef SM3_EXPAND
#undef SM3_ROUNDS4_0
#undef SM3_ROUNDS4_1
#undef SM3_EXPAND4

}  // namespace
}  // namespace net

#endif  // NET_QUIC_CRYPTO_SM3_COMPRESS_H_
