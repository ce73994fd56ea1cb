// The options of the peer's proxy and DNS services and their start-up.
//
//   --proxy                        serve the TCP (S:1080) and UDP (S:1081) proxy
//   --proxy-allow CIDR             a target block the proxy may reach (repeatable,
//                                  at least one with --proxy)
//   --proxy-udp-idle-seconds N     a UDP pair's idle period (default 300)
//   --dns-upstream IP:PORT         serve DNS on S:DnsService:Port through this
//                                  resolver
#ifndef TOOLS_APP_SERVER_PEER_PEER_SERVICES_H_
#define TOOLS_APP_SERVER_PEER_PEER_SERVICES_H_

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>

#include "proxy_service.h"

namespace app_server_peer {

struct PeerServiceOptions {
  bool proxy = false;
  ProxyAllowList allow;
  int64_t udp_idle_seconds = 300;
  bool dns = false;
  sockaddr_in upstream{};
};

// Takes |flag| when it is one of the services' (asking |value| for its
// argument); false for any other flag. A bad value sets |error|.
bool ParsePeerServiceFlag(const std::string& flag, const std::function<std::string()>& value,
                          PeerServiceOptions* options, std::string* error);
// The reason the options cannot work together; empty when they can.
std::string CheckPeerServiceOptions(const PeerServiceOptions& options);
// The target the agent's accepted stream socket carried in its connect
// request.
bool AgentProxyTargetOf(int fd, sockaddr_in* target);
// Starts the services the options ask for, for host S. One that the socket
// layer refuses prints "app-server-peer <proxy|dns> service not available:
// <errno name>" and the peer goes on without it.
void StartPeerServices(const PeerServiceOptions& options, uint32_t host, const PeerSay& say);

}  // namespace app_server_peer

#endif  // TOOLS_APP_SERVER_PEER_PEER_SERVICES_H_
