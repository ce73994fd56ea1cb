#include "quic/crypto/hmac_sm3.h"

#include <cstring>

namespace net {

void Hmac_SM3_Init(HmacSm3Context* ctx, const uint8_t* key, size_t key_len) {
  if (key_len > kSm3BlockSize) {
    SM3_Digest(key, key_len, ctx->key);
    key_len = kSm3DigestSize;
  } else if (key_len > 0) {
    std::memmove(ctx->key, key, key_len);
  }
  std::memset(ctx->key + key_len, 0, kSm3BlockSize - key_len);
  for (size_t i = 0; i < kSm3BlockSize; ++i) ctx->key[i] ^= 0x36;
  SM3_Init(&ctx->sm3);
  SM3_Update(&ctx->sm3, ctx->key, kSm3BlockSize);
}

void Hmac_SM3_Update(HmacSm3Context* ctx, const uint8_t* data, size_t len) {
  SM3_Update(&ctx->sm3, data, len);
}

void Hmac_SM3_Final(HmacSm3Context* ctx, uint8_t mac[kHmacSm3MacSize]) {
  // 0x36 ^ 0x6A == 0x5C: turns the inner pad into the outer one in place.
  for (size_t i = 0; i < kSm3BlockSize; ++i) ctx->key[i] ^= 0x6A;
  SM3_Final(&ctx->sm3, mac);
  SM3_Init(&ctx->sm3);
  SM3_Update(&ctx->sm3, ctx->key, kSm3BlockSize);
  SM3_Update(&ctx->sm3, mac, kSm3DigestSize);
  SM3_Final(&ctx->sm3, mac);
}

void Hmac_SM3_Digest(const uint8_t* data, size_t len, const uint8_t* key, size_t key_len,
                     uint8_t mac[kHmacSm3MacSize]) {
  HmacSm3Context ctx;
  Hmac_SM3_Init(&ctx, key, key_len);
  Hmac_SM3_Update(&ctx, data, len);
  Hmac_SM3_Final(&ctx, mac);
}

}  // namespace net
