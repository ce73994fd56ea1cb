#include "quic/crypto/quic_decrypter.h"

#include "base/logging.h"
#include "quic/crypto/crypto_tags.h"
#include "quic/crypto/null_decrypter.h"

namespace net {

std::unique_ptr<QuicDecrypter> QuicDecrypter::Create(QuicTag algorithm) {
  switch (algorithm) {
    case kNULN:
      return std::make_unique<NullDecrypter>();
    default:
      LOG(ERROR) << "Unsupported algorithm: " << algorithm;
      return nullptr;
  }
}

}  // namespace net
