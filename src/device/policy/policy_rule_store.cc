/*
 * Keeps the installed policy rules and tells observers, by policy name, when a set goes in. A new
 * set comes from the service's text or from database records; either way its rules are built in a
 * local map first, then swapped in with id and version under the lock, and the observers are
 * called before the lock is released. Searches hand out shared pointers, so a rule found earlier
 * outlives the set it came from. Saving copies the rules under the lock and writes them after
 * releasing it.
 */
#include "device/policy/policy_rule_store.h"

#include <algorithm>

#include "base/logging.h"
#include "device/db/database_service.h"

namespace oxa {

PolicyRuleStore::PolicyRuleStore() : lock_("DevicePolicyHandler", 5) {}

PolicyRuleStore::~PolicyRuleStore() = default;

// Takes the lock itself, so callers must have let go of theirs. Id and version are read without
// it, which holds because the callers run on the thread that writes them.
void PolicyRuleStore::LogSummary(const char* function) {
  size_t count = 0;
  {
    NamedAutoLock guard(lock_, __func__, __FILE__);
    count = policy_rules_.size();
  }
  LOG(INFO) << function << ", host_id: " << host_id_.load() << ", Version: [s-" << set_id_
            << ":v-" << version_ << "], policy_rules_ size: " << count;
}

// Does not compare versions: a usable set gets installed even when it is older, so that choice is
// left to the caller.
bool PolicyRuleStore::UpdatePolicySet(int32_t set_id, int64_t version,
                                      const std::string& content) {
  LOG(INFO) << "oxa::DevicePolicyHandler::UpdatePolicySet" << "begin, host_id: "
            << host_id_.load() << ", Version: [s-" << set_id << ":v-" << version
            << "], policy_rules_ content: " << content.size() << " bytes";
  bool usable = false;
  // Parsed before the lock is taken, so a long text does not hold up searches on other threads.
  PolicyRuleMap rules = ParsePolicySetContent(content, &usable);
  if (!usable) {
    LOG(INFO) << "oxa::DevicePolicyHandler::UpdatePolicySet"
              << ", no rule list in the content, keeping [s-" << set_id_ << ":v-" << version_
              << "]";
    return false;
  }
  {
    NamedAutoLock guard(lock_, __func__, __FILE__);
    policy_rules_.swap(rules);
    set_id_ = set_id;
    version_ = version;
    NotifyPolicyRulesChangedLocked(nullptr);
  }
  LogSummary("oxa::DevicePolicyHandler::UpdatePolicySet");
  return true;  // the old rules go with |rules|, outside the lock
}

void PolicyRuleStore::LoadPolicyFromDb(DatabaseService* db) {
  LOG(INFO) << " db_handler_: " << db;
  if (db != nullptr) {
    PolicyRuleMap rules;
    auto records = db->LoadPolicyFromDb();
    for (const auto& record : *records) {
      auto rule = PolicyRuleFactory::CreatePolicyRuleFromRecord(
          record.name, record.target_type, record.is_enabled, record.description,
          record.created, record.updated, record.params);
      if (rule) rules[record.name] = std::move(rule);
    }
    // Declared after |rules|, so the guard is released first and the replaced rules are destroyed
    // outside the lock.
    NamedAutoLock guard(lock_, __func__, __FILE__);
    db->LoadPolicyVersionFromDb(&set_id_, &version_);
    policy_rules_.swap(rules);
    NotifyPolicyRulesChangedLocked(nullptr);
  }
  LogSummary("oxa::DevicePolicyHandler::LoadPolicyFromDb");
}

int32_t PolicyRuleStore::SavePolicyIntoDb(DatabaseService* db) {
  LogSummary("oxa::DevicePolicyHandler::SavePolicyIntoDb");
  if (db == nullptr) return -1;
  std::vector<PolicyRuleRecord> records;
  {
    NamedAutoLock guard(lock_, __func__, __FILE__);
    for (const auto& [name, rule] : policy_rules_) {
      PolicyRuleRecord record;
      record.name = name;
      record.target_type = rule->target_type();
      record.is_enabled = rule->is_enabled();
      record.description = rule->description();
      record.created = rule->created();
      record.updated = rule->updated();
      record.params = rule->Serialize();
      records.push_back(std::move(record));
    }
  }
  // One transaction, so rules that left the set leave the database too.
  const int32_t ret = db->ReplacePolicySetInDb(records, set_id_, version_);
  if (ret != 0)
    LOG(ERROR) << "oxa::DevicePolicyHandler::SavePolicyIntoDb" << ", save failed: " << ret;
  return ret;
}

std::shared_ptr<PolicyRule> PolicyRuleStore::SearchPolicyRuleByName(const std::string& name) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  LOG(INFO) << "oxa::DevicePolicyHandler::SearchPolicyRuleByName" << ": " << name
            << " policy_rules_: " << policy_rules_.size();
  // find, not operator[], which would add a null rule for an unknown name.
  auto it = policy_rules_.find(name);
  if (it == policy_rules_.end()) {
    LOG(INFO) << "oxa::DevicePolicyHandler::SearchPolicyRuleByName" << ": " << name
              << ", no such rule!";
    return nullptr;
  }
  return it->second;
}

size_t PolicyRuleStore::rule_count() {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  return policy_rules_.size();
}

void PolicyRuleStore::RegisterPolicyRuleChangeObserver(const std::string& name,
                                                       PolicyRuleChangeObserver* observer) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  // The pointer is not owned: the observer must unregister before it is destroyed.
  observers_.emplace_back(name, observer);
  // Walks all pairs of this observer, not just the new one: registered for A and then for B, both
  // installed, it hears A at the first call, then A and B at the second.
  NotifyPolicyRulesChangedLocked(observer);
}

// Waits for a notification in progress, since that runs under the same lock; once this returns, no
// further call comes for the removed pair.
void PolicyRuleStore::UnRegisterPolicyRuleChangeObserver(const std::string& name,
                                                         PolicyRuleChangeObserver* observer) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                  [&](const auto& pair) {
                                    return pair.first == name && pair.second == observer;
                                  }),
                   observers_.end());
}

void PolicyRuleStore::NotifyPolicyRulesChangedLocked(PolicyRuleChangeObserver* only) {
  for (const auto& [policy_name, observer] : observers_) {
    if (only != nullptr && observer != only) continue;
    // Presence is the whole test: an unchanged rule is announced again, and one that has left the
    // set is not announced.
    if (policy_rules_.count(policy_name) != 0) {
      VLOG(1) << "oxa::DevicePolicyHandler::NotifyPolicyRulesChanged" << " name is "
              << policy_name;
      observer->OnPolicyRuleChange(policy_name);
    }
  }
}

}  // namespace oxa
