// Fuzz inputs are mostly refused, and refusals are logged: a run would spend
// its time formatting lines and fill its log with them.
#ifndef TESTS_FUZZ_QUIET_LOGGING_H_
#define TESTS_FUZZ_QUIET_LOGGING_H_

#include <string>

#include "base/logging.h"

namespace oxa_fuzz {

// Drops every line below fatal, the log channels' lines (written whatever
// the threshold) among them. Fatal lines still reach stderr and abort.
inline void QuietLogging() {
  static const bool quiet = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    base::SetLogMessageHandler([](int severity, const char*, int, size_t, const std::string&) {
      return severity < base::LOG_FATAL;
    });
    return true;
  }();
  (void)quiet;
}

}  // namespace oxa_fuzz

#endif  // TESTS_FUZZ_QUIET_LOGGING_H_
