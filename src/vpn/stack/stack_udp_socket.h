// StackUdpSocket: one UDP flow's control block in the stack, bound to the
// address and port the device's program sent to and connected to the
// program's own, so that the flow's datagrams reach exactly this block and
// what it sends carries the flow's destination as its source.
#ifndef VPN_STACK_STACK_UDP_SOCKET_H_
#define VPN_STACK_STACK_UDP_SOCKET_H_

#include <cstdint>
#include <memory>
#include <string>

#include "vpn/tcpip/core/ip_addr.h"

namespace net {
namespace tcpip {
struct pbuf;
struct udp_pcb;
}  // namespace tcpip

class FlowSession;
class VpnData;

class StackUdpSocketDelegate {
 public:
  virtual ~StackUdpSocketDelegate() = default;
  // A datagram the device sent on this flow (payload only).
  virtual void ReadStackSocket(int32_t id, std::shared_ptr<VpnData> data,
                               const std::string& source_address, uint16_t source_port) = 0;
};

class StackUdpSocket {
 public:
  // Null when no control block can be had.
  static StackUdpSocket* CreateSocket(int32_t id, StackUdpSocketDelegate* delegate,
                                      const FlowSession& session);
  // Bound to |address|:|port| and not connected: hears every source (the DNS
  // responder).
  static StackUdpSocket* CreateBoundSocket(int32_t id, StackUdpSocketDelegate* delegate,
                                           const std::string& address, uint16_t port);
  ~StackUdpSocket();
  StackUdpSocket(const StackUdpSocket&) = delete;
  StackUdpSocket& operator=(const StackUdpSocket&) = delete;

  // One IPv4 UDP packet from the device into the stack.
  void WriteDataIn(const std::shared_ptr<VpnData>& packet);
  // One payload to the device, from the flow's destination.
  void SendData(const std::shared_ptr<VpnData>& payload);
  // One payload to |address|:|port|, from the bound address and port.
  void SendDataTo(const std::shared_ptr<VpnData>& payload, const std::string& address,
                  uint16_t port);
  void Close();

  int32_t id() const { return id_; }
  tcpip::udp_pcb* pcb() const { return pcb_; }

  static void udp_recv_cb(void* arg, tcpip::udp_pcb* pcb, tcpip::pbuf* p,
                          const tcpip::ip_addr_t* addr, uint16_t port);

 private:
  StackUdpSocket(StackUdpSocketDelegate* delegate, tcpip::udp_pcb* pcb, int32_t id);
  // Null (with the line) when |payload| cannot go out.
  tcpip::pbuf* PayloadBuffer(const std::shared_ptr<VpnData>& payload);

  StackUdpSocketDelegate* delegate_;
  tcpip::udp_pcb* pcb_;
  int32_t id_;
};

}  // namespace net

#endif  // VPN_STACK_STACK_UDP_SOCKET_H_
