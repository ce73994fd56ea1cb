#include "vpn/tunnel_interface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/log_capture.h"
#include "vpn/korvane_vpn_service.h"
#include "vpn/tcpip_packet.h"

namespace net {
namespace {

using namespace tcpip_test;

// Runs before anything in this process calls InitTunnelInterface.
TEST(TunnelInterfaceDeathTest, VpnServiceBeforeInitIsABrokenInvariant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(GetDefaultLocalTcpFactory(), nullptr);
  EXPECT_DEATH(GetKorvaneVpnService(), "Check failed: GetDefaultLocalTcpFactory\\(\\) != nullptr. ");
}

TEST(TunnelInterfaceTest, InitRunsTheConnectionSetUpOnceAndMakesOneService) {
  static int set_ups = 0;
  SetConnectionLayerSetUp([] { ++set_ups; });
  InitTunnelInterface();
  InitTunnelInterface();
  EXPECT_EQ(set_ups, 1);
  ASSERT_NE(GetDefaultLocalTcpFactory(), nullptr);
  KorvaneVpnService* service = GetKorvaneVpnService();
  EXPECT_EQ(GetKorvaneVpnService(), service);
  EXPECT_EQ(GetDefaultLocalTcpFactory()->last_made(), service->stack());
}

// What the VPN service writes back to the device, from the tunnel loop.
class DeviceSide {
 public:
  void Put(const uint8_t* data, uint32_t length) {
    std::lock_guard<std::mutex> hold(lock_);
    packets_.emplace_back(data, data + length);
    arrived_.notify_all();
  }
  // The next TCP packet written to the device, or none within 10 s.
  std::optional<ParsedTcp> NextTcp() {
    std::unique_lock<std::mutex> hold(lock_);
    while (true) {
      if (!arrived_.wait_for(hold, std::chrono::seconds(10), [this] { return next_ < packets_.size(); }))
        return std::nullopt;
      if (auto tcp = ParseTcp(packets_[next_++])) return tcp;
    }
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<Bytes> packets_;
  size_t next_ = 0;
};

// With no tunnels to carry it, a connection into the VPN is answered by the
// user-space stack and then refused.
// Without a running device the connection manager refuses the outbound
// connect: the application's connection is accepted, then closed.
TEST(TunnelInterfaceTest, TcpConnectReachesTheStackWhichAnswersThenCloses) {
  oxa_test::LogCapture logs;
  InitTunnelInterface();
  KorvaneVpnService* service = GetKorvaneVpnService();
  DeviceSide device;
  service->SetOutputFunction([&device](const uint8_t* data, uint32_t length) { device.Put(data, length); });
  service->Start(TunnelStartConfig{});

  const uint32_t host = Addr("10.8.1.6"), server = Addr("198.51.100.1");
  auto put = [service](const Bytes& packet) {
    service->PutIpPacketDataIn(packet.data(), static_cast<uint32_t>(packet.size()));
  };
  put(BuildTcp({.src = host, .dst = server, .sport = 40100, .dport = 80, .seq = 7000, .flags = kSyn,
                .options = MssOption(1460)}));
  std::optional<ParsedTcp> syn_ack = device.NextTcp();
  ASSERT_TRUE(syn_ack.has_value());
  EXPECT_EQ(syn_ack->flags, kSyn | kAck);
  EXPECT_EQ(syn_ack->ack, 7001u);
  EXPECT_EQ(syn_ack->ip.src, server);
  EXPECT_EQ(syn_ack->ip.dst, host);
  EXPECT_EQ(syn_ack->sport, 80);
  EXPECT_EQ(syn_ack->dport, 40100);
  EXPECT_TRUE(syn_ack->checksum_ok);

  put(BuildTcp({.src = host, .dst = server, .sport = 40100, .dport = 80, .seq = 7001,
                .ack = syn_ack->seq + 1, .flags = kAck}));
  std::optional<ParsedTcp> fin = device.NextTcp();
  ASSERT_TRUE(fin.has_value());
  EXPECT_TRUE(fin->flags & kFin);
  EXPECT_FALSE(fin->flags & kRst);
  EXPECT_EQ(fin->sport, 80);
  EXPECT_EQ(fin->dport, 40100);
  EXPECT_EQ(fin->seq, syn_ack->seq + 1);
  EXPECT_EQ(logs.Count("NWTCPConnectionPlus Initialize failed"), 1);
  EXPECT_EQ(service->sorted_tcp(), 2u);
  EXPECT_EQ(service->sorted_udp(), 0u);
  service->Stop();
}

}  // namespace
}  // namespace net
