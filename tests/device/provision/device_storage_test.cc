/*
 * Checks how device storage manages one main database, one database per configured sub-process,
 * and a plain bootstrap file for each. Rows in sub-process databases use the device's host id with
 * a sub-process number in bits 28 to 31. The tests write through DeviceStorage, release its
 * handles, then reopen the files directly to see which key opens them and which rows they hold.
 * Names come from configuration and become file paths, so the safety checks on names decide what
 * may be opened or removed.
 */
#include "device/provision/device_storage.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "device/db/database_service.h"
#include "device/provision/device_provision_db.h"
#include "engine/log_capture.h"
#include "engine/tolm_endpoint_config.h"

namespace oxa {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void Touch(const std::string& path) { std::ofstream(path) << "sentinel"; }

std::shared_ptr<TolmEndpointConfig> Config(const TolmEndpointConfig::StringMap& items) {
  auto config = std::make_shared<TolmEndpointConfig>();
  config->AddConfigItemsFromStringMap(items);
  return config;
}

// Returns "unavailable" when the file does not open under the key, and an empty string when it
// opens but has no master key for that id, so the two outcomes can be told apart.
std::string MasterKeyOf(const std::string& file, const std::string& key, uint32_t host_id) {
  DatabaseService db(file, key);
  std::string master;
  if (!db.IsAvailable()) return "unavailable";
  // The host id fills the upper 32 bits of the 64-bit lookup id, and the lower half stays 0. The
  // cast must come before the shift, which would otherwise be too wide for a 32-bit value.
  db.LoadMasterKey(static_cast<uint64_t>(host_id) << 32, &master);
  return master;
}

TEST(DeviceStorageTest, SubProcessesGetKeysUnderTheirOwnHostIds) {
  // The list is unsorted and has a space after the comma. Numbers follow the sorted, trimmed
  // names: alpha gets 1 and zeta 2, as the ids below show.
  DeviceStorage storage(Config({{"dev_sub_process_list", "zeta, alpha"}}));
  ASSERT_TRUE(storage.OpenDatabaseAndSubProcessDBs("tmp-key"));
  ASSERT_EQ(storage.sub_process_dbs().size(), 2u);
  ASSERT_TRUE(storage.SaveLayerOneConnKeyList(5, "km", "kt", "ka"));
  // The storage's own handles are released before MasterKeyOf opens the same files.
  storage.ReleaseSubProcessDBs();
  storage.ReleaseDBHandler();
  EXPECT_EQ(MasterKeyOf("./oxaoxa.db", "tmp-key", 5), "km");
  // For alpha, (1 << 28) | 5 is 268435461; the main database above keeps the bare 5.
  EXPECT_EQ(MasterKeyOf("./oxaalpha.db", "tmp-key", (1u << 28) | 5), "km");
  EXPECT_EQ(MasterKeyOf("./oxazeta.db", "tmp-key", (2u << 28) | 5), "km");

  // A host id using the prefix bits leaves the sub-process databases out
  // for the whole activation: no keys, host data or bootstrap copies.
  ASSERT_TRUE(storage.GetDeviceProvisionDB()->SaveUuid("the-uuid"));
  ASSERT_TRUE(storage.OpenDatabaseAndSubProcessDBs("tmp-key"));
  // Bit 28 is already set here, so OR-ing in alpha's number 1 would change nothing: alpha's id
  // would equal the device's own.
  constexpr uint32_t kPrefixed = 0x10000007;
  {
    oxa_test::LogCapture capture;
    ASSERT_TRUE(storage.SaveLayerOneConnKeyList(kPrefixed, "km2", "kt2", "ka2"));
    // The warning appears once for the whole save, not once for each of the two sub-process
    // databases.
    EXPECT_EQ(capture.Count("uses bits 28 to 31"), 1);
  }
  EXPECT_TRUE(storage.sub_process_dbs().empty());
  HostInfo info;
  info.host_id = kPrefixed;
  info.l1_crypt_key = "l1";
  // Storing the host data also moves the main database from "tmp-key" to "final-key", which the
  // reopen below relies on.
  ASSERT_TRUE(storage.StoreDataToDBList(info, "final-key"));
  ASSERT_TRUE(storage.SaveProvisionStatusToDB(kPrefixed, 2));
  storage.SyncSubProcessProvisionDB(kPrefixed, 2);
  storage.ReleaseDBHandler();
  EXPECT_EQ(MasterKeyOf("./oxaoxa.db", "final-key", kPrefixed), "km2");
  // Alpha's id is written as plain kPrefixed because its prefix bit is already present; zeta's
  // number adds bit 29.
  for (const auto& [name, id] : {std::pair<std::string, uint32_t>{"alpha", kPrefixed},
                                 {"zeta", (2u << 28) | kPrefixed}}) {
    SCOPED_TRACE(name);
    // Still under the activation's first key, without the new rows.
    const std::string file = "./oxa" + name + ".db";
    // An empty result, not "unavailable", proves that the file still opens under "tmp-key" and
    // that no row was added.
    EXPECT_EQ(MasterKeyOf(file, "tmp-key", id), "");
    DatabaseService db(file, "tmp-key");
    HostInfo stored;
    EXPECT_NE(db.LoadHostInfo(id, &stored), 0);
    DeviceProvisionDB bootstrap(storage.BootstrapPath(name));
    EXPECT_EQ(bootstrap.LoadHostID(), 0u);
    EXPECT_EQ(bootstrap.LoadProvisionStatus(), 1);
    EXPECT_EQ(bootstrap.LoadUuid(), "");
  }
}

TEST(DeviceStorageTest, SevenOfNineOpenAndAllNineAreRemoved) {
  DeviceStorage storage(Config({{"dev_sub_process_list", "s1,s2,s3,s4,s5,s6,s7,s8,s9"}}));
  ASSERT_TRUE(storage.OpenDatabaseAndSubProcessDBs("k"));
  // Names past the limit are skipped without failing the open, so s8 and s9 get no file.
  EXPECT_EQ(storage.sub_process_dbs().size(), kMaxSubProcessDatabases);
  EXPECT_TRUE(Exists("./oxas7.db"));
  EXPECT_FALSE(Exists("./oxas8.db"));
  storage.ReleaseSubProcessDBs();
  storage.ReleaseDBHandler();
  // These two were never opened, so the files are made by hand to show that removal follows the
  // whole configured list, not just the open databases.
  Touch("./oxas8.db");
  Touch("./oxas9.db");
  storage.RemoveDatabaseFile();
  storage.RemoveSubProcessDatabaseFiles();
  for (int i = 1; i <= 9; ++i) EXPECT_FALSE(Exists("./oxas" + std::to_string(i) + ".db")) << i;
  EXPECT_FALSE(Exists("./oxaoxa.db"));
}

TEST(DeviceStorageTest, UnsafeNamesOpenAndRemoveNothing) {
  ::mkdir("sub", 0700);
  Touch("sub/x.db");  // where "../sub/x" would point from a root of "."
  const struct {
    TolmEndpointConfig::StringMap items;
    bool device_safe, sub_safe;
  } cases[] = {
      {{{"tolm_endpoint_database_root", ""}}, false, true},
      {{{"tolm_endpoint_hostname", "../evil"}}, false, true},
      {{{"tolm_endpoint_hostname", "a/b"}}, false, true},
      {{{"dev_sub_process_list", "ok,../sub/x"}}, true, false},
      {{{"dev_sub_process_list", "ok,two"}}, true, true},
  };
  for (const auto& c : cases) {
    // The device's names and the sub-process names are judged separately: a bad host name leaves
    // sub_safe true, and a bad list entry leaves device_safe true.
    DeviceStorage storage(Config(c.items));
    EXPECT_EQ(storage.DeviceNamesSafe(), c.device_safe);
    EXPECT_EQ(storage.SubProcessNamesSafe(), c.sub_safe);
    if (!c.device_safe) {
      EXPECT_FALSE(storage.GetDeviceProvisionDB()->IsUsable());
    }
    // Removal is run for the unsafe lists too; the sentinel check after the loop shows that it did
    // not follow "../" out of the root.
    storage.RemoveSubProcessDatabaseFiles();
  }
  EXPECT_TRUE(Exists("sub/x.db"));
  EXPECT_FALSE(Exists("./oxa../evil.bootstrap.db"));
}

TEST(DeviceStorageTest, ReKeyStoreAndResumeWithGatewayOverride) {
  auto config = Config({{"dev_sub_process_list", "p1"}, {"fgw", ""}});
  DeviceStorage storage(config);
  ASSERT_TRUE(storage.OpenDatabaseAndSubProcessDBs("throwaway"));
  HostInfo info;
  info.host_id = 9;
  info.gateway_addr = "gw.provisioned";
  info.l1_crypt_key = "l1";
  info.l2_crypt_key = "l2";
  info.L2_target_host_list = {{"", 2}, {"", 3}};
  // This call stores the rows and replaces "throwaway" with the final key in both the main and the
  // sub-process database.
  ASSERT_TRUE(storage.StoreDataToDBList(info, "userkeyUUID"));
  EXPECT_FALSE(storage.ReplaceDatabaseKey(""));  // F1: a refused key is false
  storage.ReleaseSubProcessDBs();
  storage.ReleaseDBHandler();

  // The resume form: the sub-process database under the same key opens too.
  ASSERT_NE(storage.OpenDatabase("userkeyUUID"), nullptr);
  EXPECT_EQ(storage.OpenAvailableSubProcessDBs("userkeyUUID"), 1u);
  HostInfo loaded;
  ASSERT_TRUE(storage.ResumeInfoFromDB(9, &loaded));
  EXPECT_EQ(loaded.gateway_addr, "gw.provisioned");  // empty "fgw" counts as absent
  EXPECT_EQ(loaded.L2_target_host_list.size(), 2u);
  // The override applies at load time: the same stored row now gives the configured gateway in
  // place of "gw.provisioned".
  config->AddConfigItemsFromStringMap({{"fgw", "127.0.0.1"}});
  ASSERT_TRUE(storage.ResumeInfoFromDB(9, &loaded));
  EXPECT_EQ(loaded.gateway_addr, "127.0.0.1");
  HostInfo sub;
  // The sub-process copy is stored under its own prefixed id, (1 << 28) | 9, not under 9.
  EXPECT_EQ(storage.sub_process_dbs()[0]->LoadHostInfo((1u << 28) | 9, &sub), 0);
  EXPECT_EQ(sub.l2_crypt_key, "l2");
  // Only the main database changes key here; p1 stays under the old one, which is why the last
  // resume opens none.
  EXPECT_TRUE(storage.ReplaceDatabaseKey("another"));
  storage.ReleaseDBHandler();
  EXPECT_EQ(storage.OpenDatabase("userkeyUUID"), nullptr);  // the old key no longer opens
  // A sub-process database under another key is left out at resume.
  EXPECT_EQ(storage.OpenAvailableSubProcessDBs("another"), 0u);
}

TEST(DeviceStorageTest, ProvisionStatusIsCopiedToSubProcesses) {
  // Listed as "b,a" but numbered by sorted name, so a gets 1 and b gets 2.
  DeviceStorage storage(Config({{"dev_sub_process_list", "b,a"}}));
  ASSERT_TRUE(storage.GetDeviceProvisionDB()->SaveUuid("the-uuid"));
  ASSERT_TRUE(storage.SaveProvisionStatusToDB(11, 2));
  // The UUID is not an argument: the copies take it from the main bootstrap store, so it must be
  // saved there first.
  storage.SyncSubProcessProvisionDB(11, 2);
  DeviceProvisionDB a(storage.BootstrapPath("a")), b(storage.BootstrapPath("b"));
  EXPECT_EQ(a.LoadHostID(), (1u << 28) | 11);
  EXPECT_EQ(b.LoadHostID(), (2u << 28) | 11);
  EXPECT_EQ(a.LoadProvisionStatus(), 2);
  EXPECT_EQ(b.LoadUuid(), "the-uuid");
  EXPECT_EQ(storage.GetDeviceProvisionDB()->LoadHostID(), 11u);
  EXPECT_TRUE(storage.ClearBootstrapDB());
  // A cleared store reads as status 1, the same as one that was never written.
  EXPECT_EQ(storage.GetDeviceProvisionDB()->LoadProvisionStatus(), 1);
}

}  // namespace
}  // namespace oxa
