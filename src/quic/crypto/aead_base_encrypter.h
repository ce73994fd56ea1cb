// Base of the AEAD packet encrypters. The 12-byte nonce is the 4-byte prefix
// followed by the packet number (8 bytes, little-endian); the output is the
// ciphertext, as long as the plaintext, then a 12-byte tag.
//
// Mode 1 is AES-128-GCM through one OpenSSL context made at construction
// (only the IV changes per packet). Mode 0 is SM4 in counter mode (counter
// block = nonce || 00000000) with the first 12 bytes of
// HMAC-SM3(key, associated data || ciphertext) as the tag.
//
// Not thread-safe: the owner serialises use.
#ifndef NET_QUIC_CRYPTO_AEAD_BASE_ENCRYPTER_H_
#define NET_QUIC_CRYPTO_AEAD_BASE_ENCRYPTER_H_

#include <openssl/evp.h>

#include "quic/crypto/hmac_sm3.h"
#include "quic/crypto/quic_encrypter.h"
#include "quic/crypto/sm4.h"

namespace net {

// Cipher modes of the AEAD classes.
constexpr int kCipherModeSm4Hmac = 0;
constexpr int kCipherModeAesGcm = 1;

constexpr size_t kAeadMaxKeySize = 32;
constexpr size_t kAeadMaxNoncePrefixSize = 8;
constexpr size_t kAeadPacketNumberSize = 8;

class AeadBaseEncrypter : public QuicEncrypter {
 public:
  AeadBaseEncrypter(int cipher_mode, size_t key_size, size_t auth_tag_size,
                    size_t nonce_prefix_size);
  ~AeadBaseEncrypter() override;
  AeadBaseEncrypter(const AeadBaseEncrypter&) = delete;
  AeadBaseEncrypter& operator=(const AeadBaseEncrypter&) = delete;

  // Fails, leaving key and context as they were, for a wrong length or when
  // OpenSSL refuses the key.
  bool SetKey(std::string_view key) override;
  bool SetNoncePrefix(std::string_view nonce_prefix) override;
  bool EncryptPacket(uint64_t packet_number, std::string_view associated_data,
                     std::string_view plaintext, char* output, size_t* output_length,
                     size_t max_output_length) override;
  size_t GetKeySize() const override;
  size_t GetNoncePrefixSize() const override;
  // 0 below the tag size.
  size_t GetMaxPlaintextSize(size_t ciphertext_size) const override;
  size_t GetCiphertextSize(size_t plaintext_size) const override;
  std::string_view GetKey() const override;
  std::string_view GetNoncePrefix() const override;

 protected:
  // Keys the OpenSSL context (mode 1); a seam for provoking a refusal.
  virtual bool SetCipherKey(const uint8_t* key);

 private:
  bool EncryptAesGcm(const uint8_t* nonce, std::string_view associated_data,
                     std::string_view plaintext, uint8_t* output);

  int cipher_mode_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  Sm4Key sm4_key_;
  // Keyed once per key (mode 0): each packet starts from copies of the
  // inner and outer states, so no key block is hashed per packet.
  HmacSm3Key keyed_hmac_;
  size_t key_size_;
  size_t auth_tag_size_;
  size_t nonce_prefix_size_;
  uint8_t key_[kAeadMaxKeySize] = {};
  uint8_t nonce_prefix_[kAeadMaxNoncePrefixSize] = {};
  bool init_ok_ = false;  // construction-time OpenSSL set-up succeeded
  bool has_key_ = false;
};

}  // namespace net

#endif  // NET_QUIC_CRYPTO_AEAD_BASE_ENCRYPTER_H_
