// UDP: blocks sharing one address and port, matching, answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "vpn/scripted_stack.h"
#include "vpn/tcpip/core/pbuf.h"
#include "vpn/tcpip/core/stack_state.h"
#include "vpn/tcpip/core/udp.h"

namespace {

using namespace net::tcpip;
using namespace tcpip_test;

// Feeds UDP packets into a scripted TCP/IP stack and checks what its blocks hear and what the
// stack sends back. Flow binds a block to a local address and port, connects it to a remote one
// and installs Hear, which copies each datagram into the Heard given as callback argument. The
// block keeps only a bare pointer to that Heard, so it must stay alive while packets are fed in.
// The tests cover matching between blocks on one local port, checksums of answers, and running out
// of blocks or ports.
struct Heard {
  std::vector<std::pair<uint16_t, Bytes>> datagrams;
};

void Hear(void* arg, udp_pcb*, pbuf* p, const ip_addr_t*, uint16_t port) {
  Bytes b(p->tot_len);
  // tot_len counts the whole pbuf chain, so the copy gathers a payload that is split over several
  // pbufs.
  pbuf_copy_partial(p, b.data(), p->tot_len, 0);
  static_cast<Heard*>(arg)->datagrams.emplace_back(port, b);
  // A receive callback owns the pbuf it is given; freeing it must wait until the bytes are copied.
  pbuf_free(p);
}

udp_pcb* Flow(const char* local, uint16_t lport, const char* remote, uint16_t rport, Heard* h) {
  udp_pcb* pcb = udp_new();
  // Addr gives host byte order, while ip_addr_t holds network order.
  const ip_addr_t l{htonl(Addr(local))}, r{htonl(Addr(remote))};
  EXPECT_EQ(udp_bind(pcb, &l, lport), ERR_OK);
  EXPECT_EQ(udp_connect(pcb, &r, rport), ERR_OK);
  udp_recv(pcb, Hear, h);
  return pcb;
}

TEST(StackUdpTest, FlowsSharingAPortHearOnlyTheirOwn) {
  ScriptedStack stack(false);
  Heard a, b;
  udp_pcb* pa = Flow("198.51.100.7", 123, "10.8.0.2", 5000, &a);
  Flow("198.51.100.7", 123, "10.8.0.2", 5001, &b);
  for (uint16_t sport : {5000, 5001, 5000, 5002})
    stack.Input(BuildUdp({.src = Addr("10.8.0.2"), .dst = Addr("198.51.100.7"), .sport = sport,
                          .dport = 123, .payload = {static_cast<uint8_t>(sport & 0xFF)}}));
  EXPECT_EQ(a.datagrams.size(), 2u);
  ASSERT_EQ(b.datagrams.size(), 1u);
  EXPECT_EQ(b.datagrams[0].first, 5001);
  EXPECT_TRUE(stack.Output().empty());  // 5002 has no block: freed, nothing sent back

  // The answer leaves from the flow's destination, checksum right; a sum of
  // 0 goes out as 0xFFFF.
  for (const Bytes& payload : {Bytes{'o', 'k'}, Bytes{}}) {
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<uint16_t>(payload.size()), PBUF_RAM);
    if (!payload.empty()) pbuf_take(p, payload.data(), static_cast<uint16_t>(payload.size()));
    ASSERT_EQ(udp_send(pa, p), ERR_OK);
    // udp_send leaves ownership with the caller, so the pbuf is freed here after each send.
    pbuf_free(p);
  }
  auto out = stack.Output();
  ASSERT_EQ(out.size(), 2u);
  auto u = ParseUdp(out[0]);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->ip.src, Addr("198.51.100.7"));
  EXPECT_EQ(u->sport, 123);
  EXPECT_EQ(u->ip.dst, Addr("10.8.0.2"));
  EXPECT_EQ(u->dport, 5000);
  EXPECT_TRUE(u->checksum_ok);
  EXPECT_EQ(u->payload, (Bytes{'o', 'k'}));
  // In UDP over IPv4 a checksum field of 0 means that none was computed, so the empty answer must
  // carry a nonzero one.
  EXPECT_EQ(ParseUdp(out[1])->checksum != 0, true);
  EXPECT_TRUE(ParseUdp(out[1])->checksum_ok);
}

TEST(StackUdpTest, ZeroChecksumSentAsAllOnes) {
  // Find a payload whose sum computes to 0 with the test's own checksum.
  ScriptedStack stack(false);
  Heard h;
  udp_pcb* pcb = Flow("198.51.100.7", 123, "10.8.0.2", 5000, &h);
  Bytes payload = {0, 0};
  // All words but the payload are fixed, so one 16-bit value brings the sum to 0xFFFF, whose
  // complement is 0. Here the fixed words fold to 0x486D, and the loop stops at v = 0xB792. The
  // counter is 32 bits wide because a 16-bit one would wrap and never pass 0xFFFF.
  for (uint32_t v = 0; v <= 0xFFFF; ++v) {
    payload = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    UdpSpec s{.src = Addr("198.51.100.7"), .dst = Addr("10.8.0.2"), .sport = 123, .dport = 5000,
              .payload = payload};
    // Bytes 6 and 7, the checksum field, stay zero as the computation requires.
    Bytes u(10);
    u[0] = 0;
    u[1] = 123;
    u[2] = 5000 >> 8;
    u[3] = 5000 & 0xFF;
    u[4] = 0;
    u[5] = 10;
    u[8] = payload[0];
    u[9] = payload[1];
    // The pseudo-header adds both addresses, protocol number 17 and the UDP length, 10: 8 bytes of
    // header and 2 of payload.
    const uint32_t pseudo = (s.src >> 16) + (s.src & 0xFFFF) + (s.dst >> 16) + (s.dst & 0xFFFF) + 17 + 10;
    if (PlainChecksum(u.data(), u.size(), pseudo) == 0) break;
  }
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, 2, PBUF_RAM);
  pbuf_take(p, payload.data(), 2);
  udp_send(pcb, p);
  pbuf_free(p);
  auto out = stack.Output();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(ParseUdp(out[0])->checksum, 0xFFFF);
}

TEST(StackUdpTest, BlockCapAndAutomaticPortsRunningOut) {
  ScriptedStack stack(false);
  const ip_addr_t any{0};
  std::vector<udp_pcb*> pcbs;
  for (int i = 0; i < 4096; ++i) {
    udp_pcb* p = udp_new();
    ASSERT_NE(p, nullptr);
    // Port 0 asks the stack to pick a free port.
    ASSERT_EQ(udp_bind(p, &any, 0), ERR_OK);
    pcbs.push_back(p);
  }
  EXPECT_EQ(udp_new(), nullptr);
  EXPECT_EQ(stack_stats().udp_cap_drops, 1u);
  // The automatic range has 16,384 ports, more than the block cap allows.
  udp_pcb* probe = pcbs.back();
  // Removing one block makes room under the cap for an unbound probe; the port it held is filled
  // below like the others.
  udp_remove(probe);
  pcbs.pop_back();
  probe = udp_new();
  ASSERT_NE(probe, nullptr);
  // The other ports taken by blocks put in the list directly (past the cap):
  // port 0 then finds none.
  std::vector<udp_pcb*> fillers;
  for (uint32_t port = 0xC000; port <= 0xFFFF; ++port) {
    bool used = false;
    // Ports held by the remaining 4095 blocks are skipped, so the fillers take just the gaps.
    for (udp_pcb* p : pcbs) used = used || p->local_port == port;
    if (used) continue;
    auto* f = static_cast<udp_pcb*>(mem_malloc(sizeof(udp_pcb)));
    std::memset(f, 0, sizeof(*f));
    f->local_port = static_cast<uint16_t>(port);
    f->next = stack_state().udp_pcbs;
    stack_state().udp_pcbs = f;
    ++stack_state().udp_pcb_count;
    fillers.push_back(f);
  }
  EXPECT_EQ(udp_bind(probe, &any, 0), ERR_USE);
  udp_remove(probe);
}

}  // namespace
