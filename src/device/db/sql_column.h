// Column reads shared by the tables.
#ifndef DEVICE_DB_SQL_COLUMN_H_
#define DEVICE_DB_SQL_COLUMN_H_

#include <SQLiteCpp/Column.h>

#include <cstdint>
#include <string>

namespace oxa::db {

// A NULL text reads as empty; embedded zero bytes are kept.
inline std::string ColumnText(const SQLite::Column& column) {
  return column.isNull() ? std::string() : column.getString();
}

// 64-bit ids, hops and versions are stored as the signed bit pattern.
inline uint64_t ColumnUint64(const SQLite::Column& column) {
  return static_cast<uint64_t>(column.getInt64());
}

// Host ids are stored as non-negative 64-bit values holding the unsigned
// 32-bit id; never read them through a signed 32-bit column read.
inline uint32_t ColumnHostId(const SQLite::Column& column) {
  return static_cast<uint32_t>(column.getInt64());
}

inline int64_t HostIdBind(uint32_t host_id) { return static_cast<int64_t>(host_id); }
inline int64_t Uint64Bind(uint64_t value) { return static_cast<int64_t>(value); }

}  // namespace oxa::db

#endif  // DEVICE_DB_SQL_COLUMN_H_
