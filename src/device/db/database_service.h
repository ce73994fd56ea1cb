// The encrypted main database of one host name: opens the file under its key,
// proves the key, builds the tables and offers typed operations over them.
// Every operation that touches the tables or the key is serialised by one
// non-recursive lock. An instance that failed to open (or lost its file to a
// failed re-key) stays unavailable: every operation then returns -1 (false,
// an empty list) and touches nothing.
#ifndef DEVICE_DB_DATABASE_SERVICE_H_
#define DEVICE_DB_DATABASE_SERVICE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/named_lock.h"
#include "device/db/database_service_if.h"
#include "device/db/host_info.h"
#include "device/db/policy_rule_record.h"
#include "device/db/table_base.h"

namespace SQLite {
class Database;
}

namespace oxa {

namespace db {
class TableHostBootstrapSqlite;
class TableHostConfigSqlite;
class TableHostConnKeySqlite;
class TableHostConnSqlite;
struct KeyStoreStep;
}  // namespace db

inline constexpr int32_t DEVICE_DATABASE_VERSION = 1;

// SetKey's and ReplaceKey's failure results.
inline constexpr int32_t kSetKeyFailed = -5;
inline constexpr int32_t kReplaceKeyFailed = -4;

class DatabaseService : public DatabaseServiceIf {
 public:
  // Opens |file_name| (created when missing) under |key|. An empty file name
  // or key, a missing codec, a wrong key or a failed table set-up leaves the
  // service unavailable with one info line.
  DatabaseService(const std::string& file_name, const std::string& key);
  ~DatabaseService() override;
  DatabaseService(const DatabaseService&) = delete;
  DatabaseService& operator=(const DatabaseService&) = delete;

  // DatabaseServiceIf.
  int32_t GetNextHopInfo(uint64_t connection_id, NextHopInfo* info) override;
  bool SaveNextSendHopInfo(uint64_t connection_id, uint64_t next_send_hop) override;
  bool SaveNextRecvHopInfo(uint64_t connection_id, uint64_t next_recv_hop) override;
  int32_t DeleteNextHopInfo(uint64_t connection_id) override;
  int32_t LoadAllKey(uint64_t connection_id, std::string* master_key,
                     std::string* transport_key, std::string* old_transport_key,
                     int64_t* transport_update_time, std::string* auth_key,
                     std::string* old_auth_key) override;
  int32_t SaveMasterKey(uint64_t connection_id, const std::string& key) override;
  int32_t LoadMasterKey(uint64_t connection_id, std::string* key) override;
  int32_t LoadMasterKeyCreateTime(uint64_t connection_id, uint64_t unused,
                                  int64_t* create_time) override;
  int32_t LoadTransportKey(uint64_t connection_id, std::string* key,
                           std::string* old_key, int64_t* update_time) override;
  int32_t LoadTransportKey(uint64_t connection_id, std::string* key) override;
  int32_t SaveTransportKey(uint64_t connection_id, const std::string& key) override;
  int32_t SaveAllKey(uint64_t connection_id, const std::string& transport_key,
                     const std::string& auth_key) override;
  int32_t SaveCurrentKey(uint64_t connection_id, const std::string& transport_key,
                         const std::string& auth_key) override;
  int32_t SaveOldKey(uint64_t connection_id, const std::string& old_transport_key,
                     const std::string& old_auth_key) override;
  int32_t SaveAuthKey(uint64_t connection_id, const std::string& key) override;
  int32_t LoadAuthKey(uint64_t connection_id, std::string* key,
                      std::string* old_key) override;
  int32_t LoadAuthKey(uint64_t connection_id, std::string* key) override;
  int32_t LoadOldTransportKey(uint64_t connection_id, std::string* old_key) override;
  int32_t LoadOldAuthKey(uint64_t connection_id, std::string* old_key) override;
  int32_t LoadTransportKeyUpdateTime(uint64_t connection_id,
                                     int64_t* update_time) override;
  int32_t SaveLayerTwoConnInfo(uint64_t connection_id, uint32_t client_host_id,
                               uint32_t server_host_id,
                               const std::string& cipher_suite) override;
  int32_t SaveLayerOneConnInfo(uint64_t connection_id, uint32_t client_host_id,
                               const std::string& cipher_suite) override;
  bool IsAvailable() override;
  int32_t DeleteHostConnKey(uint64_t connection_id) override;

  // Keys the connection and proves the key: 0, or -5 (an empty key is
  // refused without reaching the codec: it would mean no encryption).
  int32_t SetKey(const std::string& key);
  // Re-keys the file and proves the new key from a second read-only
  // connection: 0, or -4. After -4 the service is unavailable and the file
  // stays whole under the old key. An empty key gives -4 without re-keying.
  int32_t ReplaceKey(const std::string& new_key);

  // Creates policy_rule and policy_set; throws SQLite::Exception.
  void SetupOxaDbTables();

  // These take no lock: the endpoint's thread runs them during open and
  // resume, and SaveHostInfo runs SaveDBVersion under its own guard.
  bool CheckDatabaseVersion();
  // The stored version; 0 without a row or without a leading number, -1 on
  // failure.
  int32_t LoadDBVersion();
  int32_t SaveDBVersion(int32_t version);
  bool UpgradeDatabase(int32_t from_version, int32_t to_version);
  bool UpgradeDatabaseFrom0To1();

  // 0, -2 or -1; |host_info| changes only on success.
  int32_t LoadHostInfo(uint32_t host_id, HostInfo* host_info);
  // All attributes in one transaction: a failed save leaves the earlier
  // record as it was and returns the failing step's result.
  int32_t SaveHostInfo(const HostInfo& host_info);
  int32_t LoadHostConfig(uint32_t host_id, const std::string& attr_name,
                         std::string* attr_value);
  int32_t SaveHostConfig(uint32_t host_id, const std::string& attr_name,
                         const std::string& attr_value);

  // Never null.
  std::shared_ptr<std::vector<PolicyRuleRecord>> LoadPolicyFromDb();
  int32_t SavePolicyIntoDb(const PolicyRuleRecord& record);
  // Leaves both outputs alone when the table is empty.
  void LoadPolicyVersionFromDb(int32_t* set_id, int64_t* version);
  int32_t SavePolicyVersionIntoDb(int32_t set_id, int64_t version);
  // Replaces the whole stored set (rules, id and version) in one
  // transaction: 0, or -1 with both tables as they were. An empty list is a
  // valid set.
  int32_t ReplacePolicySetInDb(const std::vector<PolicyRuleRecord>& records,
                               int32_t set_id, int64_t version);

 private:
  // Drops the tables, then the connection. Caller holds the lock or is the
  // constructor.
  void ReleaseAll();
  bool available() const { return db_ != nullptr; }

  // Steps run under a guard the caller already holds.
  int32_t WriteHostConfigLocked(uint32_t host_id, const std::string& name,
                                const std::string& value);
  int32_t StoreCurrentKeyLocked(const char* operation, uint64_t connection_id,
                                const char* key_name, const std::string& key);
  int32_t StoreOldKeyLocked(const char* operation, uint64_t connection_id,
                            const char* key_name, const std::string& key);
  int32_t RunKeyGroupLocked(const char* operation, uint64_t connection_id,
                            const std::vector<db::KeyStoreStep>& steps);
  int32_t LoadKeyRowLocked(uint64_t connection_id, const char* key_name,
                           std::string* key, std::string* old_key,
                           int64_t* created, int64_t* updated);
  int32_t SavePolicyVersionLocked(int32_t set_id, int64_t version);

  const std::string file_name_;
  // Declared before the lock and the tables: the tables hold plain pointers
  // to it, so it goes last.
  std::shared_ptr<SQLite::Database> db_;
  NamedLock lock_;
  std::shared_ptr<NextHopSqliteDB> next_hop_handler_;
  std::shared_ptr<db::TableHostConnKeySqlite> conn_key_table_;
  std::shared_ptr<db::TableHostConfigSqlite> host_config_table_;
  std::shared_ptr<db::TableHostConnSqlite> host_conn_table_;
  std::shared_ptr<db::TableHostBootstrapSqlite> property_table_;
};

}  // namespace oxa

#endif  // DEVICE_DB_DATABASE_SERVICE_H_
