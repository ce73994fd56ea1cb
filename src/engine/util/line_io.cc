/*
 * Repeats tolm_read and tolm_write, which may move fewer bytes than asked, until a whole text or
 * block is through.
 */
#include "engine/util/line_io.h"

#include <cerrno>

#include "engine/util/string_util.h"
#include "engine/util/tolm_socket_calls.h"

namespace {
constexpr int kReadChunk = 2048;
}  // namespace

int readline(int fd, std::string* out, const std::string& suffix) {
  out->clear();
  char buffer[kReadChunk];
  while (true) {
    int n = tolm_read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return static_cast<int>(out->size());
    out->append(buffer, static_cast<size_t>(n));
    // Tests all the text gathered, so a suffix split between two reads still matches. Coming
    // before the size check, it also accepts a complete text whose last read passed the limit.
    if (oxa::ends_with(*out, suffix)) return static_cast<int>(out->size());
    if (out->size() > kReadlineMaxBytes) {
      errno = EMSGSIZE;
      return -1;
    }
  }
}

int writen(int fd, const void* data, int length) {
  const char* p = static_cast<const char*>(data);
  int left = length;
  while (left > 0) {
    int n = tolm_write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    left -= n;
  }
  return length;
}
