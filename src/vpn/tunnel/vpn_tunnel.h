// One accepted TCP flow paired with its way to the service: the proxy
// socket (stack side) and the adapter socket (over the stream socket the
// connection manager connects). The tunnel opens the two sides in a fixed
// order, copies bytes each way with one read outstanding per direction and
// ends both when either ends. Tunnel loop only.
#ifndef VPN_TUNNEL_VPN_TUNNEL_H_
#define VPN_TUNNEL_VPN_TUNNEL_H_

#include <cstdint>
#include <memory>

#include "base/time.h"
#include "vpn/tunnel/tunnel_socket_delegate.h"

namespace base {
class MessageLoop;
}  // namespace base

namespace net {

class AdapterSocket;
class DirectProxySocket;
class TCPStreamSocket;
class VpnProxyServer;

// The pacing of the read toward the service after the application
// acknowledged everything written to it.
constexpr int64_t kTunnelReadPacingMs = 5;

class VpnTunnel : public TunnelSocketDelegate, public std::enable_shared_from_this<VpnTunnel> {
 public:
  VpnTunnel(base::MessageLoop* run_time, std::shared_ptr<DirectProxySocket> proxy,
            VpnProxyServer* server);
  ~VpnTunnel() override;

  void openTunnel();
  void openAdapter(FlowSession* session);
  void close();
  // Closes both sides with their forced variants (the VPN stops).
  void forceClose();
  void checkStatus();

  void didConnectWith(TunnelSocket*) override {}
  void didDisconnectWith(TunnelSocket* socket) override;
  void didRead(std::shared_ptr<VpnData> data, TunnelSocket* socket) override;
  void didWrite(std::shared_ptr<VpnData> data, TunnelSocket* socket) override;
  void didBecomeReadyToForwardWith(TunnelSocket* socket) override;
  void didResolveSession(FlowSession* session, TunnelSocket* proxy) override;

  int32_t id() const { return id_; }
  void set_id(int32_t id) { id_ = id; }
  bool canceled() const { return canceled_; }
  DirectProxySocket* proxy() const { return proxy_.get(); }
  AdapterSocket* adapter() const { return adapter_.get(); }

  static void SetReadPacingForTesting(base::TimeDelta pacing);

 private:
  void ReadAdapter();

  base::MessageLoop* const run_time_;
  std::shared_ptr<DirectProxySocket> proxy_;
  // The adapter socket's stream socket: owned here, freed with the tunnel
  // after the adapter socket.
  std::shared_ptr<TCPStreamSocket> adapter_stream_;
  std::unique_ptr<AdapterSocket> adapter_;
  int32_t ready_signal_ = 0;
  bool canceled_ = false;
  int32_t id_ = -1;
  VpnProxyServer* const server_;
};

}  // namespace net

#endif  // VPN_TUNNEL_VPN_TUNNEL_H_
