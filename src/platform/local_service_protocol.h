// The request protocol between the engine and the local route and DNS
// service: one TCP connection on 127.0.0.1:4100, requests of a 4-byte header
// and a payload, replies of 8 bytes. Shared by the engine's client and the
// service, so both ends encode and parse with the same code.
//
//   request: | 1 | type | payload length (u16 LE) | payload ... |
//   reply:   | - | type | - - | result (i32 LE, non-zero: carried out) |
#ifndef PLATFORM_LOCAL_SERVICE_PROTOCOL_H_
#define PLATFORM_LOCAL_SERVICE_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

constexpr uint16_t kLocalServicePort = 4100;
// The first byte of every request.
constexpr uint8_t kRequestMarker = 1;
constexpr size_t kRequestHeaderSize = 4;
constexpr size_t kReplySize = 8;
// Request buffers, header included: most types, the default route, the
// local subnet routes.
constexpr size_t kRequestBufferSize = 512;
constexpr size_t kDefaultRouteBufferSize = 1024;
constexpr size_t kLocalSubnetBufferSize = 4096;
// The largest payload any request can carry (the local subnet buffer).
constexpr size_t kMaxPayloadSize = kLocalSubnetBufferSize - kRequestHeaderSize;
constexpr size_t kRouteRecordSize = 16;
constexpr size_t kMaxRouteRecords = kMaxPayloadSize / kRouteRecordSize;  // 255
constexpr size_t kAuthWordLength = 9;
constexpr int kShortReplyTimeoutMs = 10000;
constexpr int kLongReplyTimeoutMs = 30000;

enum RequestType : uint8_t {
  TYPE_STOP_LOOP = 1,
  TYPE_AUTHORIZE = 2,
  TYPE_SET_TUNNEL_DNS = 3,
  TYPE_SET_OTHER_NET_DNS_TO_LOCAL = 4,
  TYPE_RESTORE_OTHER_NET_DNS = 5,
  TYPE_SET_DEFAULT_ROUTE = 6,
  TYPE_RESTORE_DEFAULT_ROUTE = 7,
  TYPE_SET_LOCAL_SUBNET_ROUTE = 8,
  TYPE_RESTORE_LOCAL_SUBNET_ROUTE = 9,
  TYPE_FLUSH_ARP = 10,
  TYPE_SET_BYPASS_APP_SERVER_IP = 11,
  TYPE_RESTORE_BYPASS_APP_SERVER_IP = 12,
  // Gives the TUN device its address, peer and netmask and sets it up;
  // taken back by the service when the connection closes.
  TYPE_SET_TUNNEL_ADDRESS = 13,
};

// The type's name for log lines; "TYPE_UNKNOWN" for any other value.
const char* RequestTypeName(uint8_t type);
// The reply time-out the engine waits for the type (30 s for the DNS
// requests, 10 s for the rest).
int ReplyTimeoutMs(uint8_t type);
// The buffer a request of the type is assembled in, header included.
size_t RequestBufferSize(uint8_t type);

// One route: addresses in network byte order, the index little-endian.
struct RouteRecord {
  uint32_t destination = 0;
  uint32_t netmask = 0;
  uint32_t next_hop = 0;
  uint32_t interface_index = 0;
  bool operator==(const RouteRecord&) const = default;
};

// The payload of TYPE_SET_TUNNEL_ADDRESS: index (u32 LE), then local, peer
// and netmask in network byte order.
struct TunnelAddress {
  uint32_t interface_index = 0;
  uint32_t local = 0;
  uint32_t peer = 0;
  uint32_t netmask = 0;
  bool operator==(const TunnelAddress&) const = default;
};
constexpr size_t kTunnelAddressSize = 16;

struct RequestHeader {
  uint8_t marker = 0;
  uint8_t type = 0;
  uint16_t length = 0;
};

void AppendU32Le(std::vector<uint8_t>* out, uint32_t value);
uint32_t ReadU32Le(const uint8_t* p);
// Appends the 32-bit byte count and the text, no terminating zero.
void AppendText(std::vector<uint8_t>* out, std::string_view text);
// Reads one length-prefixed text at |*offset|, advancing it. False when the
// count or the text runs past |size|.
bool ReadText(const uint8_t* data, size_t size, size_t* offset, std::string* text);

void AppendRouteRecord(std::vector<uint8_t>* out, const RouteRecord& record);
RouteRecord ReadRouteRecord(const uint8_t* p);
void AppendTunnelAddress(std::vector<uint8_t>* out, const TunnelAddress& address);
TunnelAddress ReadTunnelAddress(const uint8_t* p);

// Header and payload in one block. Empty when the payload does not fit the
// type's buffer.
std::vector<uint8_t> BuildRequest(uint8_t type, const std::vector<uint8_t>& payload);
RequestHeader ParseRequestHeader(const uint8_t* p);

// The reply the service sends: {1, type, 0, 0, result LE}.
std::vector<uint8_t> BuildReply(uint8_t type, int32_t result);
// True when the 8 bytes answer |type| and report it carried out.
bool ReplySucceeded(const uint8_t* reply, uint8_t type);

// Dotted IPv4 text to network byte order (strict, inet_pton); false for
// anything else.
bool ParseIpv4(std::string_view text, uint32_t* network_order);
std::string FormatIpv4(uint32_t network_order);

}  // namespace platform

#endif  // PLATFORM_LOCAL_SERVICE_PROTOCOL_H_
