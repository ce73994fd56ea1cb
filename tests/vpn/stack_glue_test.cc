// The module interface, the protocol object and the flow and UDP sockets,
// with a recording writer and delegates, on the injected clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/message_loop.h"
#include "base/thread.h"
#include "base/waitable_event.h"
#include "engine/log_capture.h"
#include "engine/registered_parameters.h"
#include "vpn/flow_session.h"
#include "vpn/stack/stack_module_interface.h"
#include "vpn/stack/stack_ts_tcp_socket.h"
#include "vpn/stack/stack_udp_socket.h"
#include "vpn/tcpip/core/stack_state.h"
#include "vpn/tcpip/core/tcp.h"
#include "vpn/tcpip/core/timeouts.h"
#include "vpn/tcpip/port/sys_arch.h"
#include "vpn/tcpip_packet.h"
#include "vpn/vpn_data.h"

namespace {

using namespace tcpip_test;
using net::tcpip::stack_state;

// Drives the stack module, its TCP flow sockets and its UDP sockets as a device would, with
// hand-built IP packets on one side and recorded delegate calls on the other. TCP packets enter by
// ProcessPacketIn, which queues them; a task on the message loop drains the queue into the stack,
// and the answers land in the writer. Where test and stack share a thread, running the loop until
// idle completes each step before the next. The stack's state is process-wide, so it is reset
// before each case. The last case spreads the work over real threads.
uint64_t g_now_us = 0;
uint64_t Now() { return g_now_us; }

std::shared_ptr<net::VpnData> Data(const Bytes& b) {
  return std::make_shared<net::VpnData>(b.data(), static_cast<uint32_t>(b.size()), true);
}

class Writer : public net::VpnPacketOutputIf {
 public:
  void OutputIpPacket(std::shared_ptr<net::VpnData> packet) override {
    packets.emplace_back(packet->data(), packet->data() + packet->length());
    if (on_output) on_output();
  }
  // Empties the list as it parses, so each call covers what was sent since the last one. Packets
  // that are not TCP are left out of the result without notice.
  std::vector<ParsedTcp> Tcp() {
    std::vector<ParsedTcp> out;
    for (const Bytes& b : packets)
      if (auto t = ParseTcp(b)) out.push_back(*t);
    packets.clear();
    return out;
  }
  std::vector<Bytes> packets;
  std::function<void()> on_output;
};

// Records the six calls; holds its socket as the tunnel's socket would.
class Recorder : public net::TSTCPSocketDelegate {
 public:
  explicit Recorder(std::shared_ptr<net::TSTCPSocket> s) : socket(std::move(s)) {
    socket->set_delegate(this);
  }
  void localDidClose(net::TSTCPSocket*) override { calls.push_back("localDidClose"); }
  void socketDidReset(net::TSTCPSocket*) override { calls.push_back("socketDidReset"); }
  void socketDidAbort(net::TSTCPSocket*) override { calls.push_back("socketDidAbort"); }
  void socketDidClose(net::TSTCPSocket*) override { calls.push_back("socketDidClose"); }
  void didReadData(std::shared_ptr<net::VpnData> d, net::TSTCPSocket*) override {
    read.insert(read.end(), d->data(), d->data() + d->length());
  }
  void didWriteData(uint32_t n, net::TSTCPSocket*) override { written += n; }

  std::shared_ptr<net::TSTCPSocket> socket;
  std::vector<std::string> calls;
  Bytes read;
  uint64_t written = 0;
};

class UdpRecorder : public net::StackUdpSocketDelegate {
 public:
  void ReadStackSocket(int32_t id, std::shared_ptr<net::VpnData> data, const std::string& src,
                       uint16_t port) override {
    heard.push_back({id, std::string(data->data(), data->data() + data->length()), src, port});
  }
  struct Entry {
    int32_t id;
    std::string text;
    std::string src;
    uint16_t port;
  };
  std::vector<Entry> heard;
};

const uint32_t kDev = Addr("10.8.0.2");
const uint32_t kDst = Addr("203.0.113.5");

class StackGlueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::tcpip::stack_reset_for_testing();
    g_now_us = 5000000;
    net::tcpip::sys_set_clock_for_testing(Now);
    const uint8_t secret[16] = {};
    module.SetWriter(&writer);
    module.SetFlowSocketMaker([this](const std::shared_ptr<net::TSTCPSocket>& s) {
      // An empty delegate is how the maker declines a flow; the module then resets the connection.
      if (refuse) return std::shared_ptr<net::TSTCPSocketDelegate>();
      auto r = std::make_shared<Recorder>(s);
      recorders.push_back(r);
      return std::shared_ptr<net::TSTCPSocketDelegate>(r);
    });
    module.Start(&loop, nullptr);
    net::tcpip::tcp_set_iss_secret_for_testing(secret);
    loop.RunUntilIdle();
  }
  void TearDown() override {
    // The sockets close while the module and the loop still exist, and the loop then runs what the
    // closing posted. The clock goes back last, as these tasks may read it.
    recorders.clear();
    loop.RunUntilIdle();
    net::tcpip::sys_set_clock_for_testing(nullptr);
  }

  void In(const Bytes& packet) {
    // Handing in only queues the packet; the loop has to run before the stack sees it and the
    // writer holds its answer.
    module.ProcessPacketIn(Data(packet));
    loop.RunUntilIdle();
  }
  // Advances the clock by one tick and runs the module's timer task.
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      g_now_us += 250000;
      module.OnStackTimer();
      loop.RunUntilIdle();
    }
  }

  struct Peer {
    uint16_t sport;
    uint32_t seq;  // next to send
    uint32_t ack;  // next expected from the stack
  };
  // Plays the device's side of the handshake. The SYN goes out at 100 and takes one number, so the
  // next byte is 101; the stack's own SYN takes one as well. The writer must hold no older TCP
  // packets, or the count of one SYN-ACK fails.
  Peer Connect(uint16_t sport) {
    In(BuildTcp({.src = kDev, .dst = kDst, .sport = sport, .dport = 443, .seq = 100,
                 .flags = kSyn, .options = MssOption(1460)}));
    auto sa = writer.Tcp();
    EXPECT_EQ(sa.size(), 1u);
    Peer p{sport, 101, sa.empty() ? 0 : sa[0].seq + 1};
    Send(p, kAck);
    return p;
  }
  void Send(Peer& p, uint8_t flags, const Bytes& payload = {}) {
    In(BuildTcp({.src = kDev, .dst = kDst, .sport = p.sport, .dport = 443, .seq = p.seq,
                 .ack = p.ack, .flags = flags, .payload = payload}));
    // Payload bytes each take a sequence number and a SYN or FIN takes one more: 100 bytes with a
    // FIN move seq by 101, a bare ACK or RST by 0.
    p.seq += static_cast<uint32_t>(payload.size()) + ((flags & (kSyn | kFin)) ? 1 : 0);
  }
  // Acknowledges everything the stack sent; returns the data bytes.
  Bytes AckAll(Peer& p) {
    Bytes got;
    for (const auto& t : writer.Tcp()) {
      if (t.dport != p.sport) continue;
      // Only the segment that continues the stream is taken, so a retransmission of bytes already
      // counted adds nothing. The FIN's number is acknowledged too.
      if (t.seq == p.ack) {
        got.insert(got.end(), t.payload.begin(), t.payload.end());
        p.ack += static_cast<uint32_t>(t.payload.size()) + ((t.flags & kFin) ? 1 : 0);
      }
    }
    Send(p, kAck);
    return got;
  }

  // Members are destroyed from the last to the first: recorders with their sockets, then the
  // module, then the writer and loop it was given. Reordering these lines could leave the module
  // with dead pointers.
  base::MessageLoop loop;
  Writer writer;
  net::StackModuleInterface module;
  std::vector<std::shared_ptr<Recorder>> recorders;
  bool refuse = false;
};

// Three connections end in three different ways: closed from both sides, reset by the device, and
// given up after unanswered retransmissions. The ids follow the order of acceptance, so recorder i
// holds id i + 1.
TEST_F(StackGlueTest, IdsCountFromOneAndTheDelegatesCalls) {
  Peer a = Connect(40001);
  Peer b = Connect(40002);
  Peer c = Connect(40003);
  ASSERT_EQ(recorders.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(std::static_pointer_cast<net::StackTSTCPSocket>(recorders[i]->socket)->id(), i + 1);
  EXPECT_EQ(recorders[0]->socket->destinationHost(), "203.0.113.5");
  EXPECT_EQ(recorders[0]->socket->sourcePort(), 40001);

  // a: the device's FIN, and data still flows to the device until close.
  Send(a, kAck | kFin);
  EXPECT_EQ(recorders[0]->calls, (std::vector<std::string>{"localDidClose"}));
  recorders[0]->socket->writeData(Data(Bytes(10, 'z')));
  EXPECT_EQ(AckAll(a), Bytes(10, 'z'));
  recorders[0]->socket->close();
  EXPECT_EQ(recorders[0]->calls.back(), "socketDidClose");
  recorders[0]->socket->writeData(Data(Bytes(10, 'q')));  // dropped
  auto after = writer.Tcp();
  for (const auto& t : after) EXPECT_TRUE(t.payload.empty());

  // b: the device resets.
  Send(b, kRst);
  EXPECT_EQ(recorders[1]->calls, (std::vector<std::string>{"socketDidReset"}));
  EXPECT_FALSE(recorders[1]->socket->isOpen());

  // c: twelve retransmissions without an answer.
  recorders[2]->socket->writeData(Data(Bytes(100, 'r')));
  for (int i = 0; i < 2 * 1000 && recorders[2]->calls.empty(); ++i) Tick();
  EXPECT_EQ(recorders[2]->calls, (std::vector<std::string>{"socketDidAbort"}));
  (void)c;
}

TEST_F(StackGlueTest, LargeWritesArriveInOrderFirstWritePartial) {
  Peer p = Connect(40010);
  auto socket = std::static_pointer_cast<net::StackTSTCPSocket>(recorders[0]->socket);
  Bytes all(1000, 'h');
  socket->writeData(Data(all));
  Bytes big(200000);
  // The pattern repeats every 256 bytes, so a lost or swapped piece shows unless its length is a
  // multiple of 256, which 65,535 is not.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13 + 1);
  socket->writeData(Data(big));
  // 65,535, 65,535, 65,535 and 3,395 bytes; the first went in partly.
  EXPECT_EQ(socket->pending_buffers(), 4u);
  // The send buffer holds 65,535 bytes and the first write took 1,000, so 64,535 of the large
  // write fit at once and 135,465 wait.
  EXPECT_EQ(socket->pending_bytes(), 200000u - (65535u - 1000u));
  all.insert(all.end(), big.begin(), big.end());
  Bytes got;
  for (int round = 0; round < 1000 && got.size() < all.size(); ++round) {
    Bytes more = AckAll(p);
    got.insert(got.end(), more.begin(), more.end());
    if (more.empty()) Tick();
  }
  EXPECT_EQ(got, all);
  EXPECT_EQ(recorders[0]->written, all.size());
}

TEST_F(StackGlueTest, WindowOpensOnlyThroughUpdateRxWindow) {
  Peer p = Connect(40020);
  Send(p, kAck | kPsh, Bytes(3000, 'w'));
  EXPECT_EQ(recorders[0]->read, Bytes(3000, 'w'));
  auto* pcb = std::static_pointer_cast<net::StackTSTCPSocket>(recorders[0]->socket)->pcb();
  // Receiving takes 3,000 off the window, leaving 62,535, and delivery to the delegate does not
  // give it back. This lets the tunnel hold the device back until it has passed the data on.
  EXPECT_EQ(pcb->rcv_wnd, 65535u - 3000u);
  recorders[0]->socket->updateRxWindow(3000);
  EXPECT_EQ(pcb->rcv_wnd, 65535u);
}

TEST_F(StackGlueTest, DestroyingAnOpenSocketLeavesNoCallback) {
  Peer p = Connect(40030);
  writer.Tcp();
  recorders.clear();  // the socket goes with its connection open
  loop.RunUntilIdle();
  // Closed as close() closes: a FIN, and the block no longer points at it.
  auto fin = writer.Tcp();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_TRUE(fin[0].flags & kFin);
  // The connection can outlive its socket while it finishes closing, so its callback argument must
  // be null; the packets that follow reach it in that state.
  for (auto* pcb = stack_state().tcp_active_pcbs; pcb; pcb = pcb->next)
    EXPECT_EQ(pcb->callback_arg, nullptr);
  Send(p, kAck | kPsh, Bytes(100, 'x'));  // ASan: nothing calls freed memory
  Send(p, kAck | kFin);
  Tick(4);
}

// The maker is asked when the handshake completes, so the SYN is still answered normally and the
// refusal comes as a reset to the ACK.
TEST_F(StackGlueTest, NoFlowSocketMakerRefusesWithAReset) {
  oxa_test::LogCapture logs;
  refuse = true;
  In(BuildTcp({.src = kDev, .dst = kDst, .sport = 40040, .dport = 443, .seq = 100,
               .flags = kSyn}));
  auto sa = writer.Tcp();
  ASSERT_EQ(sa.size(), 1u);
  In(BuildTcp({.src = kDev, .dst = kDst, .sport = 40040, .dport = 443, .seq = 101,
               .ack = sa[0].seq + 1, .flags = kAck}));
  auto rst = writer.Tcp();
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_TRUE(rst[0].flags & kRst);
  EXPECT_EQ(logs.Count("stack_tcp_implement no flow socket maker, connection refused"), 1);
}

TEST_F(StackGlueTest, RefusedHeadPacketIsOfferedAgainAtTheNextTick) {
  // One failed allocation makes the stack refuse the SYN, which then stays queued. No other packet
  // arrives, so the retry and the SYN-ACK come from the tick alone.
  net::tcpip::stack_fail_allocs_for_testing(1);
  In(BuildTcp({.src = kDev, .dst = kDst, .sport = 40050, .dport = 443, .seq = 1,
               .flags = kSyn}));
  EXPECT_TRUE(writer.packets.empty());
  EXPECT_EQ(module.pending_packets(), 1u);
  Tick();
  EXPECT_EQ(module.pending_packets(), 0u);
  EXPECT_EQ(writer.Tcp().size(), 1u);
}

// Drain runs so far, by the debug line each run starts with (the refusal
// line names the function too, but nothing is refused here).
int DrainRuns() {
  // The comparison is on the end of the message, so any prefix the log puts before the line does
  // not matter.
  const std::string line = "StackModuleInterface::WritePacket";
  int runs = 0;
  for (const std::string& m : oxa_test::LogCapture::Messages())
    if (m.size() >= line.size() && m.compare(m.size() - line.size(), line.size(), line) == 0)
      ++runs;
  return runs;
}

// Every answer notes how many drains had started when it left. All ones therefore mean that a
// single drain handled the whole burst and also the packets added while it was running.
TEST_F(StackGlueTest, OneDrainHandsInABurstAndWhatJoinsIt) {
  struct Row {
    const char* name;
    int burst;   // handed in before the loop runs, so while a drain is posted
    int joined;  // handed in by a reader inside that drain, after its first packet
  } rows[] = {{"burst", 5, 0}, {"joined mid-drain", 1, 2}};
  const bool debug_was_on = oxa::channel::vpn_Debug().IsEnabled();
  // DrainRuns counts debug lines, which need this channel to be on; the old setting comes back at
  // the end.
  oxa::channel::vpn_Debug().set_enabled(1);
  uint16_t port = 41000;
  // Each SYN takes a new source port; a repeated one would belong to the same connection attempt
  // and not start a new one.
  auto syn = [&] {
    return Data(BuildTcp({.src = kDev, .dst = kDst, .sport = port++, .dport = 443, .seq = 1,
                          .flags = kSyn}));
  };
  for (const Row& r : rows) {
    oxa_test::LogCapture logs;
    std::vector<int> run_of_answer;  // the drain run each SYN-ACK left in
    writer.on_output = [&] { run_of_answer.push_back(DrainRuns()); };
    int joining = r.joined;
    module.SetDrainStepHookForTesting([&] {
      for (; joining > 0; --joining) module.ProcessPacketIn(syn());
    });
    for (int i = 0; i < r.burst; ++i) module.ProcessPacketIn(syn());
    loop.RunUntilIdle();
    // Both hooks refer to locals of this loop pass and must be gone before these are.
    module.SetDrainStepHookForTesting(nullptr);
    writer.on_output = nullptr;

    EXPECT_EQ(run_of_answer, std::vector<int>(r.burst + r.joined, 1)) << r.name;
    int syn_acks = 0;
    for (const auto& t : writer.Tcp()) syn_acks += (t.flags & (kSyn | kAck)) == (kSyn | kAck);
    EXPECT_EQ(syn_acks, r.burst + r.joined) << r.name;
    EXPECT_EQ(module.pending_packets(), 0u) << r.name;
    // A reader that joins a running drain finds the flag already cleared and
    // posts one more, which finds the list empty; a burst posts only one.
    if (r.joined == 0) {
      EXPECT_EQ(DrainRuns(), 1) << r.name;
    }
  }
  oxa::channel::vpn_Debug().set_enabled(debug_was_on ? 1 : 0);
}

TEST_F(StackGlueTest, SecondStartAddsNoListenerAndTicksRunTheTcpTimer) {
  module.Start(&loop, nullptr);
  loop.RunUntilIdle();
  int listeners = 0;
  for (auto* l = stack_state().tcp_listen_pcbs; l; l = l->next) ++listeners;
  EXPECT_EQ(listeners, 1);

  Connect(40060);  // a connection keeps the TCP timer going
  // The timer counts whole intervals of 250 ms: 275 gives one run, 510 two, 249 none. Each row
  // begins with a re-base, which drops the remainder; were the 10 ms left over from 510 carried
  // on, 249 would give a run.
  struct Row {
    uint64_t ms;
    int runs;
  } rows[] = {{275, 1}, {510, 2}, {249, 0}, {250, 1}};
  for (const Row& r : rows) {
    module.OnStackTimer();  // re-base
    const uint8_t before = stack_state().tcp_timer;
    g_now_us += r.ms * 1000;
    module.OnStackTimer();
    // The cast keeps the difference right when the 8-bit counter wraps: from 255 to 0 is 1.
    EXPECT_EQ(static_cast<uint8_t>(stack_state().tcp_timer - before), r.runs) << r.ms;
  }
}

// 1,400 bytes and the UDP header make 1,408. A 576-byte packet less its 20-byte IP header has room
// for 556, cut to 552 because fragment offsets count in units of 8, so the pieces are 552, 552 and
// 304.
TEST(StackModuleTest, MtuSetBeforeStartFragmentsLargeAnswers) {
  net::tcpip::stack_reset_for_testing();
  base::MessageLoop loop;
  Writer writer;
  net::StackModuleInterface module;
  module.SetWriter(&writer);
  module.SetMtu(576);
  module.Start(&loop, nullptr);
  loop.RunUntilIdle();
  UdpRecorder rec;
  const net::FlowSession session("198.51.100.7", 123, "10.8.0.2", 5000);
  std::unique_ptr<net::StackUdpSocket> flow(net::StackUdpSocket::CreateSocket(1, &rec, session));
  flow->SendData(std::make_shared<net::VpnData>(1400));
  ASSERT_EQ(writer.packets.size(), 3u);
  for (const Bytes& b : writer.packets) EXPECT_LE(b.size(), 576u);
  flow->Close();
}

// A stopped VPN's module goes first while a flow socket still holds its
// connection (a task of the tunnel's may own it): the socket's late FIN and
// data find no writer, and nothing ends the process.
TEST(StackModuleTest, SocketThatOutlivesItsModuleSendsNothing) {
  net::tcpip::stack_reset_for_testing();
  base::MessageLoop loop;
  Writer writer;
  std::vector<std::shared_ptr<Recorder>> recorders;
  auto module = std::make_unique<net::StackModuleInterface>();
  module->SetWriter(&writer);
  module->SetFlowSocketMaker([&recorders](const std::shared_ptr<net::TSTCPSocket>& s) {
    recorders.push_back(std::make_shared<Recorder>(s));
    return std::shared_ptr<net::TSTCPSocketDelegate>(recorders.back());
  });
  module->Start(&loop, nullptr);
  loop.RunUntilIdle();
  module->ProcessPacketIn(Data(BuildTcp({.src = kDev, .dst = kDst, .sport = 40070, .dport = 443,
                                         .seq = 100, .flags = kSyn})));
  loop.RunUntilIdle();
  auto sa = writer.Tcp();
  ASSERT_EQ(sa.size(), 1u);
  module->ProcessPacketIn(Data(BuildTcp({.src = kDev, .dst = kDst, .sport = 40070, .dport = 443,
                                         .seq = 101, .ack = sa[0].seq + 1, .flags = kAck})));
  loop.RunUntilIdle();
  ASSERT_EQ(recorders.size(), 1u);
  // Shows that the connection is still open when the module goes, so the close at the end really
  // has a FIN to send.
  ASSERT_TRUE(recorders[0]->socket->isOpen());

  module.reset();
  recorders[0]->socket->writeData(Data(Bytes(10, 'z')));
  recorders.clear();  // closes the connection
  loop.RunUntilIdle();
  EXPECT_TRUE(writer.packets.empty());
  net::tcpip::stack_reset_for_testing();
}

// Offers 300 packets of 60,000 bytes, 18,000,000 in all. Once the cap is reached the count stays
// at the whole packets that fit, and each later one adds to the dropped count.
TEST_F(StackGlueTest, PendingListCapDropsAndCounts) {
  net::StackModuleInterface idle;  // never started: nothing drains
  const uint32_t size = 60000;
  size_t accepted = 0;
  for (int i = 0; i < 300; ++i) {
    idle.ProcessPacketIn(std::make_shared<net::VpnData>(size));
    accepted = idle.pending_packets();
  }
  EXPECT_EQ(accepted, net::kMaxPendingBytes / size);
  EXPECT_EQ(idle.dropped_packets(), 300u - accepted);
}

TEST(StackTimeoutTest, EqualDueTimesKeepOrderAndTheClockWraps) {
  net::tcpip::stack_reset_for_testing();
  // Just below 2^32 ms.
  g_now_us = (0xFFFFFFFFull - 100) * 1000;
  net::tcpip::sys_set_clock_for_testing(Now);
  net::tcpip::sys_restart_timeouts();
  // Static because the handler has to convert to a plain function pointer, which a capturing
  // lambda cannot.
  static std::vector<int> order;
  order.clear();
  auto h = [](void* arg) { order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg))); };
  // The clock stands 100 ms below the largest 32-bit value. The 50 ms entry is due before the wrap
  // and both 150 ms entries after it, so a plain comparison of due times would get the order
  // wrong.
  net::tcpip::sys_timeout(150, h, reinterpret_cast<void*>(1));
  net::tcpip::sys_timeout(150, h, reinterpret_cast<void*>(2));
  net::tcpip::sys_timeout(50, h, reinterpret_cast<void*>(3));
  net::tcpip::sys_timeout(300, h, reinterpret_cast<void*>(4));
  net::tcpip::sys_untimeout(h, reinterpret_cast<void*>(4));
  g_now_us += 200 * 1000;  // across the wrap of the 32-bit count
  net::tcpip::sys_check_timeouts();
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
  g_now_us += 1000 * 1000;
  net::tcpip::sys_check_timeouts();
  EXPECT_EQ(order.size(), 3u);
  net::tcpip::sys_set_clock_for_testing(nullptr);
  net::tcpip::stack_reset_for_testing();
}

// The drain is posted to the first loop, but the module belongs to the second by the time it runs.
// Running the stack on a loop that is not the module's is treated as fatal, so the check ends the
// process.
TEST(StackGlueDeathTest, DrainOnAnotherLoopEndsTheProcess) {
  EXPECT_DEATH(
      {
        net::tcpip::stack_reset_for_testing();
        base::MessageLoop loop;
        base::Thread other("other");
        other.Start();
        Writer w;
        net::StackModuleInterface m;
        m.SetWriter(&w);
        m.Start(&loop, nullptr);
        m.ProcessPacketIn(std::make_shared<net::VpnData>(40));  // drain posted here
        m.Start(other.message_loop(), nullptr);                  // now another loop's
        loop.RunUntilIdle();
      },
      "Check failed: base::MessageLoop::current\\(\\) == _pRunTime. ");
}

// GoogleTest matches a death message against stderr only, so stdout is sent there first. The
// window is already at 65,535, and giving back one more byte would take it past its limit.
TEST(StackGlueDeathTest, WindowPastItsSizeIsAnAssertion) {
  EXPECT_DEATH(
      {
        dup2(2, 1);
        net::tcpip::stack_reset_for_testing();
        net::tcpip::tcp_pcb pcb{};
        pcb.rcv_wnd = 65535;
        net::tcpip::tcp_recved(&pcb, 1);
      },
      "Assertion \"tcp_recved: len would wrap rcv_wnd");
}


TEST_F(StackGlueTest, UdpSocketsFlowsAndTheBoundResponder) {
  const net::FlowSession session("198.51.100.7", 123, "10.8.0.2", 5000);
  EXPECT_EQ(session.description(), "dest:source(198.51.100.7:123;10.8.0.2:5000 )");
  UdpRecorder rec;
  std::unique_ptr<net::StackUdpSocket> flow(net::StackUdpSocket::CreateSocket(7, &rec, session));
  ASSERT_TRUE(flow);
  flow->WriteDataIn(Data(BuildUdp({.src = kDev, .dst = Addr("198.51.100.7"), .sport = 5000,
                                   .dport = 123, .payload = {'n', 't', 'p'}})));
  ASSERT_EQ(rec.heard.size(), 1u);
  EXPECT_EQ(rec.heard[0].id, 7);
  EXPECT_EQ(rec.heard[0].text, "ntp");
  EXPECT_EQ(rec.heard[0].src, "10.8.0.2");
  flow->SendData(Data({'a', 'n', 's'}));
  auto u = ParseUdp(writer.packets.at(0));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->ip.src, Addr("198.51.100.7"));
  EXPECT_EQ(u->dport, 5000);
  EXPECT_TRUE(u->checksum_ok);
  writer.packets.clear();
  {
    oxa_test::LogCapture logs;
    // 65,536 is one more than a 16-bit length can state, and cut to 16 bits it would be 0, so the
    // whole datagram is dropped and logged.
    flow->SendData(std::make_shared<net::VpnData>(65536));
    EXPECT_TRUE(writer.packets.empty());
    EXPECT_EQ(logs.Count("StackUdpSocket::SendData length 65536 dropped"), 1);
  }

  // The DNS responder's block hears every source and answers each.
  std::unique_ptr<net::StackUdpSocket> dns(
      net::StackUdpSocket::CreateBoundSocket(9, &rec, "10.8.1.1", 53));
  ASSERT_TRUE(dns);
  rec.heard.clear();
  for (uint16_t port : {3001, 3002, 3003}) {
    dns->WriteDataIn(Data(BuildUdp({.src = kDev, .dst = Addr("10.8.1.1"), .sport = port,
                                    .dport = 53, .payload = {'q'}})));
  }
  ASSERT_EQ(rec.heard.size(), 3u);
  // This socket is bound to an address and not to one peer, so each answer has to name its
  // destination from the entry it answers.
  for (const auto& e : rec.heard) dns->SendDataTo(Data({'r'}), e.src, e.port);
  ASSERT_EQ(writer.packets.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    auto a = ParseUdp(writer.packets[i]);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ip.src, Addr("10.8.1.1"));
    EXPECT_EQ(a->sport, 53);
    EXPECT_EQ(a->dport, 3001 + i);
    EXPECT_TRUE(a->checksum_ok);
  }
  flow->Close();
  dns->Close();
}

// The VPN service's threads: "win_tun_control" starts the module (again on
// every start of the VPN), a reader hands in packets, and "stack thread"
// runs the stack. A second Start while flows are being accepted replaces the
// acceptor without a data race (ThreadSanitizer sees one otherwise).
class SyncWriter : public net::VpnPacketOutputIf {
 public:
  void OutputIpPacket(std::shared_ptr<net::VpnData> packet) override {
    std::lock_guard<std::mutex> hold(mu_);
    packets_.emplace_back(packet->data(), packet->data() + packet->length());
    cv_.notify_all();
  }
  // The stack's SYN-ACK to |port|, waiting up to five seconds.
  std::optional<ParsedTcp> WaitSynAck(uint16_t port) {
    std::unique_lock<std::mutex> hold(mu_);
    std::optional<ParsedTcp> found;
    // The list is never emptied, so an answer that came before the wait began is found at the
    // first test. The port tells one flow's answer from the others'.
    cv_.wait_for(hold, std::chrono::seconds(5), [&] {
      for (const Bytes& b : packets_) {
        auto t = ParseTcp(b);
        if (t && t->dport == port && (t->flags & (kSyn | kAck)) == (kSyn | kAck)) found = t;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> packets_;
};

class CountingAcceptor : public net::VpnAcceptorIf {
 public:
  void didAcceptProxySocket(std::shared_ptr<net::DirectProxySocket> socket) override {
    std::lock_guard<std::mutex> hold(*mu);
    EXPECT_TRUE(socket);
    ++accepted;
    cv->notify_all();
  }
  // Both acceptors get the same mutex and condition variable, so a waiter can read the sum of
  // their counts under one lock.
  std::mutex* mu = nullptr;
  std::condition_variable* cv = nullptr;
  int accepted = 0;
};

TEST(StackModuleThreadsTest, SecondStartWhileFlowsAreAcceptedIsRaceFree) {
  base::Thread stack_thread("stack thread");
  base::Thread control("win_tun_control");
  ASSERT_TRUE(stack_thread.Start());
  ASSERT_TRUE(control.Start());
  std::mutex mu;
  std::condition_variable cv;
  CountingAcceptor first, second;
  first.mu = second.mu = &mu;
  first.cv = second.cv = &cv;
  auto module = std::make_unique<net::StackModuleInterface>();
  SyncWriter writer;
  // Touched only on the stack thread.
  auto flows = std::make_shared<std::vector<std::shared_ptr<Recorder>>>();
  base::MessageLoop* stack_loop = stack_thread.message_loop();

  auto on_stack = [&](std::function<void()> task) {
    base::WaitableEvent done;
    stack_loop->PostTask(FROM_HERE, base::BindOnce(
                                        [](std::function<void()> t, base::WaitableEvent* d) {
                                          t();
                                          d->Signal();
                                        },
                                        std::move(task), &done));
    ASSERT_TRUE(done.TimedWait(base::TimeDelta::FromSeconds(5)));
  };
  on_stack([] {
    net::tcpip::stack_reset_for_testing();
    const uint8_t secret[16] = {};
    net::tcpip::tcp_set_iss_secret_for_testing(secret);
  });
  module->SetWriter(&writer);
  module->SetFlowSocketMaker([flows](const std::shared_ptr<net::TSTCPSocket>& s) {
    auto r = std::make_shared<Recorder>(s);
    flows->push_back(r);
    return std::shared_ptr<net::TSTCPSocketDelegate>(r);
  });
  // The tunnel's proxy socket is not this test's concern: a token aliasing
  // the flow stands in for it and is never dereferenced.
  module->SetProxySocketMaker([](const std::shared_ptr<net::TSTCPSocketDelegate>& flow) {
    return std::shared_ptr<net::DirectProxySocket>(
        flow, reinterpret_cast<net::DirectProxySocket*>(flow.get()));
  });
  base::WaitableEvent started;
  auto start = [&](net::VpnAcceptorIf* acceptor) {
    // Start has to run on the control thread: it is neither the stack's thread nor the one that
    // hands in packets, and that is what lets the calls overlap.
    control.message_loop()->PostTask(FROM_HERE, base::BindOnce(
                                                    [](net::StackModuleInterface* m,
                                                       base::MessageLoop* loop,
                                                       net::VpnAcceptorIf* a,
                                                       base::WaitableEvent* done) {
                                                      m->Start(loop, a);
                                                      done->Signal();
                                                    },
                                                    module.get(), stack_loop, acceptor,
                                                    &started));
  };
  // The reader: a SYN, the stack's SYN-ACK, the ACK that completes the accept.
  auto connect = [&](uint16_t port) {
    module->ProcessPacketIn(Data(BuildTcp({.src = kDev, .dst = kDst, .sport = port,
                                           .dport = 443, .seq = 100, .flags = kSyn,
                                           .options = MssOption(1460)})));
    auto sa = writer.WaitSynAck(port);
    ASSERT_TRUE(sa) << port;
    module->ProcessPacketIn(Data(BuildTcp({.src = kDev, .dst = kDst, .sport = port,
                                           .dport = 443, .seq = 101, .ack = sa->seq + 1,
                                           .flags = kAck})));
  };
  auto wait_accepted = [&](int total) {
    std::unique_lock<std::mutex> hold(mu);
    // The total only grows and each flow adds one, so equality is reached when the last of the
    // flows is in.
    return cv.wait_for(hold, std::chrono::seconds(5),
                       [&] { return first.accepted + second.accepted == total; });
  };

  start(&first);
  ASSERT_TRUE(started.TimedWait(base::TimeDelta::FromSeconds(5)));
  connect(42000);
  ASSERT_TRUE(wait_accepted(1));

  // The second start races the accepts of these flows.
  started.Reset();
  start(&second);
  // Which acceptor gets each of these eight flows depends on timing, so only the total is fixed: 1
  // + 8 = 9.
  for (uint16_t port = 42001; port <= 42008; ++port) connect(port);
  ASSERT_TRUE(started.TimedWait(base::TimeDelta::FromSeconds(5)));
  ASSERT_TRUE(wait_accepted(9));

  // After it, every flow reaches the new acceptor.
  const int before = second.accepted;
  connect(42009);
  ASSERT_TRUE(wait_accepted(10));
  EXPECT_EQ(second.accepted, before + 1);
  // Port 42000 was accepted before the second start was posted, so the first acceptor has at least
  // that one.
  EXPECT_GE(first.accepted, 1);

  // The stack's objects go on the thread that owns them.
  on_stack([&] {
    // The module's maker shares this list, so it is cleared and not just released; the recorders
    // let go of their sockets while the module still exists.
    flows->clear();
    module.reset();
    net::tcpip::stack_reset_for_testing();
  });
  control.Stop();
  stack_thread.Stop();
}

}  // namespace
