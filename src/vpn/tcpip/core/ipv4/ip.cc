/*
 * Receives, routes, sends and fragments IPv4 packets. ip_input checks and trims a packet,
 * publishes its addresses, header and interface in the shared StackState, offers it to the raw,
 * TCP or UDP input, and clears those fields again. ip_output_if writes a header in front of the
 * payload and then loops the packet back, fragments it or gives it to the interface. Input
 * consumes its buffer, whereas output leaves it with the caller.
 */
#include "vpn/tcpip/core/ipv4/ip.h"

#include <cstring>

#include "vpn/tcpip/core/inet_chksum.h"
#include "vpn/tcpip/core/netif.h"
#include "vpn/tcpip/core/pbuf.h"
#include "vpn/tcpip/core/raw.h"
#include "vpn/tcpip/core/stack_assert.h"
#include "vpn/tcpip/core/stack_config.h"
#include "vpn/tcpip/core/stack_state.h"
#include "vpn/tcpip/core/tcp.h"
#include "vpn/tcpip/core/udp.h"

namespace net {
namespace tcpip {

namespace {

// Frees the packet and reports ERR_OK, so a caller of ip_input must not free it again after a
// drop.
err_t drop(pbuf* p, uint64_t* counter, const char* why) {
  if (counter) ++*counter;
  stack_debug("ip_input %s, packet dropped", why);
  pbuf_free(p);
  return ERR_OK;
}

}  // namespace

err_t ip_input(pbuf* p, netif* inp) {
  StackState& s = stack_state();
  ++s.stats.ip_rx;
  if (p->len < sizeof(ip_hdr)) return drop(p, &s.stats.malformed, "short header");
  // The first buffer must hold the header; input comes as one buffer.
  const auto* iph = static_cast<const ip_hdr*>(p->payload);
  if (IPH_V(iph) != 4) return drop(p, &s.stats.ip_dropped, "not version 4");
  // The field counts 32-bit words: 5 means 20 bytes.
  const uint16_t hlen = static_cast<uint16_t>(IPH_HL(iph) * 4);
  const uint16_t total = stack_ntohs(iph->len);
  if (hlen < sizeof(ip_hdr) || hlen > p->len || total < hlen)
    return drop(p, &s.stats.malformed, "bad header length");
  if (total > p->tot_len) return drop(p, &s.stats.malformed, "total length beyond the data");
  // Summing a header together with its own checksum gives 0 when it is intact. The length checks
  // come first because |hlen| bounds the bytes read.
  if (inet_chksum(iph, hlen) != 0) return drop(p, &s.stats.bad_checksum, "bad header checksum");
  // Cuts trailing padding: a total length of 40 in a 46-byte buffer leaves 40, so later code can
  // rely on tot_len.
  pbuf_realloc(p, total);

  s.current_iphdr_src = iph->src;
  s.current_iphdr_dest = iph->dest;
  auto clear = [&s]() {
    s.current_iphdr_src.addr = s.current_iphdr_dest.addr = 0;
    s.current_netif = nullptr;
    s.current_iphdr = nullptr;
  };
  if (ip4_addr_isbroadcast(iph->src.addr, inp) || ip_addr_ismulticast(&s.current_iphdr_src)) {
    clear();
    return drop(p, &s.stats.ip_dropped, "broadcast or multicast source");
  }
  if (inp == nullptr) {
    clear();
    return drop(p, &s.stats.ip_dropped, "no interface");
  }
  // No reassembly.
  if ((stack_ntohs(iph->offset) & (IP_MF | IP_OFFMASK)) != 0) {
    clear();
    return drop(p, &s.stats.ip_dropped, "fragment");
  }
  s.current_netif = inp;
  s.current_iphdr = iph;
  // Nonzero means a raw block has taken the buffer, so it is neither passed on nor freed here. The
  // destination is not compared with the interface's own address before the packet goes up.
  if (raw_input(p, inp) == 0) {
    switch (iph->proto) {
      case IP_PROTO_TCP:
        tcp_input(p, inp);
        break;
      case IP_PROTO_UDP:
        udp_input(p, inp);
        break;
      default:
        // No ICMP module: no echo replies, no unreachable messages.
        ++s.stats.ip_dropped;
        stack_debug("ip_input protocol %u not handled, packet dropped", iph->proto);
        pbuf_free(p);
        break;
    }
  }
  // The buffer may be gone by now, so clear() touches only the shared state and leaves no pointer
  // into it.
  clear();
  return ERR_OK;
}

// The first interface in list order that is up and whose network holds |dest| wins, not the
// longest netmask; the default serves only when none matches.
netif* ip_route(const ip_addr_t* dest) {
  StackState& s = stack_state();
  for (netif* n = s.netif_list; n; n = n->next) {
    if ((n->flags & NETIF_FLAG_UP) && ip_addr_netcmp(dest, &n->ip_addr, &n->netmask)) return n;
  }
  if (s.netif_default && (s.netif_default->flags & NETIF_FLAG_UP)) return s.netif_default;
  return nullptr;
}

err_t ip_output(pbuf* p, const ip_addr_t* src, const ip_addr_t* dest, uint8_t ttl, uint8_t tos,
                uint8_t proto) {
  // Uses the head of the list without consulting ip_route.
  netif* nif = stack_state().netif_list;
  if (!nif) return ERR_RTE;
  return ip_output_if(p, src, dest, ttl, tos, proto, nif);
}

err_t ip_output_if(pbuf* p, const ip_addr_t* src, const ip_addr_t* dest, uint8_t ttl,
                   uint8_t tos, uint8_t proto, netif* nif) {
  // The header is written into the caller's buffer in place, so no one else may hold it.
  STACK_ASSERT("p->ref == 1", p->ref == 1);
  if (pbuf_header(p, static_cast<int16_t>(sizeof(ip_hdr))) != 0) return ERR_BUF;
  StackState& s = stack_state();
  auto* iph = static_cast<ip_hdr*>(p->payload);
  iph->v_hl = 0x45;
  iph->tos = tos;
  // Read after pbuf_header, so the length already includes the 20 header bytes.
  iph->len = stack_htons(p->tot_len);
  iph->id = stack_htons(s.ip_id++);
  iph->offset = 0;
  iph->ttl = ttl;
  iph->proto = proto;
  // The field must be zero while the header is summed.
  iph->chksum = 0;
  iph->src = ip_addr_isany(src) ? nif->ip_addr : *src;
  iph->dest = *dest;
  iph->chksum = inet_chksum(iph, sizeof(ip_hdr));

  err_t err;
  // Tested before the MTU, so packets to the interface itself are never fragmented here. An MTU of
  // 0 means no limit.
  if (dest->addr == nif->ip_addr.addr) {
    err = netif_loop_output(nif, p, dest);
  } else if (nif->mtu != 0 && p->tot_len > nif->mtu) {
    err = ip_frag(p, nif, dest);
  } else {
    ++s.stats.ip_tx;
    err = nif->output(nif, p, dest);
  }
  // The caller keeps the buffer as it handed it in (a TCP segment is sent
  // again from the same buffer).
  pbuf_header(p, -static_cast<int16_t>(sizeof(ip_hdr)));
  return err;
}

namespace {

// A fragment's reference into the packet: holds the buffer it points into.
struct frag_ref {
  // Must stay first: ipfrag_free_pbuf_custom casts the pbuf pointer back to frag_ref.
  pbuf_custom pc;
  pbuf* original;
};

}  // namespace

void ipfrag_free_pbuf_custom(pbuf* p) {
  auto* ref = reinterpret_cast<frag_ref*>(p);
  if (ref->original) pbuf_free(ref->original);
  mem_free(ref);
}

// Each fragment gets a copied header, which keeps the packet's id, and references to the data
// instead of copies. With an MTU of 1500 and a 20-byte header, 3000 data bytes go out as 1480,
// 1480 and 40, at offsets 0, 185 and 370.
err_t ip_frag(pbuf* p, netif* nif, const ip_addr_t* dest) {
  StackState& s = stack_state();
  const auto* orig = static_cast<const ip_hdr*>(p->payload);
  const uint16_t hlen = static_cast<uint16_t>(IPH_HL(orig) * 4);
  // Guarantees at least 8 data bytes per fragment; with none, the loop below would not advance.
  if (nif->mtu <= hlen + 8 || p->len < hlen) return ERR_VAL;
  // Rounded down because the offset field counts units of 8 bytes.
  const uint16_t max_data = static_cast<uint16_t>((nif->mtu - hlen) & ~7u);
  const uint16_t orig_off = stack_ntohs(orig->offset);
  const bool orig_mf = (orig_off & IP_MF) != 0;
  uint16_t unit_off = orig_off & IP_OFFMASK;
  uint16_t left = static_cast<uint16_t>(p->tot_len - hlen);

  // Walk the packet's data: buffer |q| at |q_off|.
  const pbuf* q = p;
  uint16_t q_off = hlen;
  while (left > 0) {
    const uint16_t this_len = left > max_data ? max_data : left;
    const bool last = this_len == left;
    pbuf* head = pbuf_alloc(PBUF_LINK, hlen, PBUF_RAM);
    if (!head) return ERR_MEM;
    std::memcpy(head->payload, orig, hlen);
    auto* iph = static_cast<ip_hdr*>(head->payload);
    uint16_t off = unit_off;
    // A packet that was itself a fragment with more to follow keeps the flag even on its last
    // piece.
    if (!last || orig_mf) off |= IP_MF;
    iph->offset = stack_htons(off);
    iph->len = stack_htons(static_cast<uint16_t>(this_len + hlen));
    iph->chksum = 0;
    iph->chksum = inet_chksum(iph, hlen);

    uint16_t need = this_len;
    while (need > 0) {
      // A loop, so that empty buffers in the chain are skipped too.
      while (q_off == q->len) {
        q = q->next;
        q_off = 0;
      }
      uint16_t n = static_cast<uint16_t>(q->len - q_off);
      if (n > need) n = need;
      auto* ref = static_cast<frag_ref*>(mem_malloc(sizeof(frag_ref)));
      if (!ref) {
        // Frees the references already chained to |head| as well; fragments sent earlier are not
        // recalled.
        pbuf_free(head);
        return ERR_MEM;
      }
      pbuf* r = pbuf_alloced_custom(PBUF_RAW, n, PBUF_REF, &ref->pc, nullptr, n);
      r->payload = static_cast<uint8_t*>(q->payload) + q_off;
      ref->pc.custom_free_function = ipfrag_free_pbuf_custom;
      ref->original = const_cast<pbuf*>(q);
      // One hold per reference keeps the data alive if the interface retains the fragment after
      // this function returns.
      pbuf_ref(ref->original);
      pbuf_cat(head, r);
      q_off = static_cast<uint16_t>(q_off + n);
      need = static_cast<uint16_t>(need - n);
    }
    ++s.stats.ip_tx;
    nif->output(nif, head, dest);
    pbuf_free(head);
    left = static_cast<uint16_t>(left - this_len);
    unit_off = static_cast<uint16_t>(unit_off + this_len / 8);
  }
  return ERR_OK;
}

}  // namespace tcpip
}  // namespace net
