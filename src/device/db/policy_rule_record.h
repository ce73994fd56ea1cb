// One row of the policy_rule table.
#ifndef DEVICE_DB_POLICY_RULE_RECORD_H_
#define DEVICE_DB_POLICY_RULE_RECORD_H_

#include <cstdint>
#include <string>

namespace oxa {

struct PolicyRuleRecord {
  std::string name;
  int32_t target_type = 0;
  bool is_enabled = false;
  std::string description;
  int64_t created = 0;
  int64_t updated = 0;
  std::string params;  // the rule's own serialised form

  bool operator==(const PolicyRuleRecord&) const = default;
};

}  // namespace oxa

#endif  // DEVICE_DB_POLICY_RULE_RECORD_H_
