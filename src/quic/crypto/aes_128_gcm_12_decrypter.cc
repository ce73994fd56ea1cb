#include "quic/crypto/aes_128_gcm_12_decrypter.h"

namespace net {

Aes128Gcm12Decrypter::Aes128Gcm12Decrypter() : AeadBaseDecrypter(kCipherModeAesGcm, 16, 12, 4) {}

// Both AEAD decrypters report the TLS suite the peers expect.
const char* Aes128Gcm12Decrypter::GetCipherName() const { return "ECDHE-RSA-AES128-GCM-SHA256"; }

uint32_t Aes128Gcm12Decrypter::GetCipherId() const { return 0x0300C02F; }

}  // namespace net
