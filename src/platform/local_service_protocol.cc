/*
 * Encodes and decodes the messages exchanged with the local service. A request is a marker, a
 * type, a 16-bit payload length and the payload; a reply has the same first two bytes, two zero
 * bytes and a 32-bit result. Plain integers travel low byte first, while IPv4 addresses keep their
 * network-order bytes, so the two kinds need different helpers. Only the text reader checks
 * bounds: callers of the other readers must first make sure that enough bytes are there.
 */
#include "platform/local_service_protocol.h"

#include <arpa/inet.h>

#include <cstring>

namespace platform {

const char* RequestTypeName(uint8_t type) {
  switch (type) {
    case TYPE_STOP_LOOP: return "TYPE_STOP_LOOP";
    case TYPE_AUTHORIZE: return "TYPE_AUTHORIZE";
    case TYPE_SET_TUNNEL_DNS: return "TYPE_SET_TUNNEL_DNS";
    case TYPE_SET_OTHER_NET_DNS_TO_LOCAL: return "TYPE_SET_OTHER_NET_DNS_TO_LOCAL";
    case TYPE_RESTORE_OTHER_NET_DNS: return "TYPE_RESTORE_OTHER_NET_DNS";
    case TYPE_SET_DEFAULT_ROUTE: return "TYPE_SET_DEFAULT_ROUTE";
    case TYPE_RESTORE_DEFAULT_ROUTE: return "TYPE_RESTORE_DEFAULT_ROUTE";
    case TYPE_SET_LOCAL_SUBNET_ROUTE: return "TYPE_SET_LOCAL_SUBNET_ROUTE";
    case TYPE_RESTORE_LOCAL_SUBNET_ROUTE: return "TYPE_RESTORE_LOCAL_SUBNET_ROUTE";
    case TYPE_FLUSH_ARP: return "TYPE_FLUSH_ARP";
    case TYPE_SET_BYPASS_APP_SERVER_IP: return "TYPE_SET_BYPASS_APP_SERVER_IP";
    case TYPE_RESTORE_BYPASS_APP_SERVER_IP: return "TYPE_RESTORE_BYPASS_APP_SERVER_IP";
    case TYPE_SET_TUNNEL_ADDRESS: return "TYPE_SET_TUNNEL_ADDRESS";
    default: return "TYPE_UNKNOWN";
  }
}

int ReplyTimeoutMs(uint8_t type) {
  switch (type) {
    case TYPE_SET_TUNNEL_DNS:
    case TYPE_SET_OTHER_NET_DNS_TO_LOCAL:
    case TYPE_RESTORE_OTHER_NET_DNS:
      return kLongReplyTimeoutMs;
    default:
      return kShortReplyTimeoutMs;
  }
}

// The limit covers the whole request, header included, as BuildRequest applies it.
size_t RequestBufferSize(uint8_t type) {
  switch (type) {
    case TYPE_SET_DEFAULT_ROUTE: return kDefaultRouteBufferSize;
    // The bypass host routes carry up to 255 records as well.
    case TYPE_SET_LOCAL_SUBNET_ROUTE:
    case TYPE_SET_BYPASS_APP_SERVER_IP:
      return kLocalSubnetBufferSize;
    default: return kRequestBufferSize;
  }
}

void AppendU32Le(std::vector<uint8_t>* out, uint32_t value) {
  // 0x01020304 is written as 04 03 02 01, whatever the host's byte order.
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t ReadU32Le(const uint8_t* p) {
  // The bytes are widened before shifting; a plain int would overflow when the top byte is 0x80 or
  // more.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

namespace {

// Keeps the four bytes of a network-order value as they lie in memory.
void AppendRaw32(std::vector<uint8_t>* out, uint32_t network_order) {
  uint8_t b[4];
  std::memcpy(b, &network_order, 4);
  out->insert(out->end(), b, b + 4);
}

uint32_t ReadRaw32(const uint8_t* p) {
  uint32_t v;
  // Copying instead of casting the pointer allows any alignment within the message.
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

void AppendText(std::vector<uint8_t>* out, std::string_view text) {
  AppendU32Le(out, static_cast<uint32_t>(text.size()));
  out->insert(out->end(), text.begin(), text.end());
}

bool ReadText(const uint8_t* data, size_t size, size_t* offset, std::string* text) {
  // The first test keeps the subtraction from wrapping around when the offset lies past the end.
  if (*offset > size || size - *offset < 4) return false;
  const uint32_t count = ReadU32Le(data + *offset);
  // Compared by subtraction, so a huge count cannot overflow a sum. With 10 bytes at offset 0, a
  // count of 6 fits and 7 fails. On failure neither the offset nor the text changes.
  if (size - *offset - 4 < count) return false;
  text->assign(reinterpret_cast<const char*>(data + *offset + 4), count);
  *offset += 4 + count;
  return true;
}

// Writes 16 bytes in the order ReadRouteRecord expects; the two must change together. A tunnel
// address differs in putting its interface index first.
void AppendRouteRecord(std::vector<uint8_t>* out, const RouteRecord& r) {
  AppendRaw32(out, r.destination);
  AppendRaw32(out, r.netmask);
  AppendRaw32(out, r.next_hop);
  AppendU32Le(out, r.interface_index);
}

RouteRecord ReadRouteRecord(const uint8_t* p) {
  return {ReadRaw32(p), ReadRaw32(p + 4), ReadRaw32(p + 8), ReadU32Le(p + 12)};
}

void AppendTunnelAddress(std::vector<uint8_t>* out, const TunnelAddress& a) {
  AppendU32Le(out, a.interface_index);
  AppendRaw32(out, a.local);
  AppendRaw32(out, a.peer);
  AppendRaw32(out, a.netmask);
}

TunnelAddress ReadTunnelAddress(const uint8_t* p) {
  return {ReadU32Le(p), ReadRaw32(p + 4), ReadRaw32(p + 8), ReadRaw32(p + 12)};
}

std::vector<uint8_t> BuildRequest(uint8_t type, const std::vector<uint8_t>& payload) {
  // An empty result means the payload is too big; a built request is never empty, since it has at
  // least its header.
  if (payload.size() + kRequestHeaderSize > RequestBufferSize(type)) return {};
  std::vector<uint8_t> out;
  out.reserve(kRequestHeaderSize + payload.size());
  out.push_back(kRequestMarker);
  out.push_back(type);
  // Low byte first: a payload of 300 bytes gives 2C 01. Two bytes hold at most 65535, so the
  // buffer limits must not let a larger payload through.
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Needs four readable bytes and only splits them; judging the marker, type and length is left to
// the caller.
RequestHeader ParseRequestHeader(const uint8_t* p) {
  return {p[0], p[1], static_cast<uint16_t>(p[2] | p[3] << 8)};
}

std::vector<uint8_t> BuildReply(uint8_t type, int32_t result) {
  std::vector<uint8_t> out{kRequestMarker, type, 0, 0};
  AppendU32Le(&out, static_cast<uint32_t>(result));
  return out;
}

bool ReplySucceeded(const uint8_t* reply, uint8_t type) {
  // Needs eight readable bytes. Any nonzero result counts as success, negative ones included, but
  // only if the reply echoes the request's type.
  return reply[1] == type && ReadU32Le(reply + 4) != 0;
}

bool ParseIpv4(std::string_view text, uint32_t* network_order) {
  // inet_pton stops at a NUL, so bytes after one would pass unseen.
  if (text.size() > 15 || text.find('\0') != std::string_view::npos) return false;
  char buf[16];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  in_addr a;
  if (inet_pton(AF_INET, buf, &a) != 1) return false;
  *network_order = a.s_addr;
  return true;
}

std::string FormatIpv4(uint32_t network_order) {
  char buf[INET_ADDRSTRLEN];
  in_addr a;
  a.s_addr = network_order;
  inet_ntop(AF_INET, &a, buf, sizeof(buf));
  return buf;
}

}  // namespace platform
