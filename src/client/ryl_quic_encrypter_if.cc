#include "client/ryl_quic_encrypter_if.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/logging.h"
#include "quic/crypto/quic_random.h"

namespace {

constexpr size_t kMaxRandomBytes = 128;

// HMAC-SHA-256 of the concatenated |parts| keyed by |key|; empty on failure.
std::string HmacSha256(std::string_view key, std::initializer_list<std::string_view> parts) {
  std::string message;
  for (std::string_view part : parts) message.append(part);
  // HMAC() with a null key or data pointer would pick a static buffer; an
  // empty key or message is valid, so hand it a real (empty) buffer.
  static const unsigned char kEmpty[1] = {0};
  const void* key_bytes = key.empty() ? static_cast<const void*>(kEmpty) : key.data();
  const unsigned char* data =
      message.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()), data, message.size(), digest,
           &digest_length) == nullptr ||
      digest_length != 32) {
    LOG(ERROR) << "--------------HMAC_Compute fail---------------";
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(digest), digest_length);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string& RylQuicEncrypterIF::CaculatePinHashForOTAP(std::string& output,
                                                        const std::string& key,
                                                        const std::string& message) {
  const std::string digest = HmacSha256(key, {message});
  if (digest.empty()) {
    LOG(ERROR) << "CaculatePinHashForOTAP fail!";
    output.clear();
    return output;
  }
  output = HexEncode(digest);
  return output;
}

std::string RylQuicEncrypterIF::HexEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char byte : bytes) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

std::string RylQuicEncrypterIF::HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::string();
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::string();
    out[i] = static_cast<char>((high << 4) | low);
  }
  return out;
}

bool RylQuicEncrypterIF::GetRandom(size_t length, std::string* out) {
  if (length == 0 || length > kMaxRandomBytes) {
    LOG(ERROR) << "------------GetRandom() fail,input param len is invalid, len=" << length
               << "------------------";
    return false;
  }
  out->resize(length);
  net::QuicRandom::GetInstance()->RandBytes(out->data(), length);
  return true;
}

std::string RylQuicEncrypterIF::GenerateCommonAuthData(std::string_view key, uint32_t host_id,
                                                       std::string_view nonce,
                                                       std::string_view tag) {
  const char id[4] = {static_cast<char>(host_id), static_cast<char>(host_id >> 8),
                      static_cast<char>(host_id >> 16), static_cast<char>(host_id >> 24)};
  return HmacSha256(key, {std::string_view(id, 4), nonce, tag});
}
