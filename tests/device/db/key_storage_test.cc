// Connection-key storage: current and old values of the three keys per
// connection, Base64 in the file, grouped saves all or nothing.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "base/base64.h"
#include "device/db/database_service.h"
#include "device/db/db_test_util.h"

namespace oxa {
namespace {

constexpr char kKey[] = "key-storage-key";

// Holds the zero byte and the values above 127, so code that stops at a terminator or assumes text
// would lose data.
std::string AllBytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

// The odd starting values show whether a load wrote each output: a field that still holds "junk"
// or -7 afterwards was never set.
struct Keys {
  std::string master = "junk", transport = "junk", old_transport = "junk";
  int64_t transport_time = -7;
  std::string auth = "junk", old_auth = "junk";
};

class KeyStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service comes first because it provides the tables; the side connection only opens the
    // file. Both stay open on it, so a test can change rows behind the service's back.
    service_ = std::make_unique<DatabaseService>(file_, kKey);
    ASSERT_TRUE(service_->IsAvailable());
    side_ = db_test::OpenSide(file_, kKey);
  }

  // Starts from fresh sentinels on each call, so nothing from an earlier load can pass for a
  // result. The return code is checked with EXPECT, and the outputs are handed back even when it
  // differs.
  Keys LoadAll(uint64_t conn, int32_t expected = 0) {
    Keys k;
    EXPECT_EQ(service_->LoadAllKey(conn, &k.master, &k.transport, &k.old_transport,
                                   &k.transport_time, &k.auth, &k.old_auth),
              expected);
    return k;
  }
  std::string Column(uint64_t conn, const char* name, const char* column) {
    SQLite::Statement select(*side_, std::string("SELECT ") + column +
                                         " FROM host_conn_key WHERE conn_id = ? AND "
                                         "key_name = ?");
    // SQLite integers are signed 64-bit, so ids above 2^63 - 1 are stored as negative numbers. The
    // first id of SaveAndLoadCases, 2^64 - 91, is looked up as -91.
    select.bind(1, static_cast<int64_t>(conn));
    select.bind(2, name);
    // The marker keeps a missing row apart from a row whose column is empty.
    return select.executeStep() ? select.getColumn(0).getString() : "(no row)";
  }
  // Sets every row's times to 1, so a later write that refreshes a time, or a rollback that
  // restores it, shows without waiting.
  void Backdate() { side_->exec("UPDATE host_conn_key SET created = 1, updated = 1"); }
  // Triggers belong to the database file, so they also act on the service's connection. ABORT
  // undoes only the failing statement and leaves the transaction open: a transport row written
  // just before would survive unless the service itself rolls back. Two triggers are needed
  // because a missing auth row is inserted and an existing one is updated.
  void AbortWritesOfAuthRows() {
    side_->exec(
        "CREATE TRIGGER no_auth_insert BEFORE INSERT ON host_conn_key WHEN NEW.key_name = "
        "'korvane.key.auth' BEGIN SELECT RAISE(ABORT,'injected'); END");
    side_->exec(
        "CREATE TRIGGER no_auth_update BEFORE UPDATE ON host_conn_key WHEN NEW.key_name = "
        "'korvane.key.auth' BEGIN SELECT RAISE(ABORT,'injected'); END");
  }

  const std::string file_ = db_test::TestFile();
  // Built with the fixture, before SetUp opens the service, so its counts cover the opening of the
  // service as well as the test body.
  const db_test::DebugLogWatch log_;
  std::unique_ptr<DatabaseService> service_;
  std::unique_ptr<SQLite::Database> side_;
};

TEST_F(KeyStorageTest, SaveAndLoadCases) {
  const std::string b64_k = base::Base64Encode("k");
  const struct Case {
    const char* what;
    std::function<void(uint64_t)> run;
  } kCases[] = {
      {"first master save sets current and old; a second changes current only",
       [&](uint64_t c) {
         ASSERT_EQ(service_->SaveMasterKey(c, "k"), 0);
         EXPECT_EQ(Column(c, "korvane.key.master", "key_value"), b64_k);
         EXPECT_EQ(Column(c, "korvane.key.master", "last_expired_value"), b64_k);
         ASSERT_EQ(service_->SaveMasterKey(c, "k2"), 0);
         // The old value stays at the encoding of "k", which is "aw==", while the current value
         // has moved on to "k2".
         EXPECT_EQ(Column(c, "korvane.key.master", "last_expired_value"), b64_k);
         EXPECT_EQ(LoadAll(c).master, "k2");
       }},
      {"SaveAllKey leaves both keys current and old",
       [&](uint64_t c) {
         // Gives transport a row while auth has none, so the grouped save meets both an existing
         // and a missing row. If it wrote only current values, old_transport would still read
         // "t0".
         ASSERT_EQ(service_->SaveTransportKey(c, "t0"), 0);
         ASSERT_EQ(service_->SaveAllKey(c, "T", "A"), 0);
         const Keys k = LoadAll(c);
         EXPECT_EQ(k.transport, "T");
         EXPECT_EQ(k.old_transport, "T");
         EXPECT_EQ(k.auth, "A");
         EXPECT_EQ(k.old_auth, "A");
         EXPECT_EQ(k.master, "");
         EXPECT_GT(k.transport_time, 0);
       }},
      {"SaveCurrentKey then SaveOldKey move the values apart",
       [&](uint64_t c) {
         ASSERT_EQ(service_->SaveCurrentKey(c, "T1", "A1"), 0);
         ASSERT_EQ(service_->SaveCurrentKey(c, "T2", "A2"), 0);
         // The old values are set on their own: current went from T1 to T2, then T1 is stored as
         // old, giving "T2/T1".
         ASSERT_EQ(service_->SaveOldKey(c, "T1", "A1"), 0);
         std::string key, old;
         int64_t time = 0;
         ASSERT_EQ(service_->LoadTransportKey(c, &key, &old, &time), 0);
         EXPECT_EQ(key + "/" + old, "T2/T1");
         ASSERT_EQ(service_->LoadAuthKey(c, &key, &old), 0);
         EXPECT_EQ(key + "/" + old, "A2/A1");
       }},
      {"SaveOldKey without rows gives -2 and writes nothing",
       [&](uint64_t c) {
         EXPECT_EQ(service_->SaveOldKey(c, "T", "A"), -2);
         // Confirms that the -2 did not leave a half-filled row behind.
         EXPECT_EQ(Column(c, "korvane.key.transport", "key_value"), "(no row)");
       }},
      {"every byte value survives every load",
       [&](uint64_t c) {
         const std::string bytes = AllBytes();
         ASSERT_EQ(service_->SaveMasterKey(c, bytes), 0);
         // Auth gets one byte more than transport, so mixing up the two keys shows. The lengths
         // also need different Base64 padding: 256 bytes end in two '=' signs, 257 bytes in one.
         ASSERT_EQ(service_->SaveAllKey(c, bytes, bytes + "a"), 0);
         std::string key, old;
         int64_t time = 0;
         ASSERT_EQ(service_->LoadMasterKey(c, &key), 0);
         EXPECT_EQ(key, bytes);
         ASSERT_EQ(service_->LoadTransportKey(c, &key), 0);
         EXPECT_EQ(key, bytes);
         ASSERT_EQ(service_->LoadOldTransportKey(c, &old), 0);
         EXPECT_EQ(old, bytes);
         ASSERT_EQ(service_->LoadAuthKey(c, &key), 0);
         EXPECT_EQ(key, bytes + "a");
         ASSERT_EQ(service_->LoadOldAuthKey(c, &old), 0);
         EXPECT_EQ(old, bytes + "a");
         ASSERT_EQ(service_->LoadMasterKeyCreateTime(c, 12345, &time), 0);
         EXPECT_GT(time, 0);
         ASSERT_EQ(service_->LoadTransportKeyUpdateTime(c, &time), 0);
         EXPECT_GT(time, 0);
         const Keys k = LoadAll(c);
         EXPECT_EQ(k.master, bytes);
         EXPECT_EQ(k.auth, bytes + "a");
       }},
      {"an absent key loads as -2 and empty outputs",
       [&](uint64_t c) {
         // The master row makes the connection known, so the -2 results below concern the missing
         // key and not the connection.
         ASSERT_EQ(service_->SaveMasterKey(c, "m"), 0);
         std::string key = "junk", old = "junk";
         int64_t time = 5;
         EXPECT_EQ(service_->LoadTransportKey(c, &key, &old, &time), -2);
         EXPECT_EQ(key + old, "");
         EXPECT_EQ(time, 0);
         // The load above has already cleared this string, so the sentinel is set again to prove
         // that LoadAuthKey clears it too.
         key = "junk";
         EXPECT_EQ(service_->LoadAuthKey(c, &key), -2);
         EXPECT_EQ(key, "");
         time = 5;
         EXPECT_EQ(service_->LoadTransportKeyUpdateTime(c, &time), -2);
         EXPECT_EQ(time, 0);
       }},
      {"unknown connection: LoadAllKey gives 0 and empty outputs",
       [&](uint64_t c) {
         // LoadAll expects 0 here, whereas the single-key loads report an absent key as -2. The
         // sentinels must still be replaced by empty values.
         const Keys k = LoadAll(c);
         EXPECT_EQ(k.master + k.transport + k.old_transport + k.auth + k.old_auth, "");
         EXPECT_EQ(k.transport_time, 0);
       }},
      {"DeleteHostConnKey removes the connection's rows only",
       [&](uint64_t c) {
         ASSERT_EQ(service_->SaveAllKey(c, "T", "A"), 0);
         ASSERT_EQ(service_->SaveMasterKey(c, "M"), 0);
         // The neighbouring id is free to use because cases are ten ids apart.
         ASSERT_EQ(service_->SaveMasterKey(c + 1, "other"), 0);
         ASSERT_EQ(service_->DeleteHostConnKey(c), 0);
         const Keys k = LoadAll(c);
         EXPECT_EQ(k.master + k.transport + k.auth, "");
         EXPECT_EQ(LoadAll(c + 1).master, "other");
       }},
      {"a stored text that is not Base64 fails the load",
       [&](uint64_t c) {
         ASSERT_EQ(service_->SaveMasterKey(c, "m"), 0);
         // The signed form is needed in the text: an unsigned literal above 2^63 - 1 would be read
         // by SQLite as a floating-point number and match no row.
         side_->exec("UPDATE host_conn_key SET key_value = 'not base64!' WHERE conn_id = " +
                     std::to_string(static_cast<int64_t>(c)));
         std::string key = "junk";
         EXPECT_EQ(service_->LoadMasterKey(c, &key), -1);
         EXPECT_EQ(key, "");
         // One undecodable value is enough to make the load of the whole group return -1.
         LoadAll(c, -1);
       }},
  };
  // Starts close to the top of the range so that each id is above the signed 64-bit maximum. The
  // nine cases run from 2^64 - 91 to 2^64 - 11; an eleventh case would wrap round to id 9.
  uint64_t conn = ~0ull - 100;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    conn += 10;
    // A failed ASSERT returns only from the case's lambda, so the remaining cases still run.
    c.run(conn);
  }
}

// Reads the row with the sqlcipher tool and decodes it with the base64 command, so an encoder and
// decoder that were wrong in the same way could not pass.
TEST_F(KeyStorageTest, StoredTextDecodesWithCoreutils) {
  const std::string bytes = AllBytes();
  ASSERT_EQ(service_->SaveTransportKey(42, bytes), 0);
  const db_test::ToolResult stored = db_test::RunSqlcipher(
      file_, kKey,
      "SELECT key_value FROM host_conn_key WHERE conn_id = 42 AND key_name = "
      "'korvane.key.transport';");
  ASSERT_EQ(stored.exit_code, 0);
  db_test::WriteFile("stored.b64", stored.output);
  // The newline that the tool prints after the value does no harm, since base64 -d skips newlines.
  ASSERT_EQ(std::system("base64 -d stored.b64 > stored.bin"), 0);
  EXPECT_EQ(db_test::ReadFile("stored.bin"), bytes);
}

TEST_F(KeyStorageTest, GroupedSavesAreAllOrNothing) {
  ASSERT_EQ(service_->SaveTransportKey(1, "T-before"), 0);
  ASSERT_EQ(service_->SaveAllKey(2, "T-before", "A-before"), 0);
  // With the times at 1, the checks below can tell a row that was never changed from one rewritten
  // with the same values.
  Backdate();
  AbortWritesOfAuthRows();
  const std::string transport_row_1 = Column(1, "korvane.key.transport", "key_value") + "|" +
                                      Column(1, "korvane.key.transport", "last_expired_value");
  // Connection 1 has no auth row (the insert aborts), connection 2 has one
  // (the update aborts).
  EXPECT_NE(service_->SaveAllKey(1, "T-new", "A-new"), 0);
  EXPECT_NE(service_->SaveCurrentKey(1, "T-new", "A-new"), 0);
  EXPECT_NE(service_->SaveAllKey(2, "T-new", "A-new"), 0);
  EXPECT_NE(service_->SaveCurrentKey(2, "T-new", "A-new"), 0);
  EXPECT_NE(service_->SaveOldKey(2, "T-new", "A-new"), 0);
  EXPECT_EQ(Column(1, "korvane.key.transport", "key_value") + "|" +
                Column(1, "korvane.key.transport", "last_expired_value"),
            transport_row_1);
  // A transport write that was kept would have refreshed this time as well as the value.
  EXPECT_EQ(Column(1, "korvane.key.transport", "updated"), "1");
  const Keys k = LoadAll(2);
  EXPECT_EQ(k.transport + "/" + k.old_transport, "T-before/T-before");
  EXPECT_EQ(k.transport_time, 1);
  // One message for each failed call above: two on connection 1 and three on connection 2.
  EXPECT_EQ(log_.Count("save auth key failed"), 5);

  // Only a transport row: SaveOldKey gives -2 and keeps its old value.
  ASSERT_EQ(service_->SaveCurrentKey(3, "T3", "x"), -1);
  // No auth row matches, so the update trigger does not fire and the result is -2 rather than an
  // error. The transport part must be undone all the same.
  EXPECT_EQ(service_->SaveOldKey(1, "T-old", "A-old"), -2);
  std::string old;
  ASSERT_EQ(service_->LoadOldTransportKey(1, &old), 0);
  EXPECT_EQ(old, "T-before");
}

TEST_F(KeyStorageTest, EmptyKeyKeepsTheStoredKeyAndWarns) {
  ASSERT_EQ(service_->SaveTransportKey(7, "kept"), 0);
  Backdate();
  EXPECT_EQ(service_->SaveTransportKey(7, ""), 0);
  std::string key;
  ASSERT_EQ(service_->LoadTransportKey(7, &key), 0);
  EXPECT_EQ(key, "kept");
  // An empty key still counts as a save: the update time moves while the value and the creation
  // time stay.
  EXPECT_NE(Column(7, "korvane.key.transport", "updated"), "1");
  EXPECT_EQ(Column(7, "korvane.key.transport", "created"), "1");
  EXPECT_EQ(log_.Count("DatabaseService::SaveTransportKey, empty key: stored key kept, "
                       "connection_id: 7"),
            1);
  // Exactly one warning since the fixture was built, so opening the service must not log one
  // either.
  EXPECT_EQ(log_.Count("WARNING"), 1);
}

TEST_F(KeyStorageTest, UnavailableServiceTouchesNothing) {
  // A second service on the same file: the fixture's own service created it with kKey, so this key
  // cannot open it.
  DatabaseService unavailable(file_, "wrong key");
  ASSERT_FALSE(unavailable.IsAvailable());
  Keys k;
  std::string key = "junk";
  EXPECT_EQ(unavailable.SaveMasterKey(1, "m"), -1);
  EXPECT_EQ(unavailable.SaveAllKey(1, "t", "a"), -1);
  EXPECT_EQ(unavailable.SaveOldKey(1, "t", "a"), -1);
  EXPECT_EQ(unavailable.LoadMasterKey(1, &key), -1);
  // The output is cleared even though the service never reached the database.
  EXPECT_EQ(key, "");
  EXPECT_EQ(unavailable.LoadAllKey(1, &k.master, &k.transport, &k.old_transport,
                                   &k.transport_time, &k.auth, &k.old_auth),
            -1);
  EXPECT_EQ(unavailable.DeleteHostConnKey(1), -1);
  // Counted through the side connection, which has the right key.
  EXPECT_EQ(side_->execAndGet("SELECT count(*) FROM host_conn_key").getInt(), 0);
}

}  // namespace
}  // namespace oxa
