/*
 * Drives KorvaneVpnService with recording doubles in place of its stack, UDP sessions, DNS server
 * and proxy server, and checks which part a call reaches, in what order and on which loop. The
 * doubles write to one shared CallLog, whose last entries the tests compare. Inbound packets are
 * put in from the test thread; outbound ones are sent on the tunnel loop through OnTunnelLoop and
 * collected by the output function under a lock.
 */
#include "vpn/korvane_vpn_service.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/bind.h"
#include "base/waitable_event.h"
#include "engine/log_capture.h"
#include "vpn_part_doubles.h"

namespace net {
namespace {

// An IPv4 packet of |length| bytes: version |version|, protocol |protocol|,
// destination port |port| where a UDP or TCP header would carry it.
std::vector<uint8_t> Packet(uint32_t length, uint8_t protocol, uint16_t port = 4000, uint8_t version = 4) {
  // The filler is non-zero, so bytes that are not set below still have a known value for the later
  // comparison.
  std::vector<uint8_t> p(length, 0xab);
  // The low four bits are the header length in 32-bit words: 5 means 20 bytes, so the transport
  // header starts at offset 20. Version 4 gives 0x45 and version 5 gives 0x55. The length must be
  // at least 1.
  p[0] = static_cast<uint8_t>(version << 4 | 5);
  if (length > 9) p[9] = protocol;
  if (length > 23) {
    // The destination port is the second field of both UDP and TCP, in network order at 20 + 2:
    // port 53 becomes 0x00 0x35 and 4000 becomes 0x0f 0xa0. Shorter packets, such as the 20- and
    // 21-byte ones, carry no port.
    p[22] = static_cast<uint8_t>(port >> 8);
    p[23] = static_cast<uint8_t>(port);
  }
  return p;
}

class KorvaneVpnServiceTest : public ::testing::Test {
 protected:
  KorvaneVpnServiceTest() {
    KorvaneVpnService::Parts parts;
    auto stack = std::make_unique<StackDouble>(&log_);
    // The bare pointer is taken before the move. The service then owns the double, so stack_ and
    // dns_ are valid only as long as service_ is.
    stack_ = stack.get();
    parts.stack = std::move(stack);
    parts.udp_sessions = std::make_unique<UdpDouble>(&log_);
    auto dns = std::make_unique<DnsDouble>(&log_);
    dns_ = dns.get();
    parts.dns_server = std::move(dns);
    parts.make_proxy_server = [this](base::MessageLoop* loop) {
      // Records which loop the service passes in, for the wiring test to compare.
      proxy_loop_ = loop;
      return std::make_unique<ProxyDouble>(&log_);
    };
    service_ = std::make_unique<KorvaneVpnService>(std::move(parts));
    service_->SetOutputFunction([this](const uint8_t* data, uint32_t length) {
      // The output function runs on the tunnel loop in these tests while the test thread reads the
      // count, so both take the lock.
      std::lock_guard<std::mutex> hold(out_lock_);
      output_.emplace_back(data, data + length);
    });
  }

  // Runs |f| on the tunnel loop and waits for it.
  void OnTunnelLoop(std::function<void()> f) {
    base::WaitableEvent done;
    service_->GetMessageLoop()->PostTask(FROM_HERE, base::BindOnce(
                                                        [](std::function<void()> g, base::WaitableEvent* e) {
                                                          g();
                                                          e->Signal();
                                                        },
                                                        f, &done));
    // Waiting here lets callers capture their locals by reference, and makes what the task did
    // visible to the checks that follow.
    ASSERT_TRUE(done.TimedWait(base::TimeDelta::FromSeconds(5)));
  }

  size_t outputs() {
    std::lock_guard<std::mutex> hold(out_lock_);
    return output_.size();
  }

  // Declared before service_ and so destroyed after it: the doubles hold a pointer to this log.
  CallLog log_;
  StackDouble* stack_ = nullptr;
  DnsDouble* dns_ = nullptr;
  base::MessageLoop* proxy_loop_ = nullptr;
  std::unique_ptr<KorvaneVpnService> service_;
  std::mutex out_lock_;
  std::vector<std::vector<uint8_t>> output_;
};

TEST_F(KorvaneVpnServiceTest, ConstructionWiresTheStackAndTheProxyToTheTunnelLoop) {
  // The writer and the proxy's loop are already set by construction; the stack's loop, its
  // delegate and the DNS address are checked only after Start.
  EXPECT_EQ(stack_->writer_, service_.get());
  EXPECT_EQ(proxy_loop_, service_->GetMessageLoop());
  EXPECT_EQ(service_->GetMessageLoop()->thread_name(), "stack thread");
  service_->Start({true, "198.51.100.53", 53});
  EXPECT_EQ(stack_->loop_, service_->GetMessageLoop());
  EXPECT_EQ(stack_->delegate_, service_.get());
  EXPECT_EQ(dns_->address_, "198.51.100.53");
  EXPECT_EQ(dns_->port_, 53);
  service_->SetMtu(1400);
  EXPECT_EQ(stack_->mtu_, 1400);
}

TEST_F(KorvaneVpnServiceTest, PacketsAreSortedFirstMatchWins) {
  // The TCP pair marks the length limit: 20 bytes are a bare IP header and count as unknown, while
  // one byte more is sorted. The same port 53 packet goes to the DNS server or the UDP sessions
  // depending on remote_dns, and the last case shows that protocol 6 alone is not enough without
  // version 4.
  struct Case {
    const char* name;
    bool remote_dns;
    std::vector<uint8_t> packet;
    const char* call;  // null: unknown
  } cases[] = {
      {"20-byte TCP", true, Packet(20, 6), nullptr},
      {"21-byte TCP", true, Packet(21, 6), "stack.Packet"},
      {"DNS, remote DNS on", true, Packet(60, 17, 53), "dns.Packet"},
      {"DNS, remote DNS off", false, Packet(60, 17, 53), "udp.Packet"},
      {"other UDP", true, Packet(60, 17, 4000), "udp.Packet"},
      {"ICMP", true, Packet(84, 1), nullptr},
      {"version 5 with protocol 6", true, Packet(60, 6, 80, 5), nullptr},
  };
  for (const Case& c : cases) {
    oxa_test::LogCapture capture;
    service_->Start({c.remote_dns, "198.51.100.53", 53});
    // Read after Start, whose own entries must not count towards the single call expected from the
    // packet.
    const size_t before = log_.calls().size();
    const uint64_t unknown = service_->unknown_packets();
    service_->PutIpPacketDataIn(c.packet.data(), static_cast<uint32_t>(c.packet.size()));
    const std::vector<std::string> calls = log_.calls();
    const std::vector<std::shared_ptr<VpnData>> packets = log_.packets();
    if (c.call == nullptr) {
      EXPECT_EQ(service_->unknown_packets(), unknown + 1) << c.name;
      EXPECT_EQ(capture.Count("KorvaneVpnService::PutIpPacketDataIn unknown packet"), 1) << c.name;
      // dns.Start is the last entry that Start leaves, so finding it still last shows the packet
      // reached no part.
      EXPECT_EQ(calls.back(), "dns.Start") << c.name;  // nothing after the start
      continue;
    }
    EXPECT_EQ(calls.back(), c.call) << c.name;
    EXPECT_EQ(calls.size(), before + 1) << c.name;
    // Its own copy of the bytes.
    const std::shared_ptr<VpnData>& got = packets.back();
    EXPECT_TRUE(got->owns_data()) << c.name;
    // A different address with equal bytes shows a real copy, so the caller may reuse its buffer
    // after the call.
    EXPECT_NE(got->data(), c.packet.data()) << c.name;
    ASSERT_EQ(got->length(), c.packet.size()) << c.name;
    EXPECT_EQ(std::memcmp(got->data(), c.packet.data(), c.packet.size()), 0) << c.name;
  }
  // Totals over the whole table: one TCP case, one DNS case, and two for UDP, since DNS with
  // remote DNS off counts there.
  EXPECT_EQ(service_->sorted_tcp(), 1u);
  EXPECT_EQ(service_->sorted_dns(), 1u);
  EXPECT_EQ(service_->sorted_udp(), 2u);
}

TEST_F(KorvaneVpnServiceTest, OutputReachesTheDeviceOnlyWhileRunning) {
  const std::vector<uint8_t> p = Packet(40, 6);
  auto packet = std::make_shared<VpnData>(p.data(), 40, true);
  service_->Start({true, "198.51.100.53", 53});
  OnTunnelLoop([&] { service_->OutputIpPacket(packet); });
  EXPECT_EQ(outputs(), 1u);
  service_->Stop();
  // The tunnel loop still runs tasks after Stop, so the packet does reach the service, which drops
  // and counts it instead of passing it on.
  OnTunnelLoop([&] { service_->OutputIpPacket(packet); });
  EXPECT_EQ(outputs(), 1u);
  EXPECT_EQ(service_->output_dropped(), 1u);
  // Start after Stop restarts the same parts.
  service_->Start({true, "198.51.100.53", 53});
  OnTunnelLoop([&] { service_->OutputIpPacket(packet); });
  EXPECT_EQ(outputs(), 2u);
  EXPECT_EQ(output_.back(), p);
}

TEST_F(KorvaneVpnServiceTest, StopClosesEveryPartOnTheTunnelLoop) {
  service_->Start({true, "198.51.100.53", 53});
  service_->Stop();
  EXPECT_FALSE(service_->running());
  const std::vector<std::string> calls = log_.calls();
  const std::vector<base::MessageLoop*> loops = log_.loops();
  const std::vector<std::string> want = {"stack.Stop", "dns.Stop", "udp.CloseAll", "proxy.CloseAll"};
  ASSERT_GE(calls.size(), want.size());
  // Start has logged entries too, so only the last four are compared. The size check above keeps
  // this unsigned subtraction from wrapping.
  const size_t first = calls.size() - want.size();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + first, calls.end()), want);
  // loops and calls run in parallel: entry i of one gives the loop on which entry i of the other
  // was made.
  for (size_t i = first; i < calls.size(); ++i) EXPECT_EQ(loops[i], service_->GetMessageLoop()) << calls[i];
}

TEST_F(KorvaneVpnServiceTest, AcceptedFlowsGoToTheProxyServer) {
  // A null socket is enough, as only the hand-over to the proxy double is checked; the service has
  // not been started here.
  OnTunnelLoop([&] { service_->didAcceptProxySocket(nullptr); });
  EXPECT_EQ(log_.calls().back(), "proxy.Accept");
}

TEST_F(KorvaneVpnServiceTest, CaptureHookSeesBothDirections) {
  // The hook lambda captures nothing, so the counters it changes need static storage.
  static std::atomic<int> inbound{0}, outbound{0};
  SetVpnPacketCaptureHook([](const uint8_t*, uint32_t, bool in) { (in ? inbound : outbound)++; });
  service_->Start({true, "198.51.100.53", 53});
  const std::vector<uint8_t> p = Packet(40, 6);
  service_->PutIpPacketDataIn(p.data(), 40);
  auto packet = std::make_shared<VpnData>(p.data(), 40, true);
  OnTunnelLoop([&] { service_->OutputIpPacket(packet); });
  // The hook is set by a free function, not on this service, so it is removed before it can count
  // packets of later tests.
  SetVpnPacketCaptureHook(nullptr);
  EXPECT_EQ(inbound.load(), 1);
  EXPECT_EQ(outbound.load(), 1);
}

TEST(KorvaneVpnServiceDeathTest, PacketsBeforeTheOutputFunctionAreABrokenInvariant) {
  // In this style the child process runs the test binary afresh instead of going on from a bare
  // fork, which matters for code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The service is built inside the statement, so it exists only in the child that is meant to
  // die. The expected text is a pattern, matched against the child's error output.
  EXPECT_DEATH(
      {
        CallLog log;
        KorvaneVpnService::Parts parts;
        parts.stack = std::make_unique<StackDouble>(&log);
        parts.udp_sessions = std::make_unique<UdpDouble>(&log);
        parts.dns_server = std::make_unique<DnsDouble>(&log);
        parts.make_proxy_server = [&log](base::MessageLoop*) { return std::make_unique<ProxyDouble>(&log); };
        KorvaneVpnService service(std::move(parts));
        const std::vector<uint8_t> p = Packet(40, 6);
        service.PutIpPacketDataIn(p.data(), 40);
      },
      "Check failed: _outputFun. ");
}

}  // namespace
}  // namespace net
