/*
 * Sorts raw packets by the version nibble and protocol byte of their IPv4 header.
 */
#include "vpn/vpn_packet_tests.h"

namespace net {

namespace {

constexpr uint32_t kIpv4HeaderSize = 20;
constexpr uint32_t kProtocolOffset = 9;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

bool CarriesProtocol(const uint8_t* data, uint32_t length, uint8_t protocol) {
  // Pointer and length are tested before any byte is read, so offset 9 is in bounds; 0x45 >> 4
  // gives 4.
  return data != nullptr && length > kIpv4HeaderSize && (data[0] >> 4) == 4 &&
         data[kProtocolOffset] == protocol;
}

}  // namespace

bool IsIpv4Packet(const uint8_t* data, uint32_t length) {
  return data != nullptr && length >= kIpv4HeaderSize && (data[0] >> 4) == 4;
}

bool IsIpv4TcpPacket(const uint8_t* data, uint32_t length) {
  return CarriesProtocol(data, length, kTcp);
}

bool IsIpv4UdpPacket(const uint8_t* data, uint32_t length) {
  return CarriesProtocol(data, length, kUdp);
}

}  // namespace net
