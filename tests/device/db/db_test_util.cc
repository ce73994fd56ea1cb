/*
 * Runs command-line database tools and collects their output, handles whole files, and opens extra
 * database connections for tests. RunSqlcipher puts the key ahead of the SQL and hands the script
 * to RunTool, which feeds it to the tool from a numbered file in the working directory.
 * DebugLogWatch depends on the log file that the global test environment starts: it notes the
 * file's length when built and later searches only the text added after it.
 */
#include "device/db/db_test_util.h"

#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/logging.h"

namespace oxa::db_test {

ToolResult RunTool(const std::string& tool, const std::string& file,
                   const std::string& script) {
  static int counter = 0;
  const std::string script_path = "tool_script_" + std::to_string(++counter) + ".sql";
  WriteFile(script_path, script);
  // The shell strips the single quotes, so the file name must contain none itself.
  const std::string command =
      tool + " -batch '" + file + "' < '" + script_path + "' 2>&1";
  ToolResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    result.output.append(buffer, n);
  }
  const int status = ::pclose(pipe);
  // pclose returns a wait status, not the exit code: exit code 1 arrives as 256 on Linux. Anything
  // but a normal exit becomes -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::remove(script_path.c_str());
  return result;
}

ToolResult RunSqlcipher(const std::string& file, const std::string& key,
                        const std::string& sql) {
  std::string script;
  if (!key.empty()) script = "PRAGMA key='" + key + "';\n";
  return RunTool("sqlcipher", file, script + sql + "\n");
}

// A missing file reads as an empty string, which lets DebugLogWatch start at 0 before any log
// exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

long FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

std::string Sha256OfFile(const std::string& path) {
  const std::string data = ReadFile(path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

std::unique_ptr<SQLite::Database> OpenSide(const std::string& file,
                                           const std::string& key) {
  auto database = std::make_unique<SQLite::Database>(
      file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  if (!key.empty() &&
      sqlite3_key(database->getHandle(), key.data(), static_cast<int>(key.size())) !=
          SQLITE_OK) {
    throw std::runtime_error("sqlite3_key failed on the side connection");
  }
  return database;
}

DebugLogWatch::DebugLogWatch() : start_(ReadFile("debug.log").size()) {}

int DebugLogWatch::Count(const std::string& needle) const {
  const std::string all = ReadFile("debug.log");
  // The size check keeps substr from throwing if the log is now shorter than at the start.
  const std::string log = all.size() > start_ ? all.substr(start_) : std::string();
  int count = 0;
  // Counts occurrences without overlap, so two on one line count twice. The needle must not be
  // empty, or the position would never advance.
  for (size_t pos = log.find(needle); pos != std::string::npos;
       pos = log.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

std::string TestFile(const std::string& suffix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name() + suffix;
}

namespace {

// Every database test process logs into "debug.log" in its own directory.
class DebugLogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    base::LoggingSettings settings;
    settings.logging_dest = base::LOG_TO_FILE;
    settings.log_file = "debug.log";
    base::InitLogging(settings);
  }
};

// Registered during static initialisation, before the tests run; GoogleTest takes ownership of the
// object.
const auto* const kDebugLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new DebugLogEnvironment);

}  // namespace

}  // namespace oxa::db_test
