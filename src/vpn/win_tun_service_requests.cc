// The TUN service's route and DNS changes while it runs: the two switches,
// a changed default gateway and changed local subnets.
#include <arpa/inet.h>

#include "base/bind.h"
#include "platform/local_service_protocol.h"
#include "vpn/tun_service_requests.h"
#include "vpn/win_tun_log.h"
#include "vpn/win_tun_service.h"

namespace net {

namespace {

// Waits after an address change before the local subnets are compared.
constexpr int64_t kRecheckDelayMs = 100;

// Gateways are stored and compared in host order, so the value is swapped to network order for
// FormatIpv4; 0x0A000001 stands for 10.0.0.1.
std::string Dotted(uint32_t host_order) { return platform::FormatIpv4(htonl(host_order)); }

}  // namespace

bool WinTunService::ApplyRemoteSameSubnet(bool on, const std::shared_ptr<ServiceSocket>& socket) {
  // Cleared for both directions, so after switching off no old subnets remain to compare against.
  // When switching on, the list is filled before the redirect and stays filled even if the
  // redirect fails.
  local_subnets_.clear();
  if (!on) return RestoreLocalSubnetRoute(socket);
  local_subnets_ = GetLocalSubnet(ReadSystemTables(), ntohl(LocalIp()), TunPrefix());
  return RedirectLocalSubnetToVpn(socket, local_subnets_, RemoteIp(), tun_adapter_index_);
}

bool WinTunService::ApplyDnsPollutionAvoidance(bool on, const std::shared_ptr<ServiceSocket>& socket) {
  return on ? SetOtherNetDnsToLocal(socket, device_guid_) : RestoreOtherNetDns(socket);
}

void WinTunService::OnDnsSwitch(bool on) {
  if (on == dns_pollution_avoidance_) return;
  dns_pollution_avoidance_ = on;
  // Outside state 1 only the flag is kept and no DNS setting is touched.
  if (state_.load(std::memory_order_acquire) != 1) return;
  if (!ApplyDnsPollutionAvoidance(on, service_socket_)) NotifyUI(kKindEvent, 18);
}

void WinTunService::OnSubnetSwitch(bool on) {
  if (on == remote_same_subnet_) return;
  remote_same_subnet_ = on;
  if (state_.load(std::memory_order_acquire) != 1) return;
  if (!ApplyRemoteSameSubnet(on, service_socket_)) NotifyUI(kKindEvent, 19);
}

void WinTunService::ProcessIpChange() {
  if (state_.load(std::memory_order_acquire) != 1) return;
  DefaultGatewayInfo fresh;
  // Without a default gateway the last known one is kept, and the subnet recheck below is skipped
  // too.
  if (!GetDefaultGateway(ReadSystemTables(), TunPrefix(), &fresh)) return;
  if (fresh.adapter_index != default_gateway_.adapter_index || fresh.gateway != default_gateway_.gateway) {
    WIN_TUN_LOG("ProcessIpChange") << "detect ip change, adapter_index changed from "
                                   << default_gateway_.adapter_index << " to " << fresh.adapter_index
                                   << " ,gateway changed from " << Dotted(default_gateway_.gateway) << " to "
                                   << Dotted(fresh.gateway);
    // Both restores run while default_gateway_ still holds the old gateway; the new one is stored
    // before the tunnel routes are set again.
    RestoreBypassAppServerIp(service_socket_);
    RestoreDefaultRoute(service_socket_);
    default_gateway_ = fresh;
    SetRoutesIntoTunnel(service_socket_, nullptr);
  }
  // Runs even when the gateway is unchanged, since local subnets can change on their own.
  if (remote_same_subnet_) {
    PostControl("WinTunService::RecheckLocalSubnets", base::BindOnce(&WinTunService::RecheckLocalSubnets, this),
                base::TimeDelta::FromMilliseconds(kRecheckDelayMs));
  }
}

void WinTunService::RecheckLocalSubnets() {
  // Tested again because the state or the switch may have changed during the delay.
  if (state_.load(std::memory_order_acquire) != 1 || !remote_same_subnet_) return;
  if (!LocalSubnetsChanged(local_subnets_, GetLocalSubnet(ReadSystemTables(), ntohl(LocalIp()), TunPrefix()))) {
    return;
  }
  // The old redirect is undone first, then the tables are read afresh. Only a failure to redirect
  // again is reported.
  ApplyRemoteSameSubnet(false, service_socket_);
  if (!ApplyRemoteSameSubnet(true, service_socket_)) NotifyUI(kKindEvent, 19);
}

}  // namespace net
