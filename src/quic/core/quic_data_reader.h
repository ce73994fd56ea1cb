// A bounds-checked little-endian read cursor over a received buffer. It does
// not own the bytes. A failed read consumes everything, so every later read
// fails too and the caller can stop at its first error.
#ifndef NET_QUIC_QUIC_DATA_READER_H_
#define NET_QUIC_QUIC_DATA_READER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace net {

class QuicDataReader {
 public:
  QuicDataReader(const char* data, size_t len);
  QuicDataReader(const QuicDataReader&) = delete;
  QuicDataReader& operator=(const QuicDataReader&) = delete;

  bool ReadUInt8(uint8_t* result);
  bool ReadUInt16(uint16_t* result);
  bool ReadUInt32(uint32_t* result);
  bool ReadUInt64(uint64_t* result);
  // A 16-bit unsigned float (see quic_data_writer.h) as a 64-bit value.
  bool ReadUFloat16(uint64_t* result);
  // A 16-bit length, then a view of that many bytes.
  bool ReadStringPiece16(std::string_view* result);
  // A view of the next |size| bytes, not copied.
  bool ReadStringPiece(std::string_view* result, size_t size);
  bool ReadBytes(void* result, size_t size);
  // All remaining bytes; always succeeds.
  std::string_view ReadRemainingPayload();
  std::string_view PeekRemainingPayload() const;

  size_t BytesRemaining() const { return len_ - pos_; }
  bool IsDoneReading() const { return pos_ == len_; }

 private:
  bool CanRead(size_t bytes) const { return bytes <= len_ - pos_; }
  void OnFailure() { pos_ = len_; }

  const char* data_;
  size_t len_;
  size_t pos_;
};

}  // namespace net

#endif  // NET_QUIC_QUIC_DATA_READER_H_
