// The policy handler: keeps the device's installed policy set, starts the
// synchroniser once layer two is up (event 521), installs the sets it
// receives, saves them once the database is open (event 523 and on resume)
// and reports to the device endpoint (522, 524). Its events run on module 6
// ("oxad_policy_handler_thread").
#ifndef DEVICE_POLICY_DEVICE_POLICY_HANDLER_H_
#define DEVICE_POLICY_DEVICE_POLICY_HANDLER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/message_loop.h"
#include "device/policy/device_policy_synchronizer.h"
#include "device/policy/policy_rule_store.h"
#include "engine/oxa_event_handler.h"

namespace oxa {

class DatabaseService;

class DevicePolicyHandler : public OXAEventHandlerBase,
                            public PolicySetReceiver,
                            public std::enable_shared_from_this<DevicePolicyHandler> {
 public:
  // Held by shared pointer (the synchroniser's hand-overs are dropped once
  // it is gone). |event_target| gets 522 and 524 and must outlive it.
  // |runner| null: the loop of module 6.
  explicit DevicePolicyHandler(OXAEventHandlerBase* event_target,
                               std::shared_ptr<base::SingleThreadTaskRunner> runner = nullptr);
  // Detaches, then deletes the synchroniser (its socket leaves the poller
  // and closes).
  ~DevicePolicyHandler() override;

  // Any thread but the handler's: waits for a running event or hand-over
  // to end; from then on nothing reaches the event target or the database
  // service, and later events and sets are dropped. The endpoint calls it
  // before it drops or replaces the handler, since a hand-over in flight
  // may keep the handler alive a little longer than the endpoint.
  void Detach();

  std::string GetName() const override { return "DevicePolicyHandler"; }
  void processOXAEvent(const OXAEventPtr& event) override;

  // Event 521: creates and starts the synchroniser with the held set.
  void Start(uint32_t host_id, uint32_t eap_host_id, int32_t eap_port);
  // PolicySetReceiver, on the handler's loop.
  void OnPolicyUpdated(int32_t set_id, int64_t version, const std::string& content) override;

  std::shared_ptr<PolicyRule> SearchPolicyRuleByName(const std::string& name) {
    return store_.SearchPolicyRuleByName(name);
  }
  void RegisterPolicyRuleChangeObserver(const std::string& name,
                                        PolicyRuleChangeObserver* observer) {
    store_.RegisterPolicyRuleChangeObserver(name, observer);
  }
  void UnRegisterPolicyRuleChangeObserver(const std::string& name,
                                          PolicyRuleChangeObserver* observer) {
    store_.UnRegisterPolicyRuleChangeObserver(name, observer);
  }
  // Handler thread only (the id and version are written there).
  int32_t set_id() const { return store_.set_id(); }
  int64_t version() const { return store_.version(); }

  // Runs on each synchroniser before its start (tests give it their loop
  // and poller).
  void set_synchronizer_setup(std::function<void(DevicePolicySynchronizer*)> setup) {
    synchronizer_setup_ = std::move(setup);
  }
  // The same for every handler without a setup of its own (tests that
  // reach the handler only through the endpoint). Null removes it.
  static void SetDefaultSynchronizerSetupForTesting(
      std::function<void(DevicePolicySynchronizer*)> setup);

 private:
  void CreateMainThread(std::shared_ptr<base::SingleThreadTaskRunner> runner);
  void ConfirmToEAPService(int32_t set_id, int64_t version);
  // Lock held.
  void SendToTarget(const OXAEventPtr& event);
  void HandleEventLocked(const OXAEventPtr& event);
  void OnPolicyUpdatedLocked(int32_t set_id, int64_t version, const std::string& content);

  // Held while an event or a hand-over runs; guards the target, the
  // database service and detached_.
  std::mutex run_lock_;
  bool detached_ = false;
  OXAEventHandlerBase* event_target_;
  std::shared_ptr<DevicePolicySynchronizer> p_synchor_;
  bool synchor_running_ = false;
  DatabaseService* db_service_ = nullptr;
  PolicyRuleStore store_;
  std::function<void(DevicePolicySynchronizer*)> synchronizer_setup_;
};

}  // namespace oxa

#endif  // DEVICE_POLICY_DEVICE_POLICY_HANDLER_H_
