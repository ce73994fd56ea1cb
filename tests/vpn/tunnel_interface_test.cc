#include "vpn/tunnel_interface.h"

#include <gtest/gtest.h>

#include "vpn/interim_vpn_parts.h"
#include "vpn/korvane_vpn_service.h"

namespace net {
namespace {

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
  // Until the real parts exist each is its stand-in, which drops.
  service->SetOutputFunction([](const uint8_t*, uint32_t) {});
  const std::vector<uint8_t> tcp = {0x45, 0, 0, 40, 0, 0, 0, 0, 64, 6, 0, 0, 10, 8, 1, 6,
                                    198, 51, 100, 1, 0, 1, 0, 80, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0, 0, 0, 0, 0, 0, 0, 0};
  service->PutIpPacketDataIn(tcp.data(), static_cast<uint32_t>(tcp.size()));
  EXPECT_EQ(InterimDrops(*service->stack()), 1u);
  EXPECT_EQ(InterimDrops(*service->udp_sessions()), 0u);
}

}  // namespace
}  // namespace net
