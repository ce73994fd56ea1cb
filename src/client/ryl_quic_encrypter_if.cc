#include "client/ryl_quic_encrypter_if.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/logging.h"

std::string& RylQuicEncrypterIF::CaculatePinHashForOTAP(std::string& output,
                                                        const std::string& key,
                                                        const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  // HMAC() with a null key pointer would pick a static buffer; an empty key
  // is a valid HMAC key, so hand it a real (empty) buffer.
  static const unsigned char kEmpty[1] = {0};
  const void* key_bytes = key.empty() ? static_cast<const void*>(kEmpty) : key.data();
  const unsigned char* data = message.empty()
                                  ? kEmpty
                                  : reinterpret_cast<const unsigned char*>(message.data());
  if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()), data, message.size(), digest,
           &digest_length) == nullptr ||
      digest_length != 32) {
    LOG(ERROR) << "--------------HMAC_Compute fail---------------";
    LOG(ERROR) << "CaculatePinHashForOTAP fail!";
    output.clear();
    return output;
  }
  static const char kHex[] = "0123456789abcdef";
  output.clear();
  output.reserve(2 * digest_length);
  for (unsigned int i = 0; i < digest_length; ++i) {
    output.push_back(kHex[digest[i] >> 4]);
    output.push_back(kHex[digest[i] & 0x0F]);
  }
  return output;
}
