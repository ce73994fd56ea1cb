// DataBuffer: a byte-buffer descriptor {data, length, read position, owns}.
// Header-only so that any area can carry one without linking the transport.
#ifndef TRANSPORT_DATA_BUFFER_H_
#define TRANSPORT_DATA_BUFFER_H_

#include <cstdint>
#include <cstdlib>

namespace net {

struct DataBuffer {
  // A descriptor that owns nothing: null data, length 0, position 0.
  DataBuffer() = default;
  explicit DataBuffer(bool owns) : owns_data(owns) {}
  DataBuffer(uint8_t* bytes, uint64_t size, bool owns) : data(bytes), length(size), owns_data(owns) {}
  ~DataBuffer() {
    if (owns_data) free(data);
  }
  DataBuffer(const DataBuffer&) = delete;
  DataBuffer& operator=(const DataBuffer&) = delete;

  uint8_t* data = nullptr;
  uint64_t length = 0;
  // Bytes already consumed from the front; a consumer reads from
  // data + position until it reaches length.
  uint64_t position = 0;
  // Set only for bytes allocated with malloc: the destructor frees them.
  bool owns_data = false;
};

}  // namespace net

#endif  // TRANSPORT_DATA_BUFFER_H_
