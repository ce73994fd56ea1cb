// AES-128-GCM with a 12-byte tag (tags AESG and CC12).
#ifndef NET_QUIC_CRYPTO_AES_128_GCM_12_ENCRYPTER_H_
#define NET_QUIC_CRYPTO_AES_128_GCM_12_ENCRYPTER_H_

#include "quic/crypto/aead_base_encrypter.h"

namespace net {

class Aes128Gcm12Encrypter : public AeadBaseEncrypter {
 public:
  Aes128Gcm12Encrypter();
};

}  // namespace net

#endif  // NET_QUIC_CRYPTO_AES_128_GCM_12_ENCRYPTER_H_
