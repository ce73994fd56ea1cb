// A relay host that never answers: the connect (through RylRelay, as a
// gateway system makes it) gives up at its deadline with -1 instead of
// holding the caller for the kernel's whole SYN time-out. Runs in
// the namespace of tests/netns_wrapper.sh, where an nftables rule drops the
// SYNs to one loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "client/ryl_relay.h"
#include "engine/module_thread_manager.h"
#include "epoll_test_support.h"
#include "server/gateway_relay_config.h"
#include "server/ryl_relay_ctrl.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"

namespace net {
namespace {

constexpr int kSilentPort = 24999;

TEST(RelayConnectDeadlineTest, SilentRelayHostFailsWithinTheDeadline) {
  if (getenv("OXA_NETNS") == nullptr) GTEST_SKIP() << "needs tests/netns_wrapper.sh";
  std::string rules = "nft add table inet relay_test && "
                      "nft add chain inet relay_test out '{ type filter hook output priority 0; }' && "
                      "nft add rule inet relay_test out tcp dport " + std::to_string(kSilentPort) +
                      " tcp flags syn drop";
  if (system(rules.c_str()) != 0) GTEST_SKIP() << "nftables cannot filter here";
  epoll_test::LogCapture::Get().Install();
  oxa::StartModuleThreads();
  epoll_test::SizePool(0, 0, 2);
  SetGatewayRelayConfig(GatewayRelayConfig{"127.0.0.1", 1, kSilentPort - 20000});
  SetRylRelayCtrlMaker(&MakeRylRelayControl);
  RylQuicSocketSystem system(RYL_FGW);
  QuicEngine engine(&system, 1, nullptr);
  RylRelay relay(&engine);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, relay.Connect());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(kRelayConnectTimeoutMs - 100));
  EXPECT_LT(took, std::chrono::milliseconds(kRelayConnectTimeoutMs + 3000));
  EXPECT_EQ(1u, epoll_test::LogCapture::Get().Count("socket connect failed,relay ip:127.0.0.1"));
  EXPECT_EQ(1u, epoll_test::LogCapture::Get().Count("error Connection timed out"));
}

}  // namespace
}  // namespace net
