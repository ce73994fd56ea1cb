/*
 * Checks how the gateway list, the gateway port and the STUN client factory come out of a
 * TolmEndpointConfig combined with the values the caller passes in. Tests add string items to a
 * config, call the free functions and compare the results, mostly through tables of cases. Items
 * stay in a config across calls, so where a test adds items step by step, the later checks depend
 * on the earlier ones.
 */
#include "device/provision/layer_one_params.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "client/korvane_stun_client_factory.h"
#include "engine/log_capture.h"
#include "engine/tolm_endpoint_config.h"

namespace oxa {
namespace {

TEST(LayerOneParamsTest, GatewaysAreDistinctAndEveryOrderAppears) {
  TolmEndpointConfig config;
  auto list = ResolveGatewayAddrList(config, "127.0.0.2, ,127.0.0.1,127.0.0.2");
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));

  std::set<std::vector<std::string>> orders;
  // Three gateways have 3! = 6 orders. If they are equally likely, 300 draws miss one with a
  // chance of about 6 * (5/6)^300, roughly 1e-23.
  for (int i = 0; i < 300; ++i) {
    auto build = ResolveGatewayAddrList(config, "127.0.0.3,127.0.0.1,127.0.0.2");
    ASSERT_EQ(build.size(), 3u);
    // Must come before the sort below, which destroys the order being collected.
    orders.insert(build);
    std::sort(build.begin(), build.end());
    ASSERT_EQ(build, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
  }
  EXPECT_EQ(orders.size(), 6u);
}

// Runs under the namespace wrapper: loopback only, so lookups of the
// reserved ".invalid" names fail at once and no query leaves the machine.
TEST(LayerOneParamsTest, GatewaysThatDoNotResolveAreLeftOut) {
  ASSERT_STREQ(std::getenv("OXA_NETNS"), "1") << "run through tests/netns_wrapper.sh";
  const struct {
    const char* text;
    std::vector<std::string> expected;
    int failures;
  } cases[] = {
      {"gw.invalid,127.0.0.1", {"127.0.0.1"}, 1},
      // Sorted before the good one: a failure does not end the list.
      {"127.0.0.3,0gw.invalid", {"127.0.0.3"}, 1},
      {"gw.invalid, other.invalid", {}, 2},
  };
  TolmEndpointConfig config;
  for (const auto& c : cases) {
    oxa_test::LogCapture capture;
    EXPECT_EQ(ResolveGatewayAddrList(config, c.text), c.expected) << c.text;
    EXPECT_EQ(capture.Count("nslookup_v4 for fgw("), c.failures) << c.text;
  }
}

TEST(LayerOneParamsTest, FgwOverridesOnlyWhenNotEmpty) {
  TolmEndpointConfig config;
  config.AddConfigItemsFromStringMap({{"fgw", ""}});
  EXPECT_EQ(ResolveGatewayAddrList(config, "127.0.0.5"), std::vector<std::string>{"127.0.0.5"});
  config.AddConfigItemsFromStringMap({{"fgw", "127.0.0.9"}});
  EXPECT_EQ(ResolveGatewayAddrList(config, "127.0.0.5"), std::vector<std::string>{"127.0.0.9"});
  EXPECT_EQ(GatewayPort(config), "4000");
  // Unlike "fgw", an empty port item counts: a missing item reads as "4000", an empty one as "".
  config.AddConfigItemsFromStringMap({{"fgw_port", ""}});
  EXPECT_EQ(GatewayPort(config), "");
}

TEST(LayerOneParamsTest, StunFactoryOverridesAndSwitch) {
  const struct {
    TolmEndpointConfig::StringMap items;
    std::string server;
    uint32_t port;
    bool made;
    std::vector<std::string> servers;
    // The factory's port has 16 bits, so the last row's 70000 becomes 70000 - 65536 = 4464.
    uint16_t made_port;
  } cases[] = {
      {{{"stun_client_off", "1"}}, "s1", 3478, false, {}, 0},
      {{{"stun_client_off", "0"}}, "s2, s1,s2", 3478, true, {"s1", "s2"}, 3478},
      {{}, "", 3478, false, {}, 0},
      {{{"stun_server_host", ""}}, "", 1, false, {}, 0},
      {{{"stun_server_host", ""}}, "keep", 1, true, {"keep"}, 1},
      {{{"stun_server_host", "o1,o0"}, {"stun_server_port", "19302"}}, "x", 1, true,
       {"o0", "o1"}, 19302},
      {{}, "s", 70000, true, {"s"}, 4464},
  };
  for (const auto& c : cases) {
    TolmEndpointConfig config;
    config.AddConfigItemsFromStringMap(c.items);
    auto factory = CreateSTUNClientFactory(config, c.server, c.port);
    ASSERT_EQ(factory != nullptr, c.made) << c.server;
    if (!factory) continue;
    EXPECT_EQ(factory->GetServerList(), c.servers);
    EXPECT_EQ(factory->server_port(), c.made_port);
  }
}

}  // namespace
}  // namespace oxa
