/*
 * Builds each log line in a LogMessage stream and writes it out when that object is destroyed. The
 * constructor puts the bracketed prefix in front, the caller streams its text, and the destructor
 * offers the finished line to the handler before sending it to stderr, the file or both. The
 * destinations, the open file and the prefix switches share one mutex, while the minimum level and
 * the handler are atomics read without it.
 */
#include "base/logging.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "base/file_util.h"
#include "base/time.h"

namespace base {
namespace {

const char* const kSeverityNames[LOG_NUM_SEVERITIES] = {"INFO", "WARNING", "ERROR",
                                                        "FATAL"};

// Read for every LOG statement, including dropped ones, so it stays outside the mutex. Relaxed
// order is enough because no other data is published through it.
std::atomic<int> g_min_log_level{LOG_INFO};
std::atomic<LogMessageHandlerFunction> g_handler{nullptr};

struct LogState {
  std::mutex mu;  // guards everything below and serialises writes
  LoggingSettings settings;
  FILE* file = nullptr;
  bool log_process_id = false;
  bool log_thread_id = true;
  bool log_timestamp = true;
  bool log_tickcount = true;
};

// Leaked on purpose: threads may still log while static destructors run.
LogState& State() {
  static LogState* state = new LogState;
  return *state;
}

// The caller must hold s.mu. On false the current line is missing from the file, but nothing is
// remembered, so each later line tries the open again.
bool EnsureFileOpenLocked(LogState& s) {
  if (s.file) return true;
  // The log carries user names, host ids and gateway addresses.
  std::string error;
  const int fd =
      OpenOwnerOnlyFile(FilePath(s.settings.log_file), O_WRONLY | O_APPEND, &error);
  if (fd < 0) return false;  // tried again with the next line, as before
  // Not through the log itself: this runs under its lock.
  if (!error.empty())
    std::fprintf(stderr, "log file %s: %s\n", s.settings.log_file.c_str(), error.c_str());
  s.file = ::fdopen(fd, "a");
  // fdopen takes over the descriptor only when it succeeds; after a failure it must be closed here
  // or every retry would leak one.
  if (s.file == nullptr) ::close(fd);
  return s.file != nullptr;
}

}  // namespace

bool InitLogging(const LoggingSettings& settings) {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  // Closing the old file makes the next line open the path in the new settings.
  if (s.file) {
    std::fclose(s.file);
    s.file = nullptr;
  }
  s.settings = settings;
  // Deletion happens only here, so a reopen after CloseLogFile appends to what is there.
  if ((settings.logging_dest & LOG_TO_FILE) && settings.delete_old == DELETE_OLD_LOG_FILE)
    ::unlink(settings.log_file.c_str());
  return true;
}

void SetLogItems(bool enable_process_id, bool enable_thread_id, bool enable_timestamp,
                 bool enable_tickcount) {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.log_process_id = enable_process_id;
  s.log_thread_id = enable_thread_id;
  s.log_timestamp = enable_timestamp;
  s.log_tickcount = enable_tickcount;
}

void CloseLogFile() {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.file) {
    std::fclose(s.file);
    s.file = nullptr;
  }
}

void SetMinLogLevel(int level) { g_min_log_level.store(level, std::memory_order_relaxed); }
int GetMinLogLevel() { return g_min_log_level.load(std::memory_order_relaxed); }

int GetVlogVerbosity() {
  // A minimum level of -3 gives 3, which turns VLOG(3) on and VLOG(4) off. A minimum of LOG_ERROR
  // gives -2, raised to -1.
  int v = LOG_INFO - GetMinLogLevel();
  return v < -1 ? -1 : v;
}

void SetLogMessageHandler(LogMessageHandlerFunction handler) { g_handler.store(handler); }
LogMessageHandlerFunction GetLogMessageHandler() { return g_handler.load(); }

const char* LogSeverityName(int severity) {
  if (severity >= 0 && severity < LOG_NUM_SEVERITIES) return kSeverityNames[severity];
  return "VERBOSE";
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : severity_(severity), file_(file), line_(line) {
  Init(file, line);
}

LogMessage::LogMessage(const char* file, int line, const char* condition)
    : severity_(LOG_FATAL), file_(file), line_(line) {
  Init(file, line);
  stream_ << "Check failed: " << condition << ". ";
}

void LogMessage::Init(const char* file, int line) {
  const char* base_name = std::strrchr(file, '/');
  base_name = base_name ? base_name + 1 : file;

  LogState& s = State();
  // Copied so that the prefix is formatted without holding the lock.
  bool pid, tid, stamp, tick;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    pid = s.log_process_id;
    tid = s.log_thread_id;
    stamp = s.log_timestamp;
    tick = s.log_tickcount;
  }
  stream_ << '[';
  if (pid) stream_ << getpid() << ':';
  if (tid) stream_ << static_cast<long>(::syscall(SYS_gettid)) << ':';
  if (stamp) {
    // MMDD/HHMMSS in local time.
    Time::Exploded now;
    Time::Now().LocalExplode(&now);
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%02d%02d/%02d%02d%02d:", now.month, now.day_of_month,
                  now.hour, now.minute, now.second);
    stream_ << buf;
  }
  if (tick) stream_ << TimeTicks::Now().ToInternalValue() << ':';
  // Verbose severities are negated levels, so VLOG(2) arrives as -2 and prints VERBOSE2.
  if (severity_ >= 0)
    stream_ << LogSeverityName(severity_);
  else
    stream_ << "VERBOSE" << -severity_;
  stream_ << ':' << base_name << '(' << line << ")] ";
  // Taken before the CHECK constructor adds its text, so "Check failed" counts as part of the
  // message.
  message_start_ = static_cast<size_t>(stream_.tellp());
}

LogMessage::~LogMessage() {
  stream_ << '\n';
  std::string line = stream_.str();

  // Called before the lock is taken, so a handler may itself call CloseLogFile or SetLogItems
  // without deadlock.
  LogMessageHandlerFunction handler = g_handler.load();
  bool swallowed =
      handler && handler(severity_, file_, line_, message_start_, line);

  if (!swallowed) {
    LogState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    unsigned dest = s.settings.logging_dest;
    // Fatal lines always reach stderr so that a dying process says why.
    if ((dest & LOG_TO_STDERR) || severity_ >= LOG_FATAL) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
    if ((dest & LOG_TO_FILE) && EnsureFileOpenLocked(s)) {
      std::fwrite(line.data(), 1, line.size(), s.file);
      // Flushed line by line, since the abort below need not write out buffered data.
      std::fflush(s.file);
    }
  } else if (severity_ >= LOG_FATAL) {
    // A handler can keep a fatal line out of the file, but not off stderr, and it cannot prevent
    // the abort.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

  if (severity_ >= LOG_FATAL) std::abort();
}

}  // namespace base
