#include "base/file_path_watcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/bind.h"
#include "base/file_util.h"
#include "base/thread.h"
#include "base/waitable_event.h"

namespace base {
namespace {

constexpr TimeDelta kDeadline = TimeDelta::FromSeconds(10);

// Counts callbacks; each one also signals |fired|.
struct Observed {
  std::mutex mu;
  std::vector<std::pair<FilePath, bool>> calls;
  WaitableEvent fired{WaitableEvent::ResetPolicy::AUTOMATIC};

  void Record(const FilePath& path, bool error) {
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.emplace_back(path, error);
    }
    fired.Signal();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return calls.size();
  }
};

class FilePathWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(GetCurrentDirectory(&cwd_));
    ASSERT_TRUE(thread_.StartWithOptions(Thread::Options(MessageLoop::TYPE_IO, 0)));
  }
  void TearDown() override {
    // Watchers are destroyed on their loop.
    RunOnLoop([this] { watchers_.clear(); });
    thread_.Stop();
  }

  template <typename F>
  void RunOnLoop(F f) {
    WaitableEvent done;
    auto* fp = &f;
    thread_.task_runner()->PostTask(FROM_HERE, BindOnce(
                                                   [](F* g, WaitableEvent* e) {
                                                     (*g)();
                                                     e->Signal();
                                                   },
                                                   fp, &done));
    ASSERT_TRUE(done.TimedWait(kDeadline));
  }

  bool Watch(const FilePath& path, bool recursive, Observed* observed) {
    bool ok = false;
    RunOnLoop([&] {
      watchers_.push_back(std::make_unique<FilePathWatcher>());
      ok = watchers_.back()->Watch(path, recursive,
                                   BindRepeating(&Observed::Record, Unretained(observed)));
    });
    return ok;
  }

  FilePath cwd_;
  // Outlive the watchers: a late event may still call back after a test body
  // returned, until TearDown destroys the watchers on their loop.
  Observed observed_, flat_;
  Thread thread_{"LogConfigWatchTread"};
  std::vector<std::unique_ptr<FilePathWatcher>> watchers_;  // loop thread only
};

TEST_F(FilePathWatcherTest, FileInWatchedDirectoryCallsBackOncePerWrite) {
  FilePath dir = cwd_.Append("watched");
  ASSERT_TRUE(CreateDirectory(dir));
  FilePath config = dir.Append("logConfig.cfg");  // does not exist yet
  Observed& observed = observed_;
  ASSERT_TRUE(Watch(config, true, &observed));

  ASSERT_TRUE(WriteFile(config, "param.socket:TRX=1\n"));  // creation counts
  ASSERT_TRUE(observed.fired.TimedWait(kDeadline));
  EXPECT_EQ(observed.count(), 1u);

  ASSERT_TRUE(AppendToFile(config, "param.system:logLevel=1\n"));
  ASSERT_TRUE(observed.fired.TimedWait(kDeadline));
  EXPECT_EQ(observed.count(), 2u);

  // Other files, beside it and outside the directory, are not reported. The
  // last write to the watched file is a fence: inotify keeps order, so once
  // its call arrived, nothing from the writes before it can still come.
  ASSERT_TRUE(WriteFile(dir.Append("other.cfg"), "x"));
  ASSERT_TRUE(WriteFile(cwd_.Append("logConfig.cfg"), "x"));
  ASSERT_TRUE(WriteFile(config, "param.socket:TRX=0\n"));
  ASSERT_TRUE(observed.fired.TimedWait(kDeadline));
  EXPECT_EQ(observed.count(), 3u);

  ASSERT_TRUE(DeleteFile(config));
  ASSERT_TRUE(observed.fired.TimedWait(kDeadline));
  std::lock_guard<std::mutex> lock(observed.mu);
  ASSERT_EQ(observed.calls.size(), 4u);
  for (auto& [path, error] : observed.calls) {
    EXPECT_EQ(path, config);
    EXPECT_FALSE(error);
  }
}

TEST_F(FilePathWatcherTest, RecursiveDirectoryWatchSeesNewSubdirectories) {
  FilePath dir = cwd_.Append("tree");
  ASSERT_TRUE(CreateDirectory(dir.Append("old")));
  Observed& recursive = observed_;
  Observed& flat = flat_;
  ASSERT_TRUE(Watch(dir, true, &recursive));
  ASSERT_TRUE(Watch(dir, false, &flat));

  // A file in an existing subdirectory: only the recursive watcher sees it.
  ASSERT_TRUE(WriteFile(dir.Append("old/a"), "x"));
  ASSERT_TRUE(recursive.fired.TimedWait(kDeadline));
  EXPECT_EQ(recursive.count(), 1u);

  // A new subdirectory is reported to both, and then watched recursively.
  ASSERT_TRUE(CreateDirectory(dir.Append("new")));
  ASSERT_TRUE(recursive.fired.TimedWait(kDeadline));
  ASSERT_TRUE(flat.fired.TimedWait(kDeadline));
  ASSERT_TRUE(WriteFile(dir.Append("new/b"), "x"));
  ASSERT_TRUE(recursive.fired.TimedWait(kDeadline));
  EXPECT_EQ(recursive.count(), 3u);

  // Fence for the flat watcher: a write in the directory itself.
  ASSERT_TRUE(WriteFile(dir.Append("top"), "x"));
  ASSERT_TRUE(flat.fired.TimedWait(kDeadline));
  EXPECT_EQ(flat.count(), 2u);

  // The watched directory itself going away is reported as an error.
  ASSERT_TRUE(DeleteFile(dir, true));
  TimeTicks deadline = TimeTicks::Now() + kDeadline;
  bool error_seen = false;
  while (!error_seen && flat.fired.TimedWaitUntil(deadline)) {
    std::lock_guard<std::mutex> lock(flat.mu);
    error_seen = flat.calls.back().second;
  }
  EXPECT_TRUE(error_seen);
}

TEST_F(FilePathWatcherTest, MissingDirectoryFailsTheWatch) {
  EXPECT_FALSE(Watch(cwd_.Append("no/such/dir/logConfig.cfg"), true, &observed_));
}

}  // namespace
}  // namespace base
