/*
 * Checks the device event code with googletest: the text forms of event and status codes, the
 * delivery of events sent from other threads to a handler's own loop, and the process-wide
 * container that maps host ids to endpoints. The table tests include values just past the named
 * ones, which must fall back to an unknown text. The delivery test sends from two threads through
 * SendTolmEvent into LoopReceiver, which records each event and wakes the waiting test at an
 * expected count. The registry test works on one shared container and one shared default host id,
 * so it removes its entries and resets the id as it goes.
 */
#include "device/tolm_event.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "base/waitable_event.h"
#include "device/device_status.h"
#include "device/tolm_endpoint.h"

namespace {

using namespace oxa;

// The named codes are sparse: 20 has a name, 21 and 259 do not, 260 has one again and 261 does
// not. A lookup that assumes one dense range would fail on these rows.
TEST(TolmEventTest, TypeNames) {
  struct Case {
    int32_t type;
    const char* name;
  } cases[] = {{0, "Unknown"},  {1, "NotProvisionedIndication"}, {4, "DeviceStatusIndication"},
               {12, "DevicePolicyUpdated"}, {17, "DeviceStopedIndication"},
               {20, "DeviceCommonIndication"}, {21, "Unknown"}, {259, "Unknown"},
               {260, "AppServerStatusIndication"}, {261, "Unknown"}};
  for (const Case& c : cases) EXPECT_STREQ(TolmEventTypeName(c.type), c.name) << c.type;
}

TEST(TolmEventTest, TextForms) {
  TolmEventDeviceProvisionReq req;
  req.username = "alice";
  // PIN and key fields are filled throughout this test so that the exact comparisons fail as soon
  // as ToString() prints one of them.
  req.pinCode = "SECRET";
  EXPECT_EQ(req.ToString(), "username(alice)");
  TolmEventSetUserCredentialResp credential;
  credential.userKey = "SECRET";
  TolmEventDeviceResumeReq resume;
  resume.userKey = "SECRET";
  EXPECT_EQ(credential.ToString(), "");
  EXPECT_EQ(resume.ToString(), "");
  // A default-constructed response means success; giving it a code and a text makes it a failure,
  // as 11 does below.
  TolmEventDeviceProvisionResp ok;
  EXPECT_EQ(ok.ToString(), "success");
  EXPECT_EQ(ok.text, "Provision Success");
  EXPECT_EQ(TolmEventDeviceProvisionResp(11, "L1_Activate_Failed").ToString(),
            "failure, error_code(11: L1_Activate_Failed)");
  EXPECT_EQ(TolmEventDeviceResumeResp().text, "Resume Success");
  EXPECT_EQ(TolmEventDeviceStopedIndication(1).ToString(), "reason(1)");
  TolmEventDeviceDelegationResp delegation;
  delegation.username = "bob";
  delegation.pincode = "SECRET";
  EXPECT_EQ(delegation.ToString(), "username: bob");
  EXPECT_EQ(TolmEventDeviceCommonIndication(2, "x").ToString(), "");
  // The third number gets its name from the second: 2 under Activating (3) is OTAP_Authenticating,
  // while under Stopping (10) it is Network_Engine_Stopping.
  EXPECT_EQ(TolmEventDeviceStatusIndication({1, 3, 2}).ToString(),
            "ProvisionStatus(1:Unauthorized), LaunchStatus(3:Activating), "
            "LaunchSubStatus(2:OTAP_Authenticating)");
}

// Sub-status 5 reads DB_Error under launch status 9 but Loaded_ProvisionInfo under 5. Launch
// statuses 1, 2, 8 and 11 print no sub-status, yet the text keeps its trailing comma and space.
TEST(DeviceStatusTest, NamesAndTextForms) {
  struct Case {
    TolmDeviceStatus status;
    const char* text;
  } cases[] = {
      {{0, 1, 0}, "ProvisionStatus(0:Null), LaunchStatus(1:Uninitialized), "},
      {{2, 7, 0}, "ProvisionStatus(2:Authorized), LaunchStatus(7:Running), LaunchSubStatus(0:Normal)"},
      {{3, 8, 0}, "ProvisionStatus(3:HostProhibited), LaunchStatus(8:Provision_Abnormal), "},
      {{1, 3, 0}, "ProvisionStatus(1:Unauthorized), LaunchStatus(3:Activating), LaunchSubStatus(0:unknown)"},
      {{1, 4, 16}, "ProvisionStatus(1:Unauthorized), LaunchStatus(4:Activate_Failure), LaunchSubStatus(16:Provision_Timeout)"},
      {{2, 6, 18}, "ProvisionStatus(2:Authorized), LaunchStatus(6:Resume_Failure), LaunchSubStatus(18:Resume_Timeout)"},
      {{2, 9, 5}, "ProvisionStatus(2:Authorized), LaunchStatus(9:Runtime_Error), LaunchSubStatus(5:DB_Error)"},
      {{0, 10, 2}, "ProvisionStatus(0:Null), LaunchStatus(10:Stopping), LaunchSubStatus(2:Network_Engine_Stopping)"},
      {{2, 5, 5}, "ProvisionStatus(2:Authorized), LaunchStatus(5:Resuming), LaunchSubStatus(5:Loaded_ProvisionInfo)"},
      {{4, 11, 3}, "ProvisionStatus(4:Locked), LaunchStatus(11:unknown), "},
      {{5, 2, 0}, "ProvisionStatus(5:unknown), LaunchStatus(2:Stoped), "},
  };
  for (const Case& c : cases) EXPECT_EQ(TolmDeviceStatusText(c.status), c.text);
  EXPECT_STREQ(TolmDeviceErrorCodeName(1), "Not_RYL_User");
  EXPECT_STREQ(TolmDeviceErrorCodeName(19), "unknown");
  EXPECT_STREQ(TolmDeviceErrorCodeName(0), "unknown");
  EXPECT_STREQ(TolmDeviceActivatingStatusName(9), "Saving_Policy");
  EXPECT_STREQ(TolmDeviceActivatingStatusName(10), "unknown");
  EXPECT_STREQ(TolmDeviceStoppingStatusName(1), "Policy_Handler_Stopping");
}

// Records events on the loop of the given thread while the test waits on done_. Set runner_check_
// and wanted_ before the first send: calling an empty std::function throws, and the test writes
// both without mu_.
class LoopReceiver : public TolmEventHandlerBase {
 public:
  explicit LoopReceiver(base::Thread* thread) { set_tolm_task_runner(thread->task_runner()); }
  std::string GetName() const override { return "LoopReceiver"; }
  void processTolmEvent(const TolmEventPtr& event) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Sticky: a single event handled off the loop leaves on_loop_ false for the rest of the run.
    on_loop_ = on_loop_ && runner_check_();
    // The cast is unchecked, so this receiver may only be sent TolmEventDeviceStopedIndication.
    events_.push_back(static_cast<TolmEventDeviceStopedIndication*>(event.get())->reason);
    // Compared after the push, so with wanted_ at 200 the signal comes once, on the 200th event.
    if (events_.size() == wanted_) done_.Signal();
  }
  std::function<bool()> runner_check_;
  std::mutex mu_;
  std::vector<int32_t> events_;
  bool on_loop_ = true;
  size_t wanted_ = 0;
  base::WaitableEvent done_;
};

TEST(TolmEventTest, EventsFromTwoThreadsAreAllProcessedInPerSenderOrder) {
  base::Thread thread("endpoint");
  ASSERT_TRUE(thread.Start());
  LoopReceiver receiver(&thread);
  auto runner = thread.task_runner();
  receiver.runner_check_ = [runner] { return runner->RunsTasksOnCurrentThread(); };
  receiver.wanted_ = 200;
  // One sender uses reasons 0 to 99, the other 1000 to 1099, so comparing with 1000 later tells
  // who sent an event.
  auto send = [&](int base_value) {
    for (int i = 0; i < 100; ++i)
      SendTolmEvent(&receiver, std::make_shared<TolmEventDeviceStopedIndication>(base_value + i));
  };
  std::thread a(send, 0), b(send, 1000);
  a.join();
  b.join();
  // The joins only prove that everything was sent; events may still be queued on the loop, hence
  // this wait.
  ASSERT_TRUE(receiver.done_.TimedWait(base::TimeDelta::FromSeconds(10)));
  // The loop is stopped before on_loop_ and events_ are read below without mu_.
  thread.Stop();
  EXPECT_TRUE(receiver.on_loop_);
  std::vector<int32_t> from_a, from_b;
  for (int32_t v : receiver.events_) (v < 1000 ? from_a : from_b).push_back(v);
  ASSERT_EQ(from_a.size(), 100u);
  ASSERT_EQ(from_b.size(), 100u);
  // Order is required within one sender only; the two streams may interleave freely.
  EXPECT_TRUE(std::is_sorted(from_a.begin(), from_a.end()));
  EXPECT_TRUE(std::is_sorted(from_b.begin(), from_b.end()));
}

// An endpoint whose lifecycle methods do nothing. id_ is public so that a test can change what
// GetHostID() reports after registration, without the container being told.
class FakeEndpoint : public TolmEndpoint {
 public:
  FakeEndpoint(TolmApplicationType type, uint32_t id)
      : TolmEndpoint(nullptr, type, std::make_shared<TolmEndpointConfig>()), id_(id) {}
  std::string GetName() const override { return "Fake"; }
  void processTolmEvent(const TolmEventPtr&) override {}
  uint32_t GetHostID() const override { return id_; }
  void Initialize() override {}
  void Start() override {}
  void Stop(int32_t) override {}
  uint32_t id_;
};

TEST(TolmEndpointContainerTest, RegistryAndDefaultHostId) {
  TolmEndpointContainer* first = nullptr;
  TolmEndpointContainer* second = nullptr;
  std::thread t1([&] { first = TolmEndpointContainer::GetInstance(); });
  std::thread t2([&] { second = TolmEndpointContainer::GetInstance(); });
  t1.join();
  t2.join();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);

  // Both share id 7: the second registration must be refused and leave the first in place. The
  // container hands back the same raw pointer, so these stack objects are unregistered before they
  // go out of scope.
  FakeEndpoint a(TolmApplicationType::Device, 7), b(TolmApplicationType::Device, 7);
  EXPECT_TRUE(first->RegisterEndpoint(7, &a));
  EXPECT_FALSE(first->RegisterEndpoint(7, &b));
  EXPECT_EQ(first->GetEndpoint(7), &a);
  first->UnregisterEndpoint(7);
  // Removing an id that is already gone must do no harm.
  first->UnregisterEndpoint(7);
  EXPECT_EQ(first->GetEndpoint(7), nullptr);

  EXPECT_EQ(get_default_host_id(), 0u);
  EXPECT_EQ(FindDefaultDeviceEndpoint(), nullptr);
  FakeEndpoint device(TolmApplicationType::Device, 9);
  first->RegisterEndpoint(9, &device);
  set_default_host_id_if_unset(9);
  // The default is already 9, so 11 is ignored.
  set_default_host_id_if_unset(11);
  EXPECT_EQ(get_default_host_id(), 9u);
  EXPECT_EQ(FindDefaultDeviceEndpoint(), &device);
  // An endpoint that already gave its id up is not the device any more.
  device.id_ = 0;
  // The container entry and the default are both still 9; the null result comes from GetHostID()
  // now returning 0.
  EXPECT_EQ(FindDefaultDeviceEndpoint(), nullptr);
  device.id_ = 9;
  // Clearing is conditional: 11 does not match the current 9 and changes nothing, while 9 resets
  // the default to 0.
  clear_default_host_id_if(11);
  EXPECT_EQ(get_default_host_id(), 9u);
  clear_default_host_id_if(9);
  EXPECT_EQ(get_default_host_id(), 0u);
  first->UnregisterEndpoint(9);

  FakeEndpoint server(TolmApplicationType::AppServer, 5);
  first->RegisterEndpoint(5, &server);
  set_default_host_id(5);
  // The id is registered and is the default, so only the AppServer type can rule this endpoint
  // out.
  EXPECT_EQ(FindDefaultDeviceEndpoint(), nullptr);
  set_default_host_id(0);
  first->UnregisterEndpoint(5);
}

}  // namespace
