/*
 * Computes HMAC over SM3 in two ways. The HmacSm3Context calls keep the padded key and hash it
 * again for each MAC, while HmacSm3Key stores the two hash states that follow the pads, so that
 * many messages can share one key setup. Both ways build the pads with the same helpers and use
 * the caller's mac buffer to carry the inner digest into the outer hash.
 */
#include "quic/crypto/hmac_sm3.h"

#include <openssl/crypto.h>

#include <cstring>

namespace net {
namespace {

// block := the key (or its digest when longer than a block), zero-padded to
// 64 bytes, XOR 0x36. |block| may hold the key itself.
void InnerPad(uint8_t block[kSm3BlockSize], const uint8_t* key, size_t key_len) {
  // A 64-byte key is used as it is; a 65-byte key becomes its 32-byte digest followed by 32 zero
  // bytes.
  if (key_len > kSm3BlockSize) {
    SM3_Digest(key, key_len, block);
    key_len = kSm3DigestSize;
  } else if (key_len > 0) {
    // The key may overlap the block, which memcpy would not allow. An empty key skips the copy, so
    // its pointer may be null.
    std::memmove(block, key, key_len);
  }
  std::memset(block + key_len, 0, kSm3BlockSize - key_len);
  for (size_t i = 0; i < kSm3BlockSize; ++i) block[i] ^= 0x36;
}

// 0x36 ^ 0x6A == 0x5C: turns the inner pad into the outer one in place.
void InnerToOuterPad(uint8_t block[kSm3BlockSize]) {
  for (size_t i = 0; i < kSm3BlockSize; ++i) block[i] ^= 0x6A;
}

void StartWith(Sm3Context* ctx, const uint8_t block[kSm3BlockSize]) {
  SM3_Init(ctx);
  SM3_Update(ctx, block, kSm3BlockSize);
}

}  // namespace

void Hmac_SM3_Init(HmacSm3Context* ctx, const uint8_t* key, size_t key_len) {
  InnerPad(ctx->key, key, key_len);
  StartWith(&ctx->sm3, ctx->key);
}

void Hmac_SM3_Update(HmacSm3Context* ctx, const uint8_t* data, size_t len) {
  SM3_Update(&ctx->sm3, data, len);
}

void Hmac_SM3_Final(HmacSm3Context* ctx, uint8_t mac[kHmacSm3MacSize]) {
  InnerToOuterPad(ctx->key);
  // The inner digest must be out in mac before StartWith resets the same hash state for the outer
  // pass.
  SM3_Final(&ctx->sm3, mac);
  StartWith(&ctx->sm3, ctx->key);
  SM3_Update(&ctx->sm3, mac, kSm3DigestSize);
  SM3_Final(&ctx->sm3, mac);
}

void Hmac_SM3_Digest(const uint8_t* data, size_t len, const uint8_t* key, size_t key_len,
                     uint8_t mac[kHmacSm3MacSize]) {
  HmacSm3Context ctx;
  Hmac_SM3_Init(&ctx, key, key_len);
  Hmac_SM3_Update(&ctx, data, len);
  Hmac_SM3_Final(&ctx, mac);
  OPENSSL_cleanse(&ctx, sizeof(ctx));
}

void Hmac_SM3_SetKey(HmacSm3Key* keyed, const uint8_t* key, size_t key_len) {
  uint8_t block[kSm3BlockSize];
  InnerPad(block, key, key_len);
  // Absorb the inner pad before the next line rewrites the block in place.
  StartWith(&keyed->inner, block);
  InnerToOuterPad(block);
  StartWith(&keyed->outer, block);
  OPENSSL_cleanse(block, sizeof(block));
}

void Hmac_SM3_FinalKeyed(const HmacSm3Key* keyed, Sm3Context* inner,
                         uint8_t mac[kHmacSm3MacSize]) {
  SM3_Final(inner, mac);
  // Works on a copy, so the keyed state stays unchanged for the next message.
  Sm3Context outer = keyed->outer;
  SM3_Update(&outer, mac, kSm3DigestSize);
  SM3_Final(&outer, mac);
  OPENSSL_cleanse(&outer, sizeof(outer));
}

// Only the joined bytes count: "ab" with "c" gives the same MAC as "a" with "bc".
void Hmac_SM3_KeyedDigest(const HmacSm3Key* keyed, const uint8_t* first, size_t first_len,
                          const uint8_t* second, size_t second_len,
                          uint8_t mac[kHmacSm3MacSize]) {
  Sm3Context inner = keyed->inner;
  SM3_Update(&inner, first, first_len);
  SM3_Update(&inner, second, second_len);
  Hmac_SM3_FinalKeyed(keyed, &inner, mac);
  OPENSSL_cleanse(&inner, sizeof(inner));
}

}  // namespace net
