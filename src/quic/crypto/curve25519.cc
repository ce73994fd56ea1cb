/*
 * Multiplies a curve point by a secret scalar, over one of two implementations of the field
 * arithmetic. The path is chosen once from the CPU's features; X25519On clamps a copy of the
 * scalar and runs the ladder on the 51-bit limbs defined here or on the 64-bit ones. Add and Sub
 * leave their carries for a following Mul or Sqr, and ToBytes alone produces the unique reduced
 * value. No branch here depends on the scalar or on a field element, which changes have to
 * preserve.
 */
#include "quic/crypto/curve25519.h"

#include <openssl/crypto.h>

#include <cstring>

#include "quic/crypto/cpu_features.h"
#include "quic/crypto/curve25519_ladder.h"
#include "quic/crypto/curve25519_paths.h"

namespace net {
namespace {

// A field element mod p = 2^255 - 19 as five 51-bit limbs, least significant
// first. Limbs may exceed 51 bits between operations; Mul and Sqr accept
// limbs below 2^54.
struct Fe {
  // The value is the sum of v[i] * 2^(51 * i).
  uint64_t v[5];
};

using u128 = unsigned __int128;
constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

inline uint64_t Load64(const uint8_t* p) {
  uint64_t r = 0;
  for (int i = 7; i >= 0; --i) r = r << 8 | p[i];
  return r;
}

// Limb i starts at bit 51 * i, so each load begins at the byte holding that bit and shifts off the
// rest: limb 1 at 51 = 6 * 8 + 3, limb 3 at 153 = 19 * 8 + 1. The last load starts at 24, not 25,
// to stay inside the 32 bytes.
void FromBytes(Fe* h, const uint8_t s[32]) {
  h->v[0] = Load64(s) & kMask51;
  h->v[1] = (Load64(s + 6) >> 3) & kMask51;
  h->v[2] = (Load64(s + 12) >> 6) & kMask51;
  h->v[3] = (Load64(s + 19) >> 1) & kMask51;
  h->v[4] = (Load64(s + 24) >> 12) & kMask51;  // drops bit 255
}

// Does not carry: limbs below 2^52 give sums below 2^53, within what Mul accepts.
inline void Add(Fe* h, const Fe& f, const Fe& g) {
  for (int i = 0; i < 5; ++i) h->v[i] = f.v[i] + g.v[i];
}

// f - g + 2p, so that no limb goes negative for reduced g.
inline void Sub(Fe* h, const Fe& f, const Fe& g) {
  // 2p limb by limb: 2^52 - 38 here, 2^52 - 2 in the other four.
  h->v[0] = f.v[0] + 0xFFFFFFFFFFFDAull - g.v[0];
  for (int i = 1; i < 5; ++i) h->v[i] = f.v[i] + 0xFFFFFFFFFFFFEull - g.v[i];
}

// Moves each limb's excess over 51 bits into the next. Afterwards h1 may still slightly exceed 51
// bits; the others fit.
inline void Carry(Fe* h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  r1 += static_cast<uint64_t>(r0 >> 51);
  uint64_t h0 = static_cast<uint64_t>(r0) & kMask51;
  r2 += static_cast<uint64_t>(r1 >> 51);
  uint64_t h1 = static_cast<uint64_t>(r1) & kMask51;
  r3 += static_cast<uint64_t>(r2 >> 51);
  uint64_t h2 = static_cast<uint64_t>(r2) & kMask51;
  r4 += static_cast<uint64_t>(r3 >> 51);
  uint64_t h3 = static_cast<uint64_t>(r3) & kMask51;
  uint64_t c = static_cast<uint64_t>(r4 >> 51);
  uint64_t h4 = static_cast<uint64_t>(r4) & kMask51;
  // 2^255 is 19 mod p, so what leaves the top returns at the bottom times 19. From Mul, c is at
  // most about 5 * 2^57, and 95 * 2^57 still fits in 64 bits.
  h0 += c * 19;
  h1 += h0 >> 51;
  h0 &= kMask51;
  h->v[0] = h0;
  h->v[1] = h1;
  h->v[2] = h2;
  h->v[3] = h3;
  h->v[4] = h4;
}

// Schoolbook product. Limbs i and j meet at weight 2^(51 * (i + j)); from i + j = 5 on, the term
// wraps to i + j - 5 times 19, as f1 * g4 does into r0. With limbs below 2^54 a column stays below
// 77 * 2^108, under 2^115, so Carry's shifted values fit in 64 bits. h may alias an input, since
// it is written last.
void Mul(Fe* h, const Fe& f, const Fe& g) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const uint64_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
  const uint64_t g1_19 = g1 * 19, g2_19 = g2 * 19, g3_19 = g3 * 19, g4_19 = g4 * 19;
  u128 r0 = (u128)f0 * g0 + (u128)f1 * g4_19 + (u128)f2 * g3_19 + (u128)f3 * g2_19 +
            (u128)f4 * g1_19;
  u128 r1 = (u128)f0 * g1 + (u128)f1 * g0 + (u128)f2 * g4_19 + (u128)f3 * g3_19 +
            (u128)f4 * g2_19;
  u128 r2 = (u128)f0 * g2 + (u128)f1 * g1 + (u128)f2 * g0 + (u128)f3 * g4_19 +
            (u128)f4 * g3_19;
  u128 r3 = (u128)f0 * g3 + (u128)f1 * g2 + (u128)f2 * g1 + (u128)f3 * g0 +
            (u128)f4 * g4_19;
  u128 r4 = (u128)f0 * g4 + (u128)f1 * g3 + (u128)f2 * g2 + (u128)f3 * g1 + (u128)f4 * g0;
  Carry(h, r0, r1, r2, r3, r4);
}

// Mul(f, f) with equal cross products merged: f1 * g4 and f4 * g1, each times 19, become f1_38 *
// f4.
void Sqr(Fe* h, const Fe& f) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const uint64_t f0_2 = f0 * 2, f1_2 = f1 * 2;
  const uint64_t f1_38 = f1 * 38, f2_38 = f2 * 38, f3_38 = f3 * 38;
  const uint64_t f3_19 = f3 * 19, f4_19 = f4 * 19;
  u128 r0 = (u128)f0 * f0 + (u128)f1_38 * f4 + (u128)f2_38 * f3;
  u128 r1 = (u128)f0_2 * f1 + (u128)f2_38 * f4 + (u128)f3_19 * f3;
  u128 r2 = (u128)f0_2 * f2 + (u128)f1 * f1 + (u128)f3_38 * f4;
  u128 r3 = (u128)f0_2 * f3 + (u128)f1_2 * f2 + (u128)f4_19 * f4;
  u128 r4 = (u128)f0_2 * f4 + (u128)f1_2 * f3 + (u128)f2 * f2;
  Carry(h, r0, r1, r2, r3, r4);
}

// f * 121665, the (A - 2) / 4 of the ladder.
void MulA24(Fe* h, const Fe& f) {
  Carry(h, (u128)f.v[0] * 121665, (u128)f.v[1] * 121665, (u128)f.v[2] * 121665,
        (u128)f.v[3] * 121665, (u128)f.v[4] * 121665);
}

// Fully reduces and writes 32 little-endian bytes.
void ToBytes(uint8_t s[32], const Fe& f) {
  Fe h = f;
  // The first pass can leave limb 1 over 51 bits, so a second one settles it before the comparison
  // with p.
  Carry(&h, h.v[0], h.v[1], h.v[2], h.v[3], h.v[4]);
  Carry(&h, h.v[0], h.v[1], h.v[2], h.v[3], h.v[4]);
  // Now h < 2^255 + small; q = 1 exactly when h >= p.
  uint64_t q = (h.v[0] + 19) >> 51;
  q = (h.v[1] + q) >> 51;
  q = (h.v[2] + q) >> 51;
  q = (h.v[3] + q) >> 51;
  q = (h.v[4] + q) >> 51;
  // Subtracting p is adding 19 and dropping 2^255. For h = p the carries above give q = 1, the sum
  // is exactly 2^255, and masking the top limb leaves 0.
  h.v[0] += 19 * q;
  h.v[1] += h.v[0] >> 51;
  h.v[0] &= kMask51;
  h.v[2] += h.v[1] >> 51;
  h.v[1] &= kMask51;
  h.v[3] += h.v[2] >> 51;
  h.v[2] &= kMask51;
  h.v[4] += h.v[3] >> 51;
  h.v[3] &= kMask51;
  h.v[4] &= kMask51;  // drops the 2^255 that the +19 pushed out
  // Repacks 51-bit limbs into 64-bit words: w0 takes limb 0 and the low 13 bits of limb 1, w1 the
  // other 38 and 26 bits of limb 2, and so on.
  uint64_t w0 = h.v[0] | h.v[1] << 51;
  uint64_t w1 = h.v[1] >> 13 | h.v[2] << 38;
  uint64_t w2 = h.v[2] >> 26 | h.v[3] << 25;
  uint64_t w3 = h.v[3] >> 39 | h.v[4] << 12;
  const uint64_t w[4] = {w0, w1, w2, w3};
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 8; ++b) s[8 * i + b] = static_cast<uint8_t>(w[i] >> (8 * b));
  }
}

// Swaps f and g when swap is 1, by mask, without a branch.
inline void CSwap(Fe* f, Fe* g, uint64_t swap) {
  // 1 becomes all ones and 0 stays zero; any other swap value would mix the two elements.
  const uint64_t mask = 0 - swap;
  for (int i = 0; i < 5; ++i) {
    uint64_t x = mask & (f->v[i] ^ g->v[i]);
    f->v[i] ^= x;
    g->v[i] ^= x;
  }
}

// The field of the 51-bit limbs in the shape the ladder takes.
struct Field51 {
  using Fe = ::net::Fe;
  static Fe Zero() { return {{0, 0, 0, 0, 0}}; }
  static Fe One() { return {{1, 0, 0, 0, 0}}; }
  static void FromBytes(Fe* h, const uint8_t s[32]) { ::net::FromBytes(h, s); }
  static void ToBytes(uint8_t s[32], const Fe& f) { ::net::ToBytes(s, f); }
  static void Add(Fe* h, const Fe& f, const Fe& g) { ::net::Add(h, f, g); }
  static void Sub(Fe* h, const Fe& f, const Fe& g) { ::net::Sub(h, f, g); }
  // sum is written before f and g are read again, so it must not alias either.
  static void AddSub(Fe* sum, Fe* diff, const Fe& f, const Fe& g) {
    ::net::Add(sum, f, g);
    ::net::Sub(diff, f, g);
  }
  static void Mul(Fe* h, const Fe& f, const Fe& g) { ::net::Mul(h, f, g); }
  static void Sqr(Fe* h, const Fe& f) { ::net::Sqr(h, f); }
  static void MulA24(Fe* h, const Fe& f) { ::net::MulA24(h, f); }
  static void CSwap(Fe* f, Fe* g, uint64_t swap) { ::net::CSwap(f, g, swap); }
};

bool CpuHasBmi2Adx() { return GetCpuFeatures().bmi2 && GetCpuFeatures().adx; }

X25519Path ChoosePath() {
  return CpuHasBmi2Adx() ? X25519Path::kLimbs64 : X25519Path::kLimbs51;
}

// Makes the scalar a multiple of 8, clears bit 255 and sets bit 254: a first byte of 0xFF becomes
// 0xF8 and a last byte of 0xFF becomes 0x7F. The caller's copy is untouched.
void Clamp(uint8_t k[32], const uint8_t scalar[32]) {
  std::memcpy(k, scalar, 32);
  k[0] &= 0xF8;
  k[31] &= 0x3F;
  k[31] |= 0x40;
}

}  // namespace

const char* X25519PathName(X25519Path path) {
  return path == X25519Path::kLimbs64 ? "limbs64" : "limbs51";
}

bool X25519PathAvailable(X25519Path path) {
  return path == X25519Path::kLimbs51 || CpuHasBmi2Adx();
}

X25519Path X25519SelectedPath() {
  static const X25519Path path = ChoosePath();
  return path;
}

// Does not check the path: kLimbs64 on a CPU without BMI2 and ADX would hit an illegal
// instruction, so callers naming a path need X25519PathAvailable first.
void X25519On(X25519Path path, uint8_t out[kX25519Size], const uint8_t scalar[kX25519Size],
              const uint8_t u[kX25519Size]) {
  uint8_t k[32];
  Clamp(k, scalar);
  if (path == X25519Path::kLimbs64) {
    X25519Limbs64(out, k, u);
  } else {
    X25519Ladder<Field51>::Run(out, k, u);
  }
  // The clamped scalar is secret key material.
  OPENSSL_cleanse(k, sizeof(k));
}

void X25519(uint8_t out[kX25519Size], const uint8_t scalar[kX25519Size],
            const uint8_t u[kX25519Size]) {
  X25519On(X25519SelectedPath(), out, scalar, u);
}

void X25519BasePoint(uint8_t out[kX25519Size], const uint8_t scalar[kX25519Size]) {
  // The remaining 31 bytes are zero, making this 9 in little-endian.
  static constexpr uint8_t kBasePoint[32] = {9};
  X25519(out, scalar, kBasePoint);
}

}  // namespace net
