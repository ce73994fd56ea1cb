// The requests the TUN service sends to the local route and DNS service,
// one builder each. A builder without a connection returns false at once;
// otherwise it assembles the request in its type's buffer and returns the
// result of SendRequestAndWaitResponse.
#ifndef VPN_TUN_SERVICE_REQUESTS_H_
#define VPN_TUN_SERVICE_REQUESTS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/local_service_protocol.h"
#include "vpn/tun_routes.h"

namespace net {

class ServiceSocket;
using ServiceSocketRef = std::shared_ptr<ServiceSocket>;

bool SetTunnelDns(const ServiceSocketRef& s, const std::string& guid, const std::string& name,
                  const std::string& dns);
bool SetOtherNetDnsToLocal(const ServiceSocketRef& s, const std::string& guid);
bool RestoreOtherNetDns(const ServiceSocketRef& s);
// The two half routes through |next_hop| (network order) on |tun_index|.
bool SetDefaultRoute(const ServiceSocketRef& s, uint32_t next_hop, uint32_t tun_index);
bool RestoreDefaultRoute(const ServiceSocketRef& s);
// An empty list sends nothing and succeeds (logged); subnets beyond 255
// records are left out (logged with their count) and the rest still goes.
bool RedirectLocalSubnetToVpn(const ServiceSocketRef& s, const std::vector<LocalSubnet>& subnets,
                              uint32_t next_hop, uint32_t tun_index);
bool RestoreLocalSubnetRoute(const ServiceSocketRef& s);
bool FlushArp(const ServiceSocketRef& s, uint32_t tun_index);
// An empty record list sends nothing and succeeds.
bool SetBypassAppServerIp(const ServiceSocketRef& s, const std::vector<platform::RouteRecord>& records);
bool RestoreBypassAppServerIp(const ServiceSocketRef& s);
bool SetTunnelAddress(const ServiceSocketRef& s, const platform::TunnelAddress& address);

}  // namespace net

#endif  // VPN_TUN_SERVICE_REQUESTS_H_
