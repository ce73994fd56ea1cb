/*
 * Builds IPv4, TCP and UDP packets byte by byte and takes them apart again, as a reference that
 * shares no code with the stack. BuildTcp and BuildUdp lay out the segment, checksum it with the
 * pseudo header while the checksum field is still zero, and pass it to BuildIp for the outer
 * header. ParseTcp and ParseUdp start from ParseIp and report a wrong checksum as a flag, while a
 * packet whose lengths do not fit gives nullopt. Addresses and ports are in host order at the
 * interface and big-endian in the bytes.
 */
#include "vpn/tcpip_packet.h"

#include <arpa/inet.h>

namespace tcpip_test {

namespace {

// Writes the high byte first whatever the host's byte order. The caller has already sized |b| to
// hold at + 2 bytes.
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t Get32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// Sums the pseudo header as 16-bit halves without folding; PlainChecksum takes the result as its
// initial value. |len| is the transport header plus its data.
uint32_t PseudoSum(uint32_t src, uint32_t dst, uint8_t proto, size_t len) {
  return (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + proto +
         static_cast<uint32_t>(len);
}

}  // namespace

uint32_t Addr(const std::string& dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted.c_str(), &a);
  return ntohl(a.s_addr);
}

std::string AddrText(uint32_t host_order) {
  return std::to_string(host_order >> 24) + "." + std::to_string((host_order >> 16) & 0xFF) + "." +
         std::to_string((host_order >> 8) & 0xFF) + "." + std::to_string(host_order & 0xFF);
}

uint32_t PlainSum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  // The test i + 1 < len also holds up for length 0, where len - 1 would wrap round. The bytes 1,
  // 2, 3 give 0x0102 + 0x0300 = 0x0402.
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (len & 1) sum += static_cast<uint32_t>(data[len - 1] << 8);
  return sum;
}

uint16_t PlainChecksum(const uint8_t* data, size_t len, uint32_t initial) {
  // 64 bits keep the carry when |initial| is added. Over data that includes its own correct
  // checksum the sum folds to 0xFFFF, so the result is 0, which is what the parsers test for.
  uint64_t sum = initial + static_cast<uint64_t>(PlainSum(data, len));
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

Bytes MssOption(uint16_t mss) { return {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)}; }

// The options come to 22 bytes, so BuildTcp adds two zero bytes to reach 24 and the TCP header
// becomes 44 bytes long.
Bytes AllSynOptions(uint16_t mss) {
  Bytes o = MssOption(mss);
  const Bytes rest = {1, 3, 3, 7,                    // NOP, window scale 7
                      4, 2,                          // SACK permitted
                      8, 10, 0, 0, 0, 1, 0, 0, 0, 0,  // timestamps
                      1, 1};
  o.insert(o.end(), rest.begin(), rest.end());
  return o;
}

Bytes BuildIp(uint32_t src, uint32_t dst, uint8_t proto, const Bytes& payload, uint8_t ttl,
              uint16_t id, uint16_t frag) {
  Bytes b(20 + payload.size());
  // Version 4 and a header of five 32-bit words, which is 20 bytes without options.
  b[0] = 0x45;
  Put16(b, 2, static_cast<uint16_t>(b.size()));
  Put16(b, 4, id);
  Put16(b, 6, frag);
  b[8] = ttl;
  b[9] = proto;
  Put32(b, 12, src);
  Put32(b, 16, dst);
  // Comes after the other header fields are set and while bytes 10 and 11 are still zero. The
  // payload is not covered, so it can be copied afterwards.
  Put16(b, 10, PlainChecksum(b.data(), 20));
  std::copy(payload.begin(), payload.end(), b.begin() + 20);
  return b;
}

Bytes BuildTcp(const TcpSpec& s) {
  Bytes opts = s.options;
  while (opts.size() % 4) opts.push_back(0);
  // The offset field has four bits and counts words, so the header can be at most 60 bytes and the
  // options 40.
  const size_t hlen = 20 + opts.size();
  Bytes t(hlen + s.payload.size());
  Put16(t, 0, s.sport);
  Put16(t, 2, s.dport);
  Put32(t, 4, s.seq);
  Put32(t, 8, s.ack);
  // An explicit data_offset changes only this field; the bytes stay laid out for the real header
  // length, which lets a test send a header that misstates its size.
  t[12] = static_cast<uint8_t>((s.data_offset ? s.data_offset : hlen / 4) << 4);
  t[13] = s.flags;
  Put16(t, 14, s.window);
  Put16(t, 18, s.urgent);
  std::copy(opts.begin(), opts.end(), t.begin() + 20);
  std::copy(s.payload.begin(), s.payload.end(), t.begin() + static_cast<long>(hlen));
  uint16_t sum = PlainChecksum(t.data(), t.size(), PseudoSum(s.src, s.dst, 6, t.size()));
  // Flipping fixed bits makes the checksum differ from the right one for any contents.
  if (s.bad_checksum) sum = static_cast<uint16_t>(sum ^ 0x5A5A);
  Put16(t, 16, sum);
  return BuildIp(s.src, s.dst, 6, t, s.ttl, s.ip_id);
}

Bytes BuildUdp(const UdpSpec& s) {
  Bytes u(8 + s.payload.size());
  Put16(u, 0, s.sport);
  Put16(u, 2, s.dport);
  Put16(u, 4, static_cast<uint16_t>(u.size()));
  std::copy(s.payload.begin(), s.payload.end(), u.begin() + 8);
  uint16_t sum = PlainChecksum(u.data(), u.size(), PseudoSum(s.src, s.dst, 17, u.size()));
  // In UDP a zero field means that no checksum was sent, so a computed 0 goes out as 0xFFFF, its
  // equal in one's-complement arithmetic.
  if (sum == 0) sum = 0xFFFF;
  if (s.bad_checksum) sum = static_cast<uint16_t>(sum ^ 0x5A5A);
  // Comes last, so zero_checksum wins when both flags are set.
  if (s.zero_checksum) sum = 0;
  Put16(u, 6, sum);
  return BuildIp(s.src, s.dst, 17, u);
}

std::optional<ParsedIp> ParseIp(const Bytes& b) {
  if (b.size() < 20) return std::nullopt;
  ParsedIp ip;
  ip.version = b[0] >> 4;
  ip.ihl = b[0] & 0xF;
  ip.tos = b[1];
  ip.total_len = Get16(b, 2);
  ip.id = Get16(b, 4);
  ip.frag = Get16(b, 6);
  ip.ttl = b[8];
  ip.proto = b[9];
  ip.src = Get32(b, 12);
  ip.dst = Get32(b, 16);
  const size_t hlen = ip.ihl * 4u;
  // The header must fit in the total length and the total length in the buffer. Bytes past the
  // total length are allowed and left out of the payload. The version is reported, not checked.
  if (hlen < 20 || hlen > b.size() || ip.total_len < hlen || ip.total_len > b.size())
    return std::nullopt;
  ip.header_checksum_ok = PlainChecksum(b.data(), hlen) == 0;
  ip.payload.assign(b.begin() + static_cast<long>(hlen), b.begin() + ip.total_len);
  return ip;
}

std::optional<ParsedTcp> ParseTcp(const Bytes& b) {
  auto ip = ParseIp(b);
  if (!ip || ip->proto != 6 || ip->payload.size() < 20) return std::nullopt;
  const Bytes& t = ip->payload;
  ParsedTcp p;
  p.sport = Get16(t, 0);
  p.dport = Get16(t, 2);
  p.seq = Get32(t, 4);
  p.ack = Get32(t, 8);
  const size_t hlen = (t[12] >> 4) * 4u;
  if (hlen < 20 || hlen > t.size()) return std::nullopt;
  // Keeps the six flags that the header names and drops the two bits above them.
  p.flags = t[13] & 0x3F;
  p.window = Get16(t, 14);
  p.checksum_ok = PlainChecksum(t.data(), t.size(), PseudoSum(ip->src, ip->dst, 6, t.size())) == 0;
  p.options.assign(t.begin() + 20, t.begin() + static_cast<long>(hlen));
  p.payload.assign(t.begin() + static_cast<long>(hlen), t.end());
  // Kind 0 ends the list and kind 1 is a single byte; any other option carries a length that
  // includes its first two bytes. A length below 2 stops the walk, since a length of 0 would never
  // advance it.
  for (size_t i = 0; i < p.options.size();) {
    uint8_t kind = p.options[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= p.options.size() || p.options[i + 1] < 2) break;
    if (kind == 2 && p.options[i + 1] == 4 && i + 4 <= p.options.size())
      p.mss = static_cast<uint16_t>(p.options[i + 2] << 8 | p.options[i + 3]);
    i += p.options[i + 1];
  }
  // Moved last because |t| refers to the payload inside |ip|, so the reference must not be used
  // after this.
  p.ip = std::move(*ip);
  return p;
}

std::optional<ParsedUdp> ParseUdp(const Bytes& b) {
  auto ip = ParseIp(b);
  if (!ip || ip->proto != 17 || ip->payload.size() < 8) return std::nullopt;
  const Bytes& u = ip->payload;
  ParsedUdp p;
  p.sport = Get16(u, 0);
  p.dport = Get16(u, 2);
  p.length = Get16(u, 4);
  p.checksum = Get16(u, 6);
  // A datagram sent without a checksum counts as not ok, although UDP over IPv4 allows it;
  // p.checksum lets a caller tell the two cases apart.
  p.checksum_ok =
      p.checksum != 0 &&
      PlainChecksum(u.data(), u.size(), PseudoSum(ip->src, ip->dst, 17, u.size())) == 0;
  p.payload.assign(u.begin() + 8, u.end());
  p.ip = std::move(*ip);
  return p;
}

}  // namespace tcpip_test
