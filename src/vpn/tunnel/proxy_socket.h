// The tunnel's end toward the local application: a thin state holder over
// the TUN TCP socket of one accepted stack flow. Owns the flow's
// FlowSession; keeps its stream socket alive.
#ifndef VPN_TUNNEL_PROXY_SOCKET_H_
#define VPN_TUNNEL_PROXY_SOCKET_H_

#include <memory>

#include "vpn/flow_session.h"
#include "vpn/tunnel/tcp_stream_socket.h"
#include "vpn/tunnel/tunnel_socket_delegate.h"

namespace net {

class ProxySocket : public TunnelSocket, public TCPStreamSocketDelegate {
 public:
  explicit ProxySocket(TCPStreamSocket* stream);
  ~ProxySocket() override;

  void readData() override;
  void write(std::shared_ptr<VpnData> data) override;
  void disconnect(int32_t error) override;
  void forceDisconnect(int32_t error) override;
  virtual void openSocket() {}

  void didDisconnectWith(TCPStreamSocket* socket) override;
  void didRead(std::shared_ptr<VpnData> data, TCPStreamSocket* socket) override;
  void didWrite(std::shared_ptr<VpnData> data, TCPStreamSocket* socket) override;
  void didConnectWith(TCPStreamSocket*) override {}

  void set_delegate(TunnelSocketDelegate* delegate) { delegate_ = delegate; }
  bool cancelled() const { return cancelled_; }
  FlowSession* session() const { return session_.get(); }

 protected:
  TunnelSocketDelegate* delegate_ = nullptr;
  std::unique_ptr<FlowSession> session_;
  bool cancelled_ = false;
};

class DirectProxySocket : public ProxySocket {
 public:
  explicit DirectProxySocket(std::shared_ptr<TCPStreamSocket> stream);
  ~DirectProxySocket() override;

  void openSocket() override;
  void respondTo(TunnelSocket* adapter);
  void didRead(std::shared_ptr<VpnData> data, TCPStreamSocket* socket) override;
  void didWrite(std::shared_ptr<VpnData> data, TCPStreamSocket* socket) override;

  // Stops the stack side now, even after a graceful disconnect began.
  void ForceCloseStream();

 private:
  std::shared_ptr<TCPStreamSocket> stream_ref_;
};

}  // namespace net

#endif  // VPN_TUNNEL_PROXY_SOCKET_H_
