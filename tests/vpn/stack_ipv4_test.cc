// IPv4 input rules, output headers and fragmentation.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "vpn/scripted_stack.h"
#include "vpn/tcpip/core/ipv4/ip.h"
#include "vpn/tcpip/core/netif.h"
#include "vpn/tcpip/core/pbuf.h"
#include "vpn/tcpip/core/stack_state.h"
#include "vpn/tcpip/core/udp.h"

namespace {

using namespace net::tcpip;
using namespace tcpip_test;

// Feeds hand-built IPv4 packets into a stack and checks which are answered, delivered or counted
// as dropped, then calls ip_output directly and parses the headers and fragments that come out.
// Packets enter through ScriptedStack::Input, and whatever the stack sends is collected with
// Output or TcpOutput. Counters and the interface list are read through free functions, not
// through the ScriptedStack object, so each test builds its stack before it reads or changes them.
const uint32_t kDev = Addr("10.8.0.2");

Bytes Syn(uint32_t src, uint32_t dst, uint16_t dport = 443) {
  return BuildTcp({.src = src, .dst = dst, .sport = 50000, .dport = dport, .seq = 100,
                   .flags = kSyn, .options = MssOption(1460)});
}

// The callback owns the pbuf it receives and must free it; arg points to the test's int delivery
// count.
void Recorder(void* arg, udp_pcb*, pbuf* p, const ip_addr_t*, uint16_t) {
  ++*static_cast<int*>(arg);
  pbuf_free(p);
}

TEST(StackIpv4Test, InputRules) {
  // A null counter marks a row that should be answered, where no statistic is compared.
  struct Row {
    const char* name;
    Bytes packet;
    bool answered;  // a SYN that reaches TCP gets a SYN-ACK
    uint64_t stack_stats_t::*counter;
  };
  Bytes v6 = Syn(kDev, Addr("203.0.113.5"));
  // The header checksum is left stale here and in the IHL rows, yet the expected counter is not
  // bad_checksum: version and lengths are judged first.
  v6[0] = 0x65;
  Bytes ihl4 = Syn(kDev, Addr("203.0.113.5"));
  ihl4[0] = 0x44;
  Bytes ihl15 = Syn(kDev, Addr("203.0.113.5"));
  // IHL 15 claims a 60-byte header, but only 40 bytes are supplied.
  ihl15[0] = 0x4F;
  ihl15.resize(40);
  Bytes longer = Syn(kDev, Addr("203.0.113.5"));
  longer[3] = static_cast<uint8_t>(longer[3] + 1);  // total length one past the data
  Bytes mf = BuildIp(kDev, Addr("203.0.113.5"), 6, Bytes(20, 0), 64, 1, IP_MF);
  // A fragment field of 3 means byte offset 24 with MF clear, the form of a last fragment, so
  // testing MF alone would not catch it.
  Bytes off = BuildIp(kDev, Addr("203.0.113.5"), 6, Bytes(20, 0), 64, 1, 3);
  Bytes bad_ip = Syn(kDev, Addr("203.0.113.5"));
  // Byte 10 is the high byte of the header checksum; the rest of the packet stays valid.
  bad_ip[10] ^= 0x11;
  Bytes bad_tcp = BuildTcp({.src = kDev, .dst = Addr("203.0.113.5"), .sport = 1, .dport = 2,
                            .seq = 5, .flags = kSyn, .bad_checksum = true});
  // 12 bytes cannot hold the 20-byte minimum TCP header.
  Bytes short_tcp = BuildIp(kDev, Addr("203.0.113.5"), 6, Bytes(12, 0));
  Bytes bad_offset = BuildTcp({.src = kDev, .dst = Addr("203.0.113.5"), .sport = 1, .dport = 2,
                               .seq = 5, .flags = kSyn, .data_offset = 4});
  // Offset 15 claims 60 header bytes, more than the segment holds; offset 4 above claims 16, below
  // the minimum of 20.
  Bytes beyond = BuildTcp({.src = kDev, .dst = Addr("203.0.113.5"), .sport = 1, .dport = 2,
                           .seq = 5, .flags = kSyn, .data_offset = 15});
  // The ICMP checksum is correct (0x0800 + 0xF7FF = 0xFFFF), so the drop is due to the protocol,
  // not to damage.
  Bytes icmp = BuildIp(kDev, Addr("203.0.113.5"), 1, Bytes{8, 0, 0xF7, 0xFF, 0, 0, 0, 0});
  Row rows[] = {
      {"version 6", v6, false, &stack_stats_t::ip_dropped},
      {"IHL 4", ihl4, false, &stack_stats_t::malformed},
      {"IHL 15 short", ihl15, false, &stack_stats_t::malformed},
      {"total length above data", longer, false, &stack_stats_t::malformed},
      {"source 0.0.0.0", Syn(0, Addr("203.0.113.5")), false, &stack_stats_t::ip_dropped},
      {"source broadcast", Syn(0xFFFFFFFF, Addr("203.0.113.5")), false, &stack_stats_t::ip_dropped},
      {"source multicast", Syn(Addr("224.0.0.1"), Addr("203.0.113.5")), false,
       &stack_stats_t::ip_dropped},
      {"more fragments", mf, false, &stack_stats_t::ip_dropped},
      {"offset", off, false, &stack_stats_t::ip_dropped},
      {"bad header checksum", bad_ip, false, &stack_stats_t::bad_checksum},
      {"bad TCP checksum", bad_tcp, false, &stack_stats_t::bad_checksum},
      {"short TCP", short_tcp, false, &stack_stats_t::malformed},
      {"data offset 4", bad_offset, false, &stack_stats_t::malformed},
      {"data offset past the segment", beyond, false, &stack_stats_t::malformed},
      {"ICMP echo", icmp, false, &stack_stats_t::ip_dropped},
      {"to 10.1.2.3", Syn(kDev, Addr("10.1.2.3"), 80), true, nullptr},
      {"to 198.51.100.20", Syn(kDev, Addr("198.51.100.20")), true, nullptr},
      {"to 203.0.113.5", Syn(kDev, Addr("203.0.113.5")), true, nullptr},
  };
  for (const Row& r : rows) {
    ScriptedStack stack;
    // Taken after the stack is built, so the check below measures just this packet's effect.
    const stack_stats_t before = stack_stats();
    stack.Input(r.packet);
    auto out = stack.Output();
    EXPECT_EQ(!out.empty(), r.answered) << r.name;
    if (r.counter) {
      EXPECT_EQ(stack_stats().*r.counter, before.*r.counter + 1) << r.name;
    }
  }
}

TEST(StackIpv4Test, TrailingBytesAreTrimmedAndUdpChecksumRules) {
  ScriptedStack stack;
  Bytes padded = Syn(kDev, Addr("203.0.113.5"));
  // Total length still says 44 while 47 bytes arrive. If the extra three stayed, TCP would sum 27
  // bytes instead of 24, the checksum would fail and no SYN-ACK would come.
  padded.insert(padded.end(), {0xAA, 0xBB, 0xCC});
  stack.Input(padded);
  EXPECT_EQ(stack.TcpOutput().size(), 1u);

  udp_pcb* pcb = udp_new();
  const ip_addr_t any{0};
  ASSERT_EQ(udp_bind(pcb, &any, 123), ERR_OK);
  int delivered = 0;
  udp_recv(pcb, Recorder, &delivered);
  // In UDP over IPv4 a zero checksum means none was computed, so the datagram must be delivered.
  stack.Input(BuildUdp({.src = kDev, .dst = Addr("198.51.100.7"), .sport = 5000, .dport = 123,
                        .payload = {1, 2, 3}, .zero_checksum = true}));
  EXPECT_EQ(delivered, 1);
  const uint64_t bad = stack_stats().bad_checksum;
  stack.Input(BuildUdp({.src = kDev, .dst = Addr("198.51.100.7"), .sport = 5000, .dport = 123,
                        .payload = {1, 2, 3}, .bad_checksum = true}));
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(stack_stats().bad_checksum, bad + 1);
  // A length field past the IP payload, and one below the header.
  Bytes wrong_len = BuildUdp({.src = kDev, .dst = Addr("198.51.100.7"), .sport = 5000,
                              .dport = 123, .payload = {1, 2, 3}});
  // Byte 25 is the low byte of the UDP length, after 20 bytes of IP header. The true value is 11
  // (8 + 3); 40 runs past the payload and 7 is less than the UDP header.
  wrong_len[25] = 40;
  stack.Input(wrong_len);
  wrong_len[25] = 7;
  stack.Input(wrong_len);
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(stack.Output().size(), 0u);  // nothing is ever sent back for UDP
}

TEST(StackIpv4Test, OutputHeaderAndLoopbackDrop) {
  ScriptedStack stack(false);
  const ip_addr_t dst = ip4_addr_make(10, 0, 0, 2);
  for (int i = 0; i < 3; ++i) {
    pbuf* p = pbuf_alloc(PBUF_IP, 8, PBUF_RAM);
    std::memset(p->payload, 0x42, 8);
    ASSERT_EQ(ip_output(p, nullptr, &dst, 255, 0, 17), ERR_OK);
    // ip_output does not take over the caller's reference, so the caller frees p after each call.
    pbuf_free(p);
  }
  auto out = stack.Output();
  ASSERT_EQ(out.size(), 3u);  // no route to 10.0.0.2, and it leaves all the same
  for (int i = 0; i < 3; ++i) {
    auto ip = ParseIp(out[i]);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->version, 4);
    EXPECT_EQ(ip->ihl, 5);
    EXPECT_EQ(ip->ttl, 255);
    // Identification starts at 0 on a new stack and rises by one per datagram.
    EXPECT_EQ(ip->id, i);
    EXPECT_TRUE(ip->header_checksum_ok);
    EXPECT_EQ(ip->dst, Addr("10.0.0.2"));
    // The null source passed to ip_output is filled in with the interface's address.
    EXPECT_EQ(ip->src, Addr("127.0.0.1"));
    EXPECT_EQ(ip->total_len, 28);
  }
  // To the interface's own address: freed and counted, never queued.
  const ip_addr_t self = ip4_addr_make(127, 0, 0, 1);
  // The baseline for the leak check: 10,000 dropped packets must leave the allocation count where
  // it was.
  const size_t allocs = stack_state().live_allocs;
  for (int i = 0; i < 10000; ++i) {
    pbuf* p = pbuf_alloc(PBUF_IP, 8, PBUF_RAM);
    ip_output(p, nullptr, &self, 255, 0, 17);
    pbuf_free(p);
  }
  EXPECT_EQ(stack_stats().loopback_dropped, 10000u);
  EXPECT_EQ(stack_state().live_allocs, allocs);
  EXPECT_EQ(stack_state().netif_list->loop_first, nullptr);
  EXPECT_TRUE(stack.Output().empty());
}

TEST(StackIpv4Test, FragmentsOfA1400ByteDatagramAtMtu576) {
  ScriptedStack stack(false);
  stack_state().netif_list->mtu = 576;
  Bytes data(1380);
  // The pattern repeats every 256 bytes, and 552 is not a multiple of that, so the fragments start
  // at different values (0, 24, 48) and a swapped one would show in the final comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  pbuf* p = pbuf_alloc(PBUF_IP, static_cast<uint16_t>(data.size()), PBUF_RAM);
  pbuf_take(p, data.data(), static_cast<uint16_t>(data.size()));
  const ip_addr_t dst = ip4_addr_make(10, 8, 0, 2);
  ASSERT_EQ(ip_output(p, nullptr, &dst, 255, 0, 17), ERR_OK);
  pbuf_free(p);
  auto out = stack.Output();
  ASSERT_EQ(out.size(), 3u);
  Bytes joined;
  // Counted in 8-byte units as in the header: 0, 69, then 138.
  uint16_t expect_off = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    auto ip = ParseIp(out[i]);
    ASSERT_TRUE(ip);
    EXPECT_TRUE(ip->header_checksum_ok);
    EXPECT_LE(out[i].size(), 576u);
    const bool last = i + 1 == out.size();
    EXPECT_EQ((ip->frag & IP_MF) != 0, !last);
    EXPECT_EQ(ip->frag & IP_OFFMASK, expect_off);
    if (!last) {
      EXPECT_EQ(ip->payload.size() % 8, 0u);
    }
    expect_off = static_cast<uint16_t>(expect_off + ip->payload.size() / 8);
    // Fragments share one identification, by which a receiver groups them.
    EXPECT_EQ(ip->id, out.size() == 3 ? ParseIp(out[0])->id : 0);
    joined.insert(joined.end(), ip->payload.begin(), ip->payload.end());
  }
  // 576 - 20 leaves 556 bytes, rounded down to a multiple of 8: 552. The 1380 bytes therefore
  // split into 552, 552 and 276.
  EXPECT_EQ(ParseIp(out[0])->payload.size(), 552u);
  EXPECT_EQ(joined, data);
}

}  // namespace
