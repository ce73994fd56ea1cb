/*
 * Keeps the list of raw control blocks in the shared StackState, sends payloads under a block's
 * protocol number and offers incoming packets to matching blocks. Sending picks an interface and
 * makes sure there is room for the IP header before calling ip_output_if. Receiving relies on the
 * current source and destination addresses being set in StackState before raw_input runs.
 */
#include "vpn/tcpip/core/raw.h"

#include <cstring>

#include "vpn/tcpip/core/ipv4/ip.h"
#include "vpn/tcpip/core/netif.h"
#include "vpn/tcpip/core/pbuf.h"
#include "vpn/tcpip/core/stack_config.h"
#include "vpn/tcpip/core/stack_state.h"

namespace net {
namespace tcpip {

raw_pcb* raw_new(uint8_t proto) {
  auto* pcb = static_cast<raw_pcb*>(mem_malloc(sizeof(raw_pcb)));
  if (!pcb) return nullptr;
  // Zeroed addresses mean unbound, and a null recv makes raw_input pass the block over.
  std::memset(pcb, 0, sizeof(*pcb));
  pcb->protocol = proto;
  pcb->ttl = kIpDefaultTtl;
  StackState& s = stack_state();
  pcb->next = s.raw_pcbs;
  s.raw_pcbs = pcb;
  return pcb;
}

void raw_remove(raw_pcb* pcb) {
  for (raw_pcb** link = &stack_state().raw_pcbs; *link; link = &(*link)->next) {
    if (*link == pcb) {
      *link = pcb->next;
      break;
    }
  }
  mem_free(pcb);
}

err_t raw_bind(raw_pcb* pcb, const ip_addr_t* ipaddr) {
  pcb->local_ip.addr = ipaddr ? ipaddr->addr : 0;
  return ERR_OK;
}

err_t raw_connect(raw_pcb* pcb, const ip_addr_t* ipaddr) {
  pcb->remote_ip.addr = ipaddr ? ipaddr->addr : 0;
  return ERR_OK;
}

void raw_recv(raw_pcb* pcb, raw_recv_fn recv, void* recv_arg) {
  pcb->recv = recv;
  pcb->recv_arg = recv_arg;
}

err_t raw_sendto(raw_pcb* pcb, pbuf* p, const ip_addr_t* ipaddr) {
  netif* nif = ip_route(ipaddr);
  if (!nif) nif = stack_state().netif_list;
  if (!nif) return ERR_RTE;
  pbuf* q = p;
  // A trial move that tests for 20 bytes of headroom and is undone below. If it fails, p is
  // unchanged and an empty buffer with IP headroom goes in front.
  if (pbuf_header(p, static_cast<int16_t>(sizeof(ip_hdr))) != 0) {
    q = pbuf_alloc(PBUF_IP, 0, PBUF_RAM);
    if (!q) return ERR_MEM;
    if (p->tot_len != 0) pbuf_chain(q, p);
  } else {
    pbuf_header(p, -static_cast<int16_t>(sizeof(ip_hdr)));
  }
  const ip_addr_t* src = ip_addr_isany(&pcb->local_ip) ? &nif->ip_addr : &pcb->local_ip;
  err_t err = ip_output_if(q, src, ipaddr, pcb->ttl, pcb->tos, pcb->protocol, nif);
  // Drops the extra buffer and the reference pbuf_chain added, leaving the caller's own on p.
  if (q != p) pbuf_free(q);
  return err;
}

err_t raw_send(raw_pcb* pcb, pbuf* p) { return raw_sendto(pcb, p, &pcb->remote_ip); }

uint8_t raw_input(pbuf* p, netif*) {
  StackState& s = stack_state();
  const auto* iph = static_cast<const ip_hdr*>(p->payload);
  raw_pcb* prev = nullptr;
  // prev advances on continue too, so it is the direct predecessor even after skipped blocks.
  for (raw_pcb* pcb = s.raw_pcbs; pcb; prev = pcb, pcb = pcb->next) {
    if (pcb->protocol != iph->proto) continue;
    if (!ip_addr_isany(&pcb->local_ip) && pcb->local_ip.addr != s.current_iphdr_dest.addr)
      continue;
    if (pcb->recv && pcb->recv(pcb->recv_arg, pcb, p, &s.current_iphdr_src)) {
      // Moves the taker to the front so it is found sooner next time: A, B, C with C taking
      // becomes C, A, B. The receive function must leave these links intact, as they are used
      // after it returns.
      if (prev) {
        prev->next = pcb->next;
        pcb->next = s.raw_pcbs;
        s.raw_pcbs = pcb;
      }
      return 1;
    }
  }
  return 0;
}

}  // namespace tcpip
}  // namespace net
