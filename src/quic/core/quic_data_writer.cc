/*
 * Encodes integers, 16-bit floats and byte runs into a fixed buffer, lowest byte first. Each write
 * asks BeginWrite for room, directly or through WriteBytes, and moves length_ only after the bytes
 * are in place. The integer writers build a small byte array with shifts and hand it over whole,
 * so an integer is never half written.
 */
#include "quic/core/quic_data_writer.h"

#include <cstring>

#include "quic/core/quic_ufloat16.h"

namespace net {

QuicDataWriter::QuicDataWriter(size_t capacity, char* buffer)
    : buffer_(buffer), capacity_(capacity), length_(0) {}

char* QuicDataWriter::BeginWrite(size_t length) {
  // Compares by subtraction because length_ + length could wrap for a huge |length|. The first
  // test keeps the subtraction itself from wrapping.
  if (length_ > capacity_ || capacity_ - length_ < length) return nullptr;
  return buffer_ + length_;
}

bool QuicDataWriter::WriteBytes(const void* data, size_t data_len) {
  char* dest = BeginWrite(data_len);
  if (dest == nullptr) return false;
  if (data_len != 0) std::memcpy(dest, data, data_len);
  length_ += data_len;
  return true;
}

bool QuicDataWriter::WriteUInt8(uint8_t value) { return WriteBytes(&value, 1); }

bool QuicDataWriter::WriteUInt16(uint16_t value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return WriteBytes(b, 2);
}

bool QuicDataWriter::WriteUInt32(uint32_t value) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  return WriteBytes(b, 4);
}

bool QuicDataWriter::WriteUInt48(uint64_t value) {
  uint8_t b[6];
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  return WriteBytes(b, 6);
}

bool QuicDataWriter::WriteUInt64(uint64_t value) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  return WriteBytes(b, 8);
}

bool QuicDataWriter::WriteUFloat16(uint64_t value) { return WriteUInt16(UFloat16Encode(value)); }

bool QuicDataWriter::WriteStringPiece16(std::string_view value) {
  // Checked before the cast below, which would otherwise cut a size of 0x10001 down to 1.
  if (value.size() > 0xFFFF) return false;
  if (!WriteUInt16(static_cast<uint16_t>(value.size()))) return false;
  return WriteBytes(value.data(), value.size());
}

bool QuicDataWriter::WriteRepeatedByte(uint8_t byte, size_t count) {
  char* dest = BeginWrite(count);
  if (dest == nullptr) return false;
  if (count != 0) std::memset(dest, byte, count);
  length_ += count;
  return true;
}

void QuicDataWriter::WritePadding() {
  if (length_ > capacity_) return;
  if (capacity_ > length_) std::memset(buffer_ + length_, 0x00, capacity_ - length_);
  // The buffer now counts as full, so a later write of even one byte fails.
  length_ = capacity_;
}

}  // namespace net
