// X25519 (RFC 7748): scalar multiplication on Curve25519's u-coordinate.
#ifndef NET_QUIC_CRYPTO_CURVE25519_H_
#define NET_QUIC_CRYPTO_CURVE25519_H_

#include <cstddef>
#include <cstdint>

namespace net {

constexpr size_t kX25519Size = 32;

// out = X25519(scalar, u). The scalar is clamped here and the top bit of u
// ignored; u values at or above p are accepted and reduced. Constant time in
// both inputs; stack only.
void X25519(uint8_t out[kX25519Size], const uint8_t scalar[kX25519Size],
            const uint8_t u[kX25519Size]);

// out = X25519(scalar, 9).
void X25519BasePoint(uint8_t out[kX25519Size], const uint8_t scalar[kX25519Size]);

}  // namespace net

#endif  // NET_QUIC_CRYPTO_CURVE25519_H_
