// What the TUN service reads from the system's tables and the route records
// it sends: the default gateway, the local subnets, and the records of the
// default-route, local-subnet and gateway-bypass requests. Pure functions
// over the rtnetlink dumps, so the rules are tested on canned tables.
//
// DefaultGatewayInfo and LocalSubnet keep addresses in host order; route
// records are in network order.
#ifndef VPN_TUN_ROUTES_H_
#define VPN_TUN_ROUTES_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/local_service_protocol.h"
#include "platform/route_table.h"

namespace net {

struct DefaultGatewayInfo {
  // Bits of |flags|.
  static constexpr uint32_t kGatewayKnown = 1u << 0;
  static constexpr uint32_t kNetmaskKnown = 1u << 1;
  static constexpr uint32_t kHardwareAddressKnown = 1u << 2;
  static constexpr uint32_t kInterfaceKnown = 1u << 3;

  uint32_t flags = 0;
  uint32_t adapter_index = 0;
  std::string adapter_name;
  std::string unused;
  std::array<uint8_t, 6> hardware_address{};
  uint32_t gateway = 0;
  uint32_t gateway_netmask = 0;
};

struct LocalSubnet {
  uint32_t address = 0;
  uint32_t netmask = 0;
  uint32_t gateway = 0;
  uint32_t interface_index = 0;
  bool operator==(const LocalSubnet&) const = default;
};

struct SystemTables {
  std::vector<platform::RouteRow> routes;
  std::vector<platform::AddressRow> addresses;
  std::vector<platform::LinkRow> links;
};

// The three dumps of this network namespace (each empty when it failed).
SystemTables ReadSystemTables();

// Whether |name| is a device of the TUN prefix (case-sensitive).
bool HasTunPrefix(std::string_view name, std::string_view prefix);

// The default route of lowest metric (the first of equals; 0xFFFFFFFF never
// taken; none through a device of |tun_prefix|), its next hop, and the
// adapter whose address subnet holds it by the longest netmask. False when
// any of these is missing.
bool GetDefaultGateway(const SystemTables& tables, std::string_view tun_prefix,
                       DefaultGatewayInfo* info);

// Every local IPv4 address except 127.0.0.1, |local_ip| (host order) and the
// addresses on devices of |tun_prefix|, in table order, each with the first
// gateway of its adapter (that of its lowest-metric default route, or 0).
std::vector<LocalSubnet> GetLocalSubnet(const SystemTables& tables, uint32_t local_ip,
                                        std::string_view tun_prefix);

// Whether |fresh| differs from |current|: another length, or an entry of
// |current| whose index is missing in |fresh| or whose first fresh entry of
// that index differs in address, netmask or gateway.
bool LocalSubnetsChanged(const std::vector<LocalSubnet>& current,
                         const std::vector<LocalSubnet>& fresh);

// {0/1, 128/1} through the tunnel's next hop (network order).
std::vector<platform::RouteRecord> DefaultRouteRecords(uint32_t next_hop, uint32_t tun_index);

// Per subnet not /32: the host route to its gateway (when it has one), then
// the two halves through the tunnel. Stops at the last whole subnet that fits
// 255 records; |*left_out| counts the subnets that did not fit.
std::vector<platform::RouteRecord> LocalSubnetRecords(const std::vector<LocalSubnet>& subnets,
                                                      uint32_t next_hop, uint32_t tun_index,
                                                      size_t* left_out);

// One host route {g, /32, default gateway, its adapter} for each entry of
// |gateway_addrs| that is an IPv4 literal, not loopback and not inside the
// tunnel's subnet (|tunnel_ip| and |tunnel_netmask|, host order); repeated
// addresses once, names never resolved, at most 255.
std::vector<platform::RouteRecord> BypassRecords(const std::vector<std::string>& gateway_addrs,
                                                 const DefaultGatewayInfo& gateway,
                                                 uint32_t tunnel_ip, uint32_t tunnel_netmask);

}  // namespace net

#endif  // VPN_TUN_ROUTES_H_
