#include "quic/crypto/sm4.h"

#include <cstring>

#include "quic/crypto/word32.h"

namespace net {
namespace {

constexpr uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

constexpr uint32_t kFk[4] = {0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC};

constexpr uint32_t LinearL(uint32_t b) {
  return b ^ Rotl(b, 2) ^ Rotl(b, 10) ^ Rotl(b, 18) ^ Rotl(b, 24);
}

// The S-box and L fused per byte position: T(x) is the XOR of four lookups,
// since L is linear over the four substituted bytes.
struct RoundTables {
  uint32_t t[4][256];
  uint32_t ck[32];
  constexpr RoundTables() : t(), ck() {
    for (int x = 0; x < 256; ++x) {
      uint32_t s = kSbox[x];
      t[0][x] = LinearL(s << 24);
      t[1][x] = LinearL(s << 16);
      t[2][x] = LinearL(s << 8);
      t[3][x] = LinearL(s);
    }
    // CK_i byte j = (4i + j) * 7 mod 256.
    for (int i = 0; i < 32; ++i) {
      uint32_t v = 0;
      for (int j = 0; j < 4; ++j) v = (v << 8) | (((4 * i + j) * 7) & 0xFF);
      ck[i] = v;
    }
  }
};
constexpr RoundTables kTables;

inline uint32_t RoundT(uint32_t x) {
  return kTables.t[0][x >> 24] ^ kTables.t[1][(x >> 16) & 0xFF] ^
         kTables.t[2][(x >> 8) & 0xFF] ^ kTables.t[3][x & 0xFF];
}

// Key schedule transform: S-box, then L'(B) = B ^ (B <<< 13) ^ (B <<< 23).
inline uint32_t KeyT(uint32_t x) {
  uint32_t s = static_cast<uint32_t>(kSbox[x >> 24]) << 24 |
               static_cast<uint32_t>(kSbox[(x >> 16) & 0xFF]) << 16 |
               static_cast<uint32_t>(kSbox[(x >> 8) & 0xFF]) << 8 | kSbox[x & 0xFF];
  return s ^ Rotl(s, 13) ^ Rotl(s, 23);
}

void ExpandKey(const uint8_t key[kSm4KeySize], uint32_t rk[32]) {
  uint32_t k0 = LoadBe32(key) ^ kFk[0];
  uint32_t k1 = LoadBe32(key + 4) ^ kFk[1];
  uint32_t k2 = LoadBe32(key + 8) ^ kFk[2];
  uint32_t k3 = LoadBe32(key + 12) ^ kFk[3];
  for (int i = 0; i < 32; ++i) {
    uint32_t k4 = k0 ^ KeyT(k1 ^ k2 ^ k3 ^ kTables.ck[i]);
    rk[i] = k4;
    k0 = k1;
    k1 = k2;
    k2 = k3;
    k3 = k4;
  }
}

// Two independent blocks through the rounds side by side: the table
// lookups of one overlap those of the other (four would spill registers).
void EncryptBlocks2(const uint8_t* in0, const uint8_t* in1, uint8_t* out0, uint8_t* out1,
                    const Sm4Key* schedule) {
  const uint32_t* rk = schedule->rk;
  uint32_t a0 = LoadBe32(in0), a1 = LoadBe32(in0 + 4), a2 = LoadBe32(in0 + 8),
           a3 = LoadBe32(in0 + 12);
  uint32_t b0 = LoadBe32(in1), b1 = LoadBe32(in1 + 4), b2 = LoadBe32(in1 + 8),
           b3 = LoadBe32(in1 + 12);
  for (int r = 0; r < 32; r += 4) {
    a0 ^= RoundT(a1 ^ a2 ^ a3 ^ rk[r]);
    b0 ^= RoundT(b1 ^ b2 ^ b3 ^ rk[r]);
    a1 ^= RoundT(a2 ^ a3 ^ a0 ^ rk[r + 1]);
    b1 ^= RoundT(b2 ^ b3 ^ b0 ^ rk[r + 1]);
    a2 ^= RoundT(a3 ^ a0 ^ a1 ^ rk[r + 2]);
    b2 ^= RoundT(b3 ^ b0 ^ b1 ^ rk[r + 2]);
    a3 ^= RoundT(a0 ^ a1 ^ a2 ^ rk[r + 3]);
    b3 ^= RoundT(b0 ^ b1 ^ b2 ^ rk[r + 3]);
  }
  StoreBe32(out0, a3);
  StoreBe32(out0 + 4, a2);
  StoreBe32(out0 + 8, a1);
  StoreBe32(out0 + 12, a0);
  StoreBe32(out1, b3);
  StoreBe32(out1 + 4, b2);
  StoreBe32(out1 + 8, b1);
  StoreBe32(out1 + 12, b0);
}

// The counter block as one 128-bit big-endian number.
inline void IncrementCounter(uint8_t counter[kSm4BlockSize]) {
  for (int i = 15; i >= 0; --i) {
    if (++counter[i] != 0) break;
  }
}

}  // namespace

void SM4_SetEncryptKey(Sm4Key* schedule, const uint8_t key[kSm4KeySize]) {
  ExpandKey(key, schedule->rk);
}

void SM4_SetDecryptKey(Sm4Key* schedule, const uint8_t key[kSm4KeySize]) {
  uint32_t rk[32];
  ExpandKey(key, rk);
  for (int i = 0; i < 32; ++i) schedule->rk[i] = rk[31 - i];
}

void SM4_EncryptBlock(const uint8_t in[kSm4BlockSize], uint8_t out[kSm4BlockSize],
                      const Sm4Key* schedule) {
  const uint32_t* rk = schedule->rk;
  uint32_t x0 = LoadBe32(in);
  uint32_t x1 = LoadBe32(in + 4);
  uint32_t x2 = LoadBe32(in + 8);
  uint32_t x3 = LoadBe32(in + 12);
  for (int i = 0; i < 32; i += 4) {
    x0 ^= RoundT(x1 ^ x2 ^ x3 ^ rk[i]);
    x1 ^= RoundT(x2 ^ x3 ^ x0 ^ rk[i + 1]);
    x2 ^= RoundT(x3 ^ x0 ^ x1 ^ rk[i + 2]);
    x3 ^= RoundT(x0 ^ x1 ^ x2 ^ rk[i + 3]);
  }
  // Output is X35, X34, X33, X32.
  StoreBe32(out, x3);
  StoreBe32(out + 4, x2);
  StoreBe32(out + 8, x1);
  StoreBe32(out + 12, x0);
}

// Same results as OpenSSL's generic CRYPTO_ctr128_encrypt with
// SM4_EncryptBlock (counter, keystream block and position alike), but whole
// blocks go two at a time.
void SM4_CtrEncrypt(const uint8_t* in, uint8_t* out, size_t len, const Sm4Key* schedule,
                    uint8_t counter[kSm4BlockSize], uint8_t keystream[kSm4BlockSize],
                    unsigned int* position) {
  unsigned int pos = *position;
  while (pos != 0 && len > 0) {
    *out++ = *in++ ^ keystream[pos];
    --len;
    pos = (pos + 1) % kSm4BlockSize;
  }
  uint8_t next[kSm4BlockSize];
  uint8_t stream0[kSm4BlockSize], stream1[kSm4BlockSize];
  while (len >= 2 * kSm4BlockSize) {
    std::memcpy(next, counter, kSm4BlockSize);
    IncrementCounter(next);
    EncryptBlocks2(counter, next, stream0, stream1, schedule);
    std::memcpy(counter, next, kSm4BlockSize);
    IncrementCounter(counter);
    for (size_t i = 0; i < kSm4BlockSize; ++i) out[i] = in[i] ^ stream0[i];
    for (size_t i = 0; i < kSm4BlockSize; ++i) out[16 + i] = in[16 + i] ^ stream1[i];
    in += 2 * kSm4BlockSize;
    out += 2 * kSm4BlockSize;
    len -= 2 * kSm4BlockSize;
  }
  while (len > 0) {
    SM4_EncryptBlock(counter, keystream, schedule);
    IncrementCounter(counter);
    size_t n = len < kSm4BlockSize ? len : kSm4BlockSize;
    for (size_t i = 0; i < n; ++i) out[i] = in[i] ^ keystream[i];
    in += n;
    out += n;
    len -= n;
    pos = static_cast<unsigned int>(n % kSm4BlockSize);
  }
  *position = pos;
}

}  // namespace net
