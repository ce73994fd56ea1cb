// Turns each TCP flow the user-space stack accepts into a VpnTunnel and
// keeps it in tunnel_map until five seconds after it finished. Tunnel loop
// only, except didAcceptNewSocket (any thread: re-posted).
#ifndef VPN_TUNNEL_VPN_PROXY_SERVER_H_
#define VPN_TUNNEL_VPN_PROXY_SERVER_H_

#include <cstdint>
#include <map>
#include <memory>

#include "base/time.h"
#include "base/weak_ptr.h"
#include "vpn/vpn_seams.h"

namespace base {
class MessageLoop;
}  // namespace base

namespace net {

class VpnTunnel;

constexpr int64_t kTunnelRemovalDelayMs = 5000;

class VpnProxyServer : public VpnProxyServerIf {
 public:
  explicit VpnProxyServer(base::MessageLoop* run_time);
  ~VpnProxyServer() override;

  void didAcceptNewSocket(std::shared_ptr<DirectProxySocket> socket) override;
  // Every tunnel closes both ways with the forced variants; returns at once.
  void CloseAll() override;
  void tunnelDidClose(VpnTunnel* tunnel);
  static void CloseTunnel(base::WeakPtr<VpnProxyServer> server, uint32_t id);

  size_t tunnel_count() const { return tunnel_map_.size(); }
  base::MessageLoop* run_time() const { return run_time_; }
  static void SetRemovalDelayForTesting(base::TimeDelta delay);

 private:
  base::MessageLoop* const run_time_;
  int32_t next_id_ = 0;
  std::map<uint32_t, std::shared_ptr<VpnTunnel>> tunnel_map_;
  base::WeakPtrFactory<VpnProxyServer> weak_factory_{this};
};

// The maker given to the VPN service.
std::unique_ptr<VpnProxyServerIf> MakeVpnProxyServer(base::MessageLoop* loop);

}  // namespace net

#endif  // VPN_TUNNEL_VPN_PROXY_SERVER_H_
