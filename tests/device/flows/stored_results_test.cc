// What the endpoint's flows leave on disk, read from outside: the plain
// sqlite3 tool for the bootstrap files, the sqlcipher tool for the
// encrypted databases, base64 -d for the stored keys. The endpoint runs
// whole, with a scripted network engine and the real databases.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "device/db/db_test_util.h"
#include "device/endpoint_test_util.h"
#include "device/network_engine.h"
#include "device/tolm_device_endpoint_imp.h"
#include "engine/module_thread_manager.h"
#include "engine/oxa_event.h"
#include "engine/registered_parameters.h"

namespace oxa {
namespace {

using db_test::FileExists;
using db_test::ReadFile;
using db_test::Sha256OfFile;
using db_test::WriteFile;
using oxa_test::RecordingApplication;

constexpr int32_t kSilent = 1 << 30;
constexpr char kSentinel[] = "sentinel";

// Answers each request type as the script of its construction says (0 by
// default, kSilent drops it); the stop is always answered.
class StoreEngine : public NetworkEngine {
 public:
  explicit StoreEngine(TolmDeviceEndpointImp* endpoint)
      : NetworkEngine(endpoint), thread_("store_engine") {
    thread_.Start();
    set_event_task_runner(thread_.task_runner());
  }
  ~StoreEngine() override {
    DetachFromLoop();
    thread_.Stop();
  }
  std::string GetName() const override { return "StoreEngine"; }
  void Initialize() override {}
  void processOXAEvent(const OXAEventPtr& event) override {
    auto it = script_.find(event->GetEventType());
    const int32_t code = it == script_.end() ? 0 : it->second;
    if (code == kSilent) return;
    switch (event->GetEventType()) {
      case LayerOneActiveConnectReq:
        SendOXAEvent(endpoint(), std::make_shared<OXAEventLayerOneActiveConnectResp>(code));
        break;
      case LayerTwoActiveConnectReq:
        SendOXAEvent(endpoint(), std::make_shared<OXAEventLayerTwoActiveConnectResp>(code));
        break;
      case LayerOneResumeConnectReq:
        SendOXAEvent(endpoint(), std::make_shared<OXAEventLayerOneResumeConnectResp>(code));
        break;
      case LayerTwoResumeConnectReq:
        SendOXAEvent(endpoint(), std::make_shared<OXAEventLayerTwoResumeConnectResp>(code));
        break;
      case EapAuthenticateReq: {
        auto answer = std::make_shared<OXAEventEapAuthenticateResp>(code);
        answer->host_key = kLayerTwoKey;
        SendOXAEvent(endpoint()->GetDeviceProvisionHandler(), answer);
        break;
      }
      case StopNetworkEngineReq:
        SendOXAEvent(endpoint(), std::make_shared<OXAEventStopNetworkEngineResp>(0));
        break;
      default:
        break;
    }
  }

  static constexpr char kLayerTwoKey[] = "L2-KEY-FROM-EAP";
  static std::map<int32_t, int32_t>& NextScript() {
    static auto* script = new std::map<int32_t, int32_t>;
    return *script;
  }

 private:
  base::Thread thread_;
  const std::map<int32_t, int32_t> script_ = NextScript();
};

class StoredResultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartModuleThreads();
    SetNetworkEngineFactory([](TolmDeviceEndpointImp* endpoint, TolmApplicationType) {
      return std::make_shared<StoreEngine>(endpoint);
    });
    StoreEngine::NextScript().clear();
    param::test_param_provision_otap_mock_ret().set_value(0);
    config_ = {{"tolm_endpoint_hostname", "dev"},
               {"tolm_endpoint_database_root", "."},
               {"used_provision", "0"},
               {"used_host_id", "4660"},
               {"fgw", ""},
               {"stun_client_off", "1"}};
  }
  void TearDown() override {
    if (endpoint_) Stop();
    endpoint_.reset();
    SetNetworkEngineFactory(nullptr);
  }
  // A new endpoint, started; returns the index its records start at.
  size_t Start() {
    const size_t from = app_.size();
    endpoint_ = TolmDeviceEndpointImp::CreateDeviceEndpoint(&app_, config_);
    endpoint_->Initialize();
    endpoint_->Start();
    return from;
  }
  void Stop() {
    const size_t before = app_.size();
    endpoint_->Stop(0);
    EXPECT_GE(app_.WaitType(before, DeviceStopedIndication), 0);
    endpoint_.reset();
  }
  bool WaitStatus(size_t from, int32_t p, int32_t l, int32_t s) {
    return app_.WaitStatus(from, TolmDeviceStatus{p, l, s}) >= 0;
  }

  TolmDeviceEndpointImp::ConfigMap config_;
  RecordingApplication app_;
  std::shared_ptr<TolmDeviceEndpointImp> endpoint_;
};

TEST_F(StoredResultsTest, NineSubProcessesSevenOpenedAndAllNineRemovedAtTheNextActivation) {
  // Listed out of order: the first seven of the sorted names get databases.
  config_["dev_sub_process_list"] = "s3,s9,s1,s8,s2,s7,s4,s6,s5";
  auto sub = [](int i) { return "./oxas" + std::to_string(i) + ".db"; };
  for (int i = 1; i <= 9; ++i) WriteFile(sub(i), kSentinel);
  WriteFile("./oxadev.db", kSentinel);

  size_t from = Start();
  ASSERT_TRUE(WaitStatus(from, 1, 3, 1));
  ASSERT_GE(app_.WaitType(from, NotProvisionedIndication), 0);
  std::vector<std::string> digests;
  for (int i = 1; i <= 7; ++i) {
    SCOPED_TRACE(sub(i));
    ASSERT_TRUE(FileExists(sub(i)));
    EXPECT_NE(ReadFile(sub(i)), kSentinel);
    // Encrypted under the activation's throw-away key: no plain reader
    // gets in.
    EXPECT_NE(db_test::RunTool("sqlite3", sub(i), "SELECT count(*) FROM sqlite_master;\n")
                  .exit_code,
              0);
    digests.push_back(Sha256OfFile(sub(i)));
  }
  EXPECT_FALSE(FileExists(sub(8)));
  EXPECT_FALSE(FileExists(sub(9)));
  EXPECT_NE(ReadFile("./oxadev.db"), kSentinel);
  Stop();

  // The next activation start removes all nine, whether it had opened them
  // or not, and opens the seven afresh.
  WriteFile(sub(8), kSentinel);
  WriteFile(sub(9), kSentinel);
  from = Start();
  ASSERT_TRUE(WaitStatus(from, 1, 3, 1));
  for (int i = 1; i <= 7; ++i) {
    SCOPED_TRACE(sub(i));
    ASSERT_TRUE(FileExists(sub(i)));
    EXPECT_NE(Sha256OfFile(sub(i)), digests[i - 1]);
  }
  EXPECT_FALSE(FileExists(sub(8)));
  EXPECT_FALSE(FileExists(sub(9)));
}

}  // namespace
}  // namespace oxa
