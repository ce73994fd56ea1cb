// Result codes of every table and database operation, and the interface of
// the attribute and connection tables.
#ifndef DEVICE_DB_TABLE_BASE_H_
#define DEVICE_DB_TABLE_BASE_H_

#include <cstdint>
#include <ctime>

namespace oxa::db {

inline constexpr int32_t DB_ACCESS_SUCCEED = 0;
// -1: failed; an exception was caught and logged.
inline constexpr int32_t DB_ACCESS_FAILED = -1;
// A select found no row, or an update changed none.
inline constexpr int32_t DB_ACCESS_NORECORD = -2;

// Stored dates: wall-clock seconds since 1970-01-01 UTC.
inline int64_t DbNowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

template <typename InsertSig, typename DeleteSig, typename UpdateSig,
          typename SelectSig>
class TableBase;

// Each table fixes its own argument lists through the four signatures; the
// four operations keep their order.
template <typename... InsertArgs, typename... DeleteArgs,
          typename... UpdateArgs, typename... SelectArgs>
class TableBase<int32_t(InsertArgs...), int32_t(DeleteArgs...),
                int32_t(UpdateArgs...), int32_t(SelectArgs...)> {
 public:
  virtual ~TableBase() = default;
  virtual int32_t Insert(InsertArgs... args) = 0;
  virtual int32_t Delete(DeleteArgs... args) = 0;
  virtual int32_t Update(UpdateArgs... args) = 0;
  virtual int32_t Select(SelectArgs... args) = 0;
};

}  // namespace oxa::db

#endif  // DEVICE_DB_TABLE_BASE_H_
