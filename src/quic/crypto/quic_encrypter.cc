#include "quic/crypto/quic_encrypter.h"

#include "base/logging.h"
#include "quic/crypto/crypto_tags.h"
#include "quic/crypto/null_encrypter.h"

namespace net {

std::unique_ptr<QuicEncrypter> QuicEncrypter::Create(QuicTag algorithm) {
  switch (algorithm) {
    case kNULN:
      return std::make_unique<NullEncrypter>();
    default:
      LOG(ERROR) << "Unsupported algorithm: " << algorithm;
      return nullptr;
  }
}

}  // namespace net
