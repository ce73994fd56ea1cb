// A builder and parser of IPv4, TCP and UDP packets for the stack's tests,
// written from RFC 791, RFC 9293 and RFC 768 with its own checksum (a plain
// sum of byte pairs), never from the stack's code.
#ifndef TESTS_VPN_TCPIP_PACKET_H_
#define TESTS_VPN_TCPIP_PACKET_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tcpip_test {

using Bytes = std::vector<uint8_t>;

// a.b.c.d as a host-order value.
uint32_t Addr(const std::string& dotted);
std::string AddrText(uint32_t host_order);

// RFC 1071: the complemented one's-complement sum of byte pairs, big-endian,
// an odd last byte padded with zero.
uint16_t PlainChecksum(const uint8_t* data, size_t len, uint32_t initial = 0);
uint32_t PlainSum(const uint8_t* data, size_t len);

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20;

struct TcpSpec {
  uint32_t src = 0, dst = 0;  // host order
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 65535;
  uint16_t urgent = 0;
  Bytes options;  // raw option bytes (padded to 4 by the builder)
  Bytes payload;
  bool bad_checksum = false;
  uint8_t data_offset = 0;  // words; 0: the real header length
  uint8_t ttl = 64;
  uint16_t ip_id = 1;
};

struct UdpSpec {
  uint32_t src = 0, dst = 0;
  uint16_t sport = 0, dport = 0;
  Bytes payload;
  bool zero_checksum = false;  // send 0: no checksum
  bool bad_checksum = false;
};

// Option helpers.
Bytes MssOption(uint16_t mss);
Bytes AllSynOptions(uint16_t mss);  // MSS, window scale, SACK permitted, timestamps

Bytes BuildTcp(const TcpSpec& spec);
Bytes BuildUdp(const UdpSpec& spec);
// An IPv4 packet around |payload| with protocol |proto|.
Bytes BuildIp(uint32_t src, uint32_t dst, uint8_t proto, const Bytes& payload, uint8_t ttl = 64,
              uint16_t id = 1, uint16_t frag = 0);

struct ParsedIp {
  uint8_t version = 0, ihl = 0, ttl = 0, proto = 0, tos = 0;
  uint16_t total_len = 0, id = 0, frag = 0;
  uint32_t src = 0, dst = 0;
  bool header_checksum_ok = false;
  Bytes payload;  // after the header, up to total length
};

struct ParsedTcp {
  ParsedIp ip;
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  bool checksum_ok = false;
  Bytes options;
  Bytes payload;
  std::optional<uint16_t> mss;
};

struct ParsedUdp {
  ParsedIp ip;
  uint16_t sport = 0, dport = 0, length = 0, checksum = 0;
  bool checksum_ok = false;
  Bytes payload;
};

std::optional<ParsedIp> ParseIp(const Bytes& packet);
std::optional<ParsedTcp> ParseTcp(const Bytes& packet);
std::optional<ParsedUdp> ParseUdp(const Bytes& packet);

}  // namespace tcpip_test

#endif  // TESTS_VPN_TCPIP_PACKET_H_
