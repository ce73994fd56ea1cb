// Line-oriented input and output over Tolm stream sockets (the delegation
// exchange).
#ifndef ENGINE_UTIL_LINE_IO_H_
#define ENGINE_UTIL_LINE_IO_H_

#include <cstddef>
#include <string>

// Longest text readline accepts: a peer that never sends the suffix cannot
// make it grow without bound.
constexpr size_t kReadlineMaxBytes = 64 * 1024;

// Empties |out| and reads (2048 bytes at a time, retrying on EINTR) until
// the text ends with |suffix| after a read, or the stream ends; returns the
// text's length. -1 on a read failure, or with errno EMSGSIZE once the text
// passes kReadlineMaxBytes without ending in |suffix|.
int readline(int fd, std::string* out, const std::string& suffix);

// Writes all |length| bytes (retrying on EINTR); returns |length|, or -1 on
// a failure or a write of 0 bytes.
int writen(int fd, const void* data, int length);

#endif  // ENGINE_UTIL_LINE_IO_H_
