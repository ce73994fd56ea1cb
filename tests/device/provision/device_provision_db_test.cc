/*
 * Exercises the plain SQLite store that holds provision status, host id and UUID between runs.
 * Values go in through the typed savers or raw through SetAttribute, and come back through the
 * typed loaders, which turn missing or malformed text into defaults. The sqlite3 tool reads the
 * same file separately, so the stored text is checked as well as the round trip.
 */
#include "device/provision/device_provision_db.h"

#include <gtest/gtest.h>

#include "device/db/db_test_util.h"
#include "device/db/stored_setting_names.h"
#include "engine/module_logger.h"
#include "engine/registered_parameters.h"
#include "device/provision/provision_log.h"
#include "../../engine/log_capture.h"

namespace oxa {
namespace {

TEST(DeviceProvisionDbTest, StatusTextsRoundTripAndUnknownReadsUnactivated) {
  const struct {
    int32_t saved;
    const char* text;
    // Saved and loaded can differ: 7 has no text of its own, so it is stored as "Unactived" and
    // comes back as 1.
    int32_t loaded;
  } cases[] = {{2, "Actived", 2}, {3, "HostProhibited", 3}, {4, "Locked", 4},
               {7, "Unactived", 1}, {1, "Unactived", 1}};
  for (const auto& c : cases) {
    // Each pass reopens the same file, so a save must overwrite the row left by the previous case.
    DeviceProvisionDB store("boot.db");
    ASSERT_TRUE(store.IsUsable());
    EXPECT_TRUE(store.SaveProvisionStatus(c.saved));
    EXPECT_EQ(store.LoadProvisionStatus(), c.loaded);
    const auto tool = db_test::RunTool(
        "sqlite3", "boot.db",
        "SELECT attr_value FROM host_bootstrap WHERE attr_name='korvane.oxad.provision_status';");
    EXPECT_EQ(tool.output, std::string(c.text) + "\n");
  }
  DeviceProvisionDB fresh("fresh.db");
  EXPECT_EQ(fresh.LoadProvisionStatus(), 1);  // missing
  EXPECT_TRUE(fresh.SetAttribute(kBootstrapProvisionStatusAttr, ""));
  EXPECT_EQ(fresh.LoadProvisionStatus(), 1);  // empty
}

TEST(DeviceProvisionDbTest, HostIdIsAStrictUnsigned32BitDecimal) {
  DeviceProvisionDB store("boot.db");
  // The last two exceed 2147483647, so a signed 32-bit parse would lose them; 4294967295 is the
  // largest id that fits.
  for (uint32_t id : {1234u, 3000000000u, 4294967295u}) {
    EXPECT_TRUE(store.SaveHostID(id));
    EXPECT_EQ(store.LoadHostID(), id);
  }
  // SetAttribute stores these texts unchecked; the rejection happens in LoadHostID, which gives 0.
  // 4294967296 is one past the range and must not wrap.
  for (const char* text : {"12abc", "", "-5", "+5", " 5", "4294967296", "99999999999"}) {
    EXPECT_TRUE(store.SetAttribute(kBootstrapHostIdAttr, text));
    EXPECT_EQ(store.LoadHostID(), 0u) << text;
  }
  EXPECT_TRUE(store.SaveUuid("uuid-text"));
  EXPECT_EQ(store.LoadUuid(), "uuid-text");
  // The plain sqlite3 tool reads the bootstrap file: it is not encrypted.
  const auto tool = db_test::RunTool(
      "sqlite3", "boot.db",
      "SELECT attr_value FROM host_bootstrap WHERE attr_name='korvane.oxad.device_uuid';");
  EXPECT_EQ(tool.output, "uuid-text\n");
}

TEST(DeviceProvisionDbTest, UnusableStoreFailsSavesAndReadsEmpty) {
  // Neither path can be opened: one is empty, the other lies in a directory that does not exist.
  for (const char* path : {"", "no-such-dir/boot.db"}) {
    DeviceProvisionDB store(path);
    EXPECT_FALSE(store.IsUsable());
    EXPECT_FALSE(store.SaveHostID(5));
    EXPECT_FALSE(store.SaveUuid("u"));
    EXPECT_EQ(store.LoadHostID(), 0u);
    EXPECT_EQ(store.LoadProvisionStatus(), 1);
    EXPECT_EQ(store.LoadUuid(), "");
  }
}

TEST(DeviceProvisionDbTest, NoAttributeValueIsLogged) {
  oxa_test::LogCapture capture;
  ProvisionLogger().info().set_enabled(1);
  ProvisionLogger().error().set_enabled(1);
  {
    DeviceProvisionDB store("boot.db");
    store.SaveUuid("0f1e2d3c-secret-uuid");
    store.LoadUuid();
    store.SetAttribute("other", "another-secret-value");
    store.GetAttribute("other");
  }
  // Without this check, a disabled logger would let the next expectation pass with nothing
  // captured.
  EXPECT_GT(oxa_test::LogCapture::Count("SaveUuid"), 0);  // the channel is on
  EXPECT_EQ(oxa_test::LogCapture::Count("secret"), 0);
}

}  // namespace
}  // namespace oxa
