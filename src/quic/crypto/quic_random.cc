#include "quic/crypto/quic_random.h"

#include <cerrno>
#include <cstring>

#include <sys/random.h>

#include "base/logging.h"

namespace net {

QuicRandom* QuicRandom::GetInstance() {
  // Deliberately leaked (see the header).
  static QuicRandom* const instance = new PlatformRandom;
  return instance;
}

void PlatformRandom::RandBytes(void* data, size_t len) {
  auto* out = static_cast<uint8_t*>(data);
  while (len > 0) {
    ssize_t n = getrandom(out, len, 0);
    if (n < 0 && errno == EINTR) continue;
    CHECK(n > 0) << "getrandom: " << std::strerror(errno);
    out += n;
    len -= static_cast<size_t>(n);
  }
}

uint64_t PlatformRandom::RandUint64() {
  uint64_t value;
  RandBytes(&value, sizeof(value));
  return value;
}

void PlatformRandom::Reseed(const void* /*additional_entropy*/, size_t /*entropy_len*/) {}

}  // namespace net
