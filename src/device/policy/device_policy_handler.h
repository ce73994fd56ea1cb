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
  // Deletes the synchroniser first (its socket leaves the poller and closes).
  ~DevicePolicyHandler() override;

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

 private:
  void CreateMainThread(std::shared_ptr<base::SingleThreadTaskRunner> runner);
  void ConfirmToEAPService(int32_t set_id, int64_t version);
  void SendToTarget(const OXAEventPtr& event);

  OXAEventHandlerBase* const event_target_;
  std::shared_ptr<DevicePolicySynchronizer> p_synchor_;
  bool synchor_running_ = false;
  DatabaseService* db_service_ = nullptr;
  PolicyRuleStore store_;
  std::function<void(DevicePolicySynchronizer*)> synchronizer_setup_;
};

}  // namespace oxa

#endif  // DEVICE_POLICY_DEVICE_POLICY_HANDLER_H_
