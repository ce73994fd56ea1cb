// What the endpoint's flows leave on disk, read from outside: sub-process
// database files at the activation start, and the policy set that a resume
// replaced.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/db/db_test_util.h"
#include "device/flows/stored_results_fixture.h"

namespace oxa_test {
namespace {

using oxa::db_test::FileExists;
using oxa::db_test::ReadFile;
using oxa::db_test::Sha256OfFile;
using oxa::db_test::WriteFile;

constexpr char kSentinel[] = "sentinel";

TEST_F(StoredResultsTest, NineSubProcessesSevenOpenedAndAllNineRemovedAtTheNextActivation) {
  // Listed out of order: the first seven of the sorted names get databases.
  config_["dev_sub_process_list"] = "s3,s9,s1,s8,s2,s7,s4,s6,s5";
  auto sub = [](int i) { return "./oxas" + std::to_string(i) + ".db"; };
  for (int i = 1; i <= 9; ++i) WriteFile(sub(i), kSentinel);
  WriteFile("./oxadev.db", kSentinel);

  size_t from = Start();
  ASSERT_TRUE(WaitStatus(from, 1, 3, 1));
  ASSERT_TRUE(WaitType(from, oxa::NotProvisionedIndication));
  std::vector<std::string> digests;
  for (int i = 1; i <= 7; ++i) {
    SCOPED_TRACE(sub(i));
    ASSERT_TRUE(FileExists(sub(i)));
    EXPECT_NE(ReadFile(sub(i)), kSentinel);
    // Encrypted under the activation's throw-away key: no plain reader
    // gets in.
    EXPECT_NE(oxa::db_test::RunTool("sqlite3", sub(i), "SELECT count(*) FROM sqlite_master;\n")
                  .exit_code,
              0);
    digests.push_back(Sha256OfFile(sub(i)));
  }
  EXPECT_FALSE(FileExists(sub(8)));
  EXPECT_FALSE(FileExists(sub(9)));
  EXPECT_NE(ReadFile("./oxadev.db"), kSentinel);
  Stop();

  // The next activation start removes all nine, whether it had opened them
  // or not, and opens the seven afresh.
  WriteFile(sub(8), kSentinel);
  WriteFile(sub(9), kSentinel);
  from = Start();
  ASSERT_TRUE(WaitStatus(from, 1, 3, 1));
  for (int i = 1; i <= 7; ++i) {
    SCOPED_TRACE(sub(i));
    ASSERT_TRUE(FileExists(sub(i)));
    EXPECT_NE(Sha256OfFile(sub(i)), digests[i - 1]);
  }
  EXPECT_FALSE(FileExists(sub(8)));
  EXPECT_FALSE(FileExists(sub(9)));
}


constexpr char kTwoRules[] =
    R"({"rules":[{"name":"com.vadrok.sdk.password_strength","is_enabled":true,)"
    R"("params":{"min_length":8,"require_letters_numbers":true}},)"
    R"({"name":"com.vadrok.user.user-conn-priority","is_enabled":true,"params":{"max_value":6}}]})";
constexpr char kOneRule[] =
    R"({"rules":[{"name":"com.vadrok.user.user-conn-priority","is_enabled":true,)"
    R"("params":{"max_value":4}}]})";

TEST_F(StoredResultsTest, RemovedRuleIsGoneAfterANewerSetAndARestart) {
  constexpr uint32_t kHost = 4660;  // the sample answer's, from "used_host_id"
  const std::string password = "Correct-Horse-9";
  UsePeer();
  ASSERT_NO_FATAL_FAILURE(Activate(kHost, password, 3, 9, kTwoRules));
  const std::string key = password + Bootstrap("./oxadev.bootstrap.db")["korvane.oxad.device_uuid"];
  const std::string kRules = "SELECT name FROM policy_rule ORDER BY name;";
  const std::string kSet = "SELECT id, version FROM policy_set;";
  EXPECT_EQ(SqlcipherRows("./oxadev.db", key, kRules),
            (std::vector<std::string>{"com.vadrok.sdk.password_strength",
                                      "com.vadrok.user.user-conn-priority"}));

  // A resume tells the service the stored set; a newer one without the
  // strength rule replaces it.
  auto stored = Resume(password);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (PolicyConfirmation{kHost, 3, 9, EapPeerDouble::DeviceEndpoint(kHost)}));
  const size_t confirmed = peer_->confirmations().size();
  ASSERT_TRUE(peer_->SendPolicySet(kHost, 3, 10, kOneRule));
  auto saved = WaitConfirmation(confirmed);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->version, 10);
  Stop();
  EXPECT_EQ(SqlcipherRows("./oxadev.db", key, kRules),
            std::vector<std::string>{"com.vadrok.user.user-conn-priority"});
  EXPECT_EQ(SqlcipherRows("./oxadev.db", key, kSet), std::vector<std::string>{"3|10"});
  const auto params = SqlcipherRows("./oxadev.db", key, "SELECT params FROM policy_rule;");
  ASSERT_EQ(params.size(), 1u);
  EXPECT_NE(params[0].find("\"max_value\":4"), std::string::npos) << params[0];

  // The next start holds the new set: the rule does not come back.
  stored = Resume(password);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->set_id, 3);
  EXPECT_EQ(stored->version, 10);
  Stop();
  EXPECT_EQ(SqlcipherRows("./oxadev.db", key, kRules),
            std::vector<std::string>{"com.vadrok.user.user-conn-priority"});
}

}  // namespace
}  // namespace oxa_test
