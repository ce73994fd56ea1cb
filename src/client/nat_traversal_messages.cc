/*
 * Turns the bodies of the NAT-traversal messages into bytes and back. A body is a fixed-size row
 * of 32-bit little-endian words, with IPv4 addresses kept in network order; the message type is
 * not part of it. The encoders chain calls on Words, while the decoders require the exact length,
 * read at fixed offsets and check values where a rule exists. A refused body is logged and gives
 * false with |out| untouched. Encoder order and decoder offsets must change together.
 */
#include "client/nat_traversal_messages.h"

#include <string_view>

#include "base/logging.h"

namespace net {
namespace {

// The highest NatType value; a type added to the enum is refused here until this grows too.
constexpr uint32_t kMaxNatType = 4;
constexpr uint32_t kMaxPort = 65535;

class Words {
 public:
  // The size is only reserved, not enforced: the body has the right length only if the chained
  // calls add up to it.
  explicit Words(size_t size) { bytes_.reserve(size); }
  Words& U32(uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>(value >> (8 * i)));
    return *this;
  }
  // The address bytes as they stand (network order), or zeros.
  Words& Address(const IPEndPoint& endpoint) {
    const IPAddressNumber& address = endpoint.address();
    for (size_t i = 0; i < 4; ++i)
      bytes_.push_back(address.size() == 4 ? static_cast<char>(address[i]) : '\0');
    return *this;
  }
  Words& Endpoint(const IPEndPoint& endpoint) {
    return Address(endpoint).U32(endpoint.address().size() == 4 ? endpoint.port() : 0);
  }
  std::string Take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

uint32_t WordAt(const char* body, size_t offset) {
  uint32_t value = 0;
  // Goes from the high byte down, undoing U32. The cast keeps bytes from 0x80 up from being
  // sign-extended over the bits already read.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(body[offset + i]);
  return value;
}

// A longer body is refused as well as a shorter one. The reads that follow have no bounds check of
// their own and rely on this.
bool LengthIs(uint8_t type, size_t length, size_t expected) {
  if (length == expected) return true;
  LOG(ERROR) << "NAT-traversal message dropped: msg_type=" << static_cast<int>(type)
             << " msg_len=" << length << " expected_len=" << expected;
  return false;
}

bool Refuse(uint8_t type, size_t length, std::string_view field, const std::string& value) {
  LOG(ERROR) << "NAT-traversal message dropped: msg_type=" << static_cast<int>(type)
             << " msg_len=" << length << " refused " << field << "=" << value;
  return false;
}

// Reads the address at |offset| and the port at |offset| + 4 into
// |endpoint| when both pass the value rules.
bool ReadEndpoint(uint8_t type, const char* body, size_t length, size_t offset,
                  const NatValueRules& rules, IPEndPoint* endpoint) {
  const IPAddressNumber address(body + offset, body + offset + 4);
  const uint32_t port = WordAt(body, offset + 4);
  const uint8_t first = address[0];
  const bool refused = first == 0 || first >= 224 || (first == 127 && !rules.allow_loopback);
  if (refused) return Refuse(type, length, "address", IPEndPoint(address, 0).ToStringWithoutPort());
  // Checked in 32 bits before the cast, which would turn 65616 into port 80.
  if (port == 0 || port > kMaxPort) return Refuse(type, length, "port", std::to_string(port));
  *endpoint = IPEndPoint(address, static_cast<uint16_t>(port));
  return true;
}

bool NatTypeOk(uint8_t type, size_t length, uint32_t nat_type) {
  return nat_type <= kMaxNatType || Refuse(type, length, "nat_type", std::to_string(nat_type));
}

}  // namespace

// DecodeNatCheckReq expects the two words at 0 and 4, the endpoints at 8 and 16 and three ports
// each at 24 and 36, 48 bytes in all.
std::string EncodeNatCheckReq(const MsgNATCheckReq& message) {
  Words words(kNatCheckReqBodySize);
  words.U32(message.transaction).U32(message.nat_type).Endpoint(message.real).Endpoint(message.local);
  for (uint32_t port : message.real_ports) words.U32(port);
  for (uint32_t port : message.local_ports) words.U32(port);
  return words.Take();
}

std::string EncodeNatCheckRsp(const MsgNATCheckRsp& message) {
  return Words(kNatCheckRspBodySize)
      .U32(message.reserved)
      .U32(message.success)
      .U32(message.nat_type)
      .Endpoint(message.real)
      .Endpoint(message.local)
      .Take();
}

std::string EncodeNatHoleTestReq(const MsgNATHoleTestReq& message) {
  return Words(kNatHoleTestReqBodySize).U32(message.transaction).U32(message.test_seconds).Take();
}

std::string EncodeNatHoleTestRsp(const MsgNATHoleTestRsp& message) {
  return Words(kNatHoleTestRspBodySize)
      .U32(message.transaction)
      .U32(message.success)
      .U32(message.bursts)
      .U32(message.received)
      .Take();
}

std::string EncodeNatByPassTransaction(const MsgNATByPassTransaction& message) {
  return Words(kNatByPassStartBodySize).U32(message.transaction).Take();
}

bool DecodeNatCheckReq(const char* body, size_t length, const NatValueRules& rules,
                       MsgNATCheckReq* out) {
  constexpr uint8_t type = kNatCheckReqType;
  if (!LengthIs(type, length, kNatCheckReqBodySize)) return false;
  // Filled as a local, so a refusal halfway leaves |out| as it was.
  MsgNATCheckReq message;
  message.transaction = WordAt(body, 0);
  message.nat_type = WordAt(body, 4);
  if (!NatTypeOk(type, length, message.nat_type) ||
      !ReadEndpoint(type, body, length, 8, rules, &message.real) ||
      !ReadEndpoint(type, body, length, 16, rules, &message.local))
    return false;
  for (size_t i = 0; i < 3; ++i) {
    message.real_ports[i] = WordAt(body, 24 + 4 * i);
    message.local_ports[i] = WordAt(body, 36 + 4 * i);
  }
  *out = message;
  return true;
}

bool DecodeNatCheckRsp(const char* body, size_t length, const NatValueRules& rules,
                       MsgNATCheckRsp* out) {
  constexpr uint8_t type = kNatCheckRspType;
  if (!LengthIs(type, length, kNatCheckRspBodySize)) return false;
  MsgNATCheckRsp message;
  message.reserved = WordAt(body, 0);
  message.success = WordAt(body, 4);
  message.nat_type = WordAt(body, 8);
  if (!NatTypeOk(type, length, message.nat_type)) return false;
  if (message.success != 0) {
    if (!ReadEndpoint(type, body, length, 12, rules, &message.real) ||
        !ReadEndpoint(type, body, length, 20, rules, &message.local))
      return false;
  } else {
    // Not a probe target: kept as sent, for the log.
    message.real = IPEndPoint(IPAddressNumber(body + 12, body + 16),
                              static_cast<uint16_t>(WordAt(body, 16)));
    message.local = IPEndPoint(IPAddressNumber(body + 20, body + 24),
                               static_cast<uint16_t>(WordAt(body, 24)));
  }
  *out = message;
  return true;
}

bool DecodeNatHoleTestReq(const char* body, size_t length, MsgNATHoleTestReq* out) {
  constexpr uint8_t type = kNatHoleTestReqType;
  if (!LengthIs(type, length, kNatHoleTestReqBodySize)) return false;
  // Read and checked before |out| is written; both limits are themselves allowed.
  const uint32_t seconds = WordAt(body, 4);
  if (seconds < kMinHoleTestSeconds || seconds > kMaxHoleTestSeconds)
    return Refuse(type, length, "test_seconds", std::to_string(seconds));
  out->transaction = WordAt(body, 0);
  out->test_seconds = seconds;
  return true;
}

bool DecodeNatHoleTestRsp(const char* body, size_t length, MsgNATHoleTestRsp* out) {
  if (!LengthIs(kNatHoleTestRspType, length, kNatHoleTestRspBodySize)) return false;
  out->transaction = WordAt(body, 0);
  out->success = WordAt(body, 4);
  out->bursts = WordAt(body, 8);
  out->received = WordAt(body, 12);
  return true;
}

// |type| only reaches the log line; the length asked for does not depend on it.
bool DecodeNatByPassTransaction(uint8_t type, const char* body, size_t length,
                                MsgNATByPassTransaction* out) {
  if (!LengthIs(type, length, kNatByPassStartBodySize)) return false;
  out->transaction = WordAt(body, 0);
  return true;
}

}  // namespace net
