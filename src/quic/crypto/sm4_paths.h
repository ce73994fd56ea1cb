// The SM4 implementations behind SM4_EncryptBlock and SM4_CtrEncrypt. The
// public calls take the fastest path this CPU runs (chosen once, on first
// use); tests and benchmarks name a path to run each one on any machine
// that has it. None of them loads from an address that depends on the key
// or the data.
#ifndef NET_QUIC_CRYPTO_SM4_PATHS_H_
#define NET_QUIC_CRYPTO_SM4_PATHS_H_

#include <cstddef>
#include <cstdint>

#include "quic/crypto/sm4.h"

namespace net {

enum class Sm4Path {
  kPortable,  // computed S-box on 64-bit words, two blocks at a time
  kAesNi,     // S-box through AESENCLAST, 4 blocks per SSE register
  kVaesAvx2,  // the same with VAES, 8 blocks per 256-bit register
};

inline constexpr Sm4Path kSm4Paths[] = {Sm4Path::kPortable, Sm4Path::kAesNi,
                                        Sm4Path::kVaesAvx2};

const char* Sm4PathName(Sm4Path path);
// Whether this CPU (and OS) can run |path|; kPortable always.
bool Sm4PathAvailable(Sm4Path path);
// The path the public calls use.
Sm4Path Sm4SelectedPath();

// |blocks| independent blocks through SM4_EncryptBlock's transform on |path|
// (which must be available). |in| and |out| may be the same.
void Sm4EncryptBlocksOn(Sm4Path path, const Sm4Key* schedule, const uint8_t* in, uint8_t* out,
                        size_t blocks);
// SM4_CtrEncrypt on |path|.
void Sm4CtrEncryptOn(Sm4Path path, const uint8_t* in, uint8_t* out, size_t len,
                     const Sm4Key* schedule, uint8_t counter[kSm4BlockSize],
                     uint8_t keystream[kSm4BlockSize], unsigned int* position);
// The S-box alone, byte by byte, over one register's width of |in| (8, 16
// or 32 bytes, returned): shows each lane position agrees with the table.
size_t Sm4SboxOn(Sm4Path path, const uint8_t* in, uint8_t* out);

}  // namespace net

#endif  // NET_QUIC_CRYPTO_SM4_PATHS_H_
