/*
 * Keeps the singly linked interface list of the shared StackState and builds the loopback
 * interface in it. netif_init allocates that interface and passes it to netif_add, which sets the
 * addresses, runs the init callback and only then links it. The setters write single fields or
 * flag bits, so they also work on an interface outside the list. Packets given to the output
 * function set here are counted and dropped.
 */
#include "vpn/tcpip/core/netif.h"

#include <cstring>

#include "vpn/tcpip/core/ipv4/ip.h"
#include "vpn/tcpip/core/pbuf.h"
#include "vpn/tcpip/core/stack_assert.h"
#include "vpn/tcpip/core/stack_state.h"

namespace net {
namespace tcpip {

err_t netif_loopif_init(netif* nif) {
  nif->name[0] = 'l';
  nif->name[1] = 'o';
  nif->output = netif_loop_output;
  nif->mtu = 0;
  return ERR_OK;
}

void netif_init() {
  auto* nif = static_cast<netif*>(mem_malloc(sizeof(netif)));
  STACK_ASSERT("netif_init: no memory for the loopback interface", nif != nullptr);
  // netif_add leaves linkoutput and the hardware address alone; zeroing the block first gives them
  // defined values.
  std::memset(nif, 0, sizeof(*nif));
  const ip_addr_t addr = ip4_addr_make(127, 0, 0, 1);
  const ip_addr_t mask = ip4_addr_make(255, 0, 0, 0);
  netif_add(nif, &addr, &mask, &addr, nullptr, netif_loopif_init, ip_input);
  // Has to follow netif_add, which clears all flags.
  netif_set_up(nif);
}

netif* netif_add(netif* nif, const ip_addr_t* ipaddr, const ip_addr_t* netmask,
                 const ip_addr_t* gw, void* state, netif_init_fn init, netif_input_fn input) {
  // Numbers start at 0, which makes the first loopback "lo0", and a number is used up even when
  // init fails.
  static uint8_t next_num = 0;
  nif->ip_addr.addr = nif->netmask.addr = nif->gw.addr = 0;
  nif->flags = 0;
  nif->loop_first = nif->loop_last = nullptr;
  nif->state = state;
  nif->num = next_num++;
  nif->input = input;
  netif_set_addr(nif, ipaddr, netmask, gw);
  // Runs before linking, so on failure the list is unchanged and the caller still owns nif.
  if (init && init(nif) != ERR_OK) return nullptr;
  StackState& s = stack_state();
  nif->next = s.netif_list;
  s.netif_list = nif;
  return nif;
}

void netif_remove(netif* nif) {
  if (!nif) return;
  StackState& s = stack_state();
  // Walking the links rather than the nodes lets the head be removed like any other entry. The
  // interface's memory is not freed.
  for (netif** link = &s.netif_list; *link; link = &(*link)->next) {
    if (*link == nif) {
      *link = nif->next;
      break;
    }
  }
  if (s.netif_default == nif) s.netif_default = nullptr;
}

netif* netif_find(const char* name) {
  if (!name || !name[0] || !name[1]) return nullptr;
  // "lo3" gives 3; a bare "lo" gives 0.
  const uint8_t num = static_cast<uint8_t>(name[2] ? name[2] - '0' : 0);
  for (netif* n = stack_state().netif_list; n; n = n->next) {
    if (n->name[0] == name[0] && n->name[1] == name[1] && n->num == num) return n;
  }
  return nullptr;
}

void netif_set_addr(netif* nif, const ip_addr_t* ipaddr, const ip_addr_t* netmask,
                    const ip_addr_t* gw) {
  netif_set_ipaddr(nif, ipaddr);
  netif_set_netmask(nif, netmask);
  netif_set_gw(nif, gw);
}

void netif_set_ipaddr(netif* nif, const ip_addr_t* ipaddr) {
  nif->ip_addr.addr = ipaddr ? ipaddr->addr : 0;
}
void netif_set_netmask(netif* nif, const ip_addr_t* netmask) {
  nif->netmask.addr = netmask ? netmask->addr : 0;
}
void netif_set_gw(netif* nif, const ip_addr_t* gw) { nif->gw.addr = gw ? gw->addr : 0; }
void netif_set_default(netif* nif) { stack_state().netif_default = nif; }
void netif_set_up(netif* nif) { nif->flags |= NETIF_FLAG_UP; }
void netif_set_down(netif* nif) { nif->flags &= static_cast<uint8_t>(~NETIF_FLAG_UP); }
void netif_set_link_up(netif* nif) { nif->flags |= NETIF_FLAG_LINK_UP; }
void netif_set_link_down(netif* nif) { nif->flags &= static_cast<uint8_t>(~NETIF_FLAG_LINK_UP); }

err_t netif_loop_output(netif*, pbuf* p, const ip_addr_t* ipaddr) {
  // The caller keeps and frees |p|; nothing is queued, so nothing grows.
  (void)p;
  ++stack_stats().loopback_dropped;
  if (stack_debug_on()) {
    // Fits the longest dotted address, 15 characters, and its terminator.
    char text[16];
    stack_debug("netif_loop_output packet to %s dropped, count=%llu",
                ipaddr_ntoa_r(ipaddr, text, sizeof(text)),
                static_cast<unsigned long long>(stack_stats().loopback_dropped));
  }
  return ERR_OK;
}

void netif_poll(netif*) {}
void netif_poll_all() {}

}  // namespace tcpip
}  // namespace net
