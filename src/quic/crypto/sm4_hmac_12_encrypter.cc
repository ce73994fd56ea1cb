/*
 * Sets up the shared AEAD encrypter base for SM4-HMAC mode.
 */
#include "quic/crypto/sm4_hmac_12_encrypter.h"

namespace net {

Sm4Hmac12Encrypter::Sm4Hmac12Encrypter() : AeadBaseEncrypter(kCipherModeSm4Hmac, 16, 12, 4) {}

}  // namespace net
