/*
 * Hashes a byte stream with SM3. Init loads the starting chaining value, update compresses whole
 * 64-byte blocks and keeps the remainder in the context, and final pads that remainder and writes
 * the digest. Final leaves the context changed, so it needs a new init before hashing another
 * message. Both update and final compress through one function pointer, picked from the CPU's
 * features.
 */
#include "quic/crypto/sm3.h"

#include <cstring>

#include "quic/crypto/cpu_features.h"
#include "quic/crypto/sm3_compress.h"
#include "quic/crypto/sm3_paths.h"
#include "quic/crypto/word32.h"

namespace net {
namespace {

using CompressFn = void (*)(uint32_t v[8], const uint8_t* data, size_t blocks);

bool CpuHasBmi() { return GetCpuFeatures().bmi1 && GetCpuFeatures().bmi2; }

CompressFn CompressFunction(Sm3Path path) {
  return path == Sm3Path::kBmi ? Sm3CompressBlocksBmi : CompressBlocks;
}

// Chosen once, on first use.
void CompressSelected(uint32_t v[8], const uint8_t* data, size_t blocks) {
  static const CompressFn fn = CompressFunction(Sm3SelectedPath());
  fn(v, data, blocks);
}

// The block count is a signed field; counting in unsigned arithmetic keeps
// a message past the 2^31-block limit from being undefined behaviour.
inline void CountBlock(Sm3Context* ctx) {
  ctx->nblocks = static_cast<int32_t>(static_cast<uint32_t>(ctx->nblocks) + 1);
}

}  // namespace

const char* Sm3PathName(Sm3Path path) { return path == Sm3Path::kBmi ? "bmi" : "portable"; }

bool Sm3PathAvailable(Sm3Path path) { return path == Sm3Path::kPortable || CpuHasBmi(); }

Sm3Path Sm3SelectedPath() {
  static const Sm3Path path = CpuHasBmi() ? Sm3Path::kBmi : Sm3Path::kPortable;
  return path;
}

// Doesn't check the CPU: call Sm3PathAvailable first, as kBmi may run instructions the machine
// lacks.
void Sm3CompressOn(Sm3Path path, uint32_t v[8], const uint8_t* data, size_t blocks) {
  CompressFunction(path)(v, data, blocks);
}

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
    // Strictly less, so a filled block is compressed at once: with 60 bytes waiting, 3 more are
    // stored, but 4 trigger compression. Final relies on this for a free byte at block[num].
    if (len < left) {
      std::memcpy(ctx->block + ctx->num, data, len);
      ctx->num += static_cast<int32_t>(len);
      return;
    }
    std::memcpy(ctx->block + ctx->num, data, left);
    CompressSelected(ctx->digest, ctx->block, 1);
    CountBlock(ctx);
    data += left;
    len -= left;
  }
  const size_t blocks = len / kSm3BlockSize;
  if (blocks > 0) {
    CompressSelected(ctx->digest, data, blocks);
    for (size_t i = 0; i < blocks; ++i) CountBlock(ctx);
    data += blocks * kSm3BlockSize;
    len -= blocks * kSm3BlockSize;
  }
  // Also resets the count to 0 when a buffered block was just completed and nothing remains.
  ctx->num = static_cast<int32_t>(len);
  if (len > 0) std::memcpy(ctx->block, data, len);
}

void SM3_Final(Sm3Context* ctx, uint8_t out[kSm3DigestSize]) {
  size_t fill = static_cast<size_t>(ctx->num);
  ctx->block[fill] = 0x80;
  // Padding takes 9 bytes, the 0x80 marker and a 64-bit length: 55 waiting bytes still fit, 56
  // need a second block.
  if (fill + 9 > kSm3BlockSize) {
    std::memset(ctx->block + fill + 1, 0, kSm3BlockSize - fill - 1);
    CompressSelected(ctx->digest, ctx->block, 1);
    std::memset(ctx->block, 0, 56);
  } else {
    std::memset(ctx->block + fill + 1, 0, 56 - fill - 1);
  }
  // Bit length from the block count: (B * 512 + f * 8) split into 32-bit halves.
  uint32_t blocks = static_cast<uint32_t>(ctx->nblocks);
  StoreBe32(ctx->block + 56, blocks >> 23);
  // The sum can't carry into the high half, since fill * 8 is at most 504. For 67 bytes: 512 + 24
  // = 536 bits.
  StoreBe32(ctx->block + 60, (blocks << 9) + (static_cast<uint32_t>(fill) << 3));
  CompressSelected(ctx->digest, ctx->block, 1);
  for (int i = 0; i < 8; ++i) StoreBe32(out + 4 * i, ctx->digest[i]);
}

void SM3_Digest(const uint8_t* data, size_t len, uint8_t out[kSm3DigestSize]) {
  Sm3Context ctx;
  SM3_Init(&ctx);
  SM3_Update(&ctx, data, len);
  SM3_Final(&ctx, out);
}

}  // namespace net
