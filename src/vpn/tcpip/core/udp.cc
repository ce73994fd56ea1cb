/*
 * Carries datagrams between UDP control blocks and the IP layer, over the block list and count in
 * stack_state(). udp_new counts a block but leaves it off the list; udp_bind links it, and
 * connecting or sending binds an unbound block first. The send calls end in udp_sendto_if, which
 * adds the header and passes the packet to ip_output_if. udp_input needs current_iphdr_src and
 * current_iphdr_dest set beforehand, and uses them to pick the block whose recv function gets the
 * payload.
 */
#include "vpn/tcpip/core/udp.h"

#include <cstring>

#include "vpn/tcpip/core/inet_chksum.h"
#include "vpn/tcpip/core/ipv4/ip.h"
#include "vpn/tcpip/core/netif.h"
#include "vpn/tcpip/core/pbuf.h"
#include "vpn/tcpip/core/stack_assert.h"
#include "vpn/tcpip/core/stack_config.h"
#include "vpn/tcpip/core/stack_state.h"

namespace net {
namespace tcpip {

namespace {

// Compares the port alone, whatever the local address, so an automatic port differs from that of
// every linked block.
bool port_in_use(uint16_t port) {
  for (udp_pcb* p = stack_state().udp_pcbs; p; p = p->next) {
    if (p->local_port == port) return true;
  }
  return false;
}

// Counts up from kUdpLocalPortFirst, wrapping, skipping ports in use; 0 after
// a whole round.
uint16_t udp_new_port() {
  StackState& s = stack_state();
  const uint32_t range = kUdpLocalPortLast - kUdpLocalPortFirst + 1;
  for (uint32_t tries = 0; tries < range; ++tries) {
    // udp_port keeps the last port tried across calls, so a port just freed is not handed out
    // again until the count comes round.
    if (s.udp_port == 0 || s.udp_port == kUdpLocalPortLast) {
      s.udp_port = kUdpLocalPortFirst;
    } else {
      ++s.udp_port;
    }
    if (!port_in_use(s.udp_port)) return s.udp_port;
  }
  return 0;
}

bool in_list(const udp_pcb* pcb) {
  for (udp_pcb* p = stack_state().udp_pcbs; p; p = p->next) {
    if (p == pcb) return true;
  }
  return false;
}

}  // namespace

udp_pcb* udp_new() {
  StackState& s = stack_state();
  if (s.udp_pcb_count >= kMaxUdpPcbs) {
    stack_count_cap(&s.stats.udp_cap_drops, "udp_new udp control blocks");
    return nullptr;
  }
  auto* pcb = static_cast<udp_pcb*>(mem_malloc(sizeof(udp_pcb)));
  if (!pcb) return nullptr;
  // Zeroed fields mean unbound, unconnected and without a receive function; local_port 0 is what
  // makes connecting and sending bind the block.
  std::memset(pcb, 0, sizeof(*pcb));
  pcb->ttl = kUdpTtl;
  ++s.udp_pcb_count;
  return pcb;
}

// Also takes a block that was never bound: the walk finds nothing to unlink, and the count still
// falls because udp_new raised it.
void udp_remove(udp_pcb* pcb) {
  StackState& s = stack_state();
  for (udp_pcb** link = &s.udp_pcbs; *link; link = &(*link)->next) {
    if (*link == pcb) {
      *link = pcb->next;
      break;
    }
  }
  --s.udp_pcb_count;
  mem_free(pcb);
}

err_t udp_bind(udp_pcb* pcb, const ip_addr_t* ipaddr, uint16_t port) {
  StackState& s = stack_state();
  bool rebind = false;
  for (udp_pcb* p = s.udp_pcbs; p; p = p->next) {
    if (p == pcb) {
      STACK_ASSERT("rebind == 0", !rebind);
      rebind = true;
    }
  }
  pcb->local_ip.addr = ipaddr ? ipaddr->addr : 0;
  if (port == 0) {
    port = udp_new_port();
    if (port == 0) return ERR_USE;
  }
  pcb->local_port = port;
  // A block already on the list only changes its address and port; linking it twice would close
  // the list into a loop.
  if (!rebind) {
    pcb->next = s.udp_pcbs;
    s.udp_pcbs = pcb;
  }
  return ERR_OK;
}

err_t udp_connect(udp_pcb* pcb, const ip_addr_t* ipaddr, uint16_t port) {
  if (pcb->local_port == 0) {
    err_t err = udp_bind(pcb, &pcb->local_ip, 0);
    if (err != ERR_OK) return err;
  }
  pcb->remote_ip.addr = ipaddr ? ipaddr->addr : 0;
  pcb->remote_port = port;
  pcb->flags |= UDP_FLAGS_CONNECTED;
  if (!in_list(pcb)) {
    StackState& s = stack_state();
    pcb->next = s.udp_pcbs;
    s.udp_pcbs = pcb;
  }
  return ERR_OK;
}

void udp_disconnect(udp_pcb* pcb) {
  pcb->remote_ip.addr = 0;
  pcb->remote_port = 0;
  pcb->flags &= static_cast<uint8_t>(~UDP_FLAGS_CONNECTED);
}

void udp_recv(udp_pcb* pcb, udp_recv_fn recv, void* recv_arg) {
  pcb->recv = recv;
  pcb->recv_arg = recv_arg;
}

err_t udp_send(udp_pcb* pcb, pbuf* p) {
  return udp_sendto(pcb, p, &pcb->remote_ip, pcb->remote_port);
}

err_t udp_sendto(udp_pcb* pcb, pbuf* p, const ip_addr_t* dst_ip, uint16_t dst_port) {
  netif* nif = ip_route(dst_ip);
  if (!nif) nif = stack_state().netif_list;
  if (!nif) return ERR_RTE;
  return udp_sendto_if(pcb, p, dst_ip, dst_port, nif);
}

err_t udp_sendto_if(udp_pcb* pcb, pbuf* p, const ip_addr_t* dst_ip, uint16_t dst_port,
                    netif* nif) {
  if (pcb->local_port == 0) {
    err_t err = udp_bind(pcb, &pcb->local_ip, 0);
    if (err != ERR_OK) return err;
  }
  // The 16-bit length field covers header and payload: 65,527 payload bytes make 65,535 and pass,
  // one more is refused.
  if (static_cast<uint32_t>(p->tot_len) + sizeof(udp_hdr) > 0xFFFF) return ERR_MEM;
  pbuf* q = p;
  // Without room in front of the payload, the header gets a pbuf of its own, chained before p
  // unless p is empty.
  if (pbuf_header(p, static_cast<int16_t>(sizeof(udp_hdr))) != 0) {
    q = pbuf_alloc(PBUF_IP, sizeof(udp_hdr), PBUF_RAM);
    if (!q) return ERR_MEM;
    if (p->tot_len != 0) pbuf_chain(q, p);
  }
  auto* h = static_cast<udp_hdr*>(q->payload);
  h->src = stack_htons(pcb->local_port);
  h->dest = stack_htons(dst_port);
  h->len = stack_htons(q->tot_len);
  h->chksum = 0;
  const ip_addr_t* src = ip_addr_isany(&pcb->local_ip) ? &nif->ip_addr : &pcb->local_ip;
  if (!(pcb->flags & UDP_FLAGS_NOCHKSUM)) {
    uint16_t sum = inet_chksum_pseudo(q, IP_PROTO_UDP, q->tot_len, src, dst_ip);
    // A computed 0 goes out as all ones: 0 means no checksum (RFC 768).
    h->chksum = sum == 0 ? 0xFFFF : sum;
  }
  err_t err = ip_output_if(q, src, dst_ip, pcb->ttl, pcb->tos, IP_PROTO_UDP, nif);
  // The caller keeps p, so a header placed in it is taken off again, while a separate header pbuf
  // is released.
  if (q != p) {
    pbuf_free(q);
  } else {
    pbuf_header(p, -static_cast<int16_t>(sizeof(udp_hdr)));
  }
  return err;
}

void udp_input(pbuf* p, netif* inp) {
  StackState& s = stack_state();
  const auto* iph = static_cast<const ip_hdr*>(p->payload);
  const uint16_t hlen = static_cast<uint16_t>(IPH_HL(iph) * 4);
  if (p->tot_len < hlen + sizeof(udp_hdr) || pbuf_header(p, -static_cast<int16_t>(hlen)) != 0) {
    ++s.stats.malformed;
    stack_debug("udp_input short datagram, dropped");
    pbuf_free(p);
    return;
  }
  p = pbuf_coalesce(p, PBUF_RAW);
  if (p->next != nullptr || p->len < sizeof(udp_hdr)) {
    pbuf_free(p);
    return;
  }
  const auto* h = static_cast<const udp_hdr*>(p->payload);
  const uint16_t ulen = stack_ntohs(h->len);
  if (ulen < sizeof(udp_hdr) || ulen > p->tot_len) {
    ++s.stats.malformed;
    stack_debug("udp_input length field %u does not fit, dropped", ulen);
    pbuf_free(p);
    return;
  }
  // Bytes past the UDP length are cut before the checksum, which runs over tot_len: 40 bytes with
  // a length field of 30 lose the last 10.
  pbuf_realloc(p, ulen);
  // A checksum field of 0 means the sender computed none (RFC 768).
  if (h->chksum != 0 &&
      inet_chksum_pseudo(p, IP_PROTO_UDP, p->tot_len, &s.current_iphdr_src,
                         &s.current_iphdr_dest) != 0) {
    ++s.stats.bad_checksum;
    stack_debug("udp_input bad checksum, datagram dropped");
    pbuf_free(p);
    return;
  }
  const uint16_t src_port = stack_ntohs(h->src);
  const uint16_t dest_port = stack_ntohs(h->dest);
  const bool broadcast = ip4_addr_isbroadcast(s.current_iphdr_dest.addr, inp);

  udp_pcb* uncon = nullptr;
  udp_pcb* winner = nullptr;
  udp_pcb* prev = nullptr;
  udp_pcb* winner_prev = nullptr;
  for (udp_pcb* pcb = s.udp_pcbs; pcb; prev = pcb, pcb = pcb->next) {
    if (pcb->local_port != dest_port) continue;
    bool local_match;
    if (broadcast) {
      local_match = ip_addr_isany(&pcb->local_ip) ||
                    ip_addr_netcmp(&pcb->local_ip, &s.current_iphdr_dest, &inp->netmask);
    } else {
      local_match = ip_addr_isany(&pcb->local_ip) || pcb->local_ip.addr == s.current_iphdr_dest.addr;
    }
    if (!local_match) continue;
    // The first unconnected block is only a fallback, used when no block's remote address and port
    // fit the sender.
    if (!uncon && !(pcb->flags & UDP_FLAGS_CONNECTED)) uncon = pcb;
    if (pcb->remote_port == src_port &&
        (ip_addr_isany(&pcb->remote_ip) || pcb->remote_ip.addr == s.current_iphdr_src.addr)) {
      winner = pcb;
      winner_prev = prev;
      break;
    }
  }
  // Moving the match to the front lets the flow's next datagram find it sooner. A match already at
  // the head has no winner_prev and stays put.
  if (winner && winner_prev) {
    winner_prev->next = winner->next;
    winner->next = s.udp_pcbs;
    s.udp_pcbs = winner;
  }
  if (!winner) winner = uncon;
  if (!winner || !winner->recv) {
    // Nothing is sent back: no ICMP.
    pbuf_free(p);
    return;
  }
  pbuf_header(p, -static_cast<int16_t>(sizeof(udp_hdr)));
  // recv gets a local copy, so the address holds even if the shared state changes during the call.
  // Neither p nor winner is touched afterwards, so recv may free the one and remove the other.
  const ip_addr_t src = s.current_iphdr_src;
  winner->recv(winner->recv_arg, winner, p, &src, src_port);
}

}  // namespace tcpip
}  // namespace net
