#include "quic/crypto/sm3.h"

#include <cstring>

#include "quic/crypto/word32.h"

namespace net {
namespace {

inline uint32_t P0(uint32_t x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }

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
    uint32_t a12 = Rotl(A, 12);                                 \
    uint32_t ss1 = Rotl((a12 + kT.t[j]) + E, 7);                \
    uint32_t ss2 = ss1 ^ a12;                                   \
    D = (D + (w[j] ^ w[(j) + 4]) + FF(A, B, C)) + ss2;          \
    H = (H + w[j] + GG(E, F, G)) + ss1;                         \
    B = Rotl(B, 9);                                             \
    F = Rotl(F, 19);                                            \
    H = P0(H);                                                  \
  } while (0)

#define FF0(x, y, z) ((x) ^ (y) ^ (z))
#define GG0(x, y, z) ((x) ^ (y) ^ (z))
#define FF1(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))

// Expands W[j] for j >= 16 just before it is first needed (round j - 4).
#define SM3_EXPAND(j)                                                          \
  w[j] = P1(w[(j) - 16] ^ w[(j) - 9] ^ Rotl(w[(j) - 3], 15)) ^ Rotl(w[(j) - 13], 7) ^ \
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
  for (int j = 0; j < 16; ++j) w[j] = LoadBe32(block + 4 * j);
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

// The block count is a signed field; counting in unsigned arithmetic keeps
// a message past the 2^31-block limit from being undefined behaviour.
inline void CountBlock(Sm3Context* ctx) {
  ctx->nblocks = static_cast<int32_t>(static_cast<uint32_t>(ctx->nblocks) + 1);
}

}  // namespace

void SM3_Init(Sm3Context* ctx) {
  static constexpr uint32_t kIv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                      0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};
  std::memcpy(ctx->digest, kIv, sizeof(kIv));
  ctx->nblocks = 0;
  ctx->num = 0;
}

void SM3_Update(Sm3Context* ctx, const uint8_t* data, size_t len) {
  if (len == 0) return;
  if (ctx->num > 0) {
    size_t left = kSm3BlockSize - static_cast<size_t>(ctx->num);
    if (len < left) {
      std::memcpy(ctx->block + ctx->num, data, len);
      ctx->num += static_cast<int32_t>(len);
      return;
    }
    std::memcpy(ctx->block + ctx->num, data, left);
    Compress(ctx->digest, ctx->block);
    CountBlock(ctx);
    data += left;
    len -= left;
  }
  while (len >= kSm3BlockSize) {
    Compress(ctx->digest, data);
    CountBlock(ctx);
    data += kSm3BlockSize;
    len -= kSm3BlockSize;
  }
  ctx->num = static_cast<int32_t>(len);
  if (len > 0) std::memcpy(ctx->block, data, len);
}

void SM3_Final(Sm3Context* ctx, uint8_t out[kSm3DigestSize]) {
  size_t fill = static_cast<size_t>(ctx->num);
  ctx->block[fill] = 0x80;
  if (fill + 9 > kSm3BlockSize) {
    std::memset(ctx->block + fill + 1, 0, kSm3BlockSize - fill - 1);
    Compress(ctx->digest, ctx->block);
    std::memset(ctx->block, 0, 56);
  } else {
    std::memset(ctx->block + fill + 1, 0, 56 - fill - 1);
  }
  // Bit length from the block count: (B * 512 + f * 8) split into 32-bit halves.
  uint32_t blocks = static_cast<uint32_t>(ctx->nblocks);
  StoreBe32(ctx->block + 56, blocks >> 23);
  StoreBe32(ctx->block + 60, (blocks << 9) + (static_cast<uint32_t>(fill) << 3));
  Compress(ctx->digest, ctx->block);
  for (int i = 0; i < 8; ++i) StoreBe32(out + 4 * i, ctx->digest[i]);
}

void SM3_Digest(const uint8_t* data, size_t len, uint8_t out[kSm3DigestSize]) {
  Sm3Context ctx;
  SM3_Init(&ctx);
  SM3_Update(&ctx, data, len);
  SM3_Final(&ctx, out);
}

}  // namespace net
