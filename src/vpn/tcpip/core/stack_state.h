// The stack's process-wide state in one object, its counters, its debug
// lines and its allocator. The stack is single-threaded (the tunnel loop);
// nothing here is locked.
#ifndef VPN_TCPIP_CORE_STACK_STATE_H_
#define VPN_TCPIP_CORE_STACK_STATE_H_

#include <cstddef>
#include <cstdint>

#include "vpn/tcpip/core/ip_addr.h"

namespace net {
namespace tcpip {

struct netif;
struct tcp_pcb;
struct udp_pcb;
struct raw_pcb;
struct sys_timeo;
struct ip_hdr;
struct pbuf;

struct stack_stats_t {
  uint64_t ip_rx = 0;             // packets handed to ip_input
  uint64_t ip_tx = 0;             // packets handed to the interface's output
  uint64_t bad_checksum = 0;      // IPv4, TCP or UDP checksum wrong: dropped
  uint64_t malformed = 0;         // header lengths that do not fit: dropped
  uint64_t ip_dropped = 0;        // dropped by the IPv4 rules (version, source, fragment...)
  uint64_t loopback_dropped = 0;  // sent to the interface's own address: freed
  uint64_t ooseq_queued = 0;      // out-of-order segments kept
  uint64_t ooseq_dropped = 0;     // out-of-order segments refused by a cap
  uint64_t cap_drops = 0;         // every cap hit (out-of-order, control blocks, SYN_RCVD)
  uint64_t pcb_cap_drops = 0;     // SYNs dropped at kMaxTcpPcbs
  uint64_t synrcvd_cap_drops = 0;  // SYNs dropped at kMaxTcpSynRcvd
  uint64_t udp_cap_drops = 0;     // udp_new refused at kMaxUdpPcbs
  uint64_t tcp_rexmit = 0;        // segments retransmitted
  uint64_t challenge_acks = 0;    // RFC 5961 challenge ACKs sent
};

// The state of the segment that tcp_input is processing.
struct tcp_input_state {
  struct tcp_hdr* tcphdr = nullptr;
  pbuf* seg_p = nullptr;
  uint16_t seg_len = 0;    // data bytes
  uint8_t seg_flags = 0;   // segment's TCP flags
  uint16_t tcphdr_src = 0;   // source port, host order
  uint16_t tcphdr_dest = 0;  // destination port, host order
  uint32_t seqno = 0;
  uint32_t ackno = 0;
  uint16_t wnd = 0;
  uint32_t tcplen = 0;     // data plus SYN and FIN
  uint8_t recv_flags = 0;
  pbuf* recv_data = nullptr;
  tcp_pcb* pcb = nullptr;  // the connection whose output is held back
  bool pcb_freed = false;  // that connection was freed during processing
};

struct StackState {
  // Interfaces and IPv4.
  netif* netif_list = nullptr;
  netif* netif_default = nullptr;
  netif* current_netif = nullptr;
  const ip_hdr* current_iphdr = nullptr;
  ip_addr_t current_iphdr_src{0};
  ip_addr_t current_iphdr_dest{0};
  uint16_t ip_id = 0;
  raw_pcb* raw_pcbs = nullptr;
  bool pbuf_free_ooseq_pending = false;

  // TCP.
  tcp_pcb* tcp_listen_pcbs = nullptr;
  tcp_pcb* tcp_bound_pcbs = nullptr;
  tcp_pcb* tcp_active_pcbs = nullptr;
  tcp_pcb* tcp_tw_pcbs = nullptr;
  uint32_t tcp_ticks = 0;
  uint8_t tcp_timer_ctr = 0;
  uint8_t tcp_timer = 0;
  uint32_t iss = 0;
  uint16_t tcp_port = 0;
  bool tcp_active_pcbs_changed = false;
  tcp_input_state in;
  size_t tcp_pcb_count = 0;     // bound, active and TIME_WAIT
  size_t tcp_synrcvd_count = 0;
  size_t ooseq_total_bytes = 0;  // buffer memory of every out-of-order queue
  uint8_t iss_secret[16] = {};
  uint64_t iss_clock_base_us = 0;

  // Timeouts.
  sys_timeo* next_timeout = nullptr;
  uint32_t timeouts_last_time = 0;
  bool tcpip_tcp_timer_active = false;

  // UDP.
  udp_pcb* udp_pcbs = nullptr;
  uint16_t udp_port = 0;
  size_t udp_pcb_count = 0;

  stack_stats_t stats;
  int fail_allocs = 0;  // test-only: this many allocations fail next
  size_t live_allocs = 0;
};

StackState& stack_state();
inline stack_stats_t& stack_stats() { return stack_state().stats; }

// Test-only: frees every buffer, control block and timeout the stack holds
// and sets the state up as at load; stack_init is needed again.
void stack_reset_for_testing();
// Test-only: the next |count| allocations of the stack fail.
void stack_fail_allocs_for_testing(int count);

// The stack's allocator: the C runtime's, with the test hook above.
void* mem_malloc(size_t size);
void mem_free(void* p);

// Debug lines: formatted only when a sink is set (the glue sets one that
// writes to the vpn:Debug channel).
using stack_debug_sink = void (*)(const char* line);
void stack_set_debug_sink(stack_debug_sink sink);
bool stack_debug_on();
void stack_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Counts a cap hit and writes one line for the first and every 1,000th.
void stack_count_cap(uint64_t* counter, const char* what);

}  // namespace tcpip
}  // namespace net

#endif  // VPN_TCPIP_CORE_STACK_STATE_H_
