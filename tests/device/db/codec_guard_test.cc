// Runs with the plain libsqlite3 preloaded, as in a host process that already
// uses SQLite: its sqlite3_* symbols then win over SQLCipher's. The service
// must notice that no codec answers and never key (or write) the file.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "device/db/database_service.h"
#include "device/db/db_test_util.h"

namespace oxa {
namespace {

TEST(CodecGuardTest, PlainSqliteInTheProcessLeavesTheServiceUnavailable) {
  // Without the preload in force this test would prove nothing.
  void* open_v2 = ::dlsym(RTLD_DEFAULT, "sqlite3_open_v2");
  Dl_info info{};
  ASSERT_NE(open_v2, nullptr);
  ASSERT_NE(::dladdr(open_v2, &info), 0);
  ASSERT_NE(std::string(info.dli_fname).find("libsqlite3.so"), std::string::npos)
      << "sqlite3_open_v2 comes from " << info.dli_fname << "; run with LD_PRELOAD";

  const db_test::DebugLogWatch log;
  {
    DatabaseService service("guarded.db", "guard-key");
    EXPECT_FALSE(service.IsAvailable());
    EXPECT_EQ(service.SaveMasterKey(1, "secret"), -1);
  }
  EXPECT_EQ(log.Count("no SQLCipher codec in this process, database not opened"), 1);
  EXPECT_EQ(log.Count("set key error"), 0);
  EXPECT_EQ(db_test::FileSize("guarded.db"), 0);
  const db_test::ToolResult tables =
      db_test::RunTool("sqlite3", "guarded.db", "SELECT count(*) FROM sqlite_master;\n");
  EXPECT_EQ(tables.exit_code, 0);
  EXPECT_EQ(tables.output, "0\n");
}

}  // namespace
}  // namespace oxa
