// TSTCPSocket: one TCP flow terminated in the user-space stack, as the
// tunnel's stack-side socket sees it, and the delegate it reports to.
#ifndef VPN_STACK_TS_TCP_SOCKET_H_
#define VPN_STACK_TS_TCP_SOCKET_H_

#include <cstdint>
#include <memory>
#include <string>

namespace net {

class VpnData;
class TSTCPSocket;

// Implemented by the tunnel's TUN TCP socket; called on the tunnel loop from
// inside the stack's callbacks.
class TSTCPSocketDelegate {
 public:
  virtual ~TSTCPSocketDelegate() = default;
  // The device side sent its FIN.
  virtual void localDidClose(TSTCPSocket* socket) = 0;
  // The device side reset the connection.
  virtual void socketDidReset(TSTCPSocket* socket) = 0;
  // The stack aborted the connection (time-outs, resource shortage).
  virtual void socketDidAbort(TSTCPSocket* socket) = 0;
  // This socket closed the connection.
  virtual void socketDidClose(TSTCPSocket* socket) = 0;
  // Bytes from the device, in order.
  virtual void didReadData(std::shared_ptr<VpnData> data, TSTCPSocket* socket) = 0;
  // The device acknowledged that many bytes.
  virtual void didWriteData(uint32_t length, TSTCPSocket* socket) = 0;
};

class TSTCPSocket {
 public:
  TSTCPSocket();
  virtual ~TSTCPSocket();
  TSTCPSocket(const TSTCPSocket&) = delete;
  TSTCPSocket& operator=(const TSTCPSocket&) = delete;

  virtual bool isOpen() const = 0;
  virtual bool isConnected() const = 0;
  virtual void errored(int8_t error) = 0;
  virtual void writeData(std::shared_ptr<VpnData> data) = 0;
  virtual void didSend(uint32_t length) = 0;
  // Takes the buffer and does nothing with it.
  virtual void discardData(std::shared_ptr<VpnData> data);
  virtual void close() = 0;
  // The delegate has passed on |length| received bytes.
  virtual void updateRxWindow(uint32_t length) = 0;

  // The device-side address (dotted text) and port.
  const std::string& sourceHost() const { return source_host_; }
  uint16_t sourcePort() const { return source_port_; }
  // The address and port the device's program dialled.
  const std::string& destinationHost() const { return destination_host_; }
  uint16_t destinationPort() const { return destination_port_; }

  TSTCPSocketDelegate* delegate() const { return delegate_; }
  void set_delegate(TSTCPSocketDelegate* delegate) { delegate_ = delegate; }

  // " socket infor:" source host:port;destination host:port.
  std::string description() const;

 protected:
  std::string source_host_;
  std::string destination_host_;
  uint16_t source_port_ = 0;
  uint16_t destination_port_ = 0;
  TSTCPSocketDelegate* delegate_ = nullptr;
};

}  // namespace net

#endif  // VPN_STACK_TS_TCP_SOCKET_H_
