// The relay test peer's own reading of the relay control messages, written
// from the message layouts alone and sharing no code with the gateway, so
// that the two readings meet on the wire.
#ifndef RELAY_TEST_PEER_RELAY_PEER_CODEC_H_
#define RELAY_TEST_PEER_RELAY_PEER_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace relay_peer {

using Bytes = std::vector<uint8_t>;

// Type names without padding; empty for a type without a name.
std::string TypeName(uint8_t type);

// Message encoder: header, then big-endian fields appended in order.
class Encoder {
 public:
  explicit Encoder(uint8_t type, uint8_t marker = 1);
  Encoder& U8(uint8_t v);
  Encoder& U16(uint16_t v);
  Encoder& U32(uint32_t v);
  Encoder& U32Le(uint32_t v);
  Encoder& U64(uint64_t v);
  Encoder& Raw(const void* p, size_t n);
  Encoder& Zeros(size_t n);
  // Fills in the payload length.
  Bytes Finish();

 private:
  Bytes bytes_;
};

// One message as the peer sees it: the header fields and the payload.
struct Message {
  uint8_t marker = 0;
  uint8_t type = 0;
  Bytes payload;  // without the header

  uint32_t U32At(size_t payload_offset) const;  // 0 past the end
  uint32_t U32LeAt(size_t payload_offset) const;
  uint64_t U64At(size_t payload_offset) const;
  // The event line's fields after the type name and link (never key bytes,
  // only their lengths).
  std::string Fields() const;
};

// Splits a byte stream into messages; keeps an incomplete tail.
class Decoder {
 public:
  void Feed(const uint8_t* data, size_t n);
  // False when no complete message is buffered.
  bool Next(Message* out);
  size_t buffered() const { return buffer_.size() - start_; }

 private:
  Bytes buffer_;
  size_t start_ = 0;
};

}  // namespace relay_peer

#endif  // RELAY_TEST_PEER_RELAY_PEER_CODEC_H_
