// AES-128-GCM with a 12-byte tag (tags AESG and CC12).
#ifndef NET_QUIC_CRYPTO_AES_128_GCM_12_DECRYPTER_H_
#define NET_QUIC_CRYPTO_AES_128_GCM_12_DECRYPTER_H_

#include "quic/crypto/aead_base_decrypter.h"

namespace net {

class Aes128Gcm12Decrypter : public AeadBaseDecrypter {
 public:
  Aes128Gcm12Decrypter();

  const char* GetCipherName() const override;
  uint32_t GetCipherId() const override;
};

}  // namespace net

#endif  // NET_QUIC_CRYPTO_AES_128_GCM_12_DECRYPTER_H_
