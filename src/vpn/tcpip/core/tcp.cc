// TCP control blocks, the API the glue calls, and the two TCP timers.
#include "vpn/tcpip/core/tcp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <initializer_list>

#include "vpn/tcpip/core/ipv4/ip.h"
#include "vpn/tcpip/core/netif.h"
#include "vpn/tcpip/core/pbuf.h"
#include "vpn/tcpip/core/stack_assert.h"
#include "vpn/tcpip/core/stack_config.h"
#include "vpn/tcpip/core/stack_state.h"
#include "vpn/tcpip/port/sys_arch.h"

namespace net {
namespace tcpip {

namespace {

// RTO back-off shift by retransmission count.
constexpr uint8_t kBackoff[13] = {1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7};
// Zero-window probe intervals, slow ticks.
constexpr uint8_t kPersistIntervals[7] = {3, 6, 12, 24, 48, 96, 120};

// The argument is 32 bits wide so that a backed-off value is cut to range before it is narrowed to
// 16 bits. The result stays within 2 to 120 slow ticks, which is 1 to 60 seconds.
int16_t clamp_rto(int32_t rto) {
  if (rto < kTcpMinRto) return kTcpMinRto;
  if (rto > kTcpMaxRto) return kTcpMaxRto;
  return static_cast<int16_t>(rto);
}

// Looks at the port alone, whatever the local address, and covers all four lists, so a port still
// held by a TIME_WAIT block counts as taken.
bool port_used(uint16_t port) {
  StackState& s = stack_state();
  for (tcp_pcb* list : {s.tcp_listen_pcbs, s.tcp_bound_pcbs, s.tcp_active_pcbs, s.tcp_tw_pcbs}) {
    for (tcp_pcb* p = list; p; p = p->next) {
      if (p->local_port == port) return true;
    }
  }
  return false;
}

// Continues from the last port handed out, so a port just released is not picked again at once.
// The first call tries 0xC001, and after 0xFFFF the search wraps to 0xC000. Returns 0 once all
// 16384 ports have been tried.
uint16_t tcp_new_port() {
  StackState& s = stack_state();
  const uint32_t range = kTcpLocalPortLast - kTcpLocalPortFirst + 1;
  for (uint32_t tries = 0; tries < range; ++tries) {
    if (s.tcp_port == 0 || s.tcp_port == kTcpLocalPortLast) {
      s.tcp_port = s.tcp_port == 0 ? static_cast<uint16_t>(kTcpLocalPortFirst + 1)
                                   : kTcpLocalPortFirst;
    } else {
      ++s.tcp_port;
    }
    if (!port_used(s.tcp_port)) return s.tcp_port;
  }
  return 0;
}

// Finds the block whose last activity lies furthest back, or null if none qualifies. The unsigned
// difference stays right when tcp_ticks wraps. On a tie the later list entry wins, which is the
// one registered earlier, since tcp_reg inserts at the head.
tcp_pcb* oldest(tcp_pcb* list, uint8_t max_prio, bool check_prio) {
  tcp_pcb* found = nullptr;
  uint32_t idle = 0;
  const uint32_t now = stack_state().tcp_ticks;
  for (tcp_pcb* p = list; p; p = p->next) {
    if (check_prio && p->prio > max_prio) continue;
    if (found == nullptr || now - p->tmr >= idle) {
      found = p;
      idle = now - p->tmr;
    }
  }
  return found;
}

void free_timewait(tcp_pcb* pcb) {
  tcp_pcb_remove(&stack_state().tcp_tw_pcbs, pcb);
  tcp_pcb_free(pcb);
}

}  // namespace

const char* tcp_debug_state_str(tcp_state st) {
  static const char* const names[] = {"CLOSED",     "LISTEN",     "SYN_SENT",   "SYN_RCVD",
                                      "ESTABLISHED", "FIN_WAIT_1", "FIN_WAIT_2", "CLOSE_WAIT",
                                      "CLOSING",    "LAST_ACK",   "TIME_WAIT"};
  // The names are indexed by enum value, so their order must follow tcp_state. The enum is
  // unsigned, which makes the upper bound the only check needed.
  return st <= TIME_WAIT ? names[st] : "?";
}

// Inserts at the head, so a timer pass that is already under way does not meet the new block
// unless it restarts. A listener has nothing to time and does not start the timer.
void tcp_reg(tcp_pcb** list, tcp_pcb* pcb) {
  pcb->next = *list;
  *list = pcb;
  if (list != &stack_state().tcp_listen_pcbs) tcp_timer_needed();
}

// Unlinks the block and drops everything it has queued, but does not free it: the caller either
// frees it or registers it in another list.
void tcp_pcb_remove(tcp_pcb** pcblist, tcp_pcb* pcb) {
  StackState& s = stack_state();
  // Walking the links rather than the blocks lets the head and a middle entry be unlinked the same
  // way.
  for (tcp_pcb** link = pcblist; *link; link = &(*link)->next) {
    if (*link == pcb) {
      *link = pcb->next;
      break;
    }
  }
  pcb->next = nullptr;
  // The timers clear this flag before they call out and restart their walk if it is set
  // afterwards, because their saved pointers may then be stale.
  if (pcblist == &s.tcp_active_pcbs) s.tcp_active_pcbs_changed = true;
  tcp_pcb_purge(pcb);
  // The flag makes the SYN_RCVD count drop once per block, whether this function or tcp_pcb_free
  // gets there first.
  if (pcb->counted_synrcvd) {
    pcb->counted_synrcvd = false;
    --s.tcp_synrcvd_count;
  }
}

// Releases the block's memory only. It must already be out of its list and purged, or the list
// would keep a dangling pointer and the queued segments would leak.
void tcp_pcb_free(tcp_pcb* pcb) {
  StackState& s = stack_state();
  // Read before the state can be overwritten below. Listeners are allocated outside tcp_alloc and
  // are not part of tcp_pcb_count, so freeing one must not lower it.
  const bool listener = pcb->state == LISTEN;
  if (pcb->counted_synrcvd) {
    pcb->counted_synrcvd = false;
    --s.tcp_synrcvd_count;
  }
  if (pcb == s.in.pcb) {
    // tcp_input still reads it; it frees the block when it is done.
    s.in.pcb_freed = true;
    pcb->state = CLOSED;
    return;
  }
  if (!listener) --s.tcp_pcb_count;
  mem_free(pcb);
}

void tcp_free_ooseq(tcp_pcb* pcb) {
  StackState& s = stack_state();
  tcp_segs_free(pcb->ooseq);
  pcb->ooseq = nullptr;
  // The stack-wide total must lose exactly what this queue had added, so it is lowered before the
  // block's own byte count is cleared.
  s.ooseq_total_bytes -= pcb->ooseq_bytes;
  pcb->ooseq_bytes = 0;
  pcb->ooseq_count = 0;
}

// Each pointer is cleared after its release, so a second call is harmless. tcp_abandon relies on
// this, as tcp_pcb_remove has already purged the block by then.
void tcp_pcb_purge(tcp_pcb* pcb) {
  if (pcb->refused_data) {
    pbuf_free(pcb->refused_data);
    pcb->refused_data = nullptr;
  }
  if (pcb->ooseq) tcp_free_ooseq(pcb);
  // Stop the retransmission timer.
  pcb->rtime = -1;
  tcp_segs_free(pcb->unsent);
  tcp_segs_free(pcb->unacked);
  pcb->unsent = pcb->unacked = nullptr;
  pcb->unsent_oversize = 0;
}

void tcp_seg_free(tcp_seg* seg) {
  if (!seg) return;
  if (seg->p) pbuf_free(seg->p);
  mem_free(seg);
}

// The next pointer is read first because the segment is gone after the call. A null queue is fine.
void tcp_segs_free(tcp_seg* seg) {
  while (seg) {
    tcp_seg* next = seg->next;
    tcp_seg_free(seg);
    seg = next;
  }
}

// Copies the descriptor but shares the buffer through an extra reference, so the original and the
// copy are each freed with tcp_seg_free. Returns null when memory is short, with no reference
// taken.
tcp_seg* tcp_seg_copy(const tcp_seg* seg) {
  auto* c = static_cast<tcp_seg*>(mem_malloc(sizeof(tcp_seg)));
  if (!c) return nullptr;
  *c = *seg;
  c->next = nullptr;
  pbuf_ref(c->p);
  return c;
}

// Returns a zeroed block, hence in state CLOSED and in no list, or null if memory cannot be found
// even after evicting others.
tcp_pcb* tcp_alloc(uint8_t prio) {
  StackState& s = stack_state();
  auto* pcb = static_cast<tcp_pcb*>(mem_malloc(sizeof(tcp_pcb)));
  if (!pcb) {
    // Memory is short: give up the longest-idle TIME_WAIT block, then the
    // longest-idle active connection of no higher priority.
    if (tcp_pcb* tw = oldest(s.tcp_tw_pcbs, 0, false)) {
      free_timewait(tw);
      pcb = static_cast<tcp_pcb*>(mem_malloc(sizeof(tcp_pcb)));
    }
    if (!pcb) {
      if (tcp_pcb* victim = oldest(s.tcp_active_pcbs, prio, true)) {
        // The victim's error callback runs inside this call, so allocating one connection can end
        // another and run its owner's code.
        tcp_abort(victim);
        pcb = static_cast<tcp_pcb*>(mem_malloc(sizeof(tcp_pcb)));
      }
    }
    if (!pcb) return nullptr;
  }
  std::memset(pcb, 0, sizeof(*pcb));
  ++s.tcp_pcb_count;
  pcb->prio = prio;
  pcb->snd_buf = kTcpSendBuffer;
  pcb->rcv_wnd = pcb->rcv_ann_wnd = kTcpWindow;
  pcb->ttl = kTcpTtl;
  pcb->mss = kTcpDefaultSendMss;
  pcb->rto = kTcpInitialRto;
  pcb->sv = kTcpInitialRto;
  // Zero would mean a running retransmission timer, so the off value has to be set explicitly
  // after the memset.
  pcb->rtime = -1;
  pcb->cwnd = 1;
  pcb->tmr = s.tcp_ticks;
  // Marks the block as already served in the current timer pass, so a connection created from a
  // callback waits for the next pass.
  pcb->last_timer = s.tcp_timer_ctr;
  pcb->recv = tcp_recv_null;
  // Keep-alive times are in milliseconds, unlike the other timers, and tcp_slowtmr converts them
  // to slow ticks.
  pcb->keep_idle = 7200000;
  pcb->keep_intvl = 75000;
  pcb->keep_cnt = 9;
  return pcb;
}

tcp_pcb* tcp_new() { return tcp_alloc(kTcpPriorityNormal); }

void tcp_setprio(tcp_pcb* pcb, uint8_t prio) { pcb->prio = prio; }

// Accepts a block in state CLOSED only. On failure the block keeps its address and port and joins
// no list.
err_t tcp_bind(tcp_pcb* pcb, const ip_addr_t* ipaddr, uint16_t port) {
  if (pcb->state != CLOSED) return ERR_VAL;
  if (port == 0) {
    port = tcp_new_port();
    if (port == 0) return ERR_BUF;
  } else {
    StackState& s = stack_state();
    for (tcp_pcb* list : {s.tcp_listen_pcbs, s.tcp_bound_pcbs, s.tcp_active_pcbs, s.tcp_tw_pcbs}) {
      for (tcp_pcb* p = list; p; p = p->next) {
        // Unlike the automatic choice, an explicit port may be shared by blocks with different
        // specific addresses. It clashes when the addresses are equal or either one is the
        // wildcard.
        if (p->local_port == port &&
            (ip_addr_isany(&p->local_ip) || ip_addr_isany(ipaddr) ||
             p->local_ip.addr == ipaddr->addr))
          return ERR_USE;
      }
    }
  }
  pcb->local_ip.addr = ipaddr ? ipaddr->addr : 0;
  pcb->local_port = port;
  tcp_reg(&stack_state().tcp_bound_pcbs, pcb);
  return ERR_OK;
}

// Stands in until tcp_accept installs a real callback, and refuses each connection until then.
err_t tcp_accept_null(void*, tcp_pcb*, err_t) { return ERR_ABRT; }

// Replaces the block with a new listener, so the caller must go on with the returned pointer. The
// accept callback is set afterwards, because the new block starts with tcp_accept_null and takes
// over only the callback argument.
tcp_pcb* tcp_listen_with_backlog(tcp_pcb* pcb, uint8_t) {
  if (pcb->state == LISTEN) return pcb;
  if (pcb->state != CLOSED) return nullptr;
  StackState& s = stack_state();
  // Allocated before the old block is touched, so a failure returns null and leaves the caller's
  // block bound and usable.
  auto* lpcb = static_cast<tcp_pcb*>(mem_malloc(sizeof(tcp_pcb)));
  if (!lpcb) return nullptr;
  std::memset(lpcb, 0, sizeof(*lpcb));
  lpcb->callback_arg = pcb->callback_arg;
  lpcb->local_port = pcb->local_port;
  lpcb->state = LISTEN;
  lpcb->prio = pcb->prio;
  lpcb->so_options = pcb->so_options;
  lpcb->ttl = pcb->ttl;
  lpcb->tos = pcb->tos;
  lpcb->local_ip = pcb->local_ip;
  if (pcb->local_port != 0) tcp_pcb_remove(&s.tcp_bound_pcbs, pcb);
  // The old block is still CLOSED, so this lowers tcp_pcb_count: a listener does not use up a
  // connection slot.
  tcp_pcb_free(pcb);
  lpcb->accept = tcp_accept_null;
  tcp_reg(&s.tcp_listen_pcbs, lpcb);
  return lpcb;
}

void tcp_accept(tcp_pcb* pcb, tcp_accept_fn accept) { pcb->accept = accept; }
void tcp_arg(tcp_pcb* pcb, void* arg) { pcb->callback_arg = arg; }

void tcp_recv(tcp_pcb* pcb, tcp_recv_fn recv) {
  STACK_ASSERT("invalid socket state for recv callback", pcb->state != LISTEN);
  pcb->recv = recv;
}
void tcp_sent(tcp_pcb* pcb, tcp_sent_fn sent) {
  STACK_ASSERT("invalid socket state for sent callback", pcb->state != LISTEN);
  pcb->sent = sent;
}
void tcp_err(tcp_pcb* pcb, tcp_err_fn errf) {
  STACK_ASSERT("invalid socket state for err callback", pcb->state != LISTEN);
  pcb->errf = errf;
}
void tcp_poll(tcp_pcb* pcb, tcp_poll_fn poll, uint8_t interval) {
  STACK_ASSERT("invalid socket state for poll", pcb->state != LISTEN);
  pcb->poll = poll;
  pcb->pollinterval = interval;
}

// Default receiver: discards data but still reopens the window, so the peer does not stall, and
// answers the peer's FIN by closing.
err_t tcp_recv_null(void*, tcp_pcb* pcb, pbuf* p, err_t err) {
  if (p) {
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
  } else if (err == ERR_OK) {
    return tcp_close(pcb);
  }
  return ERR_OK;
}

// Decides how much of the real window the peer is told about. With an MSS of 1460, rcv_nxt 8000,
// rcv_wnd 3000 and an announced edge of 10000, the new edge 11000 falls short of 11460, so 2000 is
// announced and the edge stays.
void tcp_update_rcv_ann_wnd(tcp_pcb* pcb) {
  const uint32_t new_right_edge = pcb->rcv_nxt + pcb->rcv_wnd;
  const uint32_t step = pcb->mss < kTcpWindow / 2 ? pcb->mss : kTcpWindow / 2;
  // Receiver-side silly window avoidance (RFC 9293 3.8.6.2.2): the right
  // edge moves by at least min(buffer / 2, MSS), and never back.
  if (TCP_SEQ_GEQ(new_right_edge, pcb->rcv_ann_right_edge + step)) {
    pcb->rcv_ann_wnd = pcb->rcv_wnd;
    pcb->rcv_ann_right_edge = new_right_edge;
  } else if (TCP_SEQ_GT(pcb->rcv_nxt, pcb->rcv_ann_right_edge)) {
    // The peer has sent past the announced edge, and the subtraction below would wrap to a huge
    // window.
    pcb->rcv_ann_wnd = 0;
  } else {
    pcb->rcv_ann_wnd = pcb->rcv_ann_right_edge - pcb->rcv_nxt;
  }
}

// The receiver calls this once it has consumed data. The total handed back must not exceed what
// was delivered, or the window would grow beyond kTcpWindow.
void tcp_recved(tcp_pcb* pcb, uint32_t len) {
  STACK_ASSERT("tcp_recved: len would wrap rcv_wnd\n",
               len <= kTcpWindow && pcb->rcv_wnd + len <= kTcpWindow);
  pcb->rcv_wnd += len;
  // A window update leaves at once when the edge the peer knows can move by
  // a quarter of the window.
  const uint32_t growth = pcb->rcv_nxt + pcb->rcv_wnd - pcb->rcv_ann_right_edge;
  // With rcv_nxt 1000, a full window and an announced edge of 50000, the edge can move to 66535.
  // That is a growth of 16535, above 16383, so an ACK goes out now. Smaller gains wait for a later
  // segment.
  if (static_cast<int32_t>(growth) >= static_cast<int32_t>(kTcpWindowUpdateThreshold)) {
    tcp_ack_now(pcb);
    tcp_output(pcb);
  }
}

// Offers data the receiver turned down earlier once more. The caller must make sure that
// refused_data is not null.
err_t tcp_process_refused_data(tcp_pcb* pcb) {
  pbuf* refused = pcb->refused_data;
  // Read before the callback, which may free the buffer.
  const bool fin = (refused->flags & PBUF_FLAG_TCP_FIN) != 0;
  // Cleared before the callback, so that closing or aborting from within it does not free the
  // buffer a second time.
  pcb->refused_data = nullptr;
  StackState& s = stack_state();
  s.tcp_active_pcbs_changed = false;
  err_t err = pcb->recv ? pcb->recv(pcb->callback_arg, pcb, refused, ERR_OK)
                        : tcp_recv_null(nullptr, pcb, refused, ERR_OK);
  if (err == ERR_OK) {
    if (fin && pcb->recv) pcb->recv(pcb->callback_arg, pcb, nullptr, ERR_OK);
    return ERR_OK;
  }
  // The connection was aborted in the callback, so the block must not be touched again. After
  // other errors the buffer goes back and tcp_fasttmr retries it.
  if (err == ERR_ABRT) return ERR_ABRT;
  pcb->refused_data = refused;
  return ERR_MEM;
}

// Ends a connection at once, without a FIN exchange. A TIME_WAIT block goes silently, with neither
// a RST nor an error callback.
void tcp_abandon(tcp_pcb* pcb, int reset) {
  StackState& s = stack_state();
  STACK_ASSERT("don't call tcp_abort/tcp_abandon for listen-pcbs", pcb->state != LISTEN);
  if (pcb->state == TIME_WAIT) {
    free_timewait(pcb);
    return;
  }
  // Everything the RST and the callback need is copied out first, because the block is freed
  // before the callback runs.
  const uint32_t seqno = pcb->snd_nxt;
  const uint32_t ackno = pcb->rcv_nxt;
  tcp_err_fn errf = pcb->errf;
  void* arg = pcb->callback_arg;
  const ip_addr_t local = pcb->local_ip;
  const ip_addr_t remote = pcb->remote_ip;
  const uint16_t lport = pcb->local_port;
  const uint16_t rport = pcb->remote_port;
  // A CLOSED block has no peer, and in SYN_SENT the peer has not yet answered, so neither gets a
  // RST.
  const bool send_rst = reset && pcb->state != CLOSED && pcb->state != SYN_SENT;
  if (pcb->state == CLOSED) {
    if (lport != 0) tcp_pcb_remove(&s.tcp_bound_pcbs, pcb);
  } else {
    tcp_pcb_remove(&s.tcp_active_pcbs, pcb);
  }
  tcp_pcb_purge(pcb);
  if (send_rst) tcp_rst(seqno, ackno, &local, &remote, lport, rport);
  tcp_pcb_free(pcb);
  // Comes last, so the callback sees the lists and counters already settled.
  if (errf) errf(arg, ERR_ABRT);
}

void tcp_abort(tcp_pcb* pcb) { tcp_abandon(pcb, 1); }

namespace {

// Common end of tcp_close and tcp_shutdown. Depending on the state it frees the block, moves it to
// TIME_WAIT or queues a FIN, so after ERR_OK the caller must not assume that the block still
// exists.
err_t tcp_close_shutdown(tcp_pcb* pcb, bool rst_on_unacked_data) {
  StackState& s = stack_state();
  // A receive window below its full size means that data was delivered but not yet reported
  // through tcp_recved.
  if (rst_on_unacked_data && (pcb->state == ESTABLISHED || pcb->state == CLOSE_WAIT) &&
      (pcb->refused_data != nullptr || pcb->rcv_wnd != kTcpWindow)) {
    // Received data would be lost unread: tell the peer (RFC 1122 4.2.2.13).
    tcp_rst(pcb->snd_nxt, pcb->rcv_nxt, &pcb->local_ip, &pcb->remote_ip, pcb->local_port,
            pcb->remote_port);
    const bool was_established = pcb->state == ESTABLISHED;
    tcp_pcb_remove(&s.tcp_active_pcbs, pcb);
    if (was_established) {
      pcb->state = TIME_WAIT;
      pcb->tmr = s.tcp_ticks;
      tcp_reg(&s.tcp_tw_pcbs, pcb);
    } else {
      tcp_pcb_free(pcb);
    }
    return ERR_OK;
  }
  err_t err = ERR_OK;
  switch (pcb->state) {
    case CLOSED:
      if (pcb->local_port != 0) tcp_pcb_remove(&s.tcp_bound_pcbs, pcb);
      tcp_pcb_free(pcb);
      return ERR_OK;
    case LISTEN:
      tcp_pcb_remove(&s.tcp_listen_pcbs, pcb);
      tcp_pcb_free(pcb);
      return ERR_OK;
    case SYN_SENT:
      tcp_pcb_remove(&s.tcp_active_pcbs, pcb);
      tcp_pcb_free(pcb);
      return ERR_OK;
    case SYN_RCVD:
    case ESTABLISHED:
      err = tcp_send_fin(pcb);
      // The state moves on only when the FIN is queued, so after an error the caller can try the
      // close again.
      if (err == ERR_OK) pcb->state = FIN_WAIT_1;
      break;
    case CLOSE_WAIT:
      err = tcp_send_fin(pcb);
      if (err == ERR_OK) pcb->state = LAST_ACK;
      break;
    default:
      // From FIN_WAIT_1 on, closing is already in progress, so another call changes nothing.
      return ERR_OK;
  }
  if (err == ERR_OK) tcp_output(pcb);
  return err;
}

}  // namespace

err_t tcp_close(tcp_pcb* pcb) {
  const uint8_t old_flags = pcb->flags;
  // Without this flag tcp_slowtmr would never time the connection out in FIN_WAIT_2.
  if (pcb->state != LISTEN) pcb->flags |= TF_RXCLOSED;
  err_t err = tcp_close_shutdown(pcb, true);
  // The state is unchanged when the FIN could not be queued.
  if (err != ERR_OK) pcb->flags = old_flags;
  return err;
}

err_t tcp_shutdown(tcp_pcb* pcb, int shut_rx, int shut_tx) {
  if (pcb->state == LISTEN) return ERR_CONN;
  if (shut_rx) {
    pcb->flags |= TF_RXCLOSED;
    // Shutting both directions amounts to a close, including the RST for unread data.
    if (shut_tx) return tcp_close_shutdown(pcb, true);
    if (pcb->refused_data) {
      pbuf_free(pcb->refused_data);
      pcb->refused_data = nullptr;
    }
  }
  if (shut_tx) {
    switch (pcb->state) {
      case SYN_RCVD:
      case ESTABLISHED:
      case CLOSE_WAIT:
        // Reached only with shut_rx at zero, so this is a half-close: unread data causes no RST
        // and the receive side stays open.
        return tcp_close_shutdown(pcb, shut_rx != 0);
      default:
        return ERR_CONN;
    }
  }
  return ERR_OK;
}

err_t tcp_connect(tcp_pcb*, const ip_addr_t*, uint16_t, tcp_connected_fn) {
  // The stack only answers connections the device opens.
  return ERR_VAL;
}

// Caps the send MSS at what the outgoing interface carries in one packet. An MTU of 1400 turns
// 1460 into 1360 but leaves 536 alone. Without a route, or with an MTU of 40 or less, the value is
// returned unchanged.
uint16_t tcp_eff_send_mss(uint16_t sendmss, const ip_addr_t* addr) {
  netif* nif = ip_route(addr);
  if (nif && nif->mtu > kIpHeaderLength + kTcpHeaderLength) {
    const uint16_t mss_s = static_cast<uint16_t>(nif->mtu - kIpHeaderLength - kTcpHeaderLength);
    if (mss_s < sendmss) sendmss = mss_s;
  }
  return sendmss;
}

void tcp_set_iss_secret_for_testing(const uint8_t secret[16]) {
  std::memcpy(stack_state().iss_secret, secret, 16);
}

// Both addresses and both ports must be set before the call, since they go into the hash.
uint32_t tcp_next_iss(const tcp_pcb* pcb) {
  StackState& s = stack_state();
  // RFC 6528: a clock-driven value (4 us per step, RFC 9293 3.4.1) plus a
  // keyed hash of the four-tuple, so one flow's numbers say nothing of
  // another's and a reused four-tuple starts clear of old segments.
  s.iss = kTcpInitialIss + static_cast<uint32_t>((sys_now_us() - s.iss_clock_base_us) / 4);
  // The layout is local address, local port, remote address, remote port: 4 + 2 + 4 + 2 bytes,
  // with the ports in network order.
  uint8_t msg[12];
  std::memcpy(msg, &pcb->local_ip.addr, 4);
  const uint16_t lport = stack_htons(pcb->local_port);
  const uint16_t rport = stack_htons(pcb->remote_port);
  std::memcpy(msg + 4, &lport, 2);
  std::memcpy(msg + 6, &pcb->remote_ip.addr, 4);
  std::memcpy(msg + 10, &rport, 2);
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), s.iss_secret, sizeof(s.iss_secret), msg, sizeof(msg), mac, &mac_len);
  const uint32_t hash = static_cast<uint32_t>(mac[0]) << 24 | static_cast<uint32_t>(mac[1]) << 16 |
                        static_cast<uint32_t>(mac[2]) << 8 | mac[3];
  // The sum wraps modulo 2^32, as sequence numbers do. For one four-tuple and secret the hash is
  // constant, so the result advances by 250000 per second.
  return s.iss + hash;
}

// Call it once the send MSS is settled. An MSS of 1460 gives 4380 bytes, and 536 gives 2144.
void tcp_set_initial_cwnd(tcp_pcb* pcb) {
  // RFC 5681 3.1 with RFC 3390's values; one segment after a lost SYN-ACK.
  if (pcb->synack_rexmitted) {
    pcb->cwnd = pcb->mss;
  } else if (pcb->mss > 1095) {
    pcb->cwnd = 3u * pcb->mss;
  } else {
    pcb->cwnd = 4u * pcb->mss;
  }
}

void tcp_tmr() {
  StackState& s = stack_state();
  tcp_fasttmr();
  // The counter is raised first, so from zero the second call is the first slow tick. Wrapping
  // from 255 to 0 keeps the alternation.
  if (++s.tcp_timer & 1) return;
  tcp_slowtmr();
}

void tcp_fasttmr() {
  StackState& s = stack_state();
  // The new pass number marks which blocks have been served, so a restart from the head skips them
  // and does no work twice.
  ++s.tcp_timer_ctr;
restart:
  for (tcp_pcb* pcb = s.tcp_active_pcbs; pcb; pcb = pcb->next) {
    if (pcb->last_timer == s.tcp_timer_ctr) continue;
    pcb->last_timer = s.tcp_timer_ctr;
    if (pcb->flags & TF_ACK_DELAY) {
      tcp_ack_now(pcb);
      tcp_output(pcb);
      pcb->flags &= static_cast<uint8_t>(~(TF_ACK_DELAY | TF_ACK_NOW));
    }
    if (pcb->refused_data) {
      s.tcp_active_pcbs_changed = false;
      tcp_process_refused_data(pcb);
      // The receiver may have closed this or another connection, so pcb->next can no longer be
      // relied on.
      if (s.tcp_active_pcbs_changed) goto restart;
    }
  }
}

void tcp_slowtmr() {
  StackState& s = stack_state();
  ++s.tcp_ticks;
  ++s.tcp_timer_ctr;
restart:
  for (tcp_pcb* pcb = s.tcp_active_pcbs; pcb;) {
    if (pcb->last_timer == s.tcp_timer_ctr) {
      pcb = pcb->next;
      continue;
    }
    pcb->last_timer = s.tcp_timer_ctr;
    bool remove = false;
    bool reset = false;
    // A handshake is given up after 6 retransmissions, an open connection after 12. The test comes
    // before the timers below, so the last retransmission still gets its full time-out to be
    // answered.
    if ((pcb->state == SYN_SENT || pcb->state == SYN_RCVD) &&
        pcb->nrtx >= kTcpSynMaxRetransmissions) {
      remove = true;
    } else if (pcb->nrtx >= kTcpMaxRetransmissions) {
      remove = true;
    } else if (pcb->persist_backoff > 0) {
      // Zero-window probing (RFC 9293 3.8.6.1).
      if (++pcb->persist_cnt >= kPersistIntervals[pcb->persist_backoff - 1]) {
        pcb->persist_cnt = 0;
        if (pcb->persist_backoff < sizeof(kPersistIntervals)) ++pcb->persist_backoff;
        tcp_zero_window_probe(pcb);
      }
    } else if (pcb->unacked && pcb->rtime >= 0) {
      ++pcb->rtime;
      if (pcb->rtime >= pcb->rto) {
        // Retransmission time-out (RFC 6298 5): back off, and the loss
        // window of RFC 5681 3.1.
        if (pcb->state != SYN_SENT) {
          // Backed off from at least the minimum (RFC 6298 2.4, 5.5).
          int32_t base = (pcb->sa >> 3) + pcb->sv;
          if (base < kTcpMinRto) base = kTcpMinRto;
          // With no RTT sample sa is 0 and sv is 6, so the first time-out gives 6 << 1 = 12 ticks,
          // the following ones 24, 48 and 96, and then 192 is cut to 120.
          pcb->rto = clamp_rto(base << kBackoff[pcb->nrtx < 12 ? pcb->nrtx : 12]);
        }
        pcb->rtime = 0;
        // With cwnd 20000, a send window of 10000 and an MSS of 1460, ssthresh becomes 5000. It
        // never falls below two segments, here 2920.
        const uint32_t eff_wnd = pcb->cwnd < pcb->snd_wnd ? pcb->cwnd : pcb->snd_wnd;
        pcb->ssthresh = eff_wnd / 2;
        if (pcb->ssthresh < 2u * pcb->mss) pcb->ssthresh = 2u * pcb->mss;
        pcb->cwnd = pcb->mss;
        pcb->flags &= static_cast<uint8_t>(~TF_INFR);
        pcb->dupacks = 0;
        if (pcb->state == SYN_RCVD) pcb->synack_rexmitted = true;
        // Raised after the table lookup, so the first time-out uses entry 0 and doubles the base.
        ++pcb->nrtx;
        tcp_rexmit_rto(pcb);
      }
    }
    const uint32_t idle = s.tcp_ticks - pcb->tmr;
    // Limited to a closed receive side: after a half-close the application may still be waiting
    // for data, however long that takes.
    if (pcb->state == FIN_WAIT_2 && (pcb->flags & TF_RXCLOSED) && idle > kTcpFinWait2Timeout)
      remove = true;
    if ((pcb->so_options & SOF_KEEPALIVE) &&
        (pcb->state == ESTABLISHED || pcb->state == CLOSE_WAIT)) {
      // With the defaults the first probe is due after 14400 idle ticks (2 hours) and then one
      // every 150. The limit is 15750, where the tenth probe would fall, so the connection is
      // reset after nine unanswered ones.
      const uint32_t limit = (pcb->keep_idle + pcb->keep_cnt * pcb->keep_intvl) / kTcpSlowTickMs;
      const uint32_t next =
          (pcb->keep_idle + pcb->keep_cnt_sent * pcb->keep_intvl) / kTcpSlowTickMs;
      if (idle > limit) {
        remove = reset = true;
      } else if (idle > next) {
        tcp_keepalive(pcb);
        ++pcb->keep_cnt_sent;
      }
    }
    // Out-of-order data has not been cumulatively acknowledged, so the peer still holds it and can
    // send it again. With an RTO of 6 the queue goes after 36 idle ticks, or 18 s.
    if (pcb->ooseq && idle >= 6u * static_cast<uint32_t>(pcb->rto)) tcp_free_ooseq(pcb);
    if (pcb->state == SYN_RCVD && idle > kTcpSynRcvdTimeout) remove = true;
    if (pcb->state == LAST_ACK && idle > kTcpLastAckTimeout) remove = true;

    tcp_pcb* next = pcb->next;
    if (remove) {
      tcp_err_fn errf = pcb->errf;
      void* arg = pcb->callback_arg;
      if (reset)
        tcp_rst(pcb->snd_nxt, pcb->rcv_nxt, &pcb->local_ip, &pcb->remote_ip, pcb->local_port,
                pcb->remote_port);
      tcp_pcb_remove(&s.tcp_active_pcbs, pcb);
      tcp_pcb_free(pcb);
      // The removal just above set the flag itself. Clearing it here leaves only changes made by
      // the callback to force a restart.
      s.tcp_active_pcbs_changed = false;
      if (errf) errf(arg, ERR_ABRT);
      if (s.tcp_active_pcbs_changed) goto restart;
      pcb = next;
      continue;
    }
    // The interval counts slow ticks, so both 0 and 1 poll on every tick.
    if (++pcb->polltmr >= pcb->pollinterval) {
      pcb->polltmr = 0;
      s.tcp_active_pcbs_changed = false;
      err_t err = pcb->poll ? pcb->poll(pcb->callback_arg, pcb) : ERR_OK;
      // The poll callback may have freed this block or the saved next one, so neither is touched
      // after a change.
      if (s.tcp_active_pcbs_changed) goto restart;
      if (err == ERR_OK) tcp_output(pcb);
    }
    pcb = next;
  }
  for (tcp_pcb* pcb = s.tcp_tw_pcbs; pcb;) {
    tcp_pcb* next = pcb->next;
    // TIME_WAIT blocks last a little over 240 ticks (2 minutes). No callback runs here, so the
    // saved next pointer stays valid.
    if (s.tcp_ticks - pcb->tmr > kTcpTimeWaitTimeout) free_timewait(pcb);
    pcb = next;
  }
}

}  // namespace tcpip
}  // namespace net
