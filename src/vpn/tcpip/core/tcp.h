// TCP (RFC 9293, with RFC 1122 4.2, RFC 5681, RFC 6298, RFC 6691, RFC 5961
// and RFC 6528). The stack plays the server: one listener takes every
// segment that belongs to no connection and gives each new connection the
// address and port its SYN was sent to.
#ifndef VPN_TCPIP_CORE_TCP_H_
#define VPN_TCPIP_CORE_TCP_H_

#include <cstddef>
#include <cstdint>

#include "vpn/tcpip/core/err.h"
#include "vpn/tcpip/core/ip_addr.h"

namespace net {
namespace tcpip {

struct pbuf;
struct netif;
struct tcp_pcb;

enum tcp_state : uint8_t {
  CLOSED = 0,
  LISTEN = 1,
  SYN_SENT = 2,
  SYN_RCVD = 3,
  ESTABLISHED = 4,
  FIN_WAIT_1 = 5,
  FIN_WAIT_2 = 6,
  CLOSE_WAIT = 7,
  CLOSING = 8,
  LAST_ACK = 9,
  TIME_WAIT = 10,
};

// Header flags.
constexpr uint8_t TCP_FIN = 0x01;
constexpr uint8_t TCP_SYN = 0x02;
constexpr uint8_t TCP_RST = 0x04;
constexpr uint8_t TCP_PSH = 0x08;
constexpr uint8_t TCP_ACK = 0x10;
constexpr uint8_t TCP_URG = 0x20;
constexpr uint8_t TCP_FLAGS = 0x3F;

// Control block flags.
constexpr uint8_t TF_ACK_DELAY = 0x01;  // an ACK is owed at the next fast timer
constexpr uint8_t TF_ACK_NOW = 0x02;    // an ACK leaves with the next output
constexpr uint8_t TF_INFR = 0x04;       // in fast recovery
constexpr uint8_t TF_RXCLOSED = 0x10;   // the receive side is shut
constexpr uint8_t TF_FIN = 0x20;        // our FIN is queued
constexpr uint8_t TF_NODELAY = 0x40;    // no Nagle
constexpr uint8_t TF_NAGLEMEMERR = 0x80;  // Nagle saw a memory error

// tcp_write flags.
constexpr uint8_t TCP_WRITE_FLAG_COPY = 0x01;
constexpr uint8_t TCP_WRITE_FLAG_MORE = 0x02;

// Segment flags.
constexpr uint8_t TF_SEG_OPTS_MSS = 0x01;

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// |          Source Port          |       Destination Port        |
// |                        Sequence Number                        |
// |                    Acknowledgment Number                      |
// |  Data |       |C|E|U|A|P|R|S|F|                               |
// | Offset| Rsrvd |W|C|R|C|S|S|Y|I|            Window             |
// |           Checksum            |         Urgent Pointer        |
struct tcp_hdr {
  uint16_t src;
  uint16_t dest;
  uint32_t seqno;
  uint32_t ackno;
  uint16_t hdrlen_rsvd_flags;
  uint16_t wnd;
  uint16_t chksum;
  uint16_t urgp;
} __attribute__((packed));
static_assert(sizeof(tcp_hdr) == 20);

inline uint16_t TCPH_HDRLEN(const tcp_hdr* h) {
  return static_cast<uint16_t>(stack_ntohs(h->hdrlen_rsvd_flags) >> 12);
}
inline uint8_t TCPH_FLAGS(const tcp_hdr* h) {
  return static_cast<uint8_t>(stack_ntohs(h->hdrlen_rsvd_flags) & TCP_FLAGS);
}

inline bool TCP_SEQ_LT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool TCP_SEQ_LEQ(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
inline bool TCP_SEQ_GT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
inline bool TCP_SEQ_GEQ(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }
inline bool TCP_SEQ_BETWEEN(uint32_t a, uint32_t b, uint32_t c) {
  return TCP_SEQ_GEQ(a, b) && TCP_SEQ_LEQ(a, c);
}

// One queued segment: its buffer holds the TCP header (and options) and
// the data, with headroom for the IP header.
struct tcp_seg {
  tcp_seg* next;
  pbuf* p;
  uint16_t len;  // data bytes (SYN and FIN not counted)
  uint8_t flags;
  tcp_hdr* tcphdr;  // null for out-of-order segments, whose buffer holds data only
  uint32_t seqno;
  uint8_t tcp_flags;  // the segment's header flags (SYN, FIN...)
};

// Sequence space of a segment: its data plus SYN and FIN.
inline uint32_t TCP_TCPLEN(const tcp_seg* seg) {
  return seg->len + ((seg->tcp_flags & (0x01 | 0x02)) ? 1u : 0u);
}

using tcp_accept_fn = err_t (*)(void* arg, tcp_pcb* newpcb, err_t err);
// |p| null: the peer's FIN.
using tcp_recv_fn = err_t (*)(void* arg, tcp_pcb* tpcb, pbuf* p, err_t err);
using tcp_sent_fn = err_t (*)(void* arg, tcp_pcb* tpcb, uint16_t len);
using tcp_connected_fn = err_t (*)(void* arg, tcp_pcb* tpcb, err_t err);
using tcp_poll_fn = err_t (*)(void* arg, tcp_pcb* tpcb);
// The control block is already freed.
using tcp_err_fn = void (*)(void* arg, err_t err);

struct tcp_pcb {
  ip_addr_t local_ip;
  ip_addr_t remote_ip;
  uint8_t so_options;
  uint8_t tos;
  uint8_t ttl;
  tcp_pcb* next;
  void* callback_arg;
  tcp_accept_fn accept;
  tcp_state state;
  uint8_t prio;
  uint16_t local_port;
  uint16_t remote_port;

  uint8_t flags;
  uint8_t polltmr;
  uint8_t pollinterval;
  uint8_t last_timer;  // the fast timer's pass mark
  uint32_t tmr;        // tcp_ticks at the last activity

  uint32_t rcv_nxt;
  uint32_t rcv_wnd;
  uint32_t rcv_ann_wnd;
  uint32_t rcv_ann_right_edge;

  int16_t rtime;  // slow ticks since the retransmission timer started; -1 off
  uint16_t mss;   // send MSS

  uint32_t rttest;  // tcp_ticks when the timed segment left
  uint32_t rtseq;   // the timed segment's sequence number
  bool rtt_timing;  // a segment is being timed
  bool rtt_seen;    // the first sample has been taken
  int16_t sa;       // 8 x smoothed RTT
  int16_t sv;       // 4 x RTT variance
  int16_t rto;      // slow ticks
  uint8_t nrtx;     // retransmissions of the oldest unacknowledged data

  uint8_t dupacks;
  uint32_t lastack;  // highest acknowledged sequence number (SND.UNA)

  uint32_t cwnd;
  uint32_t ssthresh;
  uint32_t recover;  // SND.NXT when fast recovery began (RFC 6582)

  uint32_t snd_nxt;
  uint32_t snd_max;  // highest sequence number sent (snd_nxt goes back after a time-out)
  uint32_t snd_wl1;
  uint32_t snd_wl2;
  uint32_t snd_lbb;  // next byte to buffer
  uint32_t snd_wnd;
  uint32_t snd_wnd_max;

  uint32_t acked;  // bytes acknowledged by the segment being processed
  uint32_t snd_buf;
  uint16_t snd_queuelen;
  uint16_t unsent_oversize;

  tcp_seg* unsent;
  tcp_seg* unacked;
  tcp_seg* ooseq;
  size_t ooseq_count;
  size_t ooseq_bytes;  // allocated buffer memory of the out-of-order queue
  pbuf* refused_data;

  tcp_sent_fn sent;
  tcp_recv_fn recv;
  tcp_connected_fn connected;
  tcp_poll_fn poll;
  tcp_err_fn errf;

  uint32_t keep_idle;
  uint32_t keep_intvl;
  uint32_t keep_cnt;
  uint8_t persist_cnt;
  uint8_t persist_backoff;  // 0: not probing; else the next interval's index + 1
  uint8_t keep_cnt_sent;

  bool synack_rexmitted;  // the initial window after a lost SYN-ACK is 1 MSS
  bool counted_synrcvd;
  uint32_t challenge_tick;
  uint32_t challenge_count;
};

// Socket option: keep-alive (never set by the system).
constexpr uint8_t SOF_KEEPALIVE = 0x08;

// The API the glue uses.
tcp_pcb* tcp_new();
err_t tcp_bind(tcp_pcb* pcb, const ip_addr_t* ipaddr, uint16_t port);
// Returns the listening block (|pcb| is freed), or null.
tcp_pcb* tcp_listen_with_backlog(tcp_pcb* pcb, uint8_t backlog);
void tcp_accept(tcp_pcb* pcb, tcp_accept_fn accept);
void tcp_arg(tcp_pcb* pcb, void* arg);
void tcp_recv(tcp_pcb* pcb, tcp_recv_fn recv);
void tcp_sent(tcp_pcb* pcb, tcp_sent_fn sent);
void tcp_err(tcp_pcb* pcb, tcp_err_fn errf);
void tcp_poll(tcp_pcb* pcb, tcp_poll_fn poll, uint8_t interval);
err_t tcp_write(tcp_pcb* pcb, const void* dataptr, uint16_t len, uint8_t apiflags);
err_t tcp_output(tcp_pcb* pcb);
void tcp_recved(tcp_pcb* pcb, uint32_t len);
err_t tcp_close(tcp_pcb* pcb);
err_t tcp_shutdown(tcp_pcb* pcb, int shut_rx, int shut_tx);
void tcp_abort(tcp_pcb* pcb);
void tcp_abandon(tcp_pcb* pcb, int reset);
err_t tcp_connect(tcp_pcb* pcb, const ip_addr_t* ipaddr, uint16_t port,
                  tcp_connected_fn connected);
void tcp_setprio(tcp_pcb* pcb, uint8_t prio);
const char* tcp_debug_state_str(tcp_state s);

// Input, from ip_input; takes |p|.
void tcp_input(pbuf* p, netif* inp);
// The TCP timer, every 250 ms; tcp_slowtmr at every second pass.
void tcp_tmr();
void tcp_fasttmr();
void tcp_slowtmr();

// Test-only: fixes the ISN secret (tests and fuzz targets are deterministic).
void tcp_set_iss_secret_for_testing(const uint8_t secret[16]);

// Internals shared by the TCP files.
uint32_t tcp_next_iss(const tcp_pcb* pcb);
uint16_t tcp_eff_send_mss(uint16_t sendmss, const ip_addr_t* addr);
void tcp_timer_needed();
void tcp_pcb_purge(tcp_pcb* pcb);
void tcp_pcb_remove(tcp_pcb** pcblist, tcp_pcb* pcb);
void tcp_pcb_free(tcp_pcb* pcb);
void tcp_free_ooseq(tcp_pcb* pcb);
void tcp_seg_free(tcp_seg* seg);
void tcp_segs_free(tcp_seg* seg);
tcp_seg* tcp_seg_copy(const tcp_seg* seg);
void tcp_update_rcv_ann_wnd(tcp_pcb* pcb);
err_t tcp_process_refused_data(tcp_pcb* pcb);
err_t tcp_recv_null(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
err_t tcp_accept_null(void* arg, tcp_pcb* pcb, err_t err);
tcp_pcb* tcp_alloc(uint8_t prio);
void tcp_reg(tcp_pcb** list, tcp_pcb* pcb);
void tcp_set_initial_cwnd(tcp_pcb* pcb);
// Output internals.
err_t tcp_enqueue_flags(tcp_pcb* pcb, uint8_t flags);
err_t tcp_send_fin(tcp_pcb* pcb);
err_t tcp_send_empty_ack(tcp_pcb* pcb);
void tcp_rst(uint32_t seqno, uint32_t ackno, const ip_addr_t* local_ip,
             const ip_addr_t* remote_ip, uint16_t local_port, uint16_t remote_port);
void tcp_rexmit(tcp_pcb* pcb);
void tcp_rexmit_rto(tcp_pcb* pcb);
void tcp_rexmit_fast(tcp_pcb* pcb);
void tcp_zero_window_probe(tcp_pcb* pcb);
void tcp_keepalive(tcp_pcb* pcb);
// Sends a challenge ACK unless this slow tick's allowance is used up.
void tcp_challenge_ack(tcp_pcb* pcb);

inline void tcp_ack(tcp_pcb* pcb) {
  if (pcb->flags & TF_ACK_DELAY) {
    pcb->flags = static_cast<uint8_t>((pcb->flags & ~TF_ACK_DELAY) | TF_ACK_NOW);
  } else {
    pcb->flags |= TF_ACK_DELAY;
  }
}
inline void tcp_ack_now(tcp_pcb* pcb) { pcb->flags |= TF_ACK_NOW; }

}  // namespace tcpip
}  // namespace net

#endif  // VPN_TCPIP_CORE_TCP_H_
