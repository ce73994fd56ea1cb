// Policy storage: rules by name, the set's id and version, and replacing a
// whole set so that removed rules stay removed.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/db/database_service.h"
#include "device/db/db_test_util.h"

namespace oxa {
namespace {

constexpr char kKey[] = "policy-key";

// The texts carry apostrophes, double quotes and a piece of SQL, so a save that pasted them into a
// statement would break. The times exceed 32 bits (2^40 is 1099511627776) and differ by one, so
// truncating or swapping them shows.
PolicyRuleRecord Rule(const std::string& name, int32_t target_type = 1) {
  PolicyRuleRecord r;
  r.name = name;
  r.target_type = target_type;
  r.is_enabled = true;
  r.description = "it's \"" + name + "\"";
  r.created = 1LL << 40;
  r.updated = (1LL << 40) + 1;
  r.params = "{\"p\":\"'); DROP TABLE policy_rule;--\"}";
  return r;
}

class PolicyStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<DatabaseService>(file_, kKey);
    ASSERT_TRUE(service_->IsAvailable());
    side_ = db_test::OpenSide(file_, kKey);
  }
  // Dereferences the result unchecked, which relies on LoadPolicyFromDb not returning null.
  std::vector<PolicyRuleRecord> Load() { return *service_->LoadPolicyFromDb(); }
  // The parameters double as the output variables: whatever the load leaves alone comes back as
  // passed in, so -9 means nothing was written.
  std::pair<int32_t, int64_t> Version(int32_t id = -9, int64_t version = -9) {
    service_->LoadPolicyVersionFromDb(&id, &version);
    return {id, version};
  }
  // A separate process sees only committed rows, so this checks the file itself and not the state
  // of the service's connection.
  std::string ToolRuleNames() {
    return db_test::RunSqlcipher(file_, kKey, "SELECT name FROM policy_rule ORDER BY name;")
        .output;
  }

  const std::string file_ = db_test::TestFile();
  std::unique_ptr<DatabaseService> service_;
  std::unique_ptr<SQLite::Database> side_;
};

TEST_F(PolicyStorageTest, RulesAndVersionsRoundTrip) {
  EXPECT_TRUE(Load().empty());
  // With no stored set, the outputs keep the 3 and 4 they came with.
  EXPECT_EQ(Version(3, 4), std::make_pair(3, int64_t{4}));

  ASSERT_EQ(service_->SavePolicyIntoDb(Rule("a")), 0);
  PolicyRuleRecord changed = Rule("a", 5);
  changed.is_enabled = false;
  changed.params = "{}";
  ASSERT_EQ(service_->SavePolicyIntoDb(changed), 0);
  // Saving under an existing name replaces that rule: one record remains, with the new fields.
  ASSERT_EQ(Load(), std::vector<PolicyRuleRecord>{changed});
  ASSERT_EQ(service_->SavePolicyIntoDb(Rule("b")), 0);
  EXPECT_EQ(Load().size(), 2u);

  const struct {
    const char* stored;
    // Only values above zero count as enabled: 2 gives true, while -1 and NULL give false.
    bool enabled;
  } kEnabled[] = {{"2", true}, {"1", true}, {"0", false}, {"-1", false}, {"NULL", false}};
  for (const auto& c : kEnabled) {
    SCOPED_TRACE(c.stored);
    side_->exec(std::string("UPDATE policy_rule SET is_enabled = ") + c.stored +
                " WHERE name = 'b'");
    for (const PolicyRuleRecord& r : Load()) {
      if (r.name == "b") {
        EXPECT_EQ(r.is_enabled, c.enabled);
      }
    }
  }
  // NULL texts must load as empty strings rather than fail the whole load.
  side_->exec("UPDATE policy_rule SET description = NULL, params = NULL WHERE name = 'b'");
  for (const PolicyRuleRecord& r : Load()) {
    if (r.name == "b") {
      EXPECT_EQ(r.description + r.params, "");
    }
  }

  ASSERT_EQ(service_->SavePolicyVersionIntoDb(5, 7), 0);
  EXPECT_EQ(Version(), std::make_pair(5, int64_t{7}));
  ASSERT_EQ(service_->SavePolicyVersionIntoDb(6, 1LL << 40), 0);
  EXPECT_EQ(Version(), std::make_pair(6, int64_t{1} << 40));
  // A stored set id of 0 is replaced like any other.
  ASSERT_EQ(service_->SavePolicyVersionIntoDb(0, 2), 0);
  ASSERT_EQ(service_->SavePolicyVersionIntoDb(0, 3), 0);
  EXPECT_EQ(Version(), std::make_pair(0, int64_t{3}));
  // After four saves under the ids 5, 6, 0 and 0 the table holds a single row, so each save
  // replaced the one before.
  EXPECT_EQ(side_->execAndGet("SELECT count(*) FROM policy_set").getInt(), 1);
}

TEST_F(PolicyStorageTest, ReplacingASetDropsRemovedRules) {
  const PolicyRuleRecord a = Rule("A");
  const PolicyRuleRecord b = Rule("B");
  ASSERT_EQ(service_->ReplacePolicySetInDb({a, b}, 1, 10), 0);
  ASSERT_EQ(service_->ReplacePolicySetInDb({a}, 1, 11), 0);
  EXPECT_EQ(Load(), std::vector<PolicyRuleRecord>{a});
  EXPECT_EQ(ToolRuleNames(), "A\n");
  EXPECT_EQ(Version(), std::make_pair(1, int64_t{11}));

  // An empty set is valid: it removes all rules and still records its id and version.
  ASSERT_EQ(service_->ReplacePolicySetInDb({}, 2, 1LL << 40), 0);
  EXPECT_TRUE(Load().empty());
  EXPECT_EQ(Version(), std::make_pair(2, int64_t{1} << 40));

  // Two rules of one name cannot both be inserted: nothing changes.
  ASSERT_EQ(service_->ReplacePolicySetInDb({a, b}, 3, 12), 0);
  // The second B breaks the insert after the old rules were to go, so both the deletion and the
  // first B must be undone.
  EXPECT_EQ(service_->ReplacePolicySetInDb({b, b}, 4, 13), -1);
  EXPECT_EQ(Load().size(), 2u);
  EXPECT_EQ(Version(), std::make_pair(3, int64_t{12}));
}

TEST_F(PolicyStorageTest, FailedReplacementLeavesTheOldSet) {
  const PolicyRuleRecord a = Rule("A");
  const PolicyRuleRecord b = Rule("B");
  ASSERT_EQ(service_->ReplacePolicySetInDb({a, b}, 1, 10), 0);
  side_->exec(
      "CREATE TRIGGER no_second_rule BEFORE INSERT ON policy_rule WHEN NEW.name = 'C' "
      "BEGIN SELECT RAISE(ABORT,'injected'); END");
  // A alone could be inserted, so when C fails, the old set survives only if the whole replacement
  // is rolled back.
  EXPECT_EQ(service_->ReplacePolicySetInDb({a, Rule("C")}, 2, 20), -1);
  const std::vector<PolicyRuleRecord> loaded = Load();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(ToolRuleNames(), "A\nB\n");
  EXPECT_EQ(Version(), std::make_pair(1, int64_t{10}));

  // A failing set write rolls the rules back too.
  side_->exec("DROP TRIGGER no_second_rule");
  // The set row exists since the first replacement, so recording a new version is an update, which
  // this trigger aborts.
  side_->exec(
      "CREATE TRIGGER no_set_update BEFORE UPDATE ON policy_set BEGIN "
      "SELECT RAISE(ABORT,'injected'); END");
  EXPECT_EQ(service_->ReplacePolicySetInDb({a}, 2, 20), -1);
  EXPECT_EQ(ToolRuleNames(), "A\nB\n");
  EXPECT_EQ(service_->SavePolicyVersionIntoDb(2, 20), -1);
  EXPECT_EQ(Version(), std::make_pair(1, int64_t{10}));
}

TEST_F(PolicyStorageTest, UnavailableServiceReturnsEmptyAndLeavesOutputs) {
  DatabaseService unavailable(file_, "wrong key");
  ASSERT_FALSE(unavailable.IsAvailable());
  const auto rules = unavailable.LoadPolicyFromDb();
  // Even an unavailable service returns an empty list rather than null.
  ASSERT_NE(rules, nullptr);
  EXPECT_TRUE(rules->empty());
  int32_t id = 8;
  int64_t version = 9;
  // Unlike the rule list, the id and version give no sign of failure: they simply keep the
  // caller's values.
  unavailable.LoadPolicyVersionFromDb(&id, &version);
  EXPECT_EQ(id, 8);
  EXPECT_EQ(version, 9);
  EXPECT_EQ(unavailable.SavePolicyIntoDb(Rule("a")), -1);
  EXPECT_EQ(unavailable.SavePolicyVersionIntoDb(1, 1), -1);
  EXPECT_EQ(unavailable.ReplacePolicySetInDb({Rule("a")}, 1, 1), -1);
}

}  // namespace
}  // namespace oxa
