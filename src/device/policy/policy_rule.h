// Policy rules: the named settings the service imposes on the device, with
// the factory that builds them from a policy set element or a stored row.
// Rules are immutable once built and shared by every holder.
#ifndef DEVICE_POLICY_POLICY_RULE_H_
#define DEVICE_POLICY_POLICY_RULE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rapidjson/document.h"

namespace oxa {

inline constexpr char kResetPasswordPolicyName[] = "com.vadrok.sdk.reset_password";
inline constexpr char kPasswordStrengthPolicyName[] = "com.vadrok.sdk.password_strength";
inline constexpr char kCopyPastePolicyName[] = "com.vadrok.app.browser.copy_paste";
inline constexpr char kDefaultPagePolicyName[] = "com.vadrok.app.browser.default_page";
inline constexpr char kUrlBlackListPolicyName[] = "com.vadrok.app.browser.url_black_list";
inline constexpr char kTcpMaxConnectPolicyName[] = "com.vadrok.user.user-conn-priority";

// The fields every rule carries; the service's numbers are kept, not read.
struct PolicyRuleBase {
  std::string name;
  int32_t target_type = 0;
  bool is_enabled = false;
  std::string description;
  int64_t created = 0;
  int64_t updated = 0;
};

class PolicyRule {
 public:
  explicit PolicyRule(const PolicyRuleBase& base) : base_(base) {}
  virtual ~PolicyRule() = default;
  PolicyRule(const PolicyRule&) = delete;
  PolicyRule& operator=(const PolicyRule&) = delete;

  // The kind's parameters as a compact JSON object (base fields excluded).
  virtual std::string Serialize() const = 0;

  const std::string& name() const { return base_.name; }
  int32_t target_type() const { return base_.target_type; }
  bool is_enabled() const { return base_.is_enabled; }
  const std::string& description() const { return base_.description; }
  int64_t created() const { return base_.created; }
  int64_t updated() const { return base_.updated; }

 private:
  PolicyRuleBase base_;
};

// A disabled rule keeps the defaults below; an enabled one reads each
// parameter, and a missing or mistyped member reads as the type's empty
// value (0, false, "", no entries), not the default.

class ResetPasswordPolicyRule : public PolicyRule {
 public:
  ResetPasswordPolicyRule(const PolicyRuleBase& base, const rapidjson::Value* params);
  std::string Serialize() const override;
  // True once the password saved at last_save_time has outlived valid_days.
  bool IsExpired() const;
  int32_t valid_days() const { return valid_days_; }
  int32_t last_save_time() const { return last_save_time_; }

 private:
  int32_t valid_days_ = 0;
  int32_t last_save_time_ = 0;
};

class PasswordStrengthPolicyRule : public PolicyRule {
 public:
  PasswordStrengthPolicyRule(const PolicyRuleBase& base, const rapidjson::Value* params);
  std::string Serialize() const override;
  // 0 accepted, 1 shorter than min_length, 7 no ASCII letter or digit while
  // require_letters_numbers is set.
  int32_t Enforce(const std::string& password) const;

  int32_t min_length() const { return min_length_; }
  int32_t max_previous_reuse() const { return max_previous_reuse_; }
  int32_t max_occurrence() const { return max_occurrence_; }
  bool allow_sequential_numbers() const { return allow_sequential_numbers_; }
  bool allow_personal_informations() const { return allow_personal_informations_; }
  bool allow_more_than_once_change_in_a_day() const {
    return allow_more_than_once_change_in_a_day_;
  }
  bool require_letters_numbers() const { return require_letters_numbers_; }
  bool require_upper_lower() const { return require_upper_lower_; }
  bool require_special_char() const { return require_special_char_; }

 private:
  int32_t min_length_ = 8;
  int32_t max_previous_reuse_ = 3;
  int32_t max_occurrence_ = 3;
  bool allow_sequential_numbers_ = false;
  bool allow_personal_informations_ = false;
  bool allow_more_than_once_change_in_a_day_ = false;
  bool require_letters_numbers_ = true;
  bool require_upper_lower_ = true;
  bool require_special_char_ = true;
};

class CopyPastePolicyRule : public PolicyRule {
 public:
  CopyPastePolicyRule(const PolicyRuleBase& base, const rapidjson::Value* params);
  std::string Serialize() const override;
};

class DefaultPagePolicyRule : public PolicyRule {
 public:
  DefaultPagePolicyRule(const PolicyRuleBase& base, const rapidjson::Value* params);
  std::string Serialize() const override;
  const std::string& url() const { return url_; }

 private:
  std::string url_;
};

class UrlBlackListPolicyRule : public PolicyRule {
 public:
  UrlBlackListPolicyRule(const PolicyRuleBase& base, const rapidjson::Value* params);
  std::string Serialize() const override;
  const std::vector<std::string>& url_list() const { return url_list_; }

 private:
  std::vector<std::string> url_list_;
};

class TcpMaxConnectPolicyRule : public PolicyRule {
 public:
  TcpMaxConnectPolicyRule(const PolicyRuleBase& base, const rapidjson::Value* params);
  std::string Serialize() const override;
  // "max_value" of a parameters object (0 when absent), logged.
  static int32_t Deserialize(const rapidjson::Value* params);
  int32_t max_value() const { return max_value_; }

 private:
  int32_t max_value_ = 0;
};

class PolicyRuleFactory {
 public:
  // From one rule object of a policy set; |name| is the object's "name".
  // Null for a name outside the six policy names.
  static std::shared_ptr<PolicyRule> CreatePolicyRule(const std::string& name,
                                                      const rapidjson::Value& rule_object);
  // From the columns of a stored row; a params text that does not parse
  // counts as no parameters.
  static std::shared_ptr<PolicyRule> CreatePolicyRuleFromRecord(
      const std::string& name, int32_t target_type, bool is_enabled,
      const std::string& description, int64_t created, int64_t updated,
      const std::string& params);
};

}  // namespace oxa

#endif  // DEVICE_POLICY_POLICY_RULE_H_
