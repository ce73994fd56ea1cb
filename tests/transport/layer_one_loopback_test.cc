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
#include <filesystem>
#include <memory>
#include <mutex>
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
    script.load_keys = LoadDeviceKeys;
    server_ = std::make_unique<client_test::LoopbackTestServer>(script);
    EXPECT_TRUE(server_->Start());

    EngineConfig config;
    std::memset(&config, 0, sizeof(config));
    std::strcpy(config.tolm_endpoint_hostname, "loopback");
    std::strncpy(config.tolm_endpoint_database_root, root_.c_str(),
                 sizeof(config.tolm_endpoint_database_root) - 1);
    std::strcpy(config.fgw, "127.0.0.1");
    config.fgw_port = server_->port();
    config.used_host_id = kHostId;
    config.used_provision = 0;  // the sample answer
    config.stun_client_off = 1;
    std::strcpy(config.dev_prov_application_id, "app.loopback");
    InitEngine();
    SetConfig(&config);
    AddStatusCallback(OnStatus);
    AddEventCallback(OnEvent);

    HostRecord& record = HostRecord::Get();
    const int32_t started = StartEngine();
    EXPECT_TRUE(started == 0 || started == 2) << started;
    EXPECT_GE(record.WaitFor("E1", 0), 0) << record.Joined();  // NotProvisionedIndication
    const size_t from = record.Size();
    EnterProvisionInfo("dana", 4, "2580", 4);
    EXPECT_GE(record.WaitFor("S(1,3,3)", from), 0) << record.Joined();  // L1_Activating
    system_ = ClientSystem();
    EXPECT_NE(nullptr, system_);
    return from;
  }

  // Stops the engine: the stop completes (the endpoint reports it only
  // after the network engine's stop answer) and the client is gone.
  void StopAndExpectClientRemoved() {
    HostRecord& record = HostRecord::Get();
    const size_t from = record.Size();
    ASSERT_TRUE(StopEngine());
    EXPECT_GE(record.WaitFor("E17", from), 0) << record.Joined();  // DeviceStopedIndication
    ASSERT_NE(nullptr, system_);
    EXPECT_FALSE(system_->layer_one_engine()->HasLiveClient(static_cast<int32_t>(kHostId)));
  }

  std::string root_;
  std::unique_ptr<client_test::LoopbackTestServer> server_;
  std::shared_ptr<net::QuicClientSystem> system_;
};

TEST_F(LayerOneLoopbackTest, ShloAuthenticatesThenTheInterimEapAnswerFailsTheActivation) {
  const size_t from = Activate(client_test::ServerScript());
  HostRecord& record = HostRecord::Get();
  // 260 (0): EAP_Authenticating.
  const int eap = record.WaitFor("S(1,3,4)", from);
  EXPECT_GE(eap, 0) << record.Joined();
  EXPECT_TRUE(server_->device_proof_ok());
  // 262 (-1): the activation fails with EAP_Authorization_Failed and the
  // provisioning answer.
  const int failed = record.WaitFor("S(1,4,8)", eap < 0 ? from : static_cast<size_t>(eap));
  EXPECT_GE(failed, 0) << record.Joined();
  EXPECT_GE(record.WaitFor("E14", from), 0) << record.Joined();  // DeviceProvisionResp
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

}  // namespace
