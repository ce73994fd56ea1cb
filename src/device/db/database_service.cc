/*
 * Keeps host settings, connection records and next hops in one encrypted SQLite file, through
 * table handlers that share a single connection. The constructor opens the file, checks for the
 * codec, sets the key, builds the handlers and creates the policy tables, in that order; a failure
 * on the way leaves the object without connection or handlers instead of throwing. The load and
 * save calls for hosts, connections and hops take lock_ and first check that the database is
 * there, because a failed ReplaceKey closes it for good. The version methods take no lock of their
 * own, and SaveHostInfo runs SaveDBVersion while holding it.
 */
#include "device/db/database_service.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <limits>

#include "base/file_util.h"
#include "base/logging.h"
#include "device/db/db_log.h"
#include "device/db/sqlcipher_codec.h"
#include "device/db/stored_setting_names.h"
#include "device/db/table_host_bootstrap_sqlite.h"
#include "device/db/table_host_config_sqlite.h"
#include "device/db/table_host_conn_key_sqlite.h"
#include "device/db/table_host_conn_sqlite.h"

namespace oxa {

using db::DB_ACCESS_FAILED;
using db::DB_ACCESS_NORECORD;
using db::DB_ACCESS_SUCCEED;
using db::DbLogChannel;

namespace {

constexpr char kOpenPrefix[] = "DatabaseService::DatabaseService::DatabaseService";

// Strict decimal: digits only, at most |max|.
bool ParseDecimal(const std::string& text, uint64_t max, uint64_t* value) {
  // from_chars takes no sign or leading space for an unsigned value, and stopping before the end
  // refuses "12x". A port of "70000" parses but is above the 65535 limit. On failure *value keeps
  // what it had.
  if (text.empty()) return false;
  uint64_t parsed = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, parsed);
  if (ec != std::errc() || ptr != end || parsed > max) return false;
  *value = parsed;
  return true;
}

// The leading decimal number of |text| (0 without one), clamped to int32 so
// that a huge stored version never wraps into a supported one.
int32_t LeadingNumber(const std::string& text) {
  // strtoll itself stops at the long long limits, so even a longer row of digits ends up clamped.
  // Cast directly, "4294967297" would become 1; here it gives 2147483647.
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > std::numeric_limits<int32_t>::max()) {
    return std::numeric_limits<int32_t>::max();
  }
  if (value < std::numeric_limits<int32_t>::min()) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(value);
}

}  // namespace

// Failure shows in the object's state, not in an exception: after an early return or ReleaseAll,
// db_ and the handlers are null. Callers learn of it through IsAvailable or from the failure
// results of later calls.
DatabaseService::DatabaseService(const std::string& file_name, const std::string& key)
    : file_name_(file_name), lock_(5) {
  VLOG(1) << kOpenPrefix << ", filename: " << file_name_;
  // SQLite would open a private temporary database for "", and keys would
  // land there.
  if (file_name_.empty()) {
    LOG(INFO) << kOpenPrefix << ", filename: " << file_name_
              << " empty file name, database not opened";
    return;
  }
  // Owner-only before SQLite opens it; a file that stays wider is logged and
  // still opened, as before.
  std::string mode_error;
  if (!base::PrepareOwnerOnlyFile(base::FilePath(file_name_), &mode_error))
    LOG(INFO) << kOpenPrefix << ", filename: " << file_name_ << " owner-only mode: " << mode_error;
  try {
    // Creates the file if it is absent. The 0 is the busy timeout, so a lock held by another
    // connection makes a statement fail at once instead of waiting.
    db_ = std::make_shared<SQLite::Database>(
        file_name_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 0, "");
    // A host process may have the plain SQLite loaded, whose symbols then win
    // over SQLCipher's: keying such a handle would store everything in the
    // clear. Only SQLCipher answers this pragma.
    bool has_codec = false;
    {
      // Finalised before any close: SQLite refuses to close a connection
      // with a live statement.
      SQLite::Statement cipher_version(*db_, "PRAGMA cipher_version");
      has_codec = cipher_version.executeStep();
    }
    if (!has_codec) {
      LOG(INFO) << kOpenPrefix << ", filename: " << file_name_
                << " no SQLCipher codec in this process, database not opened";
      ReleaseAll();
      return;
    }
    // The key must be set before anything else reads or writes the file's pages. SetKey takes
    // lock_ itself and closes nothing on failure, so the release is done here.
    if (SetKey(key) != DB_ACCESS_SUCCEED) {
      LOG(INFO) << kOpenPrefix << ", filename: " << file_name_ << " set key error";
      ReleaseAll();
      return;
    }
    // Built only now, since whatever the handlers run on this connection needs the key in force.
    // They get a plain pointer, and db_ must outlive them.
    next_hop_handler_ = std::make_shared<NextHopSqliteDB>(db_.get());
    conn_key_table_ = std::make_shared<db::TableHostConnKeySqlite>(db_.get());
    host_config_table_ = std::make_shared<db::TableHostConfigSqlite>(db_.get());
    host_conn_table_ = std::make_shared<db::TableHostConnSqlite>(db_.get());
    // The same class as the bootstrap table, pointed at another table name; the database version
    // row lives in it.
    property_table_ = std::make_shared<db::TableHostBootstrapSqlite>(
        db_.get(), db::kPropertyTableName);
    // A throw from here lands in the handlers below, which also drop the table objects just built.
    SetupOxaDbTables();
    VLOG(1) << kOpenPrefix << ", filename: " << file_name_ << " init ok";
  } catch (const SQLite::Exception& e) {
    // This clause has to stand before the one for std::exception, which is a base of
    // SQLite::Exception and would otherwise catch it without logging the SQLite codes.
    LOG(INFO) << kOpenPrefix << ", filename: " << file_name_
              << ", SQLite::Exception: " << e.what() << ", ret_code("
              << e.getErrorCode() << "), extended_ret_code("
              << e.getExtendedErrorCode() << ")";
    ReleaseAll();
  } catch (const std::exception& e) {
    LOG(INFO) << kOpenPrefix << ", filename: " << file_name_
              << ", error:" << e.what();
    ReleaseAll();
  }
}

// Takes no lock, so calls on other threads must have ended before the object is destroyed.
DatabaseService::~DatabaseService() {
  DB_CHANNEL_LOG(DbLogChannel::kDatabase, "DatabaseService::~DatabaseService()");
  ReleaseAll();
}

// Takes no lock: ReplaceKey calls it with lock_ held, the constructor and destructor without.
// Resetting an empty pointer does nothing, so a half-built object or a second call is fine.
void DatabaseService::ReleaseAll() {
  // The tables hold plain pointers to the connection: they go first.
  next_hop_handler_.reset();
  conn_key_table_.reset();
  host_config_table_.reset();
  host_conn_table_.reset();
  property_table_.reset();
  db_.reset();
}

// The answer can go stale as soon as the lock is dropped: a ReplaceKey that fails on another
// thread closes the database.
bool DatabaseService::IsAvailable() {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  return available();
}

// Works in two steps: hand the key to the codec, then run a statement that has to read the file
// with it. A failure leaves the connection open, unlike in ReplaceKey; closing is the caller's
// part.
int32_t DatabaseService::SetKey(const std::string& key) {
  static constexpr char kPrefix[] = "DatabaseService::DatabaseService::SetKey";
  VLOG(1) << kPrefix << ", begin";
  NamedAutoLock guard(lock_, __func__, __FILE__);
  if (!db_) return kSetKeyFailed;
  // SQLCipher takes an empty key as "no encryption".
  if (key.empty()) {
    LOG(INFO) << kPrefix << ", empty key refused";
    return kSetKeyFailed;
  }
  std::string error;
  // sqlite3_key does not test the key against the file, so a 0 here only means it was accepted.
  // The CREATE statement below is the real test, and in a new file it writes the first encrypted
  // pages.
  if (db::CodecSetKey(db_->getHandle(), key, &error) != 0) {
    LOG(INFO) << kPrefix << ", sqlite3_key error: " << error;
    return kSetKeyFailed;
  }
  // A wrong key for an existing file fails here: the schema cannot be read.
  if (!db::ExecOnHandle(db_->getHandle(),
                        "CREATE TABLE IF NOT EXISTS test_key (id int)", &error)) {
    LOG(INFO) << kPrefix << ", sqlite3_exec error: " << error;
    return kSetKeyFailed;
  }
  return DB_ACCESS_SUCCEED;
}

// Succeeds only when the rekey returned 0 and the new key is also proved on the file itself. Each
// failed step, an empty key included, falls through to ReleaseAll, so after kReplaceKeyFailed the
// object has no database and later calls fail.
int32_t DatabaseService::ReplaceKey(const std::string& new_key) {
  static constexpr char kPrefix[] = "DatabaseService::DatabaseService::ReplaceKey";
  VLOG(1) << kPrefix << ", begin";
  NamedAutoLock guard(lock_, __func__, __FILE__);
  if (!db_) return kReplaceKeyFailed;
  // Filled by the step that failed; the chain stops there, so the file is not probed after a
  // failed rekey.
  std::string error;
  if (new_key.empty()) {
    LOG(INFO) << kPrefix << ", empty key refused";
  } else if (db::CodecRekey(db_->getHandle(), new_key, &error) != 0) {
    LOG(INFO) << kPrefix << ", sqlite3_rekey error: " << error;
  } else if (!db::ProveKeyOnFile(db::MainFilePath(db_->getHandle()), new_key, &error)) {
    // sqlite3_rekey says 0 without re-keying while another connection reads
    // the file; the new key would then only be pending on this connection
    // and the next write would leave pages under two keys. Close without
    // writing: the file stays whole under the old key.
    LOG(INFO) << kPrefix << ", new key not in force on the file: " << error;
  } else {
    return DB_ACCESS_SUCCEED;
  }
  ReleaseAll();
  return kReplaceKeyFailed;
}

void DatabaseService::SetupOxaDbTables() {
  DB_CHANNEL_LOG(DbLogChannel::kDatabase, "DatabaseService::SetupOxaDbTables() begin.");
  // Both tables are created or neither: if an exec throws, the transaction's destructor rolls back
  // and the constructor's catch releases everything. On a file that has the tables the statements
  // change nothing, so a new column added here would not reach existing files.
  SQLite::Transaction transaction(*db_);
  db_->exec(
      "CREATE TABLE if not exists `policy_rule` (        `name` TEXT PRIMARY "
      "KEY,        `target_type` INTEGER,        `is_enabled` INTEGER,        "
      "`description` TEXT,        `created` INTEGER,        `updated` "
      "INTEGER,        `params` TEXT         )");
  db_->exec(
      "CREATE TABLE if not exists `policy_set` (        `id` INTEGER UNIQUE,  "
      "      `version` INTEGER         )");
  transaction.commit();
}

// True means the file is at the version this code works with, possibly after an upgrade made here.
// A newer file is refused and left as it is.
bool DatabaseService::CheckDatabaseVersion() {
  VLOG(1) << "DatabaseService::CheckDatabaseVersion" << ", begin";
  const int32_t version = LoadDBVersion();
  LOG(INFO) << "db_file_version: " << version
            << ", DEVICE_DATABASE_VERSION: " << DEVICE_DATABASE_VERSION;
  if (version == DEVICE_DATABASE_VERSION) {
    LOG(INFO) << "needn't update database file!";
    return true;
  }
  if (version < DEVICE_DATABASE_VERSION) {
    // A failed version read arrives here as -1, and UpgradeDatabase refuses it because it knows
    // only a start from 0.
    return UpgradeDatabase(version, DEVICE_DATABASE_VERSION);
  }
  LOG(INFO) << "db version is newer than software!";
  return false;
}

// Keeps "no version row" (0) apart from "could not read" (-1). Were both 0, a read error would
// start the upgrade and write a version row. Text without a leading number also counts as 0.
int32_t DatabaseService::LoadDBVersion() {
  LOG(INFO) << "DatabaseService::LoadDBVersion" << ", begin";
  std::string value;
  const int32_t ret = property_table_ ? property_table_->Select(kDatabaseVersionAttr, &value)
                                      : DB_ACCESS_FAILED;
  if (ret == DB_ACCESS_NORECORD) return 0;
  if (ret != DB_ACCESS_SUCCEED) {
    LOG(INFO) << "DatabaseService::LoadDBVersion" << ", operator db error!";
    return -1;
  }
  return LeadingNumber(value);
}

int32_t DatabaseService::SaveDBVersion(int32_t version) {
  LOG(INFO) << "DatabaseService::SaveDBVersion" << ", version: " << version;
  if (!property_table_) return DB_ACCESS_FAILED;
  const std::string text = std::to_string(version);
  // Update reports DB_ACCESS_NORECORD when the row does not exist yet, and only then is it
  // inserted; another error is returned as it is. The caller supplies the locking and, where
  // needed, the transaction.
  int32_t ret = property_table_->Update(kDatabaseVersionAttr, text);
  if (ret == DB_ACCESS_NORECORD) ret = property_table_->Insert(kDatabaseVersionAttr, text);
  return ret;
}

bool DatabaseService::UpgradeDatabase(int32_t from_version, int32_t to_version) {
  LOG(INFO) << "DatabaseService::UpgradeDatabase" << ", begin";
  // The one known step. If DEVICE_DATABASE_VERSION is raised to 2, both 0 to 2 and 1 to 2 end in
  // the refusal below until steps for them are added.
  if (from_version == 0 && to_version == 1) return UpgradeDatabaseFrom0To1();
  LOG(INFO) << "DatabaseService::UpgradeDatabase" << ", not support upgrade from "
            << from_version << " to " << to_version;
  return false;
}

bool DatabaseService::UpgradeDatabaseFrom0To1() {
  LOG(INFO) << "DatabaseService::UpgradeDatabaseFrom0To1" << ", begin";
  // Version 0 is a file without a version row; the schema is the same.
  return SaveDBVersion(1) == DB_ACCESS_SUCCEED;
}

// The caller must hold lock_ and have checked that the database is available, as the table pointer
// is used unchecked. Updating first keeps one row per host and name; a failure other than a
// missing row is passed on without an insert.
int32_t DatabaseService::WriteHostConfigLocked(uint32_t host_id, const std::string& name,
                                               const std::string& value) {
  int32_t ret = host_config_table_->Update(host_id, name, value);
  if (ret == DB_ACCESS_NORECORD) ret = host_config_table_->Insert(host_id, name, value);
  return ret;
}

// Writes the record as name and value rows. The first failing write sets ret, which skips the rest
// and the commit.
int32_t DatabaseService::SaveHostInfo(const HostInfo& h) {
  DB_CHANNEL_LOG(DbLogChannel::kDatabase, "DatabaseService::%s, begin",
                 "DatabaseService::SaveHostInfo");
  NamedAutoLock guard(lock_, __func__, __FILE__);
  if (!available()) return DB_ACCESS_FAILED;
  int32_t ret = DB_ACCESS_FAILED;
  try {
    // One transaction: a save that fails part way must not leave a record
    // mixed from two saves (a new count over old target rows, say).
    SQLite::Transaction transaction(*db_);
    const uint32_t id = h.host_id;
    ret = WriteHostConfigLocked(id, kL1CryptKeyAttr, h.l1_crypt_key);
    if (ret == 0) ret = WriteHostConfigLocked(id, kGatewayAddrAttr, h.gateway_addr);
    if (ret == 0) ret = WriteHostConfigLocked(id, kL2CryptKeyAttr, h.l2_crypt_key);
    if (ret == 0) {
      // The count decides how many target rows LoadHostInfo reads. Going from three targets to two
      // leaves the third row in the table, but a count of "2" keeps it from being read.
      ret = WriteHostConfigLocked(id, kL2TargetIdCountAttr,
                                  std::to_string(h.L2_target_host_list.size()));
    }
    if (ret == 0) ret = WriteHostConfigLocked(id, kStunServerHostAttr, h.stun_server_host);
    if (ret == 0) {
      ret = WriteHostConfigLocked(id, kStunServerPortAttr,
                                  std::to_string(h.stun_server_port));
    }
    for (size_t i = 0; ret == 0 && i < h.L2_target_host_list.size(); ++i) {
      ret = WriteHostConfigLocked(id, L2TargetIdAttr(i),
                                  std::to_string(h.L2_target_host_list[i].host_id));
    }
    // In the same transaction, so a stored host record and its version row appear together and the
    // file no longer reads as version 0.
    if (ret == 0) ret = SaveDBVersion(1);
    // Without the commit, the transaction's destructor rolls back the rows written so far.
    if (ret == 0) transaction.commit();
  } catch (const std::exception& e) {
    LOG(INFO) << "DatabaseService::SaveHostInfo" << ", transaction error: " << e.what();
    // Needed because ret is still 0 when commit itself throws, and the save would be reported as
    // done.
    ret = DB_ACCESS_FAILED;
  }
  if (ret != DB_ACCESS_SUCCEED) {
    LOG(INFO) << "DatabaseService::SaveHostInfo" << ": db access error";
  }
  return ret;
}

// Builds the result in a copy and hands it over only at the end, so on failure the caller's record
// is unchanged. The two keys, the gateway address and the target count are required; if one is
// missing, DB_ACCESS_NORECORD is returned.
int32_t DatabaseService::LoadHostInfo(uint32_t host_id, HostInfo* host_info) {
  DB_CHANNEL_LOG(DbLogChannel::kDatabase, "DatabaseService::%s, begin",
                 "DatabaseService::LoadHostInfo");
  NamedAutoLock guard(lock_, __func__, __FILE__);
  if (!available()) return DB_ACCESS_FAILED;
  // Starts from the caller's record, so fields without a row, such as an absent STUN host, keep
  // the values passed in.
  HostInfo h = *host_info;
  h.host_id = host_id;
  std::string count_text;
  int32_t ret = host_config_table_->Select(host_id, kL1CryptKeyAttr, &h.l1_crypt_key);
  if (ret == 0) ret = host_config_table_->Select(host_id, kL2CryptKeyAttr, &h.l2_crypt_key);
  if (ret == 0) ret = host_config_table_->Select(host_id, kGatewayAddrAttr, &h.gateway_addr);
  if (ret == 0) ret = host_config_table_->Select(host_id, kL2TargetIdCountAttr, &count_text);
  uint64_t count = 0;
  if (ret == 0 && !ParseDecimal(count_text, std::numeric_limits<uint32_t>::max(), &count)) {
    ret = DB_ACCESS_FAILED;
  }
  // The STUN rows are optional: an absent one leaves its field as given.
  std::string stun_host;
  if (ret == 0) {
    // Kept apart from ret, because a missing row must not stop the load; only other errors are
    // copied into ret.
    const int32_t stun = host_config_table_->Select(host_id, kStunServerHostAttr, &stun_host);
    if (stun == 0) {
      h.stun_server_host = stun_host;
    } else if (stun == DB_ACCESS_NORECORD) {
      LOG(INFO) << "warning: no " << kStunServerHostAttr << " of host_id(" << host_id
                << ") in db";
    } else {
      ret = stun;
    }
  }
  std::string port_text;
  if (ret == 0) {
    const int32_t stun = host_config_table_->Select(host_id, kStunServerPortAttr, &port_text);
    uint64_t port = 0;
    if (stun == 0) {
      // A port row that exists but does not parse, or is above 65535, fails the whole load rather
      // than counting as absent.
      if (ParseDecimal(port_text, std::numeric_limits<uint16_t>::max(), &port)) {
        h.stun_server_port = static_cast<uint16_t>(port);
      } else {
        ret = DB_ACCESS_FAILED;
      }
    } else if (stun == DB_ACCESS_NORECORD) {
      LOG(INFO) << "warning: no " << kStunServerPortAttr << " of host_id(" << host_id
                << ") in db";
    } else {
      ret = stun;
    }
  }
  // The copy still holds the caller's targets, and the loop below appends.
  h.L2_target_host_list.clear();
  // Stops at the first row that is missing or malformed: with a count of 3 and rows for 0 and 1
  // only, the load returns DB_ACCESS_NORECORD instead of a short list. An oversized count ends the
  // same way.
  for (uint64_t i = 0; ret == 0 && i < count; ++i) {
    std::string target_text;
    ret = host_config_table_->Select(host_id, L2TargetIdAttr(i), &target_text);
    uint64_t target = 0;
    if (ret == 0 &&
        !ParseDecimal(target_text, std::numeric_limits<uint32_t>::max(), &target)) {
      ret = DB_ACCESS_FAILED;
    }
    // Only the id is stored for a target, so the entry's string is left empty.
    if (ret == 0) h.L2_target_host_list.push_back({std::string(), static_cast<uint32_t>(target)});
  }
  if (ret != DB_ACCESS_SUCCEED) {
    LOG(INFO) << "DatabaseService::LoadHostInfo" << ": db access error";
    return ret;
  }
  *host_info = std::move(h);
  return DB_ACCESS_SUCCEED;
}

// A missing row comes back as DB_ACCESS_NORECORD, distinct from the DB_ACCESS_FAILED of an
// unavailable database.
int32_t DatabaseService::LoadHostConfig(uint32_t host_id, const std::string& attr_name,
                                        std::string* attr_value) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  if (!available()) return DB_ACCESS_FAILED;
  return host_config_table_->Select(host_id, attr_name, attr_value);
}

// Needs no transaction, since it changes a single row. The lock keeps another call on this object
// from coming between the update and the insert.
int32_t DatabaseService::SaveHostConfig(uint32_t host_id, const std::string& attr_name,
                                        const std::string& attr_value) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  if (!available()) return DB_ACCESS_FAILED;
  return WriteHostConfigLocked(host_id, attr_name, attr_value);
}

int32_t DatabaseService::SaveLayerTwoConnInfo(uint64_t connection_id,
                                              uint32_t client_host_id,
                                              uint32_t server_host_id,
                                              const std::string& cipher_suite) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  if (!available()) return DB_ACCESS_FAILED;
  // Filled by position, so the order must follow HostConnInfo's members. SaveLayerOneConnInfo
  // stores 1 where this has 2, and 0 for the server host id.
  HostConnInfo record{connection_id, client_host_id, server_host_id, 2, 0, cipher_suite};
  int32_t ret = host_conn_table_->Update(record);
  if (ret == DB_ACCESS_NORECORD) ret = host_conn_table_->Insert(record);
  return ret;
}

// Saving the same connection again updates its record; the insert runs only when the update found
// none.
int32_t DatabaseService::SaveLayerOneConnInfo(uint64_t connection_id,
                                              uint32_t client_host_id,
                                              const std::string& cipher_suite) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  if (!available()) return DB_ACCESS_FAILED;
  HostConnInfo record{connection_id, client_host_id, 0, 1, 0, cipher_suite};
  int32_t ret = host_conn_table_->Update(record);
  if (ret == DB_ACCESS_NORECORD) ret = host_conn_table_->Insert(record);
  return ret;
}

// The hop methods test the handler pointer itself; it is null when the constructor failed or
// ReplaceKey has closed the database.
int32_t DatabaseService::GetNextHopInfo(uint64_t connection_id, NextHopInfo* info) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  if (!next_hop_handler_) {
    LOG(INFO) << "DatabaseService::GetNextHopInfo, error: next_hop_handler_ is nullptr";
    return DB_ACCESS_FAILED;
  }
  return next_hop_handler_->GetNextHopInfo(connection_id, info);
}

// False covers both a closed database and a failed write; only the log line tells the first case.
bool DatabaseService::SaveNextSendHopInfo(uint64_t connection_id, uint64_t next_send_hop) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  if (!next_hop_handler_) {
    LOG(INFO) << "DatabaseService::SaveNextSendHopInfo, error: next_hop_handler_ is nullptr";
    return false;
  }
  return next_hop_handler_->SaveNextSendHop(connection_id, next_send_hop);
}

bool DatabaseService::SaveNextRecvHopInfo(uint64_t connection_id, uint64_t next_recv_hop) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  if (!next_hop_handler_) {
    LOG(INFO) << "DatabaseService::SaveNextRecvHopInfo, error: next_hop_handler_ is nullptr";
    return false;
  }
  return next_hop_handler_->SaveNextRecvHop(connection_id, next_recv_hop);
}

// Reports through the DB_ACCESS codes, like GetNextHopInfo, while the two hop saves return bool; a
// caller must not test both kinds alike, as success is 0 here.
int32_t DatabaseService::DeleteNextHopInfo(uint64_t connection_id) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  if (!next_hop_handler_) {
    LOG(INFO) << "DatabaseService::DeleteNextHopInfo, error: next_hop_handler_ is nullptr";
    return DB_ACCESS_FAILED;
  }
  return next_hop_handler_->DeleteNextHopInfo(connection_id);
}

}  // namespace oxa
