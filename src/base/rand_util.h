// Random bytes from the operating system's generator (getrandom). The
// generator cannot fail on a working kernel; if it does, the process ends
// with a check failure rather than run on predictable bytes.
#ifndef BASE_RAND_UTIL_H_
#define BASE_RAND_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

void RandBytes(void* output, size_t output_length);
uint64_t RandUint64();
// Uniform in [min, max].
int RandInt(int min, int max);
std::string RandBytesAsString(size_t length);

}  // namespace base

#endif  // BASE_RAND_UTIL_H_
