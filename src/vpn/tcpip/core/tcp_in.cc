// TCP input: demultiplexing, the listener, TIME_WAIT, the state machine of
// RFC 9293 3.10.7.4 with RFC 5961's checks, and receive processing.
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

// recv_flags of the segment being processed.
constexpr uint8_t TF_RESET = 0x08;   // the peer reset the connection
// Set in LAST_ACK once our FIN is acknowledged. tcp_input, not tcp_process, then frees the block
// and reports ERR_CLSD.
constexpr uint8_t TF_CLOSED = 0x10;  // the connection finished closing
// Set by tcp_receive, read by tcp_process for the state change and by tcp_input for the
// end-of-stream callback. It is cleared again when the application refuses the data that came
// before the FIN.
constexpr uint8_t TF_GOT_FIN = 0x20;  // the peer's FIN arrived in sequence

// The helpers below take the current segment from this shared record instead of parameters. It
// holds meaningful values from the point where tcp_input fills it until tcp_input clears it, so
// segments cannot be processed in a nested way.
tcp_input_state& in() { return stack_state().in; }

// The pointer is null when tcp_receive has already passed the buffer on to recv_data.
void drop_input(pbuf* p) {
  if (p) pbuf_free(p);
}

// The options of a SYN: only the MSS is used (RFC 6691); no timestamps,
// selective ACKs or window scaling.
void tcp_parseopt(tcp_pcb* pcb, const uint8_t* opts, uint16_t optlen) {
  uint16_t i = 0;
  while (i < optlen) {
    const uint8_t kind = opts[i];
    if (kind == 0) break;  // end of options
    if (kind == 1) {       // no operation
      ++i;
      continue;
    }
    if (i + 1 >= optlen) break;
    const uint8_t len = opts[i + 1];
    // A length below 2 would stall the loop or step into the option's own header, and a length
    // past the end would read beyond the options. Parsing stops there and keeps what was found so
    // far.
    if (len < 2 || i + len > optlen) break;
    if (kind == 2 && len == 4) {
      uint16_t mss = static_cast<uint16_t>(opts[i + 2] << 8 | opts[i + 3]);
      // The value is big-endian: bytes 5 and 180 give 5 * 256 + 180 = 1460. Zero would make
      // segments of no size, so it falls back to kTcpMss, as does a value above our own limit.
      pcb->mss = (mss > kTcpMss || mss == 0) ? kTcpMss : mss;
    }
    i = static_cast<uint16_t>(i + len);
  }
}

// The window is half open: with rcv_nxt 1000 and rcv_wnd 500, 1000 to 1499 are inside and 1500 is
// not. With a window of zero nothing is inside, which is why segment_acceptable handles that case
// by itself.
bool seq_in_window(uint32_t seq, const tcp_pcb* pcb) {
  return TCP_SEQ_GEQ(seq, pcb->rcv_nxt) && TCP_SEQ_LT(seq, pcb->rcv_nxt + pcb->rcv_wnd);
}

// RFC 9293 3.10.7.4, first check.
bool segment_acceptable(const tcp_pcb* pcb) {
  const tcp_input_state& st = in();
  if (st.tcplen == 0) {
    // With a closed window an empty segment at exactly rcv_nxt still passes, so that ACKs and
    // window updates get through while the application is slow to read.
    if (pcb->rcv_wnd == 0) return st.seqno == pcb->rcv_nxt;
    return seq_in_window(st.seqno, pcb);
  }
  if (pcb->rcv_wnd == 0) return false;
  // One end inside the window is enough. With rcv_nxt 1000 and rcv_wnd 500, a segment at 900 of
  // length 200 passes because its last octet is 1099; tcp_receive cuts off the old part.
  return seq_in_window(st.seqno, pcb) || seq_in_window(st.seqno + st.tcplen - 1, pcb);
}

// Measured from the start of the pbuf struct to the end of the data, so header room and bytes
// trimmed off the front still count. This relies on the payload lying behind the struct in one
// block.
size_t ooseq_cost(const tcp_seg* seg) {
  // The buffer memory a queued segment holds, however few its bytes.
  const pbuf* p = seg->p;
  const auto* start = reinterpret_cast<const uint8_t*>(p);
  const auto* end = static_cast<const uint8_t*>(p->payload) + p->len;
  return static_cast<size_t>(end - start) + sizeof(tcp_seg);
}

// Call this while seg->p is still set and before the segment is trimmed or its buffer handed on,
// because the cost is worked out again from the buffer.
void ooseq_unlink_cost(tcp_pcb* pcb, tcp_seg* seg) {
  const size_t cost = ooseq_cost(seg);
  pcb->ooseq_bytes -= cost;
  stack_state().ooseq_total_bytes -= cost;
  --pcb->ooseq_count;
}

// Only data is cut; a FIN stays, even on a segment cut to nothing. The cut is clamped to the
// length: seqno 1000, len 200 and n 300 leave seqno 1200 and len 0, still short of the target,
// which the caller must test for.
void seg_trim_front(tcp_seg* seg, uint32_t n) {
  if (n == 0) return;
  if (n > seg->len) n = seg->len;
  pbuf_header(seg->p, -static_cast<int16_t>(n));
  seg->len = static_cast<uint16_t>(seg->len - n);
  seg->seqno += n;
}

// The FIN comes after the last byte, so cutting any data from the end must remove it too. If keep
// equals the length nothing is cut and the FIN stays.
void seg_trim_back(tcp_seg* seg, uint32_t keep) {
  if (keep >= seg->len) return;
  pbuf_realloc(seg->p, static_cast<uint16_t>(keep));
  seg->len = static_cast<uint16_t>(keep);
  seg->tcp_flags &= static_cast<uint8_t>(~TCP_FIN);
}

// Keeps an out-of-order segment that lies within the window, within the
// caps; answers the peer with a duplicate ACK either way (RFC 5681 4.2).
void tcp_oos_insert_segment(tcp_pcb* pcb, tcp_seg* inseg) {
  StackState& s = stack_state();
  tcp_ack_now(pcb);
  // A bare FIN beyond a gap is acknowledged but not queued; the peer has to send it again once the
  // gap is filled.
  if (inseg->len == 0) return;
  // Where it goes: before the first queued segment that starts after it.
  tcp_seg* prev = nullptr;
  tcp_seg* next = pcb->ooseq;
  // Equal sequence numbers move on, so a repeated segment ends up with its twin as prev and the
  // overlap test below catches it.
  while (next && TCP_SEQ_LEQ(next->seqno, inseg->seqno)) {
    prev = next;
    next = next->next;
  }
  // Drop what a neighbour already holds.
  if (prev && TCP_SEQ_GT(prev->seqno + TCP_TCPLEN(prev), inseg->seqno)) {
    // Example: prev covers 1000 to 1099 and inseg starts at 1050 with 100 bytes. The overlap is
    // 50, and inseg is cut to 1100 with 50 bytes.
    const uint32_t overlap = prev->seqno + TCP_TCPLEN(prev) - inseg->seqno;
    if (overlap >= TCP_TCPLEN(inseg)) return;
    // Nothing valid can follow a FIN, so a segment reaching past one is ignored.
    if (prev->tcp_flags & TCP_FIN) return;
    seg_trim_front(inseg, overlap);
  }
  if (next && TCP_SEQ_GT(inseg->seqno + TCP_TCPLEN(inseg), next->seqno)) {
    // Keeps the queue free of overlaps: a segment at 1000 of length 200 before a neighbour at 1150
    // is cut to 150 bytes. If it reached past the neighbour, that tail is given up and must be
    // sent again.
    seg_trim_back(inseg, next->seqno - inseg->seqno);
  }
  // A FIN alone can be left over here: with prev ending at 1100, a segment at 1050 of 50 bytes
  // plus FIN has overlap 50 against a length of 51, so just the FIN at 1100 remains.
  if (inseg->len == 0 && !(inseg->tcp_flags & TCP_FIN)) return;
  const size_t cost = ooseq_cost(inseg);
  // Three limits apply: segments per connection, bytes per connection and bytes over the whole
  // stack. Dropping loses no data for good, since rcv_nxt has not moved and the peer will
  // retransmit.
  if (pcb->ooseq_count >= kMaxOoseqSegments || pcb->ooseq_bytes + cost > kMaxOoseqBufferBytes ||
      s.ooseq_total_bytes + cost > kMaxOoseqTotalBytes) {
    stack_count_cap(&s.stats.ooseq_dropped, "tcp out-of-order queue");
    return;
  }
  // The caller's segment is a local variable in tcp_receive, so the queue needs a node of its own.
  // The counters change after the copy has succeeded, which keeps them in step with the list.
  tcp_seg* copy = tcp_seg_copy(inseg);
  if (!copy) return;
  copy->next = next;
  if (prev) {
    prev->next = copy;
  } else {
    pcb->ooseq = copy;
  }
  pcb->ooseq_count++;
  pcb->ooseq_bytes += cost;
  s.ooseq_total_bytes += cost;
  ++s.stats.ooseq_queued;
}

// Joins the in-order buffers of one input pass into a single chain, which tcp_input offers to the
// application in one call. The record owns the chain until then, and tcp_input frees what is left
// over.
void append_recv(pbuf* p) {
  tcp_input_state& st = in();
  if (st.recv_data) {
    pbuf_cat(st.recv_data, p);
  } else {
    st.recv_data = p;
  }
}

// Removes acknowledged segments from |list|; returns the SYN and FIN
// octets among them (they are no data for the sent callback).
uint32_t free_acked(tcp_pcb* pcb, tcp_seg** list, uint32_t ackno) {
  uint32_t ctl = 0;
  // Stops at the first segment that is not fully covered; a partly acknowledged segment stays
  // whole. The list must be in sequence order for this to work.
  while (*list && TCP_SEQ_LEQ((*list)->seqno + TCP_TCPLEN(*list), ackno)) {
    tcp_seg* seg = *list;
    *list = seg->next;
    if (seg->tcp_flags & (TCP_SYN | TCP_FIN)) ++ctl;
    const uint16_t clen = pbuf_clen(seg->p);
    pcb->snd_queuelen = static_cast<uint16_t>(pcb->snd_queuelen >= clen ? pcb->snd_queuelen - clen : 0);
    // Only data bytes go back to the send buffer, because a SYN or FIN was never charged to it.
    pcb->snd_buf += seg->len;
    if (pcb->snd_buf > kTcpSendBuffer) pcb->snd_buf = kTcpSendBuffer;
    tcp_seg_free(seg);
  }
  return ctl;
}

// Keeps the smoothed time multiplied by 8 in sa and the variance multiplied by 4 in sv, in slow
// ticks. Example: a first sample of 4 gives sa 32, sv 8 and a timeout of 4 + 8 = 12. A next sample
// of 6 gives sa 34, sv 8 and again 12, before the limits are applied.
void rtt_sample(tcp_pcb* pcb) {
  StackState& s = stack_state();
  int32_t m = static_cast<int32_t>(s.tcp_ticks - pcb->rttest);
  if (!pcb->rtt_seen) {
    // RFC 6298 2.2: SRTT = R, RTTVAR = R / 2.
    pcb->rtt_seen = true;
    pcb->sa = static_cast<int16_t>(m << 3);
    pcb->sv = static_cast<int16_t>(m << 1);
  } else {
    // Gains 1/8 and 1/4 on the scaled values (RFC 6298 2.3).
    m -= (pcb->sa >> 3);
    pcb->sa = static_cast<int16_t>(pcb->sa + m);
    if (m < 0) m = -m;
    m -= (pcb->sv >> 2);
    pcb->sv = static_cast<int16_t>(pcb->sv + m);
  }
  // RTO = SRTT + max(G, 4 RTTVAR), G one slow tick, within 1 s and 60 s.
  int32_t rto = (pcb->sa >> 3) + (pcb->sv > 1 ? pcb->sv : 1);
  if (rto < kTcpMinRto) rto = kTcpMinRto;
  if (rto > kTcpMaxRto) rto = kTcpMaxRto;
  pcb->rto = static_cast<int16_t>(rto);
  pcb->rtt_timing = false;
}

// Must run after tcp_receive has removed acknowledged segments. An empty unsent queue shows that
// the FIN was really sent, and the match with snd_max that the peer has acknowledged up to it.
bool fin_acked(const tcp_pcb* pcb) {
  return (pcb->flags & TF_FIN) && pcb->unsent == nullptr && pcb->unacked == nullptr &&
         in().ackno == pcb->snd_max;
}

void move_to_time_wait(tcp_pcb* pcb) {
  StackState& s = stack_state();
  tcp_ack_now(pcb);
  // Both lists are linked through the same next field, so the block must leave the active list
  // before it joins the other. The timer starts from this moment.
  tcp_pcb_remove(&s.tcp_active_pcbs, pcb);
  pcb->state = TIME_WAIT;
  pcb->tmr = s.tcp_ticks;
  tcp_reg(&s.tcp_tw_pcbs, pcb);
}

// Works in two halves: first the acknowledgement, which updates windows, congestion state and the
// send queues, then the data, which is trimmed to the window and delivered or queued. Callbacks
// are left to tcp_input, which picks up acked, recv_data and recv_flags.
void tcp_receive(tcp_pcb* pcb) {
  StackState& s = stack_state();
  tcp_input_state& st = in();
  if (st.seg_flags & TCP_ACK) {
    // Taken before the update below, so that the duplicate ACK test can tell whether this segment
    // changed the window.
    const uint32_t right_wnd_edge = pcb->snd_wnd + pcb->snd_wl2;
    // Window update (RFC 9293 3.10.7.4, SND.WL1 and SND.WL2).
    if (TCP_SEQ_LT(pcb->snd_wl1, st.seqno) ||
        (pcb->snd_wl1 == st.seqno && TCP_SEQ_LEQ(pcb->snd_wl2, st.ackno))) {
      // The condition above keeps an old, reordered segment from overwriting a newer window.
      pcb->snd_wnd = st.wnd;
      if (pcb->snd_wnd_max < st.wnd) pcb->snd_wnd_max = st.wnd;
      pcb->snd_wl1 = st.seqno;
      pcb->snd_wl2 = st.ackno;
      if (pcb->snd_wnd == 0) {
        // Probing starts when data waits and nothing is in flight. With data in flight, the
        // retransmission timer still keeps the connection moving.
        if (pcb->persist_backoff == 0 && pcb->unsent && pcb->unacked == nullptr) {
          pcb->persist_cnt = 0;
          pcb->persist_backoff = 1;
        }
      } else if (pcb->persist_backoff > 0) {
        pcb->persist_backoff = 0;
      }
    }
    if (TCP_SEQ_LEQ(st.ackno, pcb->lastack)) {
      pcb->acked = 0;
      // A duplicate ACK (RFC 5681 2): nothing new, no data, same window,
      // data outstanding.
      if (st.tcplen == 0 && pcb->snd_wl2 + pcb->snd_wnd == right_wnd_edge && pcb->unacked &&
          st.ackno == pcb->lastack) {
        // The count saturates, because wrapping round would bring it back to 3 and trigger another
        // fast retransmit.
        if (pcb->dupacks < 0xFF) ++pcb->dupacks;
        if (pcb->dupacks == 3) {
          tcp_rexmit_fast(pcb);
        } else if (pcb->dupacks > 3 && (pcb->flags & TF_INFR)) {
          // Each further duplicate means a segment has left the network, so the window grows by
          // one segment. The comparison skips the step if the sum would overflow.
          if (pcb->cwnd + pcb->mss > pcb->cwnd) pcb->cwnd += pcb->mss;
        }
      } else {
        pcb->dupacks = 0;
      }
    } else if (TCP_SEQ_BETWEEN(st.ackno, pcb->lastack + 1, pcb->snd_max)) {
      // Counts sequence numbers, so a SYN or FIN is still included here and is taken out below.
      uint32_t acked = st.ackno - pcb->lastack;
      bool partial = false;
      if (pcb->flags & TF_INFR) {
        if (TCP_SEQ_GEQ(st.ackno, pcb->recover)) {
          // Full acknowledgement: leave fast recovery (RFC 6582 3.2 step 3).
          pcb->flags &= static_cast<uint8_t>(~TF_INFR);
          pcb->cwnd = pcb->ssthresh;
        } else {
          // Partial acknowledgement: resend the next hole, deflate the
          // window by what was acknowledged (RFC 6582 3.2 step 4).
          partial = true;
          // With cwnd 10000, 3000 bytes acknowledged and mss 1000, the window becomes 7000 + 1000
          // = 8000. The line below keeps it at one segment or more.
          pcb->cwnd = (pcb->cwnd > acked ? pcb->cwnd - acked : 0) +
                      (acked >= pcb->mss ? pcb->mss : 0);
          if (pcb->cwnd < pcb->mss) pcb->cwnd = pcb->mss;
        }
      } else if (pcb->state >= ESTABLISHED) {
        if (pcb->cwnd < pcb->ssthresh) {
          // Slow start (RFC 5681 3.1, equation 2).
          pcb->cwnd += acked < pcb->mss ? acked : pcb->mss;
        } else {
          // Congestion avoidance (equation 3).
          uint32_t inc = static_cast<uint32_t>(pcb->mss) * pcb->mss / (pcb->cwnd ? pcb->cwnd : 1);
          // With mss 1000 and cwnd 10000 each such ACK adds 100 bytes, about one segment per round
          // trip. The minimum of 1 keeps a very large window growing when the division gives zero.
          pcb->cwnd += inc ? inc : 1;
        }
      }
      pcb->nrtx = 0;
      pcb->dupacks = 0;
      pcb->lastack = st.ackno;
      // A retransmission timeout moves snd_nxt back. If the peer then acknowledges more than was
      // resent, snd_nxt must catch up.
      if (TCP_SEQ_LT(pcb->snd_nxt, st.ackno)) pcb->snd_nxt = st.ackno;
      uint32_t ctl = free_acked(pcb, &pcb->unacked, st.ackno);
      // After a retransmission was queued, segments that were already sent once can sit in unsent,
      // so an ACK may cover them there too.
      ctl += free_acked(pcb, &pcb->unsent, st.ackno);
      if (pcb->unsent == nullptr) pcb->unsent_oversize = 0;
      // Data of 500 bytes with a FIN gives acked 501 and ctl 1, so 500 is reported. The ACK of a
      // bare SYN gives zero and causes no sent callback.
      pcb->acked = acked - (ctl < acked ? ctl : acked);
      // Restarts the retransmission timer while something is in flight; -1 stops it.
      pcb->rtime = pcb->unacked ? 0 : -1;
      if (pcb->rtt_timing && TCP_SEQ_LT(pcb->rtseq, st.ackno)) rtt_sample(pcb);
      if (partial) tcp_rexmit(pcb);
      // A window that opened again, with nothing in flight, ends probing.
      if (pcb->persist_backoff > 0 && pcb->snd_wnd > 0) pcb->persist_backoff = 0;
    } else {
      pcb->acked = 0;
    }
  }

  // Text. In CLOSE_WAIT, CLOSING, LAST_ACK and TIME_WAIT the peer has sent
  // its FIN: nothing new can come.
  if (st.tcplen == 0) return;
  if (pcb->state != ESTABLISHED && pcb->state != FIN_WAIT_1 && pcb->state != FIN_WAIT_2) {
    tcp_ack_now(pcb);
    return;
  }
  // A local view of the segment that borrows the input buffer, so it can be trimmed with the same
  // helpers as queued ones.
  tcp_seg seg{};
  seg.p = st.seg_p;
  seg.len = st.seg_len;
  seg.seqno = st.seqno;
  seg.tcp_flags = st.seg_flags;
  // Cut what lies before RCV.NXT and beyond the window (RFC 9293 3.10.7.4).
  if (TCP_SEQ_LT(seg.seqno, pcb->rcv_nxt)) seg_trim_front(&seg, pcb->rcv_nxt - seg.seqno);
  if (seg.tcp_flags & TCP_SYN) seg.tcp_flags &= static_cast<uint8_t>(~TCP_SYN);
  const uint32_t right = pcb->rcv_nxt + pcb->rcv_wnd;
  if (TCP_SEQ_GT(seg.seqno + TCP_TCPLEN(&seg), right)) {
    seg_trim_back(&seg, right - seg.seqno);
  }
  if (seg.seqno != pcb->rcv_nxt) {
    // A start beyond rcv_nxt means a gap. A start still below it, after the clamped trim above,
    // means an old duplicate, which is answered so that the peer learns where we are.
    if (TCP_SEQ_GT(seg.seqno, pcb->rcv_nxt)) {
      tcp_oos_insert_segment(pcb, &seg);
    } else {
      tcp_ack_now(pcb);
    }
    return;
  }
  // Remembered now because the loop below may empty the queue. A segment that arrives while a gap
  // exists is acknowledged at once.
  const bool had_ooseq = pcb->ooseq != nullptr;
  // The FIN takes a sequence number but no buffer space, so it moves rcv_nxt and leaves rcv_wnd
  // alone.
  pcb->rcv_nxt += TCP_TCPLEN(&seg);
  pcb->rcv_wnd -= seg.len;
  if (seg.len > 0) {
    append_recv(seg.p);
    st.seg_p = nullptr;  // handed to the receive callback
  }
  bool fin = (seg.tcp_flags & TCP_FIN) != 0;
  // What the out-of-order queue now continues.
  while (!fin && pcb->ooseq && TCP_SEQ_LEQ(pcb->ooseq->seqno, pcb->rcv_nxt)) {
    tcp_seg* q = pcb->ooseq;
    pcb->ooseq = q->next;
    ooseq_unlink_cost(pcb, q);
    const uint32_t end = q->seqno + TCP_TCPLEN(q);
    // The new data may cover a queued segment completely; it is then freed without delivery.
    if (TCP_SEQ_LEQ(end, pcb->rcv_nxt)) {
      tcp_seg_free(q);
      continue;
    }
    // With rcv_nxt at 1100, a queued segment at 1050 of 100 bytes loses its first 50 and moves
    // rcv_nxt to 1150.
    seg_trim_front(q, pcb->rcv_nxt - q->seqno);
    pcb->rcv_nxt += TCP_TCPLEN(q);
    pcb->rcv_wnd -= q->len;
    fin = (q->tcp_flags & TCP_FIN) != 0;
    if (q->len > 0) {
      append_recv(q->p);
      // The buffer now belongs to recv_data, so it is detached before the segment is freed.
      q->p = nullptr;
    }
    tcp_seg_free(q);
  }
  if (fin) {
    st.recv_flags |= TF_GOT_FIN;
    if (pcb->ooseq) tcp_free_ooseq(pcb);
  }
  if (had_ooseq || fin) {
    tcp_ack_now(pcb);
  } else {
    tcp_ack(pcb);
  }
  (void)s;
}

// RFC 5961 and RFC 9293 3.10.7.4 for a connection that exists.
err_t tcp_process(tcp_pcb* pcb) {
  StackState& s = stack_state();
  tcp_input_state& st = in();
  // The order of the checks matters: RST and SYN are judged before the window test and before the
  // ACK field is used. A reset outside the window is dropped without an answer.
  if (st.seg_flags & TCP_RST) {
    if (st.seqno == pcb->rcv_nxt) {
      st.recv_flags |= TF_RESET;
      pcb->flags &= static_cast<uint8_t>(~TF_ACK_DELAY);
      return ERR_RST;
    }
    // In window but not exact: the sender must prove it sees our sequence.
    if (seq_in_window(st.seqno, pcb)) tcp_challenge_ack(pcb);
    return ERR_OK;
  }
  if (st.seg_flags & TCP_SYN) {
    // rcv_nxt was set to the peer's initial number plus one, so one less identifies the same SYN.
    // tcp_rexmit just requeues the SYN-ACK; the tcp_output at the end of tcp_input sends it.
    if (pcb->state == SYN_RCVD && st.seqno == pcb->rcv_nxt - 1) {
      // The peer's SYN again: our SYN-ACK was lost.
      tcp_rexmit(pcb);
      return ERR_OK;
    }
    tcp_challenge_ack(pcb);
    return ERR_OK;
  }
  if (!segment_acceptable(pcb)) {
    // The ACK tells the peer what we expect. Nothing else in the segment is used, not even its
    // acknowledgement number.
    tcp_ack_now(pcb);
    return ERR_OK;
  }
  if (!(st.seg_flags & TCP_ACK)) return ERR_OK;
  // Reached after the checks above, so rejected segments do not refresh the idle time or the
  // keepalive count.
  pcb->tmr = s.tcp_ticks;
  pcb->keep_cnt_sent = 0;

  bool handshake = false;
  if (pcb->state == SYN_RCVD) {
    handshake = true;
    // With an initial number of 5000, lastack is 5000 and snd_nxt 5001, so 5001 is the one valid
    // answer. Anything else gets a reset and the half-open block stays.
    if (!TCP_SEQ_BETWEEN(st.ackno, pcb->lastack + 1, pcb->snd_nxt)) {
      tcp_rst(st.ackno, st.seqno + st.tcplen, &s.current_iphdr_dest, &s.current_iphdr_src,
              st.tcphdr_dest, st.tcphdr_src);
      return ERR_OK;
    }
    pcb->state = ESTABLISHED;
    if (pcb->counted_synrcvd) {
      // The flag ties each block to one count in tcp_synrcvd_count, so that it is not subtracted
      // twice.
      pcb->counted_synrcvd = false;
      --s.tcp_synrcvd_count;
    }
    err_t err = pcb->accept ? pcb->accept(pcb->callback_arg, pcb, ERR_OK) : ERR_VAL;
    // The callback may have aborted the connection. Its memory stays until the end of tcp_input,
    // but the block must not be used as a connection any more.
    if (st.pcb_freed) return ERR_ABRT;
    if (err != ERR_OK) {
      tcp_abort(pcb);
      return ERR_ABRT;
    }
  } else if (TCP_SEQ_GT(st.ackno, pcb->snd_max)) {
    // Acknowledges what we never sent (RFC 5961 5): answer and drop.
    tcp_challenge_ack(pcb);
    return ERR_OK;
  }

  tcp_receive(pcb);
  // The window starts once the handshake's ACK has been taken.
  if (handshake) tcp_set_initial_cwnd(pcb);
  const bool got_fin = (st.recv_flags & TF_GOT_FIN) != 0;
  switch (pcb->state) {
    case ESTABLISHED:
      if (got_fin) pcb->state = CLOSE_WAIT;
      break;
    case FIN_WAIT_1:
      // Three outcomes: FIN received and ours acknowledged leads to TIME_WAIT, FIN received alone
      // to CLOSING, and our FIN acknowledged alone to FIN_WAIT_2.
      if (got_fin) {
        if (fin_acked(pcb)) {
          move_to_time_wait(pcb);
        } else {
          pcb->state = CLOSING;
        }
      } else if (fin_acked(pcb)) {
        pcb->state = FIN_WAIT_2;
      }
      break;
    case FIN_WAIT_2:
      if (got_fin) move_to_time_wait(pcb);
      break;
    case CLOSING:
      if (fin_acked(pcb)) move_to_time_wait(pcb);
      break;
    case LAST_ACK:
      if (fin_acked(pcb)) st.recv_flags |= TF_CLOSED;
      break;
    default:
      break;
  }
  return ERR_OK;
}

// Resets are ignored so that they cannot end the wait early. A repeated FIN means our last ACK may
// be lost, so the wait starts again and the ACK is sent once more.
void tcp_timewait_input(tcp_pcb* pcb) {
  tcp_input_state& st = in();
  StackState& s = stack_state();
  if (st.seg_flags & TCP_RST) return;
  if (st.seg_flags & TCP_SYN) {
    if (seq_in_window(st.seqno, pcb)) {
      tcp_rst(st.ackno, st.seqno + st.tcplen, &s.current_iphdr_dest, &s.current_iphdr_src,
              st.tcphdr_dest, st.tcphdr_src);
      return;
    }
  } else if (st.seg_flags & TCP_FIN) {
    pcb->tmr = s.tcp_ticks;
  }
  if (st.tcplen > 0) {
    tcp_ack_now(pcb);
    tcp_output(pcb);
  }
}

// Turns a SYN into a new block in SYN_RCVD and answers it with a SYN-ACK. Addresses and ports come
// from the packet, not from the listener, since tcp_input passes the first listener without
// comparing ports.
void tcp_listen_input(tcp_pcb* lpcb) {
  StackState& s = stack_state();
  tcp_input_state& st = in();
  if (st.seg_flags & TCP_RST) return;
  if (st.seg_flags & TCP_ACK) {
    tcp_rst(st.ackno, st.seqno + st.tcplen, &s.current_iphdr_dest, &s.current_iphdr_src,
            st.tcphdr_dest, st.tcphdr_src);
    return;
  }
  if (!(st.seg_flags & TCP_SYN)) return;
  if (s.tcp_synrcvd_count >= kMaxTcpSynRcvd) {
    stack_count_cap(&s.stats.synrcvd_cap_drops, "tcp SYN_RCVD connections");
    return;
  }
  if (s.tcp_pcb_count >= kMaxTcpPcbs) {
    // The longest-idle TIME_WAIT block makes room; an established flow never
    // does.
    tcp_pcb* victim = nullptr;
    for (tcp_pcb* p = s.tcp_tw_pcbs; p; p = p->next) {
      // Ages are unsigned differences, so they survive a wrap of the tick counter. At tick 100,
      // blocks stamped 40 and 70 have ages 60 and 30, and the first is chosen.
      if (!victim || s.tcp_ticks - p->tmr >= s.tcp_ticks - victim->tmr) victim = p;
    }
    if (!victim) {
      stack_count_cap(&s.stats.pcb_cap_drops, "tcp control blocks");
      return;
    }
    tcp_pcb_remove(&s.tcp_tw_pcbs, victim);
    tcp_pcb_free(victim);
  }
  tcp_pcb* npcb = tcp_alloc(lpcb->prio);
  if (!npcb) return;
  npcb->local_ip = s.current_iphdr_dest;
  npcb->local_port = st.tcphdr_dest;
  npcb->remote_ip = s.current_iphdr_src;
  npcb->remote_port = st.tcphdr_src;
  npcb->state = SYN_RCVD;
  npcb->counted_synrcvd = true;
  ++s.tcp_synrcvd_count;
  npcb->rcv_nxt = st.seqno + 1;
  npcb->rcv_ann_right_edge = npcb->rcv_nxt;
  const uint32_t iss = tcp_next_iss(npcb);
  npcb->snd_wl2 = iss;
  npcb->snd_nxt = npcb->snd_max = iss;
  npcb->lastack = iss;
  npcb->snd_lbb = iss;
  npcb->snd_wnd = st.wnd;
  npcb->snd_wnd_max = st.wnd;
  npcb->ssthresh = st.wnd;
  // One below the SYN's number, so the peer's next segment counts as newer and its window is
  // taken.
  npcb->snd_wl1 = st.seqno - 1;
  npcb->callback_arg = lpcb->callback_arg;
  npcb->accept = lpcb->accept;
  npcb->so_options = static_cast<uint8_t>(lpcb->so_options & 0x8C);
  tcp_reg(&s.tcp_active_pcbs, npcb);
  const uint16_t hdrlen = static_cast<uint16_t>(TCPH_HDRLEN(st.tcphdr) * 4);
  tcp_parseopt(npcb, reinterpret_cast<const uint8_t*>(st.tcphdr) + kTcpHeaderLength,
               static_cast<uint16_t>(hdrlen - kTcpHeaderLength));
  npcb->mss = tcp_eff_send_mss(npcb->mss, &npcb->remote_ip);
  if (tcp_enqueue_flags(npcb, TCP_SYN | TCP_ACK) != ERR_OK) {
    tcp_abandon(npcb, 0);
    return;
  }
  tcp_output(npcb);
}

// All four parts of the connection must match. For the active list the hit moves to the front,
// which makes the next lookup for a busy flow short.
tcp_pcb* find(tcp_pcb** list, bool to_front) {
  StackState& s = stack_state();
  const tcp_input_state& st = in();
  tcp_pcb* prev = nullptr;
  for (tcp_pcb* p = *list; p; prev = p, p = p->next) {
    if (p->remote_port == st.tcphdr_src && p->local_port == st.tcphdr_dest &&
        p->remote_ip.addr == s.current_iphdr_src.addr &&
        p->local_ip.addr == s.current_iphdr_dest.addr) {
      if (to_front && prev) {
        prev->next = p->next;
        p->next = *list;
        *list = p;
      }
      return p;
    }
  }
  return nullptr;
}

void input_drop(pbuf* p, uint64_t* counter, const char* why) {
  if (counter) ++*counter;
  stack_debug("tcp_input %s, segment dropped", why);
  pbuf_free(p);
}

}  // namespace

// Takes ownership of p: it is either freed here or handed to the receive callback. After
// validation the segment goes to an active connection, a TIME_WAIT block or the listener, in that
// order, and callbacks run once the state machine has finished.
void tcp_input(pbuf* p, netif* inp) {
  StackState& s = stack_state();
  tcp_input_state& st = in();
  const auto* iph = static_cast<const ip_hdr*>(p->payload);
  const uint16_t iphlen = static_cast<uint16_t>(IPH_HL(iph) * 4);
  if (pbuf_header(p, -static_cast<int16_t>(iphlen)) != 0 || p->tot_len < kTcpHeaderLength)
    return input_drop(p, &s.stats.malformed, "short segment");
  // Header, options and data are read through plain pointers, so the segment must lie in one
  // buffer. The call may return another pbuf, hence the assignment.
  p = pbuf_coalesce(p, PBUF_RAW);
  if (p->next) return input_drop(p, nullptr, "no memory to flatten");
  if (inet_chksum_pseudo(p, IP_PROTO_TCP, p->tot_len, &s.current_iphdr_src,
                         &s.current_iphdr_dest) != 0)
    return input_drop(p, &s.stats.bad_checksum, "bad checksum");
  if (ip4_addr_isbroadcast(s.current_iphdr_dest.addr, inp) ||
      ip_addr_ismulticast(&s.current_iphdr_dest))
    return input_drop(p, &s.stats.ip_dropped, "broadcast or multicast destination");
  auto* tcphdr = static_cast<tcp_hdr*>(p->payload);
  const uint16_t hdrlen = static_cast<uint16_t>(TCPH_HDRLEN(tcphdr) * 4);
  if (hdrlen < kTcpHeaderLength || hdrlen > p->tot_len)
    return input_drop(p, &s.stats.malformed, "bad data offset");

  st = tcp_input_state{};
  st.tcphdr = tcphdr;
  st.tcphdr_src = stack_ntohs(tcphdr->src);
  st.tcphdr_dest = stack_ntohs(tcphdr->dest);
  st.seqno = stack_ntohl(tcphdr->seqno);
  st.ackno = stack_ntohl(tcphdr->ackno);
  st.wnd = stack_ntohs(tcphdr->wnd);
  st.seg_flags = TCPH_FLAGS(tcphdr);
  pbuf_header(p, -static_cast<int16_t>(hdrlen));
  st.seg_p = p;
  st.seg_len = p->tot_len;
  // The length in sequence numbers: 100 data bytes with a FIN count as 101.
  st.tcplen = st.seg_len + ((st.seg_flags & TCP_FIN) ? 1 : 0) + ((st.seg_flags & TCP_SYN) ? 1 : 0);

  tcp_pcb* pcb = find(&s.tcp_active_pcbs, true);
  if (!pcb) {
    if (tcp_pcb* tw = find(&s.tcp_tw_pcbs, false)) {
      tcp_timewait_input(tw);
    } else if (s.tcp_listen_pcbs) {
      tcp_listen_input(s.tcp_listen_pcbs);
    } else if (!(st.seg_flags & TCP_RST)) {
      tcp_rst(st.ackno, st.seqno + st.tcplen, &s.current_iphdr_dest, &s.current_iphdr_src,
              st.tcphdr_dest, st.tcphdr_src);
    }
    drop_input(st.seg_p);
    st = tcp_input_state{};
    return;
  }

  // While this is set, tcp_output returns at once for this connection. Whatever the callbacks
  // write or acknowledge goes out together at the end.
  st.pcb = pcb;
  if (pcb->refused_data) {
    // Older data must reach the application before anything from this segment, or the stream would
    // be out of order.
    if (tcp_process_refused_data(pcb) == ERR_ABRT || st.pcb_freed || pcb->refused_data) {
      // Still refused: drop the segment unacknowledged; the peer resends.
      goto done;
    }
  }
  {
    err_t err = tcp_process(pcb);
    if (err == ERR_ABRT || st.pcb_freed) goto done;
    if (st.recv_flags & TF_RESET) {
      // The callback and its argument are saved first, because the block is gone by the time the
      // application is told.
      tcp_err_fn errf = pcb->errf;
      void* arg = pcb->callback_arg;
      tcp_pcb_remove(&s.tcp_active_pcbs, pcb);
      tcp_pcb_free(pcb);
      if (errf) errf(arg, ERR_RST);
      goto done;
    }
    if (st.recv_flags & TF_CLOSED) {
      tcp_err_fn errf = (pcb->flags & TF_RXCLOSED) ? nullptr : pcb->errf;
      void* arg = pcb->callback_arg;
      tcp_pcb_remove(&s.tcp_active_pcbs, pcb);
      tcp_pcb_free(pcb);
      if (errf) errf(arg, ERR_CLSD);
      goto done;
    }
    while (pcb->acked > 0) {
      // The callback takes 16 bits, so a larger amount is split: 70000 is reported as 65535 and
      // then 4465.
      const uint16_t n = static_cast<uint16_t>(pcb->acked > 0xFFFF ? 0xFFFF : pcb->acked);
      pcb->acked -= n;
      if (pcb->sent) pcb->sent(pcb->callback_arg, pcb, n);
      if (st.pcb_freed) goto done;
    }
    if (st.recv_data) {
      pbuf* data = st.recv_data;
      // The callback now has the data, so the cleanup at the end must not free it as well.
      st.recv_data = nullptr;
      if (st.recv_flags & TF_GOT_FIN) data->flags |= PBUF_FLAG_TCP_FIN;
      err = pcb->recv ? pcb->recv(pcb->callback_arg, pcb, data, ERR_OK)
                      : tcp_recv_null(nullptr, pcb, data, ERR_OK);
      if (st.pcb_freed || err == ERR_ABRT) goto done;
      if (err != ERR_OK) {
        pcb->refused_data = data;
        st.recv_flags &= static_cast<uint8_t>(~TF_GOT_FIN);  // offered with the data again
      }
    }
    if (st.recv_flags & TF_GOT_FIN) {
      // A null buffer tells the application that the peer has finished sending.
      if (pcb->recv) pcb->recv(pcb->callback_arg, pcb, nullptr, ERR_OK);
      if (st.pcb_freed) goto done;
    }
    // Must come before tcp_output, which would otherwise do nothing for this connection.
    st.pcb = nullptr;
    tcp_output(pcb);
  }
done:
  if (st.recv_data) pbuf_free(st.recv_data);
  if (st.pcb_freed) {
    // When a callback ended the connection, the code above could still read the block, so the
    // release waits until here, after its last use.
    --s.tcp_pcb_count;
    mem_free(pcb);
  }
  drop_input(st.seg_p);
  st = tcp_input_state{};
}

}  // namespace tcpip
}  // namespace net
