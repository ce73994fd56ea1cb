// UDP (RFC 768), with three rules that let the stack answer as the far end
// for any number of the device's flows: several blocks may share one local
// address and port, a block sends from its own local address whatever the
// interface's, and sending never fails for want of a route.
#ifndef VPN_TCPIP_CORE_UDP_H_
#define VPN_TCPIP_CORE_UDP_H_

#include <cstdint>

#include "vpn/tcpip/core/err.h"
#include "vpn/tcpip/core/ip_addr.h"

namespace net {
namespace tcpip {

struct pbuf;
struct netif;
struct udp_pcb;

// The function owns |p| (the datagram's payload).
using udp_recv_fn = void (*)(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr,
                             uint16_t port);

// Send without a checksum.
constexpr uint8_t UDP_FLAGS_NOCHKSUM = 0x01;
constexpr uint8_t UDP_FLAGS_CONNECTED = 0x04;

struct udp_hdr {
  uint16_t src;
  uint16_t dest;
  uint16_t len;
  uint16_t chksum;
} __attribute__((packed));

struct udp_pcb {
  ip_addr_t local_ip;
  ip_addr_t remote_ip;
  uint8_t so_options;
  uint8_t tos;
  uint8_t ttl;
  udp_pcb* next;
  uint8_t flags;
  uint16_t local_port;
  uint16_t remote_port;
  udp_recv_fn recv;
  void* recv_arg;
};

// Null at kMaxUdpPcbs or when memory is short.
udp_pcb* udp_new();
void udp_remove(udp_pcb* pcb);
// -8 only when port 0 is asked for and every automatic port is taken.
err_t udp_bind(udp_pcb* pcb, const ip_addr_t* ipaddr, uint16_t port);
err_t udp_connect(udp_pcb* pcb, const ip_addr_t* ipaddr, uint16_t port);
void udp_disconnect(udp_pcb* pcb);
void udp_recv(udp_pcb* pcb, udp_recv_fn recv, void* recv_arg);
// The caller keeps |p|.
err_t udp_send(udp_pcb* pcb, pbuf* p);
err_t udp_sendto(udp_pcb* pcb, pbuf* p, const ip_addr_t* dst_ip, uint16_t dst_port);
err_t udp_sendto_if(udp_pcb* pcb, pbuf* p, const ip_addr_t* dst_ip, uint16_t dst_port,
                    netif* nif);
// Takes |p| (the IPv4 packet).
void udp_input(pbuf* p, netif* inp);

}  // namespace tcpip
}  // namespace net

#endif  // VPN_TCPIP_CORE_UDP_H_
