// The watcher against real inotify. Every wait is on an event with a
// deadline; the five-second re-read delay is the real one.
#include "engine/log_config_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/message_loop.h"
#include "base/waitable_event.h"
#include "engine/parameter_item.h"
#include "engine/test_run_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Call {
  int32_t value;
  std::string thread;
  Clock::time_point at;
};

std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<Call> g_calls;

int RecordProbe(const char*, const char*, const void*, const void* new_value) {
  base::MessageLoop* loop = base::MessageLoop::current();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.push_back({*static_cast<const int32_t*>(new_value),
                     loop ? loop->thread_name() : std::string(), Clock::now()});
  g_cv.notify_all();
  return 0;
}

OXA_DEFINE_PARAMETER_INT32(probe, "unit", "probe", -1, &RecordProbe);

// Waits until |count| handler calls happened; false at the deadline.
bool WaitForCalls(size_t count, std::chrono::seconds deadline) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_cv.wait_for(lock, deadline, [&] { return g_calls.size() >= count; });
}

std::vector<Call> Calls() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_calls;
}

base::WaitableEvent* g_watching = nullptr;

bool SignalWhenWatching(int, const char*, int, size_t, const std::string& line) {
  if (line.find("LogItem::StartWatchLogConfigureFile ok,watch file ") != std::string::npos)
    g_watching->Signal();
  return false;
}

void WriteConfig(const std::string& text) {
  std::ofstream(oxa::kLogConfigFileName, std::ios::trunc) << text;
}

class LogConfigWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_watching = &watching_;
    base::SetLogMessageHandler(&SignalWhenWatching);
  }
  void TearDown() override { base::SetLogMessageHandler(nullptr); }

  // Starts watching and waits until the watch is set up.
  void StartAndWaitForWatch() {
    StartLogConfigWatch();
    ASSERT_TRUE(watching_.TimedWait(base::TimeDelta::FromSeconds(10)));
  }

  base::WaitableEvent watching_;
};

TEST_F(LogConfigWatchTest, ReadAtStartThenOnceFiveSecondsAfterABurst) {
  WriteConfig("param.unit:probe=0\n");
  StartAndWaitForWatch();
  ASSERT_TRUE(WaitForCalls(1, std::chrono::seconds(10)));
  EXPECT_EQ(Calls()[0].value, 0);
  EXPECT_EQ(Calls()[0].thread, oxa::kLogConfigWatchThreadName);

  // Three saves in quick succession.
  Clock::time_point first_save = Clock::now();
  WriteConfig("param.unit:probe=9\n");
  WriteConfig("param.unit:probe=8 # almost\n");
  WriteConfig("param.unit:probe = 1   # final\n");
  ASSERT_TRUE(WaitForCalls(2, std::chrono::seconds(20)));
  Call burst_read = Calls()[1];
  EXPECT_EQ(burst_read.value, 1);
  EXPECT_EQ(burst_read.thread, oxa::kLogConfigWatchThreadName);
  EXPECT_GE(burst_read.at - first_save, std::chrono::milliseconds(oxa::kLogConfigRereadDelayMs - 100));

  // A later change is read once more; had the burst scheduled a second
  // read, it would show up here as another call.
  Clock::time_point next_save = Clock::now();
  WriteConfig("param.unit:probe=2\n");
  ASSERT_TRUE(WaitForCalls(3, std::chrono::seconds(20)));
  std::vector<Call> calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].value, 2);
  EXPECT_GE(calls[2].at - next_save, std::chrono::milliseconds(oxa::kLogConfigRereadDelayMs - 100));
}

TEST_F(LogConfigWatchTest, FileCreatedAfterStartIsRead) {
  ASSERT_NE(::access(oxa::kLogConfigFileName, F_OK), 0);
  testing::internal::CaptureStdout();
  StartAndWaitForWatch();
  std::string out = testing::internal::GetCapturedStdout();
  char cwd[1024];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  EXPECT_EQ(out, std::string("open param file ") + cwd + "/logConfig.cfg failed !\n");
  EXPECT_TRUE(Calls().empty());

  WriteConfig("param.unit:probe=7\n");
  ASSERT_TRUE(WaitForCalls(1, std::chrono::seconds(20)));
  EXPECT_EQ(Calls()[0].value, 7);
  EXPECT_EQ(Calls()[0].thread, oxa::kLogConfigWatchThreadName);
  EXPECT_EQ(probe().value(), 7);
}

TEST(TestRunThreadTest, OnceStartedHandlersRunOnIt) {
  StartTestRunThread();
  StartTestRunThread();
  oxa::ParameterItem::handlerParameterChange("unit", "probe", "5");
  // The value is stored at once; the handler runs on the test thread's loop.
  EXPECT_EQ(probe().value(), 5);
  ASSERT_TRUE(WaitForCalls(1, std::chrono::seconds(10)));
  EXPECT_EQ(Calls()[0].value, 5);
  EXPECT_EQ(Calls()[0].thread, "test_run_thread");
}

}  // namespace
