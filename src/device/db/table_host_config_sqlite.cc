/*
 * Stores text attributes per host in the host_config table, where a row is found by host id and
 * attribute name together. A public call passes its Impl method and arguments to
 * sqlite_try_catch_decorator; the Impl method logs the key, prepares one statement, binds it and
 * turns the outcome into a DB_ACCESS code. No statement is kept between calls, so the database
 * pointer is the only state the methods share. The constructor creates the table they work on.
 */
#include "device/db/table_host_config_sqlite.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "base/logging.h"
#include "device/db/sql_column.h"
#include "device/db/sqlite_try_catch_decorator.h"

namespace oxa::db {

// Attribute values are never logged: the table holds crypt keys.

namespace {

// Takes no value parameter, so an Impl method cannot hand an attribute value to this log line;
// keep it so when adding fields.
void LogImpl(const char* qualified_name, uint32_t host_id,
             const std::string& name) {
  VLOG(1) << "TableHostConfigSqlite::" << qualified_name
          << ", host_id: " << host_id << ", attr_name: " << name;
}

}  // namespace

TableHostConfigSqlite::TableHostConfigSqlite(SQLite::Database* db) : db_(db) {
  CHECK(db_);
  // The key is the pair: hosts 7 and 8 can both hold an attribute "a", but a second Insert of (7,
  // "a") violates the key and throws. A table that exists keeps the columns it has.
  db_->exec(
      "CREATE TABLE if not exists host_config (host_id INTEGER not null, "
      "attr_name TEXT not null, attr_value TEXT, created INTEGER, updated "
      "INTEGER, PRIMARY KEY(host_id, attr_name))");
}

TableHostConfigSqlite::~TableHostConfigSqlite() = default;

int32_t TableHostConfigSqlite::Insert(uint32_t host_id, const std::string& name,
                                      const std::string& value) {
  VLOG(1) << "oxa::db::TableHostConfigSqlite::Insert";
  return sqlite_try_catch_decorator(this, &TableHostConfigSqlite::InsertImpl,
                                    host_id, name, value);
}

int32_t TableHostConfigSqlite::Delete(uint32_t host_id, const std::string& name) {
  VLOG(1) << "oxa::db::TableHostConfigSqlite::Delete";
  return sqlite_try_catch_decorator(this, &TableHostConfigSqlite::DeleteImpl,
                                    host_id, name);
}

int32_t TableHostConfigSqlite::Update(uint32_t host_id, const std::string& name,
                                      const std::string& value) {
  VLOG(1) << "oxa::db::TableHostConfigSqlite::Update";
  return sqlite_try_catch_decorator(this, &TableHostConfigSqlite::UpdateImpl,
                                    host_id, name, value);
}

int32_t TableHostConfigSqlite::Select(uint32_t host_id, const std::string& name,
                                      std::string* value) {
  VLOG(1) << "oxa::db::TableHostConfigSqlite::Select";
  return sqlite_try_catch_decorator(this, &TableHostConfigSqlite::SelectImpl,
                                    host_id, name, value);
}

int32_t TableHostConfigSqlite::InsertImpl(uint32_t host_id,
                                          const std::string& name,
                                          const std::string& value) {
  LogImpl("oxa::db::TableHostConfigSqlite::InsertImpl", host_id, name);
  SQLite::Statement insert(
      *db_,
      "INSERT INTO host_config (host_id, attr_name, attr_value, created, "
      "updated) VALUES (@host_id, @attr_name, @attr_value, @created, @updated)");
  // Read once, so the two times agree even if the second changes between the binds.
  const int64_t now = DbNowSeconds();
  // The id has to go through HostIdBind here and in the WHERE clauses alike; a row written with
  // one mapping and looked up with another would not be found.
  insert.bind("@host_id", HostIdBind(host_id));
  insert.bind("@attr_name", name);
  insert.bind("@attr_value", value);
  insert.bind("@created", now);
  insert.bind("@updated", now);
  insert.exec();
  return DB_ACCESS_SUCCEED;
}

int32_t TableHostConfigSqlite::DeleteImpl(uint32_t host_id,
                                          const std::string& name) {
  LogImpl("oxa::db::TableHostConfigSqlite::DeleteImpl", host_id, name);
  SQLite::Statement remove(
      *db_,
      "DELETE FROM host_config WHERE host_id = @host_id and attr_name = "
      "@attr_name");
  remove.bind("@host_id", HostIdBind(host_id));
  remove.bind("@attr_name", name);
  // Removes at most one attribute; the host's other rows stay, and a pair without a row is no
  // error.
  remove.exec();
  return DB_ACCESS_SUCCEED;
}

int32_t TableHostConfigSqlite::UpdateImpl(uint32_t host_id,
                                          const std::string& name,
                                          const std::string& value) {
  LogImpl("oxa::db::TableHostConfigSqlite::UpdateImpl", host_id, name);
  SQLite::Statement update(
      *db_,
      "UPDATE host_config SET attr_value = @attr_value, updated = @updated "
      "WHERE host_id = @host_id and attr_name = @attr_name");
  // Binding is by name, so these calls may stand in any order, but each name must occur in the SQL
  // text, as SQLiteCpp throws for an unknown parameter.
  update.bind("@attr_value", value);
  update.bind("@updated", DbNowSeconds());
  update.bind("@host_id", HostIdBind(host_id));
  update.bind("@attr_name", name);
  // An update does not create a row: on DB_ACCESS_NORECORD the attribute is still absent and takes
  // an Insert to store.
  return update.exec() == 0 ? DB_ACCESS_NORECORD : DB_ACCESS_SUCCEED;
}

int32_t TableHostConfigSqlite::SelectImpl(uint32_t host_id,
                                          const std::string& name,
                                          std::string* value) {
  LogImpl("oxa::db::TableHostConfigSqlite::SelectImpl", host_id, name);
  SQLite::Statement select(
      *db_,
      "SELECT attr_value FROM host_config WHERE host_id = @host_id and "
      "attr_name = @attr_name");
  select.bind("@host_id", HostIdBind(host_id));
  select.bind("@attr_name", name);
  // Both key columns are fixed by the WHERE clause, so there can be no second row and no loop is
  // needed.
  if (!select.executeStep()) {
    VLOG(1) << "TableHostConfigSqlite::"
            << "oxa::db::TableHostConfigSqlite::SelectImpl"
            << ", no record with attr_name of " << name
            << ", host_id: " << host_id;
    return DB_ACCESS_NORECORD;
  }
  *value = ColumnText(select.getColumn("attr_value"));
  return DB_ACCESS_SUCCEED;
}

}  // namespace oxa::db
