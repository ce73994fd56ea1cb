/*
 * Keeps name/value text attributes in one SQLite table whose name is chosen at construction. Each
 * public operation writes a trace line and hands its Impl method to sqlite_try_catch_decorator, so
 * preparing, binding and running the statement all happen within that one call. The Impl methods
 * join the table name into the SQL, bind the caller's data by parameter name and return a
 * DB_ACCESS code. The constructor works outside the decorator and creates the table that the four
 * operations need.
 */
#include "device/db/table_host_bootstrap_sqlite.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "base/logging.h"
#include "device/db/sql_column.h"
#include "device/db/sqlite_try_catch_decorator.h"

namespace oxa::db {

// Attribute values are never logged: the bootstrap table holds the device
// UUID, half of the main database key.

TableHostBootstrapSqlite::TableHostBootstrapSqlite(SQLite::Database* db,
                                                   const std::string& table_name)
    : db_(db), table_name_(table_name) {
  CHECK(db_);
  // An SQL parameter can stand for a value but not for a table name, so the name goes into the
  // text as it is. The check has to run before the first statement is built.
  CHECK(table_name_ == kHostBootstrapTableName || table_name_ == kPropertyTableName)
      << "table name must be a fixed one";
  // An existing table is left as it is, so changing the columns here does not change databases
  // already created. The primary key is what keeps one row per attribute name.
  db_->exec("CREATE TABLE if not exists " + table_name_ +
            " (attr_name TEXT not null PRIMARY KEY, attr_value TEXT, created "
            "INTEGER, updated INTEGER)");
}

TableHostBootstrapSqlite::~TableHostBootstrapSqlite() = default;

int32_t TableHostBootstrapSqlite::Insert(const std::string& name,
                                         const std::string& value) {
  VLOG(1) << "oxa::db::TableHostBootstrapSqlite::Insert";
  return sqlite_try_catch_decorator(this, &TableHostBootstrapSqlite::InsertImpl,
                                    name, value);
}

int32_t TableHostBootstrapSqlite::Delete(const std::string& name) {
  VLOG(1) << "oxa::db::TableHostBootstrapSqlite::Delete";
  return sqlite_try_catch_decorator(this, &TableHostBootstrapSqlite::DeleteImpl,
                                    name);
}

int32_t TableHostBootstrapSqlite::Update(const std::string& name,
                                         const std::string& value) {
  VLOG(1) << "oxa::db::TableHostBootstrapSqlite::Update";
  return sqlite_try_catch_decorator(this, &TableHostBootstrapSqlite::UpdateImpl,
                                    name, value);
}

int32_t TableHostBootstrapSqlite::Select(const std::string& name,
                                         std::string* value) {
  VLOG(1) << "oxa::db::TableHostBootstrapSqlite::Select";
  return sqlite_try_catch_decorator(this, &TableHostBootstrapSqlite::SelectImpl,
                                    name, value);
}

int32_t TableHostBootstrapSqlite::InsertImpl(const std::string& name,
                                             const std::string& value) {
  VLOG(1) << "TableHostBootstrapSqlite::"
          << "oxa::db::TableHostBootstrapSqlite::InsertImpl"
          << ", attr_name: " << name;
  SQLite::Statement insert(*db_, "INSERT INTO " + table_name_ +
                                     " (attr_name, attr_value, created, updated) "
                                     "VALUES (@attr_name, @attr_value, @created, "
                                     "@updated)");
  // One clock reading serves both columns, so a fresh row has created equal to updated; UpdateImpl
  // later moves only updated.
  const int64_t now = DbNowSeconds();
  insert.bind("@attr_name", name);
  insert.bind("@attr_value", value);
  insert.bind("@created", now);
  insert.bind("@updated", now);
  // Throws when the name is already stored, so success is returned only after the row was written.
  insert.exec();
  return DB_ACCESS_SUCCEED;
}

int32_t TableHostBootstrapSqlite::DeleteImpl(const std::string& name) {
  VLOG(1) << "TableHostBootstrapSqlite::"
          << "oxa::db::TableHostBootstrapSqlite::DeleteImpl"
          << ", attr_name: " << name;
  SQLite::Statement remove(*db_, "DELETE FROM " + table_name_ +
                                     " WHERE attr_name = @attr_name");
  remove.bind("@attr_name", name);
  // The row count returned by exec is dropped, which is why an absent name still counts as success
  // here, unlike in UpdateImpl.
  remove.exec();
  return DB_ACCESS_SUCCEED;
}

int32_t TableHostBootstrapSqlite::UpdateImpl(const std::string& name,
                                             const std::string& value) {
  VLOG(1) << "TableHostBootstrapSqlite::"
          << "oxa::db::TableHostBootstrapSqlite::UpdateImpl"
          << ", attr_name: " << name;
  SQLite::Statement update(*db_, "UPDATE " + table_name_ +
                                     " SET attr_value = @attr_value, updated = "
                                     "@updated WHERE attr_name = @attr_name");
  update.bind("@attr_value", value);
  update.bind("@updated", DbNowSeconds());
  update.bind("@attr_name", name);
  // The count is 0 or 1, as the name is the primary key. SQLite counts a matched row even if the
  // new text equals the old, so storing the same value again succeeds.
  return update.exec() == 0 ? DB_ACCESS_NORECORD : DB_ACCESS_SUCCEED;
}

int32_t TableHostBootstrapSqlite::SelectImpl(const std::string& name,
                                             std::string* value) {
  VLOG(1) << "TableHostBootstrapSqlite::"
          << "oxa::db::TableHostBootstrapSqlite::SelectImpl"
          << ", attr_name: " << name;
  SQLite::Statement select(*db_, "SELECT attr_value FROM " + table_name_ +
                                     " WHERE attr_name == @attr_name");
  select.bind("@attr_name", name);
  // At most one row can match, so a single step decides. Without a row the method returns before
  // *value is written, and the caller's string keeps its content.
  if (!select.executeStep()) {
    VLOG(1) << "TableHostBootstrapSqlite::"
            << "oxa::db::TableHostBootstrapSqlite::SelectImpl"
            << ", no record with attr_name of " << name;
    return DB_ACCESS_NORECORD;
  }
  *value = ColumnText(select.getColumn("attr_value"));
  return DB_ACCESS_SUCCEED;
}

}  // namespace oxa::db
