// The device's installed policy set (rules, set id, version) with its
// observers: the state the policy handler keeps, loads from and saves into
// the device database. Install/Load/Save run on the policy handler's thread;
// Search and the observer registration on any thread.
#ifndef DEVICE_POLICY_POLICY_RULE_STORE_H_
#define DEVICE_POLICY_POLICY_RULE_STORE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/named_lock.h"
#include "device/policy/policy_rule_change_observer.h"
#include "device/policy/policy_set.h"

namespace oxa {

class DatabaseService;

class PolicyRuleStore {
 public:
  PolicyRuleStore();
  ~PolicyRuleStore();
  PolicyRuleStore(const PolicyRuleStore&) = delete;
  PolicyRuleStore& operator=(const PolicyRuleStore&) = delete;

  void set_host_id(uint32_t host_id) { host_id_.store(host_id); }
  uint32_t host_id() const { return host_id_.load(); }
  // Written only by the owning thread.
  int32_t set_id() const { return set_id_; }
  int64_t version() const { return version_; }

  // Replaces the whole set by the content's rules and tells the observers.
  // Unusable content (see ParsePolicySetContent) changes nothing, tells
  // nobody and returns false.
  bool UpdatePolicySet(int32_t set_id, int64_t version, const std::string& content);

  // Replaces the set by the stored rules, id and version (id and version
  // stay when nothing is stored) and tells the observers.
  void LoadPolicyFromDb(DatabaseService* db);
  // Stores the installed set whole (rules in name order, id, version): 0,
  // or -1 with the stored set unchanged.
  int32_t SavePolicyIntoDb(DatabaseService* db);

  std::shared_ptr<PolicyRule> SearchPolicyRuleByName(const std::string& name);
  size_t rule_count();

  // Duplicates allowed; an observer of an installed rule is told before
  // Register returns.
  void RegisterPolicyRuleChangeObserver(const std::string& name,
                                        PolicyRuleChangeObserver* observer);
  // Removes every pair of (name, observer).
  void UnRegisterPolicyRuleChangeObserver(const std::string& name,
                                          PolicyRuleChangeObserver* observer);

 private:
  // Lock held. |only| null tells every observer.
  void NotifyPolicyRulesChangedLocked(PolicyRuleChangeObserver* only);
  void LogSummary(const char* function);

  std::atomic<uint32_t> host_id_{0};
  int32_t set_id_ = 0;
  int64_t version_ = 0;
  // Guards the rules, the observers and the writes of id and version.
  NamedLock lock_;
  PolicyRuleMap policy_rules_;
  std::vector<std::pair<std::string, PolicyRuleChangeObserver*>> observers_;
};

}  // namespace oxa

#endif  // DEVICE_POLICY_POLICY_RULE_STORE_H_
