/*
 * Checks error names, host names and socket addresses against literal results. The name and host
 * cases run through tables, with the input streamed into the failure text so that a failing row
 * can be told apart. Captures are declared before the calls whose log lines they must hold. The
 * resolver test reuses one output list, so each of its calls starts from what the previous one
 * left there.
 */
#include "quic/core/net_util.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <cstring>

#include "log_capture.h"
#include "quic/core/net_errors.h"

namespace net {
namespace {

TEST(NetErrorsTest, Names) {
  test::ScopedLogCapture logs;
  struct Case {
    int code;
    const char* short_name;
  } cases[] = {
      {0, "OK"},
      {-7, "ERR_TIMED_OUT"},
      {-102, "ERR_CONNECTION_REFUSED"},
      {-806, "ERR_DNS_SORT_ERROR"},
      {-27, "ERR_<unknown>"},
      {-128, "ERR_<unknown>"},
      {5, "ERR_<unknown>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.short_name, NetErrorToShortString(c.code)) << c.code;
  EXPECT_EQ("net::ERR_CONNECTION_REFUSED", NetErrorToString(-102));
  EXPECT_EQ("net::OK", NetErrorToString(OK));
  EXPECT_EQ(-147, ERR_ADDRESS_IN_USE);
  // An unknown code is also logged with its number, so the capture has to be in place before the
  // loop runs.
  EXPECT_TRUE(logs.Contains("-128"));
}

TEST(NetUtilTest, LocalhostNames) {
  struct Case {
    const char* host;
    bool is_localhost_host;
  } cases[] = {
      {"localhost", true},         {"LOCALHOST.", true},       {"localhost.localdomain", true},
      {"foo.localhost", true},     {"localhost6", true},       {"localhost6.localdomain6", true},
      {"127.1.2.3", true},         {"127.0.0.1", true},        {"128.0.0.1", false},
      {"localhostx", false},       {"example.com", false},     {"", false},
      {"126.255.255.255", false},  {"::1", false},
  };
  test::ScopedLogCapture logs;
  for (const Case& c : cases) EXPECT_EQ(c.is_localhost_host, IsLocalhostHost(c.host)) << c.host;
  EXPECT_FALSE(IsLocalhostName("LOCALHOST"));  // the name tests themselves do not normalise
  EXPECT_TRUE(IsIPv6LocalhostName("localhost6"));
  EXPECT_FALSE(IsIPv6LocalhostName("localhost"));
  EXPECT_EQ("example.com", NormalizeHostName("EXAMPLE.Com."));
  // One trailing dot is removed, not all of them.
  EXPECT_EQ("a.", NormalizeHostName("a.."));
}

TEST(NetUtilTest, ResolveLocalhostName) {
  // The list starts with a stale entry, so a size of 1 after the call proves that results replace
  // the contents instead of being appended.
  std::vector<IPEndPoint> endpoints = {IPEndPoint()};
  ASSERT_TRUE(ResolveLocalhostName("localhost6", 80, &endpoints));
  ASSERT_EQ(1u, endpoints.size());
  EXPECT_EQ("[::1]:80", endpoints[0].ToString());

  ASSERT_TRUE(ResolveLocalhostName("Localhost.", 81, &endpoints));
  ASSERT_EQ(2u, endpoints.size());
  EXPECT_EQ("[::1]:81", endpoints[0].ToString());
  EXPECT_EQ("127.0.0.1:81", endpoints[1].ToString());

  // A refused name also empties the list; the two entries from the call before must not survive.
  EXPECT_FALSE(ResolveLocalhostName("example.com", 80, &endpoints));
  EXPECT_TRUE(endpoints.empty());
}

TEST(NetUtilTest, SockAddrPortsAndTexts) {
  test::ScopedLogCapture logs;
  sockaddr_in sin;
  std::memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_port = htons(443);
  sin.sin_addr.s_addr = htonl(0x0A000001);
  const auto* addr = reinterpret_cast<const sockaddr*>(&sin);
  EXPECT_EQ(443, GetSockAddrPort(addr, sizeof(sin)));
  EXPECT_EQ("10.0.0.1", SockAddrToAddressText(addr, sizeof(sin)));
  EXPECT_EQ("10.0.0.1:443", SockAddrToAddressTextWithPort(addr, sizeof(sin)));
  // One byte less than a full sockaddr_in gives empty text, so the length passed in matters as
  // well as the family.
  EXPECT_EQ("", SockAddrToAddressText(addr, sizeof(sin) - 1));

  sockaddr_in6 sin6;
  std::memset(&sin6, 0, sizeof(sin6));
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(8443);
  sin6.sin6_addr.s6_addr[15] = 1;
  const auto* addr6 = reinterpret_cast<const sockaddr*>(&sin6);
  EXPECT_EQ(8443, GetSockAddrPort(addr6, sizeof(sin6)));
  EXPECT_EQ("[::1]:8443", SockAddrToAddressTextWithPort(addr6, sizeof(sin6)));

  sockaddr_storage other;
  std::memset(&other, 0, sizeof(other));
  other.ss_family = 32;  // the family the Windows Bluetooth branch read
  EXPECT_EQ(-1, GetSockAddrPort(reinterpret_cast<const sockaddr*>(&other), sizeof(other)));
  EXPECT_EQ("", SockAddrToAddressTextWithPort(reinterpret_cast<const sockaddr*>(&other),
                                              sizeof(other)));
}

TEST(NetUtilTest, AddressFamiliesStorageAndSockets) {
  test::ScopedLogCapture logs;
  EXPECT_EQ(0, AddressFamilyToSockAddrFamily(ADDRESS_FAMILY_UNSPECIFIED));
  EXPECT_EQ(AF_INET, AddressFamilyToSockAddrFamily(ADDRESS_FAMILY_IPV4));
  EXPECT_EQ(AF_INET6, AddressFamilyToSockAddrFamily(ADDRESS_FAMILY_IPV6));
  EXPECT_EQ(0, AddressFamilyToSockAddrFamily(7));

  SocketAddressStorage storage;
  // The length goes in as the capacity and is then stored as the length of the address written.
  socklen_t len = sizeof(storage.addr_storage);
  ASSERT_TRUE(IPEndPoint({127, 0, 0, 1}, 99).ToSockAddr(storage.addr, &len));
  storage.addr_len = len;
  const SocketAddressStorage copy(storage);
  // The copy's pointer must aim at its own storage. A plain member copy would keep pointing into
  // the original and dangle once that is gone.
  EXPECT_EQ(reinterpret_cast<sockaddr*>(const_cast<sockaddr_storage*>(&copy.addr_storage)),
            copy.addr);
  EXPECT_EQ("127.0.0.1:99", SockAddrToAddressTextWithPort(copy.addr, copy.addr_len));

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, MakeSocketNonBlocking(fd));
  // Reads the flag back from the descriptor, so the test does not rest on the return value alone.
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  close(fd);
  EXPECT_FALSE(GetLocalHostName().empty());
}

}  // namespace
}  // namespace net
