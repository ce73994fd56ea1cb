#include "platform/stun_message.h"

#include <arpa/inet.h>

#include <cstring>

namespace platform {
namespace {

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Comprehension-required attributes (0x0000 to 0x7FFF) this client knows:
// the address attributes of RFC 8489 and RFC 5780 (with RFC 3489's older
// ones a server may add), and those of authentication and errors, which a
// binding success carries without asking anything of us.
bool IsKnownRequiredAttribute(uint16_t type) {
  switch (type) {
    case 0x0001:  // MAPPED-ADDRESS
    case 0x0002:  // RESPONSE-ADDRESS
    case 0x0003:  // CHANGE-REQUEST
    case 0x0004:  // SOURCE-ADDRESS
    case 0x0005:  // CHANGED-ADDRESS
    case 0x0006:  // USERNAME
    case 0x0008:  // MESSAGE-INTEGRITY
    case 0x0009:  // ERROR-CODE
    case 0x000A:  // UNKNOWN-ATTRIBUTES
    case 0x000B:  // REFLECTED-FROM
    case 0x0014:  // REALM
    case 0x0015:  // NONCE
    case 0x001C:  // MESSAGE-INTEGRITY-SHA256
    case 0x001D:  // PASSWORD-ALGORITHM
    case 0x001E:  // USERHASH
    case 0x0020:  // XOR-MAPPED-ADDRESS
    case 0x0026:  // PADDING
    case 0x0027:  // RESPONSE-PORT
      return true;
    default:
      return false;
  }
}

constexpr uint8_t kFamilyIPv4 = 0x01;
constexpr size_t kIPv4AddressValueSize = 8;

// An address attribute's value; false (with |reason|) unless it is an
// IPv4 one of exactly 8 bytes. XOR-MAPPED-ADDRESS is un-XORed with the
// cookie (an IPv4 address needs no transaction id).
bool ReadAddress(const uint8_t* value, size_t length, bool xored, sockaddr_in* out,
                 const char** reason) {
  if (length >= 2 && value[1] != kFamilyIPv4) {
    *reason = "family 0x02 or unknown";
    return false;
  }
  if (length != kIPv4AddressValueSize) {
    *reason = "wrong length";
    return false;
  }
  uint16_t port = Read16(value + 2);
  uint32_t address = Read32(value + 4);
  if (xored) {
    port ^= static_cast<uint16_t>(kStunMagicCookie >> 16);
    address ^= kStunMagicCookie;
  }
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  out->sin_addr.s_addr = htonl(address);
  return true;
}

StunParseResult Drop(const char* reason) { return {StunVerdict::kDropped, reason}; }

}  // namespace

StunBindingRequestBytes WriteStunBindingRequest(const StunTransactionId& id) {
  StunBindingRequestBytes bytes{};
  bytes[0] = kStunBindingRequest >> 8;
  bytes[1] = kStunBindingRequest & 0xFF;
  // Length 0: no attributes.
  bytes[4] = kStunMagicCookie >> 24;
  bytes[5] = (kStunMagicCookie >> 16) & 0xFF;
  bytes[6] = (kStunMagicCookie >> 8) & 0xFF;
  bytes[7] = kStunMagicCookie & 0xFF;
  std::memcpy(bytes.data() + 8, id.data(), id.size());
  return bytes;
}

uint32_t StunCrc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

StunParseResult ParseStunBindingResponse(const uint8_t* data, size_t length,
                                         const StunTransactionId& id,
                                         StunBindingAnswer* answer) {
  if (length > kStunMaxDatagram) return Drop("oversized");
  if (length < kStunHeaderSize) return Drop("wrong length");
  const uint16_t type = Read16(data);
  if ((type & 0xC000) != 0 || Read32(data + 4) != kStunMagicCookie) return Drop("not STUN");
  const size_t body_length = Read16(data + 2);
  if (body_length % 4 != 0 || body_length != length - kStunHeaderSize)
    return Drop("wrong length");
  if (std::memcmp(data + 8, id.data(), id.size()) != 0) return Drop("wrong transaction id");
  if (type == kStunBindingError) return {StunVerdict::kFailed, "binding error response"};
  if (type != kStunBindingSuccess) return Drop("not a binding success response");

  sockaddr_in xor_mapped{}, mapped{}, other{}, changed{};
  bool has_xor_mapped = false, has_mapped = false;
  const char* address_fault = nullptr;
  const char* mapped_fault = "no mapped address";
  // After MESSAGE-INTEGRITY only FINGERPRINT counts (RFC 8489 section 14.5).
  bool after_integrity = false;
  size_t offset = kStunHeaderSize;
  while (offset < length) {
    if (length - offset < 4) return Drop("truncated attribute");
    const uint16_t attr_type = Read16(data + offset);
    const size_t attr_length = Read16(data + offset + 2);
    const size_t padded = (attr_length + 3) & ~size_t{3};
    if (padded > length - offset - 4) return Drop("truncated attribute");
    const uint8_t* value = data + offset + 4;
    if (attr_type == kStunAttrFingerprint) {
      // Last, 4 bytes, over everything before it with the full length.
      if (attr_length != 4 || offset + 8 != length) return Drop("bad fingerprint");
      if ((StunCrc32(data, offset) ^ kStunFingerprintXor) != Read32(value))
        return Drop("bad fingerprint");
    } else if (!after_integrity) {
      if (attr_type < 0x8000 && !IsKnownRequiredAttribute(attr_type))
        return {StunVerdict::kFailed, "unknown comprehension-required attribute"};
      const char* reason = nullptr;
      if (attr_type == kStunAttrXorMappedAddress && !has_xor_mapped) {
        has_xor_mapped = true;
        if (!ReadAddress(value, attr_length, true, &xor_mapped, &reason)) address_fault = reason;
      } else if (attr_type == kStunAttrMappedAddress && !has_mapped) {
        has_mapped = true;
        if (ReadAddress(value, attr_length, false, &mapped, &reason)) {
          mapped_fault = nullptr;
        } else {
          mapped_fault = reason;
        }
      } else if (attr_type == kStunAttrOtherAddress) {
        if (!ReadAddress(value, attr_length, false, &other, &reason)) other = sockaddr_in{};
      } else if (attr_type == kStunAttrChangedAddress) {
        if (!ReadAddress(value, attr_length, false, &changed, &reason)) changed = sockaddr_in{};
      } else if (attr_type == kStunAttrMessageIntegrity ||
                 attr_type == kStunAttrMessageIntegritySha256) {
        after_integrity = true;
      }
    }
    offset += 4 + padded;
  }

  StunBindingAnswer result;
  if (has_xor_mapped) {
    // A present XOR-MAPPED-ADDRESS decides; MAPPED-ADDRESS is only the
    // fallback for servers without one.
    if (address_fault) return Drop(address_fault);
    result.mapped = xor_mapped;
  } else if (!mapped_fault) {
    result.mapped = mapped;
  } else {
    return Drop(mapped_fault);
  }
  result.other = other.sin_family == AF_INET ? other : changed;
  *answer = result;
  return {StunVerdict::kAccepted, ""};
}

}  // namespace platform
