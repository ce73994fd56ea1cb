// The `C255` key exchange: X25519 with 32-byte little-endian keys.
#ifndef NET_QUIC_CRYPTO_CURVE25519_KEY_EXCHANGE_H_
#define NET_QUIC_CRYPTO_CURVE25519_KEY_EXCHANGE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quic/crypto/curve25519.h"
#include "quic/crypto/key_exchange.h"

namespace net {

class Curve25519KeyExchange : public KeyExchange {
 public:
  ~Curve25519KeyExchange() override;

  // Null unless |private_key| is 32 bytes.
  static std::unique_ptr<Curve25519KeyExchange> New(std::string_view private_key);
  // 32 random bytes, clamped.
  static std::string NewPrivateKey(QuicRandom* rand);

  std::unique_ptr<KeyExchange> NewKeyPair(QuicRandom* rand) const override;
  // False for a peer value that is not 32 bytes, and for a product that is
  // all zeros (a small-order peer point would otherwise fix the key); the
  // output is then left untouched.
  bool CalculateSharedKey(std::string_view peer_public_value,
                          std::string* shared_key) const override;
  std::string_view GetPublicValue() const override;
  QuicTag GetTag() const override;

 private:
  Curve25519KeyExchange() = default;

  uint8_t private_key_[kX25519Size];
  uint8_t public_key_[kX25519Size];
};

}  // namespace net

#endif  // NET_QUIC_CRYPTO_CURVE25519_KEY_EXCHANGE_H_
