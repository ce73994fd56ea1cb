// TCP output: queueing data and control flags, sending within the windows
// and Nagle's rule, retransmission, resets, ACKs and window probes.
#include <cstring>

#include "vpn/tcpip/core/inet_chksum.h"
#include "vpn/tcpip/core/ipv4/ip.h"
#include "vpn/tcpip/core/netif.h"
#include "vpn/tcpip/core/pbuf.h"
#include "vpn/tcpip/core/stack_assert.h"
#include "vpn/tcpip/core/stack_config.h"
#include "vpn/tcpip/core/stack_state.h"
#include "vpn/tcpip/core/tcp.h"

namespace net {
namespace tcpip {

namespace {

constexpr uint16_t kMssOptionLength = 4;

// Lengths and numbers come in host order. The checksum is left at zero because send_built computes
// it over the finished segment.
void fill_header(tcp_hdr* h, uint16_t sport, uint16_t dport, uint32_t seqno, uint32_t ackno,
                 uint16_t hdrlen, uint8_t flags, uint16_t wnd) {
  h->src = stack_htons(sport);
  h->dest = stack_htons(dport);
  h->seqno = stack_htonl(seqno);
  h->ackno = stack_htonl(ackno);
  // The header length is stored in 32-bit words in the top four bits: 24 bytes with flags 0x12
  // give 0x6012.
  h->hdrlen_rsvd_flags = stack_htons(static_cast<uint16_t>((hdrlen / 4) << 12 | flags));
  h->wnd = stack_htons(wnd);
  h->chksum = 0;
  h->urgp = 0;
}

uint16_t announced_window(tcp_pcb* pcb) {
  // Brings the announced window up to date first, so a header built with it carries the current
  // value. It is capped at 65535 because no window scaling is used.
  tcp_update_rcv_ann_wnd(pcb);
  return static_cast<uint16_t>(pcb->rcv_ann_wnd > 0xFFFF ? 0xFFFF : pcb->rcv_ann_wnd);
}

// Checksums and sends a header-only or header-and-data buffer.
err_t send_built(pbuf* p, const ip_addr_t* local, const ip_addr_t* remote, uint8_t ttl,
                 uint8_t tos) {
  auto* h = static_cast<tcp_hdr*>(p->payload);
  h->chksum = inet_chksum_pseudo(p, IP_PROTO_TCP, p->tot_len, local, remote);
  return ip_output(p, local, remote, ttl, tos, IP_PROTO_TCP);
}

// A new segment of |cap| data bytes of room, |len| of them used, with room
// for the header and |optlen| option bytes.
tcp_seg* tcp_create_segment(tcp_pcb* pcb, uint16_t len, uint16_t cap, uint8_t flags,
                            uint32_t seqno, uint8_t optflags) {
  const uint16_t optlen = (optflags & TF_SEG_OPTS_MSS) ? kMssOptionLength : 0;
  const uint16_t hdrlen = static_cast<uint16_t>(kTcpHeaderLength + optlen);
  pbuf* p = pbuf_alloc(PBUF_IP, static_cast<uint16_t>(hdrlen + cap), PBUF_RAM);
  if (!p) return nullptr;
  // The buffer is allocated for cap bytes but marked as holding len. The difference is the room
  // that a later tcp_write can fill.
  p->len = p->tot_len = static_cast<uint16_t>(hdrlen + len);
  auto* seg = static_cast<tcp_seg*>(mem_malloc(sizeof(tcp_seg)));
  if (!seg) {
    pbuf_free(p);
    return nullptr;
  }
  seg->next = nullptr;
  seg->p = p;
  seg->len = len;
  seg->flags = optflags;
  seg->seqno = seqno;
  seg->tcp_flags = flags;
  seg->tcphdr = static_cast<tcp_hdr*>(p->payload);
  // The acknowledgement and window are placeholders; tcp_output_segment writes the current ones at
  // each transmission.
  fill_header(seg->tcphdr, pcb->local_port, pcb->remote_port, seqno, 0, hdrlen, flags, 0);
  return seg;
}

uint8_t* seg_data(tcp_seg* seg) {
  return reinterpret_cast<uint8_t*>(seg->tcphdr) + TCPH_HDRLEN(seg->tcphdr) * 4;
}

// Accepts a whole chain as well as one segment; tcp_write uses this to queue all its new segments
// in one step.
void append_unsent(tcp_pcb* pcb, tcp_seg* seg) {
  tcp_seg** link = &pcb->unsent;
  while (*link) link = &(*link)->next;
  *link = seg;
}

tcp_seg* last_unsent(tcp_pcb* pcb) {
  tcp_seg* last = pcb->unsent;
  while (last && last->next) last = last->next;
  return last;
}

// Keeps the list in sequence order, so a resent segment returns to its place ahead of later ones.
// free_acked and tcp_rexmit rely on the oldest being first.
void insert_unacked(tcp_pcb* pcb, tcp_seg* seg) {
  tcp_seg** link = &pcb->unacked;
  while (*link && TCP_SEQ_LT((*link)->seqno, seg->seqno)) link = &(*link)->next;
  seg->next = *link;
  *link = seg;
}

void tcp_output_segment(tcp_seg* seg, tcp_pcb* pcb) {
  // The buffer may have been sent before: it starts at the header again.
  pbuf* p = seg->p;
  // Read before fill_header rewrites the header, because the stored header says whether there are
  // option bytes.
  const uint16_t hdrlen = static_cast<uint16_t>(TCPH_HDRLEN(seg->tcphdr) * 4);
  p->payload = seg->tcphdr;
  p->len = p->tot_len = static_cast<uint16_t>(hdrlen + seg->len);
  uint8_t flags = seg->tcp_flags;
  if (pcb->state != SYN_SENT) flags |= TCP_ACK;
  if (seg->len > 0) flags |= TCP_PSH & seg->tcp_flags;
  fill_header(seg->tcphdr, pcb->local_port, pcb->remote_port, seg->seqno, pcb->rcv_nxt, hdrlen,
              flags, announced_window(pcb));
  if (seg->flags & TF_SEG_OPTS_MSS) {
    uint8_t* opt = reinterpret_cast<uint8_t*>(seg->tcphdr) + kTcpHeaderLength;
    const uint16_t mss = tcp_eff_send_mss(kTcpMss, &pcb->remote_ip);
    opt[0] = 2;
    opt[1] = 4;
    opt[2] = static_cast<uint8_t>(mss >> 8);
    opt[3] = static_cast<uint8_t>(mss);
  }
  // Starts the retransmission timer if it is stopped, and leaves a running one alone.
  if (pcb->rtime < 0) pcb->rtime = 0;
  // Karn (RFC 6298 3): only a segment sent for the first time is timed.
  if (!pcb->rtt_timing && TCP_SEQ_GEQ(seg->seqno, pcb->snd_max)) {
    pcb->rtt_timing = true;
    pcb->rttest = stack_state().tcp_ticks;
    pcb->rtseq = seg->seqno;
  }
  send_built(p, &pcb->local_ip, &pcb->remote_ip, pcb->ttl, pcb->tos);
}

// Nagle (RFC 9293 3.7.4, RFC 1122 4.2.3.4): no new small segment while data
// is unacknowledged, unless something makes waiting pointless.
bool nagle_allows(const tcp_pcb* pcb, const tcp_seg* seg) {
  if (pcb->unacked == nullptr) return true;
  if (pcb->flags & (TF_NODELAY | TF_INFR | TF_NAGLEMEMERR)) return true;
  // A full segment, or one with more queued behind it, gains nothing by waiting.
  if (seg->next != nullptr || seg->len >= pcb->mss) return true;
  if (seg->tcp_flags & TCP_FIN) return true;
  // When the application cannot queue more, the segment cannot grow and holding it back would just
  // cost time.
  if (pcb->snd_buf == 0 || pcb->snd_queuelen >= kTcpSendQueueLimit) return true;
  return false;
}

}  // namespace

// Copies the data in, so the caller's buffer is free on return. It accepts all of len or nothing:
// the new segments are built aside first, and the queue changes after every allocation has
// succeeded.
err_t tcp_write(tcp_pcb* pcb, const void* dataptr, uint16_t len, uint8_t) {
  if (pcb->state != SYN_SENT && pcb->state != SYN_RCVD && pcb->state != ESTABLISHED &&
      pcb->state != CLOSE_WAIT)
    return ERR_CONN;
  if (len == 0) return ERR_OK;
  if (len > pcb->snd_buf || pcb->snd_queuelen >= kTcpSendQueueLimit) {
    pcb->flags |= TF_NAGLEMEMERR;
    return ERR_MEM;
  }
  const auto* data = static_cast<const uint8_t*>(dataptr);
  // Room the last unsent segment was allocated with takes the first bytes.
  tcp_seg* last = last_unsent(pcb);
  uint16_t fill = 0;
  if (last && pcb->unsent_oversize > 0 && !(last->tcp_flags & (TCP_SYN | TCP_FIN)) &&
      last->len < pcb->mss) {
    fill = pcb->unsent_oversize;
    if (fill > len) fill = len;
    // With mss 1000, a last segment of 900 bytes, 300 bytes of room and 500 to write, fill is 100
    // and the other 400 go into a new segment.
    if (fill > pcb->mss - last->len) fill = static_cast<uint16_t>(pcb->mss - last->len);
  }
  // New segments for the rest; nothing changes unless all can be made.
  tcp_seg* head = nullptr;
  tcp_seg* tail = nullptr;
  uint16_t queued = 0;
  uint16_t oversize = 0;
  uint16_t pos = fill;
  uint32_t seqno = pcb->snd_lbb + fill;
  while (pos < len) {
    const uint16_t seglen = static_cast<uint16_t>(len - pos < pcb->mss ? len - pos : pcb->mss);
    const bool final_seg = pos + seglen == len;
    uint16_t cap = seglen;
    if (final_seg) {
      // Only the last segment gets spare room, since it is the one a following write can extend.
      // The room stays within the mss.
      const uint16_t room = pcb->mss < kTcpOversize ? pcb->mss : kTcpOversize;
      if (cap < room) cap = room;
    }
    tcp_seg* seg = pcb->snd_queuelen + queued + 1 > kTcpSendQueueLimit
                       ? nullptr
                       : tcp_create_segment(pcb, seglen, cap, 0, seqno, 0);
    if (!seg) {
      // The bytes for the old last segment have not been copied yet, so freeing the new chain
      // leaves the queue as it was.
      tcp_segs_free(head);
      pcb->flags |= TF_NAGLEMEMERR;
      return ERR_MEM;
    }
    std::memcpy(seg_data(seg), data + pos, seglen);
    if (tail) {
      tail->next = seg;
    } else {
      head = seg;
    }
    tail = seg;
    ++queued;
    pos = static_cast<uint16_t>(pos + seglen);
    seqno += seglen;
    oversize = static_cast<uint16_t>(cap - seglen);
  }
  if (fill > 0) {
    std::memcpy(seg_data(last) + last->len, data, fill);
    last->len = static_cast<uint16_t>(last->len + fill);
    last->p->len = static_cast<uint16_t>(last->p->len + fill);
    last->p->tot_len = static_cast<uint16_t>(last->p->tot_len + fill);
    pcb->unsent_oversize = static_cast<uint16_t>(pcb->unsent_oversize - fill);
    last->tcp_flags |= TCP_PSH;
  }
  if (head) {
    append_unsent(pcb, head);
    // The room recorded belongs to the last unsent segment, so it must change when a new one
    // becomes last.
    pcb->unsent_oversize = oversize;
  }
  if (tail) tail->tcp_flags |= TCP_PSH;
  pcb->snd_queuelen = static_cast<uint16_t>(pcb->snd_queuelen + queued);
  pcb->snd_lbb += len;
  pcb->snd_buf -= len;
  return ERR_OK;
}

// Queues a segment without data. Callers pass SYN or FIN, which take one sequence number, hence
// the step of snd_lbb by one.
err_t tcp_enqueue_flags(tcp_pcb* pcb, uint8_t flags) {
  if (pcb->snd_queuelen >= kTcpSendQueueLimit) {
    pcb->flags |= TF_NAGLEMEMERR;
    return ERR_MEM;
  }
  const uint8_t optflags = (flags & TCP_SYN) ? TF_SEG_OPTS_MSS : 0;
  tcp_seg* seg = tcp_create_segment(pcb, 0, 0, flags, pcb->snd_lbb, optflags);
  if (!seg) {
    pcb->flags |= TF_NAGLEMEMERR;
    return ERR_MEM;
  }
  append_unsent(pcb, seg);
  // Keeps later writes from adding data to this segment.
  pcb->unsent_oversize = 0;
  ++pcb->snd_lbb;
  if (flags & TCP_FIN) pcb->flags |= TF_FIN;
  ++pcb->snd_queuelen;
  return ERR_OK;
}

err_t tcp_send_fin(tcp_pcb* pcb) {
  if (pcb->snd_buf == 0 || pcb->snd_queuelen >= kTcpSendQueueLimit) {
    pcb->flags |= TF_NAGLEMEMERR;
    return ERR_MEM;
  }
  tcp_seg* last = last_unsent(pcb);
  if (last && !(last->tcp_flags & (TCP_SYN | TCP_FIN | TCP_RST))) {
    // The FIN rides on the last queued segment.
    last->tcp_flags |= TCP_FIN;
    pcb->unsent_oversize = 0;
    // The FIN uses a sequence number even without a segment of its own; snd_queuelen stays as it
    // is.
    ++pcb->snd_lbb;
    pcb->flags |= TF_FIN;
    return ERR_OK;
  }
  return tcp_enqueue_flags(pcb, TCP_FIN);
}

err_t tcp_send_empty_ack(tcp_pcb* pcb) {
  pbuf* p = pbuf_alloc(PBUF_IP, kTcpHeaderLength, PBUF_RAM);
  if (!p) return ERR_BUF;  // not sent; the flags stay for the next try
  fill_header(static_cast<tcp_hdr*>(p->payload), pcb->local_port, pcb->remote_port,
              pcb->snd_nxt, pcb->rcv_nxt, kTcpHeaderLength, TCP_ACK, announced_window(pcb));
  // Cleared after the buffer was obtained, so an ACK that could not be built is still owed.
  pcb->flags &= static_cast<uint8_t>(~(TF_ACK_DELAY | TF_ACK_NOW));
  err_t err = send_built(p, &pcb->local_ip, &pcb->remote_ip, pcb->ttl, pcb->tos);
  pbuf_free(p);
  return err;
}

// Limits the answers to suspicious segments to kTcpChallengeAcksPerTick in each tick. The count
// starts again when the tick changes, and further ones are dropped silently.
void tcp_challenge_ack(tcp_pcb* pcb) {
  StackState& s = stack_state();
  // Per connection: a counter shared by all would tell one flow of another.
  if (pcb->challenge_tick != s.tcp_ticks) {
    pcb->challenge_tick = s.tcp_ticks;
    pcb->challenge_count = 0;
  }
  if (pcb->challenge_count >= kTcpChallengeAcksPerTick) return;
  ++pcb->challenge_count;
  ++s.stats.challenge_acks;
  tcp_send_empty_ack(pcb);
}

err_t tcp_output(tcp_pcb* pcb) {
  STACK_ASSERT("don't call tcp_output for listen-pcbs", pcb->state != LISTEN);
  StackState& s = stack_state();
  // Input processing sends for this connection when it is done.
  if (s.in.pcb == pcb) return ERR_OK;
  const uint32_t wnd = pcb->snd_wnd < pcb->cwnd ? pcb->snd_wnd : pcb->cwnd;
  tcp_seg* seg = pcb->unsent;
  // A separate ACK is needed when no data can go out to carry it. Otherwise the first segment sent
  // below carries the ACK and clears the flags.
  if ((pcb->flags & TF_ACK_NOW) &&
      (seg == nullptr || seg->seqno - pcb->lastack + seg->len > wnd)) {
    return tcp_send_empty_ack(pcb);
  }
  // Measures from the oldest unacknowledged byte: with lastack 1000, a segment at 3000 of 1000
  // bytes needs a window of 3000. A FIN is not counted, so a bare FIN can leave even when the
  // window is zero.
  while (seg && seg->seqno - pcb->lastack + seg->len <= wnd) {
    if (!nagle_allows(pcb, seg)) break;
    pcb->unsent = seg->next;
    if (pcb->state != SYN_SENT) pcb->flags &= static_cast<uint8_t>(~(TF_ACK_DELAY | TF_ACK_NOW));
    tcp_output_segment(seg, pcb);
    const uint32_t end = seg->seqno + TCP_TCPLEN(seg);
    if (TCP_SEQ_LT(pcb->snd_nxt, end)) pcb->snd_nxt = end;
    // snd_max is the highest number ever sent. Unlike snd_nxt it does not go back on a timeout, so
    // ACKs for earlier transmissions stay valid.
    if (TCP_SEQ_LT(pcb->snd_max, end)) pcb->snd_max = end;
    if (TCP_TCPLEN(seg) > 0) {
      insert_unacked(pcb, seg);
    } else {
      tcp_seg_free(seg);
    }
    seg = pcb->unsent;
  }
  if (pcb->unsent == nullptr) pcb->unsent_oversize = 0;
  // Nothing in flight and the next segment does not fit the peer's window:
  // probe it, or the connection would wait for ever.
  if (seg && pcb->unacked == nullptr && pcb->persist_backoff == 0 &&
      seg->seqno - pcb->lastack + seg->len > pcb->snd_wnd) {
    pcb->persist_cnt = 0;
    pcb->persist_backoff = 1;
  }
  // Still set if Nagle's rule stopped the loop before anything was sent.
  if ((pcb->flags & TF_ACK_NOW) && pcb->state != SYN_SENT) tcp_send_empty_ack(pcb);
  pcb->flags &= static_cast<uint8_t>(~TF_NAGLEMEMERR);
  return ERR_OK;
}

// Needs no connection block, so it can answer segments that match none. Callers pass the received
// destination as local and the received source as remote.
void tcp_rst(uint32_t seqno, uint32_t ackno, const ip_addr_t* local_ip,
             const ip_addr_t* remote_ip, uint16_t local_port, uint16_t remote_port) {
  pbuf* p = pbuf_alloc(PBUF_IP, kTcpHeaderLength, PBUF_RAM);
  if (!p) return;
  fill_header(static_cast<tcp_hdr*>(p->payload), local_port, remote_port, seqno, ackno,
              kTcpHeaderLength, TCP_RST | TCP_ACK, static_cast<uint16_t>(kTcpWindow));
  send_built(p, local_ip, remote_ip, kTcpTtl, 0);
  pbuf_free(p);
}

void tcp_rexmit_rto(tcp_pcb* pcb) {
  if (pcb->unacked == nullptr) return;
  // Everything unacknowledged goes out again, in order, ahead of the rest.
  tcp_seg* tail = pcb->unacked;
  while (tail->next) tail = tail->next;
  tail->next = pcb->unsent;
  // The last segment in the queue is now one that was already sent, and it must not be extended.
  if (pcb->unsent == nullptr) pcb->unsent_oversize = 0;
  pcb->unsent = pcb->unacked;
  pcb->unacked = nullptr;
  // Sending starts again at the oldest segment, while snd_max keeps the old high mark. That also
  // keeps the resent segments from being timed.
  pcb->snd_nxt = pcb->unsent->seqno;
  // Karn: no sample from a retransmitted segment.
  pcb->rtt_timing = false;
  ++stack_stats().tcp_rexmit;
  tcp_output(pcb);
}

// Moves the oldest unacknowledged segment back to unsent and sends nothing itself; a later
// tcp_output does that.
void tcp_rexmit(tcp_pcb* pcb) {
  if (pcb->unacked == nullptr) return;
  tcp_seg* seg = pcb->unacked;
  pcb->unacked = seg->next;
  tcp_seg** link = &pcb->unsent;
  while (*link && TCP_SEQ_LT((*link)->seqno, seg->seqno)) link = &(*link)->next;
  seg->next = *link;
  *link = seg;
  // If the segment is now last, the recorded room no longer describes it, and data must not be
  // added to what was already sent.
  if (seg->next == nullptr) pcb->unsent_oversize = 0;
  pcb->rtt_timing = false;
  ++stack_stats().tcp_rexmit;
  if (pcb->state == SYN_RCVD) pcb->synack_rexmitted = true;
}

void tcp_rexmit_fast(tcp_pcb* pcb) {
  // One loss event is handled once: further calls during recovery do nothing.
  if (pcb->unacked == nullptr || (pcb->flags & TF_INFR)) return;
  // Fast retransmit and fast recovery (RFC 5681 3.2).
  tcp_rexmit(pcb);
  const uint32_t flight = pcb->snd_max - pcb->lastack;
  // With 20000 bytes in flight and mss 1000, ssthresh becomes 10000 and cwnd 13000; the three
  // extra segments stand for the three duplicates. Two segments are the lower limit.
  pcb->ssthresh = flight / 2;
  if (pcb->ssthresh < 2u * pcb->mss) pcb->ssthresh = 2u * pcb->mss;
  pcb->cwnd = pcb->ssthresh + 3u * pcb->mss;
  // Recovery lasts until everything sent up to this point is acknowledged. tcp_receive treats a
  // lower ACK as partial.
  pcb->recover = pcb->snd_max;
  pcb->flags |= TF_INFR;
  pcb->rtime = 0;
}

// Uses a number one below snd_nxt, which an up-to-date peer has already received. It finds the
// segment unacceptable and answers with an ACK, which shows that it is alive.
void tcp_keepalive(tcp_pcb* pcb) {
  pbuf* p = pbuf_alloc(PBUF_IP, kTcpHeaderLength, PBUF_RAM);
  if (!p) return;
  fill_header(static_cast<tcp_hdr*>(p->payload), pcb->local_port, pcb->remote_port,
              pcb->snd_nxt - 1, pcb->rcv_nxt, kTcpHeaderLength, TCP_ACK, announced_window(pcb));
  send_built(p, &pcb->local_ip, &pcb->remote_ip, pcb->ttl, pcb->tos);
  pbuf_free(p);
}

// Sends the first byte of the waiting segment, or the FIN if that is all there is. The segment
// stays whole in unsent, so the byte is sent again with the rest and the peer trims it if it had
// kept it.
void tcp_zero_window_probe(tcp_pcb* pcb) {
  tcp_seg* seg = pcb->unsent;
  if (seg == nullptr) return;
  const bool fin_only = (seg->tcp_flags & TCP_FIN) && seg->len == 0;
  const uint16_t datalen = fin_only ? 0 : 1;
  pbuf* p = pbuf_alloc(PBUF_IP, static_cast<uint16_t>(kTcpHeaderLength + datalen), PBUF_RAM);
  if (!p) return;
  const uint8_t flags = static_cast<uint8_t>(TCP_ACK | (fin_only ? TCP_FIN : 0));
  auto* h = static_cast<tcp_hdr*>(p->payload);
  fill_header(h, pcb->local_port, pcb->remote_port, seg->seqno, pcb->rcv_nxt, kTcpHeaderLength,
              flags, announced_window(pcb));
  // One byte of new data (RFC 1122 4.2.2.17).
  if (datalen) *(reinterpret_cast<uint8_t*>(h) + kTcpHeaderLength) = *seg_data(seg);
  // The probe counts as sent: for a segment at 5000, snd_max becomes at least 5001. Without this,
  // tcp_process would reject an ACK of 5001 as covering something we had not sent.
  const uint32_t end = seg->seqno + 1;
  if (TCP_SEQ_LT(pcb->snd_nxt, end)) pcb->snd_nxt = end;
  if (TCP_SEQ_LT(pcb->snd_max, end)) pcb->snd_max = end;
  send_built(p, &pcb->local_ip, &pcb->remote_ip, pcb->ttl, pcb->tos);
  pbuf_free(p);
}

}  // namespace tcpip
}  // namespace net
