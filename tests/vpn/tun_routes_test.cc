/*
 * Feeds hand-made link, address and route tables to the routing functions and compares what they
 * compute: the chosen default gateway, the local subnets, whether those changed, and the route
 * records built from them. A lookup test takes Machine(), adds routes or addresses, then calls the
 * function under test; the record tests pass subnets or gateway strings straight in. Byte order is
 * the thing to watch: table rows and RouteRecord hold addresses in network order, while
 * DefaultGatewayInfo and LocalSubnet hold them in host order, so Ip() and Host() are not
 * interchangeable.
 */
#include "vpn/tun_routes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace net {
namespace {

using platform::AddressRow;
using platform::LinkRow;
using platform::RouteRecord;
using platform::RouteRow;

uint32_t Ip(const char* text) { return inet_addr(text); }        // network order
uint32_t Host(const char* text) { return ntohl(inet_addr(text)); }

RouteRow Default(const char* gateway, int32_t index, uint32_t metric) {
  return {0, 0, Ip(gateway), index, metric};
}

LinkRow Link(int32_t index, const char* name) {
  LinkRow l;
  l.index = index;
  l.name = name;
  l.has_hardware_address = true;
  // The last byte repeats the index, so a test can tell from hardware_address[5] which link row a
  // result was filled from.
  l.hardware_address = {2, 0, 0, 0, 0, static_cast<uint8_t>(index)};
  return l;
}

// lo (1), eth0 (2) 192.0.2.2/24, eth1 (3) 198.51.100.7/24, oxatun0 (4)
// 10.8.1.6/30, wlan0 (5) 203.0.113.9/32.
SystemTables Machine() {
  // The routes stay empty here; a test that needs some sets them itself.
  SystemTables t;
  t.links = {Link(1, "lo"), Link(2, "eth0"), Link(3, "eth1"), Link(4, "oxatun0"), Link(5, "wlan0")};
  t.addresses = {{Ip("127.0.0.1"), 8, 1},
                 {Ip("192.0.2.2"), 24, 2},
                 {Ip("198.51.100.7"), 24, 3},
                 {Ip("10.8.1.6"), 30, 4},
                 {Ip("203.0.113.9"), 32, 5}};
  return t;
}

// Among usable default routes the lowest metric wins and a tie goes to the earlier row. A row is
// unusable if its metric is 0xFFFFFFFF, its interface is a tun device or its next hop is 0, and
// the lookup fails when no adapter's subnet contains the gateway.
TEST(TunRoutesTest, DefaultGatewayFollowsTheMetricRules) {
  struct Case {
    const char* name;
    std::vector<RouteRow> routes;
    bool ok;
    const char* gateway;
    uint32_t index;
  } cases[] = {
      {"metrics 25 and 10", {Default("192.0.2.1", 2, 25), Default("198.51.100.1", 3, 10)}, true,
       "198.51.100.1", 3},
      {"equal metrics: the first", {Default("198.51.100.1", 3, 5), Default("192.0.2.1", 2, 5)}, true,
       "198.51.100.1", 3},
      {"0xFFFFFFFF never taken", {Default("198.51.100.1", 3, 0xFFFFFFFFu), Default("192.0.2.1", 2, 99)},
       true, "192.0.2.1", 2},
      {"only 0xFFFFFFFF", {Default("198.51.100.1", 3, 0xFFFFFFFFu)}, false, "", 0},
      {"tun default ignored", {Default("10.8.1.5", 4, 0), Default("192.0.2.1", 2, 100)}, true,
       "192.0.2.1", 2},
      {"next hop 0 fails", {Default("0.0.0.0", 2, 0)}, false, "", 0},
      {"no adapter holds it", {Default("233.252.0.1", 2, 0)}, false, "", 0},
      {"not a default route", {{Ip("192.0.2.0"), 24, 0, 2, 0}}, false, "", 0},
      {"none", {}, false, "", 0},
  };
  for (const Case& c : cases) {
    SystemTables t = Machine();
    t.routes = c.routes;
    DefaultGatewayInfo info;
    ASSERT_EQ(GetDefaultGateway(t, "oxatun", &info), c.ok) << c.name;
    // A failed lookup has no result to compare, so the gateway and index in those rows are only
    // placeholders.
    if (!c.ok) continue;
    EXPECT_EQ(info.gateway, Host(c.gateway)) << c.name;
    EXPECT_EQ(info.adapter_index, c.index) << c.name;
    // Both gateways that can win, on eth0 and eth1, sit in a /24, so one mask fits all the
    // successful rows.
    EXPECT_EQ(info.gateway_netmask, Host("255.255.255.0")) << c.name;
    EXPECT_EQ(info.flags, 0xfu) << c.name;
    EXPECT_EQ(info.hardware_address[5], c.index) << c.name;
  }
}

TEST(TunRoutesTest, GatewayAdapterIsTheLongestMatchingNetmask) {
  SystemTables t = Machine();
  t.addresses.push_back({Ip("198.51.100.200"), 16, 2});  // eth0 also holds a /16
  t.routes = {Default("198.51.100.1", 3, 0)};
  DefaultGatewayInfo info;
  ASSERT_TRUE(GetDefaultGateway(t, "oxatun", &info));
  EXPECT_EQ(info.adapter_index, 3u);
  EXPECT_EQ(info.adapter_name, "eth1");
}

TEST(TunRoutesTest, LocalSubnetsLeaveOutLoopbackTunnelAndTunDevices) {
  SystemTables t = Machine();
  t.routes = {Default("192.0.2.1", 2, 20), Default("192.0.2.254", 2, 10)};
  t.addresses.push_back({Ip("10.8.1.6"), 24, 3});  // the tunnel address on another device
  const std::vector<LocalSubnet> got = GetLocalSubnet(t, Host("10.8.1.6"), "oxatun");
  const std::vector<LocalSubnet> want = {
      {Host("192.0.2.2"), Host("255.255.255.0"), Host("192.0.2.254"), 2},
      {Host("198.51.100.7"), Host("255.255.255.0"), 0, 3},
      {Host("203.0.113.9"), 0xffffffffu, 0, 5},
  };
  EXPECT_EQ(got, want);
}

// The comparison ignores order but looks at every field of a subnet, so a changed gateway, netmask
// or interface index counts as a change even when the number of subnets stays the same.
TEST(TunRoutesTest, LocalSubnetsChangedRows) {
  const LocalSubnet a{Host("192.0.2.2"), Host("255.255.255.0"), Host("192.0.2.1"), 2};
  const LocalSubnet b{Host("198.51.100.7"), Host("255.255.255.0"), 0, 3};
  LocalSubnet a_gw = a;
  a_gw.gateway = Host("192.0.2.254");
  LocalSubnet a_mask = a;
  a_mask.netmask = Host("255.255.0.0");
  LocalSubnet b_moved = b;
  b_moved.interface_index = 9;
  // These share interface 2 with a. Matching by interface index alone would pair a_second with
  // a_third and miss that the address was replaced.
  const LocalSubnet a_second{Host("198.18.0.2"), Host("255.255.255.0"), Host("192.0.2.1"), 2};
  const LocalSubnet a_third{Host("198.18.0.3"), Host("255.255.255.0"), Host("192.0.2.1"), 2};
  struct Case {
    const char* name;
    std::vector<LocalSubnet> current, fresh;
    bool changed;
  } cases[] = {
      {"both empty", {}, {}, false},
      {"same", {a, b}, {a, b}, false},
      {"same, other order", {a, b}, {b, a}, false},
      {"added", {a}, {a, b}, true},
      {"removed", {a, b}, {a}, true},
      {"gateway", {a, b}, {a_gw, b}, true},
      {"netmask", {a, b}, {a_mask, b}, true},
      {"index gone", {a, b}, {a, b_moved}, true},
      {"two addresses on one interface", {a, a_second}, {a, a_second}, false},
      {"an address of the interface replaced", {a, a_second}, {a, a_third}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(LocalSubnetsChanged(c.current, c.fresh), c.changed) << c.name;
}

TEST(TunRoutesTest, RecordsOfTheDefaultAndLocalSubnetRequests) {
  const std::vector<RouteRecord> def = DefaultRouteRecords(Ip("10.8.1.5"), 30);
  EXPECT_EQ(def, (std::vector<RouteRecord>{{0, Ip("128.0.0.0"), Ip("10.8.1.5"), 30},
                                           {Ip("128.0.0.0"), Ip("128.0.0.0"), Ip("10.8.1.5"), 30}}));
  // Starts at a value the call must overwrite, so the 0 checked below proves that it was written.
  size_t left = 99;
  const std::vector<RouteRecord> sub = LocalSubnetRecords(
      {{Host("192.168.1.20"), Host("255.255.255.0"), Host("192.168.1.1"), 12},
       {Host("203.0.113.9"), 0xffffffffu, 0, 5},
       {Host("198.51.100.7"), Host("255.255.254.0"), 0, 3}},
      Ip("10.8.1.5"), 30, &left);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(sub, (std::vector<RouteRecord>{
                     {Ip("192.168.1.1"), Ip("255.255.255.255"), Ip("192.168.1.1"), 12},
                     {Ip("192.168.1.0"), Ip("255.255.255.128"), Ip("10.8.1.5"), 30},
                     {Ip("192.168.1.128"), Ip("255.255.255.128"), Ip("10.8.1.5"), 30},
                     {Ip("198.51.100.0"), Ip("255.255.255.0"), Ip("10.8.1.5"), 30},
                     {Ip("198.51.101.0"), Ip("255.255.255.0"), Ip("10.8.1.5"), 30}}));
  EXPECT_TRUE(LocalSubnetRecords({{Host("203.0.113.9"), 0xffffffffu, 0, 5}}, Ip("10.8.1.5"), 30, &left)
                  .empty());
  // Two addresses of one interface, one gateway, two of them in one subnet:
  // no route twice.
  EXPECT_EQ(LocalSubnetRecords({{Host("192.0.2.2"), Host("255.255.255.0"), Host("192.0.2.1"), 2},
                                {Host("192.0.2.9"), Host("255.255.255.0"), Host("192.0.2.1"), 2},
                                {Host("198.18.0.2"), Host("255.255.255.0"), Host("192.0.2.1"), 2}},
                               Ip("10.8.1.5"), 30, &left),
            (std::vector<RouteRecord>{{Ip("192.0.2.1"), Ip("255.255.255.255"), Ip("192.0.2.1"), 2},
                                      {Ip("192.0.2.0"), Ip("255.255.255.128"), Ip("10.8.1.5"), 30},
                                      {Ip("192.0.2.128"), Ip("255.255.255.128"), Ip("10.8.1.5"), 30},
                                      {Ip("198.18.0.0"), Ip("255.255.255.128"), Ip("10.8.1.5"), 30},
                                      {Ip("198.18.0.128"), Ip("255.255.255.128"), Ip("10.8.1.5"), 30}}));
}

TEST(TunRoutesTest, MoreThan255RecordsStopAtTheLastWholeSubnet) {
  // 86 subnets with gateways, 3 records each: 85 fill the 255 exactly.
  std::vector<LocalSubnet> subnets;
  for (uint32_t i = 0; i < 86; ++i) {
    // Subnet i is 10.0.i.0/24 with host .2 and gateway .1, so no two subnets share a record that
    // could be merged.
    subnets.push_back({Host("10.0.0.0") + (i << 8) + 2, Host("255.255.255.0"),
                       Host("10.0.0.0") + (i << 8) + 1, 2});
  }
  size_t left = 0;
  const std::vector<RouteRecord> records = LocalSubnetRecords(subnets, Ip("10.8.1.5"), 30, &left);
  EXPECT_EQ(records.size(), 255u);
  EXPECT_EQ(left, 1u);
  // A gateway-less /16 at place 85 takes 2 (254 in all); the next subnet no
  // longer fits, and neither does any after it.
  subnets.insert(subnets.begin() + 84, {Host("172.16.0.2"), Host("255.255.0.0"), 0, 3});
  // The 84 subnets before the inserted one take 252 records and it takes 2, giving 254. The next
  // needs 3, which would make 257, so it is left out whole along with the one after it: 2 of 87
  // are left.
  const std::vector<RouteRecord> again = LocalSubnetRecords(subnets, Ip("10.8.1.5"), 30, &left);
  EXPECT_EQ(again.size(), 254u);
  EXPECT_EQ(left, 2u);
}

TEST(TunRoutesTest, BypassRecordsFromTheGatewayList) {
  DefaultGatewayInfo gw;
  gw.gateway = Host("192.0.2.1");
  gw.adapter_index = 2;
  const std::vector<RouteRecord> got =
      BypassRecords({"198.51.100.10", "gw.example", "127.0.0.1", "127.8.8.8", "198.51.100.10",
                     "10.8.1.5", "10.8.1.7", "10.8.1.8", "203.0.113.1", " 203.0.113.2", ""},
                    gw, Host("10.8.1.6"), Host("255.255.255.252"));
  EXPECT_EQ(got, (std::vector<RouteRecord>{
                     {Ip("198.51.100.10"), Ip("255.255.255.255"), Ip("192.0.2.1"), 2},
                     {Ip("10.8.1.8"), Ip("255.255.255.255"), Ip("192.0.2.1"), 2},
                     {Ip("203.0.113.1"), Ip("255.255.255.255"), Ip("192.0.2.1"), 2}}));
  EXPECT_TRUE(BypassRecords({}, gw, Host("10.8.1.6"), Host("255.255.255.252")).empty());
}

}  // namespace
}  // namespace net
