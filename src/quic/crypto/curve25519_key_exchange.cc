/*
 * Holds one X25519 key pair and derives a shared secret from a peer's public value. New computes
 * the public half from 32 private bytes, which NewKeyPair obtains from NewPrivateKey, and
 * CalculateSharedKey multiplies the peer's point by the stored scalar. Both halves stay fixed from
 * New until the destructor, which wipes the private one.
 */
#include "quic/crypto/curve25519_key_exchange.h"

#include <openssl/crypto.h>

#include <cstring>

#include "quic/crypto/crypto_tags.h"
#include "quic/crypto/quic_random.h"

namespace net {

Curve25519KeyExchange::~Curve25519KeyExchange() {
  OPENSSL_cleanse(private_key_, sizeof(private_key_));
}

std::unique_ptr<Curve25519KeyExchange> Curve25519KeyExchange::New(std::string_view private_key) {
  if (private_key.size() != kX25519Size) return nullptr;
  std::unique_ptr<Curve25519KeyExchange> ka(new Curve25519KeyExchange);
  std::memcpy(ka->private_key_, private_key.data(), kX25519Size);
  X25519BasePoint(ka->public_key_, ka->private_key_);
  return ka;
}

std::string Curve25519KeyExchange::NewPrivateKey(QuicRandom* rand) {
  std::string key(kX25519Size, '\0');
  rand->RandBytes(key.data(), key.size());
  // Clearing the low three bits makes the scalar a multiple of 8, the curve's cofactor: 0xFF
  // becomes 0xF8.
  key[0] = static_cast<char>(key[0] & 0xF8);
  // Bit 255 is cleared and bit 254 set: 0xFF becomes 0x7F, 0x00 becomes 0x40.
  key[31] = static_cast<char>((key[31] & 0x3F) | 0x40);
  return key;
}

std::unique_ptr<KeyExchange> Curve25519KeyExchange::NewKeyPair(QuicRandom* rand) const {
  std::string key = NewPrivateKey(rand);
  auto ka = New(key);
  // New has its own copy by now, so the temporary is wiped.
  OPENSSL_cleanse(key.data(), key.size());
  return ka;
}

bool Curve25519KeyExchange::CalculateSharedKey(std::string_view peer_public_value,
                                               std::string* shared_key) const {
  if (peer_public_value.size() != kX25519Size) return false;
  uint8_t product[kX25519Size];
  X25519(product, private_key_, reinterpret_cast<const uint8_t*>(peer_public_value.data()));
  // ORs all 32 bytes without an early exit, so the loop's length does not depend on the secret.
  uint8_t any = 0;
  for (uint8_t b : product) any |= b;
  if (any == 0) return false;  // RFC 7748 section 6.1
  shared_key->assign(reinterpret_cast<const char*>(product), kX25519Size);
  OPENSSL_cleanse(product, sizeof(product));
  return true;
}

// The view points into this object and must not outlive it.
std::string_view Curve25519KeyExchange::GetPublicValue() const {
  return {reinterpret_cast<const char*>(public_key_), kX25519Size};
}

QuicTag Curve25519KeyExchange::GetTag() const { return kC255; }

}  // namespace net
