/*
 * Writes real log lines to debug.log in the working directory and reads the file back to check
 * filtering, rotation and line format. The fixture starts each test with a new file, the lowest
 * severity at INFO and no handler, since these settings are global to the process. Tests close the
 * log before reading it, and a later log statement opens it again by itself.
 */
#include "base/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// A file that can't be opened yields an empty string, so a missing log fails the checks that
// expect text but passes those that expect its absence.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LoggingTest : public ::testing::Test {
 protected:
  // Deleting the old log matters because the tests search the whole file, and lines from an
  // earlier test could match.
  void SetUp() override {
    base::LoggingSettings settings;
    settings.logging_dest = base::LOG_TO_FILE;
    settings.delete_old = base::DELETE_OLD_LOG_FILE;
    base::InitLogging(settings);
    base::SetMinLogLevel(base::LOG_INFO);
    base::SetLogMessageHandler(nullptr);
  }
  void TearDown() override {
    base::SetLogMessageHandler(nullptr);
    base::SetMinLogLevel(base::LOG_INFO);
    base::CloseLogFile();
  }
};

TEST_F(LoggingTest, CheckFailureEndsProcessWithConditionAndMessage) {
  // EXPECT_DEATH runs the statement in a child process and matches its stderr, so the failure text
  // has to reach stderr although the settings choose a file.
  int value = 3;
  EXPECT_DEATH(CHECK(value == 4) << "value was " << value,
               "Check failed: value == 4\\. value was 3");
}

// The start offset skips the bracketed prefix, so the comparison sees the message itself.
// Returning true keeps the line out of the log.
bool SwallowSecret(int, const char*, int, size_t start, const std::string& line) {
  return line.compare(start, 6, "secret") == 0;
}

TEST_F(LoggingTest, HandlerSwallowsLinesAndSeesMessageStart) {
  base::SetLogMessageHandler(&SwallowSecret);
  LOG(INFO) << "secret line";
  LOG(INFO) << "public line";
  base::CloseLogFile();
  std::string text = ReadFile("debug.log");
  EXPECT_EQ(text.find("secret line"), std::string::npos);
  EXPECT_NE(text.find("public line"), std::string::npos);
}

TEST_F(LoggingTest, VerboseThresholdFollowsMinimumLevel) {
  struct Case {
    int min_level;
    int verbosity;
  } cases[] = {{2, -1}, {1, -1}, {0, 0}, {-1, 1}, {-3, 3}};
  // At zero or below, verbosity is the negated level, so -3 gives 3; above zero it is -1, which
  // shuts out even VLOG(0).
  for (const Case& c : cases) {
    base::SetMinLogLevel(c.min_level);
    EXPECT_EQ(base::GetVlogVerbosity(), c.verbosity) << "min level " << c.min_level;
  }
  // Level 0 means verbosity 0, which drops VLOG(1) but not the forced form; level -1 raises
  // verbosity to 1 and lets it through.
  base::SetMinLogLevel(0);
  VLOG(1) << "hidden verbose";
  VLOG_FORCED(1) << "forced verbose";
  base::SetMinLogLevel(-1);
  VLOG(1) << "shown verbose";
  base::CloseLogFile();
  std::string text = ReadFile("debug.log");
  EXPECT_EQ(text.find("hidden verbose"), std::string::npos);
  EXPECT_NE(text.find("forced verbose"), std::string::npos);
  EXPECT_NE(text.find("shown verbose"), std::string::npos);
}

TEST_F(LoggingTest, CloseAndReopenSupportsRotation) {
  LOG(INFO) << "before rotation";
  base::CloseLogFile();
  // The rename comes after the close, so the next log line creates a new debug.log instead of
  // following the moved file.
  ASSERT_EQ(std::rename("debug.log", "debug.log.bak"), 0);
  LOG(INFO) << "after rotation";
  base::CloseLogFile();
  EXPECT_NE(ReadFile("debug.log.bak").find("before rotation"), std::string::npos);
  std::string fresh = ReadFile("debug.log");
  EXPECT_NE(fresh.find("after rotation"), std::string::npos);
  EXPECT_EQ(fresh.find("before rotation"), std::string::npos);
}

}  // namespace

namespace {

// A size-limit handler in the way the engine's log channels rotate: from
// inside the handler, close the file, move it aside and re-initialise, then
// let the line be written, so it starts the new file.
bool RotateOnMarker(int, const char*, int, size_t start, const std::string& line) {
  if (line.compare(start, 6, "rotate") == 0) {
    base::CloseLogFile();
    std::remove("debug.log.bak");
    std::rename("debug.log", "debug.log.bak");
    base::LoggingSettings settings;
    settings.logging_dest = base::LOG_TO_FILE;
    base::InitLogging(settings);
    base::SetLogItems(false, true, true, true);
  }
  return false;
}

TEST_F(LoggingTest, HandlerMayRotateTheFileBeforeItsLineIsWritten) {
  LOG(INFO) << "old line";
  // Installed after the first line, so that line is already in the file that gets moved aside.
  base::SetLogMessageHandler(&RotateOnMarker);
  LOG(INFO) << "rotate here";
  base::CloseLogFile();
  EXPECT_NE(ReadFile("debug.log.bak").find("old line"), std::string::npos);
  std::string fresh = ReadFile("debug.log");
  // The message begins two characters after the first closing bracket, past the bracket and a
  // space, which proves that the marker line is the first in the new file.
  EXPECT_EQ(fresh.find("rotate here"), fresh.find(']') + 2);
  EXPECT_EQ(fresh.find("old line"), std::string::npos);
}

TEST_F(LoggingTest, BracketCarriesThreadTimeTickAndSeverity) {
  // With the first item off, one number instead of two stands before the date and time.
  base::SetLogItems(false, true, true, true);
  ::base::LogMessage("", 0, -1).stream() << "channel text";
  LOG(WARNING) << "warned";
  base::CloseLogFile();
  std::string text = ReadFile("debug.log");
  // The leading anchor ties this to the start of the file. Severity -1 prints as VERBOSE1, and an
  // empty file name leaves just the line number in parentheses.
  EXPECT_THAT(text, ::testing::ContainsRegex(
                        "^\\[[0-9]+:[0-9]{4}/[0-9]{6}:[0-9]+:VERBOSE1:\\(0\\)\\] channel text\n"));
  // The file name must follow the severity directly, so a directory in front of it would fail the
  // match.
  EXPECT_THAT(text, ::testing::ContainsRegex(
                        "\n\\[[0-9]+:[0-9]{4}/[0-9]{6}:[0-9]+:WARNING:logging_test\\.cc\\([0-9]+\\)\\] "
                        "warned\n"));
}

}  // namespace
