// SM4 on SIMD lanes, shared by the AES-NI and the VAES translation units.
// Include it only from those, after defining the register type V (see
// sm4_aesni.cc): everything here has internal linkage, so each unit gets
// code for its own instruction set and none leaks into another.
//
// The S-box without tables. SM4's S-box is S(x) = A * inv(A * x + C) + C in
// GF(2^8) modulo x^8 + x^7 + x^6 + x^5 + x^4 + x^2 + 1, with A the circulant
// bit matrix of 0xA7 and C = 0xD3; AES's is Aaes * inv'(x) + 0x63 with inv'
// the inverse modulo x^8 + x^4 + x^3 + x + 1. The field isomorphism T that
// sends the SM4 field's x to 0x23 carries one inverse into the other, so
//   S(x) = M2 * AesSbox(M1 * x + c1) + c2,
//   M1 = T A, c1 = T C, M2 = A T^-1 Aaes^-1, c2 = M2 * 0x63 + C.
// AESENCLAST with a zero round key is ShiftRows then the AES S-box on each
// byte; a byte shuffle ahead of it undoes the ShiftRows. The two affine maps
// are two 16-entry nibble lookups each, done with PSHUFB inside registers.
#ifndef NET_QUIC_CRYPTO_SM4_LANES_IMPL_H_
#define NET_QUIC_CRYPTO_SM4_LANES_IMPL_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <openssl/crypto.h>

namespace net {
namespace {

// Bit matrices as their eight columns (column j is the image of bit j).
constexpr uint8_t kM1[8] = {0x8c, 0x30, 0x85, 0x9f, 0xdc, 0x2e, 0xc5, 0x08};
constexpr uint8_t kC1 = 0x3e;
constexpr uint8_t kM2[8] = {0xb8, 0xca, 0x3e, 0x67, 0xe0, 0x50, 0x9d, 0xc0};
constexpr uint8_t kC2 = 0x6c;

struct Bytes16 {
  uint8_t b[16];
};

// Entry n of the low (|shift| 0) or high (|shift| 4) nibble table of the
// affine map (cols, c): the constant goes into the low table only.
constexpr Bytes16 NibbleTable(const uint8_t cols[8], uint8_t c, int shift) {
  Bytes16 t{};
  for (int n = 0; n < 16; ++n) {
    uint8_t v = shift == 0 ? c : 0;
    for (int j = 0; j < 8; ++j) {
      if (((n << shift) >> j) & 1) v ^= cols[j];
    }
    t.b[n] = v;
  }
  return t;
}

// AES state byte r + 4c is row r, column c; ShiftRows moves row r left by r.
// This shuffle is its inverse.
constexpr Bytes16 InverseShiftRows() {
  Bytes16 t{};
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) t.b[r + 4 * c] = static_cast<uint8_t>(r + 4 * ((c - r + 4) % 4));
  }
  return t;
}

// Byte shuffles within each 32-bit lane: reversal, and rotations left by 8,
// 16 and 24 bits of the lane's value.
constexpr Bytes16 LaneShuffle(const int (&pattern)[4]) {
  Bytes16 t{};
  for (int k = 0; k < 16; k += 4) {
    for (int i = 0; i < 4; ++i) t.b[k + i] = static_cast<uint8_t>(k + pattern[i]);
  }
  return t;
}

constexpr Bytes16 kPreLo = NibbleTable(kM1, kC1, 0);
constexpr Bytes16 kPreHi = NibbleTable(kM1, 0, 4);
constexpr Bytes16 kPostLo = NibbleTable(kM2, kC2, 0);
constexpr Bytes16 kPostHi = NibbleTable(kM2, 0, 4);
constexpr Bytes16 kInvShiftRows = InverseShiftRows();
constexpr Bytes16 kByteSwap = LaneShuffle({3, 2, 1, 0});
constexpr Bytes16 kRotl8 = LaneShuffle({3, 0, 1, 2});
constexpr Bytes16 kRotl16 = LaneShuffle({2, 3, 0, 1});
constexpr Bytes16 kRotl24 = LaneShuffle({1, 2, 3, 0});

template <class V>
struct Sm4Lanes {
  using R = typename V::R;
  // Blocks in one register and in one set of four registers.
  static constexpr size_t kRegBlocks = sizeof(R) / 16;
  static constexpr size_t kSetBlocks = 4 * kRegBlocks;

  R nibble_mask = V::Set1(0x0F0F0F0F);
  R pre_lo = V::Table(kPreLo.b), pre_hi = V::Table(kPreHi.b);
  R post_lo = V::Table(kPostLo.b), post_hi = V::Table(kPostHi.b);
  R inv_shift_rows = V::Table(kInvShiftRows.b);
  R byte_swap = V::Table(kByteSwap.b);
  R rotl8 = V::Table(kRotl8.b), rotl16 = V::Table(kRotl16.b), rotl24 = V::Table(kRotl24.b);

  R Affine(R x, R lo, R hi) const {
    R l = V::And(x, nibble_mask);
    R h = V::And(V::Shr16By4(x), nibble_mask);
    return V::Xor(V::Shuffle(lo, l), V::Shuffle(hi, h));
  }

  R Sbox(R x) const {
    R y = Affine(x, pre_lo, pre_hi);
    y = V::AesEncLastZeroKey(V::Shuffle(y, inv_shift_rows));
    return Affine(y, post_lo, post_hi);
  }

  // L(B) = B ^ (B <<< 2) ^ (B <<< 10) ^ (B <<< 18) ^ (B <<< 24)
  //      = B ^ (B <<< 24) ^ ((B ^ (B <<< 8) ^ (B <<< 16)) <<< 2).
  R Linear(R b) const {
    R m = V::Xor(b, V::Xor(V::Shuffle(b, rotl8), V::Shuffle(b, rotl16)));
    R r2 = V::Xor(V::template Shl32<2>(m), V::template Shr32<30>(m));
    return V::Xor(V::Xor(b, V::Shuffle(b, rotl24)), r2);
  }

  // Four registers of blocks <-> four registers of words (word i of every
  // block in x[i]); its own inverse. Works within each 128-bit lane.
  static void Transpose(R& a, R& b, R& c, R& d) {
    R t0 = V::UnpackLo32(a, b), t1 = V::UnpackLo32(c, d);
    R t2 = V::UnpackHi32(a, b), t3 = V::UnpackHi32(c, d);
    a = V::UnpackLo64(t0, t1);
    b = V::UnpackHi64(t0, t1);
    c = V::UnpackLo64(t2, t3);
    d = V::UnpackHi64(t2, t3);
  }

  // kSets * kSetBlocks blocks; the sets run interleaved so that one set's
  // S-box latency hides behind the other's. With |xor_in|, out is the
  // result XOR xor_in (counter mode writes its output directly).
  template <int kSets>
  void Encrypt(const uint32_t rk[32], const uint8_t* in, uint8_t* out,
               const uint8_t* xor_in) const {
    R x[kSets][4];
#pragma GCC unroll 4
    for (int s = 0; s < kSets; ++s) {
      for (int k = 0; k < 4; ++k) {
        x[s][k] = V::Shuffle(V::Load(in + (4 * s + k) * sizeof(R)), byte_swap);
      }
      Transpose(x[s][0], x[s][1], x[s][2], x[s][3]);
    }
    for (int r = 0; r < 32; r += 4) {
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        const R key = V::Set1(rk[r + i]);
#pragma GCC unroll 4
        for (int s = 0; s < kSets; ++s) {
          R t = V::Xor(V::Xor(x[s][(i + 1) & 3], x[s][(i + 2) & 3]), V::Xor(x[s][(i + 3) & 3], key));
          x[s][i] = V::Xor(x[s][i], Linear(Sbox(t)));
        }
      }
    }
#pragma GCC unroll 4
    for (int s = 0; s < kSets; ++s) {
      // The output is X35, X34, X33, X32.
      Transpose(x[s][3], x[s][2], x[s][1], x[s][0]);
      for (int k = 0; k < 4; ++k) {
        const size_t at = (4 * s + k) * sizeof(R);
        R r = V::Shuffle(x[s][3 - k], byte_swap);
        if (xor_in != nullptr) r = V::Xor(r, V::Load(xor_in + at));
        V::Store(out + at, r);
      }
    }
  }

  // Any number of blocks: whole double sets, then the rest padded with zero
  // blocks in a local buffer.
  void EncryptBlocks(const uint32_t rk[32], const uint8_t* in, uint8_t* out, size_t blocks,
                     const uint8_t* xor_in) const {
    constexpr size_t kDouble = 2 * kSetBlocks;
    for (; blocks >= kDouble; blocks -= kDouble) {
      Encrypt<2>(rk, in, out, xor_in);
      in += kDouble * 16;
      out += kDouble * 16;
      if (xor_in != nullptr) xor_in += kDouble * 16;
    }
    if (blocks == 0) return;
    uint8_t buf[kDouble * 16] = {};
    uint8_t mask[kDouble * 16] = {};
    std::memcpy(buf, in, blocks * 16);
    if (xor_in != nullptr) std::memcpy(mask, xor_in, blocks * 16);
    if (blocks <= kSetBlocks) {
      Encrypt<1>(rk, buf, buf, mask);
    } else {
      Encrypt<2>(rk, buf, buf, mask);
    }
    std::memcpy(out, buf, blocks * 16);
    OPENSSL_cleanse(buf, sizeof(buf));
    OPENSSL_cleanse(mask, sizeof(mask));
  }

  void SboxOnly(const uint8_t* in, uint8_t* out) const { V::Store(out, Sbox(V::Load(in))); }
};

}  // namespace
}  // namespace net

#endif  // NET_QUIC_CRYPTO_SM4_LANES_IMPL_H_
