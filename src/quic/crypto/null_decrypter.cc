/*
 * Opens a null-cipher packet by comparing its 12-byte header with the packet number the caller
 * expects and copying out what follows. Nothing is keyed, so the setters take only empty values
 * and the getters hand back empty ones. The output length is written only on success.
 */
#include "quic/crypto/null_decrypter.h"

#include <cstring>

#include "base/logging.h"
#include "quic/crypto/null_encrypter.h"

namespace net {

bool NullDecrypter::SetKey(std::string_view key) { return key.empty(); }

bool NullDecrypter::SetNoncePrefix(std::string_view nonce_prefix) { return nonce_prefix.empty(); }

bool NullDecrypter::DecryptPacket(uint64_t packet_number, std::string_view /*associated_data*/,
                                  std::string_view ciphertext, char* output,
                                  size_t* output_length, size_t max_output_length) {
  if (ciphertext.size() < kNullCipherHeaderSize) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(ciphertext.data());
  uint64_t number = 0;
  // Byte 7 is the most significant, so the loop runs downwards: bytes 01 02 followed by six zeros
  // give 0x0201, or 513.
  for (int i = 7; i >= 0; --i) number = number << 8 | p[i];
  uint32_t zero = static_cast<uint32_t>(p[8]) | static_cast<uint32_t>(p[9]) << 8 |
                  static_cast<uint32_t>(p[10]) << 16 | static_cast<uint32_t>(p[11]) << 24;
  if (number != packet_number || zero != 0) {
    LOG(WARNING) << "NullDecrypter::DecryptPacket failed  expected packet_number="
                 << packet_number;
    return false;
  }
  std::string_view plaintext = ciphertext.substr(kNullCipherHeaderSize);
  // Tested before the copy, so a buffer that is too small is left untouched, as is output_length.
  if (plaintext.size() > max_output_length) {
    LOG(ERROR) << "Output buffer must be larger than the plaintext.";
    return false;
  }
  if (!plaintext.empty()) std::memcpy(output, plaintext.data(), plaintext.size());
  *output_length = plaintext.size();
  VLOG(1) << "NullDecrypter::DecryptPacket ok for packet_number=" << packet_number;
  return true;
}

const char* NullDecrypter::GetCipherName() const { return "NULL"; }

uint32_t NullDecrypter::GetCipherId() const { return 0; }

std::string_view NullDecrypter::GetKey() const { return {}; }

std::string_view NullDecrypter::GetNoncePrefix() const { return {}; }

}  // namespace net
