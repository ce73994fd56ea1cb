#include "quic/crypto/quic_random.h"

#include "base/rand_util.h"

namespace net {

QuicRandom* QuicRandom::GetInstance() {
  // Deliberately leaked (see the header).
  static QuicRandom* const instance = new PlatformRandom;
  return instance;
}

// base::RandBytes is getrandom(2) over the whole length, retried on EINTR;
// a failing generator ends the process there.
void PlatformRandom::RandBytes(void* data, size_t len) { base::RandBytes(data, len); }

uint64_t PlatformRandom::RandUint64() {
  uint64_t value;
  RandBytes(&value, sizeof(value));
  return value;
}

void PlatformRandom::Reseed(const void* /*additional_entropy*/, size_t /*entropy_len*/) {}

}  // namespace net
