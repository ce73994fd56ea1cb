/*
 * Builds, splits and prints relay messages that share a four-byte header: marker, type and a
 * big-endian payload length. Encoder appends fields behind the header and fills in the length at
 * Finish, which therefore comes last. Decoder takes stream bytes in pieces of any size through
 * Feed and hands out whole messages through Next, to be called until it returns false. Message
 * reads payload fields by offset for Fields to print.
 */
#include "relay_peer_codec.h"

#include <sstream>

namespace relay_peer {

std::string TypeName(uint8_t type) {
  static const char* const kNames[] = {
      "QUERY_HOST_REQ", "QUERY_HOST_RESP", "REGI_REQ", "REGI_RESP", "UNREGI_REQ", "UNREGI_RESP",
      "DATA_STREAM_IND", "DATA_GRAM_IND", "ADD_HOST_REQ", "ADD_HOST_RESP", "DEL_HOST_REQ",
      "DEL_HOST_RESP", "ECHO_REQ", "ECHO_RESP", "L2_PROVISION_REQ", "L2_PROVISION_RESP",
      "L1_STATUS_IND", "SHUTDOWN_REQ", "SHUTDOWN_RESP", "PING", "PONG", "DATA_GRAM_ACK",
      "CONTROL_INDICATIION", "RESERVED_23", "RESERVED_24", "RESERVED_25", "RESERVED_26",
      "RESERVED_27", "RESERVED_28", "RESERVED_29", "RESERVED_30", "RESERVED_31", "RESERVED_32",
      "UPDATE_SEND_HOP_REQ", "UPDATE_SEND_HOP_RESP", "UPDATE_RECV_HOP_REQ",
      "UPDATE_RECV_HOP_RESP", "ADD_NEW_KEY_REQ", "ADD_NEW_KEY_RESP", "SET_CURRENT_KEY_REQ",
      "SET_CURRENT_KEY_RESP", "GW_REGI_REQ", "GW_REGI_RESP"};
  // The table covers types 0 to 42 in numeric order, so the reserved entries keep the later names
  // at their own values. Types 43 and 44 come out as TYPE_43 and TYPE_44.
  if (type < sizeof(kNames) / sizeof(kNames[0])) return std::string("RYL_RELAY_MSG_") + kNames[type];
  if (type == 45) return "RELAY_NOTIFY";
  return "TYPE_" + std::to_string(type);
}

Encoder::Encoder(uint8_t type, uint8_t marker) {
  // The two zeros hold the length's place until Finish, which relies on these four bytes being
  // present when it subtracts them.
  bytes_ = {marker, type, 0, 0};
}

Encoder& Encoder::U8(uint8_t v) {
  bytes_.push_back(v);
  return *this;
}

Encoder& Encoder::U16(uint16_t v) {
  bytes_.push_back(static_cast<uint8_t>(v >> 8));
  bytes_.push_back(static_cast<uint8_t>(v & 0xFF));
  return *this;
}

Encoder& Encoder::U32(uint32_t v) {
  U16(static_cast<uint16_t>(v >> 16));
  return U16(static_cast<uint16_t>(v & 0xFFFF));
}

Encoder& Encoder::U32Le(uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
  return *this;
}

Encoder& Encoder::U64(uint64_t v) {
  U32(static_cast<uint32_t>(v >> 32));
  return U32(static_cast<uint32_t>(v & 0xFFFFFFFFu));
}

Encoder& Encoder::Raw(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  bytes_.insert(bytes_.end(), b, b + n);
  return *this;
}

Encoder& Encoder::Zeros(size_t n) {
  bytes_.insert(bytes_.end(), n, 0);
  return *this;
}

Bytes Encoder::Finish() {
  // The header isn't counted: 300 payload bytes give 0x012C, stored as 01 2C. Two bytes hold at
  // most 65535, so callers must keep the payload within that.
  size_t payload = bytes_.size() - 4;
  bytes_[2] = static_cast<uint8_t>((payload >> 8) & 0xFF);
  bytes_[3] = static_cast<uint8_t>(payload & 0xFF);
  return bytes_;
}

uint32_t Message::U32At(size_t o) const {
  if (o + 4 > payload.size()) return 0;
  // Bytes are widened before the shift because a uint8_t would become an int, and a value from 128
  // up would reach its sign bit.
  return (uint32_t{payload[o]} << 24) | (uint32_t{payload[o + 1]} << 16) |
         (uint32_t{payload[o + 2]} << 8) | payload[o + 3];
}

uint32_t Message::U32LeAt(size_t o) const {
  if (o + 4 > payload.size()) return 0;
  return (uint32_t{payload[o + 3]} << 24) | (uint32_t{payload[o + 2]} << 16) |
         (uint32_t{payload[o + 1]} << 8) | payload[o];
}

uint64_t Message::U64At(size_t o) const {
  // Each half has its own bounds check: with 12 payload bytes, U64At(8) reads the upper half and
  // takes the lower one as 0.
  return (uint64_t{U32At(o)} << 32) | U32At(o + 4);
}

std::string Message::Fields() const {
  std::ostringstream out;
  switch (type) {
    case 0:  // query
      out << " host=" << U32At(0) << " txn=" << U32At(4);
      break;
    case 2:
    case 18:
    case 39:
      out << " host=" << U32At(0) << " txn=" << U32At(4);
      break;
    case 4:
      out << " host=" << U32At(0) << " marker=" << int{marker} << " value=" << U32LeAt(4);
      break;
    case 6:
      // The size test keeps the unsigned subtraction from wrapping: a 5-byte payload prints len=0.
      out << " target=" << U32At(0) << " source=" << U32At(4)
          << " len=" << (payload.size() >= 8 ? payload.size() - 8 : 0);
      break;
    case 7:
      out << " target=" << U32At(0) << " source=" << U32At(4) << " seq=" << U32LeAt(8)
          << " len=" << (payload.size() >= 12 ? payload.size() - 12 : 0);
      break;
    case 22:
      // An ind of -1 means the payload ends before that byte; int also makes the stream print a
      // number, not a character.
      out << " target=" << U32At(0) << " origin=" << U32At(4)
          << " ind=" << (payload.size() > 8 ? int{payload[8]} : -1)
          << " len=" << (payload.size() >= 9 ? payload.size() - 9 : 0);
      break;
    case 33:
    case 35:
      out << " host=" << U32At(0) << " hop=" << U64At(8);
      break;
    case 37:
      out << " host=" << U32At(0) << " txn=" << U32At(4) << " tlen=" << U32At(136)
          << " alen=" << U32At(140);
      break;
    case 41:
      out << " len=" << payload.size() << " cap4=" << (payload.size() > 4 ? int{payload[4]} : -1);
      break;
    case 45:
      out << " host=" << U32At(0) << " items=" << U32At(4) << " total=" << U32At(8);
      break;
    default:
      out << " len=" << payload.size();
      break;
  }
  return out.str();
}

void Decoder::Feed(const uint8_t* data, size_t n) {
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + n);
}

bool Decoder::Next(Message* out) {
  if (buffered() < 4) return false;
  const uint8_t* h = buffer_.data() + start_;
  size_t length = (size_t{h[2]} << 8) | h[3];
  // A partial message stays buffered and *out is untouched. With length 10, 14 bytes must be
  // there.
  if (buffered() < 4 + length) return false;
  out->marker = h[0];
  out->type = h[1];
  out->payload.assign(h + 4, h + 4 + length);
  start_ += 4 + length;
  // Consumed bytes are dropped only once they exceed 1 MiB, so the tail isn't moved for every
  // message. The payload is copied first because h points into this buffer.
  if (start_ > (1u << 20)) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(start_));
    start_ = 0;
  }
  return true;
}

}  // namespace relay_peer
