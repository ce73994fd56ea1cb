// The IPv4 packet tests by which the VPN service sorts the device's packets.
#ifndef VPN_VPN_PACKET_TESTS_H_
#define VPN_VPN_PACKET_TESTS_H_

#include <cstdint>

namespace net {

// Version nibble 4 and at least a minimal header's 20 bytes.
bool IsIpv4Packet(const uint8_t* data, uint32_t length);
// IPv4 above 20 bytes with protocol 6: a 20-byte packet carries no TCP.
bool IsIpv4TcpPacket(const uint8_t* data, uint32_t length);
// IPv4 above 20 bytes with protocol 17.
bool IsIpv4UdpPacket(const uint8_t* data, uint32_t length);

}  // namespace net

#endif  // VPN_VPN_PACKET_TESTS_H_
