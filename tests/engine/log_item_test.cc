/*
 * Checks the engine's log channels from the formatted line to the file on disk. Some tests format
 * a line in memory or read it from a capture, while those on EngineLogFileTest write debug.log and
 * read it back, together with debug.log.bak after a rotation. The open file, its byte count and
 * the size limit are shared by the whole process, so the rotation tests set the limit themselves.
 * Exact line counts, as in the prefix test, hold only when no debug.log is left from an earlier
 * test. The last tests cover the millisecond clock and the bootstrap database path.
 */
#include "engine/log_item.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/log_file.h"
#include "engine/module_logger.h"
#include "engine/registered_parameters.h"
#include "log_capture.h"

namespace {

using oxa::LogItem;
using oxa::ParameterItem;

// A file that cannot be opened gives an empty string, so the test fails at its own search for the
// text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A missing file counts as 0 bytes, so a check for size 0 passes both for no file and for an empty
// one.
uint64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Writes through a channel the way components do, with a chosen file name.
void Write(LogItem& item, const char* file, int line, const char* text) {
  item.Printf(file, line, "%s", text);
}

// TearDown closes the log even when the test has already done so, so closing twice has to be
// accepted.
class EngineLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override { oxa::InitEngineLogging("debug.log"); }
  void TearDown() override { base::CloseLogFile(); }
};

TEST_F(EngineLogFileTest, ChannelLinePrefixInDebugLog) {
  LogItem item(4, "grp", "nm", 1);
  time_t before = time(nullptr);
  Write(item, "a/b\\c.cc", 42, "hello world");
  base::CloseLogFile();
  std::vector<std::string> lines = ReadLines("debug.log");
  ASSERT_EQ(lines.size(), 1u);
  // Base bracket: [tid:MMDD/HHMMSS:tick:VERBOSE1:(0)], then the channel's
  // prefix with the milliseconds and the ":00" microsecond field.
  std::regex form(
      R"(^\[\d+:\d{4}/\d{6}(?:\.\d{3})?:\d+:VERBOSE1:\(0\)\] )"
      R"(\[(\d{4})-(\d{2})-(\d{2})-(\d{2})-(\d{2})-(\d{2})-(\d{2,3}):00\])"
      R"(\[c\.cc\(42\)\]\[grp:nm\] \[INNER\] hello world$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, form)) << lines[0];
  // tm counts years from 1900 and months from 0: March 2024 is stored as 124 and 2, hence the two
  // offsets below.
  tm local;
  localtime_r(&before, &local);
  EXPECT_EQ(std::stoi(m[1]), local.tm_year + 1900);
  EXPECT_EQ(std::stoi(m[2]), local.tm_mon + 1);
  EXPECT_GE(std::stoi(m[3]), 1);
  EXPECT_LE(std::stoi(m[4]), 23);
  EXPECT_LE(std::stoi(m[7]), 999);
}

// Hands its variable arguments to FormatLine as a va_list. The line number is fixed at 7, which is
// the (7) in the expected texts. Null for both from and to leaves out the route part.
std::string Format(LogItem& item, const char* file, const char* from, const char* to,
                   const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = item.FormatLine(file, 7, from, to, format, args);
  va_end(args);
  return line;
}

// The prefix after the date field.
std::string AfterDate(const std::string& line) {
  // The date differs from run to run, so it is dropped: "[date:00][x.cc(7)][g:n] m" becomes
  // "[x.cc(7)][g:n] m", 4 being the length of the mark. A line without the mark comes back whole
  // and shows up in the failed comparison.
  size_t end = line.find(":00]");
  return end == std::string::npos ? line : line.substr(end + 4);
}

// File names are cut after the last slash or backslash, whichever comes later, so "a/b\c.cc" gives
// "c.cc". Levels 3 and 4 share the INNER tag. Levels 7 and -1 get an empty tag, which leaves two
// spaces before the message.
TEST(LogItemTest, TagsFileNamesAndComponentNames) {
  struct Case {
    int level;
    const char* file;
    const char* expected;
  } cases[] = {
      {0, "x.cc", "[x.cc(7)][g:n] [INTERFACE] m"},
      {1, "dir/x.cc", "[x.cc(7)][g:n] [ERROR] m"},
      {2, "c:\\src\\timer", "[timer(7)][g:n] [DEBUG] m"},
      {3, "a/b\\c.cc", "[c.cc(7)][g:n] [INNER] m"},
      {4, "plain", "[plain(7)][g:n] [INNER] m"},
      {7, "x.cc", "[x.cc(7)][g:n]  m"},
      {-1, "x.cc", "[x.cc(7)][g:n]  m"},
  };
  for (const Case& c : cases) {
    LogItem item(c.level, "g", "n", 1);
    EXPECT_EQ(AfterDate(Format(item, c.file, nullptr, nullptr, "m")), c.expected) << c.level;
  }
  LogItem item(0, "global", "interface", 1);
  EXPECT_EQ(AfterDate(Format(item, "e.cc", "Endpoint", "NetWorkEngine", "type %d", 259)),
            "[e.cc(7)][global:interface] [INTERFACE] [from Endpoint to NetWorkEngine ]type 259");

  oxa::SetLogThreadTag(9);
  // The thread tag goes in front of the date, a single digit padded with a space. This form has
  // two spaces before the message where the untagged one has one.
  std::string tagged = Format(item, "e.cc", nullptr, nullptr, "m");
  // The tag outlives the call, so it goes back to 0 before later tests format their lines.
  oxa::SetLogThreadTag(0);
  EXPECT_TRUE(std::regex_match(tagged, std::regex(R"(^\[T= 9\] \[[-\d]+:00\]\[e\.cc\(7\)\])"
                                                  R"(\[global:interface\] \[INTERFACE\]  m$)")))
      << tagged;
}

// The limit covers the whole line, prefix and route included, so it is the end of the message that
// gets lost. The last character is still an x: no newline or cut mark is added.
TEST(LogItemTest, LinesAreCutAt2048Bytes) {
  LogItem item(4, "g", "n", 1);
  std::string big(5000, 'x');
  std::string line = Format(item, "f.cc", "from", "to", "%s", big.c_str());
  EXPECT_EQ(line.size(), oxa::kLogItemLineSize - 1);
  EXPECT_EQ(line.back(), 'x');
}

int g_evaluations = 0;
const char* Expensive() {
  ++g_evaluations;
  return "x";
}

// The macros have to test the channel before they touch their arguments; a plain function call
// would run Expensive() even for a dropped line. The count therefore stays 0 while the channel is
// off and reaches 2 after one use of each macro with it on.
TEST(LogItemTest, OffChannelWritesNothingAndEvaluatesNoArguments) {
  oxa_test::LogCapture capture;
  LogItem& trx = oxa::channel::socket_TRX();
  ASSERT_FALSE(trx.IsEnabled());
  LOGITEM_PRINTF(trx, "bytes %s", Expensive());
  LOGITEM_PRINTF_FROM_TO(trx, "a", "b", "bytes %s", Expensive());
  EXPECT_EQ(g_evaluations, 0);
  EXPECT_TRUE(capture.Messages().empty());

  ParameterItem::handlerParameterChange("socket", "TRX", "1");
  LOGITEM_PRINTF(trx, "bytes %s", Expensive());
  LOGITEM_PRINTF_FROM_TO(trx, "a", "b", "bytes %s", Expensive());
  EXPECT_EQ(g_evaluations, 2);
  // The second line has its route between the tag and "bytes x", so this text matches just the
  // first one.
  EXPECT_EQ(capture.Count("[socket:TRX] [INNER] bytes x"), 1);
  EXPECT_EQ(capture.Count("[socket:TRX] [INNER] [from a to b ]bytes x"), 1);
}

// Channels belong to the module name, not to the logger, hence the comparisons by address.
// Switching info off must reach every logger of that module, and building another one later must
// not switch it on again.
TEST(ModuleLoggerTest, LoggersOfOneModuleShareTheirChannels) {
  oxa::ModuleLogger first("TolmDeviceEndpoint");
  auto second = std::make_unique<oxa::ModuleLogger>("TolmDeviceEndpoint");
  oxa::ModuleLogger other("DeviceProvisionHandler");
  EXPECT_EQ(&first.info(), &second->info());
  EXPECT_EQ(&first.error(), &second->error());
  EXPECT_NE(&first.info(), &other.info());
  EXPECT_STREQ(first.error().name(), "ERROR");
  EXPECT_EQ(first.info().level(), 4);
  EXPECT_TRUE(first.info().IsEnabled() && first.error().IsEnabled());

  ParameterItem::handlerParameterChange("TolmDeviceEndpoint", "info", "0");
  EXPECT_FALSE(second->info().IsEnabled());
  EXPECT_TRUE(other.info().IsEnabled());
  // The channels outlive their loggers.
  LogItem* info = &second->info();
  second.reset();
  oxa::ModuleLogger later("TolmDeviceEndpoint");
  EXPECT_EQ(&later.info(), info);
  EXPECT_FALSE(later.info().IsEnabled());
}

// After three lines debug.log holds C and the backup holds B. A is gone, because each rotation
// replaces the single .bak file.
TEST_F(EngineLogFileTest, LimitZeroRotatesAtEveryLineKeepingOneBackup) {
  oxa::param::system_ue_max_log_size().set_value(0);
  LogItem item(4, "g", "n", 1);
  for (const char* text : {"line-A", "line-B", "line-C"}) Write(item, "f.cc", 1, text);
  base::CloseLogFile();
  std::vector<std::string> current = ReadLines("debug.log");
  std::vector<std::string> backup = ReadLines("debug.log.bak");
  ASSERT_EQ(current.size(), 1u);
  ASSERT_EQ(backup.size(), 1u);
  EXPECT_NE(current[0].find("line-C"), std::string::npos);
  EXPECT_NE(backup[0].find("line-B"), std::string::npos);
}

TEST_F(EngineLogFileTest, CrossingLineStartsTheNewFile) {
  LogItem item(4, "g", "n", 1);
  Write(item, "f.cc", 1, "first");
  Write(item, "f.cc", 1, "second");
  uint64_t size = FileSize("debug.log");
  // Compared while the log is still open: the count has to follow each line as it is written, not
  // just at closing.
  ASSERT_EQ(oxa::GetLogFileByteCount(), size);
  // The next line of about the same length crosses the limit.
  oxa::param::system_ue_max_log_size().set_value(static_cast<int64_t>(size + 10));
  // This line needs more than the 10 bytes left, so it moves whole to the new file. "third" and
  // "fourth" are as long as "first" and "second", so both fit there, and the spare 10 bytes absorb
  // a change in the width of the tick or millisecond field.
  Write(item, "f.cc", 1, "third");
  Write(item, "f.cc", 1, "fourth");
  base::CloseLogFile();
  std::string backup = ReadFile("debug.log.bak");
  std::string current = ReadFile("debug.log");
  EXPECT_NE(backup.find("second"), std::string::npos);
  EXPECT_EQ(backup.find("third"), std::string::npos);
  EXPECT_NE(current.find("third"), std::string::npos);
  EXPECT_NE(current.find("fourth"), std::string::npos);
  EXPECT_EQ(oxa::GetLogFileByteCount(), FileSize("debug.log"));
}

// The file starts with 1001 bytes that the log did not write. They have to be in the count, or it
// would end up below the file size. One old line and 50 new ones make the 51.
TEST_F(EngineLogFileTest, CountStartsFromAnExistingFileAndMinusOneNeverRotates) {
  base::CloseLogFile();
  { std::ofstream("debug.log") << std::string(1000, 'o') << "\n"; }
  oxa::param::system_ue_max_log_size().set_value(-1);
  LogItem item(4, "g", "n", 1);
  for (int i = 0; i < 50; ++i) Write(item, "f.cc", i, "never rotated");
  base::CloseLogFile();
  EXPECT_EQ(FileSize("debug.log.bak"), 0u);
  EXPECT_EQ(ReadLines("debug.log").size(), 51u);
  EXPECT_EQ(oxa::GetLogFileByteCount(), FileSize("debug.log"));
}

constexpr int kWriters = 8;
constexpr int kLinesPerWriter = 300;

// The writers spin on go until all threads exist, so that their writes overlap. w is captured by
// value because the loop goes on changing it. Joining before the return keeps go alive for the
// threads that refer to it.
void WriteConcurrently(LogItem& item) {
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kLinesPerWriter; ++i) item.Printf("w.cc", w, "writer %d line %d", w, i);
    });
  }
  go.store(true);
  for (auto& t : writers) t.join();
}

// If two threads added to the same old count, one addition would be lost and the total would fall
// below the file size.
TEST_F(EngineLogFileTest, ConcurrentWritersLoseNoCount) {
  oxa::param::system_ue_max_log_size().set_value(-1);
  LogItem item(4, "g", "n", 1);
  WriteConcurrently(item);
  base::CloseLogFile();
  EXPECT_EQ(ReadLines("debug.log").size(), static_cast<size_t>(kWriters * kLinesPerWriter));
  EXPECT_EQ(oxa::GetLogFileByteCount(), FileSize("debug.log"));
}

TEST_F(EngineLogFileTest, ConcurrentWritersLoseNoLineAcrossARotation) {
  LogItem item(4, "g", "n", 1);
  // This line only measures the length of a typical one; its file is removed so that it does not
  // enter the final sum.
  item.Printf("w.cc", 0, "writer 0 line 0");
  uint64_t line_size = FileSize("debug.log");
  base::CloseLogFile();
  ::unlink("debug.log");
  oxa::RotateLogFile();  // restart the count on an empty file
  // About six lines in ten fit: exactly one rotation.
  oxa::param::system_ue_max_log_size().set_value(
      static_cast<int64_t>(line_size * kWriters * kLinesPerWriter * 3 / 5));
  // The limit equals 2400 * 3 / 5 = 1440 sample lines. The writers pass it once and the remaining
  // 960 or so stay below it. A second rotation would replace the backup, and the sum would fall
  // short although no writer lost a line.
  WriteConcurrently(item);
  base::CloseLogFile();
  size_t current = ReadLines("debug.log").size();
  size_t backup = ReadLines("debug.log.bak").size();
  EXPECT_GT(current, 0u);
  EXPECT_GT(backup, 0u);
  EXPECT_EQ(current + backup, static_cast<size_t>(kWriters * kLinesPerWriter));
}

TEST(LogShimTest, TimeOfDayMovesInWholeMilliseconds) {
  for (int i = 0; i < 20; ++i) {
    timeval tv;
    EXPECT_EQ(oxa::gettimeofday(&tv, nullptr), 0);
    EXPECT_EQ(tv.tv_usec % 1000, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
    // The two clocks are read one after the other, so a second may begin in between.
    EXPECT_LE(std::labs(tv.tv_sec - time(nullptr)), 1);
  }
}

// Type 0 ignores the second argument, type 1 puts it right after "oxaServer", and type 2 ends the
// process.
TEST(LogShimTest, BootstrapDatabasePath) {
  EXPECT_EQ(oxa::GetBootstrapDbPath("C:/db", "x", 0), "C:/db/oxax.bootstrap.db");
  EXPECT_EQ(oxa::GetBootstrapDbPath("/r", "h", 1), "/r/oxaServerh.bootstrap.db");
  EXPECT_DEATH(oxa::GetBootstrapDbPath("/r", "h", 2),
               "Check failed: app_type == TolmApplicationType::AppServer\\. ");
}

}  // namespace
