// The two ends of a tunnel as the tunnel sees them, and what they report to
// it.
#ifndef VPN_TUNNEL_TUNNEL_SOCKET_DELEGATE_H_
#define VPN_TUNNEL_TUNNEL_SOCKET_DELEGATE_H_

#include <cstdint>
#include <memory>

namespace net {

class FlowSession;
class VpnData;
class TCPStreamSocket;

// The operations a tunnel asks of either end.
class TunnelSocket {
 public:
  virtual ~TunnelSocket() = default;
  virtual void readData() = 0;
  virtual void write(std::shared_ptr<VpnData> data) = 0;
  virtual void disconnect(int32_t error) = 0;
  virtual void forceDisconnect(int32_t error) = 0;
  int32_t status() const { return status_; }
  TCPStreamSocket* stream() const { return stream_; }

 protected:
  TCPStreamSocket* stream_ = nullptr;  // kept alive by the socket's owner
  int32_t status_ = 0;
};

class TunnelSocketDelegate {
 public:
  virtual ~TunnelSocketDelegate() = default;
  virtual void didConnectWith(TunnelSocket* adapter) = 0;
  virtual void didDisconnectWith(TunnelSocket* socket) = 0;
  virtual void didRead(std::shared_ptr<VpnData> data, TunnelSocket* socket) = 0;
  virtual void didWrite(std::shared_ptr<VpnData> data, TunnelSocket* socket) = 0;
  virtual void didBecomeReadyToForwardWith(TunnelSocket* socket) = 0;
  virtual void didResolveSession(FlowSession* session, TunnelSocket* proxy) = 0;
};

}  // namespace net

#endif  // VPN_TUNNEL_TUNNEL_SOCKET_DELEGATE_H_
