/*
 * Stores the keys of a connection in host_conn_key, one row per connection id and key name. Each
 * operation is a lambda run by RunFramed, which writes the channel log lines and turns exceptions
 * into DB_ACCESS_FAILED, so the lambdas only prepare, bind, run and pick a result. Both Select
 * overloads share one column list and ReadRow, while Update takes its SQL from
 * BuildUpdateStatement and has to bind exactly the parameters found there. The constructor creates
 * the table outside this frame, so its exception reaches the caller.
 */
#include "device/db/table_host_conn_key_sqlite.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <exception>

#include "base/logging.h"
#include "device/db/db_log.h"
#include "device/db/sql_column.h"
#include "device/db/stored_setting_names.h"
#include "device/db/table_base.h"

namespace oxa::db {

// Key values are never logged, on any channel.

namespace {

// These names serve the log lines only. The two Delete overloads share one, as do the two Select
// overloads; the VLOG lines tell them apart by showing key_name for the one-key forms.
constexpr char kInsertName[] = "oxa::db::TableHostConnKeySqlite::Insert";
constexpr char kDeleteName[] = "oxa::db::TableHostConnKeySqlite::Delete";
constexpr char kUpdateName[] = "oxa::db::TableHostConnKeySqlite::Update";
constexpr char kSelectName[] = "oxa::db::TableHostConnKeySqlite::Select";
constexpr char kSetKeyInfoName[] = "oxa::db::TableHostConnKeySqlite::SetKeyInfo";

// Ends inside the WHERE clause so that the one-key Select can append its second condition. ReadRow
// fetches columns by these names, so whatever it reads must stay in the list.
constexpr char kSelectColumns[] =
    "SELECT conn_id, key_name, key_type, key_value, last_expired_value, "
    "created, updated FROM host_conn_key WHERE conn_id == @conn_id";

// The common frame of every operation: begin line, body, OK or Fail line.
// |body| returns the result; only a success writes the OK line, and only
// when |ok_line| asks for it.
template <typename Body>
int32_t RunFramed(const char* qualified_name, Body body, bool ok_line = true) {
  DB_CHANNEL_LOG(DbLogChannel::kHostConnKey, "TableHostConnKeySqlite::%s, begin",
                 qualified_name);
  // Statements are built inside the body, so a failed prepare or bind is caught here just like a
  // failed exec.
  try {
    int32_t ret = body();
    // DB_ACCESS_NORECORD passes through with neither an OK nor a Fail line; Fail is written only
    // after an exception.
    if (ret == DB_ACCESS_SUCCEED && ok_line) {
      DB_CHANNEL_LOG(DbLogChannel::kHostConnKey, "TableHostConnKeySqlite::%s, OK",
                     qualified_name);
    }
    return ret;
  } catch (const SQLite::Exception& e) {
    // SQLite::Exception derives from std::exception, so this handler must stay first or the
    // general one would catch it.
    DB_CHANNEL_LOG(DbLogChannel::kHostConnKey, "SQLite::Exception: %s", e.what());
  } catch (const std::exception& e) {
    DB_CHANNEL_LOG(DbLogChannel::kHostConnKey, "exception: %s", e.what());
  } catch (...) {
    DB_CHANNEL_LOG(DbLogChannel::kHostConnKey, "unknown exception");
  }
  DB_CHANNEL_LOG(DbLogChannel::kHostConnKey, "TableHostConnKeySqlite::%s, Fail",
                 qualified_name);
  return DB_ACCESS_FAILED;
}

// The statement must stand on a row, that is, after executeStep returned true. The record is built
// locally and returned whole, so a read that throws leaves the caller's record unassigned.
HostConnKeyInfo ReadRow(SQLite::Statement& select) {
  HostConnKeyInfo row;
  row.conn_id = ColumnUint64(select.getColumn("conn_id"));
  row.key_name = ColumnText(select.getColumn("key_name"));
  row.key_type = ColumnText(select.getColumn("key_type"));
  row.key_value = ColumnText(select.getColumn("key_value"));
  row.last_expired_value = ColumnText(select.getColumn("last_expired_value"));
  row.created = select.getColumn("created").getInt64();
  row.updated = select.getColumn("updated").getInt64();
  return row;
}

}  // namespace

TableHostConnKeySqlite::TableHostConnKeySqlite(SQLite::Database* db) : db_(db) {
  CHECK(db_);
  // The pair key allows one row per key name on a connection, so inserting the same pair again
  // throws and RunFramed returns DB_ACCESS_FAILED.
  db_->exec(
      "CREATE TABLE if not exists host_conn_key (conn_id INTEGER not null, "
      "key_name TEXT not null, key_type TEXT, key_value TEXT, "
      "last_expired_value TEXT, created INTEGER, updated INTEGER, PRIMARY "
      "KEY(conn_id, key_name))");
}

TableHostConnKeySqlite::~TableHostConnKeySqlite() = default;

int32_t TableHostConnKeySqlite::Insert(const HostConnKeyInfo& record) {
  return RunFramed(kInsertName, [&] {
    VLOG(1) << " TableHostConnKeySqlite::" << kInsertName
            << ", conn_id: " << record.conn_id << ", key_name: " << record.key_name
            << ", key_type: " << record.key_type;
    SQLite::Statement insert(
        *db_,
        "INSERT INTO host_conn_key (conn_id, key_name, key_type, key_value, "
        "last_expired_value, created, updated) VALUES (@conn_id, @key_name, "
        "@key_type, @key_value, @last_expired_value, @created, @updated)");
    const int64_t now = DbNowSeconds();
    insert.bind("@conn_id", Uint64Bind(record.conn_id));
    insert.bind("@key_name", record.key_name);
    insert.bind("@key_type", record.key_type);
    insert.bind("@key_value", record.key_value);
    insert.bind("@last_expired_value", record.last_expired_value);
    insert.bind("@created", now);
    insert.bind("@updated", now);
    insert.exec();
    return DB_ACCESS_SUCCEED;
  });
}

int32_t TableHostConnKeySqlite::Delete(uint64_t conn_id) {
  return RunFramed(kDeleteName, [&] {
    VLOG(1) << " TableHostConnKeySqlite::" << kDeleteName << ", conn_id: " << conn_id;
    SQLite::Statement remove(*db_,
                             "DELETE FROM host_conn_key WHERE conn_id = @conn_id");
    remove.bind("@conn_id", Uint64Bind(conn_id));
    // Removes the connection's rows whatever their key name, including names that the three-record
    // Select skips.
    remove.exec();
    return DB_ACCESS_SUCCEED;
  });
}

int32_t TableHostConnKeySqlite::Delete(uint64_t conn_id, const std::string& key_name) {
  return RunFramed(kDeleteName, [&] {
    VLOG(1) << " TableHostConnKeySqlite::" << kDeleteName << ", conn_id: " << conn_id
            << ", key_name: " << key_name;
    SQLite::Statement remove(
        *db_,
        "DELETE FROM host_conn_key WHERE conn_id = @conn_id and key_name = "
        "@key_name");
    remove.bind("@conn_id", Uint64Bind(conn_id));
    remove.bind("@key_name", key_name);
    remove.exec();
    return DB_ACCESS_SUCCEED;
  });
}

// Builds the SET list from the non-empty texts. With only key_value filled, the result is "UPDATE
// host_conn_key SET key_value = @key_value, updated = @updated WHERE conn_id = @conn_id and
// key_name = @key_name". An empty text leaves its column alone, so Update cannot clear a column.
std::string TableHostConnKeySqlite::BuildUpdateStatement(const HostConnKeyInfo& record) {
  std::string sql = "UPDATE host_conn_key SET ";
  if (!record.key_type.empty()) sql += "key_type = @key_type, ";
  if (!record.key_value.empty()) sql += "key_value = @key_value, ";
  if (!record.last_expired_value.empty()) {
    sql += "last_expired_value = @last_expired_value, ";
  }
  // Each optional part ends in a comma, so this unconditional one has to come last. It also keeps
  // the SET list valid when all three texts are empty.
  sql += "updated = @updated ";
  sql += "WHERE conn_id = @conn_id and key_name = @key_name";
  return sql;
}

int32_t TableHostConnKeySqlite::Update(const HostConnKeyInfo& record) {
  return RunFramed(kUpdateName, [&] {
    VLOG(1) << " TableHostConnKeySqlite::" << kUpdateName << ", conn_id: ["
            << record.conn_id << "], key_name: [" << record.key_name << "]";
    const std::string sql = BuildUpdateStatement(record);
    // The text holds placeholders, not values, so no key reaches the log.
    VLOG(1) << " TableHostConnKeySqlite::" << kUpdateName << "sql:[" << sql << "]";
    SQLite::Statement update(*db_, sql);
    update.bind("@conn_id", Uint64Bind(record.conn_id));
    update.bind("@key_name", record.key_name);
    // These conditions must mirror BuildUpdateStatement: binding a parameter that the text lacks
    // throws, and a parameter left unbound counts as NULL and would wipe the stored column.
    if (!record.key_type.empty()) update.bind("@key_type", record.key_type);
    if (!record.key_value.empty()) update.bind("@key_value", record.key_value);
    if (!record.last_expired_value.empty()) {
      update.bind("@last_expired_value", record.last_expired_value);
    }
    update.bind("@updated", DbNowSeconds());
    return update.exec() == 0 ? DB_ACCESS_NORECORD : DB_ACCESS_SUCCEED;
  });
}

int32_t TableHostConnKeySqlite::Select(uint64_t conn_id, HostConnKeyInfo* master,
                                       HostConnKeyInfo* transport,
                                       HostConnKeyInfo* auth) {
  // The all-rows select writes no OK line of its own.
  return RunFramed(kSelectName, [&] {
    VLOG(1) << " TableHostConnKeySqlite::" << kSelectName << ", conn_id: " << conn_id;
    SQLite::Statement select(*db_, kSelectColumns);
    select.bind("@conn_id", Uint64Bind(conn_id));
    // Rows come in no fixed order and are told apart by name. With a master row, a transport row
    // and one of another name, two records are filled, two OK lines are written and the third row
    // is skipped.
    while (select.executeStep()) {
      const std::string name = ColumnText(select.getColumn("key_name"));
      // A matching row is written through its pointer, so all three must point to a record. If a
      // later step throws, the result is DB_ACCESS_FAILED although earlier records are already
      // replaced.
      HostConnKeyInfo* target = nullptr;
      if (name == kMasterKeyName) {
        target = master;
      } else if (name == kTransportKeyName) {
        target = transport;
      } else if (name == kAuthKeyName) {
        target = auth;
      } else {
        continue;
      }
      *target = ReadRow(select);
      VLOG(1) << " TableHostConnKeySqlite::" << kSetKeyInfoName
              << ", conn_id: " << conn_id << ", key_name: " << name;
      DB_CHANNEL_LOG(DbLogChannel::kHostConnKey, "TableHostConnKeySqlite::%s, OK",
                     kSetKeyInfoName);
    }
    return DB_ACCESS_SUCCEED;
  }, /*ok_line=*/false);
}

int32_t TableHostConnKeySqlite::Select(uint64_t conn_id, const std::string& key_name,
                                       HostConnKeyInfo* record) {
  return RunFramed(kSelectName, [&] {
    VLOG(1) << " TableHostConnKeySqlite::" << kSelectName << ", conn_id: " << conn_id
            << ", key_name: " << key_name;
    SQLite::Statement select(*db_, std::string(kSelectColumns) +
                                       " and key_name == @key_name");
    select.bind("@conn_id", Uint64Bind(conn_id));
    select.bind("@key_name", key_name);
    if (!select.executeStep()) {
      // The cast makes the argument fit %llu on platforms where uint64_t is unsigned long.
      DB_CHANNEL_LOG(DbLogChannel::kHostConnKey,
                     "TableHostConnKeySqlite::GetHostConnKeyInfo, no record with "
                     "conn_id of %llu and key_name of %s",
                     static_cast<unsigned long long>(conn_id), key_name.c_str());
      return DB_ACCESS_NORECORD;
    }
    *record = ReadRow(select);
    return DB_ACCESS_SUCCEED;
  });
}

}  // namespace oxa::db
