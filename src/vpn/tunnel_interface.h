// The tunnel's one-time set-up: the factory of the stack module, the makers
// of the other VPN parts, the connection layer's set-up, and the
// process-wide KorvaneVpnService. Everything here lives until process exit.
#ifndef VPN_TUNNEL_INTERFACE_H_
#define VPN_TUNNEL_INTERFACE_H_

#include <functional>
#include <memory>

#include "vpn/vpn_seams.h"

namespace net {

class KorvaneVpnService;

class LocalTcpFactory {
 public:
  virtual ~LocalTcpFactory() = default;
  // Makes a new stack module and remembers it as the last one made.
  virtual std::unique_ptr<StackModuleIf> Create();
  StackModuleIf* last_made() const { return last_made_; }

 private:
  StackModuleIf* last_made_ = nullptr;
};

// Null until InitTunnelInterface.
LocalTcpFactory* GetDefaultLocalTcpFactory();

struct VpnPartMakers {
  std::function<std::unique_ptr<UdpSessionManagerIf>()> make_udp_sessions;
  std::function<std::unique_ptr<VpnDnsServerIf>()> make_dns_server;
  std::function<std::unique_ptr<VpnProxyServerIf>(base::MessageLoop*)> make_proxy_server;
};

// At most once, before the first GetKorvaneVpnService; a maker left empty
// keeps the tunnels' own part (UDP sessions, DNS responder, proxy server).
void SetVpnPartMakers(VpnPartMakers makers);

// A further set-up step run by InitTunnelInterface after the connection
// layer's own (its callbacks, socket factory and manager).
void SetConnectionLayerSetUp(void (*set_up)());

// Sets up the connection layer, runs the further set-up step if any, and
// installs the default factory.
// Once; later calls do nothing.
void InitTunnelInterface();

// The process-wide VPN service, made by the first call. A fatal check when
// InitTunnelInterface has not run.
KorvaneVpnService* GetKorvaneVpnService();

}  // namespace net

#endif  // VPN_TUNNEL_INTERFACE_H_
