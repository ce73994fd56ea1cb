// Raw control blocks: a protocol's packets to a receive function before TCP
// and UDP see them. The system creates none.
#ifndef VPN_TCPIP_CORE_RAW_H_
#define VPN_TCPIP_CORE_RAW_H_

#include <cstdint>

#include "vpn/tcpip/core/err.h"
#include "vpn/tcpip/core/ip_addr.h"

namespace net {
namespace tcpip {

struct pbuf;
struct netif;
struct raw_pcb;

// Non-zero: the function took |p| (and frees it).
using raw_recv_fn = uint8_t (*)(void* arg, raw_pcb* pcb, pbuf* p, const ip_addr_t* addr);

struct raw_pcb {
  ip_addr_t local_ip;
  ip_addr_t remote_ip;
  uint8_t so_options;
  uint8_t tos;
  uint8_t ttl;
  raw_pcb* next;
  uint8_t protocol;
  raw_recv_fn recv;
  void* recv_arg;
};

raw_pcb* raw_new(uint8_t proto);
void raw_remove(raw_pcb* pcb);
err_t raw_bind(raw_pcb* pcb, const ip_addr_t* ipaddr);
err_t raw_connect(raw_pcb* pcb, const ip_addr_t* ipaddr);
void raw_recv(raw_pcb* pcb, raw_recv_fn recv, void* recv_arg);
// |p| starts with the protocol header; the caller keeps it.
err_t raw_sendto(raw_pcb* pcb, pbuf* p, const ip_addr_t* ipaddr);
err_t raw_send(raw_pcb* pcb, pbuf* p);
// Non-zero when a block took the packet.
uint8_t raw_input(pbuf* p, netif* inp);

}  // namespace tcpip
}  // namespace net

#endif  // VPN_TCPIP_CORE_RAW_H_
