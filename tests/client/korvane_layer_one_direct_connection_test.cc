/*
 * Drives a direct connection whose STUN clients are fakes: they record each request, and a test
 * plays the server by calling Answer with a config of its choice. The connection matches the
 * answer to the request that caused it and reports to a RecordingVisitor. Detections are reported
 * on the thread that calls Answer, so tests check them right after it, while hole tests use real
 * UDP sockets and may report from another thread. The factory has to be set before
 * ResetSTUNClient, which takes the clients from it.
 */
#include "client/korvane_layer_one_direct_connection.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/bypass_test_support.h"
#include "client/korvane_stun_client_factory.h"
#include "engine/module_thread_manager.h"

namespace {

using bypass_test::EndPoint;
using bypass_test::Signal;
using bypass_test::UdpPeer;
using net::HoleTestResult;
using net::KorvaneLayerOneDirectConnection;
using net::LayerOneByPassRequesterIf;
using net::LayerOneDirectConnectCfg;

// A STUN client that only records what it is asked; the test answers.
class FakeStunClient : public KorvaneSTUNClient {
 public:
  explicit FakeStunClient(const std::string& host) : KorvaneSTUNClient(nullptr, host, 3478) {}
  void SetVisitor(KorvaneSTUNClientVisitorIf* visitor) override { visitor_ = visitor; }
  using KorvaneSTUNClient::StartGetNewHole;
  // Overriding one overload hides the others of that name, so the using line above keeps them
  // callable. A request's position in starts_ is the number later passed to Answer.
  void StartGetNewHole(uint64_t ticket, const std::string& local_address) override {
    std::lock_guard<std::mutex> guard(mutex_);
    starts_.push_back({ticket, local_address});
  }
  size_t starts() {
    std::lock_guard<std::mutex> guard(mutex_);
    return starts_.size();
  }
  // Reports |config| for the |i|th detection started here.
  void Answer(size_t i, const LayerOneDirectConnectCfg& config) {
    // The ticket is copied out and the mutex released before the visitor is called; a callback
    // that started another detection here would otherwise lock mutex_ twice on one thread. An |i|
    // never started makes at() throw.
    uint64_t ticket;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ticket = starts_.at(i).ticket;
    }
    visitor_->OnNATNewHoleDone(ticket, config);
  }
  std::string local_address(size_t i) {
    std::lock_guard<std::mutex> guard(mutex_);
    return starts_.at(i).local;
  }

 private:
  struct Start {
    uint64_t ticket;
    std::string local;
  };
  KorvaneSTUNClientVisitorIf* visitor_ = nullptr;
  std::mutex mutex_;
  std::vector<Start> starts_;
};

// Shares ownership of the clients it creates, so a test can still answer for one after the
// connection has let go of it.
class FakeFactory : public KorvaneSTUNClientFactory {
 public:
  explicit FakeFactory(const std::vector<std::string>& servers)
      : KorvaneSTUNClientFactory(1, servers, 3478) {}
  std::shared_ptr<KorvaneSTUNClient> CreateClient(const std::string& host) override {
    auto client = std::make_shared<FakeStunClient>(host);
    clients.push_back(client);
    return client;
  }
  std::vector<std::shared_ptr<FakeStunClient>> clients;
};

class Requester : public LayerOneByPassRequesterIf {
 public:
  int32_t GetSocketFd() override { return 0; }
  void OnNATNewHoleDone(const LayerOneDirectConnectCfg&) override {}
  void OnHoleTestDone(const HoleTestResult&) override {}
  base::WeakPtr<LayerOneByPassRequesterIf> GetWeakRequester() override { return nullptr; }
};

struct Detected {
  int32_t fd;
  LayerOneByPassRequesterIf* requester;
  LayerOneDirectConnectCfg config;
};

class RecordingVisitor : public net::LayerOneDirectConnectionVisitorIf {
 public:
  void OnNATNewHoleDone(int32_t fd, LayerOneByPassRequesterIf* requester,
                        const LayerOneDirectConnectCfg& config) override {
    signal_.Update([&] { detected_.push_back({fd, requester, config}); });
  }
  void OnHoleTestDone(int32_t fd, LayerOneByPassRequesterIf*, const HoleTestResult&) override {
    signal_.Update([&] { tested_.push_back(fd); });
  }
  void OnL2ByPassDataIn(int32_t, std::vector<std::unique_ptr<net::udpPacket>>) override {}

  Signal signal_;
  std::vector<Detected> detected_;
  std::vector<int32_t> tested_;
};

// Both addresses carry |port|, so a test can tell by it which answer was delivered. For this end
// of a hole test it is 0, which lets the system pick a port.
LayerOneDirectConnectCfg Config(int32_t type, uint16_t port) {
  LayerOneDirectConnectCfg config;
  config.can_bypass = 1;
  config.nat_type = type;
  config.self_real_address = EndPoint("127.0.0.60", port);
  config.self_local_address = EndPoint("127.0.0.1", port);
  return config;
}

class DirectConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { oxa::StartModuleThreads(); }

  void SetUp() override {
    factory_ = std::make_shared<FakeFactory>(std::vector<std::string>{"a", "b", "c"});
    // Set first, since ResetSTUNClient below takes its clients from this factory. If it does not
    // take exactly two, the fatal assertion keeps the test body from running.
    SetSTUNClientFactory(factory_);
    connection_ = std::make_unique<KorvaneLayerOneDirectConnection>(
        oxa::GetModuleTaskRunner(oxa::MODULE_IO));
    connection_->SetVisitor(&visitor_);
    connection_->ResetSTUNClient();
    ASSERT_EQ(factory_->clients.size(), 2u);
  }
  void TearDown() override {
    // The connection goes while its visitor and factory still exist. The factory is set for the
    // whole process, so it is cleared for the next test.
    connection_.reset();
    SetSTUNClientFactory(nullptr);
  }
  FakeStunClient& client(int i) { return *factory_->clients.at(static_cast<size_t>(i)); }

  std::shared_ptr<FakeFactory> factory_;
  RecordingVisitor visitor_;
  Requester requester_;
  std::unique_ptr<KorvaneLayerOneDirectConnection> connection_;
};

// Two clients for three servers: a multiple of three takes the first.
TEST_F(DirectConnectionTest, IndexPicksTheClient) {
  EXPECT_EQ(client(0).server_host(), "a");
  EXPECT_EQ(client(1).server_host(), "b");
  // A remainder of 0 by three gives client 0, the others client 1: index 3 goes to client 0, 4 and
  // 5 to client 1.
  const int expected[] = {0, 1, 1, 0, 1, 1};
  for (int index = 0; index < 6; ++index) {
    const size_t before[] = {client(0).starts(), client(1).starts()};
    connection_->StartNewHoleDetect(index, 100 + index, &requester_);
    EXPECT_EQ(client(expected[index]).starts(), before[expected[index]] + 1) << index;
    EXPECT_EQ(client(1 - expected[index]).starts(), before[1 - expected[index]]) << index;
  }
  // Indexes 0 and 3 were client 0's starts 0 and 1, so the next request is its start 2. The host
  // address applies to requests made after it is set; start 0 went out with the default.
  connection_->SetHostIp("127.0.0.1");
  connection_->StartNewHoleDetect(0, 1, &requester_);
  EXPECT_EQ(client(0).local_address(2), "127.0.0.1");
  EXPECT_EQ(client(0).local_address(0), "0.0.0.0");
}

TEST_F(DirectConnectionTest, ResultsReachTheirOwnRequestsInAnyOrder) {
  Requester first;
  Requester second;
  connection_->StartNewHoleDetect(0, 1, &first);
  connection_->StartNewHoleDetect(1, 2, &second);
  // Answered in reverse, so fd 2 is reported first. Pairing results with requests by order of
  // arrival would hand port 2000 to fd 1.
  client(1).Answer(0, Config(net::NatType_EndpointIndependentMapping, 2000));
  client(0).Answer(0, Config(net::NatType_DirectMapping, 1000));
  ASSERT_EQ(visitor_.detected_.size(), 2u);
  EXPECT_EQ(visitor_.detected_[0].fd, 2);
  EXPECT_EQ(visitor_.detected_[0].requester, &second);
  EXPECT_EQ(visitor_.detected_[0].config.self_real_address.port(), 2000);
  EXPECT_EQ(visitor_.detected_[1].fd, 1);
  EXPECT_EQ(visitor_.detected_[1].requester, &first);
  EXPECT_EQ(visitor_.detected_[1].config.self_real_address.port(), 1000);
  // A result nobody waits for any more is dropped.
  client(0).Answer(0, Config(net::NatType_DirectMapping, 1000));
  EXPECT_EQ(visitor_.detected_.size(), 2u);
}

TEST_F(DirectConnectionTest, StopSocketDropsItsDetections) {
  connection_->StartNewHoleDetect(0, 7, &requester_);
  connection_->StartNewHoleDetect(1, 7, &requester_);
  connection_->StartNewHoleDetect(1, 8, &requester_);
  connection_->StopSocket(7);
  EXPECT_EQ(connection_->pending_detection_count(), 1u);
  client(0).Answer(0, Config(net::NatType_DirectMapping, 1));
  // Client 1 holds two requests: its start 0 belongs to the stopped fd 7, its start 1 to fd 8.
  client(1).Answer(0, Config(net::NatType_DirectMapping, 2));
  EXPECT_TRUE(visitor_.detected_.empty());
  // The later request still gets its own result, not one of the stopped.
  client(1).Answer(1, Config(net::NatType_DirectMapping, 3));
  ASSERT_EQ(visitor_.detected_.size(), 1u);
  EXPECT_EQ(visitor_.detected_[0].fd, 8);
  EXPECT_EQ(visitor_.detected_[0].config.self_real_address.port(), 3);
}

TEST_F(DirectConnectionTest, TypesOutsideTheTableAreUnknown) {
  // The connection replaces a type outside the table by 0 before it reports, and the name is
  // looked up from the delivered type: 5 arrives as 0 and reads "NatType_Unknown".
  struct Row {
    int32_t reported;
    int32_t delivered;
    const char* name;
  } rows[] = {{4, 4, "NatType_AddressAndPortDependentMapping"},
              {5, 0, "NatType_Unknown"},
              {-1, 0, "NatType_Unknown"}};
  size_t i = 0;
  for (const Row& row : rows) {
    connection_->StartNewHoleDetect(0, 1, &requester_);
    // The increment makes |i| the number of reports expected so far: the first row answers start 0
    // and then expects one.
    client(0).Answer(i++, Config(row.reported, 1));
    ASSERT_EQ(visitor_.detected_.size(), i);
    EXPECT_EQ(visitor_.detected_.back().config.nat_type, row.delivered) << row.reported;
    EXPECT_STREQ(net::NatTypeName(visitor_.detected_.back().config.nat_type), row.name);
  }
}

// Without servers, or without a visitor, nothing is asked or answered.
TEST_F(DirectConnectionTest, NoServersNoDetection) {
  SetSTUNClientFactory(std::make_shared<FakeFactory>(std::vector<std::string>{}));
  connection_->ResetSTUNClient();
  connection_->StartNewHoleDetect(0, 1, &requester_);
  EXPECT_EQ(connection_->pending_detection_count(), 0u);
  // No factory at all is a separate case from one without servers. In both, a request left pending
  // could never be answered.
  SetSTUNClientFactory(nullptr);
  connection_->ResetSTUNClient();
  connection_->StartNewHoleDetect(0, 1, &requester_);
  EXPECT_EQ(connection_->pending_detection_count(), 0u);
  EXPECT_TRUE(connection_->stun_servers().empty());
}

// The last reference recycles the connection: it lands on the spare list
// clean (no visitor, request or socket) and the maker hands it out next.
TEST(DirectConnectionSpareTest, LastReferenceRecycles) {
  oxa::StartModuleThreads();
  // The spare list is shared by the process, and the count of 1 expected below holds only if it
  // starts out empty.
  EXPECT_EQ(net::PopPendingDeleteDirectConnection(), nullptr);
  auto factory = std::make_shared<FakeFactory>(std::vector<std::string>{"a"});
  SetSTUNClientFactory(factory);
  RecordingVisitor visitor;
  Requester requester;
  UdpPeer peer("127.0.0.61");

  std::shared_ptr<net::KorvaneLayerOneDirectConnectionIf> made = net::MakeLayerOneDirectConnection();
  // Kept to inspect the object after the last reference is gone, which is valid only because the
  // release recycles it instead of freeing it.
  auto* connection = static_cast<KorvaneLayerOneDirectConnection*>(made.get());
  const int descriptors = bypass_test::OpenDescriptorCount();
  made->SetVisitor(&visitor);
  made->ResetSTUNClient();
  made->StartNewHoleDetect(0, 5, &requester);
  // With 30 seconds to run, this test is still going when the reference is dropped, so recycling
  // has a live socket to clean up.
  made->StartHoleTest(5, &requester, 30, Config(net::NatType_DirectMapping, 0),
                      Config(net::NatType_DirectMapping, peer.endpoint().port()));
  EXPECT_EQ(bypass_test::OpenDescriptorCount(), descriptors + 1);
  made.reset();

  ASSERT_EQ(net::PendingDeleteDirectConnectionCount(), 1u);
  EXPECT_EQ(connection->visitor(), nullptr);
  EXPECT_EQ(connection->pending_detection_count(), 0u);
  EXPECT_EQ(connection->pending_hole_test_count(), 0u);
  EXPECT_EQ(connection->socket_helper().socket_count(), 0u);
  EXPECT_TRUE(connection->stun_servers().empty());
  // The descriptor may be closed later than the helper forgets the socket, so the close is awaited
  // before descriptors are counted.
  ASSERT_TRUE(connection->socket_helper().driver().WaitForClosedForTesting(5000));
  EXPECT_EQ(bypass_test::OpenDescriptorCount(), descriptors);
  // The detection still running reports to the recycled connection, which
  // drops it.
  factory->clients.at(0)->Answer(0, Config(net::NatType_DirectMapping, 1));
  EXPECT_TRUE(visitor.detected_.empty());

  std::shared_ptr<net::KorvaneLayerOneDirectConnectionIf> again = net::MakeLayerOneDirectConnection();
  EXPECT_EQ(again.get(), connection);
  EXPECT_EQ(net::PendingDeleteDirectConnectionCount(), 0u);
  again.reset();
  EXPECT_EQ(net::PopPendingDeleteDirectConnection().get(), connection);
  SetSTUNClientFactory(nullptr);
}

// Results arriving on other threads while descriptors are stopped and
// tested again: every round ends (no lock is held across a report).
TEST_F(DirectConnectionTest, ResultsDuringStopSocketNeverHang) {
  UdpPeer peer("127.0.0.62");
  const LayerOneDirectConnectCfg self = Config(net::NatType_DirectMapping, 0);
  const LayerOneDirectConnectCfg remote =
      Config(net::NatType_DirectMapping, peer.endpoint().port());
  constexpr int kMonitored = 8;
  // Tests of one second that end on the monitor, reporting into the
  // connection while the other thread stops sockets.
  for (int fd = 1; fd <= kMonitored; ++fd)
    connection_->StartHoleTest(fd, &requester_, 1, self, remote);
  auto stopper = std::async(std::launch::async, [&] {
    // Outlasts the one second tests started above, so their reports come in while sockets are
    // being stopped.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
      // Given 30 seconds, this test cannot run out inside the loop, so it is StopSocket that ends
      // it in each pass.
      connection_->StartHoleTest(100, &requester_, 30, self, remote);
      connection_->StopSocket(100);
    }
  });
  auto reporter = std::async(std::launch::async, [&] {
    for (size_t round = 0; round < 2000; ++round) {
      // The stopper never touches fd 200, so all 2000 results must arrive. Client 0 gets requests
      // from this thread alone, which makes |round| the request's position there.
      connection_->StartNewHoleDetect(0, 200, &requester_);
      client(0).Answer(round, Config(net::NatType_DirectMapping, 1));
    }
  });
  EXPECT_EQ(stopper.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(reporter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(visitor_.signal_.WaitFor([&] { return visitor_.tested_.size() >= kMonitored; },
                                       std::chrono::seconds(30)));
  EXPECT_EQ(visitor_.detected_.size(), 2000u);
}

}  // namespace
