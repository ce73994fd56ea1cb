// Packet payload encrypter: one per connection direction, chosen by tag.
#ifndef NET_QUIC_CRYPTO_QUIC_ENCRYPTER_H_
#define NET_QUIC_CRYPTO_QUIC_ENCRYPTER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "quic/core/quic_tag.h"

namespace net {

class QuicEncrypter {
 public:
  virtual ~QuicEncrypter() = default;

  // `AESG` and `CC12` (AES-128-GCM, 12-byte tag), `SM4G` and `NULN`; any
  // other tag is logged and gives null.
  static std::unique_ptr<QuicEncrypter> Create(QuicTag algorithm);

  virtual bool SetKey(std::string_view key) = 0;
  virtual bool SetNoncePrefix(std::string_view nonce_prefix) = 0;
  // Writes GetCiphertextSize(plaintext.size()) bytes to |output|, which must
  // not overlap |plaintext|.
  virtual bool EncryptPacket(uint64_t packet_number, std::string_view associated_data,
                             std::string_view plaintext, char* output, size_t* output_length,
                             size_t max_output_length) = 0;
  virtual size_t GetKeySize() const = 0;
  virtual size_t GetNoncePrefixSize() const = 0;
  virtual size_t GetMaxPlaintextSize(size_t ciphertext_size) const = 0;
  virtual size_t GetCiphertextSize(size_t plaintext_size) const = 0;
  virtual std::string_view GetKey() const = 0;
  virtual std::string_view GetNoncePrefix() const = 0;
};

}  // namespace net

#endif  // NET_QUIC_CRYPTO_QUIC_ENCRYPTER_H_
