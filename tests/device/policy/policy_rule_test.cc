/*
 * Checks how policy text becomes rules and how rules become text again. A single rule is made by
 * the factory from a JSON object or from a database record, and Serialize gives the parameter text
 * that such a record stores. ParsePolicySetContent turns a whole set into a map keyed by rule name
 * and says separately whether the content was usable, so an empty set and a malformed one can be
 * told apart. The nesting tests run the same parsing on a module thread's small stack.
 */
#include <gtest/gtest.h>

#include "device/policy/policy_rule.h"
#include "device/policy/policy_set.h"
#include "engine/deep_json.h"
#include "engine/log_capture.h"
#include "engine/util/json_reader.h"

namespace oxa {
namespace {

// The text must be an object with a string "name", because GetString requires a string value. The
// result is null when the factory does not know the name.
std::shared_ptr<PolicyRule> FromJson(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  return PolicyRuleFactory::CreatePolicyRule(doc["name"].GetString(), doc);
}

// What a disabled password rule serialises to. Texts are compared whole, so the order of the
// members matters as well as their values.
constexpr char kStrengthDefaults[] =
    R"({"min_length":8,"max_previous_reuse":3,"max_occurrence":3,"allow_sequential_numbers":false,)"
    R"("allow_personal_informations":false,"allow_more_than_once_change_in_a_day":false,)"
    R"("require_letters_numbers":true,"require_upper_lower":true,"require_special_char":true})";

TEST(PolicyRuleTest, SerializedTextsOfEveryKind) {
  const struct {
    std::string rule;
    std::string text;
  } cases[] = {
      // Disabled rules keep the defaults, whatever "params" says; a number
      // is not the literal true.
      {R"({"name":"com.vadrok.sdk.password_strength","is_enabled":1,"params":{"min_length":2}})",
       kStrengthDefaults},
      {R"({"name":"com.vadrok.sdk.reset_password","is_enabled":false,"params":{"valid_days":9}})",
       R"({"valid_days":0,"last_save_time":0})"},
      {R"({"name":"com.vadrok.sdk.reset_password","is_enabled":true,"params":{"valid_days":9,"last_save_time":77}})",
       R"({"valid_days":9,"last_save_time":77})"},
      // Enabled without params: empty values, not the defaults.
      {R"({"name":"com.vadrok.sdk.password_strength","is_enabled":true})",
       R"({"min_length":0,"max_previous_reuse":0,"max_occurrence":0,"allow_sequential_numbers":false,)"
       R"("allow_personal_informations":false,"allow_more_than_once_change_in_a_day":false,)"
       R"("require_letters_numbers":false,"require_upper_lower":false,"require_special_char":false})"},
      {R"({"name":"com.vadrok.app.browser.copy_paste","is_enabled":true,"target_type":4,"params":{"a":1}})",
       "{}"},
      {R"({"name":"com.vadrok.app.browser.default_page","is_enabled":true,"params":{"url":"http://a/\"q\""}})",
       R"({"url":"http://a/\"q\""})"},
      {R"({"name":"com.vadrok.app.browser.default_page","is_enabled":true,"params":{"url":5}})",
       R"({"url":""})"},
      {R"({"name":"com.vadrok.app.browser.url_black_list","is_enabled":true,"params":{"url_list":["a",3,"b",null]}})",
       R"({"url_list":["a","b"]})"},
      {R"({"name":"com.vadrok.user.user-conn-priority","is_enabled":true,"params":{"max_value":12}})",
       R"({"max_value":12})"},
      {R"({"name":"com.vadrok.user.user-conn-priority","is_enabled":false,"params":{"max_value":12}})",
       R"({"max_value":0})"},
  };
  for (const auto& c : cases) {
    // The black list case shows the path: ["a",3,"b",null] loses its non-string elements and
    // serialises as ["a","b"], which the record form must then reproduce.
    auto rule = FromJson(c.rule);
    ASSERT_NE(rule, nullptr) << c.rule;
    EXPECT_EQ(rule->Serialize(), c.text) << c.rule;
    // The stored form reads back to the same parameters.
    auto back = PolicyRuleFactory::CreatePolicyRuleFromRecord(
        rule->name(), rule->target_type(), true, rule->description(), rule->created(),
        rule->updated(), rule->Serialize());
    ASSERT_NE(back, nullptr);
    // The record above is always read as enabled, so the text is compared only where the original
    // rule was enabled too.
    if (rule->is_enabled()) {
      EXPECT_EQ(back->Serialize(), c.text);
    }
  }
  EXPECT_EQ(FromJson(R"({"name":"com.vadrok.other","is_enabled":true})"), nullptr);
  // Names are matched with regard to case.
  EXPECT_EQ(FromJson(R"({"name":"COM.VADROK.APP.BROWSER.COPY_PASTE"})"), nullptr);
}

TEST(PolicyRuleTest, BaseFieldsAndAbsentMembers) {
  auto rule = FromJson(
      R"({"name":"com.vadrok.app.browser.copy_paste","target_type":3,"is_enabled":true,)"
      R"("description":"d","created":5000000000,"updated":7})");
  EXPECT_EQ(rule->target_type(), 3);
  EXPECT_TRUE(rule->is_enabled());
  EXPECT_EQ(rule->description(), "d");
  // Above 4294967295, so the time must be kept in 64 bits.
  EXPECT_EQ(rule->created(), 5000000000);
  EXPECT_EQ(rule->updated(), 7);
  // Only the name is required; an absent "is_enabled" means disabled.
  auto bare = FromJson(R"({"name":"com.vadrok.app.browser.copy_paste"})");
  EXPECT_FALSE(bare->is_enabled());
  EXPECT_EQ(bare->description(), "");
  EXPECT_EQ(bare->created(), 0);
  auto unparsable = PolicyRuleFactory::CreatePolicyRuleFromRecord(
      kDefaultPagePolicyName, 0, true, "", 0, 0, "{not json");
  // Unreadable parameters do not cost the rule: it is created with empty values, just as when
  // "params" is absent.
  ASSERT_NE(unparsable, nullptr);
  EXPECT_EQ(unparsable->Serialize(), R"({"url":""})");
}

TEST(PolicyRuleTest, EnforceChecksLengthThenLettersOrDigits) {
  // The cast is unchecked and is valid because this name makes the factory create a
  // PasswordStrengthPolicyRule.
  auto rule_with = [](int min_length) {
    return std::static_pointer_cast<PasswordStrengthPolicyRule>(FromJson(
        R"({"name":"com.vadrok.sdk.password_strength","is_enabled":true,"params":{"min_length":)" +
        std::to_string(min_length) + R"(,"require_letters_numbers":true}})"));
  };
  // 1 means too short and 7 means neither a letter nor a digit. Length is checked first: "abc"
  // against 8 gives 1, while "!!!!" against 4 is long enough and gives 7. One letter or one digit
  // suffices, so "!!!!a" and "!!!9" pass, and the bytes of a non-ASCII letter do not count as one.
  const struct {
    int min_length;
    std::string password;
    int32_t result;
  } cases[] = {{8, "abc", 1},         {8, "abcdefgh", 0}, {0, "!!!!", 7},
               {0, "!!!!a", 0},       {0, "!!!9", 0},     {0, "\xc3\xa9\xc3\xa9", 7},
               {0, "", 7},            {4, "!!!!", 7}};
  for (const auto& c : cases)
    EXPECT_EQ(rule_with(c.min_length)->Enforce(c.password), c.result) << c.password;
  auto no_params = std::static_pointer_cast<PasswordStrengthPolicyRule>(
      FromJson(R"({"name":"com.vadrok.sdk.password_strength","is_enabled":true})"));
  // Missing params turn both checks off: the minimum is 0 and letters or digits are not required.
  // Above, the same empty password gives 7 because the requirement was on.
  EXPECT_EQ(no_params->Enforce(""), 0);
}

TEST(PolicySetTest, ParseTableWithUsability) {
  // Usability depends on the outer shape only. Elements that are not objects, lack a string name
  // or have an unknown name are dropped, and the rest of the set still counts.
  const struct {
    std::string content;
    bool usable;
    std::vector<std::string> names;
  } cases[] = {
      {"", true, {}},
      {R"({"rules":[]})", true, {}},
      {"[]", true, {}},
      {R"([{"name":"com.vadrok.app.browser.copy_paste"},{"name":"com.vadrok.sdk.reset_password"}])",
       true, {"com.vadrok.app.browser.copy_paste", "com.vadrok.sdk.reset_password"}},
      {R"({"rules":[{"name":"com.vadrok.app.browser.copy_paste"},{"x":1},{"name":5},7,)"
       R"({"name":"com.vadrok.unknown"}]})",
       true, {"com.vadrok.app.browser.copy_paste"}},
      {"not json", false, {}},
      {R"({"rules":{}})", false, {}},
      {R"({"other":[{"name":"com.vadrok.app.browser.copy_paste"}]})", false, {}},
      {R"("text")", false, {}},
      {"42", false, {}},
      {"null", false, {}},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so the check passes only if the parser writes
    // the flag.
    bool usable = !c.usable;
    PolicyRuleMap rules = ParsePolicySetContent(c.content, &usable);
    EXPECT_EQ(usable, c.usable) << c.content;
    std::vector<std::string> names;
    for (const auto& [name, rule] : rules) names.push_back(name);
    EXPECT_EQ(names, c.names) << c.content;
  }
  // The later element of a name wins.
  PolicyRuleMap rules = ParsePolicySetContent(
      R"([{"name":"com.vadrok.app.browser.default_page","is_enabled":true,"params":{"url":"a"}},)"
      R"({"name":"com.vadrok.app.browser.default_page","is_enabled":true,"params":{"url":"b"}}])");
  // A repeated name leaves one entry, not two.
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules.begin()->second->Serialize(), R"({"url":"b"})");
}

// A policy datagram carries up to 1 MiB of the service's text, read on the
// handler's module thread: nesting past the limit is malformed content.
TEST(PolicySetTest, NestingPastTheLimitIsNotUsableOnAModuleThreadStack) {
  const size_t limit = oxa::kMaxJsonNestingDepth;
  // Object, "rules", rule, "params": four levels before "x".
  auto url_rule_with_x = [](const std::string& x) {
    return std::string(R"({"rules":[{"name":"com.vadrok.app.browser.url_black_list",)") +
           R"("is_enabled":true,"params":{"url_list":["u"],"x":)" + x + "}}]}";
  };
  // The two cases around the limit differ by one level: four outer levels plus limit - 3 arrays
  // make limit + 1, which is refused, and with limit - 4 they make exactly limit, which is
  // accepted. In the last case the brackets are inside a string and so add no nesting; only the
  // unknown name is dropped.
  const struct {
    std::string content;
    bool usable;
    std::vector<std::string> names;
  } cases[] = {
      {std::string(2000, '['), false, {}},
      {std::string(1000000, '['), false, {}},
      {oxa_test::MemberA(oxa_test::NestedArrays(5000)), false, {}},
      {oxa_test::NestedObjects(200000), false, {}},
      {url_rule_with_x(oxa_test::NestedArrays(limit - 3)), false, {}},
      {url_rule_with_x(oxa_test::NestedArrays(limit - 4)), true, {kUrlBlackListPolicyName}},
      {R"({"rules":[{"name":")" + std::string(10000, '[') + R"("}]})", true, {}},
  };
  for (const auto& c : cases) {
    oxa_test::LogCapture log;
    bool usable = !c.usable;
    PolicyRuleMap rules;
    // On a stack of this size, recursion that followed the input's depth could overflow, so the
    // depth must be bounded while parsing, not checked afterwards.
    ASSERT_TRUE(oxa_test::RunOnModuleThreadStack(
        [&] { rules = ParsePolicySetContent(c.content, &usable); }));
    // Contents reach a million characters, so a failure message shows just the start.
    EXPECT_EQ(usable, c.usable) << c.content.substr(0, 80);
    std::vector<std::string> names;
    for (const auto& [name, rule] : rules) names.push_back(name);
    EXPECT_EQ(names, c.names) << c.content.substr(0, 80);
    // A refused text is logged exactly once and a usable one not at all.
    EXPECT_EQ(oxa_test::LogCapture::Count("!!! wrong json format at ["), c.usable ? 0 : 1);
  }
}

// Stored parameters too: past the limit they read as absent.
TEST(PolicyRuleTest, StoredParametersNestedPastTheLimitReadAsAbsent) {
  const size_t limit = oxa::kMaxJsonNestingDepth;
  // Only the parameter object surrounds "x" here, so limit - 1 arrays reach the limit exactly and
  // limit arrays exceed it. Past it the whole text is refused, and "u" is lost although it comes
  // before the deep part.
  const struct {
    std::string params;
    std::vector<std::string> urls;
  } cases[] = {
      {R"({"url_list":["u"],"x":)" + oxa_test::NestedArrays(limit - 1) + "}", {"u"}},
      {R"({"url_list":["u"],"x":)" + oxa_test::NestedArrays(limit) + "}", {}},
      {std::string(1000000, '['), {}},
  };
  for (const auto& c : cases) {
    std::shared_ptr<PolicyRule> rule;
    ASSERT_TRUE(oxa_test::RunOnModuleThreadStack([&] {
      rule = PolicyRuleFactory::CreatePolicyRuleFromRecord(kUrlBlackListPolicyName, 0, true, "",
                                                           0, 0, c.params);
    }));
    // The rule itself still exists; only its parameters are empty.
    ASSERT_TRUE(rule);
    EXPECT_EQ(std::static_pointer_cast<UrlBlackListPolicyRule>(rule)->url_list(), c.urls);
  }
}

TEST(PolicySetTest, NewerMeansOtherSetOrHigherVersion) {
  // The arguments are the received set id and version, then the held ones. A different set id
  // decides alone, even though version 1 is below 9.
  EXPECT_TRUE(IsPolicySetNewerThanMine(2, 1, 1, 9));
  EXPECT_TRUE(IsPolicySetNewerThanMine(1, 10, 1, 9));
  EXPECT_FALSE(IsPolicySetNewerThanMine(1, 9, 1, 9));
  EXPECT_FALSE(IsPolicySetNewerThanMine(1, 8, 1, 9));
  // Versions beyond the 32-bit range are compared in full; these differ by one.
  EXPECT_TRUE(IsPolicySetNewerThanMine(1, 5000000000, 1, 4999999999));
  // Versions are signed: read as unsigned, -1 would be the highest value and would count as newer.
  EXPECT_FALSE(IsPolicySetNewerThanMine(1, -1, 1, 0));
}

}  // namespace
}  // namespace oxa
