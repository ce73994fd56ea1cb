// SM4 block cipher (GB/T 32907-2016) and SM4 in counter mode.
#ifndef NET_QUIC_CRYPTO_SM4_H_
#define NET_QUIC_CRYPTO_SM4_H_

#include <cstddef>
#include <cstdint>

namespace net {

constexpr size_t kSm4BlockSize = 16;
constexpr size_t kSm4KeySize = 16;

// 32 round keys; the direction is only the order they are stored in.
struct Sm4Key {
  uint32_t rk[32];
};

void SM4_SetEncryptKey(Sm4Key* schedule, const uint8_t key[kSm4KeySize]);
// The encryption round keys in reverse order (rk31 first).
void SM4_SetDecryptKey(Sm4Key* schedule, const uint8_t key[kSm4KeySize]);
// Encrypts with an encryption schedule, decrypts with a decryption schedule.
// |in| and |out| may be the same block.
void SM4_EncryptBlock(const uint8_t in[kSm4BlockSize], uint8_t out[kSm4BlockSize],
                      const Sm4Key* schedule);

// Counter mode (encryption and decryption alike). |counter| is incremented as
// one 128-bit big-endian number per keystream block; |keystream| and
// |*position| carry an unfinished keystream block between calls.
void SM4_CtrEncrypt(const uint8_t* in, uint8_t* out, size_t len, const Sm4Key* schedule,
                    uint8_t counter[kSm4BlockSize], uint8_t keystream[kSm4BlockSize],
                    unsigned int* position);

}  // namespace net

#endif  // NET_QUIC_CRYPTO_SM4_H_
