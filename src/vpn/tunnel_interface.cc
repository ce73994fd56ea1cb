#include "vpn/tunnel_interface.h"

#include <atomic>
#include <mutex>

#include "base/logging.h"
#include "vpn/interim_vpn_parts.h"
#include "vpn/korvane_vpn_service.h"
#include "vpn/stack/stack_module_interface.h"

namespace net {

namespace {

// Process-wide and never freed: threads may use them while the process
// exits.
std::atomic<LocalTcpFactory*> g_default_factory{nullptr};
std::atomic<void (*)()> g_connection_set_up{nullptr};

VpnPartMakers& Makers() {
  static auto* makers = new VpnPartMakers;
  return *makers;
}

std::once_flag& InitOnce() {
  static auto* once = new std::once_flag;
  return *once;
}

}  // namespace

std::unique_ptr<StackModuleIf> LocalTcpFactory::Create() {
  // The tunnels install their flow and proxy socket makers here once they
  // exist; until then the stack refuses each connection with a reset.
  std::unique_ptr<StackModuleIf> made = std::make_unique<StackModuleInterface>();
  last_made_ = made.get();
  return made;
}

LocalTcpFactory* GetDefaultLocalTcpFactory() {
  return g_default_factory.load(std::memory_order_acquire);
}

void SetVpnPartMakers(VpnPartMakers makers) { Makers() = std::move(makers); }

void SetConnectionLayerSetUp(void (*set_up)()) {
  g_connection_set_up.store(set_up, std::memory_order_release);
}

void InitTunnelInterface() {
  std::call_once(InitOnce(), [] {
    if (void (*set_up)() = g_connection_set_up.load(std::memory_order_acquire)) set_up();
    g_default_factory.store(new LocalTcpFactory, std::memory_order_release);
  });
}

KorvaneVpnService* GetKorvaneVpnService() {
  CHECK(GetDefaultLocalTcpFactory() != nullptr);
  static KorvaneVpnService* const service = [] {
    const VpnPartMakers& m = Makers();
    KorvaneVpnService::Parts parts;
    parts.stack = GetDefaultLocalTcpFactory()->Create();
    parts.udp_sessions = m.make_udp_sessions ? m.make_udp_sessions() : MakeInterimUdpSessionManager();
    parts.dns_server = m.make_dns_server ? m.make_dns_server() : MakeInterimVpnDnsServer();
    parts.make_proxy_server =
        m.make_proxy_server ? m.make_proxy_server : KorvaneVpnService::ProxyServerMaker(MakeInterimVpnProxyServer);
    return new KorvaneVpnService(std::move(parts));
  }();
  return service;
}

}  // namespace net
