// Tunnels end to end on this side: a scripted stack flow, a real proxy
// server with its tunnels and the connection manager over the socket-call
// double, with kernel servers on loopback as the service's far end.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/bind.h"
#include "base/thread.h"
#include "base/waitable_event.h"
#include "gtest/gtest.h"
#include "vpn/connection/nw_connection_poller.h"
#include "vpn/connection/nw_tcp_connection_manager.h"
#include "vpn/fake_tolm_net.h"
#include "vpn/loop_helpers.h"
#include "vpn/kernel_peers.h"
#include "vpn/stack/ts_tcp_socket.h"
#include "vpn/tunnel/korvane_ts_tcp_socket.h"
#include "vpn/tunnel/proxy_socket.h"
#include "vpn/tunnel/tun_tcp_socket.h"
#include "vpn/tunnel/vpn_proxy_server.h"
#include "vpn/vpn_data.h"

namespace net {
namespace {

using testing_fake::KernelTcpServer;
using namespace std::chrono_literals;

// The stack's flow socket as a script: what the tunnel writes is recorded
// and acknowledged at once (the device reads everything).
class ScriptedFlow : public TSTCPSocket {
 public:
  ScriptedFlow(std::string destination, uint16_t port) {
    destination_host_ = std::move(destination);
    destination_port_ = port;
    source_host_ = "10.8.1.6";
    source_port_ = 40000;
  }
  bool isOpen() const override { return !closed_; }
  bool isConnected() const override { return !closed_; }
  void errored(int8_t) override {}
  void writeData(std::shared_ptr<VpnData> data) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      written_.append(reinterpret_cast<const char*>(data->data()), data->length());
    }
    if (auto_ack_ && delegate()) delegate()->didWriteData(data->length(), this);
  }
  void didSend(uint32_t) override {}
  void close() override {
    if (closed_) return;
    closed_ = true;
    closes_++;
    if (delegate()) delegate()->socketDidClose(this);
  }
  void updateRxWindow(uint32_t length) override { window_opened_ += length; }

  std::string written() const {
    std::lock_guard<std::mutex> hold(lock_);
    return written_;
  }
  bool closed() const { return closed_; }
  int closes() const { return closes_; }
  uint64_t window_opened() const { return window_opened_; }
  bool auto_ack_ = true;

 private:
  mutable std::mutex lock_;
  std::string written_;
  std::atomic<bool> closed_{false};
  std::atomic<int> closes_{0};
  std::atomic<uint64_t> window_opened_{0};
};

class TunnelTest : public testing_fake::RigTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(rig_.Start());
    VpnProxyServer::SetRemovalDelayForTesting(base::TimeDelta::FromMilliseconds(50));
    server_ = std::make_unique<VpnProxyServer>(loop_);
  }
  void TearDown() override {
    OnLoop([this] { server_.reset(); });
    rig_.Stop();
  }
  // Runs |work| on the tunnel loop and waits for it.
  void OnLoop(std::function<void()> work) { testing_fake::RunOnLoop(loop_, std::move(work)); }
  bool WaitOnLoop(std::function<bool()> done) {
    return testing_fake::WaitOnLoop(loop_, std::move(done));
  }
  // Accepts |flow| as the stack would, from another thread.
  void Accept(const std::shared_ptr<ScriptedFlow>& flow) {
    OnLoop([&] {
      tun_ = TUNTCPSocket::Create(flow);
      proxy_ = std::make_shared<DirectProxySocket>(tun_);
    });
    server_->didAcceptNewSocket(proxy_);  // re-posted to the tunnel loop
  }
  void DeviceSends(const std::shared_ptr<ScriptedFlow>& flow, const std::string& bytes) {
    OnLoop([&] {
      flow->delegate()->didReadData(std::make_shared<VpnData>(bytes.data(), bytes.size(), true),
                                    flow.get());
    });
  }
  void DeviceHalfCloses(const std::shared_ptr<ScriptedFlow>& flow) {
    OnLoop([&] { flow->delegate()->localDidClose(flow.get()); });
  }
  size_t Tunnels() {
    size_t n = 0;
    OnLoop([&] { n = server_->tunnel_count(); });
    return n;
  }

  std::unique_ptr<VpnProxyServer> server_;
  std::shared_ptr<TUNTCPSocket> tun_;
  std::shared_ptr<DirectProxySocket> proxy_;
};

TEST_F(TunnelTest, BytesGoBothWaysAndTheTunnelLeavesAfterTheClose) {
  KernelTcpServer echo(KernelTcpServer::kEcho);
  auto flow = std::make_shared<ScriptedFlow>("127.0.0.1", echo.port());
  // Sent before the outbound side is connected: forwarded once it is.
  Accept(flow);
  DeviceSends(flow, "hello tunnel");
  ASSERT_TRUE(WaitOnLoop([&] { return flow->written() == "hello tunnel"; }));
  EXPECT_EQ(flow->window_opened(), 12u) << "the window opens by what was handed on";
  for (int i = 0; i < 300; ++i) DeviceSends(flow, std::string(1000, 'z'));
  ASSERT_TRUE(WaitOnLoop([&] { return flow->written().size() == 12 + 300000; }))
      << flow->written().size();
  EXPECT_EQ(Tunnels(), 1u);
  const testing_fake::SocketRecord r = net_.record(net_.sockets_made().at(0));
  EXPECT_EQ(r.proxy_port, 1080);
  EXPECT_EQ(ntohs(r.target.sin_port), echo.port());

  // The application resets: the adapter side ends, then the tunnel.
  OnLoop([&] { flow->delegate()->socketDidReset(flow.get()); });
  ASSERT_TRUE(WaitOnLoop([&] { return server_->tunnel_count() == 0; }));
  proxy_.reset();
  tun_.reset();
  ASSERT_TRUE(WaitOnLoop([&] { return net_.open_sockets() == 0; }));
  EXPECT_EQ(manager_->tcp_count(), 0u);
  EXPECT_EQ(poller_->connection_count(), 0u);
}

TEST_F(TunnelTest, HalfCloseStillDeliversTheAnswer) {
  KernelTcpServer sender(KernelTcpServer::kSendThenClose, 200000);
  auto flow = std::make_shared<ScriptedFlow>("127.0.0.1", sender.port());
  Accept(flow);
  DeviceSends(flow, "GET /f HTTP/1.0\r\n\r\n");
  DeviceHalfCloses(flow);
  ASSERT_TRUE(WaitOnLoop([&] { return flow->closed(); }));
  std::string expected(200000, 0);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = KernelTcpServer::PatternByte(i);
  EXPECT_EQ(flow->written().size(), expected.size());
  EXPECT_TRUE(flow->written() == expected);
  ASSERT_TRUE(WaitOnLoop([&] { return server_->tunnel_count() == 0; }));
}

TEST_F(TunnelTest, ASilentHalfClosedFlowIsClosedAtTheIdleBound) {
  TUNTCPSocket::SetHalfClosedIdleForTesting(base::TimeDelta::FromMilliseconds(100));
  KernelTcpServer echo(KernelTcpServer::kEcho);
  auto flow = std::make_shared<ScriptedFlow>("127.0.0.1", echo.port());
  Accept(flow);
  ASSERT_TRUE(WaitOnLoop([&] { return manager_->tcp_count() == 1; }));
  DeviceHalfCloses(flow);
  ASSERT_TRUE(WaitOnLoop([&] { return flow->closed(); }));
  ASSERT_TRUE(WaitOnLoop([&] { return server_->tunnel_count() == 0; }));
  TUNTCPSocket::SetHalfClosedIdleForTesting(base::TimeDelta::FromMilliseconds(kHalfClosedIdleMs));
}

TEST_F(TunnelTest, RefusedConnectAndMissingDestinationEndTheTunnel) {
  uint16_t closed_port;
  {
    KernelTcpServer gone(KernelTcpServer::kEcho);
    closed_port = gone.port();
  }
  auto refused = std::make_shared<ScriptedFlow>("127.0.0.1", closed_port);
  Accept(refused);
  ASSERT_TRUE(WaitOnLoop([&] { return refused->closed(); }));
  ASSERT_TRUE(WaitOnLoop([&] { return server_->tunnel_count() == 0; }));

  // No destination: force-disconnected, no adapter side, yet removed.
  auto nowhere = std::make_shared<ScriptedFlow>("", 0);
  Accept(nowhere);
  ASSERT_TRUE(WaitOnLoop([&] { return nowhere->closed(); }));
  ASSERT_TRUE(WaitOnLoop([&] { return server_->tunnel_count() == 0; }));
  EXPECT_TRUE(net_.sockets_made().size() == 1u) << "no connection for a flow without destination";

  // No application server: the manager refuses at once, the adapter hears
  // it as a disconnect on a later task.
  device_.set_servers({});
  KernelTcpServer echo(KernelTcpServer::kEcho);
  auto unserved = std::make_shared<ScriptedFlow>("127.0.0.1", echo.port());
  Accept(unserved);
  ASSERT_TRUE(WaitOnLoop([&] { return unserved->closed(); }));
  ASSERT_TRUE(WaitOnLoop([&] { return server_->tunnel_count() == 0; }));
}

TEST_F(TunnelTest, CloseAllEndsEveryTunnelWithOneStalledByItsPeer) {
  KernelTcpServer stalled(KernelTcpServer::kNeverRead);
  KernelTcpServer echo(KernelTcpServer::kEcho);
  std::vector<std::shared_ptr<ScriptedFlow>> flows;
  for (int i = 0; i < 6; ++i) {
    flows.push_back(std::make_shared<ScriptedFlow>("127.0.0.1", i % 2 ? echo.port() : stalled.port()));
    Accept(flows.back());
  }
  ASSERT_TRUE(WaitOnLoop([&] { return manager_->tcp_count() == 6; }));
  DeviceSends(flows[0], std::string(8 << 20, 's'));  // more than the stalled peer takes
  OnLoop([&] { server_->CloseAll(); });
  ASSERT_TRUE(WaitOnLoop([&] { return server_->tunnel_count() == 0; }));
  for (const auto& f : flows) EXPECT_TRUE(f->closed());
  proxy_.reset();
  tun_.reset();
  ASSERT_TRUE(WaitOnLoop([&] { return net_.open_sockets() == 0 && manager_->tcp_count() == 0; }));
  // A later start works with the same server: ids keep counting.
  auto again = std::make_shared<ScriptedFlow>("127.0.0.1", echo.port());
  Accept(again);
  DeviceSends(again, "again");
  ASSERT_TRUE(WaitOnLoop([&] { return again->written() == "again"; }));
}

size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Stop and start again, with traffic: each cycle ends every tunnel while
// reads, writes and connects are under way, and nothing of it remains.
TEST_F(TunnelTest, StopAndRestartCyclesLeaveNothingBehind) {
  KernelTcpServer echo(KernelTcpServer::kEcho);
  KernelTcpServer stalled(KernelTcpServer::kNeverRead);
  size_t first_fds = 0;
  size_t first_stalled = 0;
  for (int cycle = 0; cycle < 8; ++cycle) {
    std::vector<std::shared_ptr<ScriptedFlow>> flows;
    for (int i = 0; i < 4; ++i) {
      flows.push_back(std::make_shared<ScriptedFlow>(
          "127.0.0.1", i == 3 ? stalled.port() : echo.port()));
      Accept(flows.back());
      if (i < 2) DeviceSends(flows.back(), std::string(64 << 10, 'c'));
    }
    // A point chosen by events: the first answer has come back.
    ASSERT_TRUE(WaitOnLoop([&] { return !flows[0]->written().empty(); }));
    if (cycle % 2) DeviceSends(flows[3], std::string(4 << 20, 'w'));  // a write draining
    OnLoop([&] { server_->CloseAll(); });
    ASSERT_TRUE(WaitOnLoop([&] { return server_->tunnel_count() == 0; }));
    proxy_.reset();
    tun_.reset();
    flows.clear();
    ASSERT_TRUE(WaitOnLoop([&] {
      return net_.open_sockets() == 0 && manager_->tcp_count() == 0 &&
             poller_->connection_count() == 0;
    })) << "cycle " << cycle;
    if (cycle == 0) {
      first_fds = OpenDescriptors();
      first_stalled = stalled.accepted();
    }
  }
  // The stalled peer keeps each connection it accepted; the echo's close as
  // ours do.
  EXPECT_TRUE(WaitOnLoop([&] {
    return OpenDescriptors() <= first_fds + (stalled.accepted() - first_stalled);
  })) << OpenDescriptors() << " descriptors, " << first_fds << " after the first cycle";
}

}  // namespace
}  // namespace net
