// A key-agreement algorithm with its own key pair.
#ifndef NET_QUIC_CRYPTO_KEY_EXCHANGE_H_
#define NET_QUIC_CRYPTO_KEY_EXCHANGE_H_

#include <memory>
#include <string>
#include <string_view>

#include "quic/core/quic_tag.h"

namespace net {

class QuicRandom;

class KeyExchange {
 public:
  virtual ~KeyExchange() = default;

  // A new object of the same kind with a fresh key pair.
  virtual std::unique_ptr<KeyExchange> NewKeyPair(QuicRandom* rand) const = 0;
  virtual bool CalculateSharedKey(std::string_view peer_public_value,
                                  std::string* shared_key) const = 0;
  virtual std::string_view GetPublicValue() const = 0;
  virtual QuicTag GetTag() const = 0;
};

}  // namespace net

#endif  // NET_QUIC_CRYPTO_KEY_EXCHANGE_H_
