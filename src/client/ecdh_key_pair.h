// EcdhKeyPair: an ECDH key pair on a named prime curve (prime256v1 or
// secp521r1), the cipher engine's alternative to Curve25519. The public key
// travels as the compressed point; the shared secret is the x coordinate,
// (field degree + 7) / 8 bytes, with no key-derivation function.
#ifndef CLIENT_ECDH_KEY_PAIR_H_
#define CLIENT_ECDH_KEY_PAIR_H_

#include <cstddef>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

class EcdhKeyPair {
 public:
  EcdhKeyPair();
  ~EcdhKeyPair();
  EcdhKeyPair(const EcdhKeyPair&) = delete;
  EcdhKeyPair& operator=(const EcdhKeyPair&) = delete;

  // A fresh pair on the curve of OpenSSL NID |nid|, replacing the held one;
  // false (keeping it) when the curve is unknown or generation fails.
  bool ecdh_Init(int nid);
  // The compressed point; empty before a successful ecdh_Init.
  const std::string& GetPublicKey() const { return public_key_; }
  size_t shared_key_length() const { return shared_key_length_; }
  // The shared secret with a compressed peer point of the same curve.
  bool ecdh_CalculateSharedKey(std::string_view peer_public_key, std::string* out) const;

 private:
  EVP_PKEY* key_ = nullptr;
  std::string group_name_;
  std::string public_key_;
  size_t shared_key_length_ = 0;
};

#endif  // CLIENT_ECDH_KEY_PAIR_H_
