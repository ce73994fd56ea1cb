// The interfaces through which the VPN service meets the parts it sorts
// packets to. KorvaneVpnService implements the packet output and acceptor
// interfaces; the stack module, the UDP sessions, the DNS responder and the
// proxy server implement the other four.
#ifndef VPN_VPN_SEAMS_H_
#define VPN_VPN_SEAMS_H_

#include <cstdint>
#include <memory>
#include <string>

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

// The device's UDP flows other than DNS.
class UdpSessionManagerIf {
 public:
  virtual ~UdpSessionManagerIf() = default;
  virtual void SetRuntimeLoop(base::MessageLoop* loop) = 0;
  // Any thread: one IPv4 UDP packet from the device.
  virtual void ProcessPacketIn(std::shared_ptr<VpnData> packet) = 0;
  // Tunnel loop: closes every session both ways (the VPN stopped).
  virtual void CloseAll() = 0;
};

// The device's DNS questions to the configured DNS address.
class VpnDnsServerIf {
 public:
  virtual ~VpnDnsServerIf() = default;
  virtual void Start(base::MessageLoop* loop, const std::string& dns_address, uint16_t port) = 0;
  // Any thread; reads only |length| bytes of |data|.
  virtual bool IsDnsPacket(const uint8_t* data, uint32_t length) = 0;
  virtual void ProcessPacketIn(std::shared_ptr<VpnData> packet) = 0;
  // Tunnel loop: closes its socket and forgets pending questions.
  virtual void Stop() = 0;
};

// Pairs each accepted TCP flow with a tunnel through the service's proxy.
class VpnProxyServerIf {
 public:
  virtual ~VpnProxyServerIf() = default;
  // Tunnel loop.
  virtual void didAcceptNewSocket(std::shared_ptr<DirectProxySocket> socket) = 0;
  // Tunnel loop: closes every tunnel both ways.
  virtual void CloseAll() = 0;
};

// A packet seen by the VPN service: |inbound| for the device's packets,
// false for those written back to it. Set by a debug capture, if any; none
// by default.
using VpnPacketCaptureHook = void (*)(const uint8_t* data, uint32_t length, bool inbound);

}  // namespace net

#endif  // VPN_VPN_SEAMS_H_
