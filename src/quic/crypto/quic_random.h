// Process-wide source of cryptographically strong random bytes.
#ifndef NET_QUIC_CRYPTO_QUIC_RANDOM_H_
#define NET_QUIC_CRYPTO_QUIC_RANDOM_H_

#include <cstddef>
#include <cstdint>

namespace net {

class QuicRandom {
 public:
  virtual ~QuicRandom() = default;

  // Never null, never deleted: protocol threads that are not joined at exit
  // keep this pointer.
  static QuicRandom* GetInstance();

  virtual void RandBytes(void* data, size_t len) = 0;
  // Eight random bytes read in memory order.
  virtual uint64_t RandUint64() = 0;
  virtual void Reseed(const void* additional_entropy, size_t entropy_len) = 0;
};

// The kernel's generator (getrandom(2), through base::RandBytes); the only
// QuicRandom.
class PlatformRandom : public QuicRandom {
 public:
  void RandBytes(void* data, size_t len) override;
  uint64_t RandUint64() override;
  // The kernel pool needs no help: ignored.
  void Reseed(const void* additional_entropy, size_t entropy_len) override;
};

}  // namespace net

#endif  // NET_QUIC_CRYPTO_QUIC_RANDOM_H_
