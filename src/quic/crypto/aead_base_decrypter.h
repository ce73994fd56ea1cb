// Base of the AEAD packet decrypters; the layout is that of
// aead_base_encrypter.h. Not thread-safe: the owner serialises use.
#ifndef NET_QUIC_CRYPTO_AEAD_BASE_DECRYPTER_H_
#define NET_QUIC_CRYPTO_AEAD_BASE_DECRYPTER_H_

#include <openssl/evp.h>

#include "quic/crypto/aead_base_encrypter.h"
#include "quic/crypto/hmac_sm3.h"
#include "quic/crypto/quic_decrypter.h"
#include "quic/crypto/sm4.h"

namespace net {

class AeadBaseDecrypter : public QuicDecrypter {
 public:
  AeadBaseDecrypter(int cipher_mode, size_t key_size, size_t auth_tag_size,
                    size_t nonce_prefix_size);
  ~AeadBaseDecrypter() override;
  AeadBaseDecrypter(const AeadBaseDecrypter&) = delete;
  AeadBaseDecrypter& operator=(const AeadBaseDecrypter&) = delete;

  // Fails, leaving key and context as they were, for a wrong length or when
  // OpenSSL refuses the key.
  bool SetKey(std::string_view key) override;
  bool SetNoncePrefix(std::string_view nonce_prefix) override;
  // Mode 0 verifies the tag before writing anything.
  bool DecryptPacket(uint64_t packet_number, std::string_view associated_data,
                     std::string_view ciphertext, char* output, size_t* output_length,
                     size_t max_output_length) override;
  std::string_view GetKey() const override;
  std::string_view GetNoncePrefix() const override;

 protected:
  // Keys the OpenSSL context (mode 1); a seam for provoking a refusal.
  virtual bool SetCipherKey(const uint8_t* key);

 private:
  bool DecryptAesGcm(const uint8_t* nonce, std::string_view associated_data,
                     std::string_view ciphertext, uint8_t* output, size_t* output_length);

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
  bool init_ok_ = false;
  bool has_key_ = false;
};

}  // namespace net

#endif  // NET_QUIC_CRYPTO_AEAD_BASE_DECRYPTER_H_
