// A scripted network engine and a recording application for device endpoint
// tests.
#ifndef TESTS_DEVICE_ENDPOINT_TEST_UTIL_H_
#define TESTS_DEVICE_ENDPOINT_TEST_UTIL_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/platform_thread.h"
#include "base/thread.h"
#include "device/network_engine.h"
#include "device/tolm_device_endpoint_imp.h"
#include "device/tolm_event.h"

namespace oxa_test {

// Runs on its own thread; answers StopNetworkEngineReq unless told to hold
// it, records every request.
class ScriptedNetworkEngine : public oxa::NetworkEngine {
 public:
  explicit ScriptedNetworkEngine(oxa::TolmDeviceEndpointImp* endpoint)
      : oxa::NetworkEngine(endpoint), thread_("scripted_engine") {
    // Events for this engine are handled on its own thread, so its answers reach the endpoint from
    // outside the event thread.
    thread_.Start();
    set_event_task_runner(thread_.task_runner());
  }
  // Has to happen in the destructor body: requests_ and mu_ are destroyed before thread_, so an
  // event handled after this point would touch dead members.
  ~ScriptedNetworkEngine() override { DetachFromLoop(); }

  std::string GetName() const override { return "ScriptedNetworkEngine"; }
  // A counter and not a flag, so that a test can tell one call from two.
  void Initialize() override { ++initialized_; }
  void processOXAEvent(const oxa::OXAEventPtr& event) override {
    {
      // The lock covers the recording alone and is released before the answer is sent, so
      // requests() can be called while the endpoint reacts.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(event);
    }
    // With answer_stop_ off the request is still recorded, but the endpoint gets no reply and
    // stays in its stopping status.
    if (event->GetEventType() == oxa::StopNetworkEngineReq && answer_stop_)
      SendOXAEvent(endpoint(), std::make_shared<oxa::OXAEventStopNetworkEngineResp>(0));
  }
  std::vector<oxa::OXAEventPtr> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  // Set by the factory before the engine is handed to the endpoint, which is why it is read
  // without mu_.
  bool answer_stop_ = true;
  int initialized_ = 0;

 private:
  base::Thread thread_;
  std::mutex mu_;
  std::vector<oxa::OXAEventPtr> requests_;
};

// Installs a factory that builds ScriptedNetworkEngine and keeps the last one.
inline ScriptedNetworkEngine*& LastScriptedEngine() {
  // Owns nothing: null until the first engine is built, and usable only while the endpoint that
  // received the engine still holds it. The function returns a reference so that the factory can
  // assign to it.
  static ScriptedNetworkEngine* last = nullptr;
  return last;
}
inline void InstallScriptedEngine(bool answer_stop = true) {
  // answer_stop is captured by value because the factory outlives this call.
  oxa::SetNetworkEngineFactory([answer_stop](oxa::TolmDeviceEndpointImp* endpoint,
                                             oxa::TolmApplicationType) {
    auto engine = std::make_shared<ScriptedNetworkEngine>(endpoint);
    engine->answer_stop_ = answer_stop;
    LastScriptedEngine() = engine.get();
    return engine;
  });
}

// One flat record for all event types. Fields that a type does not use keep their defaults, so a
// comparison should look at type first.
struct Received {
  int32_t type;
  oxa::TolmDeviceStatus status;  // for DeviceStatusIndication
  int32_t code;                  // reason / error code / kind
  std::string text;
  std::string thread_name;
};

class RecordingApplication : public oxa::TolmApplication {
 public:
  void HandleTolmEvent(const oxa::TolmEventPtr& event) override {
    // The thread name is read here, on the thread that delivers the event; asking later from the
    // test would give the test's own thread.
    Received r{event->GetEventType(), {}, 0, {}, base::PlatformThread::GetName()};
    switch (event->GetEventType()) {
      case oxa::DeviceStatusIndicationType:
        r.status = static_cast<oxa::TolmEventDeviceStatusIndication&>(*event).status();
        break;
      case oxa::DeviceStopedIndication:
        r.code = static_cast<oxa::TolmEventDeviceStopedIndication&>(*event).reason;
        break;
      case oxa::DeviceProvisionResp:
        r.code = static_cast<oxa::TolmEventDeviceProvisionResp&>(*event).error_code;
        r.text = static_cast<oxa::TolmEventDeviceProvisionResp&>(*event).text;
        break;
      case oxa::TolmDeviceDelegationResp:
        r.code = static_cast<oxa::TolmEventDeviceDelegationResp&>(*event).result;
        // Both values share one field, joined by a slash: "dana" and "7788" become "dana/7788",
        // and two empty ones become "/".
        r.text = static_cast<oxa::TolmEventDeviceDelegationResp&>(*event).username + "/" +
                 static_cast<oxa::TolmEventDeviceDelegationResp&>(*event).pincode;
        break;
      case oxa::DeviceResumeResp:
        r.code = static_cast<oxa::TolmEventDeviceResumeResp&>(*event).error_code;
        r.text = static_cast<oxa::TolmEventDeviceResumeResp&>(*event).text;
        break;
      case oxa::UserCredentialValidation:
        r.code = static_cast<oxa::TolmEventUserCredentialValidation&>(*event).result;
        break;
      case oxa::DeviceCommonIndication:
        r.code = static_cast<oxa::TolmEventDeviceCommonIndication&>(*event).kind;
        r.text = static_cast<oxa::TolmEventDeviceCommonIndication&>(*event).details;
        break;
      // Other types are recorded with their type and thread name alone, so waits by type still
      // find them.
      default:
        break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(r);
    cv_.notify_all();
  }

  // Waits (60 s at most) until |pred| holds for some entry at or after
  // |from|; returns its index or -1.
  int WaitFor(size_t from, const std::function<bool(const Received&)>& pred) {
    // The predicate runs with mu_ held, so it must not call size() or received(): the mutex is not
    // recursive and the call would deadlock.
    std::unique_lock<std::mutex> lock(mu_);
    int found = -1;
    // The condition is tested before the first sleep, so an entry already recorded returns at
    // once. Each wake-up scans again from |from|, which makes the result the lowest matching
    // index.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (size_t i = from; i < received_.size(); ++i)
        if (pred(received_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      return false;
    });
    return found;
  }
  int WaitStatus(size_t from, oxa::TolmDeviceStatus status) {
    return WaitFor(from, [&](const Received& r) {
      return r.type == oxa::DeviceStatusIndicationType && r.status == status;
    });
  }
  // Passing an earlier result plus one finds the next entry of the same type instead of the same
  // one again.
  int WaitType(size_t from, int32_t type) {
    return WaitFor(from, [&](const Received& r) { return r.type == type; });
  }
  // Taken before an action, the size is the index of the first entry that the action can cause.
  size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_.size();
  }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
};

}  // namespace oxa_test

#endif  // TESTS_DEVICE_ENDPOINT_TEST_UTIL_H_
