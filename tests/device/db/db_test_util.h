// Helpers shared by the database tests: the outside command-line readers
// (sqlcipher, sqlite3), file digests and keyed side connections.
#ifndef TESTS_DEVICE_DB_DB_TEST_UTIL_H_
#define TESTS_DEVICE_DB_DB_TEST_UTIL_H_

#include <SQLiteCpp/Database.h>

#include <memory>
#include <string>

namespace oxa::db_test {

struct ToolResult {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};

// Runs |tool| ("sqlcipher" or "sqlite3") in batch mode on |file| with
// |script| on its standard input. The key, if any, goes into the script
// ("PRAGMA key='...';"): test keys contain no quote.
ToolResult RunTool(const std::string& tool, const std::string& file,
                   const std::string& script);

// The sqlcipher tool keyed with |key| (no PRAGMA key when empty).
ToolResult RunSqlcipher(const std::string& file, const std::string& key,
                        const std::string& sql);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& contents);
bool FileExists(const std::string& path);
long FileSize(const std::string& path);
// Hex SHA-256 of the file's bytes.
std::string Sha256OfFile(const std::string& path);

// A read-write connection of the test itself, keyed with |key| (plain when
// empty), for setting up triggers and stored values behind the service.
std::unique_ptr<SQLite::Database> OpenSide(const std::string& file,
                                           const std::string& key);

// Counts lines of the process's "debug.log" written after its construction.
class DebugLogWatch {
 public:
  DebugLogWatch();
  int Count(const std::string& needle) const;

 private:
  size_t start_;
};

// A file name of the running test's own, so that tests sharing a process
// never share a file.
std::string TestFile(const std::string& suffix = ".db");

}  // namespace oxa::db_test

#endif  // TESTS_DEVICE_DB_DB_TEST_UTIL_H_
