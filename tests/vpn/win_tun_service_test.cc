// The TUN service against oxa-route-service and the kernel, in the namespace
// the wrapper makes (see netns_machine.h). A recording proxy sits between
// the engine and the service: it notes each request's type and, where a row
// asks, answers one type with a failure itself. The VPN parts behind the
// service are the process-wide defaults (the stack, and stand-ins for the
// rest); packets do not matter here.
//
// Each case runs in a process (and namespace) of its own, so each gets a
// fresh TUN service.
#include "vpn/win_tun_service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/log_capture.h"
#include "engine/registered_parameters.h"
#include "platform/local_service_protocol.h"
#include "platform/tun_device.h"
#include "support/tun_netns.h"
#include "vpn/local_service_client.h"
#include "vpn/netns_machine.h"

namespace net {
namespace {

using oxa_test::RunTool;
using Service = oxa_test::ChildProcess;
using Wire = std::vector<int>;

constexpr uint16_t kProxyPort = 4101;
const std::vector<std::string> kGateways = {"198.51.100.10"};

oxa_test::NetnsMachine g_machine;

// Between the engine (kProxyPort) and the service (4100), one connection at
// a time.
class RecordingProxy {
 public:
  // |fail_type|: requests of this type are answered {.., result 0} here and
  // never reach the service.
  explicit RecordingProxy(int fail_type = -1) : fail_type_(fail_type) {
    stop_ = eventfd(0, EFD_CLOEXEC);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in at = Loopback(kProxyPort);
    bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof(at));
    listen(listener_, 4);
    thread_ = std::thread([this] { Run(); });
  }
  ~RecordingProxy() {
    const uint64_t one = 1;
    write(stop_, &one, sizeof(one));
    thread_.join();
    close(listener_);
    close(stop_);
  }

  // Waits (10 s at most) until |n| connections have ended.
  bool WaitEnded(size_t n) {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, std::chrono::seconds(10), [&] { return ended_ >= n; });
  }
  size_t size() {
    std::lock_guard<std::mutex> hold(mu_);
    return types_.size();
  }
  // The types from |from| on once |count| of them came (10 s at most).
  Wire Since(size_t from, size_t count = 0) {
    std::unique_lock<std::mutex> hold(mu_);
    cv_.wait_for(hold, std::chrono::seconds(10), [&] { return types_.size() >= from + count; });
    return Wire(types_.begin() + static_cast<long>(std::min(from, types_.size())), types_.end());
  }

 private:
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return at;
  }

  void Run() {
    for (;;) {
      pollfd fds[2] = {{stop_, POLLIN, 0}, {listener_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents) return;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to = Loopback(platform::kLocalServicePort);
      const bool relay = connect(upstream, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 && Relay(client, upstream);
      close(upstream);
      close(client);
      {
        std::lock_guard<std::mutex> hold(mu_);
        ++ended_;
        cv_.notify_all();
      }
      if (relay) return;
    }
  }

  void Note(int type) {
    std::lock_guard<std::mutex> hold(mu_);
    types_.push_back(type);
    cv_.notify_all();
  }

  // True when asked to stop. A request is noted when its reply passes (the
  // service has carried it out by then), the authorisation when it is sent.
  bool Relay(int client, int upstream) {
    std::vector<uint8_t> requests, replies;
    std::deque<int> awaiting;
    for (;;) {
      pollfd fds[3] = {{stop_, POLLIN, 0}, {client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) continue;
      if (fds[0].revents) return true;
      uint8_t buffer[8192];
      if (fds[2].revents) {
        const ssize_t n = recv(upstream, buffer, sizeof(buffer), 0);
        if (n <= 0) return false;
        // Noted before the reply goes on: the engine reports as soon as it
        // has the last reply, and a test reading the record then must find
        // the request in it.
        replies.insert(replies.end(), buffer, buffer + n);
        for (; replies.size() >= platform::kReplySize && !awaiting.empty(); awaiting.pop_front()) {
          replies.erase(replies.begin(), replies.begin() + platform::kReplySize);
          Note(awaiting.front());
        }
        send(client, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      if (fds[1].revents) {
        const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0) return false;
        requests.insert(requests.end(), buffer, buffer + n);
        while (requests.size() >= platform::kRequestHeaderSize) {
          const platform::RequestHeader h = platform::ParseRequestHeader(requests.data());
          const size_t whole = platform::kRequestHeaderSize + h.length;
          if (requests.size() < whole) break;
          if (h.type == fail_type_) {
            Note(h.type);
            const std::vector<uint8_t> reply = platform::BuildReply(h.type, 0);
            send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
          } else {
            if (h.type == platform::TYPE_AUTHORIZE) {
              Note(h.type);
            } else {
              awaiting.push_back(h.type);
            }
            send(upstream, requests.data(), whole, MSG_NOSIGNAL);
          }
          requests.erase(requests.begin(), requests.begin() + static_cast<long>(whole));
        }
      }
    }
  }

  const int fail_type_;
  int stop_ = -1;
  int listener_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  Wire types_;
  size_t ended_ = 0;
};

// The host's callbacks: each report as "<callback><kind>:<code>".
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<std::string> g_reports;
void Record(char who, const VpnNotifyRecord* r) {
  std::lock_guard<std::mutex> hold(g_mu);
  g_reports.push_back(who + std::to_string(r->kind) + ":" + std::to_string(r->code));
  g_cv.notify_all();
}
void CallbackA(const VpnNotifyRecord* r) { Record('A', r); }
void CallbackB(const VpnNotifyRecord* r) { Record('B', r); }

size_t ReportCount() {
  std::lock_guard<std::mutex> hold(g_mu);
  return g_reports.size();
}
// The reports from |from| on once |count| of them came (|timeout| at most).
std::vector<std::string> ReportsSince(size_t from, size_t count,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::unique_lock<std::mutex> hold(g_mu);
  g_cv.wait_for(hold, timeout, [&] { return g_reports.size() >= from + count; });
  return std::vector<std::string>(g_reports.begin() + static_cast<long>(std::min(from, g_reports.size())),
                                  g_reports.end());
}

std::string Show(const char* what, const char* device = nullptr) {
  std::string out;
  if (device) {
    RunTool({"ip", "-4", what, "show", "dev", device}, &out);
  } else {
    RunTool({"ip", "-4", what}, &out);
  }
  return out;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class WinTunServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OXA_REQUIRE_TUN_NAMESPACE();
    g_machine.SetUp();
    oxa::param::vpn_ServiceAuthFile().set_value(g_machine.Path("auth"));
    oxa::param::vpn_TunnelDnsServer().set_value("198.51.100.53");
    SetLocalServiceForTest(kProxyPort, 0, 0);
    tun_ = WinTunService::GetInstance();
    WinTunService::Timing timing;
    timing.gateway_retry = base::TimeDelta::FromMilliseconds(20);
    timing.adapter_wait = base::TimeDelta();
    timing.reopen_delay = base::TimeDelta::FromMilliseconds(100);
    timing.restart_delay = base::TimeDelta::FromMilliseconds(100);
    tun_->SetTimingForTest(timing);
    tun_->RegisterUICallBack(&CallbackA);
  }
  void TearDown() override { g_machine.TearDown(); }

  void StartService(int devices = 1) {
    service_ = std::make_unique<Service>(g_machine.ServiceArgs(OXA_ROUTE_SERVICE, devices));
    ASSERT_TRUE(service_->WaitLine("oxa-route-service ready")) << service_->Output();
  }
  // One start or stop and the report of the one callback.
  std::string StartVpn() {
    const size_t from = ReportCount();
    tun_->Start(kGateways, "");
    const std::vector<std::string> r = ReportsSince(from, 1);
    return r.empty() ? "none" : r[0];
  }
  std::string StopVpn() {
    const size_t from = ReportCount();
    tun_->Stop();
    const std::vector<std::string> r = ReportsSince(from, 1);
    return r.empty() ? "none" : r[0];
  }
  // The service has taken back what the |n|-th connection left.
  void AwaitClosed(size_t n) { ASSERT_TRUE(service_->WaitLines("journal empty", n)) << service_->Output(); }

  WinTunService* tun_ = nullptr;
  std::unique_ptr<Service> service_;
};

const Wire kStartWire = {platform::TYPE_AUTHORIZE,       platform::TYPE_SET_TUNNEL_ADDRESS,
                         platform::TYPE_FLUSH_ARP,       platform::TYPE_SET_TUNNEL_DNS,
                         platform::TYPE_SET_BYPASS_APP_SERVER_IP, platform::TYPE_SET_DEFAULT_ROUTE};
const Wire kStopWire = {platform::TYPE_RESTORE_BYPASS_APP_SERVER_IP, platform::TYPE_RESTORE_DEFAULT_ROUTE};

Wire Cat(Wire a, const Wire& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(WinTunServiceTest, StartAndStopReportToEveryCallbackAndLeaveTheMachineAsItWas) {
  StartService();
  RecordingProxy proxy;
  const std::string before = g_machine.Snapshot();
  tun_->RegisterUICallBack(&CallbackB);

  size_t from = ReportCount();
  tun_->Start(kGateways, "");
  EXPECT_EQ(ReportsSince(from, 2), (std::vector<std::string>{"A0:0", "B0:0"}));
  EXPECT_EQ(proxy.Since(0), kStartWire);
  EXPECT_TRUE(tun_->running());
  EXPECT_TRUE(Contains(Show("addr", "oxatun0"), "inet 10.8.1.6 peer 10.8.1.5/30")) << Show("addr");
  const std::string routes = Show("route");
  EXPECT_TRUE(Contains(routes, "0.0.0.0/1 via 10.8.1.5 dev oxatun0")) << routes;
  EXPECT_TRUE(Contains(routes, "128.0.0.0/1 via 10.8.1.5 dev oxatun0")) << routes;
  EXPECT_TRUE(Contains(routes, "198.51.100.10 via 192.0.2.1 dev veth0")) << routes;
  EXPECT_EQ(g_machine.Resolver(), "nameserver 198.51.100.53\nnameserver 192.0.2.53\n");
  const std::string running = g_machine.Snapshot();

  // Running already: reported as a success, nothing sent or changed.
  from = ReportCount();
  tun_->Start(kGateways, "");
  EXPECT_EQ(ReportsSince(from, 2), (std::vector<std::string>{"A0:0", "B0:0"}));
  EXPECT_EQ(proxy.size(), kStartWire.size());
  EXPECT_EQ(g_machine.Snapshot(), running);

  from = ReportCount();
  tun_->Stop();
  EXPECT_EQ(ReportsSince(from, 2), (std::vector<std::string>{"A1:0", "B1:0"}));
  EXPECT_EQ(proxy.Since(kStartWire.size()), kStopWire);
  EXPECT_FALSE(tun_->running());
  AwaitClosed(1);
  EXPECT_EQ(g_machine.Snapshot(), before);

  // Stopped already: still reported. A callback registered twice is called
  // twice; removing it once leaves one registration; with none, nobody hears.
  tun_->RegisterUICallBack(&CallbackA);
  from = ReportCount();
  tun_->Stop();
  EXPECT_EQ(ReportsSince(from, 3), (std::vector<std::string>{"A1:0", "B1:0", "A1:0"}));
  tun_->UnRegisterUICallBack(&CallbackA);
  from = ReportCount();
  tun_->Stop();
  EXPECT_EQ(ReportsSince(from, 2), (std::vector<std::string>{"B1:0", "A1:0"}));
  tun_->UnRegisterUICallBack(&CallbackA);
  tun_->UnRegisterUICallBack(&CallbackB);
  from = ReportCount();
  tun_->Stop();
  tun_->RegisterUICallBack(&CallbackB);
  tun_->Stop();
  EXPECT_EQ(ReportsSince(from, 1), (std::vector<std::string>{"B1:0"}));
  EXPECT_EQ(service_->Output().find(oxa_test::kServiceWord), std::string::npos);
  EXPECT_EQ(service_->Stop(), 0);
}

TEST_F(WinTunServiceTest, AGatewayInTenSlashEightMovesTheTunnelAddressesForGood) {
  ASSERT_EQ(RunTool({"ip", "addr", "add", "10.0.0.2/24", "dev", "veth0"}), 0);
  ASSERT_EQ(RunTool({"ip", "route", "replace", "default", "via", "10.0.0.1", "dev", "veth0"}), 0);
  StartService();
  RecordingProxy proxy;
  ASSERT_EQ(StartVpn(), "A0:0");
  EXPECT_TRUE(Contains(Show("addr", "oxatun0"), "inet 192.168.6.6 peer 192.168.6.5/30")) << Show("addr");
  EXPECT_TRUE(Contains(Show("route"), "0.0.0.0/1 via 192.168.6.5 dev oxatun0")) << Show("route");
  ASSERT_EQ(StopVpn(), "A1:0");
  ASSERT_EQ(RunTool({"ip", "route", "replace", "default", "via", "192.0.2.1", "dev", "veth0"}), 0);
  AwaitClosed(1);
  ASSERT_EQ(StartVpn(), "A0:0");
  EXPECT_TRUE(Contains(Show("addr", "oxatun0"), "inet 192.168.6.6 peer 192.168.6.5/30")) << Show("addr");
  EXPECT_EQ(StopVpn(), "A1:0");
}

TEST_F(WinTunServiceTest, SwitchesSendOnlyWhileRunningAndOnlyWhenChanged) {
  StartService();
  RecordingProxy proxy;
  const std::string before = g_machine.Snapshot();
  tun_->EnableDNSPollutionAvoidance(true);  // stopped: applied at the start
  ASSERT_EQ(StartVpn(), "A0:0");
  Wire wire = Cat(kStartWire, {platform::TYPE_SET_OTHER_NET_DNS_TO_LOCAL});
  EXPECT_EQ(proxy.Since(0), wire);
  EXPECT_EQ(g_machine.Resolver(), "nameserver 198.51.100.53\n");

  // The same value sends nothing; the request after it shows the order.
  tun_->EnableDNSPollutionAvoidance(true);
  tun_->EnableRemoteSameSubnet(true);
  EXPECT_EQ(proxy.Since(wire.size(), 1), Wire{platform::TYPE_SET_LOCAL_SUBNET_ROUTE});
  EXPECT_TRUE(Contains(Show("route"), "192.0.2.0/25 via 10.8.1.5 dev oxatun0")) << Show("route");
  tun_->EnableRemoteSameSubnet(false);
  tun_->EnableDNSPollutionAvoidance(false);
  EXPECT_EQ(proxy.Since(wire.size() + 1, 2),
            (Wire{platform::TYPE_RESTORE_LOCAL_SUBNET_ROUTE, platform::TYPE_RESTORE_OTHER_NET_DNS}));
  EXPECT_EQ(g_machine.Resolver(), "nameserver 198.51.100.53\nnameserver 192.0.2.53\n");
  EXPECT_FALSE(Contains(Show("route"), "192.0.2.0/25"));

  tun_->EnableRemoteSameSubnet(true);
  ASSERT_EQ(StopVpn(), "A1:0");
  EXPECT_EQ(proxy.Since(wire.size() + 3),
            Cat({platform::TYPE_SET_LOCAL_SUBNET_ROUTE}, Cat(kStopWire, {platform::TYPE_RESTORE_LOCAL_SUBNET_ROUTE})));
  AwaitClosed(1);
  EXPECT_EQ(g_machine.Snapshot(), before);
}

TEST_F(WinTunServiceTest, ALostServiceIsReportedWithinHalfASecond) {
  StartService();
  RecordingProxy proxy;
  ASSERT_EQ(StartVpn(), "A0:0");
  const size_t from = ReportCount();
  oxa_test::LogCapture capture;
  ASSERT_EQ(kill(service_->pid(), SIGKILL), 0);
  EXPECT_EQ(ReportsSince(from, 1, std::chrono::milliseconds(500)), std::vector<std::string>{"A2:17"});
  service_->Wait();
  // The VPN runs on until the host stops it; the stop's requests fail.
  EXPECT_TRUE(tun_->running());
  EXPECT_EQ(StopVpn(), "A1:0");
  EXPECT_EQ(ReportsSince(from, 2), (std::vector<std::string>{"A2:17", "A1:0"}));
  // The checks ended with the loss.
  EXPECT_EQ(capture.Count("the connection to the local service is lost"), 1);
}

TEST_F(WinTunServiceTest, ALostDeviceWithoutAnotherIsReportedAfterFiveTries) {
  StartService();
  RecordingProxy proxy;
  ASSERT_EQ(StartVpn(), "A0:0");
  const size_t from = ReportCount();
  oxa_test::LogCapture capture;
  ASSERT_EQ(RunTool({"ip", "link", "del", "oxatun0"}), 0);
  // Nothing while suspended; then, after five tries, the one event.
  EXPECT_EQ(ReportsSince(from, 1), std::vector<std::string>{"A2:13"});
  EXPECT_EQ(capture.Count("There are no TAP - Windows adapters on this system."), 5);
  EXPECT_EQ(StopVpn(), "A1:0");
}

TEST_F(WinTunServiceTest, ALostDeviceIsReplacedByAnotherFreeOneWithoutReports) {
  StartService(2);
  RecordingProxy proxy;
  oxa_test::LogCapture capture;
  ASSERT_EQ(StartVpn(), "A0:0");
  const size_t from = ReportCount();
  ASSERT_EQ(RunTool({"ip", "link", "del", "oxatun0"}), 0);
  // The restart: the old connection's restores, then a whole start. It is
  // running again once the start has finished, a little after its last reply.
  const Wire restart = Cat(kStopWire, kStartWire);
  EXPECT_EQ(proxy.Since(kStartWire.size(), restart.size()), restart);
  EXPECT_TRUE(capture.WaitFor("WinTunService Start Successful!", 2, std::chrono::seconds(10)));
  EXPECT_TRUE(Contains(Show("route"), "0.0.0.0/1 via 10.8.1.5 dev oxatun1")) << Show("route");
  EXPECT_TRUE(tun_->running());
  EXPECT_EQ(ReportCount(), from);
  EXPECT_EQ(StopVpn(), "A1:0");
}

TEST_F(WinTunServiceTest, RoutesFollowAChangedGatewayAndChangedLocalSubnets) {
  StartService();
  RecordingProxy proxy;
  tun_->EnableRemoteSameSubnet(true);
  ASSERT_EQ(StartVpn(), "A0:0");
  const Wire wire = Cat(kStartWire, {platform::TYPE_SET_LOCAL_SUBNET_ROUTE});
  ASSERT_EQ(proxy.Since(0), wire);

  // A new gateway: the routes move, and the subnets' gateway with them.
  ASSERT_EQ(RunTool({"ip", "route", "replace", "default", "via", "192.0.2.254", "dev", "veth0"}), 0);
  const Wire moved = Cat(kStopWire, {platform::TYPE_SET_BYPASS_APP_SERVER_IP, platform::TYPE_SET_DEFAULT_ROUTE,
                                     platform::TYPE_RESTORE_LOCAL_SUBNET_ROUTE, platform::TYPE_SET_LOCAL_SUBNET_ROUTE});
  EXPECT_EQ(proxy.Since(wire.size(), moved.size()), moved);
  EXPECT_TRUE(Contains(Show("route"), "198.51.100.10 via 192.0.2.254 dev veth0")) << Show("route");

  // A route that changes neither gateway nor subnets sends nothing; a new
  // local address sends the restore and the set.
  const size_t mark = wire.size() + moved.size();
  ASSERT_EQ(RunTool({"ip", "route", "add", "203.0.113.0/24", "via", "192.0.2.1", "dev", "veth0"}), 0);
  ASSERT_EQ(RunTool({"ip", "addr", "add", "198.18.0.2/24", "dev", "veth0"}), 0);
  EXPECT_EQ(proxy.Since(mark, 2),
            (Wire{platform::TYPE_RESTORE_LOCAL_SUBNET_ROUTE, platform::TYPE_SET_LOCAL_SUBNET_ROUTE}));
  EXPECT_TRUE(Contains(Show("route"), "198.18.0.0/25 via 10.8.1.5 dev oxatun0")) << Show("route");
  EXPECT_EQ(StopVpn(), "A1:0");
}

// Every failed start: its code, the undo on the wire, and the machine, the
// service state and the device as they were before it.
struct FailRow {
  const char* name;
  // -1: no service at all.
  int devices;
  std::function<void()> set_up;
  bool subnet_switch;
  bool dns_switch;
  int proxy_fails;
  int code;
  Wire wire;
};

void PrintTo(const FailRow& row, std::ostream* os) { *os << row.name; }

std::unique_ptr<platform::TunDevice> g_held;

void HoldDevice() {
  int error = 0;
  g_held = platform::TunDevice::Open("oxatun0", &error);
  ASSERT_NE(g_held, nullptr) << error;
}

void Run(const char* tool, std::vector<std::string> args) {
  args.insert(args.begin(), tool);
  ASSERT_EQ(RunTool(args), 0) << args[1];
}

const Wire kUpToDns = {platform::TYPE_AUTHORIZE, platform::TYPE_SET_TUNNEL_ADDRESS, platform::TYPE_FLUSH_ARP,
                       platform::TYPE_SET_TUNNEL_DNS};

class WinTunServiceFailTest : public WinTunServiceTest, public ::testing::WithParamInterface<FailRow> {};

TEST_P(WinTunServiceFailTest, AFailedStartLeavesTheMachineAsItWas) {
  const FailRow& row = GetParam();
  // Without a service nothing may listen: the proxy would accept.
  std::unique_ptr<RecordingProxy> proxy;
  if (row.devices >= 0) {
    StartService(row.devices);
    proxy = std::make_unique<RecordingProxy>(row.proxy_fails);
  }
  if (row.set_up) row.set_up();
  if (HasFatalFailure()) return;
  const std::string before = g_machine.Snapshot();
  tun_->EnableRemoteSameSubnet(row.subnet_switch);
  tun_->EnableDNSPollutionAvoidance(row.dns_switch);
  EXPECT_EQ(StartVpn(), "A0:" + std::to_string(row.code));
  EXPECT_FALSE(tun_->running());
  if (proxy) {
    // The engine closes its connection on every failure.
    if (!row.wire.empty()) {
      EXPECT_TRUE(proxy->WaitEnded(1));
    }
    EXPECT_EQ(proxy->Since(0), row.wire);
    // Past the authorisation the service served the connection: its
    // journal is empty once it has taken back what was left.
    if (row.wire.size() > 1) AwaitClosed(1);
  }
  EXPECT_EQ(g_machine.Snapshot(), before);
  g_held.reset();
  if (row.devices > 0) {
    int error = 0;
    EXPECT_NE(platform::TunDevice::Open("oxatun0", &error), nullptr) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, WinTunServiceFailTest,
    ::testing::Values(
        FailRow{"NoDevice4", 0, nullptr, false, false, -1, 4, {platform::TYPE_AUTHORIZE}},
        FailRow{"MalformedPrefix4", 1, [] { oxa::param::vpn_TunNamePrefix().set_value("OxaTun"); }, false, false,
                -1, 4, {platform::TYPE_AUTHORIZE}},
        FailRow{"EveryDeviceHeld8", 1, &HoldDevice, false, false, -1, 8, {platform::TYPE_AUTHORIZE}},
        FailRow{"AddressTaken9", 1,
                [] { Run("ip", {"addr", "add", "10.8.1.6", "peer", "10.8.1.5/30", "dev", "oxatun0"}); }, false,
                false, -1, 9, {platform::TYPE_AUTHORIZE, platform::TYPE_SET_TUNNEL_ADDRESS}},
        FailRow{"HalfRouteTaken10", 1, [] { Run("ip", {"route", "add", "0.0.0.0/1", "via", "192.0.2.1"}); },
                false, false, -1, 10,
                Cat(kStartWire, {platform::TYPE_RESTORE_DEFAULT_ROUTE, platform::TYPE_RESTORE_BYPASS_APP_SERVER_IP})},
        FailRow{"NoDefaultRoute12", 1, [] { Run("ip", {"route", "del", "default"}); }, false, false, -1, 12, {}},
        FailRow{"NoService14", -1, nullptr, false, false, -1, 14, {}},
        FailRow{"UnusableWordFile14", 1,
                [] {
                  oxa_test::NetnsMachine::WriteFile(g_machine.Path("open"), "abcdefghi\n", 0644);
                  oxa::param::vpn_ServiceAuthFile().set_value(g_machine.Path("open"));
                },
                false, false, -1, 14, {}},
        FailRow{"ReadOnlyResolver15", 1,
                [] {
                  const std::string f = g_machine.Path("resolv");
                  Run("mount", {"--bind", f, f});
                  Run("mount", {"-o", "remount,ro,bind", f});
                },
                false, false, -1, 15, kUpToDns},
        FailRow{"DnsSwitchFails18", 1, nullptr, false, true, platform::TYPE_SET_OTHER_NET_DNS_TO_LOCAL, 18,
                Cat(kStartWire, {platform::TYPE_SET_OTHER_NET_DNS_TO_LOCAL, platform::TYPE_RESTORE_OTHER_NET_DNS,
                                 platform::TYPE_RESTORE_DEFAULT_ROUTE, platform::TYPE_RESTORE_BYPASS_APP_SERVER_IP})},
        FailRow{"SubnetRouteTaken19", 1, [] { Run("ip", {"route", "add", "192.0.2.0/25", "via", "192.0.2.1"}); },
                true, false, -1, 19,
                Cat(kStartWire,
                    {platform::TYPE_SET_LOCAL_SUBNET_ROUTE, platform::TYPE_RESTORE_LOCAL_SUBNET_ROUTE,
                     platform::TYPE_RESTORE_DEFAULT_ROUTE, platform::TYPE_RESTORE_BYPASS_APP_SERVER_IP})}),
    [](const ::testing::TestParamInfo<FailRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace net
