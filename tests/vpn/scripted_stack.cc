/*
 * Puts the process-wide TCP/IP stack under a test's control: packets go in through the interface's
 * input call, and what the stack sends is gathered by Collect until Output or TcpOutput empties
 * it. Connect plays the peer's side of a handshake, during which Accept attaches a Conn that the
 * later callbacks fill in. Time stands still until AdvanceMs, and Tick is what runs the timeouts
 * that have come due. The file-level pointers name one current object, so two ScriptedStack
 * objects must not live at once.
 */
#include "vpn/scripted_stack.h"

#include <gtest/gtest.h>

#include "vpn/tcpip/core/init.h"
#include "vpn/tcpip/core/netif.h"
#include "vpn/tcpip/core/pbuf.h"
#include "vpn/tcpip/core/stack_state.h"
#include "vpn/tcpip/core/timeouts.h"
#include "vpn/tcpip/port/sys_arch.h"

namespace tcpip_test {

using namespace net::tcpip;

namespace {

uint64_t g_now_us = 1000000;
ScriptedStack* g_current = nullptr;
std::vector<Bytes>* g_out = nullptr;

// A pbuf can be a chain, so the copy flattens it into one packet; p itself stays with the caller.
err_t Collect(netif*, pbuf* p, const ip_addr_t*) {
  Bytes b(p->tot_len);
  pbuf_copy_partial(p, b.data(), p->tot_len, 0);
  g_out->push_back(std::move(b));
  return ERR_OK;
}

const uint8_t kSecret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

}  // namespace

uint64_t ScriptedStack::now_us() { return g_now_us; }

ScriptedStack::ScriptedStack(bool listen) {
  g_current = this;
  g_out = &out_;
  stack_reset_for_testing();
  g_now_us = 1000000;
  sys_set_clock_for_testing(&ScriptedStack::now_us);
  stack_init();
  tcp_set_iss_secret_for_testing(kSecret);
  stack_state().netif_list->output = Collect;
  if (listen) {
    tcp_pcb* pcb = tcp_new();
    const ip_addr_t any{0};
    tcp_bind(pcb, &any, 0);
    // The argument and accept function go on the block this call returns, not on pcb, which must
    // not be used after it.
    listener = tcp_listen_with_backlog(pcb, 255);
    tcp_arg(listener, this);
    tcp_accept(listener, Accept);
  }
}

ScriptedStack::~ScriptedStack() {
  // The reset comes before the Conns are deleted, since connections it drops may still report to
  // them. After it no allocation may be left.
  stack_reset_for_testing();
  EXPECT_EQ(stack_state().live_allocs, 0u);
  sys_set_clock_for_testing(nullptr);
  for (Conn* c : owned_) delete c;
  g_current = nullptr;
  g_out = nullptr;
}

void ScriptedStack::Input(const Bytes& packet) {
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(packet.size()), PBUF_RAM);
  ASSERT_NE(p, nullptr);
  pbuf_take(p, packet.data(), static_cast<uint16_t>(packet.size()));
  netif* nif = stack_state().netif_list;
  nif->input(p, nif);
}

std::vector<Bytes> ScriptedStack::Output() {
  std::vector<Bytes> out;
  out.swap(out_);
  return out;
}

std::vector<ParsedTcp> ScriptedStack::TcpOutput() {
  std::vector<ParsedTcp> out;
  for (const Bytes& b : Output()) {
    auto t = ParseTcp(b);
    EXPECT_TRUE(t.has_value());
    if (!t) continue;
    EXPECT_TRUE(t->checksum_ok);
    EXPECT_TRUE(t->ip.header_checksum_ok);
    out.push_back(*t);
  }
  return out;
}

void ScriptedStack::Tick() {
  sys_check_timeouts();
  sys_restart_timeouts();
}

void ScriptedStack::AdvanceMs(uint64_t ms) { g_now_us += ms * 1000; }

void ScriptedStack::Ticks(int n) {
  for (int i = 0; i < n; ++i) {
    AdvanceMs(250);
    Tick();
  }
}

ScriptedStack::Conn* ScriptedStack::Connect(uint32_t dst, uint16_t dport, uint16_t sport,
                                            uint32_t peer_isn, uint32_t* stack_isn,
                                            const Bytes& options) {
  TcpSpec syn{.src = kPeerAddr, .dst = dst, .sport = sport, .dport = dport, .seq = peer_isn,
              .flags = kSyn, .options = options};
  Input(BuildTcp(syn));
  auto out = TcpOutput();
  if (out.size() != 1 || out[0].flags != (kSyn | kAck)) {
    ADD_FAILURE() << "no SYN-ACK";
    return nullptr;
  }
  *stack_isn = out[0].seq;
  const size_t before = conns.size();
  // The SYN took one sequence number on each side, hence both + 1.
  TcpSpec ack{.src = kPeerAddr, .dst = dst, .sport = sport, .dport = dport, .seq = peer_isn + 1,
              .ack = out[0].seq + 1, .flags = kAck};
  Input(BuildTcp(ack));
  if (conns.size() != before + 1) {
    ADD_FAILURE() << "not accepted";
    return nullptr;
  }
  return conns.back();
}

err_t ScriptedStack::Accept(void* arg, tcp_pcb* pcb, err_t) {
  auto* self = static_cast<ScriptedStack*>(arg);
  // Refusing before a Conn is made leaves nothing behind for the refused connection.
  if (self->accept_result != ERR_OK) return self->accept_result;
  auto* c = new Conn;
  c->pcb = pcb;
  self->owned_.push_back(c);
  self->conns.push_back(c);
  tcp_arg(pcb, c);
  tcp_recv(pcb, Recv);
  tcp_sent(pcb, Sent);
  tcp_err(pcb, Err);
  return ERR_OK;
}

err_t ScriptedStack::Recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* c = static_cast<Conn*>(arg);
  // A null pbuf is the stack's sign that the peer has sent its FIN.
  if (!p) {
    c->fin = true;
    return ERR_OK;
  }
  const size_t at = c->received.size();
  c->received.resize(at + p->tot_len);
  pbuf_copy_partial(p, c->received.data() + at, p->tot_len, 0);
  if (g_current->auto_recved) tcp_recved(pcb, p->tot_len);
  pbuf_free(p);
  return ERR_OK;
}

err_t ScriptedStack::Sent(void* arg, tcp_pcb*, uint16_t len) {
  static_cast<Conn*>(arg)->acked += len;
  return ERR_OK;
}

void ScriptedStack::Err(void* arg, err_t err) {
  auto* c = static_cast<Conn*>(arg);
  c->error = err;
  c->gone = true;
  // The block is not to be used after an error is reported, so the pointer goes with it.
  c->pcb = nullptr;
}

}  // namespace tcpip_test
