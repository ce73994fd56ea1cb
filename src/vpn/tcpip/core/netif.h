// The stack's network interface. There is one, the loopback interface that
// stack_init adds; every packet from the device enters through its input and
// every packet the stack sends leaves through its output.
#ifndef VPN_TCPIP_CORE_NETIF_H_
#define VPN_TCPIP_CORE_NETIF_H_

#include <cstdint>

#include "vpn/tcpip/core/err.h"
#include "vpn/tcpip/core/ip_addr.h"

namespace net {
namespace tcpip {

struct pbuf;

constexpr uint8_t NETIF_FLAG_UP = 0x01;
constexpr uint8_t NETIF_FLAG_BROADCAST = 0x02;
constexpr uint8_t NETIF_FLAG_LINK_UP = 0x10;

struct netif;
using netif_input_fn = err_t (*)(pbuf* p, netif* inp);
using netif_output_fn = err_t (*)(netif* nif, pbuf* p, const ip_addr_t* ipaddr);
using netif_linkoutput_fn = err_t (*)(netif* nif, pbuf* p);
using netif_init_fn = err_t (*)(netif* nif);

struct netif {
  netif* next;
  ip_addr_t ip_addr;
  ip_addr_t netmask;
  ip_addr_t gw;
  netif_input_fn input;
  netif_output_fn output;
  netif_linkoutput_fn linkoutput;
  void* state;
  uint16_t mtu;
  uint8_t hwaddr_len;
  uint8_t hwaddr[6];
  uint8_t flags;
  char name[2];
  uint8_t num;
  pbuf* loop_first;
  pbuf* loop_last;
};

// Creates the loopback interface and adds it to the list.
void netif_init();
err_t netif_loopif_init(netif* nif);
netif* netif_add(netif* nif, const ip_addr_t* ipaddr, const ip_addr_t* netmask,
                 const ip_addr_t* gw, void* state, netif_init_fn init, netif_input_fn input);
void netif_remove(netif* nif);
// "lo0" style: two name characters and the number.
netif* netif_find(const char* name);
void netif_set_addr(netif* nif, const ip_addr_t* ipaddr, const ip_addr_t* netmask,
                    const ip_addr_t* gw);
void netif_set_ipaddr(netif* nif, const ip_addr_t* ipaddr);
void netif_set_netmask(netif* nif, const ip_addr_t* netmask);
void netif_set_gw(netif* nif, const ip_addr_t* gw);
void netif_set_default(netif* nif);
void netif_set_up(netif* nif);
void netif_set_down(netif* nif);
void netif_set_link_up(netif* nif);
void netif_set_link_down(netif* nif);
// The loopback output: a packet to the interface itself is freed and counted
// (nothing would ever drain a queue).
err_t netif_loop_output(netif* nif, pbuf* p, const ip_addr_t* ipaddr);
// Nothing is queued, so polling finds nothing.
void netif_poll(netif* nif);
void netif_poll_all();

}  // namespace tcpip
}  // namespace net

#endif  // VPN_TCPIP_CORE_NETIF_H_
