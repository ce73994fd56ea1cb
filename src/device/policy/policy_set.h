// Policy sets as the EAP service sends them: the parsing of the content text
// into rules, and the rule that decides whether a received set replaces the
// installed one.
#ifndef DEVICE_POLICY_POLICY_SET_H_
#define DEVICE_POLICY_POLICY_SET_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "device/policy/policy_rule.h"

namespace oxa {

// Policy name (exact text) to rule; at most one rule per name.
using PolicyRuleMap = std::map<std::string, std::shared_ptr<PolicyRule>>;

// The rules of a content text: an array of rule objects, or an object whose
// "rules" member is one. Elements that are not objects with a string "name",
// or name no known policy, are skipped; a later element replaces an earlier
// one of the same name.
//
// |usable| (may be null) tells whether the text held a rule list: true for
// the empty text (an empty set) and for either form above (an empty array
// included); false for a parse error of non-empty text, a missing or
// non-array "rules", or any other JSON value. Unusable content must not
// replace the installed set.
PolicyRuleMap ParsePolicySetContent(const std::string& content, bool* usable = nullptr);

// True when the set ids differ or their version is greater than mine.
bool IsPolicySetNewerThanMine(int32_t their_set_id, int64_t their_version, int32_t my_set_id,
                              int64_t my_version);

}  // namespace oxa

#endif  // DEVICE_POLICY_POLICY_SET_H_
