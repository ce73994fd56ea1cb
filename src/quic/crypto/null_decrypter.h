// Opens packets of the null cipher (see null_encrypter.h for the layout).
#ifndef NET_QUIC_CRYPTO_NULL_DECRYPTER_H_
#define NET_QUIC_CRYPTO_NULL_DECRYPTER_H_

#include "quic/crypto/quic_decrypter.h"

namespace net {

// Holds no state: each method answers from its arguments or with a constant, so packets can be
// opened in any order and no setter has to run first. The associated data takes no part in the
// header check.
class NullDecrypter : public QuicDecrypter {
 public:
  NullDecrypter() = default;

  bool SetKey(std::string_view key) override;
  bool SetNoncePrefix(std::string_view nonce_prefix) override;
  bool DecryptPacket(uint64_t packet_number, std::string_view associated_data,
                     std::string_view ciphertext, char* output, size_t* output_length,
                     size_t max_output_length) override;
  const char* GetCipherName() const override;
  uint32_t GetCipherId() const override;
  std::string_view GetKey() const override;
  std::string_view GetNoncePrefix() const override;
};

}  // namespace net

#endif  // NET_QUIC_CRYPTO_NULL_DECRYPTER_H_
