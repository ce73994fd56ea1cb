// A bounds-checked little-endian write cursor over a caller's buffer. It
// does not own the buffer. A write that does not fit writes nothing and
// returns false; the writer stays usable for smaller items.
#ifndef NET_QUIC_QUIC_DATA_WRITER_H_
#define NET_QUIC_QUIC_DATA_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace net {

class QuicDataWriter {
 public:
  QuicDataWriter(size_t capacity, char* buffer);
  QuicDataWriter(const QuicDataWriter&) = delete;
  QuicDataWriter& operator=(const QuicDataWriter&) = delete;

  bool WriteUInt8(uint8_t value);
  bool WriteUInt16(uint16_t value);
  bool WriteUInt32(uint32_t value);
  // The low 48 bits: the low 32 bits, then bits 32..47, little-endian.
  bool WriteUInt48(uint64_t value);
  bool WriteUInt64(uint64_t value);
  // See quic_ufloat16.h; values from 0x3FFC0000000 up write 0xFFFF.
  bool WriteUFloat16(uint64_t value);
  // A 16-bit length, then the bytes; views longer than 0xFFFF fail. The two
  // steps are checked separately, so a failure of the second leaves the
  // length written.
  bool WriteStringPiece16(std::string_view value);
  bool WriteBytes(const void* data, size_t data_len);
  bool WriteRepeatedByte(uint8_t byte, size_t count);
  // Fills the rest of the buffer with zero bytes.
  void WritePadding();

  char* data() { return buffer_; }
  size_t length() const { return length_; }
  size_t capacity() const { return capacity_; }

 private:
  // The next |length| bytes, or null when they do not fit.
  char* BeginWrite(size_t length);

  char* buffer_;
  size_t capacity_;
  size_t length_;
};

}  // namespace net

#endif  // NET_QUIC_QUIC_DATA_WRITER_H_
