// The X25519 field implementations behind X25519: the public call takes the
// fastest one this CPU runs (chosen once, on first use); tests and
// benchmarks name one to run each on any machine that has it.
#ifndef NET_QUIC_CRYPTO_CURVE25519_PATHS_H_
#define NET_QUIC_CRYPTO_CURVE25519_PATHS_H_

#include <cstdint>

#include "quic/crypto/curve25519.h"

namespace net {

enum class X25519Path {
  kLimbs51,  // five 51-bit limbs, 128-bit products: any x86-64
  kLimbs64,  // four 64-bit limbs with MULX/ADCX/ADOX (BMI2 and ADX)
};

inline constexpr X25519Path kX25519Paths[] = {X25519Path::kLimbs51, X25519Path::kLimbs64};

const char* X25519PathName(X25519Path path);
bool X25519PathAvailable(X25519Path path);
X25519Path X25519SelectedPath();
// X25519 on |path|, which must be available.
void X25519On(X25519Path path, uint8_t out[kX25519Size], const uint8_t scalar[kX25519Size],
              const uint8_t u[kX25519Size]);

// The ladder on four 64-bit limbs for a clamped scalar (curve25519_64.cc,
// compiled for BMI2 and ADX).
void X25519Limbs64(uint8_t out[kX25519Size], const uint8_t k[kX25519Size],
                   const uint8_t u[kX25519Size]);

}  // namespace net

#endif  // NET_QUIC_CRYPTO_CURVE25519_PATHS_H_
