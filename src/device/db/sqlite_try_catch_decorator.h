// Runs one table operation and turns whatever it throws into -1 with one
// verbose line, so a table never throws to its caller.
#ifndef DEVICE_DB_SQLITE_TRY_CATCH_DECORATOR_H_
#define DEVICE_DB_SQLITE_TRY_CATCH_DECORATOR_H_

#include <SQLiteCpp/Exception.h>

#include <cstdint>
#include <exception>
#include <utility>

#include "base/logging.h"
#include "device/db/table_base.h"

namespace oxa::db {

// Given to the log message as its source name in place of __FILE__.
inline constexpr char kDecoratorLogSource[] =
    "common/dbservice/sqlite_try_catch_decorator";

// The message is built only when verbose level 1 is on. __LINE__ expands where the macro is used,
// so each catch block logs its own line number.
#define DB_DECORATOR_VLOG_                                                  \
  LAZY_STREAM_(::base::LogMessage(::oxa::db::kDecoratorLogSource, __LINE__, \
                                  -1)                                       \
                   .stream(),                                               \
               ::base::VlogIsOn(1))

// Calls a member function through its pointer and passes its result on unchanged, so -1 can come
// from the operation itself or from an exception. SQLite::Exception derives from std::exception
// and must be caught first, or its two codes would be lost: a unique conflict, for example, has
// code 19 and extended code 2067. The last handler takes whatever is not a std::exception.
template <typename Table, typename Operation, typename... Args>
int32_t sqlite_try_catch_decorator(Table* table, Operation operation,
                                   Args&&... args) {
  try {
    return (table->*operation)(std::forward<Args>(args)...);
  } catch (const SQLite::Exception& e) {
    DB_DECORATOR_VLOG_ << "SQLite::Exception: " << e.what() << ", ret_code("
                       << e.getErrorCode() << "), extended_ret_code("
                       << e.getExtendedErrorCode() << ")";
  } catch (const std::exception& e) {
    DB_DECORATOR_VLOG_ << "std::exception: " << e.what();
  } catch (...) {
    DB_DECORATOR_VLOG_ << "unknown exception";
  }
  return DB_ACCESS_FAILED;
}

#undef DB_DECORATOR_VLOG_

}  // namespace oxa::db

#endif  // DEVICE_DB_SQLITE_TRY_CATCH_DECORATOR_H_
