// Reader of test-case files, which is how "logConfig.cfg" is read: lines
// param.<group>:<name>=<value> set parameters; "[T=<tick>]" waits for a test
// tick and "End:<tick>" ends the case. Nothing advances the tick in the
// engine, so both directives end the reading of a file.
#ifndef ENGINE_TEST_CASE_READER_H_
#define ENGINE_TEST_CASE_READER_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace oxa {

class TestCaseReader {
 public:
  TestCaseReader() = default;
  ~TestCaseReader();
  TestCaseReader(const TestCaseReader&) = delete;
  TestCaseReader& operator=(const TestCaseReader&) = delete;

  // Opens |path| unless a file is open (a failure is reported on the
  // standard output), then reads.
  void Open(const std::string& path);
  // Reads until a directive stops it or the file ends.
  void ReadLines();
  // Sets the tick; reaching the wait tick resumes reading.
  void SetCurrentTick(uint32_t tick);
  bool IsEnded() const { return end_tick_ == current_tick_; }
  void Close();

  uint32_t end_tick() const { return end_tick_; }
  uint32_t wait_tick() const { return wait_tick_; }
  uint32_t current_tick() const { return current_tick_; }
  int32_t line_count() const { return line_count_; }

 private:
  FILE* file_ = nullptr;
  std::string file_name_;
  uint32_t end_tick_ = 0x0FFFFFFF;
  uint32_t wait_tick_ = 0;
  uint32_t current_tick_ = 0;
  int32_t line_count_ = 0;  // every line read, comments included
};

}  // namespace oxa

#endif  // ENGINE_TEST_CASE_READER_H_
