// The SM3 compression functions behind SM3_Update and SM3_Final: the
// public calls take the fastest one this CPU runs (chosen once, on first
// use); tests and benchmarks name one to run each on any machine that has it.
#ifndef NET_QUIC_CRYPTO_SM3_PATHS_H_
#define NET_QUIC_CRYPTO_SM3_PATHS_H_

#include <cstddef>
#include <cstdint>

namespace net {

enum class Sm3Path {
  kPortable,
  kBmi,  // compiled for BMI1 and BMI2 (RORX, ANDN)
};

inline constexpr Sm3Path kSm3Paths[] = {Sm3Path::kPortable, Sm3Path::kBmi};

const char* Sm3PathName(Sm3Path path);
bool Sm3PathAvailable(Sm3Path path);
Sm3Path Sm3SelectedPath();
// Compresses |blocks| 64-byte blocks into the chaining value |v| on |path|.
void Sm3CompressOn(Sm3Path path, uint32_t v[8], const uint8_t* data, size_t blocks);

// The BMI build of the compression (sm3_bmi.cc).
void Sm3CompressBlocksBmi(uint32_t v[8], const uint8_t* data, size_t blocks);

}  // namespace net

#endif  // NET_QUIC_CRYPTO_SM3_PATHS_H_
