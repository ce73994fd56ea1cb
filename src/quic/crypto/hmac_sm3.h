// HMAC (RFC 2104) over SM3: 64-byte blocks, 32-byte MAC.
#ifndef NET_QUIC_CRYPTO_HMAC_SM3_H_
#define NET_QUIC_CRYPTO_HMAC_SM3_H_

#include <cstddef>
#include <cstdint>

#include "quic/crypto/sm3.h"

namespace net {

constexpr size_t kHmacSm3MacSize = kSm3DigestSize;

struct HmacSm3Context {
  Sm3Context sm3;
  // The padded key XOR 0x36 after Init, XOR 0x5C after Final.
  uint8_t key[kSm3BlockSize];
};

// A key longer than 64 bytes is replaced by its SM3 digest. After
// Hmac_SM3_Final the context must be initialised again.
void Hmac_SM3_Init(HmacSm3Context* ctx, const uint8_t* key, size_t key_len);
void Hmac_SM3_Update(HmacSm3Context* ctx, const uint8_t* data, size_t len);
void Hmac_SM3_Final(HmacSm3Context* ctx, uint8_t mac[kHmacSm3MacSize]);
void Hmac_SM3_Digest(const uint8_t* data, size_t len, const uint8_t* key, size_t key_len,
                     uint8_t mac[kHmacSm3MacSize]);

// A key absorbed once: the SM3 states after the inner and after the outer
// padded key block. A MAC starts from a copy of |inner|, absorbs the
// message and ends with Hmac_SM3_FinalKeyed; it equals the MAC of
// Hmac_SM3_Init/Update/Final with the same key, two compressions cheaper.
struct HmacSm3Key {
  Sm3Context inner;
  Sm3Context outer;
};

void Hmac_SM3_SetKey(HmacSm3Key* keyed, const uint8_t* key, size_t key_len);
// Finishes the inner hash |inner| (a copy of keyed->inner that absorbed the
// message) and writes the MAC; |inner| is spent.
void Hmac_SM3_FinalKeyed(const HmacSm3Key* keyed, Sm3Context* inner,
                         uint8_t mac[kHmacSm3MacSize]);
// The MAC of |first| followed by |second| (either may be empty).
void Hmac_SM3_KeyedDigest(const HmacSm3Key* keyed, const uint8_t* first, size_t first_len,
                          const uint8_t* second, size_t second_len,
                          uint8_t mac[kHmacSm3MacSize]);

}  // namespace net

#endif  // NET_QUIC_CRYPTO_HMAC_SM3_H_
