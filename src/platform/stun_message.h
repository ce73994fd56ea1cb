// The STUN binding exchange on the wire (RFC 8489): the binding request the
// NAT behaviour test sends and the checks that turn a received datagram into
// its mapped and other addresses. The client has no credentials, so
// MESSAGE-INTEGRITY is skipped, never checked.
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |0 0|     STUN Message Type     |         Message Length        |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                         Magic Cookie                          |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                Transaction ID (96 bits)                       |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// then attributes: type (16), length (16), value padded to 4 bytes.
#ifndef PLATFORM_STUN_MESSAGE_H_
#define PLATFORM_STUN_MESSAGE_H_

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform {

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr size_t kStunHeaderSize = 20;
// Answers larger than this are not taken (a path MTU of 1500 bytes).
inline constexpr size_t kStunMaxDatagram = 1500;

inline constexpr uint16_t kStunBindingRequest = 0x0001;
inline constexpr uint16_t kStunBindingSuccess = 0x0101;
inline constexpr uint16_t kStunBindingError = 0x0111;

inline constexpr uint16_t kStunAttrMappedAddress = 0x0001;
inline constexpr uint16_t kStunAttrChangedAddress = 0x0005;
inline constexpr uint16_t kStunAttrMessageIntegrity = 0x0008;
inline constexpr uint16_t kStunAttrMessageIntegritySha256 = 0x001C;
inline constexpr uint16_t kStunAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kStunAttrOtherAddress = 0x802C;
inline constexpr uint16_t kStunAttrFingerprint = 0x8028;
// Folded into the CRC-32 of FINGERPRINT so that it differs from other
// protocols' CRCs.
inline constexpr uint32_t kStunFingerprintXor = 0x5354554E;

using StunTransactionId = std::array<uint8_t, 12>;
using StunBindingRequestBytes = std::array<uint8_t, kStunHeaderSize>;

// A binding request without attributes.
StunBindingRequestBytes WriteStunBindingRequest(const StunTransactionId& id);

// CRC-32 (ISO-HDLC, as FINGERPRINT uses it) of |length| bytes.
uint32_t StunCrc32(const uint8_t* data, size_t length);

enum class StunVerdict {
  // A binding success response whose mapped address is usable.
  kAccepted,
  // Not the answer: dropped, the transaction waits on.
  kDropped,
  // The server refused or asked for what we cannot do: the transaction
  // ends now.
  kFailed,
};

struct StunBindingAnswer {
  // Both in network byte order, AF_INET.
  sockaddr_in mapped{};
  // OTHER-ADDRESS, or CHANGED-ADDRESS without one; family 0 when absent or
  // not IPv4.
  sockaddr_in other{};
};

struct StunParseResult {
  StunVerdict verdict = StunVerdict::kDropped;
  // Why it was dropped or failed, for the log line; empty when accepted.
  const char* reason = "";
};

// Checks |length| bytes of one received datagram against the transaction
// |id|. Nothing past |data| + |length| is read. |answer| is written only
// when the datagram is accepted.
StunParseResult ParseStunBindingResponse(const uint8_t* data, size_t length,
                                         const StunTransactionId& id,
                                         StunBindingAnswer* answer);

}  // namespace platform

#endif  // PLATFORM_STUN_MESSAGE_H_
