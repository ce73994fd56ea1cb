/*
 * Sets up file logging and limits the file's size by counting the bytes of the lines passing
 * through the message handler. InitEngineLogging stores the settings that a rotation needs, opens
 * the log and installs CheckLogFileSize. The handler and RotateLogFile share one locked state and
 * one rotation routine, and a per-thread flag keeps lines logged during a rotation from entering
 * it again.
 */
#include "engine/log_file.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "engine/registered_parameters.h"

namespace oxa {

namespace {

struct LogFileState {
  std::mutex lock;  // guards everything below; taken by one rotation at a time
  bool have_settings = false;
  base::LoggingSettings settings;
  uint64_t byte_count = 0;
  bool first_call = true;
};

// Never destroyed: threads log while the process exits.
LogFileState& State() {
  static LogFileState* state = new LogFileState;
  return *state;
}

// Set while this thread rotates: a line the rotation itself causes is
// swallowed instead of waiting for the lock it holds.
thread_local bool t_rotating = false;

// The caller holds |s.lock| and has set t_rotating.
void RotateLogFileLocked(LogFileState& s) {
  if (!s.have_settings) {
    std::fprintf(stderr, "log setting is null!\n");
    return;
  }
  // Closed before the rename, since an open descriptor would follow the file to its new name and
  // keep writing into the backup.
  base::CloseLogFile();
  std::string path = s.settings.log_file.substr(0, 255);
  std::string backup = path + ".bak";
  ::unlink(backup.c_str());
  if (std::rename(path.c_str(), backup.c_str()) != 0)
    std::fprintf(stderr, "rename log file failed, new file name:%s\n", backup.c_str());
  base::LoggingSettings reopen = s.settings;
  // Whatever the rename did, never delete lines on reopening.
  reopen.delete_old = base::APPEND_TO_OLD_LOG_FILE;
  base::InitLogging(reopen);
  base::SetLogItems(false, true, true, true);
}

}  // namespace

int gettimeofday(struct timeval* tv, void* /*ignored*/) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tv->tv_sec = now.tv_sec;
  // 123456789 ns becomes 123000 us.
  tv->tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000000) * 1000;
  return 0;
}

void SetLogSettings(const base::LoggingSettings& settings) {
  LogFileState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  s.settings = settings;
  s.have_settings = true;
}

void InitEngineLogging(const std::string& log_file) {
  base::LoggingSettings settings;
  settings.logging_dest = base::LOG_TO_FILE;
  settings.log_file = log_file;
  if (!log_file.empty() && log_file[0] != '/') {
    char cwd[1024];
    if (::getcwd(cwd, sizeof(cwd))) settings.log_file = std::string(cwd) + "/" + log_file;
  }
  settings.lock_log = base::LOCK_LOG_FILE;
  settings.delete_old = base::APPEND_TO_OLD_LOG_FILE;
  // Stored before the handler is installed, so the first counted line can already find the log
  // path.
  SetLogSettings(settings);
  base::InitLogging(settings);
  base::SetLogItems(false, true, true, true);
  base::SetLogMessageHandler(&CheckLogFileSize);
}

bool CheckLogFileSize(int /*severity*/, const char* /*file*/, int /*line*/,
                      size_t /*message_start*/, const std::string& str) {
  // Tested before the lock: std::mutex is not recursive, so this thread would block on itself.
  // Returning true tells base logging that the line is handled; false lets it write the line.
  if (t_rotating) return true;
  LogFileState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  // The log is opened for appending, so bytes from earlier runs count too. With 900 bytes on disk
  // and a limit of 1000, a first line of 120 makes 1020 and rotates, and the count restarts at
  // 120.
  if (s.first_call) {
    s.first_call = false;
    struct stat st;
    if (s.have_settings && ::stat(s.settings.log_file.substr(0, 255).c_str(), &st) == 0)
      s.byte_count += static_cast<uint64_t>(st.st_size);
  }
  s.byte_count += str.size();
  uint64_t limit = static_cast<uint64_t>(param::system_ue_max_log_size().value());
  if (s.byte_count < limit) return false;

  t_rotating = true;
  RotateLogFileLocked(s);
  t_rotating = false;
  // The crossing line is the first line of the new file.
  s.byte_count = str.size();
  return false;
}

void RotateLogFile() {
  LogFileState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  t_rotating = true;
  RotateLogFileLocked(s);
  t_rotating = false;
  // Zero, as no line is waiting to be written here, unlike in CheckLogFileSize.
  s.byte_count = 0;
}

uint64_t GetLogFileByteCount() {
  LogFileState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  return s.byte_count;
}

// |name| follows the prefix directly: root "/data", name "A" and type 0 give
// "/data/oxaA.bootstrap.db".
std::string GetBootstrapDbPath(const std::string& root, const std::string& name,
                               int32_t app_type) {
  switch (app_type) {
    case 0:
      return root + "/oxa" + name + ".bootstrap.db";
    case 1:
      return root + "/oxaServer" + name + ".bootstrap.db";
    default:
      LOG(FATAL) << "Check failed: app_type == TolmApplicationType::AppServer. ";
      return std::string();
  }
}

}  // namespace oxa
