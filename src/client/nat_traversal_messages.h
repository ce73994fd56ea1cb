// The bodies of the NAT-traversal transfer messages (types 10 to 15), which
// the device and the target exchange inside their layer-two connection to
// agree on a direct path. Every field is an unsigned 32-bit little-endian
// word; an address field holds the four IPv4 address bytes in network order
// (10.1.0.2 is 0A 01 00 02), a port field the port zero-extended.
//
// A decoder takes exactly its layout's size, and refuses values no peer may
// name as a probe target: addresses in 0.0.0.0/8, 127.0.0.0/8 (unless the
// receiver's own by-pass address is loopback), 224.0.0.0/4 and
// 240.0.0.0/4; port 0 or above 65535; NAT types above 4; hole tests
// shorter than 1 or longer than 30 seconds. A dropped body leaves one error
// line (type, length, why) and the output untouched.
#ifndef CLIENT_NAT_TRAVERSAL_MESSAGES_H_
#define CLIENT_NAT_TRAVERSAL_MESSAGES_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "quic/core/ip_endpoint.h"

namespace net {

inline constexpr uint8_t kNatCheckReqType = 10;       // MSG_DEVICE_NAT_CHECK_REQ
inline constexpr uint8_t kNatCheckRspType = 11;       // MSG_DEVICE_NAT_CHECK_RSP
inline constexpr uint8_t kNatHoleTestReqType = 12;    // MSG_DEVICE_NAT_HOLE_REQ
inline constexpr uint8_t kNatHoleTestRspType = 13;
inline constexpr uint8_t kNatByPassStartType = 14;    // MSG_DEVICE_NAT_BYPASS_START
inline constexpr uint8_t kNatByPassStopType = 15;

inline constexpr size_t kNatCheckReqBodySize = 48;
inline constexpr size_t kNatCheckRspBodySize = 28;
inline constexpr size_t kNatHoleTestReqBodySize = 8;
inline constexpr size_t kNatHoleTestRspBodySize = 16;
inline constexpr size_t kNatByPassStartBodySize = 4;
inline constexpr size_t kNatByPassStopBodySize = 4;

// The hole test lengths a type 12 may ask for; the device asks for 5.
inline constexpr uint32_t kMinHoleTestSeconds = 1;
inline constexpr uint32_t kMaxHoleTestSeconds = 30;

// Type 10, device to target: the device's fourth detection in full and the
// ports of the first three.
//  0 transaction | 4 NAT type | 8 real IP | 12 real port | 16 local IP |
//  20 local port | 24..32 real ports 1-3 | 36..44 local ports 1-3
struct MsgNATCheckReq {
  uint32_t transaction = 0;
  uint32_t nat_type = 0;
  IPEndPoint real;
  IPEndPoint local;
  uint32_t real_ports[3] = {};
  uint32_t local_ports[3] = {};
};

// Type 11, target to device.
//  0 reserved | 4 success | 8 NAT type | 12 real IP | 16 real port |
//  20 local IP | 24 local port
struct MsgNATCheckRsp {
  uint32_t reserved = 0;
  uint32_t success = 0;
  uint32_t nat_type = 0;
  IPEndPoint real;
  IPEndPoint local;
};

// Type 12, device to target: 0 transaction | 4 test seconds.
struct MsgNATHoleTestReq {
  uint32_t transaction = 0;
  uint32_t test_seconds = 0;
};

// Type 13, target to device: 0 transaction | 4 success | 8 probe bursts
// sent | 12 datagrams received.
struct MsgNATHoleTestRsp {
  uint32_t transaction = 0;
  uint32_t success = 0;
  uint32_t bursts = 0;
  uint32_t received = 0;
};

// Types 14 and 15: 0 transaction (only logged).
struct MsgNATByPassTransaction {
  uint32_t transaction = 0;
};

// What the receiver allows beyond the rules above.
struct NatValueRules {
  // Its own by-pass host address is loopback (in-process tests).
  bool allow_loopback = false;
};

// Encoders write IPv4 endpoints; anything else goes out as 0.0.0.0.
std::string EncodeNatCheckReq(const MsgNATCheckReq& message);
std::string EncodeNatCheckRsp(const MsgNATCheckRsp& message);
std::string EncodeNatHoleTestReq(const MsgNATHoleTestReq& message);
std::string EncodeNatHoleTestRsp(const MsgNATHoleTestRsp& message);
// |type| is 14 or 15.
std::string EncodeNatByPassTransaction(const MsgNATByPassTransaction& message);

// The endpoints of type 10 must pass the value rules; the three earlier
// detections' ports are only logged and may be 0 (a failed detection).
bool DecodeNatCheckReq(const char* body, size_t length, const NatValueRules& rules,
                       MsgNATCheckReq* out);
// With success 0 the target's detection failed and its fields are empty:
// only a successful answer's endpoints are checked.
bool DecodeNatCheckRsp(const char* body, size_t length, const NatValueRules& rules,
                       MsgNATCheckRsp* out);
bool DecodeNatHoleTestReq(const char* body, size_t length, MsgNATHoleTestReq* out);
bool DecodeNatHoleTestRsp(const char* body, size_t length, MsgNATHoleTestRsp* out);
// |type| is 14 or 15 (for the log line).
bool DecodeNatByPassTransaction(uint8_t type, const char* body, size_t length,
                                MsgNATByPassTransaction* out);

}  // namespace net

#endif  // CLIENT_NAT_TRAVERSAL_MESSAGES_H_
