/*
 * Frames a plaintext for the null cipher by writing the packet number and four zero bytes in front
 * of it, unencrypted. GetCiphertextSize gives the framed length, and EncryptPacket checks the room
 * for it before writing anything.
 */
#include "quic/crypto/null_encrypter.h"

#include <cstring>

namespace net {

bool NullEncrypter::SetKey(std::string_view key) { return key.empty(); }

bool NullEncrypter::SetNoncePrefix(std::string_view nonce_prefix) { return nonce_prefix.empty(); }

bool NullEncrypter::EncryptPacket(uint64_t packet_number, std::string_view /*associated_data*/,
                                  std::string_view plaintext, char* output,
                                  size_t* output_length, size_t max_output_length) {
  const size_t len = GetCiphertextSize(plaintext.size());
  if (max_output_length < len) return false;
  // Shifting gives little-endian order on any host: packet number 513 is written as 01 02 and six
  // zeros.
  for (int i = 0; i < 8; ++i) output[i] = static_cast<char>(packet_number >> (8 * i));
  std::memset(output + 8, 0, 4);
  if (!plaintext.empty()) std::memcpy(output + kNullCipherHeaderSize, plaintext.data(), plaintext.size());
  *output_length = len;
  return true;
}

size_t NullEncrypter::GetKeySize() const { return 0; }

size_t NullEncrypter::GetNoncePrefixSize() const { return 0; }

size_t NullEncrypter::GetMaxPlaintextSize(size_t ciphertext_size) const {
  // A size below the header would wrap around in the subtraction, so it gives 0; 20 gives 8.
  return ciphertext_size < kNullCipherHeaderSize ? 0 : ciphertext_size - kNullCipherHeaderSize;
}

size_t NullEncrypter::GetCiphertextSize(size_t plaintext_size) const {
  return plaintext_size + kNullCipherHeaderSize;
}

std::string_view NullEncrypter::GetKey() const { return {}; }

std::string_view NullEncrypter::GetNoncePrefix() const { return {}; }

}  // namespace net
