// Layer one as the shipped library runs it: the C exports with the
// assembly's makers drive an activation with the sample provisioning
// answer to the loopback test server on 127.0.0.1, which holds the keys
// the device stored. Each case is its own test process (the exports start
// once per process). Every wait is on a callback or a datagram, with a
// deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client_test_support.h"
#include "epoll_test_support.h"
#include "base/bind.h"
#include "base/waitable_event.h"
#include "device/tolm_device_endpoint_imp.h"
#include "engine/module_thread_manager.h"
#include "engine/app/device_application.h"
#include "engine/registered_parameters.h"
#include "oxa/engine.h"
#include "quic/session/quic_connection.h"
#include "transport/quic_client_system.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kHostId = 5001;
constexpr uint64_t kConnectionId = uint64_t{kHostId} << 32;
// A start opens and keys databases: seconds on a loaded machine.
constexpr auto kDeadline = 60s;

// Statuses "S(p,l,s)" and events "E<code>" in the order the host saw them.
class HostRecord {
 public:
  static HostRecord& Get() {
    static auto* record = new HostRecord;  // callbacks may run until exit
    return *record;
  }
  void Add(std::string item) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(item));
    changed_.notify_all();
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  // Index of |item| at or after |from|, or -1 at the deadline.
  int WaitFor(const std::string& item, size_t from) {
    std::unique_lock<std::mutex> lock(mu_);
    int found = -1;
    changed_.wait_for(lock, kDeadline, [&] {
      for (size_t i = from; i < items_.size(); ++i)
        if (items_[i] == item) return (found = static_cast<int>(i)) >= 0;
      return false;
    });
    return found;
  }
  bool Contains(const std::string& item, size_t from, size_t to) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = from; i < to && i < items_.size(); ++i)
      if (items_[i] == item) return true;
    return false;
  }
  std::string Joined() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const auto& item : items_) all += item + " ";
    return all;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> items_;
};

void OnStatus(EngineStatusRecord r) {
  HostRecord::Get().Add("S(" + std::to_string(r.provision_status) + "," +
                        std::to_string(r.launch_status) + "," +
                        std::to_string(r.launch_sub_status) + ")");
}
void OnEvent(EngineEventRecord r) { HostRecord::Get().Add("E" + std::to_string(r.code)); }

// The running endpoint's network engine: the assembly's client system.
std::shared_ptr<net::QuicClientSystem> ClientSystem() {
  oxa::DeviceApplication* app = oxa::DeviceApplication::GetInstance();
  std::shared_ptr<oxa::TolmDeviceEndpointImp> endpoint = app ? app->endpoint() : nullptr;
  if (!endpoint) return nullptr;
  return std::dynamic_pointer_cast<net::QuicClientSystem>(endpoint->GetNetworkEngine());
}

// The server answers with the keys the activation stored for the device.
void LoadDeviceKeys(std::string* transport_key, std::string* auth_key) {
  std::shared_ptr<net::QuicClientSystem> system = ClientSystem();
  if (!system || !system->L1QuicEngine() || !system->L1QuicEngine()->has_db()) return;
  std::string master, old_transport, old_auth;
  int64_t updated = 0;
  system->L1QuicEngine()->db()->LoadAllKey(kConnectionId, &master, transport_key, &old_transport,
                                           &updated, auth_key, &old_auth);
  if (oxa::param::system_null_encrypt_disabled().value()) transport_key->clear();
}

// The server reads the device's keys as the first datagram arrives; the
// stop, which releases the device's database, waits for a read in progress
// and makes later ones read nothing.
class KeyHandOff {
 public:
  std::function<void(std::string*, std::string*)> Loader() {
    return [this](std::string* transport_key, std::string* auth_key) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!closed_) LoadDeviceKeys(transport_key, auth_key);
    };
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
};

// Threads other than the transient start threads, and open descriptors.
struct ProcessResources {
  size_t threads = 0;
  size_t descriptors = 0;
  bool operator==(const ProcessResources&) const = default;
};

size_t DirectoryEntries(const char* path, const char* skip_comm) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    if (skip_comm != nullptr) {
      std::string comm;
      std::FILE* file = std::fopen((entry.path() / "comm").c_str(), "r");
      if (file != nullptr) {
        char buffer[32] = {};
        if (std::fgets(buffer, sizeof(buffer), file) != nullptr) comm = buffer;
        std::fclose(file);
      }
      if (comm.rfind(skip_comm, 0) == 0) continue;
    }
    ++count;
  }
  return count;
}

ProcessResources Resources() {
  // The start thread ends on its own after the start it ran.
  return ProcessResources{DirectoryEntries("/proc/self/task", "DoStart"),
                          DirectoryEntries("/proc/self/fd", nullptr)};
}

class LayerOneLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    root_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/oxa_layer_one_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(root_.data()));
  }
  // The databases are released once the stop was reported.
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Starts the server with |script| and the engine against it, enters the
  // PIN; returns where the records of the activation start.
  size_t Activate(client_test::ServerScript script) {
    keys_ = std::make_unique<KeyHandOff>();
    script.load_keys = keys_->Loader();
    server_ = std::make_unique<client_test::LoopbackTestServer>(script);
    EXPECT_TRUE(server_->Start());
    InitEngine();
    AddStatusCallback(OnStatus);
    AddEventCallback(OnEvent);
    return StartAndActivate(server_->port());
  }

  // Points the engine at 127.0.0.1:|port|, starts it and enters the PIN;
  // returns where the records of the activation start. |at_start|, when
  // given, gets the resources once the start reported (the previous engine
  // is released by then).
  size_t StartAndActivate(uint16_t port, ProcessResources* at_start = nullptr) {
    EngineConfig config;
    std::memset(&config, 0, sizeof(config));
    std::strcpy(config.tolm_endpoint_hostname, "loopback");
    std::strncpy(config.tolm_endpoint_database_root, root_.c_str(),
                 sizeof(config.tolm_endpoint_database_root) - 1);
    std::strcpy(config.fgw, "127.0.0.1");
    config.fgw_port = port;
    config.used_host_id = kHostId;
    config.used_provision = 0;  // the sample answer
    config.stun_client_off = 1;
    std::strcpy(config.dev_prov_application_id, "app.loopback");
    SetConfig(&config);

    HostRecord& record = HostRecord::Get();
    const size_t start = record.Size();
    const int32_t started = StartEngine();
    EXPECT_TRUE(started == 0 || started == 2) << started;
    EXPECT_GE(record.WaitFor("E1", start), 0) << record.Joined();  // NotProvisionedIndication
    if (at_start != nullptr) *at_start = Resources();
    const size_t from = record.Size();
    EnterProvisionInfo("dana", 4, "2580", 4);
    EXPECT_GE(record.WaitFor("S(1,3,3)", from), 0) << record.Joined();  // L1_Activating
    return from;
  }

  // Stops the engine: the stop completes (the endpoint reports it only
  // after the network engine's stop answer) and the client is gone.
  void StopAndExpectClientRemoved() {
    HostRecord& record = HostRecord::Get();
    const size_t from = record.Size();
    // Held only until the check: the next start releases the stopped engine.
    std::shared_ptr<net::QuicClientSystem> system = ClientSystem();
    if (keys_) keys_->Close();
    ASSERT_TRUE(StopEngine());
    EXPECT_GE(record.WaitFor("E17", from), 0) << record.Joined();  // DeviceStopedIndication
    ASSERT_NE(nullptr, system);
    EXPECT_FALSE(system->layer_one_engine()->HasLiveClient(static_cast<int32_t>(kHostId)));
  }

  std::string root_;
  // Declared before the server, which may wait in it until it goes.
  std::unique_ptr<KeyHandOff> keys_;
  std::unique_ptr<client_test::LoopbackTestServer> server_;
};

TEST_F(LayerOneLoopbackTest, ShloAuthenticatesThenTheEapRequestLeavesOnStreamTwo) {
  const size_t from = Activate(client_test::ServerScript());
  epoll_test::LogCapture::Get().Install();  // after the engine set up its logging
  HostRecord& record = HostRecord::Get();
  // 260 (0): EAP_Authenticating.
  const int eap = record.WaitFor("S(1,3,4)", from);
  EXPECT_GE(eap, 0) << record.Joined();
  EXPECT_TRUE(server_->device_proof_ok());
  // 261: the device's authentication request (64) is written on the
  // connection's stream 2; this server never answers it, and the stop ends
  // the waiting exchange.
  EXPECT_TRUE(epoll_test::LogCapture::Get().WaitFor(
      "type= RYL_CONTROL_IND_AUTH_L2_REQ/RYL_CONTROL_IND_AUTH_L2_RESP", 1, 60000));
  EXPECT_EQ(epoll_test::LogCapture::Get().Count("SendCtrlIndication warning, no stream"), 0);
  EXPECT_FALSE(record.Contains("S(1,4,8)", from, record.Size())) << record.Joined();
  StopAndExpectClientRemoved();
}

TEST_F(LayerOneLoopbackTest, ByPassToggleSwitchesOnTheEngineLoopFromItsOwnThread) {
  const size_t from = Activate(client_test::ServerScript());
  epoll_test::LogCapture::Get().Install();  // after the engine set up its logging
  HostRecord& record = HostRecord::Get();
  EXPECT_GE(record.WaitFor("S(1,3,4)", from), 0) << record.Joined();  // layer one is up
  for (int32_t on : {0, 1}) {
    SCOPED_TRACE(on);
    const std::string ran =
        "HandleUeClientEvt type=L1_BYPASS_START_STOP start_stop=" + std::to_string(on);
    ToggleByPassQuicL1(7, on);
    // The export's thread found the device's engine and handed the switch
    // to module loop 5.
    ASSERT_TRUE(epoll_test::LogCapture::Get().WaitFor(ran, 1, 60000));
    // Once the loop ran what it holds, the switch has set the parameter.
    base::WaitableEvent drained;
    oxa::GetModuleLoop(oxa::MODULE_OXAD_PROV)
        ->PostTask(FROM_HERE,
                   base::BindOnce([](base::WaitableEvent* e) { e->Signal(); }, &drained));
    ASSERT_TRUE(drained.TimedWait(base::TimeDelta::FromSeconds(60)));
    EXPECT_EQ(oxa::param::system_enable_bypass().value(), on);
  }
  StopAndExpectClientRemoved();
}

TEST_F(LayerOneLoopbackTest, RejectFailsTheLayerOneActivation) {
  client_test::ServerScript script;
  script.reject_reason = 10007;
  const size_t from = Activate(script);
  HostRecord& record = HostRecord::Get();
  // 260 (10007): the activation fails at layer one, never reaching EAP.
  const int failed = record.WaitFor("S(1,4,0)", from);
  EXPECT_GE(failed, 0) << record.Joined();
  EXPECT_GE(record.WaitFor("E14", from), 0) << record.Joined();  // DeviceProvisionResp
  EXPECT_FALSE(record.Contains("S(1,3,4)", from, record.Size())) << record.Joined();
  EXPECT_GE(server_->chlo_count(), 1);
  // The reject removes the client before the stop's delete request reaches
  // it; the stop still completes.
  StopAndExpectClientRemoved();
}

// Twenty starts, activations and stops in one process, each stop at another
// point of the activation chosen by what the gateway saw or the host heard,
// with packets still in flight to the client. Each start releases the
// stopped engine: afterwards no thread or descriptor is left of it.
TEST_F(LayerOneLoopbackTest, TwentyRestartsLeaveNoThreadOrDescriptorBehind) {
  enum class StopAt {
    kBeforeTheHello,       // at L1_Activating
    kAfterSilentDatagram,  // the n-th datagram to a silent gateway: during reconnects
    kAfterTheHello,        // the server has the hello; its answer is in flight
    kWhileResultsArePosted,  // up; answers and the server's pings in flight
  };
  constexpr StopAt kRows[] = {StopAt::kBeforeTheHello, StopAt::kAfterSilentDatagram,
                              StopAt::kAfterTheHello, StopAt::kWhileResultsArePosted};
  InitEngine();
  AddStatusCallback(OnStatus);
  AddEventCallback(OnEvent);
  // A silent gateway's hello times out after a second, then the client
  // reconnects.
  oxa::param::system_quic_chelo_timeout().set_value(1);
  HostRecord& record = HostRecord::Get();
  // Per kind of gateway (silent socket or server with its thread): the
  // resources at the first start that released an engine.
  std::optional<ProcessResources> first[2];
  auto expect_as_first = [&first](bool silent_gateway, const ProcessResources& now) {
    std::optional<ProcessResources>& baseline = first[silent_gateway ? 1 : 0];
    if (!baseline) baseline = now;
    EXPECT_EQ(baseline->threads, now.threads);
    EXPECT_EQ(baseline->descriptors, now.descriptors);
  };
  for (int cycle = 0; cycle < 20; ++cycle) {
    const StopAt row = kRows[cycle % 4];
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    std::unique_ptr<epoll_test::UdpPeer> silent;
    uint16_t port = 0;
    if (row == StopAt::kAfterSilentDatagram) {
      silent = std::make_unique<epoll_test::UdpPeer>();
      port = silent->port();
    } else {
      keys_ = std::make_unique<KeyHandOff>();
      client_test::ServerScript script;
      script.load_keys = keys_->Loader();
      server_ = std::make_unique<client_test::LoopbackTestServer>(script);
      ASSERT_TRUE(server_->Start());
      port = server_->port();
    }
    ProcessResources at_start;
    const size_t from = StartAndActivate(port, &at_start);
    if (cycle > 0) expect_as_first(silent != nullptr, at_start);
    switch (row) {
      case StopAt::kBeforeTheHello:
        break;
      case StopAt::kAfterSilentDatagram:
        for (int n = 0; n <= (cycle / 4) % 3; ++n)
          ASSERT_FALSE(silent->Receive(30000).empty()) << "datagram " << n;
        break;
      case StopAt::kAfterTheHello:
        ASSERT_TRUE(server_->WaitForChlo(30000));
        break;
      case StopAt::kWhileResultsArePosted:
        ASSERT_GE(record.WaitFor("S(1,3,4)", from), 0) << record.Joined();
        for (int ping = 0; ping < 8; ++ping) {
          server_->RunOnServer([](net::QuicConnection* connection) {
            if (connection != nullptr) connection->SendPingAtOnce();
          });
        }
        break;
    }
    StopAndExpectClientRemoved();
    server_.reset();
    keys_.reset();
    silent.reset();
  }
  // A last start releases the twentieth engine.
  {
    keys_ = std::make_unique<KeyHandOff>();
    client_test::ServerScript script;
    script.load_keys = keys_->Loader();
    server_ = std::make_unique<client_test::LoopbackTestServer>(script);
    ASSERT_TRUE(server_->Start());
    ProcessResources at_start;
    StartAndActivate(server_->port(), &at_start);
    expect_as_first(false, at_start);
    StopAndExpectClientRemoved();
  }
}

}  // namespace
