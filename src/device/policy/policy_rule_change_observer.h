// What a component implements to hear that a policy rule was installed.
#ifndef DEVICE_POLICY_POLICY_RULE_CHANGE_OBSERVER_H_
#define DEVICE_POLICY_POLICY_RULE_CHANGE_OBSERVER_H_

#include <string>

namespace oxa {

class PolicyRuleChangeObserver {
 public:
  virtual ~PolicyRuleChangeObserver() = default;
  // Called with the policy store's lock held: post the reaction to your own
  // loop and search the rule from there, never call back into the store.
  virtual void OnPolicyRuleChange(std::string policy_name) = 0;
};

}  // namespace oxa

#endif  // DEVICE_POLICY_POLICY_RULE_CHANGE_OBSERVER_H_
