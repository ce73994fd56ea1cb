// What a whole activation stores, read from outside and compared with the
// answer that the OTAP test server gave over HTTPS: the bootstrap with the
// plain sqlite3 tool, the main and sub-process databases with the sqlcipher
// tool under password + UUID, the keys through base64 -d. Runs under
// tests/netns_wrapper.sh: loopback only, the test CA the one CA trusted.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/db/db_test_util.h"
#include "device/flows/stored_results_fixture.h"
#include "device/provision/otap_server_process.h"

namespace oxa_test {
namespace {

constexpr uint32_t kHost = 0x00012345;  // no sub-process prefix bits
constexpr char kKm[] = "km-Q1w2E3r4T5y6U7";
constexpr char kKt[] = "kt-A9s8D7f6G5h4J3";
constexpr char kKa[] = "ka-Z1x2C3v4B5n6M7";

const std::string kAnswer =
    R"({"result":0,"result_desc":"ok","host_id":)" + std::to_string(kHost) +
    R"(,"host_keys":{"km":")" + kKm + R"(","kt":")" + kKt + R"(","ka":")" + kKa + R"("},)"
    R"("fgw_url":"127.0.0.1","fgw_urls":"127.0.0.1","eap_pin_id":"abc-defg-hijk-lmn",)"
    R"("stun_server_host":"localhost","stun_server_port":3478,"encryption_mode":1,)"
    R"("endpoints":[{"server_host_id":2,"server_app_id":"a"}]})";

constexpr char kRules[] =
    R"({"rules":[{"name":"com.vadrok.user.user-conn-priority","is_enabled":true,)"
    R"("params":{"max_value":6}}]})";

// km, kt and ka under |host_id| << 32, read by the sqlcipher tool with
// |key| and decoded by base64 -d.
std::vector<std::string> StoredKeys(const std::string& file, const std::string& key,
                                    uint32_t host_id) {
  const uint64_t conn_id = static_cast<uint64_t>(host_id) << 32;
  auto keys = Pairs(SqlcipherRows(
      file, key,
      "SELECT key_name, key_value FROM host_conn_key WHERE conn_id = " + std::to_string(conn_id) +
          ";"));
  return {Base64Decode(keys["korvane.key.master"]), Base64Decode(keys["korvane.key.transport"]),
          Base64Decode(keys["korvane.key.auth"])};
}

class StoredResultsHttpsTest : public StoredResultsTest {
 protected:
  void SetUp() override {
    const std::string why = OtapServerProcess::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    StoredResultsTest::SetUp();
    std::string error;
    ASSERT_TRUE(server_.Start({kPin, kAnswer, false, false}, &error)) << error;
    config_["used_provision"] = "1";
    config_["dev_prov_provision_url"] = server_.Url();
  }

  OtapServerProcess server_;
};

TEST_F(StoredResultsHttpsTest, ActivationStoresTheAnswersKeysUnderPasswordAndUuid) {
  // Listed in descending order: "alpha" is sub-process 0, "zeta" 1.
  config_["dev_sub_process_list"] = "zeta,alpha";
  const std::string password = "Pass-Word-42";
  UsePeer();
  ASSERT_NO_FATAL_FAILURE(Activate(kHost, password, 1, 2, kRules));
  ASSERT_EQ(server_.Verdict(), "ok");

  auto bootstrap = Bootstrap("./oxadev.bootstrap.db");
  EXPECT_EQ(bootstrap["korvane.oxad.provision_status"], "Actived");
  EXPECT_EQ(bootstrap["korvane.oxad.host_id"], std::to_string(kHost));
  const std::string uuid = bootstrap["korvane.oxad.device_uuid"];
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")))
      << uuid.size();
  const std::string key = password + uuid;

  auto config = Pairs(SqlcipherRows(
      "./oxadev.db", key,
      "SELECT attr_name, attr_value FROM host_config WHERE host_id = " + std::to_string(kHost) +
          ";"));
  EXPECT_EQ(config["korvane.oxa.gateway_addr"], "127.0.0.1");
  EXPECT_EQ(config["korvane.oxa.l1_crypt_key"], kKm);
  EXPECT_EQ(config["korvane.oxa.l2_crypt_key"], kLayerTwoKey);
  EXPECT_EQ(config["korvane.oxa.l2_target_id_count"], "1");
  EXPECT_EQ(config["korvane.oxa.l2_target_id_0"], "2");
  const std::vector<std::string> answer_keys = {kKm, kKt, kKa};
  EXPECT_EQ(StoredKeys("./oxadev.db", key, kHost), answer_keys);
  // Neither half alone opens it.
  EXPECT_NE(oxa::db_test::RunSqlcipher("./oxadev.db", password,
                                       "SELECT count(*) FROM host_config;")
                .exit_code,
            0);

  const char* const subs[] = {"alpha", "zeta"};
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(subs[i]);
    const uint32_t sub_host = ((i + 1) << 28) | kHost;
    const std::string file = std::string("./oxa") + subs[i];
    EXPECT_EQ(StoredKeys(file + ".db", key, sub_host), answer_keys);
    auto sub_bootstrap = Bootstrap(file + ".bootstrap.db");
    EXPECT_EQ(sub_bootstrap["korvane.oxad.provision_status"], "Actived");
    EXPECT_EQ(sub_bootstrap["korvane.oxad.host_id"], std::to_string(sub_host));
    EXPECT_EQ(sub_bootstrap["korvane.oxad.device_uuid"], uuid);
  }
}

}  // namespace
}  // namespace oxa_test
