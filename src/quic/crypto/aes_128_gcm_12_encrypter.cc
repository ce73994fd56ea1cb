/*
 * Configures the base encrypter for AES-GCM: 16-byte key, 12-byte tag, 4-byte nonce prefix.
 */
#include "quic/crypto/aes_128_gcm_12_encrypter.h"

namespace net {

Aes128Gcm12Encrypter::Aes128Gcm12Encrypter() : AeadBaseEncrypter(kCipherModeAesGcm, 16, 12, 4) {}

}  // namespace net
