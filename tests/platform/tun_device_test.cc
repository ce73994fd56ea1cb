// The TUN layer against the kernel, inside the namespace the wrapper makes:
//
//   [ this test ] --(oxatun0: 10.8.1.6 peer 10.8.1.5)--> [ TunDevice ]
//
// Devices are made with `ip tuntap` as the route service would make them.
#include "platform/tun_device.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/time.h"
#include "platform/default_route.h"
#include "platform/route_table.h"
#include "support/tun_netns.h"

namespace platform {
namespace {

using oxa_test::RunTool;

bool LinkExists(const std::string& name) {
  for (const LinkRow& l : DumpLinks()) {
    if (l.name == name) return true;
  }
  return false;
}

// Waits up to five seconds for |fd| to become readable.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 5000) == 1;
}

class TunDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OXA_REQUIRE_TUN_NAMESPACE();
  }
  void Add(const std::string& name, std::vector<std::string> extra = {"mode", "tun"}) {
    std::vector<std::string> argv = {"ip", "tuntap", "add", "dev", name};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_EQ(RunTool(argv), 0) << name;
  }
  // oxatun0 with the tunnel's addresses, up.
  void AddTunnel() {
    Add("oxatun0");
    ASSERT_EQ(RunTool({"ip", "addr", "add", "10.8.1.6", "peer", "10.8.1.5/30", "dev", "oxatun0"}), 0);
    ASSERT_EQ(RunTool({"ip", "link", "set", "oxatun0", "up"}), 0);
  }
};

TEST_F(TunDeviceTest, DiscoveryKeepsPlainTunDevicesOfThePrefixInIndexOrder) {
  Add("oxatun9");
  Add("oxatun5");
  Add("oxatunpi", {"mode", "tun", "pi"});
  Add("OXATUN1");
  Add("oxatap0", {"mode", "tap"});
  Add("other0");
  EXPECT_EQ(FindTunDevices("oxatun"), (std::vector<std::string>{"oxatun9", "oxatun5"}));
  EXPECT_EQ(FindTunDevices("other"), (std::vector<std::string>{"other0"}));
  EXPECT_TRUE(FindTunDevices("oxatap").empty());
  EXPECT_TRUE(FindTunDevices("nothing").empty());
}

TEST_F(TunDeviceTest, AttachIsExclusiveAndNeverCreatesADevice) {
  Add("oxatun0");
  int error = 0;
  std::unique_ptr<TunDevice> first = TunDevice::Open("oxatun0", &error);
  ASSERT_NE(first, nullptr) << strerror(error);
  EXPECT_EQ(TunDevice::Open("oxatun0", &error), nullptr);
  EXPECT_EQ(error, EBUSY);
  EXPECT_NE(first->index(), kUnknownInterfaceIndex);
  first.reset();
  ASSERT_EQ(RunTool({"ip", "tuntap", "del", "dev", "oxatun0", "mode", "tun"}), 0);
  // As root the attach would make a fresh device of the vanished name.
  EXPECT_EQ(TunDevice::Open("oxatun0", &error), nullptr);
  EXPECT_EQ(error, ENODEV);
  EXPECT_FALSE(LinkExists("oxatun0"));
}

TEST_F(TunDeviceTest, MtuFollowsTheLink) {
  Add("oxatun0");
  ASSERT_EQ(RunTool({"ip", "link", "set", "oxatun0", "mtu", "1400"}), 0);
  int error = 0;
  std::unique_ptr<TunDevice> tun = TunDevice::Open("oxatun0", &error);
  ASSERT_NE(tun, nullptr);
  uint32_t mtu = 0;
  ASSERT_TRUE(tun->GetMtu(&mtu));
  EXPECT_EQ(mtu, 1400u);
}

TEST_F(TunDeviceTest, ReadsMatchTheKernelsCaptureByteForByte) {
  AddTunnel();
  int error = 0;
  std::unique_ptr<TunDevice> tun = TunDevice::Open("oxatun0", &error);
  ASSERT_NE(tun, nullptr);
  const int capture = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  ASSERT_GE(capture, 0);
  sockaddr_ll where{};
  where.sll_family = AF_PACKET;
  where.sll_protocol = htons(ETH_P_ALL);
  where.sll_ifindex = static_cast<int>(tun->index());
  ASSERT_EQ(bind(capture, reinterpret_cast<sockaddr*>(&where), sizeof(where)), 0);

  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "10.8.1.5", &to.sin_addr);
  const char payload[] = "through the tunnel";

  // The link's own IPv6 chatter may come first; the datagram is the IPv4
  // packet on both sides. The carrier comes up with the attach, which a
  // loaded machine finishes late: a datagram sent before it is dropped, so
  // it goes again until one arrives.
  uint8_t got[2000];
  ssize_t n = 0;
  bool arrived = false;
  for (int attempt = 0; attempt < 20 && !arrived; ++attempt) {
    ASSERT_EQ(sendto(udp, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(sizeof(payload)));
    pollfd p{tun->fd(), POLLIN, 0};
    while (!arrived && poll(&p, 1, 500) == 1) {
      n = tun->Read(got, sizeof(got));
      ASSERT_GT(n, 0);
      arrived = got[0] >> 4 == 4;
    }
  }
  ASSERT_TRUE(arrived) << "no IPv4 packet on the device";
  ASSERT_EQ(n, static_cast<ssize_t>(20 + 8 + sizeof(payload)));
  // The kernel's capture of the device holds the same packet, byte for
  // byte (a copy sent before the carrier came up may precede it).
  bool matched = false;
  uint8_t seen[2000];
  while (!matched && Readable(capture)) {
    const ssize_t m = recv(capture, seen, sizeof(seen), 0);
    ASSERT_GT(m, 0);
    matched = m == n && std::memcmp(got, seen, static_cast<size_t>(n)) == 0;
  }
  EXPECT_TRUE(matched) << "the capture holds no packet equal to the one read";
  // Drained: the next read does not block.
  while (tun->Read(got, sizeof(got)) > 0) {
  }
  EXPECT_EQ(errno, EAGAIN);
  close(udp);
  close(capture);
}

TEST_F(TunDeviceTest, WrittenPacketsReachAKernelSocket) {
  AddTunnel();
  int error = 0;
  std::unique_ptr<TunDevice> tun = TunDevice::Open("oxatun0", &error);
  ASSERT_NE(tun, nullptr);
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(5353);
  inet_pton(AF_INET, "10.8.1.6", &at.sin_addr);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
  // 10.8.1.5:7 -> 10.8.1.6:5353, "hi", checksums left 0 (UDP allows it).
  std::vector<uint8_t> packet = {0x45, 0, 0, 30, 0, 1, 0, 0, 64, 17, 0, 0, 10, 8, 1, 5, 10, 8, 1, 6,
                                 0, 7, 0x14, 0xe9, 0, 10, 0, 0, 'h', 'i'};
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += packet[i] << 8 | packet[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  packet[10] = static_cast<uint8_t>(~sum >> 8);
  packet[11] = static_cast<uint8_t>(~sum);
  ASSERT_EQ(tun->Write(packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
  ASSERT_TRUE(Readable(udp));
  char got[16] = {};
  EXPECT_EQ(recv(udp, got, sizeof(got), MSG_DONTWAIT), 2);
  EXPECT_STREQ(got, "hi");
  close(udp);
}

TEST_F(TunDeviceTest, DumpsShowTheTunnelsAddressRoutesAndChanges) {
  AddressChangeNotifier notifier;
  ASSERT_TRUE(notifier.is_valid());
  notifier.Drain();
  AddTunnel();
  ASSERT_EQ(RunTool({"ip", "route", "add", "0.0.0.0/1", "via", "10.8.1.5", "dev", "oxatun0", "metric", "7"}), 0);
  ASSERT_TRUE(Readable(notifier.fd()));
  EXPECT_TRUE(notifier.Drain());
  EXPECT_FALSE(notifier.Drain());

  int32_t index = 0;
  for (const LinkRow& l : DumpLinks()) {
    if (l.name == "oxatun0") index = l.index;
  }
  ASSERT_GT(index, 0);
  bool address = false;
  for (const AddressRow& a : DumpIpv4Addresses()) {
    address |= a.interface_index == index && a.address == inet_addr("10.8.1.6") && a.prefix_length == 30;
  }
  EXPECT_TRUE(address);
  bool half = false, subnet = false;
  for (const RouteRow& r : DumpIpv4Routes()) {
    half |= r.destination == 0 && r.prefix_length == 1 && r.gateway == inet_addr("10.8.1.5") &&
            r.interface_index == index && r.metric == 7;
    subnet |= r.destination == inet_addr("10.8.1.4") && r.prefix_length == 30 && r.gateway == 0;
  }
  EXPECT_TRUE(half);
  EXPECT_TRUE(subnet);
  EXPECT_EQ(PrefixToNetmask(30), inet_addr("255.255.255.252"));
  EXPECT_EQ(PrefixToNetmask(0), 0u);
  EXPECT_EQ(PrefixToNetmask(32), 0xffffffffu);
}

}  // namespace
}  // namespace platform
