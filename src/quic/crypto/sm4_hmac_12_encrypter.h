// SM4 in counter mode with a 12-byte HMAC-SM3 tag (tag SM4G).
#ifndef NET_QUIC_CRYPTO_SM4_HMAC_12_ENCRYPTER_H_
#define NET_QUIC_CRYPTO_SM4_HMAC_12_ENCRYPTER_H_

#include "quic/crypto/aead_base_encrypter.h"

namespace net {

class Sm4Hmac12Encrypter : public AeadBaseEncrypter {
 public:
  Sm4Hmac12Encrypter();
};

}  // namespace net

#endif  // NET_QUIC_CRYPTO_SM4_HMAC_12_ENCRYPTER_H_
