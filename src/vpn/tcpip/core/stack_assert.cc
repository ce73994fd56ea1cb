#include "vpn/tcpip/core/stack_assert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace net {
namespace tcpip {

void stack_assert_failed(const char* text, int line, const char* file) {
  std::printf("Assertion \"%s\" failed at line %d in %s\n", text, line, file);
  std::fflush(nullptr);
  std::abort();
}

const char* stack_source_path(const char* file) {
  // The build passes absolute paths; the message names the file below src/.
  const char* found = nullptr;
  for (const char* p = std::strstr(file, "/src/"); p; p = std::strstr(p + 1, "/src/")) found = p;
  return found ? found + 5 : file;
}

}  // namespace tcpip
}  // namespace net
