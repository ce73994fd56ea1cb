/*
 * Tests the conversion of IP addresses and endpoints between text, byte vectors and socket
 * structures, along with ordering, prefix matching and reserved ranges. V4 and V6 build addresses
 * as bytes in network order, and these feed tables of cases. Two outside references back the
 * tables: inet_pton for parsing, and the kernel for socket addresses. Where log messages matter,
 * the capture object must exist before the calls that log.
 */
#include "quic/core/ip_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "log_capture.h"

namespace net {
namespace {

IPAddressNumber V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// Each group is split high byte first, so 0x2001 becomes 0x20, 0x01. Eight groups are needed for a
// 16-byte address; the count is not checked here.
IPAddressNumber V6(std::initializer_list<uint16_t> groups) {
  IPAddressNumber n;
  for (uint16_t g : groups) {
    n.push_back(static_cast<uint8_t>(g >> 8));
    n.push_back(static_cast<uint8_t>(g));
  }
  return n;
}

TEST(ParseIPLiteralTest, StrictDottedQuad) {
  test::ScopedLogCapture logs;
  struct Case {
    // A std::string rather than a char pointer, so that the last two rows can carry a zero byte
    // inside their eight characters.
    std::string literal;
    bool accepted;
    IPAddressNumber expected;
  } cases[] = {
      {"10.1.2.3", true, V4(10, 1, 2, 3)},
      {"0.0.0.0", true, V4(0, 0, 0, 0)},
      {"255.255.255.255", true, V4(255, 255, 255, 255)},
      {"10.0.0.300", false, {}},
      {"1.2.3.4.5", false, {}},
      {"01.2.3.4", false, {}},
      {"1.2.3", false, {}},
      {" 1.2.3.4", false, {}},
      {"1.2.3.4 ", false, {}},
      {"1..2.3", false, {}},
      {"+1.2.3.4", false, {}},
      {"-1.2.3.4", false, {}},
      {"1.2.3.", false, {}},
      {"", false, {}},
      {"10.1.2.3:80", false, {}},
      {"::1", false, {}},
      {"localhost", false, {}},
      {std::string("1.2.3.4\0", 8), false, {}},
      {std::string("1.2\0.3.4", 8), false, {}},
  };
  for (const Case& c : cases) {
    // Starts with junk so that the refused rows, which expect an empty vector, prove that a failed
    // parse clears its output.
    IPAddressNumber number = {9, 9};
    EXPECT_EQ(c.accepted, ParseIPLiteralToNumber(c.literal, &number)) << c.literal;
    EXPECT_EQ(c.expected, number) << c.literal;
  }
  EXPECT_TRUE(logs.Contains("ipv6 not support"));
  EXPECT_TRUE(logs.Contains("p1 && p2 && p3"));
}

TEST(ParseIPLiteralTest, AgreesWithInetPton) {
  test::ScopedLogCapture logs;  // keeps the refusals off stderr
  // The fixed seed repeats the same inputs on each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(20240607);
  // Dots and spaces are repeated to make them likelier picks than a single digit or sign.
  const char alphabet[] = "0123456789...  x+-";
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string s;
    if (i % 2 == 0) {
      // Near-literals: 3 to 5 parts of 0 to 4 digits, sometimes one character
      // replaced, so that valid and almost valid inputs are both frequent.
      const int parts = pick(3, 5);
      for (int p = 0; p < parts; ++p) {
        if (p) s += '.';
        const int digits = pick(0, 4);
        // Limiting the first digit to 0 to 2 keeps three-digit parts at 299 or below, close to the
        // 255 edge. Leading zeros and four-digit parts still occur as invalid input.
        for (int d = 0; d < digits; ++d) s += static_cast<char>('0' + pick(0, d == 0 ? 2 : 9));
      }
      if (!s.empty() && pick(0, 3) == 0) {
        // The array holds 18 characters and a terminator, so sizeof minus 2 gives 17, the last
        // real index. Picking the terminator would make the comparison unfair: inet_pton would
        // stop at it, while the parser receives the whole string.
        s[pick(0, static_cast<int>(s.size()) - 1)] = alphabet[pick(0, sizeof(alphabet) - 2)];
      }
    } else {
      const int len = pick(0, 17);
      for (int j = 0; j < len; ++j) s += alphabet[pick(0, sizeof(alphabet) - 2)];
    }
    in_addr addr;
    // inet_pton returns 1 only on success; 0 means the text is not a valid address.
    const bool expected = inet_pton(AF_INET, s.c_str(), &addr) == 1;
    IPAddressNumber number;
    ASSERT_EQ(expected, ParseIPLiteralToNumber(s, &number)) << '"' << s << '"';
    if (expected) {
      ++accepted;
      // Both sides hold the address in network order, so the bytes compare directly without a
      // swap.
      ASSERT_EQ(0, memcmp(&addr, number.data(), 4)) << s;
    }
  }
  EXPECT_GT(accepted, 500);  // the alphabet really produces valid literals
}

TEST(IPAddressTest, TextForms) {
  // In the IPv6 rows the first of two equally long zero runs becomes "::", while a lone zero group
  // stays "0". Brackets keep the port apart from the colons of the address. Addresses that are
  // neither 4 nor 16 bytes long give empty text, yet the port is still printed, as in ":7".
  struct Case {
    IPAddressNumber address;
    uint16_t port;
    const char* without_port;
    const char* with_port;
  } cases[] = {
      {V4(192, 168, 1, 10), 443, "192.168.1.10", "192.168.1.10:443"},
      {V4(10, 0, 0, 1), 0, "10.0.0.1", "10.0.0.1:0"},
      {V4(255, 255, 255, 255), 65535, "255.255.255.255", "255.255.255.255:65535"},
      {V6({0, 0, 0, 0, 0, 0, 0, 1}), 80, "::1", "[::1]:80"},
      {V6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), 1, "2001:db8::1:0:0:1", "[2001:db8::1:0:0:1]:1"},
      {V6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), 2, "2001:db8:0:1:1:1:1:1",
       "[2001:db8:0:1:1:1:1:1]:2"},
      {V6({0xfe80, 0, 0, 0, 0xabcd, 0, 0, 0}), 3, "fe80::abcd:0:0:0", "[fe80::abcd:0:0:0]:3"},
      {V6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}), 4, "::ffff:1.2.3.4", "[::ffff:1.2.3.4]:4"},
      {V6({0, 0, 0, 0, 0, 0, 0, 0}), 5, "::", "[::]:5"},
      {{}, 7, "", ":7"},
      {{1, 2, 3, 4, 5, 6}, 8, "", ":8"},
  };
  for (const Case& c : cases) {
    const IPEndPoint endpoint(c.address, c.port);
    EXPECT_EQ(c.without_port, endpoint.ToStringWithoutPort());
    EXPECT_EQ(c.with_port, endpoint.ToString());
  }
  EXPECT_EQ(std::string("\xC0\xA8\x01\x02", 4), IPAddressToByteString(V4(192, 168, 1, 2)));
}

TEST(IPEndPointTest, OrderingAndEquality) {
  const IPEndPoint a(V4(10, 0, 0, 1), 1);
  const IPEndPoint b(V4(10, 0, 0, 1), 2);
  const IPEndPoint c(V4(10, 0, 0, 2), 1);
  const IPEndPoint broadcast(V4(255, 255, 255, 255), 1);
  const IPEndPoint v6(V6({0, 0, 0, 0, 0, 0, 0, 0}), 0);
  const IPEndPoint empty;
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(b < c);  // bytes decide before the port
  // Length decides before the bytes do: four bytes of 255 still sort ahead of sixteen zero bytes.
  EXPECT_TRUE(broadcast < v6);
  EXPECT_FALSE(v6 < broadcast);
  EXPECT_TRUE(empty < a);
  EXPECT_FALSE(a < a);
  EXPECT_TRUE(a == IPEndPoint(V4(10, 0, 0, 1), 1));
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == c);
  // Four zero bytes are an address, and so differ from having no address bytes.
  EXPECT_FALSE(IPEndPoint(V4(0, 0, 0, 0), 0) == empty);
}

TEST(IPEndPointTest, Families) {
  test::ScopedLogCapture logs;
  EXPECT_EQ(ADDRESS_FAMILY_IPV4, IPEndPoint(V4(1, 2, 3, 4), 0).GetFamily());
  EXPECT_EQ(ADDRESS_FAMILY_IPV6, IPEndPoint(V6({0, 0, 0, 0, 0, 0, 0, 1}), 0).GetFamily());
  EXPECT_EQ(AF_INET, IPEndPoint(V4(1, 2, 3, 4), 0).GetSockAddrFamily());
  EXPECT_EQ(AF_INET6, IPEndPoint(V6({0, 0, 0, 0, 0, 0, 0, 1}), 0).GetSockAddrFamily());
  // Checked before the default endpoint is used, so the message found at the end must come from
  // the two calls in between.
  EXPECT_FALSE(logs.Contains("Bad IP address"));
  EXPECT_EQ(ADDRESS_FAMILY_UNSPECIFIED, IPEndPoint().GetFamily());
  EXPECT_EQ(0, IPEndPoint().GetSockAddrFamily());
  EXPECT_TRUE(logs.Contains("Bad IP address"));
}

TEST(IPEndPointTest, ToSockAddrLayoutAndBounds) {
  const IPEndPoint endpoint(V4(192, 168, 1, 10), 443);
  sockaddr_storage storage;
  // The nonzero fill shows whether the eight padding bytes expected as zero below are really
  // written.
  std::memset(&storage, 0xEE, sizeof(storage));
  // One byte less than the 16 of sockaddr_in; the refused call must also leave the length alone.
  socklen_t len = 15;
  EXPECT_FALSE(endpoint.ToSockAddr(reinterpret_cast<sockaddr*>(&storage), &len));
  EXPECT_EQ(15u, len);
  // The length is the buffer's capacity on the way in and the size written on the way out, so it
  // has to be reset before each use.
  len = sizeof(storage);
  ASSERT_TRUE(endpoint.ToSockAddr(reinterpret_cast<sockaddr*>(&storage), &len));
  EXPECT_EQ(16u, len);
  // The family is in host order, here low byte first, whereas port 443 is 0x01BB with its high
  // byte first. The address follows, then eight bytes of zero padding.
  const uint8_t expected[16] = {AF_INET, 0, 0x01, 0xBB, 0xC0, 0xA8, 0x01, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, memcmp(expected, &storage, 16));
  EXPECT_FALSE(endpoint.ToSockAddr(nullptr, &len));
  EXPECT_FALSE(endpoint.ToSockAddr(reinterpret_cast<sockaddr*>(&storage), nullptr));

  const IPEndPoint v6(V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), 8443);
  // One byte less than the 28 of sockaddr_in6.
  len = 27;
  EXPECT_FALSE(v6.ToSockAddr(reinterpret_cast<sockaddr*>(&storage), &len));
  len = sizeof(storage);
  ASSERT_TRUE(v6.ToSockAddr(reinterpret_cast<sockaddr*>(&storage), &len));
  EXPECT_EQ(28u, len);
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  EXPECT_EQ(10, sin6->sin6_family);  // Linux's AF_INET6, not Windows' 23
  EXPECT_EQ(htons(8443), sin6->sin6_port);
  // Earlier steps put the IPv4 address in these bytes and the 0xEE fill in the scope id, so zeros
  // here show that both fields are set explicitly.
  EXPECT_EQ(0u, sin6->sin6_flowinfo);
  EXPECT_EQ(0u, sin6->sin6_scope_id);
  EXPECT_EQ(0, memcmp(v6.address().data(), &sin6->sin6_addr, 16));

  len = sizeof(storage);
  EXPECT_FALSE(IPEndPoint().ToSockAddr(reinterpret_cast<sockaddr*>(&storage), &len));
}

TEST(IPEndPointTest, FromSockAddrRefusesShortAndForeignAddresses) {
  sockaddr_in sin;
  std::memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_port = htons(443);
  sin.sin_addr.s_addr = htonl(0xC0A8010A);
  // A recognisable starting value, so the check after the short length can tell that a refusal
  // changes nothing.
  IPEndPoint endpoint(V4(1, 1, 1, 1), 1);
  EXPECT_FALSE(endpoint.FromSockAddr(reinterpret_cast<sockaddr*>(&sin), 15));
  EXPECT_EQ(IPEndPoint(V4(1, 1, 1, 1), 1), endpoint);
  EXPECT_FALSE(endpoint.FromSockAddr(nullptr, sizeof(sin)));
  ASSERT_TRUE(endpoint.FromSockAddr(reinterpret_cast<sockaddr*>(&sin), sizeof(sin)));
  EXPECT_EQ(IPEndPoint(V4(192, 168, 1, 10), 443), endpoint);

  sockaddr_in6 sin6;
  std::memset(&sin6, 0, sizeof(sin6));
  sin6.sin6_family = AF_INET6;
  EXPECT_FALSE(endpoint.FromSockAddr(reinterpret_cast<sockaddr*>(&sin6), sizeof(sin6) - 1));
  // A Bluetooth-sized address of another family is not an IP endpoint.
  sockaddr_storage other;
  std::memset(&other, 0, sizeof(other));
  other.ss_family = AF_UNIX;
  // The length is ample here, so the refusal must rest on the family.
  EXPECT_FALSE(endpoint.FromSockAddr(reinterpret_cast<sockaddr*>(&other), sizeof(other)));
  // The endpoint still holds the last accepted address after both refusals.
  EXPECT_EQ(IPEndPoint(V4(192, 168, 1, 10), 443), endpoint);
}

// The kernel is the oracle: what getsockname reports must become the right
// endpoint, and what ToSockAddr writes must be usable by bind and connect.
void CheckAgainstKernel(int family, const IPAddressNumber& loopback) {
  const int fd = socket(family, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_storage storage;
  socklen_t len = sizeof(storage);
  // Port 0 asks the kernel to choose a free port, which is why the port read back below must be
  // nonzero.
  ASSERT_TRUE(IPEndPoint(loopback, 0).ToSockAddr(reinterpret_cast<sockaddr*>(&storage), &len));
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    // The socket is closed first because the skip macro returns from this function.
    close(fd);
    GTEST_SKIP() << "loopback not available for family " << family;
  }
  sockaddr_storage kernel;
  socklen_t kernel_len = sizeof(kernel);
  ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&kernel), &kernel_len));

  IPEndPoint bound;
  ASSERT_TRUE(bound.FromSockAddr(reinterpret_cast<sockaddr*>(&kernel), kernel_len));
  EXPECT_EQ(loopback, bound.address());
  EXPECT_NE(0, bound.port());

  sockaddr_storage ours;
  socklen_t ours_len = sizeof(ours);
  ASSERT_TRUE(bound.ToSockAddr(reinterpret_cast<sockaddr*>(&ours), &ours_len));
  ASSERT_EQ(kernel_len, ours_len);
  // Comparing the whole structure also covers padding, flow info and scope id, which an endpoint
  // does not show through its address and port.
  EXPECT_EQ(0, memcmp(&kernel, &ours, ours_len));

  // The written address is accepted for sending to the bound socket.
  const int sender = socket(family, SOCK_DGRAM, 0);
  ASSERT_GE(sender, 0);
  // Connecting a datagram socket sends nothing; it only makes the kernel check and record the peer
  // address.
  EXPECT_EQ(0, connect(sender, reinterpret_cast<sockaddr*>(&ours), ours_len));
  close(sender);
  close(fd);
}

TEST(IPEndPointTest, KernelRoundTripIPv4) { CheckAgainstKernel(AF_INET, V4(127, 0, 0, 1)); }

TEST(IPEndPointTest, KernelRoundTripIPv6) {
  CheckAgainstKernel(AF_INET6, V6({0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(IPAddressTest, PrefixesAndMapping) {
  const IPAddressNumber v4 = V4(192, 168, 1, 2);
  const IPAddressNumber mapped = IPv4NumberToMappedIPv6(v4);
  EXPECT_EQ(V6({0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x0102}), mapped);
  EXPECT_TRUE(IsIPv4Mapped(mapped));
  EXPECT_FALSE(IsIPv4Mapped(v4));
  EXPECT_EQ(v4, MappedIPv6ToIPv4Number(mapped));

  EXPECT_TRUE(MatchesIPPrefix(v4, V4(192, 168, 0, 0), 16));
  // The third parts are 1 and 0, which differ only in their lowest bit, bit 24 of the address. A
  // prefix of 23 bits leaves it out, and the 24-bit prefix on the next line includes it.
  EXPECT_TRUE(MatchesIPPrefix(v4, V4(192, 168, 1, 0), 23));
  EXPECT_FALSE(MatchesIPPrefix(v4, V4(192, 168, 0, 0), 24));
  EXPECT_TRUE(MatchesIPPrefix(mapped, V4(192, 168, 0, 0), 16));  // prefix gets mapped, +96 bits
  // Here the address is the side that gets mapped, after which all 128 bits agree.
  EXPECT_TRUE(MatchesIPPrefix(v4, mapped, 128));
  // The bytes are equal, so the refusal comes from 33 exceeding the 32 bits of an IPv4 address.
  EXPECT_FALSE(MatchesIPPrefix(v4, V4(192, 168, 1, 2), 33));
  EXPECT_FALSE(MatchesIPPrefix({1, 2, 3}, V4(1, 2, 3, 0), 8));

  EXPECT_EQ(32u, CountCommonPrefixBits(v4, v4));
  // Two equal parts give 16 bits, and 1 against 0 in the third adds seven more before the first
  // difference.
  EXPECT_EQ(23u, CountCommonPrefixBits(V4(192, 168, 1, 2), V4(192, 168, 0, 2)));
  // 240 is 11110000 in binary, so the count is 8 + 8 + 4.
  EXPECT_EQ(20u, CountMaskPrefixBits(V4(255, 255, 240, 0)));
  EXPECT_EQ(0u, CountMaskPrefixBits(V4(0, 0, 0, 0)));

  IPAddressNumber number;
  size_t bits = 0;
  // Spaces around both the address and the bit count are accepted here, although the literal
  // parser refuses them.
  EXPECT_TRUE(ParseIPPrefixText(" 10.0.0.0 / 8 ", &number, &bits));
  EXPECT_EQ(V4(10, 0, 0, 0), number);
  EXPECT_EQ(8u, bits);
  test::ScopedLogCapture logs;
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0", "10.0.0.0/8/8", "10.0.0.0/x", "10.0.0/8",
                          "10.0.0.0/"}) {
    EXPECT_FALSE(ParseIPPrefixText(bad, &number, &bits)) << bad;
  }
}

TEST(IPAddressTest, ReservedRangesAtTheirEdges) {
  struct Case {
    IPAddressNumber address;
    bool reserved;
  } cases[] = {
      {V4(0, 255, 255, 255), true},      {V4(1, 0, 0, 0), false},
      {V4(9, 255, 255, 255), false},     {V4(10, 0, 0, 0), true},
      {V4(10, 255, 255, 255), true},     {V4(11, 0, 0, 0), false},
      {V4(100, 63, 255, 255), false},    {V4(100, 64, 0, 0), true},
      {V4(100, 127, 255, 255), true},    {V4(100, 128, 0, 0), false},
      {V4(172, 15, 255, 255), false},    {V4(172, 16, 0, 0), true},
      {V4(172, 31, 255, 255), true},     {V4(172, 32, 0, 0), false},
      {V4(198, 17, 255, 255), false},    {V4(198, 18, 0, 0), true},
      {V4(198, 19, 255, 255), true},     {V4(198, 20, 0, 0), false},
      {V4(223, 255, 255, 255), false},   {V4(224, 0, 0, 0), true},
      {V4(255, 255, 255, 255), true},    {V4(8, 8, 8, 8), false},
      {V6({0x00ff, 0, 0, 0, 0, 0, 0, 0}), true},
      {V6({0x0100, 0, 0, 0, 0, 0, 0, 0}), false},
      {V6({0x3fff, 0xffff, 0, 0, 0, 0, 0, 0}), false},
      {V6({0x4000, 0, 0, 0, 0, 0, 0, 0}), true},
      {V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), false},
      {V6({0xfe7f, 0, 0, 0, 0, 0, 0, 0}), true},  // fe00::/9
      {V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), true},
      {{1, 2, 3}, false},
      {{}, false},
  };
  // The byte count in the failure message identifies the malformed rows, whose text alone may say
  // little.
  for (const Case& c : cases) {
    EXPECT_EQ(c.reserved, IsReservedIPAddress(c.address))
        << IPAddressToString(c.address) << " (" << c.address.size() << " bytes)";
  }
}

}  // namespace
}  // namespace net
