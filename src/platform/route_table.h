// The IPv4 routing table, the IPv4 addresses and the links, read over
// rtnetlink: the Linux form of the forwarding table, address table and
// adapter list the TUN service reads. Addresses are in network byte order.
#ifndef PLATFORM_ROUTE_TABLE_H_
#define PLATFORM_ROUTE_TABLE_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One main-table IPv4 unicast route.
struct RouteRow {
  uint32_t destination = 0;
  uint8_t prefix_length = 0;
  // 0 for a route without a next hop.
  uint32_t gateway = 0;
  int32_t interface_index = 0;
  // RTA_PRIORITY; 0 when absent.
  uint32_t metric = 0;
};

// One IPv4 address of an interface.
struct AddressRow {
  uint32_t address = 0;
  uint8_t prefix_length = 0;
  int32_t interface_index = 0;
};

struct LinkRow {
  int32_t index = 0;
  std::string name;
  bool has_hardware_address = false;
  std::array<uint8_t, 6> hardware_address{};
  // From IFLA_LINKINFO: kind "tun" with its TUN attributes.
  bool is_tun = false;
  // IFF_TUN or IFF_TAP from IFLA_TUN_TYPE; 0 when absent.
  uint8_t tun_type = 0;
  // IFLA_TUN_PI: packet information on.
  bool tun_pi = false;
  bool tun_persist = false;
};

// Each gives an empty result on failure and logs the Part's line for it.
std::vector<RouteRow> DumpIpv4Routes();
std::vector<AddressRow> DumpIpv4Addresses();
std::vector<LinkRow> DumpLinks();

// The link of |index|; null when the list has none.
const LinkRow* FindLink(const std::vector<LinkRow>& links, int32_t index);

// 0.0.0.0/0 → 0, /24 → 255.255.255.0, in network byte order.
uint32_t PrefixToNetmask(uint8_t prefix_length);

}  // namespace platform

#endif  // PLATFORM_ROUTE_TABLE_H_
