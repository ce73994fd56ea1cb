/*
 * Maps an algorithm tag to a new decrypter owned by the caller, who sets key and nonce prefix
 * afterwards through the interface. An unknown tag gives null, so the result needs a test before
 * use.
 */
#include "quic/crypto/quic_decrypter.h"

#include "base/logging.h"
#include "quic/crypto/crypto_tags.h"
#include "quic/crypto/aes_128_gcm_12_decrypter.h"
#include "quic/crypto/null_decrypter.h"
#include "quic/crypto/sm4_hmac_12_decrypter.h"

namespace net {

std::unique_ptr<QuicDecrypter> QuicDecrypter::Create(QuicTag algorithm) {
  switch (algorithm) {
    case kAESG:
    case kCC12:
      return std::make_unique<Aes128Gcm12Decrypter>();
    case kSM4G:
      return std::make_unique<Sm4Hmac12Decrypter>();
    case kNULN:
      return std::make_unique<NullDecrypter>();
    default:
      LOG(ERROR) << "Unsupported algorithm: " << algorithm;
      return nullptr;
  }
}

}  // namespace net
