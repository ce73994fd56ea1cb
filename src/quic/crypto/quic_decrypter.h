// Packet payload decrypter: one per connection direction, chosen by tag.
#ifndef NET_QUIC_CRYPTO_QUIC_DECRYPTER_H_
#define NET_QUIC_CRYPTO_QUIC_DECRYPTER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "quic/core/quic_tag.h"

namespace net {

class QuicDecrypter {
 public:
  virtual ~QuicDecrypter() = default;

  // Same tags as QuicEncrypter::Create.
  static std::unique_ptr<QuicDecrypter> Create(QuicTag algorithm);

  virtual bool SetKey(std::string_view key) = 0;
  virtual bool SetNoncePrefix(std::string_view nonce_prefix) = 0;
  // On failure |output| may hold unverified bytes; use it only after success.
  virtual bool DecryptPacket(uint64_t packet_number, std::string_view associated_data,
                             std::string_view ciphertext, char* output, size_t* output_length,
                             size_t max_output_length) = 0;
  virtual const char* GetCipherName() const = 0;
  virtual uint32_t GetCipherId() const = 0;
  virtual std::string_view GetKey() const = 0;
  virtual std::string_view GetNoncePrefix() const = 0;
};

}  // namespace net

#endif  // NET_QUIC_CRYPTO_QUIC_DECRYPTER_H_
