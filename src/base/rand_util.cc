#include "base/rand_util.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

#include "base/logging.h"

namespace base {

void RandBytes(void* output, size_t output_length) {
  auto* out = static_cast<unsigned char*>(output);
  while (output_length > 0) {
    // Large requests come back in parts; a signal may cut one short.
    ssize_t n = getrandom(out, output_length, 0);
    if (n < 0 && errno == EINTR) continue;
    CHECK(n > 0) << "getrandom failed: " << std::strerror(errno);
    out += n;
    output_length -= static_cast<size_t>(n);
  }
}

uint64_t RandUint64() {
  uint64_t value;
  RandBytes(&value, sizeof(value));
  return value;
}

int RandInt(int min, int max) {
  CHECK(min <= max);
  uint64_t range = static_cast<uint64_t>(static_cast<int64_t>(max) - min) + 1;
  // Reject the top partial block so that every value is equally likely.
  uint64_t limit = UINT64_MAX - (UINT64_MAX % range);
  uint64_t value;
  do {
    value = RandUint64();
  } while (value >= limit);
  return static_cast<int>(static_cast<int64_t>(min) + static_cast<int64_t>(value % range));
}

std::string RandBytesAsString(size_t length) {
  std::string result(length, '\0');
  if (length) RandBytes(result.data(), length);
  return result;
}

}  // namespace base
