// Collects the log lines written while it is alive, and keeps them off
// stderr and debug.log.
#ifndef TESTS_QUIC_CORE_LOG_CAPTURE_H_
#define TESTS_QUIC_CORE_LOG_CAPTURE_H_

#include <string>
#include <vector>

#include "base/logging.h"

namespace net {
namespace test {

// Registers a process-wide handler that stores each message in one static list. Returning true
// from it is what stops normal output. The list and the handler are shared by all instances, so
// keep one capture alive at a time: a second one would empty the first one's lines, and its end
// would remove the handler.
class ScopedLogCapture {
 public:
  ScopedLogCapture() {
    lines().clear();
    previous_level_ = base::GetMinLogLevel();
    base::SetMinLogLevel(base::LOG_INFO);
    base::SetLogMessageHandler(&Handler);
  }
  ~ScopedLogCapture() {
    base::SetLogMessageHandler(nullptr);
    base::SetMinLogLevel(previous_level_);
  }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  // This is a reference to the shared list, so the next capture's constructor empties what it
  // refers to.
  const std::vector<std::string>& Lines() const { return lines(); }
  std::string All() const {
    std::string all;
    for (const std::string& line : lines()) all += line;
    return all;
  }
  bool Contains(const std::string& text) const { return All().find(text) != std::string::npos; }

 private:
  static std::vector<std::string>& lines() {
    static std::vector<std::string> captured;
    return captured;
  }
  static bool Handler(int, const char*, int, size_t, const std::string& str) {
    lines().push_back(str);
    return true;
  }

  int previous_level_;
};

}  // namespace test
}  // namespace net

#endif  // TESTS_QUIC_CORE_LOG_CAPTURE_H_
