// UDP sessions through the real user-space stack and the connection manager
// over the socket-call double, with a kernel UDP echo as the far end.
#include <arpa/inet.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/thread.h"
#include "base/waitable_event.h"
#include "gtest/gtest.h"
#include "vpn/connection/nw_connection_poller.h"
#include "vpn/connection/nw_tcp_connection_manager.h"
#include "vpn/fake_tolm_net.h"
#include "vpn/loop_helpers.h"
#include "vpn/kernel_peers.h"
#include "vpn/stack/stack_module_interface.h"
#include "vpn/tcpip/core/stack_state.h"
#include "vpn/tcpip_packet.h"
#include "vpn/tunnel/korvane_ts_tcp_socket.h"
#include "vpn/udp/udp_header.h"
#include "vpn/udp/udp_session.h"
#include "vpn/udp/udp_session_manager.h"
#include "vpn/vpn_data.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using tcpip_test::BuildUdp;
using tcpip_test::Bytes;
using tcpip_test::ParseUdp;

// Returns host order, the form in which the packet helpers take and report addresses.
uint32_t Addr(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// Drives a datagram the whole way round: DeviceSends hands an IP packet to the session manager,
// the payload leaves through a socket to the echo peer, and the reply comes back as an IP packet
// recorded by writer_. The base class brings the rig, the loop and the connection manager.
class UdpSessionTest : public testing_fake::RigTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(rig_.Start());
    // Short, so that tests waiting for a closed session to disappear do not sit through the normal
    // delay.
    UdpSessionManager::SetRemovalDelayForTesting(base::TimeDelta::FromMilliseconds(50));
    OnLoop([this] {
      // The stack keeps state outside the object, so it is cleared before a new one is made;
      // otherwise one test's leftovers would reach the next.
      tcpip::stack_reset_for_testing();
      stack_ = std::make_unique<StackModuleInterface>();
      stack_->SetWriter(&writer_);
      stack_->Start(loop_, nullptr);
    });
    sessions_ = std::make_unique<UdpSessionManager>(manager_.get());
    sessions_->SetRuntimeLoop(loop_);
  }
  // Sessions go before the stack they run over, and both are destroyed on the loop while it still
  // runs, hence before the rig stops. The idle period is a static setting that one test shortens,
  // so it is put back here for the tests that follow.
  void TearDown() override {
    OnLoop([this] {
      sessions_.reset();
      stack_.reset();
    });
    rig_.Stop();
    UdpSessionManager::SetIdlePeriodForTesting(
        base::TimeDelta::FromMilliseconds(kUdpIdlePeriodMs));
  }
  // Callers capture locals by reference and read results right afterwards, so they depend on the
  // work having finished when this returns.
  void OnLoop(std::function<void()> work) { testing_fake::RunOnLoop(loop_, std::move(work)); }
  bool WaitOnLoop(std::function<bool()> done) {
    return testing_fake::WaitOnLoop(loop_, std::move(done));
  }
  // The destination is loopback so that the echo peer on this machine can receive it; only the
  // source port tells one flow from another.
  void DeviceSends(uint16_t sport, uint16_t dport, const std::string& payload) {
    Bytes packet = BuildUdp({.src = Addr("10.8.1.6"), .dst = Addr("127.0.0.1"), .sport = sport,
                             .dport = dport, .payload = Bytes(payload.begin(), payload.end())});
    sessions_->ProcessPacketIn(std::make_shared<VpnData>(packet.data(), packet.size(), true));
  }
  // Counts exact matches of port and payload, so a test can ask for one reply and also prove that
  // another flow's payload did not arrive.
  size_t RepliesTo(uint16_t port, const std::string& payload) {
    size_t n = 0;
    for (const auto& u : writer_.Udp()) {
      n += u.dport == port && std::string(u.payload.begin(), u.payload.end()) == payload;
    }
    return n;
  }
  // The destination comes first, the reverse of the argument order of DeviceSends.
  std::string Key(uint16_t dport, uint16_t sport) {
    return FlowSession("127.0.0.1", dport, "10.8.1.6", sport).description();
  }

  // The stack holds a pointer to this, so it is declared before stack_ and therefore destroyed
  // after it.
  testing_fake::RecordingWriter writer_;
  std::unique_ptr<StackModuleInterface> stack_;
  std::unique_ptr<UdpSessionManager> sessions_;
};

TEST_F(UdpSessionTest, TheFirstDatagramIsEchoedAndEachSourceGetsItsOwn) {
  testing_fake::KernelUdpEcho echo;
  DeviceSends(50000, echo.port(), "first");
  DeviceSends(50001, echo.port(), "second");
  ASSERT_TRUE(WaitOnLoop([&] { return RepliesTo(50000, "first") == 1; }))
      << "sessions " << sessions_->session_count() << " echoed " << echo.datagrams()
      << " udp " << manager_->udp_count() << " out " << writer_.Udp().size();
  ASSERT_TRUE(WaitOnLoop([&] { return RepliesTo(50001, "second") == 1; }));
  EXPECT_EQ(RepliesTo(50000, "second"), 0u);
  for (const auto& u : writer_.Udp()) {
    EXPECT_EQ(u.ip.src, Addr("127.0.0.1")) << "from the flow's destination";
    EXPECT_EQ(u.sport, echo.port());
    EXPECT_TRUE(u.checksum_ok);
  }
  // The session table belongs to the loop, so it is inspected there rather than from the test
  // thread.
  OnLoop([&] {
    EXPECT_EQ(sessions_->session_count(), 2u);
    EXPECT_NE(sessions_->Find(Key(echo.port(), 50000)), nullptr);
    EXPECT_NE(sessions_->Find(Key(echo.port(), 50001)), nullptr);
  });
  const testing_fake::SocketRecord r = net_.record(net_.sockets_made().at(0));
  EXPECT_EQ(r.type, oxa::kTolmSockDgram);
  EXPECT_EQ(r.proxy_port, 1081);
}

TEST_F(UdpSessionTest, IdleRuleClosesASilentSessionAndANewOneFollows) {
  // Must precede the first datagram, since that is what starts the idle timer.
  UdpSessionManager::SetIdlePeriodForTesting(base::TimeDelta::FromMilliseconds(150));
  testing_fake::KernelUdpEcho echo;
  DeviceSends(50000, echo.port(), "a");
  ASSERT_TRUE(WaitOnLoop([&] { return RepliesTo(50000, "a") == 1; }));
  OnLoop([&] {
    auto s = sessions_->Find(Key(echo.port(), 50000));
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->has_idle_timer()) << "started by the first datagram toward the service";
  });
  // Silent: the first tick closes it, the removal follows.
  ASSERT_TRUE(WaitOnLoop([&] { return sessions_->session_count() == 0; }));
  // The manager's own connection count is waited for separately: an empty session table does not
  // by itself show that the connection below is gone.
  ASSERT_TRUE(WaitOnLoop([&] { return manager_->udp_count() == 0; }));
  // The same ports give the same key as before, so a stale entry would swallow this datagram
  // instead of letting a new session start.
  DeviceSends(50000, echo.port(), "b");
  ASSERT_TRUE(WaitOnLoop([&] { return RepliesTo(50000, "b") == 1; }));
  OnLoop([&] {
    auto s = sessions_->Find(Key(echo.port(), 50000));
    ASSERT_NE(s, nullptr);
    EXPECT_GT(s->tx_count() + s->rx_count(), 0u);
  });
}

TEST_F(UdpSessionTest, AFailedConnectionLeavesNoEntryAndTheNextDatagramRetries) {
  testing_fake::KernelUdpEcho echo;
  // With no servers to go to, the connection for the next datagram cannot be set up.
  device_.set_servers({});
  DeviceSends(50000, echo.port(), "lost");
  // An empty task lets work already queued by DeviceSends run before the count is read.
  OnLoop([] {});
  OnLoop([&] { EXPECT_EQ(sessions_->session_count(), 0u); });
  device_.set_servers({0x0A0B0C01});
  DeviceSends(50000, echo.port(), "kept");
  ASSERT_TRUE(WaitOnLoop([&] { return RepliesTo(50000, "kept") == 1; }));
  // The datagram that met the failure is not held back and sent later.
  EXPECT_EQ(RepliesTo(50000, "lost"), 0u);
}

TEST_F(UdpSessionTest, CloseAllEndsEverySessionAndDescriptor) {
  testing_fake::KernelUdpEcho echo;
  for (uint16_t p = 50000; p < 50005; ++p) DeviceSends(p, echo.port(), "x");
  ASSERT_TRUE(WaitOnLoop([&] { return manager_->udp_count() == 5; }));
  OnLoop([&] { sessions_->CloseAll(); });
  // Closing does not finish within CloseAll, so both the table and the open sockets are polled
  // until they reach zero.
  ASSERT_TRUE(WaitOnLoop([&] { return sessions_->session_count() == 0; }));
  ASSERT_TRUE(WaitOnLoop([&] { return net_.open_sockets() == 0; }));
}

// Malformed datagrams are dropped and counted; nothing outside the packet
// is read (ASan).
TEST(UdpHeaderTest, Bounds) {
  // The base packet is 32 bytes: 20 of IP header, 8 of UDP header and 4 of payload. The edits
  // below rely on those offsets.
  const Bytes good = BuildUdp({.src = Addr("10.8.1.6"), .dst = Addr("10.8.1.1"), .sport = 1000,
                               .dport = 53, .payload = Bytes(4, 'q')});
  struct Row {
    const char* name;
    std::function<Bytes()> make;
    bool taken;
  };
  // Builds a maker that edits a fresh copy, so no row sees another's change. The inner lambda
  // captures by value because edit is gone once this returns.
  auto with = [&](std::function<void(Bytes&)> edit) {
    return [=] {
      Bytes b = good;
      edit(b);
      return b;
    };
  };
  // Byte 0 holds version and IHL, byte 3 the low half of the IP total length, byte 25 that of the
  // UDP length. IHL 15 claims 60 bytes of a 32-byte packet; total length 27 is one short of both
  // headers; UDP length 40 exceeds the 12 bytes after the IP header. Extra bytes behind the total
  // length are allowed.
  const Row rows[] = {
      {"well formed", [&] { return good; }, true},
      {"20 bytes", [&] { return Bytes(good.begin(), good.begin() + 20); }, false},
      {"21 bytes", [&] { return Bytes(good.begin(), good.begin() + 21); }, false},
      {"version 6", with([](Bytes& b) { b[0] = 0x65; }), false},
      {"IHL 4", with([](Bytes& b) { b[0] = 0x44; }), false},
      {"IHL 15", with([](Bytes& b) { b[0] = 0x4F; }), false},
      {"IHL*4+8 one past the length",
       [&] { return Bytes(good.begin(), good.begin() + 27); }, false},
      {"total length above the buffer", with([](Bytes& b) { b[3] = static_cast<uint8_t>(b.size() + 1); }), false},
      {"total length below both headers", with([](Bytes& b) { b[3] = 27; }), false},
      {"UDP length 7", with([](Bytes& b) { b[25] = 7; }), false},
      {"UDP length past the total", with([](Bytes& b) { b[25] = 40; }), false},
      {"trailing bytes", with([](Bytes& b) { b.insert(b.end(), 9, 0xEE); }), true},
  };
  for (const Row& r : rows) {
    Bytes b = r.make();
    std::vector<uint8_t> exact(b.begin(), b.end());  // no slack for ASan to miss
    UdpDatagramView view;
    EXPECT_EQ(ReadUdpDatagram(exact.data(), static_cast<uint32_t>(exact.size()), &view), r.taken)
        << r.name;
    if (r.taken) {
      // Also holds for the row with 9 trailing bytes: the payload length comes from the headers,
      // not from the buffer size.
      EXPECT_EQ(view.destination_port, 53);
      EXPECT_EQ(view.payload_length, 4u);
    }
  }
  // Options: the ports are read after them.
  Bytes opts = good;
  // IHL 6 means a 24-byte header. The total length is set only after the insert, so it becomes 36.
  // A reader that assumed 20 bytes would take the options 1, 1 for the source port and report 257.
  opts[0] = 0x46;
  opts.insert(opts.begin() + 20, {1, 1, 1, 0});
  opts[3] = static_cast<uint8_t>(opts.size());
  UdpDatagramView view;
  ASSERT_TRUE(ReadUdpDatagram(opts.data(), static_cast<uint32_t>(opts.size()), &view));
  EXPECT_EQ(view.source_port, 1000);
  EXPECT_EQ(view.destination_port, 53);
}

TEST_F(UdpSessionTest, MalformedDatagramsAreDroppedAndCounted) {
  Bytes bad = BuildUdp({.src = Addr("10.8.1.6"), .dst = Addr("127.0.0.1"), .sport = 1,
                        .dport = 2, .payload = Bytes(4, 'q')});
  // Claims a 60-byte IP header in a 32-byte packet, so the datagram is refused before any session
  // is made for it.
  bad[0] = 0x4F;
  sessions_->ProcessPacketIn(std::make_shared<VpnData>(bad.data(), bad.size(), true));
  OnLoop([] {});
  OnLoop([&] {
    EXPECT_EQ(sessions_->dropped_packets(), 1u);
    EXPECT_EQ(sessions_->session_count(), 0u);
  });
}

}  // namespace
}  // namespace net
