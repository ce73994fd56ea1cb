/*
 * Stores one next_hop row per connection id and offers insert, read, update and delete on it, each
 * with a statement prepared for that call. The constructor creates the table, so the other methods
 * can rely on it. SaveHop builds on them: it reads the row, then inserts a new one or updates the
 * one it found. Database exceptions in the four basic methods end as -1 and a verbose line. The
 * class takes no lock and opens no transaction of its own.
 */
#include "device/db/next_hop_sqlite_db.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <exception>

#include "base/logging.h"
#include "device/db/db_log.h"
#include "device/db/sql_column.h"
#include "device/db/table_base.h"

namespace oxa {

using db::DbLogChannel;

namespace {

// INTEGER PRIMARY KEY makes connection_id the rowid, which keeps it unique and makes lookups by it
// direct. "if not exists" lets this run on each open, but it also means that editing the text does
// not change a table already on disk. The reserve columns and raw are left NULL by the insert
// below.
constexpr const char* kCreateStatements[] = {
    "CREATE TABLE if not exists `next_hop` (        `connection_id`\tINTEGER "
    "PRIMARY KEY,        `next_send_hop`\tINTEGER,        "
    "`next_recv_hop`\tINTEGER,        `reserve1`\tNUMERIC,        "
    "`reserve2`\tNUMERIC,        `reserve3`\tNUMERIC,        "
    "`reserve4`\tNUMERIC,        `reserve5`\tNUMERIC,        `raw`\tBLOB        "
    ")",
};

}  // namespace

NextHopSqliteDB::NextHopSqliteDB(SQLite::Database* db) : db_(db) {
  CHECK(db_);
  // There is no try block here, so a failed CREATE leaves the constructor as an exception and no
  // object exists without its table.
  for (const char* statement : kCreateStatements) db_->exec(statement);
}

NextHopSqliteDB::~NextHopSqliteDB() = default;

int32_t NextHopSqliteDB::AddNextHopInfo(const NextHopInfo& record) {
  DB_CHANNEL_LOG(DbLogChannel::kNextHop, "NextHopSqliteDB:: AddNextHopInfo, begin");
  int32_t ret = db::DB_ACCESS_FAILED;
  try {
    // A plain INSERT, without OR REPLACE: an existing connection id raises a constraint exception,
    // which ends as -1 below, and the stored hops stay as they were.
    SQLite::Statement insert(
        *db_,
        "INSERT INTO `next_hop` (  connection_id, next_send_hop, next_recv_hop "
        ")                                                   VALUES "
        "(@connection_id, @next_send_hop, @next_recv_hop)");
    // SQLite integers are signed, so the bit pattern is stored: 18446744073709551615 is written as
    // -1, and ColumnUint64 turns it back on reading. Lookups must bind the id in the same way or
    // large ids would not match.
    insert.bind("@connection_id", db::Uint64Bind(record.connection_id));
    insert.bind("@next_send_hop", db::Uint64Bind(record.next_send_hop));
    insert.bind("@next_recv_hop", db::Uint64Bind(record.next_recv_hop));
    if (insert.exec() == 0) return db::DB_ACCESS_FAILED;
    DB_CHANNEL_LOG(DbLogChannel::kNextHop,
                   "NextHopSqliteDB:: AddNextHopInfo, add information successfully");
    ret = db::DB_ACCESS_SUCCEED;
  } catch (const std::exception& e) {
    // Failures go to the verbose log, not the channel, so they can be seen while the channel is
    // off.
    VLOG(1) << "NextHopSqliteDB::AddNextHopInfo, failed to add next hop, "
               "connection_id="
            << record.connection_id << ", exception=" << e.what();
  }
  DB_CHANNEL_LOG(DbLogChannel::kNextHop, "NextHopSqliteDB:: AddNextHopInfo, end ret=%d",
                 ret);
  return ret;
}

int32_t NextHopSqliteDB::GetNextHopInfo(uint64_t connection_id,
                                        NextHopInfo* record) {
  DB_CHANNEL_LOG(DbLogChannel::kNextHop, "NextHopSqliteDB::GetNextHopInfo, begin");
  int32_t ret = db::DB_ACCESS_FAILED;
  try {
    SQLite::Statement select(
        *db_, "SELECT * FROM next_hop WHERE connection_id == @connection_id");
    select.bind("@connection_id", db::Uint64Bind(connection_id));
    // One step is enough, as the primary key allows at most one row. The output is written only
    // after a row is found.
    if (select.executeStep()) {
      record->connection_id = db::ColumnUint64(select.getColumn("connection_id"));
      record->next_send_hop = db::ColumnUint64(select.getColumn("next_send_hop"));
      record->next_recv_hop = db::ColumnUint64(select.getColumn("next_recv_hop"));
      DB_CHANNEL_LOG(DbLogChannel::kNextHop,
                     "NextHopSqliteDB::GetNextHopInfo, get connection information "
                     "from next_hop successfully");
      ret = db::DB_ACCESS_SUCCEED;
    }
  } catch (const std::exception& e) {
    VLOG(1) << "NextHopSqliteDB::GetNextHopInfo, failed to get next hop, "
               "connection_id="
            << connection_id << ", exception=" << e.what();
  }
  DB_CHANNEL_LOG(DbLogChannel::kNextHop, "NextHopSqliteDB::GetNextHopInfo, end ret=%d",
                 ret);
  return ret;
}

int32_t NextHopSqliteDB::UpdateNextHopInfo(const NextHopInfo& record) {
  DB_CHANNEL_LOG(DbLogChannel::kNextHop, "NextHopSqliteDB::UpdateNextHopInfo, begin");
  int32_t ret = db::DB_ACCESS_FAILED;
  try {
    // Writes both hops at once, so a caller that wants to change one must pass the current value
    // of the other, as SaveHop does.
    SQLite::Statement update(
        *db_,
        "UPDATE next_hop SET                                    next_send_hop = "
        "@next_send_hop,                                    next_recv_hop = "
        "@next_recv_hop                                    WHERE connection_id "
        "= @connection_id");
    update.bind("@next_send_hop", db::Uint64Bind(record.next_send_hop));
    update.bind("@next_recv_hop", db::Uint64Bind(record.next_recv_hop));
    update.bind("@connection_id", db::Uint64Bind(record.connection_id));
    int changed = update.exec();
    // The row count decides only whether this line is logged. It needs both the channel switch and
    // verbose level 1.
    if (changed > 0 && db::DbChannelEnabled(DbLogChannel::kNextHop)) {
      VLOG(1) << "NextHopSqliteDB::UpdateNextHopInfo, update connection_id "
              << record.connection_id << " information successfully";
    }
    // Success means that the statement ran, not that a row changed. Callers that need the row to
    // exist must read it first.
    ret = db::DB_ACCESS_SUCCEED;
  } catch (const std::exception& e) {
    VLOG(1) << "NextHopSqliteDB::UpdateNextHopInfo, faild to update next hop, "
               "connection_id="
            << record.connection_id << ", exception = " << e.what();
  }
  DB_CHANNEL_LOG(DbLogChannel::kNextHop,
                 "NextHopSqliteDB::UpdateNextHopInfo, end ret=%d", ret);
  return ret;
}

int32_t NextHopSqliteDB::DeleteNextHopInfo(uint64_t connection_id) {
  DB_CHANNEL_LOG(DbLogChannel::kNextHop, "NextHopSqliteDB::DeleteNextHopInfo, begin");
  int32_t ret = db::DB_ACCESS_FAILED;
  try {
    SQLite::Statement remove(
        *db_, "DELETE FROM next_hop WHERE connection_id == @connection_id");
    remove.bind("@connection_id", db::Uint64Bind(connection_id));
    // The row count is dropped, so deleting an absent id succeeds and a repeated delete does no
    // harm.
    remove.exec();
    ret = db::DB_ACCESS_SUCCEED;
  } catch (const std::exception& e) {
    VLOG(1) << "NextHopSqliteDB::DeleteNextHopInfo, failed to delete next hop, "
               "connection_id="
            << connection_id << ", exception=" << e.what();
  }
  DB_CHANNEL_LOG(DbLogChannel::kNextHop,
                 "NextHopSqliteDB::DeleteNextHopInfo, end ret=%d", ret);
  return ret;
}

bool NextHopSqliteDB::SaveNextSendHop(uint64_t connection_id, uint64_t hop) {
  return SaveHop(connection_id, hop, /*send=*/true);
}

bool NextHopSqliteDB::SaveNextRecvHop(uint64_t connection_id, uint64_t hop) {
  return SaveHop(connection_id, hop, /*send=*/false);
}

// Sets one hop and preserves the other. On an empty table, a receive save of 40 for connection 7
// inserts (7, 0, 40); a send save of 12 then reads that row and updates it to (7, 12, 40).
bool NextHopSqliteDB::SaveHop(uint64_t connection_id, uint64_t hop, bool send) {
  const char* column = send ? " next_send_hop:" : " next_recv_hop:";
  NextHopInfo record;
  // A missing row and a failed read look the same here, and both lead to the insert. If the row
  // does exist, the primary key refuses the insert, so the other hop is not overwritten with 0 and
  // the save returns false.
  if (GetNextHopInfo(connection_id, &record) != db::DB_ACCESS_SUCCEED) {
    record = NextHopInfo{connection_id, send ? hop : 0, send ? 0 : hop};
    if (AddNextHopInfo(record) == db::DB_ACCESS_SUCCEED) {
      VLOG(1) << "AddNextHopInfo succeeded. connection id:" << connection_id
              << " next_send_hop:" << record.next_send_hop
              << " next_recv_hop:" << record.next_recv_hop;
      return true;
    }
    VLOG(1) << "AddNextHopInfo failed. connection id:" << connection_id << column
            << hop;
    return false;
  }
  // Logged before the assignment below replaces the previous value.
  VLOG(1) << "Database: connection id:" << connection_id
          << (send ? " privious next_send_hop:" : " privious next_recv_hop:")
          << (send ? record.next_send_hop : record.next_recv_hop);
  (send ? record.next_send_hop : record.next_recv_hop) = hop;
  // The record still carries the other hop as read above, so writing both columns leaves that one
  // unchanged.
  if (UpdateNextHopInfo(record) == db::DB_ACCESS_SUCCEED) {
    VLOG(1) << "UpdateNextHopInfo succeeded. connection id:" << connection_id
            << " next_send_hop:" << record.next_send_hop
            << " next_recv_hop:" << record.next_recv_hop;
    return true;
  }
  VLOG(1) << "UpdateNextHopInfo failed. connection id:" << connection_id << column
          << hop;
  return false;
}

}  // namespace oxa
