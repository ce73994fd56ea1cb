#include "quic/crypto/sm4_hmac_12_decrypter.h"

namespace net {

Sm4Hmac12Decrypter::Sm4Hmac12Decrypter() : AeadBaseDecrypter(kCipherModeSm4Hmac, 16, 12, 4) {}

// Both AEAD decrypters report the TLS suite the peers expect.
const char* Sm4Hmac12Decrypter::GetCipherName() const { return "ECDHE-RSA-AES128-GCM-SHA256"; }

uint32_t Sm4Hmac12Decrypter::GetCipherId() const { return 0x0300C02F; }

}  // namespace net
