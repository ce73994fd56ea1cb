#include "client/layer_one_direct_socket_helper.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "client/bypass_test_support.h"
#include "engine/module_thread_manager.h"

namespace {

using bypass_test::EndPoint;
using bypass_test::Signal;
using bypass_test::UdpPeer;
using net::HoleTestResult;
using net::LayerOneDirectConnectCfg;
using net::LayerOneDirectSocketHelper;

constexpr int32_t kFd = 10001;

// The direct connection's place: records the reports and passes the named
// peer's first datagram straight back, as the connection does.
class RecordingOwner : public net::LayerOneDirectSocketHelperOwnerIf {
 public:
  void OnHoleTestDone(int32_t, const HoleTestResult& result) override {
    signal_.Update([&] {
      results_.push_back(result);
      done_at_ = base::TimeTicks::Now();
    });
  }
  void OnHoleTestDataReceived(int32_t fd, const net::IPEndPoint& peer) override {
    if (hold_first_probe_) {
      hold_first_probe_ = false;
      signal_.Update([&] { holding_ = true; });
      signal_.WaitFor([&] { return !holding_; });
    }
    helper_->OnHoleTestDataReceived(fd, peer);
    signal_.Update([&] { ++probes_; });
  }
  void OnL2ByPassDataIn(int32_t, std::vector<std::unique_ptr<net::udpPacket>> packets) override {
    signal_.Update([&] {
      std::vector<std::string> batch;
      for (const auto& packet : packets) batch.emplace_back(packet->data, packet->length);
      batches_.push_back(batch);
    });
  }

  LayerOneDirectSocketHelper* helper_ = nullptr;
  // Keeps "L1ByPass" inside the first probe until released, so that what
  // the peer sends meanwhile waits in the socket for one read burst.
  std::atomic<bool> hold_first_probe_{false};
  Signal signal_;
  bool holding_ = false;
  int probes_ = 0;
  std::vector<HoleTestResult> results_;
  base::TimeTicks done_at_;
  std::vector<std::vector<std::string>> batches_;
};

class DirectSocketHelperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { oxa::StartModuleThreads(); }

  void SetUp() override {
    helper_ = std::make_unique<LayerOneDirectSocketHelper>(
        &owner_, oxa::GetModuleTaskRunner(oxa::MODULE_IO));
    owner_.helper_ = helper_.get();
  }
  void TearDown() override { helper_.reset(); }

  // This end at |local_ip|, port 0. Each test binds an address of its own:
  // with SO_REUSEADDR the kernel may give sockets of two processes that
  // ask for any port of one address the same port.
  static LayerOneDirectConnectCfg Self(const std::string& local_ip, uint16_t port = 0) {
    LayerOneDirectConnectCfg self;
    self.can_bypass = 1;
    self.nat_type = net::NatType_EndpointIndependentMapping;
    self.self_local_address = EndPoint(local_ip, port);
    self.self_real_address = EndPoint("127.0.0.40", 9);
    return self;
  }
  static LayerOneDirectConnectCfg Remote(int32_t type, const net::IPEndPoint& real) {
    LayerOneDirectConnectCfg remote;
    remote.can_bypass = 1;
    remote.nat_type = type;
    remote.self_local_address = real;
    remote.self_real_address = real;
    return remote;
  }
  bool WaitForProbes(int count) {
    return owner_.signal_.WaitFor([&] { return owner_.probes_ >= count; });
  }
  bool WaitForBatches(size_t count) {
    return owner_.signal_.WaitFor([&] { return owner_.batches_.size() >= count; });
  }
  // The address the helper's socket probes from, learned from a probe.
  static net::IPEndPoint ProbeSource(UdpPeer& peer) {
    std::string data;
    net::IPEndPoint from;
    EXPECT_TRUE(peer.Receive(&data, 10000, &from));
    return from;
  }

  RecordingOwner owner_;
  std::unique_ptr<LayerOneDirectSocketHelper> helper_;
};

// Per burst one probe for each port of the range: 21 ports when the peer's
// NAT maps per destination, never past 65535 (where a 16-bit sum wraps).
TEST_F(DirectSocketHelperTest, ProbeBurstCoversThePortRange) {
  struct Row {
    uint16_t first;
    int ports;
  } rows[] = {{40000, 21}, {65530, 6}};
  for (const Row& row : rows) {
    std::vector<std::unique_ptr<UdpPeer>> receivers;
    for (int i = 0; i < row.ports; ++i) {
      receivers.push_back(std::make_unique<UdpPeer>("127.0.0.41", row.first + i));
      ASSERT_TRUE(receivers.back()->bound()) << row.first + i;
    }
    // Where a wrapped sum would send.
    UdpPeer wrapped("127.0.0.41", 1);
    helper_->StartHoleTest(kFd, 1, Self("127.0.2.1"),
                           Remote(net::NatType_AddressAndPortDependentMapping,
                                  EndPoint("127.0.0.41", row.first)));
    for (auto& receiver : receivers) {
      std::string data;
      ASSERT_TRUE(receiver->Receive(&data, 10000)) << receiver->endpoint().ToString();
      EXPECT_EQ(data.substr(0, data.find(' ')), "port=" + std::to_string(receiver->endpoint().port()));
      EXPECT_EQ(data.back(), '\0');
    }
    ASSERT_TRUE(owner_.signal_.WaitFor([&] { return !owner_.results_.empty(); }));
    EXPECT_EQ(wrapped.Drain(), 0);
    owner_.results_.clear();
    helper_->StopSocket(kFd);
  }
}

// Both ends behind one public address: the probes go to the peer's local
// endpoint only.
TEST_F(DirectSocketHelperTest, SamePublicAddressProbesTheLocalEndpoint) {
  UdpPeer local_end("127.0.0.42");
  UdpPeer public_end("127.0.0.40");
  LayerOneDirectConnectCfg remote = Remote(net::NatType_EndpointIndependentMapping,
                                           public_end.endpoint());
  remote.self_local_address = local_end.endpoint();
  helper_->StartHoleTest(kFd, 1, Self("127.0.2.2"), remote);
  std::string data;
  EXPECT_TRUE(local_end.Receive(&data, 10000));
  ASSERT_TRUE(owner_.signal_.WaitFor([&] { return !owner_.results_.empty(); }));
  EXPECT_EQ(public_end.Drain(), 0);
}

// Nothing comes back: the test ends at the first tick after its time with
// success 0, having probed on every tick.
TEST_F(DirectSocketHelperTest, SilentPeerFailsAfterTheTestTime) {
  UdpPeer silent("127.0.0.43");
  const base::TimeTicks start = base::TimeTicks::Now();
  helper_->StartHoleTest(kFd, 5, Self("127.0.2.3"),
                         Remote(net::NatType_EndpointIndependentMapping, silent.endpoint()));
  ASSERT_TRUE(owner_.signal_.WaitFor([&] { return !owner_.results_.empty(); },
                                     std::chrono::seconds(30)));
  const HoleTestResult result = owner_.results_[0];
  EXPECT_EQ(result.success, 0);
  EXPECT_EQ(result.datagrams_received, 0);
  EXPECT_GE((owner_.done_at_ - start).InMilliseconds(), 5000);
  // One burst at the start and one on each tick within the five seconds;
  // a busy machine may lose a tick.
  EXPECT_GE(result.probes_sent, 23);
  EXPECT_LE(result.probes_sent, 27);
  EXPECT_EQ(silent.Drain(), result.probes_sent);
  // Its socket stays open for the data path.
  EXPECT_EQ(helper_->socket_count(), 1u);
}

// The named peer's probes are echoed ten times, its first datagram
// confirms it, and only then may data go out (to it).
TEST_F(DirectSocketHelperTest, NamedPeerIsEchoedTenTimesAndConfirmed) {
  UdpPeer peer("127.0.0.44");
  helper_->StartHoleTest(kFd, 30, Self("127.0.2.4"),
                         Remote(net::NatType_EndpointIndependentMapping, peer.endpoint()));
  const net::IPEndPoint helper_end = ProbeSource(peer);
  helper_->EnableSocketTx(kFd);
  EXPECT_FALSE(helper_->CanTxData(kFd));
  EXPECT_EQ(helper_->SendSocketData(kFd, "early", 5), -1);

  for (int i = 0; i < 11; ++i) peer.SendTo(helper_end, "probe-" + std::to_string(i));
  ASSERT_TRUE(WaitForProbes(11));
  EXPECT_TRUE(helper_->CanTxData(kFd));
  EXPECT_EQ(helper_->SendSocketData(kFd, "data", 4), 4);
  // The data datagram arrives after every echo the helper sent.
  int echoes = 0;
  bool early_seen = false;
  std::string data;
  while (peer.Receive(&data, 10000)) {
    if (data.rfind("probe-", 0) == 0) ++echoes;
    if (data == "early") early_seen = true;
    if (data == "data") break;
  }
  EXPECT_EQ(data, "data");
  EXPECT_EQ(echoes, 10);
  EXPECT_FALSE(early_seen);
}

// With rx on, what one read burst finds goes up in one call; a datagram
// longer than a packet buffer is dropped and counted, never cut.
TEST_F(DirectSocketHelperTest, ReceiveBurstIsDeliveredTogether) {
  UdpPeer peer("127.0.0.45");
  helper_->StartHoleTest(kFd, 30, Self("127.0.2.5"),
                         Remote(net::NatType_EndpointIndependentMapping, peer.endpoint()));
  const net::IPEndPoint helper_end = ProbeSource(peer);
  owner_.hold_first_probe_ = true;
  peer.SendTo(helper_end, "probe");
  ASSERT_TRUE(owner_.signal_.WaitFor([&] { return owner_.holding_; }));
  helper_->EnableSocketRx(kFd);
  for (int i = 0; i < 5; ++i) peer.SendTo(helper_end, "packet-" + std::to_string(i));
  peer.SendTo(helper_end, std::string(3000, 'x'));
  peer.SendTo(helper_end, "last");
  owner_.signal_.Update([&] { owner_.holding_ = false; });
  ASSERT_TRUE(WaitForBatches(1));
  std::lock_guard<std::mutex> guard(owner_.signal_.mutex());
  ASSERT_EQ(owner_.batches_.size(), 1u);
  EXPECT_EQ(owner_.batches_[0], (std::vector<std::string>{"packet-0", "packet-1", "packet-2",
                                                          "packet-3", "packet-4", "last"}));
  EXPECT_EQ(helper_->oversized_dropped(), 1u);
}

// Only the named peer counts: strangers are never echoed, confirmed or
// delivered; once confirmed, only the confirmed remote is.
TEST_F(DirectSocketHelperTest, StrangersAreDropped) {
  UdpPeer peer("127.0.0.46");
  UdpPeer other_port("127.0.0.46");
  UdpPeer stranger("127.0.0.47");
  helper_->StartHoleTest(kFd, 30, Self("127.0.2.6"),
                         Remote(net::NatType_EndpointIndependentMapping, peer.endpoint()));
  const net::IPEndPoint helper_end = ProbeSource(peer);
  helper_->EnableSocketTx(kFd);
  helper_->EnableSocketRx(kFd);
  struct Row {
    const char* name;
    UdpPeer* sender;
  } rows[] = {{"another address", &stranger}, {"the named IP, a port outside the range", &other_port}};
  for (const Row& row : rows) {
    for (int i = 0; i < 3; ++i) row.sender->SendTo(helper_end, "probe");
  }
  // The peer's datagram after theirs: once it is delivered, theirs were read.
  peer.SendTo(helper_end, "from-peer");
  ASSERT_TRUE(WaitForBatches(1));
  EXPECT_EQ(helper_->strangers_dropped(), 6u);
  for (const Row& row : rows) EXPECT_EQ(row.sender->Drain(), 0) << row.name;
  {
    std::lock_guard<std::mutex> guard(owner_.signal_.mutex());
    EXPECT_EQ(owner_.batches_[0], std::vector<std::string>{"from-peer"});
    EXPECT_EQ(owner_.probes_, 0);
  }
  // Rx was on, so the peer's datagram confirmed nothing: no remote yet.
  EXPECT_FALSE(helper_->CanTxData(kFd));
}

TEST_F(DirectSocketHelperTest, ConfirmedRemoteIsTheOnlySender) {
  UdpPeer peer("127.0.0.48");
  UdpPeer other_port("127.0.0.48");
  // A peer behind a NAT that maps per destination may use any port of its
  // address until one is confirmed.
  helper_->StartHoleTest(kFd, 30, Self("127.0.2.7"),
                         Remote(net::NatType_AddressAndPortDependentMapping, peer.endpoint()));
  const net::IPEndPoint helper_end = ProbeSource(peer);
  other_port.SendTo(helper_end, "probe");
  ASSERT_TRUE(WaitForProbes(1));
  helper_->EnableSocketTx(kFd);
  helper_->EnableSocketRx(kFd);
  ASSERT_TRUE(helper_->CanTxData(kFd));
  peer.SendTo(helper_end, "not-confirmed");
  other_port.SendTo(helper_end, "confirmed");
  ASSERT_TRUE(WaitForBatches(1));
  std::lock_guard<std::mutex> guard(owner_.signal_.mutex());
  EXPECT_EQ(owner_.batches_[0], std::vector<std::string>{"confirmed"});
  EXPECT_EQ(helper_->strangers_dropped(), 1u);
}

// Failures a caller can cause are reported as a failed test at once.
TEST(DirectSocketHelperStartTest, UnstartableTestsFailAtOnce) {
  oxa::StartModuleThreads();
  struct Row {
    const char* name;
    bool with_loop;
    const char* local_ip;
  } rows[] = {{"no monitor loop", false, "127.0.0.1"},
              {"an address of no interface here", true, "192.0.2.1"}};
  for (const Row& row : rows) {
    RecordingOwner owner;
    LayerOneDirectSocketHelper helper(&owner, row.with_loop
                                                  ? oxa::GetModuleTaskRunner(oxa::MODULE_IO)
                                                  : nullptr);
    LayerOneDirectConnectCfg self;
    self.self_local_address = EndPoint(row.local_ip, 0);
    LayerOneDirectConnectCfg remote;
    remote.self_real_address = EndPoint("127.0.0.49", 5000);
    helper.StartHoleTest(kFd, 5, self, remote);
    ASSERT_EQ(owner.results_.size(), 1u) << row.name;
    EXPECT_EQ(owner.results_[0].success, 0) << row.name;
    EXPECT_EQ(helper.socket_count(), 0u) << row.name;
  }
}

// Stopping while a burst is being read: the reads never touch a closed
// descriptor (the sanitizer builds watch), and sending stops with the stop.
TEST_F(DirectSocketHelperTest, StopDuringReceiveBurst) {
  UdpPeer peer("127.0.0.50");
  for (int round = 0; round < 20; ++round) {
    owner_.probes_ = 0;
    helper_->StartHoleTest(kFd, 30, Self("127.0.2.8"),
                           Remote(net::NatType_EndpointIndependentMapping, peer.endpoint()));
    const net::IPEndPoint helper_end = ProbeSource(peer);
    peer.SendTo(helper_end, "probe");
    ASSERT_TRUE(WaitForProbes(1));
    helper_->EnableSocketRx(kFd);
    helper_->EnableSocketTx(kFd);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      while (!stop) peer.SendTo(helper_end, "data");
    });
    ASSERT_TRUE(WaitForBatches(1));
    helper_->StopSocket(kFd);
    EXPECT_FALSE(helper_->CanTxData(kFd));
    EXPECT_EQ(helper_->SendSocketData(kFd, "x", 1), -1);
    stop = true;
    flood.join();
    peer.Drain();
    std::lock_guard<std::mutex> guard(owner_.signal_.mutex());
    owner_.batches_.clear();
  }
  EXPECT_TRUE(helper_->driver().WaitForClosedForTesting(5000));
}

}  // namespace
