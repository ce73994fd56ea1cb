/*
 * Turns one snapshot of the route, address and link tables into the default gateway, the local
 * subnets and the route records sent to the service. ReadSystemTables takes the snapshot; the
 * other functions work on their arguments alone, so results drawn from one snapshot agree with
 * each other. BypassRecords takes what GetDefaultGateway fills in, and LocalSubnetsChanged and
 * LocalSubnetRecords take lists as GetLocalSubnet builds them. Table rows hold network-order
 * addresses, which are swapped to host order before any mask arithmetic and swapped back when a
 * record is built.
 */
#include "vpn/tun_routes.h"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/default_route.h"

namespace net {

namespace {

constexpr uint32_t kLoopback = 0x7f000001;  // 127.0.0.1, host order
constexpr uint32_t kNeverTakenMetric = 0xFFFFFFFFu;

// An index with no link row counts as not being a tunnel device, so its routes and addresses are
// kept.
bool OnTunDevice(const SystemTables& tables, int32_t index, std::string_view prefix) {
  const platform::LinkRow* link = platform::FindLink(tables.links, index);
  return link != nullptr && HasTunPrefix(link->name, prefix);
}

// The host-order next hop of the lowest-metric default route out of
// |index|, or 0.
uint32_t FirstGatewayOf(const SystemTables& tables, int32_t index) {
  std::vector<platform::DefaultRouteRow> rows;
  // Grows in step with rows, so the index SelectDefaultRoute returns also picks the next hop.
  std::vector<uint32_t> gateways;
  for (const platform::RouteRow& r : tables.routes) {
    // A default route without a next hop never competes here, so it cannot hide a gateway of
    // higher metric. GetDefaultGateway differs: there such a row competes, and the search fails if
    // it wins.
    if (r.prefix_length != 0 || r.interface_index != index || r.gateway == 0) continue;
    rows.push_back({r.interface_index, r.metric});
    gateways.push_back(ntohl(r.gateway));
  }
  const int chosen = platform::SelectDefaultRoute(rows);
  return chosen < 0 ? 0 : gateways[chosen];
}

}  // namespace

SystemTables ReadSystemTables() {
  return {platform::DumpIpv4Routes(), platform::DumpIpv4Addresses(), platform::DumpLinks()};
}

bool HasTunPrefix(std::string_view name, std::string_view prefix) {
  // Without the empty test, an empty prefix would match every name and make every device a tunnel.
  // A name shorter than the prefix yields a shorter substr and compares unequal.
  return !prefix.empty() && name.substr(0, prefix.size()) == prefix;
}

bool GetDefaultGateway(const SystemTables& tables, std::string_view tun_prefix,
                       DefaultGatewayInfo* info) {
  std::vector<platform::DefaultRouteRow> rows;
  // Points into tables.routes, which stays unchanged during the call, and runs parallel to rows.
  std::vector<const platform::RouteRow*> candidates;
  for (const platform::RouteRow& r : tables.routes) {
    if (r.prefix_length != 0 || r.destination != 0 || r.metric == kNeverTakenMetric) continue;
    // While the VPN runs only the half routes point into the tunnel; a
    // default route through it would be the tunnel's own.
    if (OnTunDevice(tables, r.interface_index, tun_prefix)) continue;
    rows.push_back({r.interface_index, r.metric});
    candidates.push_back(&r);
  }
  const int chosen = platform::SelectDefaultRoute(rows);
  if (chosen < 0) return false;
  const uint32_t gateway = ntohl(candidates[chosen]->gateway);
  // The winner is final: when it has no next hop, the route of the next metric is not tried.
  if (gateway == 0) return false;
  // Filled on the side and copied only on success, so a false return leaves *info as it was.
  DefaultGatewayInfo out;
  out.gateway = gateway;
  out.flags |= DefaultGatewayInfo::kGatewayKnown;

  // The adapter whose address subnet holds the gateway, by the longest
  // netmask; adapters are walked in link order.
  const platform::LinkRow* best = nullptr;
  uint32_t best_mask = 0;
  for (const platform::LinkRow& link : tables.links) {
    for (const platform::AddressRow& a : tables.addresses) {
      if (a.interface_index != link.index) continue;
      const uint32_t mask = ntohl(platform::PrefixToNetmask(a.prefix_length));
      const uint32_t address = ntohl(a.address);
      // A zero mask would match any gateway, so such an address is no evidence of the adapter.
      if (address == 0 || mask == 0 || (address & mask) != (gateway & mask)) continue;
      if (best == nullptr || mask > best_mask) {
        best = &link;
        best_mask = mask;
      }
    }
  }
  if (best == nullptr) return false;
  out.adapter_index = static_cast<uint32_t>(best->index);
  out.gateway_netmask = best_mask;
  out.flags |= DefaultGatewayInfo::kNetmaskKnown | DefaultGatewayInfo::kInterfaceKnown;
  out.adapter_name = best->name;
  out.hardware_address = best->hardware_address;
  out.flags |= DefaultGatewayInfo::kHardwareAddressKnown;
  *info = out;
  return true;
}

std::vector<LocalSubnet> GetLocalSubnet(const SystemTables& tables, uint32_t local_ip,
                                        std::string_view tun_prefix) {
  std::vector<LocalSubnet> out;
  for (const platform::AddressRow& a : tables.addresses) {
    const uint32_t address = ntohl(a.address);
    if (address == kLoopback || address == local_ip) continue;
    if (OnTunDevice(tables, a.interface_index, tun_prefix)) continue;
    // An adapter with two addresses gives two entries with the same gateway, which is why
    // LocalSubnetRecords has to remove repeats.
    out.push_back({address, ntohl(platform::PrefixToNetmask(a.prefix_length)),
                   FirstGatewayOf(tables, a.interface_index),
                   static_cast<uint32_t>(a.interface_index)});
  }
  return out;
}

bool LocalSubnetsChanged(const std::vector<LocalSubnet>& current,
                         const std::vector<LocalSubnet>& fresh) {
  // With equal lengths and distinct index and address pairs, finding each current entry in fresh
  // also rules out additions, so one direction is enough. A mere change of order does not count.
  if (current.size() != fresh.size()) return true;
  for (const LocalSubnet& c : current) {
    // By index and address: an interface may hold several addresses, and
    // the first of another address would count as a change every time.
    auto it = std::find_if(fresh.begin(), fresh.end(), [&](const LocalSubnet& f) {
      return f.interface_index == c.interface_index && f.address == c.address;
    });
    if (it == fresh.end() || it->netmask != c.netmask || it->gateway != c.gateway) return true;
  }
  return false;
}

std::vector<platform::RouteRecord> DefaultRouteRecords(uint32_t next_hop, uint32_t tun_index) {
  const uint32_t half = htonl(0x80000000u);
  return {{0, half, next_hop, tun_index}, {half, half, next_hop, tun_index}};
}

std::vector<platform::RouteRecord> LocalSubnetRecords(const std::vector<LocalSubnet>& subnets,
                                                      uint32_t next_hop, uint32_t tun_index,
                                                      size_t* left_out) {
  std::vector<platform::RouteRecord> out;
  *left_out = 0;
  for (const LocalSubnet& s : subnets) {
    // A single address has no halves: the shift below would leave the mask at /32.
    if (s.netmask == 0xffffffffu) continue;
    const uint32_t n = s.address & s.netmask;
    const uint32_t h = (s.netmask >> 1) | 0x80000000u;
    const uint32_t b = h & (~h + 1);  // lowest set bit
    // Addresses that share a gateway or a subnet would repeat a route, which
    // the service refuses as existing: each route goes once.
    std::vector<platform::RouteRecord> records;
    // A /32 beats the halves, so the gateway itself stays reachable through its own adapter.
    if (s.gateway != 0) records.push_back({htonl(s.gateway), 0xffffffffu, htonl(s.gateway), s.interface_index});
    records.push_back({htonl(n), htonl(h), next_hop, tun_index});
    records.push_back({htonl(n | b), htonl(h), next_hop, tun_index});
    // Done before the size test, so repeats do not use up room.
    std::erase_if(records, [&](const platform::RouteRecord& r) { return std::find(out.begin(), out.end(), r) != out.end(); });
    // Once one subnet is left out, all later ones are too, even if they would fit. A subnet goes
    // in whole or not at all: with 254 records held, three new ones make 257 and are refused.
    if (*left_out > 0 || out.size() + records.size() > platform::kMaxRouteRecords) {
      ++*left_out;
      continue;
    }
    out.insert(out.end(), records.begin(), records.end());
  }
  return out;
}

std::vector<platform::RouteRecord> BypassRecords(const std::vector<std::string>& gateway_addrs,
                                                 const DefaultGatewayInfo& gateway,
                                                 uint32_t tunnel_ip, uint32_t tunnel_netmask) {
  std::vector<platform::RouteRecord> out;
  for (const std::string& text : gateway_addrs) {
    uint32_t g = 0;
    if (!platform::ParseIpv4(text, &g)) continue;
    const uint32_t host = ntohl(g);
    if ((host >> 24) == 127) continue;
    if ((host & tunnel_netmask) == (tunnel_ip & tunnel_netmask)) continue;
    const bool seen = std::any_of(out.begin(), out.end(),
                                  [&](const platform::RouteRecord& r) { return r.destination == g; });
    if (seen) continue;
    // Tested after the repeat check, so a new address beyond the limit is what ends the loop.
    if (out.size() == platform::kMaxRouteRecords) break;
    // As a /32, this route beats the half routes, keeping traffic to the address on the physical
    // adapter.
    out.push_back({g, 0xffffffffu, htonl(gateway.gateway), gateway.adapter_index});
  }
  return out;
}

}  // namespace net
