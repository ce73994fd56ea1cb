// The three keys of each transport connection, with their previous values
// (table host_conn_key). Key values are Base64 text here; the database
// service encodes and decodes them.
#ifndef DEVICE_DB_TABLE_HOST_CONN_KEY_SQLITE_H_
#define DEVICE_DB_TABLE_HOST_CONN_KEY_SQLITE_H_

#include <cstdint>
#include <string>

namespace SQLite {
class Database;
}

namespace oxa {

struct HostConnKeyInfo {
  uint64_t conn_id = 0;
  std::string key_name;
  std::string key_type;
  std::string key_value;           // current key, Base64
  std::string last_expired_value;  // previous key, Base64
  int64_t created = 0;
  int64_t updated = 0;
};

namespace db {

class TableHostConnKey {
 public:
  virtual ~TableHostConnKey() = default;
  virtual int32_t Insert(const HostConnKeyInfo& record) = 0;
  virtual int32_t Delete(uint64_t conn_id) = 0;
  virtual int32_t Delete(uint64_t conn_id, const std::string& key_name) = 0;
  virtual int32_t Update(const HostConnKeyInfo& record) = 0;
  virtual int32_t Select(uint64_t conn_id, HostConnKeyInfo* master,
                         HostConnKeyInfo* transport, HostConnKeyInfo* auth) = 0;
  virtual int32_t Select(uint64_t conn_id, const std::string& key_name,
                         HostConnKeyInfo* record) = 0;
};

class TableHostConnKeySqlite : public TableHostConnKey {
 public:
  // |db| stays owned and open by the creator. The CREATE statement throws.
  explicit TableHostConnKeySqlite(SQLite::Database* db);
  ~TableHostConnKeySqlite() override;

  // created = updated = now; the record's own times are not used.
  int32_t Insert(const HostConnKeyInfo& record) override;
  // All rows of the connection; 0 also when nothing matched.
  int32_t Delete(uint64_t conn_id) override;
  int32_t Delete(uint64_t conn_id, const std::string& key_name) override;
  // Sets only the non-empty texts of |record| and always the update time:
  // 0 when a row changed, -2 when none did, -1 on failure.
  int32_t Update(const HostConnKeyInfo& record) override;
  // Sorts the rows of the connection by key name into the three records; a
  // record without a row keeps its values. 0 also without rows.
  int32_t Select(uint64_t conn_id, HostConnKeyInfo* master,
                 HostConnKeyInfo* transport, HostConnKeyInfo* auth) override;
  // 0 found, -2 absent (|record| untouched), -1 on failure.
  int32_t Select(uint64_t conn_id, const std::string& key_name,
                 HostConnKeyInfo* record) override;

  // The UPDATE text that Update runs for |record|.
  static std::string BuildUpdateStatement(const HostConnKeyInfo& record);

 private:
  SQLite::Database* db_;
};

}  // namespace db
}  // namespace oxa

#endif  // DEVICE_DB_TABLE_HOST_CONN_KEY_SQLITE_H_
