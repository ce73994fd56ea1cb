/*
 * Reads a case file line by line and hands its param lines to
 * ParameterItem::handlerParameterChange. Reading can pause: ReadLines returns at a directive with
 * the file still open, and a later SetCurrentTick or Open goes on from the next line. Malformed
 * param lines are reported on standard output and skipped.
 */
#include "engine/test_case_reader.h"

#include <cstdlib>

#include "base/logging.h"
#include "engine/config_line.h"
#include "engine/parameter_item.h"

namespace oxa {

namespace {

// Digits after |prefix|, up to the first other character; none gives 0.
uint32_t TickAfter(const std::string& text, size_t prefix) {
  return static_cast<uint32_t>(std::strtoul(text.c_str() + prefix, nullptr, 10));
}

bool StartsWith(const std::string& text, const char* prefix) {
  // Searching backwards from position 0 can match only at the start, so the rest of the text is
  // not scanned.
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

TestCaseReader::~TestCaseReader() { Close(); }

void TestCaseReader::Open(const std::string& path) {
  // With a file already open, |path| is ignored and reading goes on in that file.
  if (!file_) {
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) {
      std::printf("open param file %s failed !\n", path.c_str());
      std::fflush(stdout);
      return;
    }
    file_name_ = path;
  }
  ReadLines();
}

void TestCaseReader::SetCurrentTick(uint32_t tick) {
  current_tick_ = tick;
  // Compares for equality: with wait_tick_ at 50, a call with 50 resumes and one with 51 does not.
  if (current_tick_ == wait_tick_) ReadLines();
}

void TestCaseReader::Close() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

void TestCaseReader::ReadLines() {
  if (!file_) return;
  std::string raw;
  while (ReadConfigLine(file_, &raw)) {
    ++line_count_;
    std::string text = StripConfigLine(raw);
    if (StartsWith(text, "[T=")) {
      // For "[T=100]" parsing starts after the three prefix characters and stops at the bracket,
      // giving 100. A tick equal to the current one is not ahead, so it takes the error path.
      wait_tick_ = TickAfter(text, 3);
      if (wait_tick_ > current_tick_) return;  // waits for that tick
      std::printf("\ncase file %s line %d  error ,current_tick = %u current_wait_tick = %u\n",
                  file_name_.c_str(), line_count_, current_tick_, wait_tick_);
      std::fflush(stdout);
      return;
    }
    if (StartsWith(text, "End:")) {
      // "End:200" sets both ticks to 200, and IsEnded turns true once the current tick is 200.
      end_tick_ = wait_tick_ = TickAfter(text, 4);
      std::printf("\ncase file %s line %d end tick %u\n", file_name_.c_str(), line_count_,
                  end_tick_);
      std::fflush(stdout);
      return;
    }
    if (!StartsWith(text, "param.")) continue;
    size_t eq = text.find('=');
    if (eq == std::string::npos) {
      std::printf("case file line  %derror ,missed = !!!\n", line_count_);
      std::fflush(stdout);
      continue;
    }
    // The first '=' cuts, so a value may itself contain '='. In "param.system:logLevel=2" it is at
    // 21, so the key is the 15 characters from 6, "system:logLevel". The matched prefix has no
    // '=', so eq - 6 cannot go below zero.
    std::string value = text.substr(eq + 1);
    std::string key = text.substr(6, eq - 6);
    size_t colon = key.find(':');
    if (colon == std::string::npos) {
      std::printf("\ncase file line  %derror ,missed = !!!\n", line_count_);
      std::fflush(stdout);
      continue;
    }
    std::string group = key.substr(0, colon);
    std::string name = key.substr(colon + 1);
    LOG(INFO) << "\ncase file " << file_name_ << " line " << line_count_ << " change param "
              << group << ":" << name;
    ParameterItem::handlerParameterChange(group.c_str(), name.c_str(), value.c_str(),
                                          ParameterChangeSource::kLogConfigFile);
  }
}

}  // namespace oxa
