// The reads a fuzz input is cut into: repeated [n][n * scale bytes], n in
// 1..64 (a 0 byte counts as 64); what is left after the last whole read is
// the final read.
#ifndef TESTS_FUZZ_INPUT_CUTS_H_
#define TESTS_FUZZ_INPUT_CUTS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace oxa_fuzz {

template <typename Read>
void ForEachCut(const uint8_t* data, size_t size, size_t scale, Read read) {
  size_t at = 0;
  while (at < size) {
    size_t n = data[at] == 0 ? 64 : data[at] % 65;
    if (n == 0) n = 1;
    n *= scale;
    ++at;
    if (n > size - at) n = size - at;
    if (n > 0) read(std::string_view(reinterpret_cast<const char*>(data + at), n));
    at += n;
  }
}

}  // namespace oxa_fuzz

#endif  // TESTS_FUZZ_INPUT_CUTS_H_
