/*
 * Maps an algorithm tag to a new encrypter owned by the caller. The cases mirror those of
 * QuicDecrypter::Create and have to change together with them, or packets would be sealed that the
 * other cannot open.
 */
#include "quic/crypto/quic_encrypter.h"

#include "base/logging.h"
#include "quic/crypto/crypto_tags.h"
#include "quic/crypto/aes_128_gcm_12_encrypter.h"
#include "quic/crypto/null_encrypter.h"
#include "quic/crypto/sm4_hmac_12_encrypter.h"

namespace net {

std::unique_ptr<QuicEncrypter> QuicEncrypter::Create(QuicTag algorithm) {
  switch (algorithm) {
    case kAESG:
    case kCC12:
      return std::make_unique<Aes128Gcm12Encrypter>();
    case kSM4G:
      return std::make_unique<Sm4Hmac12Encrypter>();
    case kNULN:
      return std::make_unique<NullEncrypter>();
    default:
      LOG(ERROR) << "Unsupported algorithm: " << algorithm;
      return nullptr;
  }
}

}  // namespace net
