// SM4 in counter mode with a 12-byte HMAC-SM3 tag (tag SM4G).
#ifndef NET_QUIC_CRYPTO_SM4_HMAC_12_DECRYPTER_H_
#define NET_QUIC_CRYPTO_SM4_HMAC_12_DECRYPTER_H_

#include "quic/crypto/aead_base_decrypter.h"

namespace net {

class Sm4Hmac12Decrypter : public AeadBaseDecrypter {
 public:
  Sm4Hmac12Decrypter();

  const char* GetCipherName() const override;
  uint32_t GetCipherId() const override;
};

}  // namespace net

#endif  // NET_QUIC_CRYPTO_SM4_HMAC_12_DECRYPTER_H_
