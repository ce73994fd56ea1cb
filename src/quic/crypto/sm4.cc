#include "quic/crypto/sm4.h"

#include <openssl/crypto.h>

#include <cstring>

#include "quic/crypto/cpu_features.h"
#include "quic/crypto/sm4_lanes.h"
#include "quic/crypto/sm4_paths.h"
#include "quic/crypto/word32.h"

namespace net {
namespace {

constexpr uint32_t kFk[4] = {0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC};

// CK_i byte j = (4i + j) * 7 mod 256.
struct CkTable {
  uint32_t ck[32];
  constexpr CkTable() : ck() {
    for (int i = 0; i < 32; ++i) {
      uint32_t v = 0;
      for (int j = 0; j < 4; ++j) v = (v << 8) | (((4 * i + j) * 7) & 0xFF);
      ck[i] = v;
    }
  }
};
constexpr CkTable kCk;

constexpr uint32_t LinearL(uint32_t b) {
  return b ^ Rotl(b, 2) ^ Rotl(b, 10) ^ Rotl(b, 18) ^ Rotl(b, 24);
}

// The portable S-box, computed on the eight bytes of a 64-bit word at once
// from the standard's algebraic form S(x) = A * inv(A * x + C) + C over
// GF(2^8) modulo x^8 + x^7 + x^6 + x^5 + x^4 + x^2 + 1 (A the circulant bit
// matrix of 0xA7, C = 0xD3): only shifts, masks and XORs, no table.
constexpr uint64_t kLsbs = 0x0101010101010101;
// Columns of A (column j is the image of bit j).
constexpr uint8_t kA[8] = {0xcb, 0x97, 0x2f, 0x5e, 0xbc, 0x79, 0xf2, 0xe5};
constexpr uint8_t kC = 0xD3;
constexpr uint8_t kFieldLow = 0xF5;  // the modulus without its x^8 term

// Byte-wise linear map given by its columns, plus a constant per byte.
inline uint64_t LinearBytes(uint64_t x, const uint8_t cols[8], uint64_t constant) {
  uint64_t y = constant;
  for (int j = 0; j < 8; ++j) y ^= (((x >> j) & kLsbs) * 0xFF) & (cols[j] * kLsbs);
  return y;
}

// Byte-wise products in the field.
inline uint64_t MulBytes(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) {
    r ^= a & (((b >> i) & kLsbs) * 0xFF);
    a = ((a & ~(kLsbs * 0x80)) << 1) ^ (((a >> 7) & kLsbs) * kFieldLow);
  }
  return r;
}

// Columns of x -> x^2, x^4 and x^16, linear maps over GF(2).
struct PowerMaps {
  uint8_t sq[8], p4[8], p16[8];
  static constexpr uint8_t Mul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) {
      if ((b >> i) & 1) r ^= a;
      a = static_cast<uint8_t>((a << 1) ^ ((a >> 7) * kFieldLow));
    }
    return r;
  }
  constexpr PowerMaps() : sq(), p4(), p16() {
    for (int j = 0; j < 8; ++j) {
      uint8_t v = static_cast<uint8_t>(1 << j);
      sq[j] = Mul(v, v);
      p4[j] = Mul(sq[j], sq[j]);
      uint8_t p8 = Mul(p4[j], p4[j]);
      p16[j] = Mul(p8, p8);
    }
  }
};
constexpr PowerMaps kPowers;

// x^254, the inverse (0 for 0), by x^2, x^3, x^12, x^15, x^14, x^240, x^254.
inline uint64_t InvertBytes(uint64_t x) {
  uint64_t x2 = LinearBytes(x, kPowers.sq, 0);
  uint64_t x3 = MulBytes(x2, x);
  uint64_t x12 = LinearBytes(x3, kPowers.p4, 0);
  uint64_t x15 = MulBytes(x12, x3);
  uint64_t x14 = MulBytes(x12, x2);
  uint64_t x240 = LinearBytes(x15, kPowers.p16, 0);
  return MulBytes(x240, x14);
}

inline uint64_t SboxBytes(uint64_t x) {
  return LinearBytes(InvertBytes(LinearBytes(x, kA, kC * kLsbs)), kA, kC * kLsbs);
}

inline uint32_t SboxWord(uint32_t x) { return static_cast<uint32_t>(SboxBytes(x)); }

// Key schedule transform: S-box, then L'(B) = B ^ (B <<< 13) ^ (B <<< 23).
inline uint32_t KeyT(uint32_t x) {
  uint32_t s = SboxWord(x);
  return s ^ Rotl(s, 13) ^ Rotl(s, 23);
}

void ExpandKey(const uint8_t key[kSm4KeySize], uint32_t rk[32]) {
  uint32_t k0 = LoadBe32(key) ^ kFk[0];
  uint32_t k1 = LoadBe32(key + 4) ^ kFk[1];
  uint32_t k2 = LoadBe32(key + 8) ^ kFk[2];
  uint32_t k3 = LoadBe32(key + 12) ^ kFk[3];
  for (int i = 0; i < 32; ++i) {
    uint32_t k4 = k0 ^ KeyT(k1 ^ k2 ^ k3 ^ kCk.ck[i]);
    rk[i] = k4;
    k0 = k1;
    k1 = k2;
    k2 = k3;
    k3 = k4;
  }
  // No clearing of k0..k3 here: they end equal to rk[28..31], which the caller
  // keeps and wipes with the schedule, and stores to dead locals are dropped
  // by the optimiser anyway.
}

// Two blocks, word i of block a in the low and of block b in the high half
// of x[i], so that one S-box call covers both.
void PortableEncrypt2(const uint32_t* rk, const uint8_t* in_a, const uint8_t* in_b,
                      uint8_t* out_a, uint8_t* out_b) {
  uint64_t x[4];
  for (int i = 0; i < 4; ++i) {
    x[i] = LoadBe32(in_a + 4 * i) | static_cast<uint64_t>(LoadBe32(in_b + 4 * i)) << 32;
  }
  for (int r = 0; r < 32; ++r) {
    uint64_t t = SboxBytes(x[(r + 1) & 3] ^ x[(r + 2) & 3] ^ x[(r + 3) & 3] ^
                           rk[r] * uint64_t{0x100000001});
    x[r & 3] ^= LinearL(static_cast<uint32_t>(t)) |
                static_cast<uint64_t>(LinearL(static_cast<uint32_t>(t >> 32))) << 32;
  }
  // The output is X35, X34, X33, X32.
  for (int i = 0; i < 4; ++i) {
    StoreBe32(out_a + 4 * i, static_cast<uint32_t>(x[3 - i]));
    StoreBe32(out_b + 4 * i, static_cast<uint32_t>(x[3 - i] >> 32));
  }
}

// out = in ^ stream over |len| bytes, eight at a time where it can.
inline void XorBytes(uint8_t* out, const uint8_t* in, const uint8_t* stream, size_t len) {
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, in + i, 8);
    std::memcpy(&b, stream + i, 8);
    a ^= b;
    std::memcpy(out + i, &a, 8);
  }
  for (; i < len; ++i) out[i] = in[i] ^ stream[i];
}

void PortableEncryptBlocks(const uint32_t rk[32], const uint8_t* in, uint8_t* out, size_t blocks,
                           const uint8_t* xor_in) {
  uint8_t* const start = out;
  const size_t total = blocks * kSm4BlockSize;
  for (; blocks >= 2; blocks -= 2, in += 32, out += 32) {
    PortableEncrypt2(rk, in, in + 16, out, out + 16);
  }
  if (blocks == 1) {
    uint8_t spare[kSm4BlockSize] = {};
    PortableEncrypt2(rk, in, spare, out, spare);
    OPENSSL_cleanse(spare, sizeof(spare));
  }
  if (xor_in != nullptr) XorBytes(start, start, xor_in, total);
}

bool CpuHasAesNi() { return GetCpuFeatures().aesni && GetCpuFeatures().ssse3; }

bool CpuHasVaesAvx2() {
  return CpuHasAesNi() && GetCpuFeatures().avx2 && GetCpuFeatures().vaes;
}

// |blocks| blocks of |in| encrypted to |out|, XOR |xor_in| when not null.
using EncryptBlocksFn = void (*)(const uint32_t rk[32], const uint8_t* in, uint8_t* out,
                                 size_t blocks, const uint8_t* xor_in);

// A few blocks fill the 4 lanes of an SSE register better than 8 of a
// 256-bit one.
void VaesOrAesNiBlocks(const uint32_t rk[32], const uint8_t* in, uint8_t* out, size_t blocks,
                       const uint8_t* xor_in) {
  if (blocks <= 4) {
    Sm4EncryptLanesAesNi(rk, in, out, blocks, xor_in);
  } else {
    Sm4EncryptLanesVaes(rk, in, out, blocks, xor_in);
  }
}

EncryptBlocksFn BlocksFunction(Sm4Path path) {
  switch (path) {
    case Sm4Path::kAesNi:
      return Sm4EncryptLanesAesNi;
    case Sm4Path::kVaesAvx2:
      return VaesOrAesNiBlocks;
    case Sm4Path::kPortable:
      break;
  }
  return PortableEncryptBlocks;
}

Sm4Path ChoosePath() {
  if (CpuHasVaesAvx2()) return Sm4Path::kVaesAvx2;
  if (CpuHasAesNi()) return Sm4Path::kAesNi;
  return Sm4Path::kPortable;
}

// Chosen once, on first use.
EncryptBlocksFn SelectedBlocks() {
  static const EncryptBlocksFn fn = BlocksFunction(Sm4SelectedPath());
  return fn;
}

inline uint64_t LoadBe64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);  // x86-64 is little-endian
}

inline void StoreBe64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// Same results as OpenSSL's generic CRYPTO_ctr128_encrypt with
// SM4_EncryptBlock (counter, keystream block and position alike); the
// blocks go in batches so that the vector paths fill their lanes. The counter is one 128-bit big-endian number; its
// bytes are the public nonce, so branching on its carry reveals nothing.
void CtrEncrypt(EncryptBlocksFn encrypt, const uint8_t* in, uint8_t* out, size_t len,
                const Sm4Key* schedule, uint8_t counter[kSm4BlockSize],
                uint8_t keystream[kSm4BlockSize], unsigned int* position) {
  unsigned int pos = *position;
  while (pos != 0 && len > 0) {
    *out++ = *in++ ^ keystream[pos];
    --len;
    pos = (pos + 1) % kSm4BlockSize;
  }
  if (len == 0) {
    *position = pos;
    return;
  }
  constexpr size_t kBatch = 16;
  uint8_t counters[kBatch * kSm4BlockSize];
  uint64_t hi = LoadBe64(counter), lo = LoadBe64(counter + 8);
  while (len > 0) {
    size_t blocks = (len + kSm4BlockSize - 1) / kSm4BlockSize;
    if (blocks > kBatch) blocks = kBatch;
    for (size_t i = 0; i < blocks; ++i) {
      StoreBe64(counters + i * kSm4BlockSize, hi);
      StoreBe64(counters + i * kSm4BlockSize + 8, lo);
      if (++lo == 0) ++hi;
    }
    // Whole blocks go straight into the output. A batch that ends in a
    // partial block (the last one) goes through a keystream buffer, and the
    // keystream block keeps its unused bytes for the next call.
    if (len >= blocks * kSm4BlockSize) {
      encrypt(schedule->rk, counters, out, blocks, in);
    } else {
      uint8_t stream[kBatch * kSm4BlockSize];
      encrypt(schedule->rk, counters, stream, blocks, nullptr);
      XorBytes(out, in, stream, len);
      std::memcpy(keystream, stream + (blocks - 1) * kSm4BlockSize, kSm4BlockSize);
      OPENSSL_cleanse(stream, sizeof(stream));
      pos = static_cast<unsigned int>(len % kSm4BlockSize);
    }
    const size_t bytes = len < blocks * kSm4BlockSize ? len : blocks * kSm4BlockSize;
    in += bytes;
    out += bytes;
    len -= bytes;
  }
  StoreBe64(counter, hi);
  StoreBe64(counter + 8, lo);
  *position = pos;
}

}  // namespace

const char* Sm4PathName(Sm4Path path) {
  switch (path) {
    case Sm4Path::kAesNi:
      return "aesni";
    case Sm4Path::kVaesAvx2:
      return "vaes-avx2";
    case Sm4Path::kPortable:
      break;
  }
  return "portable";
}

bool Sm4PathAvailable(Sm4Path path) {
  switch (path) {
    case Sm4Path::kAesNi:
      return CpuHasAesNi();
    case Sm4Path::kVaesAvx2:
      return CpuHasVaesAvx2();
    case Sm4Path::kPortable:
      break;
  }
  return true;
}

Sm4Path Sm4SelectedPath() {
  static const Sm4Path path = ChoosePath();
  return path;
}

void Sm4EncryptBlocksOn(Sm4Path path, const Sm4Key* schedule, const uint8_t* in, uint8_t* out,
                        size_t blocks) {
  BlocksFunction(path)(schedule->rk, in, out, blocks, nullptr);
}

void Sm4CtrEncryptOn(Sm4Path path, const uint8_t* in, uint8_t* out, size_t len,
                     const Sm4Key* schedule, uint8_t counter[kSm4BlockSize],
                     uint8_t keystream[kSm4BlockSize], unsigned int* position) {
  CtrEncrypt(BlocksFunction(path), in, out, len, schedule, counter, keystream, position);
}

size_t Sm4SboxOn(Sm4Path path, const uint8_t* in, uint8_t* out) {
  switch (path) {
    case Sm4Path::kAesNi:
      Sm4SboxLanesAesNi(in, out);
      return 16;
    case Sm4Path::kVaesAvx2:
      Sm4SboxLanesVaes(in, out);
      return 32;
    case Sm4Path::kPortable:
      break;
  }
  uint64_t x;
  std::memcpy(&x, in, 8);
  x = SboxBytes(x);
  std::memcpy(out, &x, 8);
  return 8;
}

void SM4_SetEncryptKey(Sm4Key* schedule, const uint8_t key[kSm4KeySize]) {
  ExpandKey(key, schedule->rk);
}

void SM4_SetDecryptKey(Sm4Key* schedule, const uint8_t key[kSm4KeySize]) {
  uint32_t rk[32];
  ExpandKey(key, rk);
  for (int i = 0; i < 32; ++i) schedule->rk[i] = rk[31 - i];
  OPENSSL_cleanse(rk, sizeof(rk));
}

void SM4_EncryptBlock(const uint8_t in[kSm4BlockSize], uint8_t out[kSm4BlockSize],
                      const Sm4Key* schedule) {
  SelectedBlocks()(schedule->rk, in, out, 1, nullptr);
}

void SM4_CtrEncrypt(const uint8_t* in, uint8_t* out, size_t len, const Sm4Key* schedule,
                    uint8_t counter[kSm4BlockSize], uint8_t keystream[kSm4BlockSize],
                    unsigned int* position) {
  CtrEncrypt(SelectedBlocks(), in, out, len, schedule, counter, keystream, position);
}

}  // namespace net
