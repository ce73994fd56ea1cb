/*
 * Turns a policy set's JSON text into a map of rules and decides whether a received set counts as
 * newer. The parser reports through |usable| whether there was a list at all, apart from how many
 * rules came out of it, so that a caller can tell a set that clears the rules from a broken text.
 */
#include "device/policy/policy_set.h"

#include "base/logging.h"
#include "engine/util/json_reader.h"
#include "rapidjson/document.h"
#include "rapidjson/error/en.h"

namespace oxa {

PolicyRuleMap ParsePolicySetContent(const std::string& content, bool* usable) {
  PolicyRuleMap rules;
  bool has_list = false;
  if (content.empty()) {
    // The service's empty datagram: an empty set that clears the rules.
    if (usable != nullptr) *usable = true;
    return rules;
  }
  rapidjson::Document doc;
  const rapidjson::ParseResult parsed = ParseJsonText(content, &doc);
  if (parsed.IsError()) {
    LOG(INFO) << "oxa::ParsePolicySetContent" << "FATAL ERROR: "
              << rapidjson::GetParseError_En(parsed.Code())
              << "!!! wrong json format at [" << parsed.Offset() << "] from EAP!!!";
    if (usable != nullptr) *usable = false;
    return rules;
  }
  const rapidjson::Value* list = &doc;
  if (doc.IsObject()) {
    auto it = doc.FindMember("rules");
    list = it == doc.MemberEnd() ? nullptr : &it->value;
  }
  if (list != nullptr && list->IsArray()) {
    has_list = true;
    for (const auto& element : list->GetArray()) {
      if (!element.IsObject()) continue;
      auto name = element.FindMember("name");
      if (name == element.MemberEnd() || !name->value.IsString()) continue;
      const std::string policy_name(name->value.GetString(), name->value.GetStringLength());
      auto rule = PolicyRuleFactory::CreatePolicyRule(policy_name, element);
      // A null rule is not stored, so it leaves an earlier one of the same name in place.
      if (rule) rules[policy_name] = std::move(rule);
    }
  }
  if (usable != nullptr) *usable = has_list;
  return rules;
}

bool IsPolicySetNewerThanMine(int32_t their_set_id, int64_t their_version, int32_t my_set_id,
                              int64_t my_version) {
  LOG(INFO) << "oxa::IsPolicySetNewerThanMine" << "[s-" << their_set_id << ":v-" << their_version
            << "]" << " mine: [s-" << my_set_id << ":v-" << my_version << "]";
  // Versions count only within one set id: against mine [s-3:v-9], [s-4:v-1] is newer and
  // [s-3:v-9] is not.
  return their_set_id != my_set_id || their_version > my_version;
}

}  // namespace oxa
