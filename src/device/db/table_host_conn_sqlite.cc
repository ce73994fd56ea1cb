/*
 * Stores one row per connection in host_conn, with the connection id as its key. Public calls go
 * through sqlite_try_catch_decorator to the Impl methods, which log their input, prepare a
 * statement, bind it and return a DB_ACCESS code. Insert and Update share BindColumns and add the
 * times themselves, since only Insert sets created. Select reads the same columns back into a
 * HostConnInfo, leaving out the times, for which that type has no fields.
 */
#include "device/db/table_host_conn_sqlite.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "base/logging.h"
#include "device/db/sql_column.h"
#include "device/db/sqlite_try_catch_decorator.h"

namespace oxa::db {
namespace {

void LogRecord(const char* qualified_name, const HostConnInfo& r) {
  VLOG(1) << "TableHostConnSqlite::" << qualified_name << ", id: " << r.id
          << ", client_host_id: " << r.client_host_id
          << ", server_host_id: " << r.server_host_id << ", layer: " << r.layer
          << ", qos: " << r.qos << ", cipher_suite: " << r.cipher_suite;
}

void LogConnId(const char* qualified_name, uint64_t conn_id) {
  VLOG(1) << "TableHostConnSqlite::" << qualified_name << ", conn_id: " << conn_id;
}

// Insert and Update share every column bind but the times.
void BindColumns(SQLite::Statement* statement, const HostConnInfo& r) {
  // Each name bound here must occur in both SQL texts, or the bind throws. A column added to this
  // helper therefore has to be added to the INSERT and the UPDATE together.
  statement->bind("@id", Uint64Bind(r.id));
  statement->bind("@client_host_id", HostIdBind(r.client_host_id));
  statement->bind("@server_host_id", HostIdBind(r.server_host_id));
  statement->bind("@layer", r.layer);
  statement->bind("@qos", r.qos);
  statement->bind("@cipher_suite", r.cipher_suite);
}

}  // namespace

TableHostConnSqlite::TableHostConnSqlite(SQLite::Database* db) : db_(db) {
  CHECK(db_);
  // In SQLite an INTEGER PRIMARY KEY is the table's rowid, so id is unique and a lookup by id
  // needs no further index.
  db_->exec(
      "CREATE TABLE if not exists host_conn (id INTEGER not null PRIMARY KEY, "
      "client_host_id INTEGER, server_host_id INTEGER, layer INTEGER, qos "
      "INTEGER, cipher_suite TEXT, created INTEGER, updated INTEGER)");
}

TableHostConnSqlite::~TableHostConnSqlite() = default;

int32_t TableHostConnSqlite::Insert(const HostConnInfo& record) {
  VLOG(1) << "oxa::db::TableHostConnSqlite::Insert";
  return sqlite_try_catch_decorator(this, &TableHostConnSqlite::InsertImpl, record);
}

int32_t TableHostConnSqlite::Delete(uint64_t conn_id) {
  VLOG(1) << "oxa::db::TableHostConnSqlite::Delete";
  return sqlite_try_catch_decorator(this, &TableHostConnSqlite::DeleteImpl, conn_id);
}

int32_t TableHostConnSqlite::Update(const HostConnInfo& record) {
  VLOG(1) << "oxa::db::TableHostConnSqlite::Update";
  return sqlite_try_catch_decorator(this, &TableHostConnSqlite::UpdateImpl, record);
}

int32_t TableHostConnSqlite::Select(uint64_t conn_id, HostConnInfo* record) {
  VLOG(1) << "oxa::db::TableHostConnSqlite::Select";
  return sqlite_try_catch_decorator(this, &TableHostConnSqlite::SelectImpl,
                                    conn_id, record);
}

int32_t TableHostConnSqlite::InsertImpl(const HostConnInfo& record) {
  LogRecord("oxa::db::TableHostConnSqlite::InsertImpl", record);
  SQLite::Statement insert(
      *db_,
      "INSERT INTO host_conn (id, client_host_id, server_host_id, layer, qos, "
      "cipher_suite, created, updated) VALUES (@id, @client_host_id, "
      "@server_host_id, @layer, @qos, @cipher_suite, @created, @updated)");
  const int64_t now = DbNowSeconds();
  BindColumns(&insert, record);
  insert.bind("@created", now);
  insert.bind("@updated", now);
  // An id that is already stored makes this throw; the existing row is not replaced.
  insert.exec();
  return DB_ACCESS_SUCCEED;
}

int32_t TableHostConnSqlite::DeleteImpl(uint64_t conn_id) {
  LogConnId("oxa::db::TableHostConnSqlite::DeleteImpl", conn_id);
  // The statement names host_conn only; keys stored in host_conn_key under the same connection id
  // need a Delete on their own table.
  SQLite::Statement remove(*db_, "DELETE FROM host_conn WHERE id = @conn_id");
  remove.bind("@conn_id", Uint64Bind(conn_id));
  remove.exec();
  return DB_ACCESS_SUCCEED;
}

int32_t TableHostConnSqlite::UpdateImpl(const HostConnInfo& record) {
  LogRecord("oxa::db::TableHostConnSqlite::UpdateImpl", record);
  SQLite::Statement update(
      *db_,
      "UPDATE host_conn SET client_host_id = @client_host_id, server_host_id = "
      "@server_host_id, layer = @layer, qos = @qos, cipher_suite = "
      "@cipher_suite, updated = @updated WHERE id = @id");
  // Replaces every column but id and created, with zero and empty values too, unlike the update of
  // host_conn_key. Updating id 5 from a record where only qos = 3 is set stores layer 0 and an
  // empty cipher_suite, so the caller has to fill in the whole record first.
  BindColumns(&update, record);
  update.bind("@updated", DbNowSeconds());
  return update.exec() == 0 ? DB_ACCESS_NORECORD : DB_ACCESS_SUCCEED;
}

int32_t TableHostConnSqlite::SelectImpl(uint64_t conn_id, HostConnInfo* record) {
  LogConnId("oxa::db::TableHostConnSqlite::SelectImpl", conn_id);
  SQLite::Statement select(
      *db_,
      "SELECT id, client_host_id, server_host_id, layer, qos, cipher_suite "
      "FROM host_conn WHERE id = @id");
  // The id must be bound through the same Uint64Bind as in BindColumns, or the stored row would
  // not match; ColumnUint64 reads it back below.
  select.bind("@id", Uint64Bind(conn_id));
  if (!select.executeStep()) {
    VLOG(1) << "TableHostConnSqlite::"
            << "oxa::db::TableHostConnSqlite::SelectImpl"
            << ", no record with id: " << conn_id;
    return DB_ACCESS_NORECORD;
  }
  // Filled apart from the caller's record, so a column read that throws leaves *record as it was
  // instead of half replaced.
  HostConnInfo read;
  read.id = ColumnUint64(select.getColumn("id"));
  read.client_host_id = ColumnHostId(select.getColumn("client_host_id"));
  read.server_host_id = ColumnHostId(select.getColumn("server_host_id"));
  read.layer = select.getColumn("layer").getInt();
  read.qos = select.getColumn("qos").getInt();
  read.cipher_suite = ColumnText(select.getColumn("cipher_suite"));
  *record = std::move(read);
  return DB_ACCESS_SUCCEED;
}

}  // namespace oxa::db
