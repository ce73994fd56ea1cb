// The tunnel's end toward the service: a thin state holder over the stream
// socket whose connection the connection manager makes. Borrows the
// proxy socket's FlowSession; its stream socket is kept alive by the tunnel.
#ifndef VPN_TUNNEL_ADAPTER_SOCKET_H_
#define VPN_TUNNEL_ADAPTER_SOCKET_H_

#include <memory>

#include "vpn/tunnel/tcp_stream_socket.h"
#include "vpn/tunnel/tunnel_socket_delegate.h"

namespace net {

class AdapterSocket : public TunnelSocket, public TCPStreamSocketDelegate {
 public:
  AdapterSocket();
  ~AdapterSocket() override;

  void readData() override;
  void write(std::shared_ptr<VpnData> data) override;
  // Acts on every call, also when already cancelled.
  void disconnect(int32_t error) override;
  void forceDisconnect(int32_t error) override;
  virtual void openSocketWith(FlowSession* session);

  void didDisconnectWith(TCPStreamSocket* socket) override;
  void didRead(std::shared_ptr<VpnData> data, TCPStreamSocket* socket) override;
  void didWrite(std::shared_ptr<VpnData> data, TCPStreamSocket* socket) override;
  void didConnectWith(TCPStreamSocket* socket) override;

  void set_stream(TCPStreamSocket* stream) { stream_ = stream; }
  void set_delegate(TunnelSocketDelegate* delegate) { delegate_ = delegate; }
  void set_run_time(base::MessageLoop* loop) { run_time_ = loop; }
  bool cancelled() const { return cancelled_; }

 protected:
  FlowSession* session_ = nullptr;
  TunnelSocketDelegate* delegate_ = nullptr;
  bool cancelled_ = false;
  base::MessageLoop* run_time_ = nullptr;
};

class DirectAdapterSocket : public AdapterSocket {
 public:
  DirectAdapterSocket();
  ~DirectAdapterSocket() override;

  void openSocketWith(FlowSession* session) override;
  void didDisconnectWith(TCPStreamSocket* socket) override;
  void didRead(std::shared_ptr<VpnData> data, TCPStreamSocket* socket) override;
  void didWrite(std::shared_ptr<VpnData> data, TCPStreamSocket* socket) override;
  void didConnectWith(TCPStreamSocket* socket) override;
};

}  // namespace net

#endif  // VPN_TUNNEL_ADAPTER_SOCKET_H_
