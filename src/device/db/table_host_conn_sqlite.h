// One record per QUIC connection of the transport (table host_conn).
#ifndef DEVICE_DB_TABLE_HOST_CONN_SQLITE_H_
#define DEVICE_DB_TABLE_HOST_CONN_SQLITE_H_

#include <cstdint>
#include <string>

#include "device/db/table_base.h"

namespace SQLite {
class Database;
}

namespace oxa {

struct HostConnInfo {
  uint64_t id = 0;              // connection id
  uint32_t client_host_id = 0;
  uint32_t server_host_id = 0;  // 0 for a layer-one connection
  int32_t layer = 0;            // 1 layer one, 2 layer two
  int32_t qos = 0;
  std::string cipher_suite;
};

namespace db {

using HostConnTableBase =
    TableBase<int32_t(const HostConnInfo&), int32_t(uint64_t),
              int32_t(const HostConnInfo&), int32_t(uint64_t, HostConnInfo*)>;

class TableHostConnSqlite : public HostConnTableBase {
 public:
  // |db| stays owned and open by the creator. The CREATE statement throws.
  explicit TableHostConnSqlite(SQLite::Database* db);
  ~TableHostConnSqlite() override;

  int32_t Insert(const HostConnInfo& record) override;
  int32_t Delete(uint64_t conn_id) override;
  // 0 when a row changed, -2 when none did, -1 on failure.
  int32_t Update(const HostConnInfo& record) override;
  // 0 found, -2 absent (|record| untouched), -1 on failure.
  int32_t Select(uint64_t conn_id, HostConnInfo* record) override;

 private:
  int32_t InsertImpl(const HostConnInfo& record);
  int32_t DeleteImpl(uint64_t conn_id);
  int32_t UpdateImpl(const HostConnInfo& record);
  int32_t SelectImpl(uint64_t conn_id, HostConnInfo* record);

  SQLite::Database* db_;
};

}  // namespace db
}  // namespace oxa

#endif  // DEVICE_DB_TABLE_HOST_CONN_SQLITE_H_
