// The byte-stream socket under a tunnel's proxy and adapter sockets, its
// delegate, and the socket status the tunnel keeps for each side.
//
// Stream sockets are held by shared reference; tasks posted for one hold a
// weak reference and do nothing once it is gone.
#ifndef VPN_TUNNEL_TCP_STREAM_SOCKET_H_
#define VPN_TUNNEL_TCP_STREAM_SOCKET_H_

#include <cstdint>
#include <memory>
#include <string>

namespace base {
class MessageLoop;
}  // namespace base

namespace net {

class VpnData;
class TCPStreamSocket;

enum TunnelSocketStatus : int32_t {
  kTunnelSocketInvalid = 1,
  kTunnelSocketConnecting = 2,
  kTunnelSocketEstablished = 3,
  kTunnelSocketDisconnecting = 4,
  kTunnelSocketClosed = 5,
};
// "invalid", "connecting", "established", "disconnecting", "Closed" or
// " error".
const char* TunnelSocketStatusText(int32_t status);
// Invalid or closed: nothing for the tunnel to close.
inline bool IsFinishedStatus(int32_t status) {
  return status == kTunnelSocketInvalid || status == kTunnelSocketClosed;
}

class TCPStreamSocketDelegate {
 public:
  virtual ~TCPStreamSocketDelegate() = default;
  virtual void didDisconnectWith(TCPStreamSocket* socket) = 0;
  virtual void didRead(std::shared_ptr<VpnData> data, TCPStreamSocket* socket) = 0;
  // |data| may be empty.
  virtual void didWrite(std::shared_ptr<VpnData> data, TCPStreamSocket* socket) = 0;
  virtual void didConnectWith(TCPStreamSocket* socket) = 0;
};

class TCPStreamSocket : public std::enable_shared_from_this<TCPStreamSocket> {
 public:
  TCPStreamSocket() = default;
  virtual ~TCPStreamSocket() = default;
  TCPStreamSocket(const TCPStreamSocket&) = delete;
  TCPStreamSocket& operator=(const TCPStreamSocket&) = delete;

  virtual bool isConnected() = 0;
  virtual std::string sourceIPAddress() = 0;
  virtual uint16_t sourcePort() = 0;
  virtual std::string destinationIPAddress() = 0;
  virtual uint16_t destinationPort() = 0;
  virtual void connectTo(const std::string& host, uint16_t port) = 0;
  virtual void disconnect() = 0;
  virtual void forceDisconnect() = 0;
  // The data's length.
  virtual int32_t write(std::shared_ptr<VpnData> data) = 0;
  virtual void readData() = 0;

  // " socket infor:<source>:<port>;<destination>:<port>".
  std::string description();

  TCPStreamSocketDelegate* delegate() const { return delegate_; }
  void set_delegate(TCPStreamSocketDelegate* delegate) { delegate_ = delegate; }

 protected:
  TCPStreamSocketDelegate* delegate_ = nullptr;
};

// Runs |method| of the object behind |target| on |loop| (or the loop behind
// a task runner, which callers on other threads keep: it outlives the loop)
// unless the object is gone by then.
template <typename T, typename... Params, typename... Args>
void AsynCall(base::MessageLoop* loop, std::weak_ptr<T> target, void (T::*method)(Params...),
              Args&&... args);

}  // namespace net

#include "vpn/tunnel/asyn_call.h"

#endif  // VPN_TUNNEL_TCP_STREAM_SOCKET_H_
