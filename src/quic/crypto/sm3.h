// SM3 hash (GB/T 32905-2016): 256-bit digest over 64-byte blocks.
#ifndef NET_QUIC_CRYPTO_SM3_H_
#define NET_QUIC_CRYPTO_SM3_H_

#include <cstddef>
#include <cstdint>

namespace net {

constexpr size_t kSm3DigestSize = 32;
constexpr size_t kSm3BlockSize = 64;

struct Sm3Context {
  uint32_t digest[8];   // chaining value V
  int32_t nblocks;      // 64-byte blocks compressed so far
  uint8_t block[kSm3BlockSize];
  int32_t num;          // bytes waiting in |block| (0..63)
};

void SM3_Init(Sm3Context* ctx);
void SM3_Update(Sm3Context* ctx, const uint8_t* data, size_t len);
void SM3_Final(Sm3Context* ctx, uint8_t out[kSm3DigestSize]);
void SM3_Digest(const uint8_t* data, size_t len, uint8_t out[kSm3DigestSize]);

}  // namespace net

#endif  // NET_QUIC_CRYPTO_SM3_H_
