/*
 * Makes proxied descriptors in a fixed order: parse both addresses, open a proxy-domain socket,
 * bind it to the local host id, then attach the proxy's address. A bad address therefore fails
 * before any descriptor exists, and a later failure closes the descriptor before -1 is returned.
 * The object holds only values set at construction, so calls to CreateSocket do not affect each
 * other, and the caller must close the descriptor it receives.
 */
#include "appsocket/korvane_socket5_proxy_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/logging.h"
#include "engine/log_item.h"
#include "engine/util/tolm_socket_calls.h"

namespace net {

namespace {

OXA_DEFINE_LOG_ITEM(proxy_channel, 4, "proxy", "KorvaneSocket5ProxyClient", 1);

// False for a text that is not a strict dotted quad.
bool MakeAddress(const std::string& text, uint16_t port, sockaddr_in* out) {
  memset(out, 0, sizeof(*out));
  // The Tolm family constant tags the structure for the Tolm calls, while inet_pton takes the
  // platform's AF_INET; keep each with its own consumer.
  out->sin_family = oxa::kTolmAfInet;
  out->sin_port = htons(port);
  return inet_pton(AF_INET, text.c_str(), &out->sin_addr) == 1;
}

}  // namespace

KorvaneSocket5ProxyClient::KorvaneSocket5ProxyClient(const std::string& bind_local_ip,
                                                     const std::string& s5_server_ip)
    : bind_local_ip_(bind_local_ip),
      s5_server_ip_(s5_server_ip),
      tcp_proxy_port_(oxa::kTolmProxyTcpPort),
      udp_proxy_port_(oxa::kTolmProxyUdpPort) {
  LOGITEM_PRINTF(proxy_channel(), "KorvaneSocket5ProxyClient::init and local_ip is:%s proxy server is: %s",
                 bind_local_ip_.c_str(), s5_server_ip_.c_str());
}

int KorvaneSocket5ProxyClient::CreateSocket(bool tcp) const {
  const char* type = tcp ? "tcp_socket" : "udp_socket";
  sockaddr_in local;
  sockaddr_in proxy;
  // With tcp false the proxy gets udp_proxy_port_, 1081 by the header. If the local text is bad,
  // proxy is never filled in, so it must not be read on this path.
  if (!MakeAddress(bind_local_ip_, 0, &local) ||
      !MakeAddress(s5_server_ip_, tcp ? tcp_proxy_port_ : udp_proxy_port_, &proxy)) {
    LOG(ERROR) << "KorvaneSocket5ProxyClient::CreateSocket, local " << bind_local_ip_
               << " or proxy " << s5_server_ip_ << " is no IPv4 address";
    return -1;
  }
  const int fd =
      tolm_socket(oxa::kTolmAfProxy, tcp ? oxa::kTolmSockStream : oxa::kTolmSockDgram, 0);
  if (fd == -1) {
    LOGITEM_PRINTF(proxy_channel(), "KorvaneSocket5ProxyClient::CreateSocket , type=%s fd=%d", type,
                   fd);
    return -1;
  }
  // From here on the descriptor is open, so each failing step has to close it before returning.
  if (tolm_bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) < 0) {
    LOGITEM_PRINTF(proxy_channel(),
                   "KorvaneSocket5ProxyClient::CreateSocket got socket %d but bind failed and "
                   "remove socket ",
                   fd);
    tolm_close(fd);
    return -1;
  }
  // Done before the caller can connect, because the connect request carries the proxy's address.
  if (tolm_set_socket_proxy_server(fd, reinterpret_cast<const sockaddr*>(&proxy),
                                   sizeof(proxy)) < 0) {
    LOGITEM_PRINTF(proxy_channel(),
                   "KorvaneSocket5ProxyClient::CreateSocket got socket %d but set proxy server "
                   "failed and remove socket ",
                   fd);
    tolm_close(fd);
    return -1;
  }
  LOGITEM_PRINTF(proxy_channel(), "KorvaneSocket5ProxyClient::CreateSocket , type=%s fd=%d", type,
                 fd);
  return fd;
}

}  // namespace net
