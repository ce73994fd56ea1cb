/*
 * Turns command-line flags into PeerServiceOptions and starts the proxy and DNS services from
 * them. Flags are parsed one at a time, then CheckPeerServiceOptions judges the combination, and
 * StartPeerServices copies the options into each service's settings. The TCP proxy learns where a
 * stream wants to go through AgentProxyTargetOf, which is handed over as a callback. Service
 * failures are reported through the say callback and are not returned.
 */
#include "peer_services.h"

#include <arpa/inet.h>

#include <cerrno>
#include <memory>

#include "appsocket/tolm_socket_agent.h"
#include "appsocket/tolm_stream_socket.h"
#include "dns_service.h"
#include "engine/registered_parameters.h"

namespace app_server_peer {

namespace {

bool ParseEndpoint(const std::string& text, sockaddr_in* out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string port = text.substr(colon + 1);
  // At most five digits keeps std::stoi within int, 99999 being the largest; the check below then
  // narrows it to 1 to 65535.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const int number = std::stoi(port);
  in_addr address{};
  if (number < 1 || number > 65535 || inet_pton(AF_INET, text.substr(0, colon).c_str(), &address) != 1)
    return false;
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(number));
  out->sin_addr = address;
  return true;
}

}  // namespace

// A true result means only that the flag was recognised. |error| is written on a bad value and
// never cleared, so the caller starts with it empty and tests it afterwards.
bool ParsePeerServiceFlag(const std::string& flag, const std::function<std::string()>& value,
                          PeerServiceOptions* options, std::string* error) {
  if (flag == "--proxy") {
    options->proxy = true;
  } else if (flag == "--proxy-allow") {
    const std::string text = value();
    if (!options->allow.Add(text)) *error = "--proxy-allow needs an IPv4 CIDR block: " + text;
  } else if (flag == "--proxy-udp-idle-seconds") {
    const std::string text = value();
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stol(text) < 1) {
      *error = "--proxy-udp-idle-seconds is 1 to 999999: " + text;
    } else {
      // Six digits at most gives 999999 s, which StartPeerServices turns into 999,999,000 ms; that
      // still fits the int timeout of epoll_wait.
      options->udp_idle_seconds = std::stol(text);
    }
  } else if (flag == "--dns-upstream") {
    const std::string text = value();
    if (!ParseEndpoint(text, &options->upstream))
      *error = "--dns-upstream needs a dotted IPv4 address and a port: " + text;
    options->dns = true;
  } else {
    return false;
  }
  return true;
}

std::string CheckPeerServiceOptions(const PeerServiceOptions& options) {
  if (options.proxy && options.allow.empty())
    return "--proxy needs at least one --proxy-allow: the proxy reaches only the blocks allowed";
  return std::string();
}

bool AgentProxyTargetOf(int fd, sockaddr_in* target) {
  auto socket = std::dynamic_pointer_cast<net::TolmStreamSocket>(
      net::TolmSocketAgent::GetInstance()->GetSocketObj(fd));
  net::IPEndPoint carried;
  if (!socket || !socket->GetConnectProxyTarget(&carried)) return false;
  // ToSockAddr takes the length by pointer, so it needs a variable holding the room in |target|.
  socklen_t length = sizeof(*target);
  return carried.ToSockAddr(reinterpret_cast<sockaddr*>(target), &length);
}

void StartPeerServices(const PeerServiceOptions& options, uint32_t host, const PeerSay& say) {
  if (options.proxy) {
    ProxySettings settings;
    settings.host = host;
    settings.allow = options.allow;
    settings.udp_idle_ms = options.udp_idle_seconds * 1000;
    settings.target_of = &AgentProxyTargetOf;
    settings.say = say;
    // The services are shared_ptrs because their threads hold a reference to them, which keeps a
    // started service alive after this function returns.
    auto tcp = std::make_shared<ProxyTcpService>(settings);
    auto udp = std::make_shared<ProxyUdpService>(settings);
    // The || skips the UDP start when TCP fails, so errno belongs to the start that failed. If
    // only UDP fails, the TCP service already runs and stays up.
    if (!tcp->Start() || !udp->Start()) {
      say("app-server-peer proxy service not available: " + ErrnoName(errno));
    }
  }
  if (options.dns) {
    DnsSettings settings;
    settings.host = host;
    settings.port = static_cast<uint16_t>(oxa::param::DnsService_Port().value());
    settings.upstream = options.upstream;
    settings.say = say;
    auto dns = std::make_shared<DnsService>(settings);
    if (!dns->Start()) say("app-server-peer dns service not available: " + ErrnoName(errno));
  }
}

}  // namespace app_server_peer
