/*
 * Keeps the set of live tunnels, one for each accepted socket, on a single loop. An accepted
 * socket is moved to that loop if needed, wrapped in a tunnel, stored under a fresh id and opened.
 * When a tunnel reports its close, it is dropped from the map by id after a delay rather than at
 * once. Delayed and posted tasks hold weak references to the server and do nothing after it is
 * gone.
 */
#include "vpn/tunnel/vpn_proxy_server.h"

#include <atomic>
#include <vector>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "vpn/tunnel/proxy_socket.h"
#include "vpn/tunnel/tunnel_log.h"
#include "vpn/tunnel/vpn_tunnel.h"

namespace net {

namespace {

std::atomic<int64_t> g_removal_delay_ms{kTunnelRemovalDelayMs};

}  // namespace

void VpnProxyServer::SetRemovalDelayForTesting(base::TimeDelta delay) {
  g_removal_delay_ms.store(delay.InMilliseconds());
}

VpnProxyServer::VpnProxyServer(base::MessageLoop* run_time) : run_time_(run_time) {}

VpnProxyServer::~VpnProxyServer() { tunnel_map_.clear(); }

void VpnProxyServer::didAcceptNewSocket(std::shared_ptr<DirectProxySocket> socket) {
  if (base::MessageLoop::current() != run_time_) {
    VPN_DEBUG_LOG("VpnProxyServer::didAcceptNewSocket", "");
    base::WeakPtr<VpnProxyServer> self = weak_factory_.GetWeakPtr();
    run_time_->PostTask(FROM_HERE, base::BindOnce(
                                       [](base::WeakPtr<VpnProxyServer> server,
                                          std::shared_ptr<DirectProxySocket> s) {
                                         if (server) server->didAcceptNewSocket(std::move(s));
                                       },
                                       self, std::move(socket)));
    return;
  }
  ++next_id_;
  VPN_DEBUG_LOG("VpnProxyServer::didAcceptNewSocket", " %s id= %d",
                socket->stream()->description().c_str(), next_id_);
  auto tunnel = std::make_shared<VpnTunnel>(run_time_, std::move(socket), this);
  tunnel->set_id(next_id_);
  // Stored before it is opened, so the map already owns the tunnel if opening it leads straight to
  // a close report.
  tunnel_map_[static_cast<uint32_t>(next_id_)] = tunnel;
  tunnel->openTunnel();
}

void VpnProxyServer::CloseAll() {
  CHECK_TUNNEL_LOOP(run_time_);
  // Works on a copy that holds references, so changes to the map during forceClose() cannot upset
  // the loop or destroy a tunnel in use. Entries leave the map through tunnelDidClose.
  std::vector<std::shared_ptr<VpnTunnel>> tunnels;
  for (auto& [id, tunnel] : tunnel_map_) tunnels.push_back(tunnel);
  for (auto& tunnel : tunnels) tunnel->forceClose();
}

void VpnProxyServer::tunnelDidClose(VpnTunnel* tunnel) {
  VPN_DEBUG_LOG("VpnProxyServer::tunnelDidClose", " addr=%p id=%d",
                static_cast<void*>(tunnel->proxy()->stream()), tunnel->id());
  // The tunnel is the caller here, so it must not be destroyed within this call. The task carries
  // the id instead of the pointer, so it stays harmless if the entry has gone by then.
  run_time_->PostDelayedTask(
      FROM_HERE,
      base::BindOnce(&VpnProxyServer::CloseTunnel, weak_factory_.GetWeakPtr(),
                     static_cast<uint32_t>(tunnel->id())),
      base::TimeDelta::FromMilliseconds(g_removal_delay_ms.load()));
}

void VpnProxyServer::CloseTunnel(base::WeakPtr<VpnProxyServer> server, uint32_t id) {
  if (!server) return;
  // Takes the reference out of the map, so that if it is the last one, the tunnel is destroyed on
  // return, after the erase is complete. An unknown id changes nothing.
  std::shared_ptr<VpnTunnel> removed;
  auto it = server->tunnel_map_.find(id);
  if (it != server->tunnel_map_.end()) {
    removed = std::move(it->second);
    server->tunnel_map_.erase(it);
  }
  VPN_DEBUG_LOG("VpnProxyServer::CloseTunnel", " tunnel_map.size()=%zu",
                server->tunnel_map_.size());
}

std::unique_ptr<VpnProxyServerIf> MakeVpnProxyServer(base::MessageLoop* loop) {
  return std::make_unique<VpnProxyServer>(loop);
}

}  // namespace net
