/*
 * Gives each fuzz input a user-space TCP/IP stack in the same known state, feeds it packets and
 * aborts as soon as its output or its bookkeeping is wrong. Fresh must run first: it installs the
 * clock, the output hook and the callbacks, then plays the client's side of a handshake. Input
 * pushes packets in through the interface, and replies come back to Check. The callbacks and Fresh
 * share one global fixture, so only one stack exists at a time.
 */
#include "stack_fuzz_support.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include "vpn/tcpip/core/init.h"
#include "vpn/tcpip/core/netif.h"
#include "vpn/tcpip/core/pbuf.h"
#include "vpn/tcpip/core/stack_config.h"
#include "vpn/tcpip/core/stack_state.h"
#include "vpn/tcpip/core/timeouts.h"
#include "vpn/tcpip/core/udp.h"
#include "vpn/tcpip/port/sys_arch.h"

namespace stack_fuzz {

using namespace net::tcpip;

namespace {

// In microseconds. Only Fresh and Tick change it, so time stands still while a packet is handled
// and a run can be repeated.
uint64_t g_now_us = 0;
Fixture g_fixture;

uint64_t Now() { return g_now_us; }

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "stack invariant broken: %s\n", what);
  std::abort();
}

// Every packet the stack writes must be well formed.
err_t Check(netif*, pbuf* p, const ip_addr_t*) {
  // The packet may be a chain of pbufs; the parsers need it in one piece.
  tcpip_test::Bytes b(p->tot_len);
  pbuf_copy_partial(p, b.data(), p->tot_len, 0);
  ++g_fixture.packets_out;
  auto ip = tcpip_test::ParseIp(b);
  if (!ip || !ip->header_checksum_ok) Fail("an output packet's IPv4 header");
  if (ip->proto == 6) {
    auto t = tcpip_test::ParseTcp(b);
    if (!t || !t->checksum_ok) Fail("an output TCP checksum");
  } else if (ip->proto == 17) {
    auto u = tcpip_test::ParseUdp(b);
    if (!u || !u->checksum_ok) Fail("an output UDP checksum");
  } else {
    Fail("an output packet of another protocol");
  }
  return ERR_OK;
}

err_t Recv(void*, tcp_pcb* pcb, pbuf* p, err_t) {
  if (p) {
    // Gives the received bytes back to the window, which would otherwise shrink as data arrives.
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
  }
  return ERR_OK;
}

// The stack has already freed the block when it reports an error, so the pointer must not be used
// again.
void Err(void*, err_t) { g_fixture.pcb = nullptr; }

err_t Accept(void*, tcp_pcb* pcb, err_t) {
  g_fixture.pcb = pcb;
  tcp_recv(pcb, Recv);
  tcp_err(pcb, Err);
  return ERR_OK;
}

void UdpRecv(void*, udp_pcb*, pbuf* p, const ip_addr_t*, uint16_t) { pbuf_free(p); }

// Adds to *pbufs without clearing it, so calls over several queues build one sum.
size_t SegCount(const tcp_seg* s, size_t* pbufs) {
  size_t n = 0;
  for (; s; s = s->next) {
    ++n;
    if (pbufs) *pbufs += pbuf_clen(s->p);
  }
  return n;
}

}  // namespace

Fixture& Fresh() {
  stack_reset_for_testing();
  g_now_us = 1000000;
  sys_set_clock_for_testing(Now);
  stack_init();
  const uint8_t secret[16] = {7};
  tcp_set_iss_secret_for_testing(secret);
  // Needs stack_init to have run, since the interface list is dereferenced here.
  stack_state().netif_list->output = Check;
  // Cleared before the handshake, during which Check and Accept write to it.
  g_fixture = Fixture{};
  tcp_pcb* l = tcp_new();
  const ip_addr_t any{0};
  tcp_bind(l, &any, 0);
  // The call replaces the block passed in, so the old pointer must be overwritten.
  l = tcp_listen_with_backlog(l, 255);
  tcp_accept(l, Accept);
  // UDP blocks sharing 198.51.100.7:53, connected to three sources, and one
  // unconnected.
  for (int i = 0; i <= 3; ++i) {
    udp_pcb* u = udp_new();
    const ip_addr_t local{htonl((198u << 24) | (51u << 16) | (100u << 8) | 7u)};
    udp_bind(u, &local, 53);
    if (i < 3) {
      const ip_addr_t dev{htonl(kDevice)};
      // Device ports 5000 to 5002 each get a connected block; the fourth block stays open to other
      // sources.
      udp_connect(u, &dev, static_cast<uint16_t>(5000 + i));
    }
    udp_recv(u, UdpRecv, nullptr);
  }
  // The handshake.
  Input(tcpip_test::BuildTcp({.src = kDevice, .dst = kServer, .sport = kDevicePort, .dport = 443,
                              .seq = 1000, .flags = tcpip_test::kSyn,
                              .options = tcpip_test::MssOption(1460)}));
  tcp_pcb* syn = stack_state().tcp_active_pcbs;
  if (!syn) Fail("no connection after the SYN");
  // A SYN takes one sequence number, so this is one past the SYN-ACK's own and is what the final
  // ACK must acknowledge.
  g_fixture.stack_next = syn->snd_nxt;
  g_fixture.peer_next = 1001;
  Input(tcpip_test::BuildTcp({.src = kDevice, .dst = kServer, .sport = kDevicePort, .dport = 443,
                              .seq = 1001, .ack = g_fixture.stack_next,
                              .flags = tcpip_test::kAck}));
  if (!g_fixture.pcb) Fail("the handshake did not complete");
  return g_fixture;
}

void Input(const uint8_t* data, size_t size) {
  // pbuf lengths have 16 bits: 65536 would be cast to 0.
  if (size == 0 || size > 0xFFFF) return;
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(size), PBUF_RAM);
  if (!p) return;
  pbuf_take(p, data, static_cast<uint16_t>(size));
  netif* nif = stack_state().netif_list;
  nif->input(p, nif);
}

void Input(const tcpip_test::Bytes& packet) { Input(packet.data(), packet.size()); }

void Tick() {
  // The clock moves first, so the timers see 250 ms gone by.
  g_now_us += 250000;
  sys_check_timeouts();
  sys_restart_timeouts();
}

void CheckInvariants() {
  StackState& s = stack_state();
  size_t total_ooseq = 0, pcbs = 0, synrcvd = 0;
  for (tcp_pcb* list : {s.tcp_active_pcbs, s.tcp_tw_pcbs, s.tcp_bound_pcbs}) {
    for (tcp_pcb* p = list; p; p = p->next) {
      ++pcbs;
      if (p->state == SYN_RCVD) ++synrcvd;
      size_t pbufs = 0;
      SegCount(p->unsent, &pbufs);
      SegCount(p->unacked, &pbufs);
      // The queue length counts pbufs, not segments: one segment chained from two pbufs counts as
      // 2.
      if (pbufs != p->snd_queuelen) Fail("the send queue length");
      if (p->snd_buf > kTcpSendBuffer) Fail("the free send buffer");
      if (p->rcv_wnd > kTcpWindow) Fail("the receive window");
      if (SegCount(p->ooseq, nullptr) != p->ooseq_count) Fail("the out-of-order count");
      if (p->ooseq_count > kMaxOoseqSegments) Fail("the out-of-order segment cap");
      if (p->ooseq_bytes > kMaxOoseqBufferBytes) Fail("the out-of-order memory cap");
      total_ooseq += p->ooseq_bytes;
      // Out-of-order segments lie beyond RCV.NXT, in order, apart.
      uint32_t last_end = p->rcv_nxt;
      for (tcp_seg* q = p->ooseq; q; q = q->next) {
        // The comparison survives sequence wrap-around. After a segment at 1101 with 100 bytes,
        // the next may start at 1201 but not at 1200.
        if (TCP_SEQ_LT(q->seqno, last_end)) Fail("overlapping out-of-order segments");
        last_end = q->seqno + TCP_TCPLEN(q);
      }
    }
  }
  if (total_ooseq != s.ooseq_total_bytes) Fail("the stack-wide out-of-order bytes");
  if (pcbs != s.tcp_pcb_count) Fail("the control block count");
  if (synrcvd != s.tcp_synrcvd_count) Fail("the SYN_RCVD count");
}

void Finish() {
  stack_reset_for_testing();
  // Read only after the reset, because the listener and the UDP blocks hold memory until then.
  if (stack_state().live_allocs != 0) Fail("allocations left after the reset");
}

}  // namespace stack_fuzz
