// Base logging: severities, LOG/VLOG streams, CHECK invariants and the
// debug.log file with its message-handler hook.
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <cstddef>
#include <sstream>
#include <string>

namespace base {

using LogSeverity = int;
constexpr LogSeverity LOG_VERBOSE = -1;  // any negative value is a verbose level
constexpr LogSeverity LOG_INFO = 0;
constexpr LogSeverity LOG_WARNING = 1;
constexpr LogSeverity LOG_ERROR = 2;
constexpr LogSeverity LOG_FATAL = 3;
constexpr int LOG_NUM_SEVERITIES = 4;

// Where lines go.
enum LoggingDestination : unsigned {
  LOG_NONE = 0,
  LOG_TO_FILE = 1 << 0,
  LOG_TO_STDERR = 1 << 1,
  LOG_TO_ALL = LOG_TO_FILE | LOG_TO_STDERR,
};

enum LogLockingState { LOCK_LOG_FILE, DONT_LOCK_LOG_FILE };
enum OldFileDeletionState { DELETE_OLD_LOG_FILE, APPEND_TO_OLD_LOG_FILE };

struct LoggingSettings {
  unsigned logging_dest = LOG_TO_STDERR;
  std::string log_file = "debug.log";
  LogLockingState lock_log = DONT_LOCK_LOG_FILE;
  OldFileDeletionState delete_old = APPEND_TO_OLD_LOG_FILE;
};

// Replaces the settings; the file is opened on the first line written.
bool InitLogging(const LoggingSettings& settings);

// Which fields the bracket in front of each line carries.
void SetLogItems(bool enable_process_id, bool enable_thread_id,
                 bool enable_timestamp, bool enable_tickcount);

// Closes the log file; the next line reopens it with the kept settings, which
// is what rotation relies on (rename the closed file, then write on).
void CloseLogFile();

// Lines below this severity are dropped. A negative value enables VLOG levels
// up to its negation.
void SetMinLogLevel(int level);
int GetMinLogLevel();

// VLOG threshold: the negated minimum level, never less than -1.
int GetVlogVerbosity();
inline bool ShouldCreateLogMessage(int severity) {
  return severity >= GetMinLogLevel() || severity >= LOG_FATAL;
}
inline bool VlogIsOn(int level) { return level <= GetVlogVerbosity(); }

// Called before each line is written with the whole line; returning true
// swallows the line (it is neither written to the file nor to stderr).
// |message_start| is the offset of the message text after the bracket.
using LogMessageHandlerFunction = bool (*)(int severity, const char* file,
                                           int line, size_t message_start,
                                           const std::string& str);
void SetLogMessageHandler(LogMessageHandlerFunction handler);
LogMessageHandlerFunction GetLogMessageHandler();

const char* LogSeverityName(int severity);

// One log line under construction; written by the destructor.
class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  // The CHECK form: the stream starts with "Check failed: <condition>. ".
  LogMessage(const char* file, int line, const char* condition);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  void Init(const char* file, int line);

  LogSeverity severity_;
  std::ostringstream stream_;
  size_t message_start_ = 0;
  const char* file_;
  int line_;
};

// Swallows a stream expression in the disabled branch of the macros.
class LogMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

}  // namespace base

#define LOG_STREAM_(severity) \
  ::base::LogMessage(__FILE__, __LINE__, ::base::LOG_##severity).stream()

#define LAZY_STREAM_(stream, condition) \
  !(condition) ? (void)0 : ::base::LogMessageVoidify() & (stream)

#define LOG(severity) \
  LAZY_STREAM_(LOG_STREAM_(severity), ::base::ShouldCreateLogMessage(::base::LOG_##severity))
#define LOG_IF(severity, condition) \
  LAZY_STREAM_(LOG_STREAM_(severity), \
               ::base::ShouldCreateLogMessage(::base::LOG_##severity) && (condition))

// Verbose lines cost one comparison when off.
#define VLOG(level) \
  LAZY_STREAM_(::base::LogMessage(__FILE__, __LINE__, -(level)).stream(), \
               ::base::VlogIsOn(level))
#define VLOG_IF(level, condition) \
  LAZY_STREAM_(::base::LogMessage(__FILE__, __LINE__, -(level)).stream(), \
               ::base::VlogIsOn(level) && (condition))
// A verbose line written whatever the threshold: for callers (log channels)
// that decide for themselves whether a line is wanted.
#define VLOG_FORCED(level) ::base::LogMessage(__FILE__, __LINE__, -(level)).stream()

#define CHECK(condition)                                                    \
  (condition) ? (void)0                                                     \
              : ::base::LogMessageVoidify() &                               \
                    ::base::LogMessage(__FILE__, __LINE__, #condition).stream()

#define CHECK_OP_(name, op, a, b) CHECK((a)op(b))
#define CHECK_EQ(a, b) CHECK_OP_(EQ, ==, a, b)
#define CHECK_NE(a, b) CHECK_OP_(NE, !=, a, b)
#define CHECK_LE(a, b) CHECK_OP_(LE, <=, a, b)
#define CHECK_LT(a, b) CHECK_OP_(LT, <, a, b)
#define CHECK_GE(a, b) CHECK_OP_(GE, >=, a, b)
#define CHECK_GT(a, b) CHECK_OP_(GT, >, a, b)

#ifndef NDEBUG
#define DCHECK_IS_ON() 1
#define DCHECK(condition) CHECK(condition)
#else
#define DCHECK_IS_ON() 0
#define DCHECK(condition) \
  while (false) CHECK(condition)
#endif
#define DCHECK_EQ(a, b) DCHECK((a) == (b))
#define DCHECK_NE(a, b) DCHECK((a) != (b))
#define DCHECK_LE(a, b) DCHECK((a) <= (b))
#define DCHECK_LT(a, b) DCHECK((a) < (b))
#define DCHECK_GE(a, b) DCHECK((a) >= (b))
#define DCHECK_GT(a, b) DCHECK((a) > (b))

#define NOTREACHED() CHECK(false)

#endif  // BASE_LOGGING_H_
