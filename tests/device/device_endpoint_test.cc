/*
 * Checks a device endpoint from creation to stop against a scripted network engine, by way of what
 * a recording application receives. Events go in through SendTolmEvent or HandleOXAEvent, are
 * handled on the endpoint's event thread, and come back as statuses and indications that the
 * recorder keeps in order of arrival. The parameterised tests run once with the endpoint's own
 * thread and once with a module thread. They note app_.size() before a later action and wait from
 * that index on, so that an old entry cannot satisfy the wait.
 */
#include "device/tolm_device_endpoint_imp.h"

#include <gtest/gtest.h>

#include "endpoint_test_util.h"
#include "engine/log_capture.h"
#include "engine/module_thread_manager.h"

#include <dirent.h>
#include <fstream>

namespace {

using namespace oxa;
using oxa_test::Received;
using oxa_test::RecordingApplication;

// Both event-thread variants: the endpoint's own thread, and module 4.
class DeviceEndpointTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    oxa_test::InstallScriptedEngine();
    // The policy handler lives on module 6 in both variants.
    StartModuleThreads();
  }
  // The endpoint gets a plain pointer to app_, so it must be released before the fixture goes; the
  // tests hold it in a local, which is destroyed first. For the own-thread variant the pool item
  // is left out instead of being set to "0".
  std::shared_ptr<TolmDeviceEndpointImp> Create() {
    TolmDeviceEndpointImp::ConfigMap config{{"tolm_endpoint_hostname", "test"}};
    if (GetParam()) config["tolm_endpoint_use_thread_pool"] = "1";
    return TolmDeviceEndpointImp::CreateDeviceEndpoint(&app_, config);
  }
  // Runs the endpoint up to (1, 3, 1).
  void Started(TolmDeviceEndpointImp* endpoint) {
    // A failed ASSERT leaves just this helper, not the test that called it. Waiting for the
    // indication as well as the status leaves three entries in the recorder, a number the first
    // test relies on.
    endpoint->Initialize();
    endpoint->Start();
    ASSERT_GE(app_.WaitStatus(0, {1, 3, 1}), 0);
    ASSERT_GE(app_.WaitType(0, NotProvisionedIndication), 0);
  }
  // Linux keeps at most 15 characters of a thread name. The second name is written with 14, which
  // is why the comparison cuts both sides to 14.
  const char* ThreadName() const { return GetParam() ? "oxad_endpoint_t" : "TolmDeviceEndp"; }

  oxa_test::LogCapture capture_;
  RecordingApplication app_;
};

TEST_P(DeviceEndpointTest, ConstructionAndStartReportEveryStatusOnTheEventThread) {
  auto endpoint = Create();
  EXPECT_EQ(endpoint->uses_module_thread(), GetParam());
  EXPECT_EQ(endpoint->GetStatus(), (TolmDeviceStatus{0, 1, 0}));
  EXPECT_EQ(endpoint->GetName(), "TolmDeviceEndpoint");
  EXPECT_EQ(endpoint->GetAppType(), TolmApplicationType::Device);
  // Pins the number of registered handlers for each event family; adding or removing one has to be
  // matched here.
  EXPECT_EQ(endpoint->oxa_handler_count(), 11u);
  EXPECT_EQ(endpoint->tolm_handler_count(), 4u);
  EXPECT_EQ(app_.size(), 0u);  // construction reports nothing
  // Built from the host map only: "cfg" is an empty item.
  EXPECT_TRUE(endpoint->GetTolmEndpointConfig()->HasConfig("cfg"));
  // The item exists, so its empty value is returned and the default "x" is not used.
  EXPECT_EQ(endpoint->GetTolmEndpointConfig()->GetString("cfg", false, "x"), "");

  Started(endpoint.get());
  EXPECT_EQ(oxa_test::LastScriptedEngine()->initialized_, 1);
  std::vector<Received> seen = app_.received();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].status, (TolmDeviceStatus{0, 2, 0}));
  EXPECT_EQ(seen[1].status, (TolmDeviceStatus{1, 3, 1}));
  EXPECT_EQ(seen[2].type, NotProvisionedIndication);
  for (const Received& r : seen) EXPECT_EQ(r.thread_name.substr(0, 14), std::string(ThreadName()).substr(0, 14));
  EXPECT_EQ(endpoint->session_id(), 1);
}

TEST_P(DeviceEndpointTest, EventWithoutHandlerInTheCurrentStateIsDropped) {
  auto endpoint = Create();
  Started(endpoint.get());
  size_t before = app_.size();
  // One event comes from the application side and one from the engine side, so the lookup has to
  // miss in both handler tables. At (3, 1) the endpoint is waiting for a provision request.
  SendTolmEvent(endpoint.get(), std::make_shared<TolmEventDeviceResumeReq>());
  endpoint->HandleOXAEvent(std::make_shared<OXAEventLayerTwoActiveConnectResp>(0));
  // A stop afterwards proves both were handled (dropped) before it.
  endpoint->Stop(1);
  ASSERT_GE(app_.WaitType(before, DeviceStopedIndication), 0);
  EXPECT_EQ(capture_.Count("event<DeviceResumeReq> no handler process, main status: 3, sub status: 1"), 1);
  EXPECT_EQ(capture_.Count("event<LayerTwoActiveConnectResp> no handler process, main status: 3, sub status: 1"), 1);
}

// No provisioning service is configured (empty URL): the OTAP request fails
// and the activation ends through the normal failure path.
TEST_P(DeviceEndpointTest, ProvisioningWithoutAServiceFailsThroughTheNormalPath) {
  StartModuleThreads();  // the provisioning handler runs on module 5
  auto endpoint = Create();
  Started(endpoint.get());
  size_t before = app_.size();
  auto request = std::make_shared<TolmEventDeviceProvisionReq>();
  request->username = "alice";
  request->pinCode = "PIN-SECRET-1234";
  SendTolmEvent(endpoint.get(), request);
  ASSERT_GE(app_.WaitStatus(before, {1, 3, 2}), 0);
  ASSERT_GE(app_.WaitStatus(before, {1, 4, 9}), 0);
  int resp = app_.WaitType(before, DeviceProvisionResp);
  ASSERT_GE(resp, 0);
  // The answer's error code repeats the sub status of (1, 4, 9).
  EXPECT_EQ(app_.received()[resp].code, 9);
  EXPECT_EQ(app_.received()[resp].text, "OTAP_Authorization_Failed");
  // The PIN must not be logged. The username count that follows shows that the request itself was
  // logged, so the zero does not come from an empty capture.
  EXPECT_EQ(capture_.Count("PIN-SECRET-1234"), 0);
  EXPECT_GE(capture_.Count("username(alice)"), 1);
}

TEST_P(DeviceEndpointTest, StopRunsThroughTheNetworkEngine) {
  auto endpoint = Create();
  Started(endpoint.get());
  size_t before = app_.size();
  endpoint->Stop(1);
  int stopped = app_.WaitType(before, DeviceStopedIndication);
  ASSERT_GE(stopped, 0);
  // The snapshot is taken once the stop indication is there. That indication follows the last
  // status, (0, 2, 0), so the list built from it is complete.
  std::vector<Received> seen = app_.received();
  std::vector<TolmDeviceStatus> statuses;
  for (size_t i = before; i < seen.size(); ++i)
    if (seen[i].type == DeviceStatusIndicationType) statuses.push_back(seen[i].status);
  EXPECT_EQ(statuses, (std::vector<TolmDeviceStatus>{{0, 10, 0}, {0, 10, 2}, {0, 2, 0}}));
  EXPECT_EQ(seen[stopped].code, 1);
  auto requests = oxa_test::LastScriptedEngine()->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]->GetEventType(), StopNetworkEngineReq);
  EXPECT_EQ(static_cast<OXAEventStopNetworkEngineReq&>(*requests[0]).host_id, 0u);

  // Stopped: the next stop is answered at once with its own value.
  before = app_.size();
  endpoint->Stop(7);
  stopped = app_.WaitType(before, DeviceStopedIndication);
  ASSERT_GE(stopped, 0);
  EXPECT_EQ(app_.received()[stopped].code, 7);
  // Still one request: the second stop was answered without asking the engine.
  EXPECT_EQ(oxa_test::LastScriptedEngine()->requests().size(), 1u);
}

TEST_P(DeviceEndpointTest, StatusIndicationsOfTheNetworkEngine) {
  auto endpoint = Create();
  Started(endpoint.get());
  size_t before = app_.size();
  // Kinds 7, 8 and 9 reach the application as 1, 2 and 3 with their text. Of 2, 5 and 42 none is
  // forwarded, and two of them are logged as unimplemented.
  for (int kind : {7, 8, 9, 2, 5, 42})
    endpoint->HandleOXAEvent(std::make_shared<OXAEventStatusIndication>(kind, "k" + std::to_string(kind)));
  // Sent last on purpose: once its status (3, 8, 0) arrives, the events queued before it have been
  // handled and the counts below are final.
  endpoint->HandleOXAEvent(std::make_shared<OXAEventStatusIndication>(1, "HostProhibited"));
  ASSERT_GE(app_.WaitStatus(before, {3, 8, 0}), 0);
  std::vector<std::pair<int32_t, std::string>> common;
  for (const Received& r : app_.received())
    if (r.type == DeviceCommonIndication) common.emplace_back(r.code, r.text);
  EXPECT_EQ(common, (std::vector<std::pair<int32_t, std::string>>{{1, "k7"}, {2, "k8"}, {3, "k9"}}));
  EXPECT_EQ(capture_.Count(", unimplement"), 2);
}

INSTANTIATE_TEST_SUITE_P(EventThread, DeviceEndpointTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ModuleThread" : "OwnThread"; });

int CountThreadsNamed(const std::string& name);

TEST(DeviceEndpointThreadTest, DuplicateStopIsIgnoredAndTheOwnThreadIsJoined) {
  oxa_test::LogCapture capture;
  // The engine holds back its answer, so the endpoint stays at (0, 10, 2) and the later stops meet
  // one that is still in progress.
  oxa_test::InstallScriptedEngine(/*answer_stop=*/false);
  StartModuleThreads();
  RecordingApplication app;
  auto endpoint = TolmDeviceEndpointImp::CreateDeviceEndpoint(&app, {});
  EXPECT_EQ(CountThreadsNamed("TolmDeviceEndpo"), 1);
  endpoint->Initialize();
  endpoint->Start();
  ASSERT_GE(app.WaitStatus(0, {1, 3, 1}), 0);
  endpoint->Stop(1);
  ASSERT_GE(app.WaitStatus(0, {0, 10, 2}), 0);
  endpoint->Stop(1);
  endpoint->Stop(1);
  // Releasing the endpoint runs what is queued, then joins its thread.
  endpoint.reset();
  EXPECT_EQ(capture.Count("duplicate stop event will ignore!"), 2);
  EXPECT_EQ(CountThreadsNamed("TolmDeviceEndpo"), 0);
  // The engine never confirmed the stop, so the application must not have been told that it
  // finished, not even during the release.
  for (const Received& r : app.received()) EXPECT_NE(r.type, DeviceStopedIndication);
}

TEST(DeviceEndpointDeathTest, ReservedSlotsEndTheProcess) {
  oxa_test::InstallScriptedEngine();
  StartModuleThreads();
  RecordingApplication app;
  auto endpoint = TolmDeviceEndpointImp::CreateDeviceEndpoint(&app, {});
  // EXPECT_DEATH makes the call in a child process and matches its error output against the
  // pattern; the endpoint in this process lives on.
  EXPECT_DEATH(endpoint->Reserved1(), "unimplemented");
}

// The kernel lists one directory per thread under /proc/self/task, and comm holds the thread's
// name, cut to 15 characters. Callers therefore pass the cut form, such as "TolmDeviceEndpo".
int CountThreadsNamed(const std::string& name) {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // A thread that ends between the listing and this open leaves comm_name empty, so it does not
    // match and is not counted.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string comm_name;
    std::getline(comm, comm_name);
    count += comm_name == name;
  }
  closedir(dir);
  return count;
}

}  // namespace
