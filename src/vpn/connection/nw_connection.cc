/*
 * Opens a socket through the proxy client, from the device's own host id to its single server, and
 * makes it non-blocking. It refuses until the poller is initialized and the device information can
 * be read.
 */
#include <arpa/inet.h>

#include <vector>

#include "appsocket/korvane_socket5_proxy_client.h"
#include "engine/util/net_util.h"
#include "engine/util/tolm_socket_calls.h"
#include "vpn/connection/nw_connection_poller.h"
#include "vpn/connection/nw_tcp_log.h"
#include "vpn/connection/vpn_device_info.h"

namespace net {

bool NWConnection::OpenProxySocket(bool tcp, const char* who, int* fd) {
  *fd = -1;
  if (!poller_->IsInitialized()) {
    NW_DEBUG_LOG << who << ", poller is not initialized";
    return false;
  }
  uint32_t host_id = 0;
  std::vector<uint32_t> servers;
  if (!GetVpnDeviceInfo()->GetDeviceInfo(&host_id, &servers)) {
    NW_DEBUG_LOG << who << ", get_default_tolm_device_info failed";
    return false;
  }
  // The target is taken from the list without a choice, so exactly one server is required.
  if (servers.size() != 1) return false;
  // The host id's most significant byte is the text's first number.
  const std::string local = IpToString(htonl(host_id));
  const std::string server = IpToString(htonl(servers[0]));
  NW_DEBUG_LOG << " target host is changed to " << server << " after L2 Connected";
  *fd = KorvaneSocket5ProxyClient(local, server).CreateSocket(tcp);
  // True with a negative descriptor: the preconditions held but creation failed, so callers must
  // test both.
  if (*fd < 0) return true;
  const int flags = tolm_fcntl(*fd, oxa::kTolmFGetFl, 0);
  // If the flags could not be read, 0 stands in and non-blocking mode is still requested.
  tolm_fcntl(*fd, oxa::kTolmFSetFl, (flags < 0 ? 0 : flags) | oxa::kTolmONonBlock);
  return true;
}

}  // namespace net
