/*
 * Exercises the rule store alone, on one thread: installing a set, telling observers, and saving
 * to and loading from a database. UpdatePolicySet either replaces the held rules, set id and
 * version together or changes nothing and returns false. Observers are called before the
 * installing, registering or loading call returns, so the tests check the recorded names directly
 * after it. The last test passes a set through the database into a second store.
 */
#include "device/policy/policy_rule_store.h"

#include <gtest/gtest.h>

#include "device/db/database_service.h"

namespace oxa {
namespace {

constexpr char kConn[] = "com.vadrok.user.user-conn-priority";
constexpr char kBlack[] = "com.vadrok.app.browser.url_black_list";

// Here max_value is 4 and in kConnOnly it is 6, so the serialised rule tells which of the two sets
// it came from.
const std::string kBothRules =
    std::string(R"({"rules":[{"name":")") + kConn +
    R"(","is_enabled":true,"params":{"max_value":4}},{"name":")" + kBlack +
    R"(","is_enabled":true,"params":{"url_list":["x"]}}]})";
const std::string kConnOnly =
    std::string(R"([{"name":")") + kConn + R"(","is_enabled":true,"params":{"max_value":6}}])";

class RecordingObserver : public PolicyRuleChangeObserver {
 public:
  void OnPolicyRuleChange(std::string name) override { calls.push_back(name); }
  std::vector<std::string> calls;
};

TEST(PolicyRuleStoreTest, ObserversAreToldOfInstalledRulesOnly) {
  PolicyRuleStore store;
  RecordingObserver conn, black;
  store.RegisterPolicyRuleChangeObserver(kConn, &conn);
  EXPECT_TRUE(conn.calls.empty());  // no rule installed yet
  ASSERT_TRUE(store.UpdatePolicySet(1, 1, kBothRules));
  EXPECT_EQ(conn.calls, std::vector<std::string>{kConn});

  // Told at registration: the second registration tells the observer once
  // per pair it now has (1 + 2).
  store.RegisterPolicyRuleChangeObserver(kBlack, &black);
  EXPECT_EQ(black.calls.size(), 1u);
  store.RegisterPolicyRuleChangeObserver(kBlack, &black);
  EXPECT_EQ(black.calls.size(), 3u);
  black.calls.clear();
  conn.calls.clear();
  ASSERT_TRUE(store.UpdatePolicySet(1, 2, kBothRules));
  // One call for each of the two pairs registered for this observer, though the rule itself is
  // installed once.
  EXPECT_EQ(black.calls.size(), 2u);
  EXPECT_EQ(conn.calls.size(), 1u);

  // The black list leaves the set: its observer hears nothing, the rule is gone.
  black.calls.clear();
  ASSERT_TRUE(store.UpdatePolicySet(1, 3, kConnOnly));
  EXPECT_TRUE(black.calls.empty());
  EXPECT_EQ(store.SearchPolicyRuleByName(kBlack), nullptr);
  EXPECT_EQ(store.SearchPolicyRuleByName(kConn)->Serialize(), R"({"max_value":6})");

  // One unregistration removes both pairs.
  store.UnRegisterPolicyRuleChangeObserver(kConn, &conn);
  conn.calls.clear();
  ASSERT_TRUE(store.UpdatePolicySet(1, 4, kConnOnly));
  EXPECT_TRUE(conn.calls.empty());
}

TEST(PolicyRuleStoreTest, UnusableContentKeepsTheHeldSet) {
  PolicyRuleStore store;
  RecordingObserver conn;
  ASSERT_TRUE(store.UpdatePolicySet(3, 5, kBothRules));
  auto held = store.SearchPolicyRuleByName(kConn);
  store.RegisterPolicyRuleChangeObserver(kConn, &conn);
  conn.calls.clear();
  // In turn: broken syntax, "rules" that is not an array, an object without "rules", and a bare
  // number. Set 4, version 9 differs from the held 3 and 5, so a partly applied update would show
  // in the checks.
  for (const char* bad : {"{broken", R"({"rules":5})", R"({"list":[]})", "17"}) {
    EXPECT_FALSE(store.UpdatePolicySet(4, 9, bad)) << bad;
    EXPECT_EQ(store.set_id(), 3);
    EXPECT_EQ(store.version(), 5);
    EXPECT_EQ(store.rule_count(), 2u);
    EXPECT_TRUE(conn.calls.empty());
  }
  // A rule a caller holds stays valid after the set is replaced.
  ASSERT_TRUE(store.UpdatePolicySet(4, 9, ""));
  // Empty text is usable content and means a set without rules, unlike the refused texts above.
  EXPECT_EQ(store.rule_count(), 0u);
  EXPECT_EQ(held->Serialize(), R"({"max_value":4})");
}

TEST(PolicyRuleStoreTest, SavedSetReplacesTheStoredOneWhole) {
  DatabaseService db("policy.db", "k3y-for-test");
  ASSERT_TRUE(db.IsAvailable());
  {
    PolicyRuleStore store;
    store.LoadPolicyFromDb(&db);
    EXPECT_EQ(store.set_id(), 0);  // empty table
    EXPECT_EQ(store.version(), 0);
    ASSERT_TRUE(store.UpdatePolicySet(7, 1, kBothRules));
    ASSERT_EQ(store.SavePolicyIntoDb(&db), 0);
    // Goes from two rules to one, so a save that only added or updated rows would leave the black
    // list behind.
    ASSERT_TRUE(store.UpdatePolicySet(7, 2, kConnOnly));
    ASSERT_EQ(store.SavePolicyIntoDb(&db), 0);
  }
  PolicyRuleStore reloaded;
  RecordingObserver conn;
  // Registered before loading, while the store is empty, so the single call recorded below comes
  // from LoadPolicyFromDb.
  reloaded.RegisterPolicyRuleChangeObserver(kConn, &conn);
  reloaded.LoadPolicyFromDb(&db);
  EXPECT_EQ(reloaded.set_id(), 7);
  EXPECT_EQ(reloaded.version(), 2);
  EXPECT_EQ(reloaded.rule_count(), 1u);  // the removed black list stays removed
  EXPECT_EQ(reloaded.SearchPolicyRuleByName(kBlack), nullptr);
  EXPECT_EQ(reloaded.SearchPolicyRuleByName(kConn)->Serialize(), R"({"max_value":6})");
  EXPECT_EQ(conn.calls, std::vector<std::string>{kConn});
  // Without a database the save reports -1; success is 0.
  EXPECT_EQ(reloaded.SavePolicyIntoDb(nullptr), -1);
}

}  // namespace
}  // namespace oxa
