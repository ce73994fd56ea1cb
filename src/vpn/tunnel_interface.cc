/*
 * Assembles the tunnel's process-wide pieces in two stages. InitTunnelInterface brings up the
 * connection layer once and then publishes the stack factory; GetKorvaneVpnService requires that
 * factory and builds the single service from it and the registered part makers. Replacement makers
 * and the extra set-up step therefore have to be registered before the stage that reads them.
 */
#include "vpn/tunnel_interface.h"

#include <atomic>
#include <mutex>

#include "base/logging.h"
#include "vpn/korvane_vpn_service.h"
#include "vpn/connection/nw_tcp_connection_manager.h"
#include "vpn/dns/vpn_dns_server.h"
#include "vpn/stack/stack_module_interface.h"
#include "vpn/tunnel/korvane_ts_tcp_socket.h"
#include "vpn/tunnel/proxy_socket.h"
#include "vpn/tunnel/tun_tcp_socket.h"
#include "vpn/tunnel/vpn_proxy_server.h"
#include "vpn/udp/udp_session_manager.h"

namespace net {

namespace {

// Process-wide and never freed: threads may use them while the process
// exits.
std::atomic<LocalTcpFactory*> g_default_factory{nullptr};
// Read once, inside InitTunnelInterface; a step registered after that is not run.
std::atomic<void (*)()> g_connection_set_up{nullptr};

// Allocated on first use and never deleted, so no destructor runs at exit while another thread may
// still read it.
VpnPartMakers& Makers() {
  static auto* makers = new VpnPartMakers;
  return *makers;
}

std::once_flag& InitOnce() {
  static auto* once = new std::once_flag;
  return *once;
}

// The connection layer's own set-up: its callbacks, the tunnels' outbound
// socket factory and the connection manager (with its poller).
void SetUpConnectionLayer() {
  RegisterConnectionCallbacks();
  SetDefaultAdaptSocketFactory(new AdaptSocketFactory);
  CHECK(GetDefaultAdaptSocketFactory() != nullptr);
  NWTCPConnectionManager::GetInstance();
}

}  // namespace

std::unique_ptr<StackModuleIf> LocalTcpFactory::Create() {
  auto made = std::make_unique<StackModuleInterface>();
  // Each accepted flow becomes a TUN TCP socket inside a proxy socket.
  made->SetFlowSocketMaker(
      [](const std::shared_ptr<TSTCPSocket>& flow) -> std::shared_ptr<TSTCPSocketDelegate> {
        return TUNTCPSocket::Create(flow);
      });
  made->SetProxySocketMaker([](const std::shared_ptr<TSTCPSocketDelegate>& flow) {
    // The cast is unchecked. It holds because the flow maker above produces only TUNTCPSocket
    // objects, so the two makers must be changed together.
    return std::make_shared<DirectProxySocket>(std::static_pointer_cast<TUNTCPSocket>(flow));
  });
  // A plain pointer without ownership: the caller owns the module, and last_made() dangles once
  // that module is destroyed.
  last_made_ = made.get();
  return made;
}

LocalTcpFactory* GetDefaultLocalTcpFactory() {
  return g_default_factory.load(std::memory_order_acquire);
}

// Takes no lock, so it must not run at the same time as the first GetKorvaneVpnService, which
// reads the makers.
void SetVpnPartMakers(VpnPartMakers makers) { Makers() = std::move(makers); }

void SetConnectionLayerSetUp(void (*set_up)()) {
  g_connection_set_up.store(set_up, std::memory_order_release);
}

void InitTunnelInterface() {
  std::call_once(InitOnce(), [] {
    SetUpConnectionLayer();
    if (void (*set_up)() = g_connection_set_up.load(std::memory_order_acquire)) set_up();
    // Stored last with release order: a thread that loads a non-null factory also sees the
    // finished connection set-up. Concurrent callers of InitTunnelInterface wait in call_once
    // until this is done.
    g_default_factory.store(new LocalTcpFactory, std::memory_order_release);
  });
}

KorvaneVpnService* GetKorvaneVpnService() {
  CHECK(GetDefaultLocalTcpFactory() != nullptr);
  // Initialization of the local static runs once even with concurrent first calls. The makers are
  // consulted only then, and an empty one selects the built-in part.
  static KorvaneVpnService* const service = [] {
    const VpnPartMakers& m = Makers();
    KorvaneVpnService::Parts parts;
    parts.stack = GetDefaultLocalTcpFactory()->Create();
    parts.udp_sessions = m.make_udp_sessions ? m.make_udp_sessions() : MakeUdpSessionManager();
    parts.dns_server = m.make_dns_server ? m.make_dns_server() : MakeVpnDnsServer();
    parts.make_proxy_server =
        m.make_proxy_server ? m.make_proxy_server : KorvaneVpnService::ProxyServerMaker(MakeVpnProxyServer);
    return new KorvaneVpnService(std::move(parts));
  }();
  return service;
}

}  // namespace net
