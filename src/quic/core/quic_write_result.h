// The outcome of writing one datagram.
#ifndef NET_QUIC_QUIC_WRITE_RESULT_H_
#define NET_QUIC_QUIC_WRITE_RESULT_H_

#include <cstdint>

namespace net {

enum WriteStatus {
  WRITE_STATUS_OK = 0,
  // The socket refused for now; a writable report follows.
  WRITE_STATUS_BLOCKED = 1,
  WRITE_STATUS_ERROR = 2,
};

struct WriteResult {
  WriteResult() : status(WRITE_STATUS_ERROR), bytes_written(0) {}
  WriteResult(WriteStatus s, int32_t bytes_or_error) : status(s), bytes_written(bytes_or_error) {}
  WriteStatus status;
  // Bytes sent for WRITE_STATUS_OK, else the error number.
  union {
    int32_t bytes_written;
    int32_t error_code;
  };
};

}  // namespace net

#endif  // NET_QUIC_QUIC_WRITE_RESULT_H_
