/*
 * Feeds small parameter files to the test case reader and checks the parameters it sets, its
 * console output and its tick state. Open applies lines until a wait directive lies ahead of the
 * current tick, and SetCurrentTick takes up reading where it stopped. The parameters outlive each
 * reader, so the expected zeros need a process in which nothing has set them before.
 */
#include "engine/test_case_reader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/registered_parameters.h"
#include "log_capture.h"

namespace {

// The name itself holds a colon: "a:b:c" must be split at the first one, into group "a" and name
// "b:c".
OXA_DEFINE_PARAMETER_INT32(colon_name, "a", "b:c", 0, nullptr);
OXA_DEFINE_PARAMETER_INT32(before_wait, "unit", "before", 0, nullptr);
OXA_DEFINE_PARAMETER_INT32(after_wait, "unit", "after", 0, nullptr);
OXA_DEFINE_PARAMETER_INT32(after_end, "unit", "after_end", 0, nullptr);

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(TestCaseReaderTest, LexiconAndWaitAndEndDirectives) {
  Write("case.cfg",
        "param.socket:TRX = 1   # on\n"   // 1
        "# param.unit:before=5\n"          // 2
        "   \n"                            // 3
        "param.a:b:c=1\n"                  // 4
        "param.system:logLevel\n"          // 5
        "param.logLevel=1\n"               // 6
        "param.unit:before=1\r\n"          // 7
        "[T=5]\n"                          // 8
        "param.unit:after=1\n"             // 9
        "End:3\n"                          // 10
        "param.unit:after_end=1\n");       // 11
  oxa::TestCaseReader reader;
  testing::internal::CaptureStdout();
  reader.Open("case.cfg");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "case file line  5error ,missed = !!!\n\ncase file line  6error ,missed = !!!\n");
  EXPECT_TRUE(oxa::channel::socket_TRX().IsEnabled());
  EXPECT_EQ(colon_name().value(), 1);
  EXPECT_EQ(before_wait().value(), 1);
  EXPECT_EQ(after_wait().value(), 0);
  EXPECT_EQ(reader.wait_tick(), 5u);
  EXPECT_EQ(reader.line_count(), 8);

  // Reaching the tick resumes reading up to the end directive.
  testing::internal::CaptureStdout();
  reader.SetCurrentTick(5);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "\ncase file case.cfg line 10 end tick 3\n");
  EXPECT_EQ(after_wait().value(), 1);
  EXPECT_EQ(after_end().value(), 0);
  EXPECT_EQ(reader.end_tick(), 3u);
  // The current tick is 5, already beyond the end tick of 3, and that does not count as ended.
  // Setting the tick to 3 does.
  EXPECT_FALSE(reader.IsEnded());
  reader.SetCurrentTick(3);
  EXPECT_TRUE(reader.IsEnded());
}

TEST(TestCaseReaderTest, WaitForAPastTickEndsTheReadingWithAnError) {
  // An empty or non-numeric tick is taken as 0, like the first case. As 0 is not later than the
  // current tick 0, reading stops for good: the line before the directive has taken effect, the
  // one after it has not.
  for (const char* directive : {"[T=0]", "[T=]", "[T=x]"}) {
    Write("past.cfg", std::string("param.unit:before=2\n") + directive + "\nparam.unit:after=2\n");
    oxa::TestCaseReader reader;
    testing::internal::CaptureStdout();
    reader.Open("past.cfg");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "\ncase file past.cfg line 2  error ,current_tick = 0 current_wait_tick = 0\n")
        << directive;
    EXPECT_EQ(before_wait().value(), 2);
    EXPECT_EQ(after_wait().value(), 0) << directive;
  }
}

TEST(TestCaseReaderTest, ProtectionSwitchesAndUnknownKeysFromTheFileChangeNothing) {
  Write("guard.cfg",
        "param.system:null_encrypt_disabled=1\n"
        "param.system:ignore_recv_number_value=1\n"
        "param.no:such=1\n"
        "param.system:buffer_udp=0\n");
  oxa_test::LogCapture capture;
  oxa::TestCaseReader reader;
  reader.Open("guard.cfg");
  EXPECT_FALSE(IsNullEncryptDisabled());
  EXPECT_EQ(oxa::param::system_ignore_recv_number_value().value(), 0);
  // One refusal for each of the two switches. Neither these nor the unknown key stop the reading,
  // since the last line still turns buffer_udp off.
  EXPECT_EQ(capture.Count("refused from logConfig.cfg"), 2);
  EXPECT_EQ(capture.Count("param no:such not found  "), 1);
  EXPECT_FALSE(IsBufferUdpEnabled());
}

TEST(TestCaseReaderTest, MissingFileIsReported) {
  oxa::TestCaseReader reader;
  testing::internal::CaptureStdout();
  reader.Open("absent.cfg");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "open param file absent.cfg failed !\n");
}

}  // namespace
