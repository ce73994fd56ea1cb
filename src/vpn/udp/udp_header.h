// Reads the addresses and ports of one IPv4 UDP datagram from the device,
// within its bounds: version 4, a header length of at least 5 words whose
// UDP header fits in the packet, an IPv4 total length that holds both
// headers and does not pass the packet, and a UDP length of at least 8 that
// fits. Bytes past the total length are not part of the datagram.
#ifndef VPN_UDP_UDP_HEADER_H_
#define VPN_UDP_UDP_HEADER_H_

#include <cstdint>
#include <string>

namespace net {

struct UdpDatagramView {
  uint32_t source = 0;       // network order
  uint32_t destination = 0;  // network order
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  uint32_t header_length = 0;   // IPv4 header, bytes
  uint32_t total_length = 0;    // IPv4 total length
  const uint8_t* payload = nullptr;
  uint32_t payload_length = 0;  // from the UDP length
};

// False when the packet breaks a bound; |view| is then unspecified.
bool ReadUdpDatagram(const uint8_t* data, uint32_t length, UdpDatagramView* view);
// Dotted text of an address in network order.
std::string DottedAddress(uint32_t address);

}  // namespace net

#endif  // VPN_UDP_UDP_HEADER_H_
