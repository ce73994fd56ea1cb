/*
 * Decodes integers, 16-bit floats and byte views from a buffer by moving one position forward. The
 * fixed-width readers all go through ReadBytes, and ReadStringPiece makes the same bounds test
 * before it hands out a view. Integers are put together from single bytes with shifts, so the
 * result does not depend on the host's byte order. Views point into the caller's buffer and must
 * not outlive it.
 */
#include "quic/core/quic_data_reader.h"

#include <cstring>

#include "quic/core/quic_ufloat16.h"

namespace net {

QuicDataReader::QuicDataReader(const char* data, size_t len) : data_(data), len_(len), pos_(0) {}

bool QuicDataReader::ReadBytes(void* result, size_t size) {
  if (!CanRead(size)) {
    OnFailure();
    return false;
  }
  if (size != 0) std::memcpy(result, data_ + pos_, size);
  pos_ += size;
  return true;
}

bool QuicDataReader::ReadUInt8(uint8_t* result) { return ReadBytes(result, 1); }

bool QuicDataReader::ReadUInt16(uint16_t* result) {
  uint8_t b[2];
  if (!ReadBytes(b, 2)) return false;
  *result = static_cast<uint16_t>(b[0] | b[1] << 8);
  return true;
}

bool QuicDataReader::ReadUInt32(uint32_t* result) {
  uint8_t b[4];
  if (!ReadBytes(b, 4)) return false;
  *result = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
            static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return true;
}

bool QuicDataReader::ReadUInt64(uint64_t* result) {
  uint8_t b[8];
  if (!ReadBytes(b, 8)) return false;
  uint64_t value = 0;
  // Starts at the highest byte, so b[0] ends up lowest: 01 02 followed by six zero bytes gives
  // 0x0201.
  for (int i = 7; i >= 0; --i) value = value << 8 | b[i];
  *result = value;
  return true;
}

bool QuicDataReader::ReadUFloat16(uint64_t* result) {
  uint16_t value;
  if (!ReadUInt16(&value)) return false;
  *result = UFloat16Decode(value);
  return true;
}

bool QuicDataReader::ReadStringPiece16(std::string_view* result) {
  uint16_t size;
  if (!ReadUInt16(&size)) return false;
  // A length larger than what is left fails here and uses up the rest, although its own two bytes
  // were read.
  return ReadStringPiece(result, size);
}

bool QuicDataReader::ReadStringPiece(std::string_view* result, size_t size) {
  if (!CanRead(size)) {
    OnFailure();
    return false;
  }
  *result = std::string_view(data_ + pos_, size);
  pos_ += size;
  return true;
}

std::string_view QuicDataReader::ReadRemainingPayload() {
  std::string_view payload = PeekRemainingPayload();
  pos_ = len_;
  return payload;
}

std::string_view QuicDataReader::PeekRemainingPayload() const {
  return std::string_view(data_ + pos_, len_ - pos_);
}

}  // namespace net
