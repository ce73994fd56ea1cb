// Policy storage of DatabaseService: the rules of the installed policy set
// (policy_rule) and the set's id and version (policy_set).
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <exception>

#include "base/logging.h"
#include "device/db/database_service.h"
#include "device/db/db_log.h"
#include "device/db/sql_column.h"

namespace oxa {

using db::DB_ACCESS_FAILED;
using db::DB_ACCESS_SUCCEED;
using db::DbLogChannel;

namespace {

// OR IGNORE turns a constraint conflict, such as a duplicate key, into zero inserted rows instead
// of an exception. Both users of this text depend on that count: SavePolicyIntoDb follows it with
// an UPDATE, ReplacePolicySetInDb takes it as a failure.
constexpr char kInsertRule[] =
    "INSERT OR IGNORE INTO `policy_rule` (name, target_type, is_enabled, "
    "description, created, updated, params) VALUES (@name, @target_type, "
    "@is_enabled, @description,@created, @updated, @params)";

// Fills the seven parameters by name, so one function serves both the INSERT and the UPDATE text.
// A statement passed here must contain all seven names, because SQLiteCpp throws when a bound name
// is unknown.
void BindRule(SQLite::Statement* statement, const PolicyRuleRecord& r) {
  statement->bind("@name", r.name);
  statement->bind("@target_type", r.target_type);
  statement->bind("@is_enabled", static_cast<int32_t>(r.is_enabled ? 1 : 0));
  statement->bind("@description", r.description);
  statement->bind("@created", r.created);
  statement->bind("@updated", r.updated);
  statement->bind("@params", r.params);
}

// Writes the set id and version over the stored row (or inserts the first
// one) and returns the number of rows changed. Throws SQLite::Exception.
int WritePolicySet(SQLite::Database& database, int32_t set_id, int64_t version) {
  SQLite::Statement previous(database, "SELECT id FROM `policy_set`");
  bool have_row = false;
  int32_t previous_id = 0;
  // Stepping to the end finishes the SELECT before the same table is written. With several rows
  // the id of the last one read is kept.
  while (previous.executeStep()) {
    have_row = true;
    previous_id = previous.getColumn("id").getInt();
  }
  // A stored set id of 0 is updated too: inserting beside it would either
  // break the UNIQUE id or leave two rows.
  if (have_row) {
    // The old id selects the row because the id itself may change. With (3, 10) stored and (4, 11)
    // passed, the row WHERE id=3 becomes (4, 11) and the result is 1. SQLite counts matched rows,
    // so writing the same values again also gives 1.
    SQLite::Statement update(
        database, "UPDATE `policy_set` set id=@id, version=@version WHERE id=@previous_id");
    update.bind("@id", set_id);
    update.bind("@version", version);
    update.bind("@previous_id", previous_id);
    return update.exec();
  }
  SQLite::Statement insert(database,
                           "INSERT INTO `policy_set` (id, version) VALUES (@id, @version)");
  insert.bind("@id", set_id);
  insert.bind("@version", version);
  return insert.exec();
}

}  // namespace

// The returned pointer is never null. An unavailable database and an empty table both give an
// empty vector, and after an exception the vector holds the rows read before it, so the result
// alone does not tell a caller which case occurred.
std::shared_ptr<std::vector<PolicyRuleRecord>> DatabaseService::LoadPolicyFromDb() {
  auto records = std::make_shared<std::vector<PolicyRuleRecord>>();
  NamedAutoLock guard(lock_, __func__, __FILE__);
  // Tested under the lock and before db_ is dereferenced; the other methods here keep the same
  // order.
  if (!available()) return records;
  try {
    SQLite::Statement select(*db_, "select * from policy_rule");
    // Columns are fetched by name, so the column order behind "select *" does not matter.
    while (select.executeStep()) {
      PolicyRuleRecord r;
      r.name = db::ColumnText(select.getColumn("name"));
      VLOG(1) << "DatabaseService::LoadPolicyFromDb" << " name: " << r.name;
      r.params = db::ColumnText(select.getColumn("params"));
      r.description = db::ColumnText(select.getColumn("description"));
      r.updated = select.getColumn("updated").getInt64();
      r.created = select.getColumn("created").getInt64();
      r.is_enabled = select.getColumn("is_enabled").getInt() > 0;
      r.target_type = select.getColumn("target_type").getInt();
      records->push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    LOG(INFO) << "DatabaseService::LoadPolicyFromDb, error: exception=" << e.what();
  }
  return records;
}

// Inserts or updates one rule, keyed by its name. Other stored rules and the policy_set row stay
// as they are; ReplacePolicySetInDb is the way to change them together.
int32_t DatabaseService::SavePolicyIntoDb(const PolicyRuleRecord& record) {
  DB_CHANNEL_LOG(DbLogChannel::kDatabase, "DataService::SavePolicyIntoDb, begin");
  int32_t ret = DB_ACCESS_FAILED;
  {
    // The inner block ends the lock before the closing log line is written.
    NamedAutoLock guard(lock_, __func__, __FILE__);
    if (available()) {
      try {
        SQLite::Statement insert(*db_, kInsertRule);
        SQLite::Statement update(
            *db_,
            "UPDATE `policy_rule` SET name=@name, target_type=@target_type, "
            "is_enabled=@is_enabled, description=@description, created=@created, "
            "updated=@updated, params=@params                 WHERE name=@name");
        DB_CHANNEL_LOG(DbLogChannel::kDatabase,
                       "DataService::SavePolicyIntoDb insert or update");
        BindRule(&insert, record);
        // @name appears twice in the UPDATE, in SET and in WHERE, and one bind fills both places.
        BindRule(&update, record);
        DB_CHANNEL_LOG(DbLogChannel::kDatabase, "DataService::SavePolicyIntoDb bind sql params");
        // SQLiteCpp rolls back in the destructor unless commit() ran, so an exception or a zero
        // count below leaves the table unchanged.
        SQLite::Transaction transaction(*db_);
        // A new rule gives inserted=1, and the UPDATE then matches that same row, so updated=1.
        // For a name whose insert is ignored as a duplicate the counts are 0 and 1. The order
        // matters: with the UPDATE first, a new rule would be matched by nothing.
        const int inserted = insert.exec();
        const int updated = update.exec();
        DB_CHANNEL_LOG(DbLogChannel::kDatabase, "DataService::SavePolicyIntoDb returns: %d, %d",
                       inserted, updated);
        if (inserted > 0 || updated > 0) {
          // The result changes only after the commit returns, so a commit that throws is still
          // reported as failed.
          transaction.commit();
          ret = DB_ACCESS_SUCCEED;
        }
      } catch (const std::exception& e) {
        DB_CHANNEL_LOG(DbLogChannel::kDatabase, "exception: %s", e.what());
        ret = DB_ACCESS_FAILED;
      }
    }
  }
  DB_CHANNEL_LOG(DbLogChannel::kDatabase, "DataService::SavePolicyIntoDb, end ret=%d", ret);
  return ret;
}

// Both outputs keep the caller's values when the database is unavailable, the table is empty or
// the query throws before a row is read, so callers must initialise them. If there are several
// rows, the last one read wins.
void DatabaseService::LoadPolicyVersionFromDb(int32_t* set_id, int64_t* version) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  if (!available()) return;
  try {
    SQLite::Statement select(*db_, "select * from policy_set");
    while (select.executeStep()) {
      *set_id = select.getColumn("id").getInt();
      *version = select.getColumn("version").getInt64();
      VLOG(1) << "DatabaseService::LoadPolicyVersionFromDb" << "[s-" << *set_id
              << ":v-" << *version << "]";
    }
  } catch (const std::exception& e) {
    LOG(INFO) << "DatabaseService::LoadPolicyVersionFromDb, error: exception=" << e.what();
  }
}

int32_t DatabaseService::SavePolicyVersionIntoDb(int32_t set_id, int64_t version) {
  DB_CHANNEL_LOG(DbLogChannel::kDatabase, "DataService::SavePolicyVersionIntoDb, begin");
  VLOG(1) << "DatabaseService::SavePolicyVersionIntoDb" << "[s-" << set_id << ":v-"
          << version << "]";
  NamedAutoLock guard(lock_, __func__, __FILE__);
  if (!available()) return DB_ACCESS_FAILED;
  DB_CHANNEL_LOG(DbLogChannel::kDatabase,
                 "DataService::SavePolicyVersionIntoDb bind sql params");
  int32_t ret = DB_ACCESS_FAILED;
  try {
    // Covers both the read of the old id and the write that depends on it inside WritePolicySet.
    SQLite::Transaction transaction(*db_);
    if (WritePolicySet(*db_, set_id, version) > 0) {
      transaction.commit();
      DB_CHANNEL_LOG(DbLogChannel::kDatabase,
                     "DataService::SavePolicyVersionIntoDb, update policy_set: "
                     "[s-%d:v-%lld] successfully.",
                     set_id, static_cast<long long>(version));
      ret = DB_ACCESS_SUCCEED;
    }
    DB_CHANNEL_LOG(DbLogChannel::kDatabase,
                   "DataService::SavePolicyPolicyVersionIntoDb, end ret=%d", ret);
  } catch (const std::exception& e) {
    LOG(INFO) << "DatabaseService::SavePolicyVersionIntoDb, error: exception="
              << e.what();
    ret = DB_ACCESS_FAILED;
  }
  return ret;
}

// Deletes the stored rules, inserts the given ones and writes the set id and version in one
// transaction. An empty list is valid: it clears the rules and still stores the new id and
// version.
int32_t DatabaseService::ReplacePolicySetInDb(const std::vector<PolicyRuleRecord>& records,
                                              int32_t set_id, int64_t version) {
  DB_CHANNEL_LOG(DbLogChannel::kDatabase, "DatabaseService::ReplacePolicySetInDb, begin");
  NamedAutoLock guard(lock_, __func__, __FILE__);
  if (!available()) return DB_ACCESS_FAILED;
  int32_t ret = DB_ACCESS_FAILED;
  try {
    // Rules the service removed must not come back at the next resume: the
    // stored set is replaced as a whole, or not at all.
    SQLite::Transaction transaction(*db_);
    // Deleting first lets a rule that keeps its name be inserted again without a conflict. The
    // delete is part of the transaction, so a later failure brings the old rules back.
    db_->exec("DELETE FROM `policy_rule`");
    bool all_written = true;
    for (const PolicyRuleRecord& record : records) {
      // A new statement for each rule starts with no earlier bindings and needs no reset.
      SQLite::Statement insert(*db_, kInsertRule);
      BindRule(&insert, record);
      // An ignored insert counts 0 here, for instance when two records conflict on a unique
      // column. One such rule ends the loop, and the whole replacement is rolled back rather than
      // stored without it.
      if (insert.exec() != 1) {
        LOG(INFO) << "DatabaseService::ReplacePolicySetInDb, rule not inserted: "
                  << record.name;
        all_written = false;
        break;
      }
    }
    // Uses WritePolicySet and not SavePolicyVersionIntoDb, because SQLite refuses a second BEGIN
    // inside an open transaction. Exactly one changed row is required, so the rules are not
    // committed without their version.
    if (all_written && WritePolicySet(*db_, set_id, version) == 1) {
      transaction.commit();
      ret = DB_ACCESS_SUCCEED;
    }
  } catch (const std::exception& e) {
    LOG(INFO) << "DatabaseService::ReplacePolicySetInDb, error: exception=" << e.what();
    ret = DB_ACCESS_FAILED;
  }
  DB_CHANNEL_LOG(DbLogChannel::kDatabase, "DatabaseService::ReplacePolicySetInDb, end ret=%d",
                 ret);
  return ret;
}

}  // namespace oxa
