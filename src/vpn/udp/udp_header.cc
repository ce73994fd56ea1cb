/*
 * Validates one raw IPv4 UDP packet and exposes its fields as a view into the caller's buffer,
 * which must outlive the view's payload pointer.
 */
#include "vpn/udp/udp_header.h"

#include <arpa/inet.h>

#include <cstring>

namespace net {

namespace {

// Big-endian, whatever the host's order: bytes 0x01 0xBB give 443.
uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

bool ReadUdpDatagram(const uint8_t* data, uint32_t length, UdpDatagramView* view) {
  if (!data || length < 20 || (data[0] >> 4) != 4) return false;
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
  const uint32_t header = (data[0] & 0x0F) * 4u;
  if (header < 20 || header + 8 > length) return false;
  const uint32_t total = Read16(data + 2);
  if (total < header + 8 || total > length) return false;
  const uint8_t* udp = data + header;
  const uint32_t udp_length = Read16(udp + 4);
  // With a total of 60 and a header of 20, the UDP length may be 8 to 40, so the payload is at
  // most 32 bytes.
  if (udp_length < 8 || udp_length > total - header) return false;
  // Addresses are copied unchanged in network order, while the ports become host order.
  memcpy(&view->source, data + 12, 4);
  memcpy(&view->destination, data + 16, 4);
  view->source_port = Read16(udp);
  view->destination_port = Read16(udp + 2);
  view->header_length = header;
  view->total_length = total;
  view->payload = udp + 8;
  view->payload_length = udp_length - 8;
  return true;
}

std::string DottedAddress(uint32_t address) {
  char text[INET_ADDRSTRLEN] = "";
  in_addr in;
  in.s_addr = address;
  inet_ntop(AF_INET, &in, text, sizeof(text));
  return text;
}

}  // namespace net
