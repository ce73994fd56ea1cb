/*
 * Prepares the stack's single shared state and, for tests, empties it again. A filled interface
 * list marks the stack as initialised, so after a reset the next stack_init runs in full.
 */
#include "vpn/tcpip/core/init.h"

#include <initializer_list>

#include "base/rand_util.h"
#include "vpn/tcpip/core/netif.h"
#include "vpn/tcpip/core/pbuf.h"
#include "vpn/tcpip/core/raw.h"
#include "vpn/tcpip/core/stack_state.h"
#include "vpn/tcpip/core/tcp.h"
#include "vpn/tcpip/core/timeouts.h"
#include "vpn/tcpip/core/udp.h"
#include "vpn/tcpip/port/sys_arch.h"

namespace net {
namespace tcpip {

void stack_init() {
  StackState& s = stack_state();
  if (s.netif_list != nullptr) return;
  netif_init();
  s.timeouts_last_time = sys_now();
  s.iss_clock_base_us = sys_now_us();
  base::RandBytes(s.iss_secret, sizeof(s.iss_secret));
}

void stack_reset_for_testing() {
  StackState& s = stack_state();
  for (tcp_pcb** list : {&s.tcp_listen_pcbs, &s.tcp_bound_pcbs, &s.tcp_active_pcbs, &s.tcp_tw_pcbs}) {
    while (tcp_pcb* pcb = *list) {
      *list = pcb->next;
      // Purged first, while the block is still valid, so that what it holds is released before its
      // own memory.
      tcp_pcb_purge(pcb);
      mem_free(pcb);
    }
  }
  while (udp_pcb* pcb = s.udp_pcbs) {
    s.udp_pcbs = pcb->next;
    mem_free(pcb);
  }
  while (raw_pcb* pcb = s.raw_pcbs) {
    s.raw_pcbs = pcb->next;
    mem_free(pcb);
  }
  while (sys_timeo* t = s.next_timeout) {
    s.next_timeout = t->next;
    mem_free(t);
  }
  while (netif* n = s.netif_list) {
    s.netif_list = n->next;
    mem_free(n);
  }
  // Must come last: it overwrites the list heads, and entries still linked would be lost.
  s = StackState{};
}

}  // namespace tcpip
}  // namespace net
