#include "engine/app/ip_change_watcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "device/radio_manager.h"
#include "engine/app/device_application.h"
#include "log_capture.h"
#include "platform/default_route.h"

namespace {

TEST(DefaultRouteTest, SmallestMetricWinsAndTheFirstOnTies) {
  using platform::SelectDefaultRoute;
  EXPECT_EQ(SelectDefaultRoute({}), -1);
  EXPECT_EQ(SelectDefaultRoute({{2, 10}, {3, 5}}), 1);
  EXPECT_EQ(SelectDefaultRoute({{2, 5}, {3, 5}}), 0);
  EXPECT_EQ(SelectDefaultRoute({{2, 7}, {3, 0xFFFFFFFFu}, {4, 7}, {5, 6}}), 3);
}

// Runs each case inside a network namespace it creates (and deletes), with
// veth links, addresses and default routes.
class AddressWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "oxa_aw_" + std::to_string(getpid());
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (std::system(("ip netns add " + name_ + " 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "network namespace creation refused";
    created_ = true;
    original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int ns = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    // This thread, and every thread it starts, now lives in the namespace.
    ASSERT_EQ(setns(ns, CLONE_NEWNET), 0);
    close(ns);
    entered_ = true;
  }
  void TearDown() override {
    if (entered_) setns(original_, CLONE_NEWNET);
    if (original_ >= 0) close(original_);
    if (created_) std::system(("ip netns del " + name_).c_str());
  }
  void Ip(const std::string& command) {
    ASSERT_EQ(std::system(("ip -n " + name_ + " " + command).c_str()), 0) << command;
  }
  void Link(const std::string& link, const std::string& address) {
    // A veth pair with both ends up: the link has carrier, so routes over it
    // are usable.
    Ip("link add " + link + " type veth peer name " + link + "p");
    Ip("link set " + link + "p up");
    Ip("link set " + link + " up");
    if (!address.empty()) Ip("addr add " + address + " dev " + link);
  }

  std::string name_;
  bool created_ = false;
  bool entered_ = false;
  int original_ = -1;
};

TEST_F(AddressWatcherTest, LookupFollowsTheMetricRule) {
  oxa_test::LogCapture capture;
  int32_t index = -1;
  std::string address;
  EXPECT_FALSE(platform::GetDefaultRouteAddress(&index, &address));  // no default route
  Link("d0", "10.1.0.2/24");
  Link("d1", "10.2.0.2/24");
  Ip("route add default via 10.1.0.1 dev d0 metric 10");
  Ip("route add default via 10.2.0.1 dev d1 metric 5");
  ASSERT_TRUE(platform::GetDefaultRouteAddress(&index, &address));
  EXPECT_EQ(index, static_cast<int32_t>(if_nametoindex("d1")));
  EXPECT_EQ(address, "10.2.0.2");
  EXPECT_EQ(capture.Count("get local ip success, adapter_index="), 1);

  // A default route whose adapter has no IPv4 address.
  Link("d2", "");
  Ip("route add default dev d2 metric 1");
  EXPECT_FALSE(platform::GetDefaultRouteAddress(&index, &address));
  EXPECT_EQ(capture.Count("get adapter ip failed, adapter_index=" +
                          std::to_string(if_nametoindex("d2"))),
            1);
}

class CountingObserver : public oxa::NetworkChangeObserver {
 public:
  void OnNetworkChanged(std::shared_ptr<oxa::NetworkChangeInfo> info) override {
    ++calls;
    last = info->ToString();
    mtu = info->mtu();
  }
  void OnScreenStateChanged(int32_t) override {}
  std::atomic<int> calls{0};
  std::string last;
  int32_t mtu = 0;
};

TEST_F(AddressWatcherTest, WatcherReportsRealChangesOnly) {
  oxa::DeviceApplication* app = oxa::DeviceApplication::Configure();
  oxa::InitLocalAddress(app);
  EXPECT_EQ(app->GetLocalAddress(), "0.0.0.0");
  EXPECT_EQ(app->adapter_index(), -1);

  CountingObserver observer;
  oxa::RadioManager::AddNetworkChangeObserver(&observer);
  Link("d0", "10.1.0.2/24");
  Link("d1", "10.2.0.2/24");
  Ip("route add default via 10.1.0.1 dev d0 metric 10");
  Ip("route add default via 10.2.0.1 dev d1 metric 5");
  oxa::InitLocalAddress(app);
  EXPECT_EQ(app->GetLocalAddress(), "10.2.0.2");

  platform::AddressChangeNotifier notifier;
  ASSERT_TRUE(notifier.is_valid());
  // Handles every notification until none came for half a second.
  auto drain = [&] {
    int wakes = 0;
    while (notifier.WaitForChange(base::TimeDelta::FromMilliseconds(500))) {
      ++wakes;
      oxa::CheckAddressChange(app);
    }
    return wakes;
  };
  // The default route moves to d0: one report.
  Ip("route del default dev d1");
  EXPECT_GE(drain(), 1);
  EXPECT_EQ(observer.calls, 1);
  EXPECT_EQ(observer.last, "ConnectionType: 1, IPAddress: 10.1.0.2");
  EXPECT_EQ(observer.mtu, 1350);
  EXPECT_EQ(app->adapter_index(), static_cast<int32_t>(if_nametoindex("d0")));

  // Changes that leave the same address on the same adapter: no report.
  Ip("addr add 10.3.0.2/24 dev d1");
  Ip("route add 10.9.0.0/16 via 10.1.0.1 dev d0");
  EXPECT_GE(drain(), 1);
  EXPECT_EQ(observer.calls, 1);

  // No default route any more: the lookup fails and the last pair stays.
  Ip("route del default dev d0");
  drain();
  EXPECT_EQ(observer.calls, 1);
  EXPECT_EQ(app->GetLocalAddress(), "10.1.0.2");
  oxa::RadioManager::RemoveNetworkChangeObserver(&observer);
}

}  // namespace
