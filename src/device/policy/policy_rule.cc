/*
 * Builds typed policy rules from JSON and writes their parameters back as JSON. Both factory entry
 * points gather the common fields into a PolicyRuleBase and meet in CreateFromBase, which picks
 * the constructor by name from a table. The constructors read their parameters through small
 * helpers that turn a null object, a missing member or a wrong type into an empty value, so
 * malformed input yields a rule with empty settings and not an error. Serialize uses the same keys
 * as the constructors, so its text can serve as the params of a stored row.
 */
#include "device/policy/policy_rule.h"

#include <chrono>

#include "base/logging.h"
#include "engine/util/json_reader.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace oxa {
namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Accepts a null or non-object value and answers null, so callers can pass on an absent "params"
// without checking it first.
const rapidjson::Value* Member(const rapidjson::Value* object, const char* key) {
  if (object == nullptr || !object->IsObject()) return nullptr;
  auto it = object->FindMember(key);
  return it == object->MemberEnd() ? nullptr : &it->value;
}

// Only a JSON integer that fits 32 bits counts: 30 reads as 30, while 30.0, "30" and 3000000000
// all read as 0.
int32_t ReadInt(const rapidjson::Value* object, const char* key) {
  const rapidjson::Value* v = Member(object, key);
  return v != nullptr && v->IsInt() ? v->GetInt() : 0;
}

int64_t ReadInt64(const rapidjson::Value* object, const char* key) {
  const rapidjson::Value* v = Member(object, key);
  return v != nullptr && v->IsInt64() ? v->GetInt64() : 0;
}

// Only the JSON literal true counts; 1 and "true" read as false.
bool ReadBool(const rapidjson::Value* object, const char* key) {
  const rapidjson::Value* v = Member(object, key);
  return v != nullptr && v->IsTrue();
}

// Built with the explicit length, so a string with an embedded NUL is not cut short; WriteString
// keeps the length for the same reason.
std::string ReadString(const rapidjson::Value* object, const char* key) {
  const rapidjson::Value* v = Member(object, key);
  return v != nullptr && v->IsString() ? std::string(v->GetString(), v->GetStringLength())
                                       : std::string();
}

std::string Finish(rapidjson::StringBuffer& buffer) {
  return std::string(buffer.GetString(), buffer.GetSize());
}

void WriteString(JsonWriter& writer, const std::string& text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

using Creator = std::shared_ptr<PolicyRule> (*)(const PolicyRuleBase&, const rapidjson::Value*);

// Gives every rule constructor the one signature that the table's function pointer needs.
template <typename Rule>
std::shared_ptr<PolicyRule> Make(const PolicyRuleBase& base, const rapidjson::Value* params) {
  return std::make_shared<Rule>(base, params);
}

struct FactoryRow {
  const char* name;
  Creator creator;
};

// A new kind of rule needs a row here, or both factory methods return null for its name. Names are
// compared exactly, including case.
constexpr FactoryRow kFactoryTable[] = {
    {kResetPasswordPolicyName, &Make<ResetPasswordPolicyRule>},
    {kPasswordStrengthPolicyName, &Make<PasswordStrengthPolicyRule>},
    {kCopyPastePolicyName, &Make<CopyPastePolicyRule>},
    {kDefaultPagePolicyName, &Make<DefaultPagePolicyRule>},
    {kUrlBlackListPolicyName, &Make<UrlBlackListPolicyRule>},
    {kTcpMaxConnectPolicyName, &Make<TcpMaxConnectPolicyRule>},
};

// |params| may be null, since every constructor that reads it goes through the null-tolerant
// helpers. The rules copy what they read and keep no pointer into the JSON.
std::shared_ptr<PolicyRule> CreateFromBase(const PolicyRuleBase& base,
                                           const rapidjson::Value* params) {
  for (const auto& row : kFactoryTable) {
    if (base.name == row.name) {
      auto rule = row.creator(base, params);
      LOG(INFO) << "oxa::PolicyRuleFactory::CreatePolicyRule" << " policy name: " << base.name
                << " Done!!!";
      return rule;
    }
  }
  return nullptr;
}

}  // namespace

ResetPasswordPolicyRule::ResetPasswordPolicyRule(const PolicyRuleBase& base,
                                                 const rapidjson::Value* params)
    : PolicyRule(base) {
  // Returning early is what leaves a disabled rule with the defaults from its member initialisers.
  if (!is_enabled()) return;
  valid_days_ = ReadInt(params, "valid_days");
  last_save_time_ = ReadInt(params, "last_save_time");
}

std::string ResetPasswordPolicyRule::Serialize() const {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("valid_days");
  writer.Int(valid_days_);
  writer.Key("last_save_time");
  writer.Int(last_save_time_);
  writer.EndObject();
  return Finish(buffer);
}

// Compares elapsed days, fractions included, with a strict "greater than". With valid_days 30 and
// last_save_time 1700000000 the password expires just after 1702592000, which is 30 * 86400
// seconds later. The enabled flag is not consulted, so callers check is_enabled() themselves: a
// disabled rule holds two zeros, which compare as expired.
bool ResetPasswordPolicyRule::IsExpired() const {
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return (now - static_cast<double>(last_save_time_)) / 86400.0 > valid_days_;
}

PasswordStrengthPolicyRule::PasswordStrengthPolicyRule(const PolicyRuleBase& base,
                                                       const rapidjson::Value* params)
    : PolicyRule(base) {
  if (!is_enabled()) return;
  // Each read overwrites the initialiser. An enabled rule given just {"min_length": 10} ends with
  // max_previous_reuse 0, not 3, and with require_letters_numbers false, not true.
  min_length_ = ReadInt(params, "min_length");
  max_previous_reuse_ = ReadInt(params, "max_previous_reuse");
  max_occurrence_ = ReadInt(params, "max_occurrence");
  allow_sequential_numbers_ = ReadBool(params, "allow_sequential_numbers");
  allow_personal_informations_ = ReadBool(params, "allow_personal_informations");
  allow_more_than_once_change_in_a_day_ =
      ReadBool(params, "allow_more_than_once_change_in_a_day");
  require_letters_numbers_ = ReadBool(params, "require_letters_numbers");
  require_upper_lower_ = ReadBool(params, "require_upper_lower");
  require_special_char_ = ReadBool(params, "require_special_char");
}

// Writes the values held, so a disabled rule serialises its defaults, for example min_length 8.
std::string PasswordStrengthPolicyRule::Serialize() const {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("min_length");
  writer.Int(min_length_);
  writer.Key("max_previous_reuse");
  writer.Int(max_previous_reuse_);
  writer.Key("max_occurrence");
  writer.Int(max_occurrence_);
  writer.Key("allow_sequential_numbers");
  writer.Bool(allow_sequential_numbers_);
  writer.Key("allow_personal_informations");
  writer.Bool(allow_personal_informations_);
  writer.Key("allow_more_than_once_change_in_a_day");
  writer.Bool(allow_more_than_once_change_in_a_day_);
  writer.Key("require_letters_numbers");
  writer.Bool(require_letters_numbers_);
  writer.Key("require_upper_lower");
  writer.Bool(require_upper_lower_);
  writer.Key("require_special_char");
  writer.Bool(require_special_char_);
  writer.EndObject();
  return Finish(buffer);
}

// The length test comes first and counts bytes, so a character that takes two bytes in UTF-8
// counts twice. With min_length 8 and require_letters_numbers set, "abc" gives 1, "!!!!!!!!" gives
// 7 and "!!!!!!!a" gives 0, as a single letter or digit is enough.
int32_t PasswordStrengthPolicyRule::Enforce(const std::string& password) const {
  // A negative min_length accepts every length, as the comparison is signed.
  if (static_cast<int64_t>(password.size()) < min_length_) return 1;
  if (!require_letters_numbers_) return 0;
  for (unsigned char c : password) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return 0;
  }
  return 7;
}

CopyPastePolicyRule::CopyPastePolicyRule(const PolicyRuleBase& base,
                                         const rapidjson::Value* /*params*/)
    : PolicyRule(base) {}

// This kind has no parameters; its whole setting is the enabled flag in the base. The empty object
// keeps the result valid JSON like that of the other kinds.
std::string CopyPastePolicyRule::Serialize() const { return "{}"; }

DefaultPagePolicyRule::DefaultPagePolicyRule(const PolicyRuleBase& base,
                                             const rapidjson::Value* params)
    : PolicyRule(base) {
  if (is_enabled()) url_ = ReadString(params, "url");
}

std::string DefaultPagePolicyRule::Serialize() const {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("url");
  WriteString(writer, url_);
  writer.EndObject();
  return Finish(buffer);
}

UrlBlackListPolicyRule::UrlBlackListPolicyRule(const PolicyRuleBase& base,
                                               const rapidjson::Value* params)
    : PolicyRule(base) {
  if (!is_enabled()) return;
  const rapidjson::Value* list = Member(params, "url_list");
  // A missing or non-array list leaves the rule enabled with no entries.
  if (list == nullptr || !list->IsArray()) return;
  for (const auto& entry : list->GetArray()) {
    // Entries that are not strings are skipped one by one, so ["a", 5, "b"] gives "a" and "b".
    // Order and duplicates are kept.
    if (entry.IsString()) url_list_.emplace_back(entry.GetString(), entry.GetStringLength());
  }
}

std::string UrlBlackListPolicyRule::Serialize() const {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("url_list");
  writer.StartArray();
  for (const auto& url : url_list_) WriteString(writer, url);
  writer.EndArray();
  writer.EndObject();
  return Finish(buffer);
}

TcpMaxConnectPolicyRule::TcpMaxConnectPolicyRule(const PolicyRuleBase& base,
                                                 const rapidjson::Value* params)
    : PolicyRule(base) {
  if (is_enabled()) {
    max_value_ = Deserialize(params);
  } else {
    LOG(INFO) << " tcp connection policy rules is setting disabled";
  }
}

// Static and without side effects beyond the log line, so it can read a parameters object without
// building a rule. Zero stands for an absent value as well as a literal 0.
int32_t TcpMaxConnectPolicyRule::Deserialize(const rapidjson::Value* params) {
  const int32_t value = ReadInt(params, "max_value");
  LOG(INFO) << " tcp connection policy setting: " << "oxa::TcpMaxConnectPolicyRule::Deserialize"
            << " max_value_=" << value;
  return value;
}

std::string TcpMaxConnectPolicyRule::Serialize() const {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("max_value");
  writer.Int(max_value_);
  writer.EndObject();
  return Finish(buffer);
}

// |name| is taken from the caller and not read again from the object. A missing "params" reaches
// the constructor as null.
std::shared_ptr<PolicyRule> PolicyRuleFactory::CreatePolicyRule(
    const std::string& name, const rapidjson::Value& rule_object) {
  LOG(INFO) << "oxa::PolicyRuleFactory::CreatePolicyRule" << " policy name: " << name;
  PolicyRuleBase base;
  base.name = name;
  base.target_type = ReadInt(&rule_object, "target_type");
  base.is_enabled = ReadBool(&rule_object, "is_enabled");
  base.description = ReadString(&rule_object, "description");
  base.created = ReadInt64(&rule_object, "created");
  base.updated = ReadInt64(&rule_object, "updated");
  return CreateFromBase(base, Member(&rule_object, "params"));
}

std::shared_ptr<PolicyRule> PolicyRuleFactory::CreatePolicyRuleFromRecord(
    const std::string& name, int32_t target_type, bool is_enabled,
    const std::string& description, int64_t created, int64_t updated,
    const std::string& params) {
  LOG(INFO) << "oxa::PolicyRuleFactory::CreatePolicyRule" << " policy name: " << name;
  // Owns the parsed values that |object| points into, so it must stay alive until CreateFromBase
  // returns; the finished rule no longer needs it.
  rapidjson::Document doc;
  const rapidjson::Value* object = ParseJsonText(params, &doc).IsError() ? nullptr : &doc;
  // Filled by position, so the arguments must follow the field order of PolicyRuleBase. Swapping
  // created and updated would still compile.
  PolicyRuleBase base{name, target_type, is_enabled, description, created, updated};
  return CreateFromBase(base, object);
}

}  // namespace oxa
