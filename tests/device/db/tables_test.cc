// The table classes over one connection: result codes, kept and refreshed
// times, NULL columns, 32-bit host ids and 64-bit connection ids, and values
// that look like SQL.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "device/db/db_test_util.h"
#include "device/db/next_hop_sqlite_db.h"
#include "device/db/stored_setting_names.h"
#include "device/db/table_host_bootstrap_sqlite.h"
#include "device/db/table_host_config_sqlite.h"
#include "device/db/table_host_conn_key_sqlite.h"
#include "device/db/table_host_conn_sqlite.h"

namespace oxa::db {
namespace {

// If this were pasted into a quoted value, it would close the statement and drop a table. Tests
// store it and expect the same text back.
constexpr char kInjection[] = "'); DROP TABLE host_config;--";
constexpr char kQuotedName[] = "it's a \"quoted\" name";
// Has the same bits as -1 in SQLite's signed 64-bit integers, so it checks that ids survive the
// round trip.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// One operation of a table and the result it must give.
struct Step {
  // The operation is a callable so that it runs when RunSteps reaches it, not while the list is
  // being built. Later steps can therefore depend on rows that earlier ones left.
  std::string what;
  std::function<int32_t()> op;
  int32_t expected;
};

void RunSteps(const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // EXPECT lets the remaining steps run after a mismatch; the trace names the step that failed.
    EXPECT_EQ(step.op(), step.expected);
  }
}

class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name is fixed and relative, and the tests expect empty tables at the start, so each test
    // needs a working directory without a tables.db from an earlier one.
    db_ = std::make_unique<SQLite::Database>("tables.db",
                                             SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // One class serves two tables that differ only in name. The tests create no tables themselves;
    // they rely on these constructors for that.
    bootstrap_ = std::make_unique<TableHostBootstrapSqlite>(db_.get(), kHostBootstrapTableName);
    property_ = std::make_unique<TableHostBootstrapSqlite>(db_.get(), kPropertyTableName);
    config_ = std::make_unique<TableHostConfigSqlite>(db_.get());
    conn_ = std::make_unique<TableHostConnSqlite>(db_.get());
    hops_ = std::make_unique<NextHopSqliteDB>(db_.get());
    keys_ = std::make_unique<TableHostConnKeySqlite>(db_.get());
  }

  // Backdates a row's times so that a refresh is visible without waiting.
  void Backdate(const std::string& table, const std::string& where) {
    // The condition is pasted in as SQL, so "1" selects every row.
    db_->exec("UPDATE " + table + " SET created = 1, updated = 1 WHERE " + where);
  }
  int64_t Query64(const std::string& sql) {
    SQLite::Statement statement(*db_, sql);
    // EXPECT rather than ASSERT, because ASSERT can be used only in functions that return void.
    EXPECT_TRUE(statement.executeStep()) << sql;
    return statement.getColumn(0).getInt64();
  }

  // Declared first and so destroyed last: the table objects below are built on its raw pointer.
  std::unique_ptr<SQLite::Database> db_;
  std::unique_ptr<TableHostBootstrapSqlite> bootstrap_;
  std::unique_ptr<TableHostBootstrapSqlite> property_;
  std::unique_ptr<TableHostConfigSqlite> config_;
  std::unique_ptr<TableHostConnSqlite> conn_;
  std::unique_ptr<NextHopSqliteDB> hops_;
  std::unique_ptr<TableHostConnKeySqlite> keys_;
};

// Shows the result codes: 0 for success, -2 for a missing row, -1 for a failed statement such as a
// duplicate insert. Deleting a missing name still gives 0.
TEST_F(TablesTest, AttributeTableResultsAndSeparateTables) {
  std::string value = "untouched";
  RunSteps({
      {"select on empty table", [&] { return bootstrap_->Select("a", &value); }, -2},
      {"update on empty table", [&] { return bootstrap_->Update("a", "v"); }, -2},
      {"delete of absent name", [&] { return bootstrap_->Delete("a"); }, 0},
      {"insert", [&] { return bootstrap_->Insert("a", "v1"); }, 0},
      {"second insert of same name", [&] { return bootstrap_->Insert("a", "v2"); }, -1},
      {"other table does not see it", [&] { return property_->Select("a", &value); }, -2},
      {"same name in other table", [&] { return property_->Insert("a", "p1"); }, 0},
      {"update existing", [&] { Backdate("host_bootstrap", "attr_name = 'a'");
                                return bootstrap_->Update("a", "v3"); }, 0},
      {"injection value", [&] { return bootstrap_->Insert(kQuotedName, kInjection); }, 0},
  });
  // The selects that found nothing must leave the output alone.
  EXPECT_EQ(value, "untouched");
  ASSERT_EQ(bootstrap_->Select("a", &value), 0);
  EXPECT_EQ(value, "v3");
  // An update keeps the creation time and refreshes only the update time.
  EXPECT_EQ(Query64("SELECT created FROM host_bootstrap WHERE attr_name = 'a'"), 1);
  EXPECT_GT(Query64("SELECT updated FROM host_bootstrap WHERE attr_name = 'a'"), 1);
  ASSERT_EQ(property_->Select("a", &value), 0);
  EXPECT_EQ(value, "p1");
  ASSERT_EQ(bootstrap_->Select(kQuotedName, &value), 0);
  EXPECT_EQ(value, kInjection);

  db_->exec("INSERT INTO property (attr_name, attr_value) VALUES ('null', NULL)");
  // A NULL value counts as found, with result 0 and an empty string, and is not reported as -2.
  ASSERT_EQ(property_->Select("null", &value), 0);
  EXPECT_EQ(value, "");

  EXPECT_EQ(bootstrap_->Delete("a"), 0);
  EXPECT_EQ(bootstrap_->Select("a", &value), -2);
  // Deleting the name from one table must leave its namesake in the other.
  EXPECT_EQ(property_->Select("a", &value), 0);
}

TEST_F(TablesTest, HostConfigKeepsUnsignedHostIdsApart) {
  // The last two do not fit a signed 32-bit integer: 0x80000000 is 2147483648 and 0xFFFFFFFE is
  // 4294967294, which would turn into -2.
  const uint32_t ids[] = {1u, 0x80000000u, 0xFFFFFFFEu};
  std::string value = "untouched";
  RunSteps({
      {"update of absent attribute", [&] { return config_->Update(1, "n", "v"); }, -2},
      {"select of absent attribute", [&] { return config_->Select(1, "n", &value); }, -2},
      {"delete of absent attribute", [&] { return config_->Delete(1, "n"); }, 0},
  });
  EXPECT_EQ(value, "untouched");
  EXPECT_EQ(Query64("SELECT count(*) FROM host_config"), 0);

  for (uint32_t id : ids) {
    ASSERT_EQ(config_->Insert(id, "n", "value-" + std::to_string(id)), 0);
  }
  // The host id and the name together identify a row: "n" exists once for each of three hosts, but
  // a second "n" for host 1 fails.
  EXPECT_EQ(config_->Insert(1, "n", "again"), -1);
  for (uint32_t id : ids) {
    SCOPED_TRACE(id);
    ASSERT_EQ(config_->Select(id, "n", &value), 0);
    EXPECT_EQ(value, "value-" + std::to_string(id));
    // Compares with the decimal text of the unsigned id, so a row stored under a negative number
    // would not be found.
    EXPECT_EQ(Query64("SELECT count(*) FROM host_config WHERE host_id = " +
                      std::to_string(id)),
              1);
  }
  // 4294967294 is 0xFFFFFFFE, the host updated next.
  Backdate("host_config", "host_id = 4294967294");
  ASSERT_EQ(config_->Update(0xFFFFFFFEu, "n", kInjection), 0);
  ASSERT_EQ(config_->Select(0xFFFFFFFEu, "n", &value), 0);
  EXPECT_EQ(value, kInjection);
  EXPECT_EQ(Query64("SELECT created FROM host_config WHERE host_id = 4294967294"), 1);
  EXPECT_GT(Query64("SELECT updated FROM host_config WHERE host_id = 4294967294"), 1);
  ASSERT_EQ(config_->Insert(2, kQuotedName, "q"), 0);
  ASSERT_EQ(config_->Select(2, kQuotedName, &value), 0);
  EXPECT_EQ(value, "q");
  EXPECT_EQ(config_->Delete(1, "n"), 0);
  EXPECT_EQ(config_->Select(1, "n", &value), -2);
  EXPECT_EQ(config_->Select(0x80000000u, "n", &value), 0);
}

TEST_F(TablesTest, HostConnRecords) {
  HostConnInfo record{kMaxU64, 0xFFFFFFFEu, 0x80000000u, 2, 3, kInjection};
  HostConnInfo read;
  // Checked after the steps to show that the select of an absent id wrote nothing.
  read.cipher_suite = "untouched";
  RunSteps({
      {"update of absent id", [&] { return conn_->Update(record); }, -2},
      {"select of absent id", [&] { return conn_->Select(record.id, &read); }, -2},
      {"delete of absent id", [&] { return conn_->Delete(record.id); }, 0},
      {"insert", [&] { return conn_->Insert(record); }, 0},
      {"insert of existing id", [&] { return conn_->Insert(record); }, -1},
  });
  EXPECT_EQ(read.cipher_suite, "untouched");
  // An insert gives both times the same value. With one row in the table, the comparison yields 1
  // if they match.
  EXPECT_EQ(Query64("SELECT created = updated FROM host_conn"), 1);
  ASSERT_EQ(conn_->Select(kMaxU64, &read), 0);
  EXPECT_EQ(read.id, kMaxU64);
  EXPECT_EQ(read.client_host_id, 0xFFFFFFFEu);
  EXPECT_EQ(read.server_host_id, 0x80000000u);
  EXPECT_EQ(read.layer, 2);
  EXPECT_EQ(read.qos, 3);
  EXPECT_EQ(read.cipher_suite, kInjection);
  // Reads the raw column, since a value stored as negative could still look right after conversion
  // back to unsigned.
  EXPECT_EQ(Query64("SELECT client_host_id FROM host_conn"), 4294967294);

  Backdate("host_conn", "1");
  // Zeros and the text "0" are real values here: the update must write them and not treat them as
  // fields left unset.
  HostConnInfo changed{kMaxU64, 5, 0, 1, 0, "0"};
  ASSERT_EQ(conn_->Update(changed), 0);
  ASSERT_EQ(conn_->Select(kMaxU64, &read), 0);
  EXPECT_EQ(read.client_host_id, 5u);
  EXPECT_EQ(read.server_host_id, 0u);
  EXPECT_EQ(read.layer, 1);
  EXPECT_EQ(read.cipher_suite, "0");
  EXPECT_EQ(Query64("SELECT created FROM host_conn"), 1);
  EXPECT_GT(Query64("SELECT updated FROM host_conn"), 1);

  // The record last read "0", so the empty string below can only come from reading the NULL.
  db_->exec("UPDATE host_conn SET cipher_suite = NULL");
  ASSERT_EQ(conn_->Select(kMaxU64, &read), 0);
  EXPECT_EQ(read.cipher_suite, "");
  EXPECT_EQ(conn_->Delete(kMaxU64), 0);
  EXPECT_EQ(conn_->Select(kMaxU64, &read), -2);
}

// This table's codes differ from the others: a missing row gives -1 on get, and updating one
// counts as success.
TEST_F(TablesTest, NextHopRows) {
  NextHopInfo record{1, 2, 3};
  RunSteps({
      {"get of absent row", [&] { return hops_->GetNextHopInfo(7, &record); }, -1},
      {"update of absent row", [&] { return hops_->UpdateNextHopInfo({7, 9, 9}); }, 0},
      {"delete of absent row", [&] { return hops_->DeleteNextHopInfo(7); }, 0},
  });
  EXPECT_EQ(record.connection_id, 1u);
  EXPECT_EQ(record.next_send_hop, 2u);
  // The update of a missing row must not have created it.
  EXPECT_EQ(Query64("SELECT count(*) FROM next_hop"), 0);

  // Saving one hop for an unknown connection creates the row with the other hop at 0; saving the
  // second hop then keeps the first, giving 100 and 55.
  ASSERT_TRUE(hops_->SaveNextSendHop(7, 100));
  ASSERT_EQ(hops_->GetNextHopInfo(7, &record), 0);
  EXPECT_EQ(record.next_send_hop, 100u);
  EXPECT_EQ(record.next_recv_hop, 0u);
  ASSERT_TRUE(hops_->SaveNextRecvHop(7, 55));
  ASSERT_EQ(hops_->GetNextHopInfo(7, &record), 0);
  EXPECT_EQ(record.connection_id, 7u);
  EXPECT_EQ(record.next_send_hop, 100u);
  EXPECT_EQ(record.next_recv_hop, 55u);
  // Adding fails once the row exists, unlike the two save calls.
  EXPECT_EQ(hops_->AddNextHopInfo({7, 1, 1}), -1);

  // The same pair in the opposite order, receive before send. The two values differ by one, so
  // swapped columns would show.
  ASSERT_TRUE(hops_->SaveNextRecvHop(kMaxU64, kMaxU64));
  ASSERT_TRUE(hops_->SaveNextSendHop(kMaxU64, kMaxU64 - 1));
  ASSERT_EQ(hops_->GetNextHopInfo(kMaxU64, &record), 0);
  EXPECT_EQ(record.connection_id, kMaxU64);
  EXPECT_EQ(record.next_send_hop, kMaxU64 - 1);
  EXPECT_EQ(record.next_recv_hop, kMaxU64);
  EXPECT_EQ(hops_->DeleteNextHopInfo(7), 0);
  EXPECT_EQ(hops_->GetNextHopInfo(7, &record), -1);
  EXPECT_EQ(hops_->GetNextHopInfo(kMaxU64, &record), 0);
}

// Checks the generated text itself: an empty field gets no SET clause, so an update cannot blank a
// stored value.
TEST_F(TablesTest, HostConnKeyUpdateTextFromNonEmptyFields) {
  HostConnKeyInfo empty;
  // The update time is always set, which keeps the statement valid when no other field is given.
  EXPECT_EQ(TableHostConnKeySqlite::BuildUpdateStatement(empty),
            "UPDATE host_conn_key SET updated = @updated WHERE conn_id = @conn_id and "
            "key_name = @key_name");
  HostConnKeyInfo only_old;
  only_old.last_expired_value = "b2xk";
  EXPECT_EQ(TableHostConnKeySqlite::BuildUpdateStatement(only_old),
            "UPDATE host_conn_key SET last_expired_value = @last_expired_value, updated "
            "= @updated WHERE conn_id = @conn_id and key_name = @key_name");
  HostConnKeyInfo all;
  all.key_type = "t";
  all.key_value = "v";
  all.last_expired_value = "o";
  EXPECT_EQ(TableHostConnKeySqlite::BuildUpdateStatement(all),
            "UPDATE host_conn_key SET key_type = @key_type, key_value = @key_value, "
            "last_expired_value = @last_expired_value, updated = @updated WHERE "
            "conn_id = @conn_id and key_name = @key_name");
}

TEST_F(TablesTest, HostConnKeyRows) {
  auto row = [](uint64_t conn, const char* name, const char* value) {
    HostConnKeyInfo r;
    r.conn_id = conn;
    r.key_name = name;
    r.key_type = "type";
    r.key_value = value;
    r.last_expired_value = "old";
    return r;
  };
  // Leaves type and current value empty, so updating with it must change the old value alone.
  HostConnKeyInfo only_old;
  only_old.conn_id = kMaxU64;
  only_old.key_name = kTransportKeyName;
  only_old.last_expired_value = kInjection;
  // Names a row but sets no field. Updating with it gives -2 when the row is missing and otherwise
  // only refreshes the time.
  HostConnKeyInfo none;
  none.conn_id = kMaxU64;
  none.key_name = kTransportKeyName;
  HostConnKeyInfo read;
  read.key_value = "untouched";
  RunSteps({
      {"update of absent row", [&] { return keys_->Update(only_old); }, -2},
      {"empty update of absent row", [&] { return keys_->Update(none); }, -2},
      {"select of absent row",
       [&] { return keys_->Select(kMaxU64, kTransportKeyName, &read); }, -2},
      {"insert transport", [&] { return keys_->Insert(row(kMaxU64, kTransportKeyName, "cur")); }, 0},
      {"insert duplicate", [&] { return keys_->Insert(row(kMaxU64, kTransportKeyName, "x")); }, -1},
      {"insert other name", [&] { return keys_->Insert(row(kMaxU64, "korvane.key.other", "x")); }, 0},
      {"insert other connection", [&] { return keys_->Insert(row(5, kMasterKeyName, "m5")); }, 0},
      {"update only old value", [&] { Backdate("host_conn_key", "1");
                                      return keys_->Update(only_old); }, 0},
  });
  EXPECT_EQ(read.key_value, "untouched");
  ASSERT_EQ(keys_->Select(kMaxU64, kTransportKeyName, &read), 0);
  EXPECT_EQ(read.conn_id, kMaxU64);
  EXPECT_EQ(read.key_type, "type");
  // "cur" and "type" are still there although the update carried empty strings for both.
  EXPECT_EQ(read.key_value, "cur");
  EXPECT_EQ(read.last_expired_value, kInjection);
  EXPECT_EQ(read.created, 1);
  EXPECT_GT(read.updated, 1);

  // The previous update has already moved the time, so it is set back to 1 to show that the empty
  // update moves it as well.
  Backdate("host_conn_key", "1");
  ASSERT_EQ(keys_->Update(none), 0);
  ASSERT_EQ(keys_->Select(kMaxU64, kTransportKeyName, &read), 0);
  EXPECT_EQ(read.key_value, "cur");
  EXPECT_EQ(read.last_expired_value, kInjection);
  EXPECT_GT(read.updated, 1);

  // Only a transport row (and a foreign name): the second record is filled,
  // the others keep what they came with.
  HostConnKeyInfo master;
  master.key_value = "m-sentinel";
  HostConnKeyInfo transport;
  HostConnKeyInfo auth;
  auth.key_value = "a-sentinel";
  ASSERT_EQ(keys_->Select(kMaxU64, &master, &transport, &auth), 0);
  EXPECT_EQ(master.key_value, "m-sentinel");
  EXPECT_EQ(transport.key_value, "cur");
  EXPECT_EQ(transport.key_name, kTransportKeyName);
  EXPECT_EQ(auth.key_value, "a-sentinel");
  // A connection without rows still gives 0, so callers cannot detect a missing key from this
  // result.
  EXPECT_EQ(keys_->Select(12345, &master, &transport, &auth), 0);

  db_->exec("UPDATE host_conn_key SET key_type = NULL");
  ASSERT_EQ(keys_->Select(kMaxU64, kTransportKeyName, &read), 0);
  EXPECT_EQ(read.key_type, "");

  EXPECT_EQ(keys_->Delete(kMaxU64, "korvane.key.other"), 0);
  // Three rows were inserted and one removed: the transport row and the master row of connection 5
  // remain.
  EXPECT_EQ(Query64("SELECT count(*) FROM host_conn_key"), 2);
  // Without a name, the delete takes all rows of the connection and must spare connection 5.
  EXPECT_EQ(keys_->Delete(kMaxU64), 0);
  EXPECT_EQ(keys_->Select(kMaxU64, kTransportKeyName, &read), -2);
  EXPECT_EQ(keys_->Select(5, kMasterKeyName, &read), 0);
}

// The tables vanish after the table objects were built, so each call meets an SQL error. It must
// come back as a return code, since an exception escaping a step would fail the test.
TEST_F(TablesTest, OperationsOnABrokenTableFailWithoutThrowing) {
  db_->exec("DROP TABLE host_config");
  db_->exec("DROP TABLE host_conn");
  db_->exec("DROP TABLE next_hop");
  db_->exec("DROP TABLE host_conn_key");
  db_->exec("DROP TABLE property");
  std::string value;
  HostConnInfo conn;
  NextHopInfo hop;
  HostConnKeyInfo key;
  RunSteps({
      {"config select", [&] { return config_->Select(1, "n", &value); }, -1},
      {"config insert", [&] { return config_->Insert(1, "n", "v"); }, -1},
      {"conn update", [&] { return conn_->Update(conn); }, -1},
      {"hop get", [&] { return hops_->GetNextHopInfo(1, &hop); }, -1},
      {"hop delete", [&] { return hops_->DeleteNextHopInfo(1); }, -1},
      {"key select all", [&] { return keys_->Select(1, &key, &key, &key); }, -1},
      {"key update", [&] { return keys_->Update(key); }, -1},
      {"property update", [&] { return property_->Update("a", "b"); }, -1},
  });
  // The save calls return a bool, so the same failure appears as false.
  EXPECT_FALSE(hops_->SaveNextSendHop(1, 1));
}

}  // namespace
}  // namespace oxa::db
