// One-shot hashes behind one small interface, and the ANSI X9.63 key
// derivation function over them.
#ifndef NET_QUIC_CRYPTO_KDF_X963_H_
#define NET_QUIC_CRYPTO_KDF_X963_H_

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

namespace net {

class HashFunction {
 public:
  virtual size_t OutputSize() const = 0;
  virtual bool Hash(const uint8_t* data, size_t len, uint8_t* out) const = 0;

 protected:
  ~HashFunction() = default;
};

// An OpenSSL digest.
class EvpHashFunction final : public HashFunction {
 public:
  explicit EvpHashFunction(const EVP_MD* md) : md_(md) {}
  size_t OutputSize() const override;
  bool Hash(const uint8_t* data, size_t len, uint8_t* out) const override;
  const EVP_MD* md() const { return md_; }

 private:
  const EVP_MD* md_;
};

// Our own SM3.
class Sm3HashFunction final : public HashFunction {
 public:
  size_t OutputSize() const override;
  bool Hash(const uint8_t* data, size_t len, uint8_t* out) const override;
};

// X9.63 without shared information: block c = H(in || c) for a 32-bit
// big-endian counter c = 1, 2, ...; the blocks concatenated and cut to
// |out_len|. An |out_len| of 0 writes nothing.
bool KDF_x963(const HashFunction& hash, const uint8_t* in, size_t in_len, uint8_t* out,
              size_t out_len);
bool KDF_x963(const EVP_MD* md, const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len);

using X963Kdf = bool (*)(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len);

// The X9.63 function for MD5, RIPEMD-160, SHA-1, SHA-224, SHA-256, SHA-384
// or SHA-512; null for any other digest.
X963Kdf KDF_select_x963(const EVP_MD* md);

}  // namespace net

#endif  // NET_QUIC_CRYPTO_KDF_X963_H_
