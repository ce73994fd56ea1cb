// Collects the base logging lines written while it is alive (and swallows
// them), so tests can assert on what the engine logged.
#ifndef TESTS_ENGINE_LOG_CAPTURE_H_
#define TESTS_ENGINE_LOG_CAPTURE_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"

namespace oxa_test {

class LogCapture {
 public:
  LogCapture() {
    {
      // Another thread may still be logging into the lines.
      std::lock_guard<std::mutex> lock(Lock());
      Lines().clear();
    }
    previous_ = base::GetLogMessageHandler();
    base::SetLogMessageHandler(&Capture);
  }
  ~LogCapture() { base::SetLogMessageHandler(previous_); }

  // Messages (without the base bracket) containing |text|.
  static int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(Lock());
    return static_cast<int>(std::count_if(Lines().begin(), Lines().end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  // Waits (|timeout| at most) until |count| messages contain |text|.
  static bool WaitFor(const std::string& text, int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(Lock());
    return Changed().wait_for(lock, timeout, [&] {
      return std::count_if(Lines().begin(), Lines().end(),
                           [&](const auto& l) { return l.find(text) != std::string::npos; }) >= count;
    });
  }
  static std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(Lock());
    return Lines();
  }

 private:
  static bool Capture(int, const char*, int, size_t start, const std::string& line) {
    std::lock_guard<std::mutex> lock(Lock());
    std::string message = line.substr(start);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    Lines().push_back(message);
    Changed().notify_all();
    return true;
  }
  static std::vector<std::string>& Lines() {
    static auto* lines = new std::vector<std::string>;
    return *lines;
  }
  static std::condition_variable& Changed() {
    static auto* changed = new std::condition_variable;
    return *changed;
  }
  static std::mutex& Lock() {
    static auto* lock = new std::mutex;
    return *lock;
  }

  base::LogMessageHandlerFunction previous_;
};

}  // namespace oxa_test

#endif  // TESTS_ENGINE_LOG_CAPTURE_H_
