// The cipher of packets sent before keys exist: no confidentiality and no
// integrity, kept because peers speak it.
//
//   0                   8           12
//   +-------------------+-----------+-------------------+
//   | packet number LE  | 00000000  | plaintext         |
//   +-------------------+-----------+-------------------+
#ifndef NET_QUIC_CRYPTO_NULL_ENCRYPTER_H_
#define NET_QUIC_CRYPTO_NULL_ENCRYPTER_H_

#include "quic/crypto/quic_encrypter.h"

namespace net {

// Bytes the null cipher puts in front of the plaintext.
constexpr size_t kNullCipherHeaderSize = 12;

class NullEncrypter : public QuicEncrypter {
 public:
  NullEncrypter() = default;

  bool SetKey(std::string_view key) override;
  bool SetNoncePrefix(std::string_view nonce_prefix) override;
  bool EncryptPacket(uint64_t packet_number, std::string_view associated_data,
                     std::string_view plaintext, char* output, size_t* output_length,
                     size_t max_output_length) override;
  size_t GetKeySize() const override;
  size_t GetNoncePrefixSize() const override;
  size_t GetMaxPlaintextSize(size_t ciphertext_size) const override;
  size_t GetCiphertextSize(size_t plaintext_size) const override;
  std::string_view GetKey() const override;
  std::string_view GetNoncePrefix() const override;
};

}  // namespace net

#endif  // NET_QUIC_CRYPTO_NULL_ENCRYPTER_H_
