/*
 * Pins the byte format spoken with the local service. Payloads are put together with the Append
 * functions, wrapped by BuildRequest and compared with bytes written out by hand, while replies,
 * texts and records are read back through their readers. The limits are tested on both sides: the
 * largest payload that fits and one byte more, or a count that promises more than follows. The
 * last test covers type names, reply timeouts and the strict IPv4 text form.
 */
#include "platform/local_service_protocol.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace platform {
namespace {

uint32_t Ip(const char* text) { return inet_addr(text); }

struct RequestCase {
  const char* name;
  uint8_t type;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> want;
};

// Each wanted request starts with 1, the type and the payload length, low byte first. For the
// tunnel DNS that length is 39: three 4-byte counts plus texts of 7, 7 and 13 bytes.
TEST(LocalServiceProtocolTest, RequestsHaveTheirExactBytes) {
  std::vector<uint8_t> dns;
  AppendText(&dns, "oxatun0");
  AppendText(&dns, "oxatun0");
  AppendText(&dns, "198.51.100.53");
  std::vector<uint8_t> routes;
  // The local subnet 192.168.1.0/24 behind 192.168.1.1 on interface 12, the
  // tunnel's next hop 10.8.1.5 on interface 30.
  AppendRouteRecord(&routes, {Ip("192.168.1.1"), Ip("255.255.255.255"), Ip("192.168.1.1"), 12});
  AppendRouteRecord(&routes, {Ip("192.168.1.0"), Ip("255.255.255.128"), Ip("10.8.1.5"), 30});
  std::vector<uint8_t> address;
  // An index with four different bytes reveals the byte order: it must appear as 4, 3, 2, 1, while
  // the addresses keep the order they are written in.
  AppendTunnelAddress(&address, {0x01020304, Ip("10.8.1.6"), Ip("10.8.1.5"), Ip("255.255.255.252")});
  std::vector<uint8_t> arp;
  // 300 is 0x012c, so the low byte 0x2c comes first.
  AppendU32Le(&arp, 300);

  const RequestCase cases[] = {
      {"authorise", TYPE_AUTHORIZE, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'},
       {1, 2, 9, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}},
      {"restore default route", TYPE_RESTORE_DEFAULT_ROUTE, {}, {1, 7, 0, 0}},
      {"flush arp", TYPE_FLUSH_ARP, arp, {1, 10, 4, 0, 0x2c, 0x01, 0, 0}},
      {"tunnel dns", TYPE_SET_TUNNEL_DNS, dns,
       {1, 3, 39, 0, 7, 0, 0, 0, 'o', 'x', 'a', 't', 'u', 'n', '0', 7, 0, 0, 0, 'o', 'x', 'a', 't', 'u',
        'n', '0', 13, 0, 0, 0, '1', '9', '8', '.', '5', '1', '.', '1', '0', '0', '.', '5', '3'}},
      {"subnet routes", TYPE_SET_LOCAL_SUBNET_ROUTE, routes,
       {1, 8, 32, 0, 192, 168, 1, 1, 255, 255, 255, 255, 192, 168, 1, 1, 12, 0, 0, 0,
        192, 168, 1, 0, 255, 255, 255, 128, 10, 8, 1, 5, 30, 0, 0, 0}},
      {"tunnel address", TYPE_SET_TUNNEL_ADDRESS, address,
       {1, 13, 16, 0, 4, 3, 2, 1, 10, 8, 1, 6, 10, 8, 1, 5, 255, 255, 255, 252}},
  };
  for (const RequestCase& c : cases) {
    EXPECT_EQ(BuildRequest(c.type, c.payload), c.want) << c.name;
  }
}

// The limit depends on the type and counts the 4-byte header: 4092 + 4 gives 4096 for subnet
// routes, 1020 + 4 gives 1024 for the default route. A refused payload yields an empty request.
// Route records take 16 bytes, so 255 of them (4080 bytes) fit and 256 do not.
TEST(LocalServiceProtocolTest, PayloadsBeyondTheTypesBufferAreRefused) {
  const std::vector<uint8_t> fits(kMaxPayloadSize, 0);
  const std::vector<uint8_t> over(kMaxPayloadSize + 1, 0);
  EXPECT_EQ(BuildRequest(TYPE_SET_LOCAL_SUBNET_ROUTE, fits).size(), 4096u);
  EXPECT_TRUE(BuildRequest(TYPE_SET_LOCAL_SUBNET_ROUTE, over).empty());
  EXPECT_EQ(BuildRequest(TYPE_SET_DEFAULT_ROUTE, std::vector<uint8_t>(1020)).size(), 1024u);
  EXPECT_TRUE(BuildRequest(TYPE_SET_DEFAULT_ROUTE, std::vector<uint8_t>(1021)).empty());
  EXPECT_TRUE(BuildRequest(TYPE_SET_TUNNEL_DNS, std::vector<uint8_t>(509)).empty());
  EXPECT_EQ(kMaxRouteRecords, 255u);
}

// A reply succeeds if its type matches the request and its result is not zero. In the second case
// only byte 7 of the result is set, which must still count as success.
TEST(LocalServiceProtocolTest, RepliesAreJudgedOnTypeAndResult) {
  struct Case {
    std::vector<uint8_t> reply;
    uint8_t type;
    bool ok;
  } cases[] = {
      {BuildReply(6, 1), 6, true},
      {{0xff, 6, 0xff, 0xff, 0, 0, 0, 0x80}, 6, true},  // only bytes 1 and 4..7 count
      {BuildReply(7, 1), 6, false},
      {BuildReply(6, 0), 6, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplySucceeded(c.reply.data(), c.type), c.ok);
}

TEST(LocalServiceProtocolTest, TextsAndRecordsReadBackOrFailAtTheirBounds) {
  std::vector<uint8_t> b;
  AppendText(&b, "abc");
  AppendText(&b, "");
  size_t off = 0;
  std::string t;
  ASSERT_TRUE(ReadText(b.data(), b.size(), &off, &t));
  EXPECT_EQ(t, "abc");
  ASSERT_TRUE(ReadText(b.data(), b.size(), &off, &t));
  EXPECT_EQ(t, "");
  EXPECT_EQ(off, b.size());
  // The offset stands at the end, so there is not even a count left to read.
  EXPECT_FALSE(ReadText(b.data(), b.size(), &off, &t));
  // A count larger than what follows, and one near 2^32 that must not wrap.
  const std::vector<uint8_t> longer{4, 0, 0, 0, 'a', 'b', 'c'};
  // In 32 bits, 4 + 0xffffffff wraps to 3, which would seem to fit in these 5 bytes.
  const std::vector<uint8_t> huge{0xff, 0xff, 0xff, 0xff, 'a'};
  off = 0;
  EXPECT_FALSE(ReadText(longer.data(), longer.size(), &off, &t));
  off = 0;
  EXPECT_FALSE(ReadText(huge.data(), huge.size(), &off, &t));

  // The large index checks that all 32 bits come back, not just the low ones.
  const RouteRecord r{Ip("10.1.2.3"), Ip("255.0.0.0"), Ip("10.0.0.1"), 0xfffffffe};
  std::vector<uint8_t> rb;
  AppendRouteRecord(&rb, r);
  EXPECT_EQ(ReadRouteRecord(rb.data()), r);
  const TunnelAddress a{7, Ip("192.168.6.6"), Ip("192.168.6.5"), Ip("255.255.255.252")};
  std::vector<uint8_t> ab;
  AppendTunnelAddress(&ab, a);
  EXPECT_EQ(ReadTunnelAddress(ab.data()), a);
}

TEST(LocalServiceProtocolTest, NamesTimeoutsAndAddresses) {
  EXPECT_STREQ(RequestTypeName(13), "TYPE_SET_TUNNEL_ADDRESS");
  EXPECT_STREQ(RequestTypeName(12), "TYPE_RESTORE_BYPASS_APP_SERVER_IP");
  // 0 and 14 lie just outside the range of known types.
  EXPECT_STREQ(RequestTypeName(0), "TYPE_UNKNOWN");
  EXPECT_STREQ(RequestTypeName(14), "TYPE_UNKNOWN");
  EXPECT_EQ(ReplyTimeoutMs(TYPE_SET_TUNNEL_DNS), 30000);
  EXPECT_EQ(ReplyTimeoutMs(TYPE_RESTORE_OTHER_NET_DNS), 30000);
  EXPECT_EQ(ReplyTimeoutMs(TYPE_SET_DEFAULT_ROUTE), 10000);
  EXPECT_EQ(ReplyTimeoutMs(TYPE_SET_TUNNEL_ADDRESS), 10000);
  uint32_t v = 0;
  EXPECT_TRUE(ParseIpv4("198.51.100.53", &v));
  EXPECT_EQ(FormatIpv4(v), "198.51.100.53");
  // Some of these pass looser parsers: inet_addr takes three parts and reads a leading zero as
  // octal.
  for (const char* bad : {"", "1.2.3", "1.2.3.4 ", "01.2.3.4", "256.1.1.1", "a.b.c.d", "1.2.3.4.5"}) {
    EXPECT_FALSE(ParseIpv4(bad, &v)) << bad;
  }
}

}  // namespace
}  // namespace platform
