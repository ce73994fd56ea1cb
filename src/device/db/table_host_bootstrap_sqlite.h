// A name/value attribute table whose name is fixed by its owner:
// "host_bootstrap" in the bootstrap database, "property" in the main one.
#ifndef DEVICE_DB_TABLE_HOST_BOOTSTRAP_SQLITE_H_
#define DEVICE_DB_TABLE_HOST_BOOTSTRAP_SQLITE_H_

#include <cstdint>
#include <string>

#include "device/db/table_base.h"

namespace SQLite {
class Database;
}

namespace oxa::db {

inline constexpr char kHostBootstrapTableName[] = "host_bootstrap";
inline constexpr char kPropertyTableName[] = "property";

using AttributeTableBase =
    TableBase<int32_t(const std::string&, const std::string&),
              int32_t(const std::string&),
              int32_t(const std::string&, const std::string&),
              int32_t(const std::string&, std::string*)>;

class TableHostBootstrapSqlite : public AttributeTableBase {
 public:
  // |db| stays owned and open by the creator for the table's life.
  // |table_name| is concatenated into every statement: only the two fixed
  // names above are accepted. The CREATE statement throws SQLite::Exception.
  TableHostBootstrapSqlite(SQLite::Database* db, const std::string& table_name);
  ~TableHostBootstrapSqlite() override;

  // 0, or -1 (also for a name that exists).
  int32_t Insert(const std::string& name, const std::string& value) override;
  // 0 also when no row matched, or -1.
  int32_t Delete(const std::string& name) override;
  // 0, -2 when no row changed, or -1.
  int32_t Update(const std::string& name, const std::string& value) override;
  // 0 with the value (NULL reads as empty), -2 when absent, or -1.
  int32_t Select(const std::string& name, std::string* value) override;

 private:
  int32_t InsertImpl(const std::string& name, const std::string& value);
  int32_t DeleteImpl(const std::string& name);
  int32_t UpdateImpl(const std::string& name, const std::string& value);
  int32_t SelectImpl(const std::string& name, std::string* value);

  SQLite::Database* db_;
  std::string table_name_;
};

}  // namespace oxa::db

#endif  // DEVICE_DB_TABLE_HOST_BOOTSTRAP_SQLITE_H_
