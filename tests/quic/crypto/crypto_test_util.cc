/*
 * Converts between bytes and hex, draws repeatable bytes from a caller's generator, runs the
 * python oracle through a shell and captures log text. The capture state is one process-wide
 * string behind a mutex: the constructor allocates it and installs the handler, the handler
 * appends to it, and the destructor removes the handler before freeing it. A second capture alive
 * at the same time would replace the first one's string.
 */
#include "quic/crypto/crypto_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include "base/logging.h"
#include <sys/wait.h>

namespace net::test {

Bytes FromHex(const std::string& hex) {
  Bytes out;
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    // high is -1 while no first digit is waiting, so skipped characters may even split a pair.
    // "a5" gives 10 << 4 | 5 = 165; an odd last digit is dropped.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

std::string ToHex(const uint8_t* data, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < len; ++i) {
    s.push_back(kDigits[data[i] >> 4]);
    s.push_back(kDigits[data[i] & 15]);
  }
  return s;
}

Bytes RandomBytes(std::mt19937& rng, size_t len) {
  Bytes b(len);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

std::string RunOracle(const std::vector<std::string>& args) {
  std::string cmd = std::string(OXA_PYTHON3) + " " + OXA_CRYPTO_ORACLE;
  // The quotes keep spaces inside one argument; an argument must not contain a single quote
  // itself.
  for (const auto& a : args) cmd += " '" + a + "'";
  // Merging stderr puts a python traceback into the failure message below.
  cmd += " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start " << cmd;
    return {};
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd << "\n" << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

namespace {
std::mutex g_log_mutex;
std::string* g_log_text = nullptr;

bool CaptureLine(int, const char*, int, size_t message_start, const std::string& str) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  // Starting at message_start leaves out the log line's prefix.
  if (g_log_text != nullptr) g_log_text->append(str, message_start, std::string::npos);
  return true;
}
}  // namespace

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_text = new std::string;
  base::SetLogMessageHandler(&CaptureLine);
}

LogCapture::~LogCapture() {
  base::SetLogMessageHandler(nullptr);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  delete g_log_text;
  g_log_text = nullptr;
}

std::string LogCapture::Text() const {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return *g_log_text;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_text->clear();
}

}  // namespace net::test
