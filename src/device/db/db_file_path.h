// Checks for names that become part of a database file path.
#ifndef DEVICE_DB_DB_FILE_PATH_H_
#define DEVICE_DB_DB_FILE_PATH_H_

#include <string_view>

namespace oxa {

// True when |name| can be put between the database root's prefix and the
// file suffix without leaving the root: non-empty, and without "/", "\",
// "..", NUL or any control character (below 0x20, or 0x7F). Host names and
// sub-process names come from configuration, so every caller checks them.
bool IsSafeDbFileName(std::string_view name);

}  // namespace oxa

#endif  // DEVICE_DB_DB_FILE_PATH_H_
