// Entry points of the vector SM4 code. Each lives in a translation unit of
// its own, compiled for its instruction set (see CMakeLists.txt); callers
// check the CPU first (sm4_paths.h).
#ifndef NET_QUIC_CRYPTO_SM4_LANES_H_
#define NET_QUIC_CRYPTO_SM4_LANES_H_

#include <cstddef>
#include <cstdint>

namespace net {

// Encrypts |blocks| blocks with the 32 round keys |rk|; with |xor_in| (not
// null), writes the result XOR xor_in instead.
void Sm4EncryptLanesAesNi(const uint32_t rk[32], const uint8_t* in, uint8_t* out, size_t blocks,
                          const uint8_t* xor_in);
void Sm4EncryptLanesVaes(const uint32_t rk[32], const uint8_t* in, uint8_t* out, size_t blocks,
                         const uint8_t* xor_in);
// The S-box over 16 (AES-NI) or 32 (VAES) bytes.
void Sm4SboxLanesAesNi(const uint8_t in[16], uint8_t out[16]);
void Sm4SboxLanesVaes(const uint8_t in[32], uint8_t out[32]);

}  // namespace net

#endif  // NET_QUIC_CRYPTO_SM4_LANES_H_
