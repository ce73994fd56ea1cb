// Arbitrary bytes as an IPv4 packet from the device: the VPN service's
// packet tests, the UDP header reader of the sessions and the DNS
// responder's test. None may read outside the packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/quiet_logging.h"
#include "vpn/dns/vpn_dns_server.h"
#include "vpn/udp/udp_header.h"
#include "vpn/vpn_packet_tests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxa_fuzz::QuietLogging();
  std::vector<uint8_t> exact(data, data + size);
  const uint32_t length = static_cast<uint32_t>(size);
  (void)net::IsIpv4Packet(exact.data(), length);
  (void)net::IsIpv4TcpPacket(exact.data(), length);
  const bool udp = net::IsIpv4UdpPacket(exact.data(), length);
  net::UdpDatagramView view;
  if (net::ReadUdpDatagram(exact.data(), length, &view)) {
    if (!udp && exact[9] == 17) abort();
    if (view.payload + view.payload_length > exact.data() + exact.size()) abort();
  }
  static auto* responder = new net::VpnDnsServer;
  (void)responder->IsDnsPacket(exact.data(), length);
  return 0;
}
