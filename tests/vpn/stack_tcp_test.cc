// TCP against the scripted peer, on the injected clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "vpn/scripted_stack.h"
#include "vpn/tcpip/core/stack_state.h"
#include "vpn/tcpip/core/tcp.h"
#include "vpn/tcpip/port/sys_arch.h"

namespace {

using namespace net::tcpip;
using namespace tcpip_test;

const uint32_t kDev = ScriptedStack::kPeerAddr;
// Addresses here are in host byte order, while a control block's local_ip.addr is in network
// order, so the tests compare the two through htonl.
const uint32_t kDst = Addr("203.0.113.5");

// One connection seen from the peer's side. Neither sequence number moves by itself: after sending
// data that later segments must follow, the test adds its length to peer_seq, and after
// acknowledging stack data it advances stack_seq.
struct Flow {
  // Held by reference, so the stack has to outlive the flow.
  ScriptedStack& stack;
  ScriptedStack::Conn* conn;
  uint32_t peer_seq;   // next sequence number the peer sends
  uint32_t stack_seq;  // next sequence number the stack sends
  uint16_t sport = 50000;

  // Sends one segment at peer_seq + seq_delta without advancing peer_seq, so repeating a call
  // repeats the same sequence number. The delta places a segment ahead of the expected one,
  // wrapping modulo 2^32. The acknowledgement defaults to stack_seq; it is an optional so that an
  // explicit 0 remains a usable value.
  void Send(uint8_t flags, const Bytes& payload = {}, int32_t seq_delta = 0, uint16_t window = 65535,
            std::optional<uint32_t> ack = std::nullopt) {
    stack.Input(BuildTcp({.src = kDev, .dst = kDst, .sport = sport, .dport = 443,
                          .seq = peer_seq + static_cast<uint32_t>(seq_delta),
                          .ack = ack ? *ack : stack_seq, .flags = flags, .window = window,
                          .payload = payload}));
  }
};

Flow Open(ScriptedStack& stack, const Bytes& options = MssOption(1460), uint16_t sport = 50000) {
  uint32_t isn = 0;
  auto* c = stack.Connect(kDst, 443, sport, 1000, &isn, options);
  // A SYN takes up one sequence number on each side: the peer's SYN at 1000 leaves it at 1001, and
  // the stack's first data byte is isn + 1.
  return Flow{stack, c, 1001, isn + 1, sport};
}

// The stack answers for whatever address the peer dialled, so the SYN-ACK's source must be the
// SYN's destination. The second connection shows that the control block records each dialled
// address and port separately.
TEST(StackTcpAcceptTest, SynAckCarriesOnlyMssFromTheDialledAddress) {
  ScriptedStack stack;
  stack.Input(BuildTcp({.src = kDev, .dst = kDst, .sport = 50000, .dport = 443, .seq = 7,
                        .flags = kSyn, .options = AllSynOptions(1460)}));
  auto out = stack.TcpOutput();
  ASSERT_EQ(out.size(), 1u);
  const ParsedTcp& sa = out[0];
  EXPECT_EQ(sa.flags, kSyn | kAck);
  EXPECT_EQ(sa.ip.src, kDst);
  EXPECT_EQ(sa.sport, 443);
  EXPECT_EQ(sa.ip.dst, kDev);
  EXPECT_EQ(sa.dport, 50000);
  EXPECT_EQ(sa.ack, 8u);
  EXPECT_EQ(sa.window, 65535);
  EXPECT_EQ(sa.ip.ttl, 255);
  // Option kind 2, length 4, value 0x05B4 = 1460. The SYN offered more options than this, and none
  // of them may be echoed.
  EXPECT_EQ(sa.options, (Bytes{2, 4, 0x05, 0xB4}));
  EXPECT_TRUE(stack.conns.empty());  // accept runs on the ACK of the SYN-ACK
  stack.Input(BuildTcp({.src = kDev, .dst = kDst, .sport = 50000, .dport = 443, .seq = 8,
                        .ack = sa.seq + 1, .flags = kAck}));
  ASSERT_EQ(stack.conns.size(), 1u);
  EXPECT_EQ(stack.conns[0]->pcb->state, ESTABLISHED);

  uint32_t isn;
  ScriptedStack::Conn* other = stack.Connect(Addr("198.51.100.20"), 8443, 50001, 99, &isn);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->pcb->local_ip.addr, htonl(Addr("198.51.100.20")));
  EXPECT_EQ(other->pcb->local_port, 8443);
  EXPECT_EQ(stack.conns[0]->pcb->local_ip.addr, htonl(kDst));
}

TEST(StackTcpAcceptTest, StraySegments) {
  {
    ScriptedStack stack;
    stack.Input(BuildTcp({.src = kDev, .dst = kDst, .sport = 1, .dport = 2, .seq = 10,
                          .ack = 5555, .flags = kAck}));
    auto out = stack.TcpOutput();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].flags & kRst);
    // A reset answering an ACK takes its sequence number from that ACK, which makes it acceptable
    // to the sender. Reading the output also empties it, so the check for silence below sees only
    // the answers to the FIN and the reset.
    EXPECT_EQ(out[0].seq, 5555u);
    stack.Input(BuildTcp({.src = kDev, .dst = kDst, .sport = 1, .dport = 2, .seq = 10,
                          .flags = kFin}));
    stack.Input(BuildTcp({.src = kDev, .dst = kDst, .sport = 1, .dport = 2, .seq = 10,
                          .flags = kRst}));
    EXPECT_TRUE(stack.Output().empty());
  }
  {
    // Built with false, the stack refuses the SYN that it would otherwise answer with a SYN-ACK.
    ScriptedStack stack(false);
    stack.Input(BuildTcp({.src = kDev, .dst = kDst, .sport = 1, .dport = 2, .seq = 10,
                          .flags = kSyn}));
    auto out = stack.TcpOutput();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].flags & kRst);
    // The refused SYN carried no ACK, so the reset acknowledges it instead: sequence 10 plus one
    // for the SYN itself gives 11.
    EXPECT_EQ(out[0].ack, 11u);
    // A reset must never be answered with a reset, or two ends could go on resetting each other.
    stack.Input(BuildTcp({.src = kDev, .dst = kDst, .sport = 1, .dport = 2, .seq = 10,
                          .flags = kRst}));
    EXPECT_TRUE(stack.Output().empty());
  }
}

// The accept callback runs only once the handshake completes, so a refusal comes after the SYN-ACK
// has gone out. It must then reset the peer and leave no block on the active list.
TEST(StackTcpAcceptTest, RefusedAcceptResetsTheConnection) {
  ScriptedStack stack;
  stack.accept_result = ERR_VAL;
  uint32_t isn = 0;
  stack.Input(BuildTcp({.src = kDev, .dst = kDst, .sport = 5, .dport = 6, .seq = 1,
                        .flags = kSyn}));
  isn = stack.TcpOutput().at(0).seq;
  stack.Input(BuildTcp({.src = kDev, .dst = kDst, .sport = 5, .dport = 6, .seq = 2,
                        .ack = isn + 1, .flags = kAck}));
  auto out = stack.TcpOutput();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].flags & kRst);
  EXPECT_EQ(stack_state().tcp_active_pcbs, nullptr);
}

// Each row sends one segment to a fresh connection whose receive window is 65535 bytes. Only a
// reset exactly at the next expected number ends it. One 100 bytes ahead is inside the window and
// draws a challenge ACK; one 70000 ahead is outside and draws nothing.
TEST(StackTcpRfc5961Test, ResetsSynsAndUnsentAcks) {
  struct Row {
    const char* name;
    uint8_t flags;
    int32_t seq_delta;
    int32_t ack_delta;
    bool reset;          // the connection is gone with -11
    size_t acks;         // ACKs the stack answers with
  } rows[] = {
      {"exact reset", kRst, 0, 0, true, 0},
      {"in-window inexact reset", kRst, 100, 0, false, 1},
      {"out-of-window reset", kRst, 70000, 0, false, 0},
      {"SYN in ESTABLISHED", kSyn, 0, 0, false, 1},
      {"ACK of unsent data", kAck, 0, 5000, false, 1},
  };
  for (const Row& r : rows) {
    ScriptedStack stack;
    Flow f = Open(stack);
    f.Send(r.flags, {}, r.seq_delta, 65535, f.stack_seq + static_cast<uint32_t>(r.ack_delta));
    auto out = stack.TcpOutput();
    EXPECT_EQ(f.conn->gone, r.reset) << r.name;
    if (r.reset) {
      EXPECT_EQ(f.conn->error, ERR_RST) << r.name;
    }
    ASSERT_EQ(out.size(), r.acks) << r.name;
    for (const auto& a : out) {
      EXPECT_EQ(a.flags, kAck) << r.name;
      // The challenge ACK repeats the current state: the offending segment moved neither side's
      // sequence number, not even the SYN, which would normally count as one.
      EXPECT_EQ(a.ack, f.peer_seq) << r.name;
      EXPECT_EQ(a.seq, f.stack_seq) << r.name;
    }
  }
}

TEST(StackTcpRfc5961Test, ChallengeAcksAreThrottledPerConnection) {
  ScriptedStack stack;
  Flow a = Open(stack);
  Flow b = Open(stack, MssOption(1460), 50001);
  // Offsets 10 to 20 are all inside the window but never 0, since an exact reset would end the
  // connection. Eleven resets bring ten answers; the eleventh is met with silence.
  for (int i = 0; i < 11; ++i) a.Send(kRst, {}, 10 + i);
  EXPECT_EQ(stack.TcpOutput().size(), 10u);
  b.Send(kRst, {}, 10);  // another connection has its own allowance
  EXPECT_EQ(stack.TcpOutput().size(), 1u);
  stack.Ticks(2);  // the next slow tick
  a.Send(kRst, {}, 10);
  EXPECT_EQ(stack.TcpOutput().size(), 1u);
  EXPECT_FALSE(a.conn->gone);
}

TEST(StackTcpTimeWaitTest, TheFourRules) {
  ScriptedStack stack;
  Flow f = Open(stack);
  f.Send(kAck | kFin);
  ASSERT_TRUE(f.conn->fin);
  // Drains the ACK of the peer's FIN, so that the next read holds only the stack's own FIN.
  stack.Output();
  ASSERT_EQ(tcp_close(f.conn->pcb), ERR_OK);  // CLOSE_WAIT -> LAST_ACK, FIN sent
  auto fin = stack.TcpOutput();
  ASSERT_EQ(fin.size(), 1u);
  ASSERT_TRUE(fin[0].flags & kFin);
  // Rather a peer that closed first: a fresh flow to TIME_WAIT.
  Flow g = Open(stack, MssOption(1460), 50002);
  ASSERT_EQ(tcp_close(g.conn->pcb), ERR_OK);
  auto gfin = stack.TcpOutput();
  ASSERT_EQ(gfin.size(), 1u);
  // Acknowledging stack_seq + 1 covers the stack's FIN. With the peer's FIN in the same segment,
  // the connection goes straight to TIME_WAIT.
  g.Send(kAck | kFin, {}, 0, 65535, g.stack_seq + 1);
  ASSERT_NE(stack_state().tcp_tw_pcbs, nullptr);
  tcp_pcb* tw = stack_state().tcp_tw_pcbs;
  stack.Output();
  // 1: a reset is ignored.
  g.Send(kRst, {}, 1);
  // The peer's FIN used up peer_seq, so offset 1 is the next expected number. The same exact reset
  // would have ended an ESTABLISHED connection.
  EXPECT_EQ(stack_state().tcp_tw_pcbs, tw);
  EXPECT_TRUE(stack.Output().empty());
  // 2: an in-window SYN gets a reset.
  g.Send(kSyn, {}, 1);
  auto rst = stack.TcpOutput();
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_TRUE(rst[0].flags & kRst);
  // 3 and 4: a FIN restarts the time and is acknowledged.
  stack.Ticks(200);
  stack.Output();  // the other flow's FIN retransmissions
  // The same FIN again, at its old sequence number, as a peer sends it when the last ACK was lost.
  g.Send(kAck | kFin, {}, 0, 65535, g.stack_seq + 1);
  auto acked = stack.TcpOutput();
  ASSERT_EQ(acked.size(), 1u);
  EXPECT_EQ(acked[0].dport, g.sport);
  EXPECT_EQ(acked[0].flags, kAck);
  stack.Ticks(400);  // 200 slow ticks since the FIN: still there
  // The block is now 300 slow ticks old, 100 before the repeated FIN and 200 after. It goes within
  // the next 50, so its lifetime is under 250 and it could not have lasted this long without the
  // restart.
  EXPECT_EQ(stack_state().tcp_tw_pcbs, tw);
  stack.Ticks(100);
  EXPECT_EQ(stack_state().tcp_tw_pcbs, nullptr);
}

// Recomputes the hash part of an initial sequence number independently of the stack: HMAC-SHA256
// over 12 bytes, namely local address, local port, remote address and remote port, all in network
// order. The order of the fields matters, as swapping the two ends gives a different hash.
uint32_t ExpectedHash(const uint8_t secret[16], uint32_t local, uint16_t lport, uint32_t remote,
                      uint16_t rport) {
  uint8_t msg[12];
  const uint32_t l = htonl(local), r = htonl(remote);
  const uint16_t lp = htons(lport), rp = htons(rport);
  std::memcpy(msg, &l, 4);
  std::memcpy(msg + 4, &lp, 2);
  std::memcpy(msg + 6, &r, 4);
  std::memcpy(msg + 10, &rp, 2);
  uint8_t mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), secret, 16, msg, 12, mac, &len);
  // The first four bytes of the MAC, read big-endian. The first is widened before the shift
  // because a byte of 128 or more shifted left by 24 does not fit a signed int; the smaller shifts
  // do fit.
  return static_cast<uint32_t>(mac[0]) << 24 | mac[1] << 16 | mac[2] << 8 | mac[3];
}

TEST(StackTcpIsnTest, KeyedHashPlusFourMicrosecondClock) {
  // Has to equal the key the stack under test uses, or the expected hash cannot match.
  const uint8_t secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ScriptedStack stack;
  stack.Input(BuildTcp({.src = kDev, .dst = kDst, .sport = 50000, .dport = 443, .seq = 7,
                        .flags = kSyn}));
  const uint32_t first = stack.TcpOutput().at(0).seq;
  EXPECT_EQ(first, 6510u + ExpectedHash(secret, kDst, 443, kDev, 50000));
  // Ends the half-open connection with a reset at the exact expected number, 7 + 1 = 8, so that
  // the same ports can open a new one.
  stack.Input(BuildTcp({.src = kDev, .dst = kDst, .sport = 50000, .dport = 443, .seq = 8,
                        .ack = first + 1, .flags = kRst | kAck}));
  stack.AdvanceMs(1000);
  stack.Input(BuildTcp({.src = kDev, .dst = kDst, .sport = 50000, .dport = 443, .seq = 9000,
                        .flags = kSyn}));
  // Same addresses and ports mean the same hash, so it cancels and only the clock is left:
  // 1,000,000 microseconds / 4 = 250000. The unsigned subtraction stays right even if the sum has
  // wrapped.
  EXPECT_EQ(stack.TcpOutput().at(0).seq - first, 250000u);
}

TEST(StackTcpDataTest, DelayedAckInOrderDeliveryAndOutOfOrder) {
  ScriptedStack stack;
  Flow f = Open(stack);
  f.Send(kAck | kPsh, Bytes(100, 'a'));
  EXPECT_TRUE(stack.Output().empty());  // delayed
  stack.Ticks(1);
  auto ack = stack.TcpOutput();
  ASSERT_EQ(ack.size(), 1u);
  // Send left peer_seq at the start of the segment, so its 100 bytes are added here and the flow
  // is advanced afterwards.
  EXPECT_EQ(ack[0].ack, f.peer_seq + 100);
  f.peer_seq += 100;
  f.Send(kAck, Bytes(1460, 'b'));
  f.peer_seq += 1460;
  EXPECT_TRUE(stack.Output().empty());
  f.Send(kAck, Bytes(1460, 'c'));
  f.peer_seq += 1460;
  ack = stack.TcpOutput();  // the second at once
  // One ACK covers both segments: the first full segment was held back and the second released it.
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].ack, f.peer_seq);

  // Segments 2 to 5 before 1: each answered at once with a duplicate ACK.
  const uint32_t base = f.peer_seq;
  for (int i = 1; i <= 4; ++i) f.Send(kAck, Bytes(100, static_cast<uint8_t>('0' + i)), 100 * i);
  ack = stack.TcpOutput();
  ASSERT_EQ(ack.size(), 4u);
  for (const auto& a : ack) EXPECT_EQ(a.ack, base);
  EXPECT_EQ(stack_stats().ooseq_queued, 4u);
  // Fills the hole at base. The four queued segments become in-order with it, so a single ACK
  // jumps by 5 * 100 bytes.
  f.Send(kAck, Bytes(100, '0'));
  ack = stack.TcpOutput();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].ack, base + 500);
  Bytes want = Bytes(100, 'a');
  for (char c : {'b', 'c'}) want.insert(want.end(), 1460, static_cast<uint8_t>(c));
  for (int i = 0; i <= 4; ++i) want.insert(want.end(), 100, static_cast<uint8_t>('0' + i));
  EXPECT_EQ(f.conn->received, want);

  // URG: every byte in line, in order.
  f.peer_seq = base + 500;
  // Built by hand because Flow::Send has no urgent pointer.
  stack.Input(BuildTcp({.src = kDev, .dst = kDst, .sport = 50000, .dport = 443, .seq = f.peer_seq,
                        .ack = f.stack_seq, .flags = kAck | kUrg, .urgent = 3,
                        .payload = {'x', 'y', 'z', 'w'}}));
  EXPECT_EQ(Bytes(f.conn->received.end() - 4, f.conn->received.end()), (Bytes{'x', 'y', 'z', 'w'}));
}

TEST(StackTcpDataTest, OutOfOrderCaps) {
  ScriptedStack stack;
  Flow f = Open(stack);
  // Single bytes at offsets 2, 4 ... 200. The gaps keep neighbours from joining up, and since
  // offset 0 is never sent, nothing can be delivered. Of the 100 segments 64 are kept and 36
  // dropped.
  for (int i = 0; i < 100; ++i) f.Send(kAck, {static_cast<uint8_t>(i)}, 2 + 2 * i);
  EXPECT_EQ(f.conn->pcb->ooseq_count, 64u);
  EXPECT_EQ(stack_stats().ooseq_dropped, 36u);
  EXPECT_EQ(stack.TcpOutput().size(), 100u);  // each answered with the duplicate ACK
  // Two full windows: 2 * 65535.
  EXPECT_LE(f.conn->pcb->ooseq_bytes, 131070u);
  // Beyond the window: not kept.
  f.Send(kAck, {1}, 70000);
  EXPECT_EQ(f.conn->pcb->ooseq_count, 64u);
}

// The 20000 bytes exceed the initial congestion window, so the first flight shows its size: three
// segments of 1460 (4380 bytes), or four of 536 (2144 bytes) when the SYN carries no MSS option
// and the default applies.
TEST(StackTcpSendTest, InitialWindowNagleFastRetransmitAndTimeout) {
  struct Row {
    Bytes options;
    size_t first_flight;
    uint16_t mss;
  } rows[] = {{MssOption(1460), 3, 1460}, {{}, 4, 536}};
  for (const Row& r : rows) {
    ScriptedStack stack;
    Flow f = Open(stack, r.options);
    Bytes data(20000, 'd');
    ASSERT_EQ(tcp_write(f.conn->pcb, data.data(), 20000, TCP_WRITE_FLAG_COPY), ERR_OK);
    tcp_output(f.conn->pcb);
    auto flight = stack.TcpOutput();
    ASSERT_EQ(flight.size(), r.first_flight);
    for (const auto& s : flight) EXPECT_EQ(s.payload.size(), r.mss);
    EXPECT_EQ(f.conn->pcb->cwnd, r.first_flight * r.mss);
    // Three duplicate ACKs: the first segment again at once.
    for (int i = 0; i < 3; ++i) f.Send(kAck);
    auto again = stack.TcpOutput();
    ASSERT_FALSE(again.empty());
    // The clock has not moved since the flight, so this is fast retransmit and not a timeout. More
    // segments may follow it; only the first is pinned down.
    EXPECT_EQ(again[0].seq, f.stack_seq);
    EXPECT_EQ(stack_stats().tcp_rexmit, 1u);
  }
}

TEST(StackTcpSendTest, TimeoutWindowRtoBackoffAndRemovalAfterTwelve) {
  ScriptedStack stack;
  Flow f = Open(stack);
  Bytes one(100, 'x');
  ASSERT_EQ(tcp_write(f.conn->pcb, one.data(), 100, TCP_WRITE_FLAG_COPY), ERR_OK);
  tcp_output(f.conn->pcb);
  ASSERT_EQ(stack.TcpOutput().size(), 1u);
  stack.Ticks(2);  // one slow tick of RTT
  f.Send(kAck, {}, 0, 65535, f.stack_seq + 100);
  f.stack_seq += 100;
  EXPECT_EQ(f.conn->pcb->rto, 2);  // RFC 6298 2.4's one second

  // Nagle: a second small write waits while the first is unacknowledged.
  ASSERT_EQ(tcp_write(f.conn->pcb, one.data(), 100, TCP_WRITE_FLAG_COPY), ERR_OK);
  tcp_output(f.conn->pcb);
  ASSERT_EQ(stack.TcpOutput().size(), 1u);
  ASSERT_EQ(tcp_write(f.conn->pcb, one.data(), 10, TCP_WRITE_FLAG_COPY), ERR_OK);
  tcp_output(f.conn->pcb);
  EXPECT_TRUE(stack.Output().empty());

  // Saved before the first loss, because the timeout lowers cwnd and the expected threshold
  // derives from the earlier value.
  const uint32_t cwnd = f.conn->pcb->cwnd, wnd = f.conn->pcb->snd_wnd;
  // No acknowledgement from now on: count slow ticks to each retransmission.
  std::vector<int> gaps;
  int since = 0;
  // The bound only stops a runaway loop: the twelve expected gaps add up to 846 slow ticks.
  while (!f.conn->gone && since < 2000) {
    stack.Ticks(2);
    ++since;
    for (const auto& s : stack.TcpOutput()) {
      // Counts only the oldest unacknowledged data, which starts at stack_seq.
      if (s.seq == f.stack_seq && !s.payload.empty()) {
        // Checked at the first timeout alone; after it cwnd is one segment and the saved values no
        // longer describe the connection. The floor of 2920 is two segments of 1460.
        if (gaps.empty()) {
          // The loss window and threshold of RFC 5681 3.1.
          EXPECT_EQ(f.conn->pcb->cwnd, 1460u);
          EXPECT_EQ(f.conn->pcb->ssthresh, std::max<uint32_t>(std::min(cwnd, wnd) / 2, 2920));
        }
        gaps.push_back(since);
        since = 0;
      }
    }
  }
  ASSERT_TRUE(f.conn->gone);
  EXPECT_EQ(f.conn->error, ERR_ABRT);
  ASSERT_EQ(gaps.size(), 12u);
  // RTO 2 backed off by 1, 2, 3 ... 7 shifts, capped at 120 slow ticks.
  const int want[12] = {2, 4, 8, 16, 32, 64, 120, 120, 120, 120, 120, 120};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(gaps[i], want[i]) << i;
  // The connection record outlives its control block, and its pointer is cleared so that no one
  // follows it to the freed block.
  EXPECT_EQ(f.conn->pcb, nullptr);
}

TEST(StackTcpSendTest, ZeroWindowProbes) {
  ScriptedStack stack;
  Flow f = Open(stack);
  f.Send(kAck, {}, 0, 0);  // the peer's window closes
  Bytes data(10, 'p');
  ASSERT_EQ(tcp_write(f.conn->pcb, data.data(), 10, TCP_WRITE_FLAG_COPY), ERR_OK);
  tcp_output(f.conn->pcb);
  EXPECT_TRUE(stack.Output().empty());
  std::vector<int> at;
  // The seventh probe comes at tick 309 and an eighth would be due at 429, so 420 ticks take in
  // exactly seven.
  for (int tick = 1; tick <= 420; ++tick) {
    stack.Ticks(2);
    for (const auto& s : stack.TcpOutput())
      if (s.payload.size() == 1) at.push_back(tick);
  }
  // Intervals of 3, 6, 12, 24, 48, 96 and then 120 slow ticks.
  EXPECT_EQ(at, (std::vector<int>{3, 9, 21, 45, 93, 189, 309}));
}

TEST(StackTcpCapTest, ControlBlocksAndSynRcvd) {
  ScriptedStack stack;
  // 1,024 half-open connections; the next SYN is dropped.
  for (uint16_t i = 0; i < 1025; ++i)
    stack.Input(BuildTcp({.src = kDev, .dst = kDst, .sport = static_cast<uint16_t>(1000 + i),
                          .dport = 443, .seq = 5, .flags = kSyn}));
  // One SYN-ACK for each accepted SYN and nothing at all for the 1025th, not even a reset.
  EXPECT_EQ(stack.Output().size(), 1024u);
  EXPECT_EQ(stack_state().tcp_synrcvd_count, 1024u);
  EXPECT_EQ(stack_stats().synrcvd_cap_drops, 1u);
}

TEST(StackTcpCapTest, TheBlockCapTakesATimeWaitPlaceAndNeverAnEstablishedFlow) {
  ScriptedStack stack;
  std::vector<Flow> flows;
  for (uint32_t i = 0; i < 16384; ++i) {
    flows.push_back(Open(stack, MssOption(1460), static_cast<uint16_t>(1024 + i)));
    // Empties the output after every handshake, so that the later checks see only the answer to
    // the extra SYN.
    stack.Output();
  }
  EXPECT_EQ(stack_state().tcp_pcb_count, 16384u);
  // No TIME_WAIT block: the SYN is dropped, every flow stays.
  stack.Input(BuildTcp({.src = kDev, .dst = Addr("198.51.100.1"), .sport = 7, .dport = 443,
                        .seq = 5, .flags = kSyn}));
  EXPECT_TRUE(stack.Output().empty());
  EXPECT_EQ(stack_stats().pcb_cap_drops, 1u);
  for (const Flow& f : flows) ASSERT_FALSE(f.conn->gone);
  // One flow to TIME_WAIT; the next SYN takes its place.
  Flow& f = flows[0];
  ASSERT_EQ(tcp_close(f.conn->pcb), ERR_OK);
  // The peer's FIN together with the ACK of the stack's FIN moves the flow to TIME_WAIT, where it
  // still counts towards the cap.
  f.Send(kAck | kFin, {}, 0, 65535, f.stack_seq + 1);
  ASSERT_NE(stack_state().tcp_tw_pcbs, nullptr);
  stack.Output();
  stack.Input(BuildTcp({.src = kDev, .dst = Addr("198.51.100.1"), .sport = 7, .dport = 443,
                        .seq = 5, .flags = kSyn}));
  EXPECT_EQ(stack.TcpOutput().size(), 1u);
  EXPECT_EQ(stack_state().tcp_tw_pcbs, nullptr);
  // One block freed and one added: the total stays at the cap.
  EXPECT_EQ(stack_state().tcp_pcb_count, 16384u);
}

TEST(StackTcpCapTest, OutOfOrderDataOfManyConnectionsStaysUnderTheStackWideCap) {
  ScriptedStack stack;
  for (uint32_t i = 0; i < 10000; ++i) {
    Flow f = Open(stack, MssOption(1460), static_cast<uint16_t>(2000 + i));
    // Offset 5000 leaves a hole, so the data must be queued. 10000 connections of 1000 bytes each
    // ask for 10,000,000 bytes against a cap of 8,388,608, though each one is far below its own
    // limit.
    f.Send(kAck, Bytes(1000, 'o'), 5000);
    stack.Output();
  }
  EXPECT_LE(stack_state().ooseq_total_bytes, size_t{8} << 20);
  EXPECT_GT(stack_stats().ooseq_dropped, 0u);
  EXPECT_GT(stack_stats().ooseq_queued, 5000u);
}

// Slow ticks until no active connection is left (at most |limit|).
int SlowTicksUntilGone(ScriptedStack& stack, int limit) {
  int ticks = 0;
  // Tested before each tick, so an empty list gives 0 and a connection that stays gives |limit|.
  // Blocks in TIME_WAIT sit on another list and count as gone.
  while (stack_state().tcp_active_pcbs && ticks < limit) {
    stack.Ticks(2);
    ++ticks;
  }
  return ticks;
}

TEST(StackTcpTimerTest, StateTimeouts) {
  struct Row {
    const char* name;
    // A plain function pointer, so the setup lambdas cannot capture anything.
    void (*setup)(ScriptedStack& stack);
    int min_ticks, max_ticks;
  } rows[] = {
      // SYN-ACK retransmissions do not renew SYN_RCVD's 40 slow ticks.
      {"SYN_RCVD",
       [](ScriptedStack& stack) {
         stack.Input(BuildTcp({.src = kDev, .dst = kDst, .sport = 9, .dport = 443, .seq = 5,
                               .flags = kSyn}));
       },
       41, 41},
      {"FIN_WAIT_2",
       [](ScriptedStack& stack) {
         Flow f = Open(stack);
         ASSERT_EQ(tcp_close(f.conn->pcb), ERR_OK);
         // Acknowledges the stack's FIN without sending one, which leaves the connection waiting
         // in FIN_WAIT_2.
         f.Send(kAck, {}, 0, 65535, f.stack_seq + 1);
         ASSERT_EQ(stack_state().tcp_active_pcbs->state, FIN_WAIT_2);
       },
       41, 41},
      // Its FIN's retransmissions back off long past the 240 ticks.
      {"LAST_ACK",
       [](ScriptedStack& stack) {
         Flow f = Open(stack);
         f.Send(kAck | kFin);
         ASSERT_EQ(tcp_close(f.conn->pcb), ERR_OK);
         ASSERT_EQ(stack_state().tcp_active_pcbs->state, LAST_ACK);
       },
       241, 241},
  };
  for (const Row& r : rows) {
    ScriptedStack stack;
    r.setup(stack);
    // A block goes on the first slow tick past its limit: 41 for a limit of 40, 241 for 240. The
    // bound of 400 lies beyond both.
    const int ticks = SlowTicksUntilGone(stack, 400);
    EXPECT_GE(ticks, r.min_ticks) << r.name;
    EXPECT_LE(ticks, r.max_ticks) << r.name;
    EXPECT_EQ(stack_state().tcp_synrcvd_count, 0u) << r.name;
  }
}

TEST(StackTcpSendTest, RetransmittedSynAckStartsWithOneSegment) {
  ScriptedStack stack;
  stack.Input(BuildTcp({.src = kDev, .dst = kDst, .sport = 50000, .dport = 443, .seq = 1,
                        .flags = kSyn, .options = MssOption(1460)}));
  const uint32_t isn = stack.TcpOutput().at(0).seq;
  stack.Ticks(12);  // past the 3 s initial RTO: the SYN-ACK again
  auto again = stack.TcpOutput();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].flags, kSyn | kAck);
  stack.Input(BuildTcp({.src = kDev, .dst = kDst, .sport = 50000, .dport = 443, .seq = 2,
                        .ack = isn + 1, .flags = kAck}));
  ASSERT_EQ(stack.conns.size(), 1u);
  // A SYN-ACK that had to be sent again counts as a loss, so the connection starts with one
  // segment where an undisturbed one starts with three.
  EXPECT_EQ(stack.conns[0]->pcb->cwnd, 1460u);
}

TEST(StackTcpCloseTest, ResetForUnreadDataFinOtherwiseAndFullBuffer) {
  // Unread bytes: a reset, and ESTABLISHED goes to TIME_WAIT; all read: a FIN.
  for (bool unread : {true, false}) {
    ScriptedStack stack;
    // With auto_recved off, the ten bytes stay counted as unread when the close comes.
    stack.auto_recved = !unread;
    Flow f = Open(stack);
    f.Send(kAck, Bytes(10, 'u'));
    stack.Output();
    ASSERT_EQ(tcp_close(f.conn->pcb), ERR_OK);
    auto out = stack.TcpOutput();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ((out[0].flags & kRst) != 0, unread);
    EXPECT_EQ((out[0].flags & kFin) != 0, !unread);
    EXPECT_EQ(stack_state().tcp_tw_pcbs != nullptr, unread);
  }
  {
    ScriptedStack stack;
    Flow f = Open(stack);
    f.Send(kAck, {}, 0, 0);  // nothing leaves: the buffer stays full
    Bytes data(65535, 'f');
    ASSERT_EQ(tcp_write(f.conn->pcb, data.data(), 65535, TCP_WRITE_FLAG_COPY), ERR_OK);
    EXPECT_EQ(tcp_sndbuf(f.conn->pcb), 0u);
    // With no room left the FIN cannot be queued, so the close fails and must change nothing: the
    // connection stays ESTABLISHED and still receives, and the caller can close it again later.
    EXPECT_EQ(tcp_close(f.conn->pcb), ERR_MEM);
    EXPECT_EQ(f.conn->pcb->state, ESTABLISHED);
    EXPECT_FALSE(f.conn->pcb->flags & TF_RXCLOSED);
  }
}

}  // namespace
