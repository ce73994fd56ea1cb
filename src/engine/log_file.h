// The engine's "debug.log": base logging with a message handler that keeps
// the file below system:ue_max_log_size bytes by moving it aside to
// "<path>.bak" (one backup generation), plus the small shims the log
// prefix uses.
#ifndef ENGINE_LOG_FILE_H_
#define ENGINE_LOG_FILE_H_

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/logging.h"

namespace oxa {

// Wall time for log prefixes: seconds since 1970-01-01 UTC and the
// microseconds within the second in whole milliseconds (the last three
// digits are always 0). The second argument is ignored. Always 0.
int gettimeofday(struct timeval* tv, void* ignored);

// Keeps the settings that rotation re-applies.
void SetLogSettings(const base::LoggingSettings& settings);

// InitEngine's logging set-up: base logging into |log_file| (made absolute
// against the current directory), line items thread id, timestamp and tick
// count, and CheckLogFileSize as the message handler.
void InitEngineLogging(const std::string& log_file = "debug.log");

// The base logging message handler: counts every line and rotates the file
// when the count reaches system:ue_max_log_size (as unsigned 64-bit, so -1
// never rotates). The line that crosses the limit starts the new file.
// Concurrent writers wait while one thread rotates; no line is dropped.
bool CheckLogFileSize(int severity, const char* file, int line, size_t message_start,
                      const std::string& str);

// Closes the log file, replaces "<path>.bak" with it and reopens a new one.
void RotateLogFile();

// Bytes counted for the current log file.
uint64_t GetLogFileByteCount();

// Bootstrap database path: app type 0 (device) root + "/oxa" + name +
// ".bootstrap.db", 1 (application server) root + "/oxaServer" + name +
// ".bootstrap.db"; any other type is an invariant failure.
std::string GetBootstrapDbPath(const std::string& root, const std::string& name,
                               int32_t app_type);

}  // namespace oxa

#endif  // ENGINE_LOG_FILE_H_
