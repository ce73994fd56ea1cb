// Named text attributes per host id (table host_config of the main database).
#ifndef DEVICE_DB_TABLE_HOST_CONFIG_SQLITE_H_
#define DEVICE_DB_TABLE_HOST_CONFIG_SQLITE_H_

#include <cstdint>
#include <string>

#include "device/db/table_base.h"

namespace SQLite {
class Database;
}

namespace oxa::db {

using HostConfigTableBase =
    TableBase<int32_t(uint32_t, const std::string&, const std::string&),
              int32_t(uint32_t, const std::string&),
              int32_t(uint32_t, const std::string&, const std::string&),
              int32_t(uint32_t, const std::string&, std::string*)>;

class TableHostConfigSqlite : public HostConfigTableBase {
 public:
  // |db| stays owned and open by the creator. The CREATE statement throws.
  explicit TableHostConfigSqlite(SQLite::Database* db);
  ~TableHostConfigSqlite() override;

  int32_t Insert(uint32_t host_id, const std::string& name,
                 const std::string& value) override;
  int32_t Delete(uint32_t host_id, const std::string& name) override;
  // 0 when a row changed, -2 when none did, -1 on failure.
  int32_t Update(uint32_t host_id, const std::string& name,
                 const std::string& value) override;
  // 0 found, -2 absent (|value| untouched), -1 on failure.
  int32_t Select(uint32_t host_id, const std::string& name,
                 std::string* value) override;

 private:
  int32_t InsertImpl(uint32_t host_id, const std::string& name,
                     const std::string& value);
  int32_t DeleteImpl(uint32_t host_id, const std::string& name);
  int32_t UpdateImpl(uint32_t host_id, const std::string& name,
                     const std::string& value);
  int32_t SelectImpl(uint32_t host_id, const std::string& name,
                     std::string* value);

  SQLite::Database* db_;
};

}  // namespace oxa::db

#endif  // DEVICE_DB_TABLE_HOST_CONFIG_SQLITE_H_
