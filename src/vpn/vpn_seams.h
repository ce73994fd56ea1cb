// The interfaces through which the VPN service and the stack module meet.
// KorvaneVpnService implements the packet output and acceptor interfaces;
// the stack module implements StackModuleIf.
#ifndef VPN_VPN_SEAMS_H_
#define VPN_VPN_SEAMS_H_

#include <cstdint>
#include <memory>

namespace base {
class MessageLoop;
}  // namespace base

namespace net {

class VpnData;
class DirectProxySocket;

// Where the stack's packets for the device go (the stack module's writer).
class VpnPacketOutputIf {
 public:
  virtual ~VpnPacketOutputIf() = default;
  virtual void OutputIpPacket(std::shared_ptr<VpnData> packet) = 0;
};

// Who takes each accepted TCP flow (the stack module's accept delegate).
class VpnAcceptorIf {
 public:
  virtual ~VpnAcceptorIf() = default;
  virtual void didAcceptProxySocket(std::shared_ptr<DirectProxySocket> socket) = 0;
};

// The VPN service's door to the user-space TCP/IP stack.
class StackModuleIf {
 public:
  virtual ~StackModuleIf() = default;
  // Called once, before Start.
  virtual void SetWriter(VpnPacketOutputIf* writer) = 0;
  // |loop| is the tunnel loop; a second Start only replaces the two pointers.
  virtual void Start(base::MessageLoop* loop, VpnAcceptorIf* delegate) = 0;
  virtual void Stop() = 0;
  // Any thread: one IPv4 TCP packet from the device.
  virtual void ProcessPacketIn(std::shared_ptr<VpnData> packet) = 0;
  // The adapter's MTU in bytes: larger packets leave in fragments.
  virtual void SetMtu(uint16_t mtu) = 0;
};

}  // namespace net

#endif  // VPN_VPN_SEAMS_H_
