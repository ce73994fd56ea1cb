/*
 * Applies logConfig.cfg at start and again after it changes. StartLogConfigWatch fixes the
 * directory, and StartLogConfigWatchTread starts the thread and posts the first task to it. From
 * then on the work stays on that thread: a notification reaches OnLogConfigureChanged, which posts
 * a delayed HandleLogConfigureChanged, which reads the file.
 */
#include "engine/log_config_watch.h"

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>

#include "base/bind.h"
#include "base/file_path.h"
#include "base/file_path_watcher.h"
#include "base/logging.h"
#include "base/thread.h"
#include "engine/log_item.h"
#include "engine/test_case_reader.h"

namespace oxa {

namespace {

// Everything but |thread| is used on the watcher thread only. Never
// destroyed: the thread runs until process exit.
struct WatchState {
  base::Thread* thread = nullptr;
  base::FilePathWatcher* watcher = nullptr;
  // True from the moment a read is scheduled until that read has opened the file; notifications in
  // between are dropped.
  bool log_watch_on_handler_ = false;
  bool described = false;
  std::string process_description;
};

WatchState& State() {
  static WatchState* state = new WatchState;
  return *state;
}

// Appends the first line of /proc/<pid>/status, which on Linux holds the process name; without
// that file the result is just "Process ".
std::string DescribeProcess() {
  std::string description = "Process ";
  std::ifstream status("/proc/" + std::to_string(getpid()) + "/status");
  std::string first_line;
  if (status && std::getline(status, first_line)) description += first_line;
  return description;
}

void OnChanged(const base::FilePath& path, bool error) {
  LogItem::OnLogConfigureChanged(path.value(), error);
}

}  // namespace

void LogItem::StartLogConfigWatchTread(const std::string& directory) {
  static std::once_flag once;
  // A failed thread start also uses up the once flag, so a later call does not try again.
  std::call_once(once, [&directory] {
    auto* thread = new base::Thread(kLogConfigWatchThreadName);
    if (!thread->StartWithOptions(base::Thread::Options(base::MessageLoop::TYPE_IO, 0))) {
      LOG(ERROR) << "LogItem::StartLogConfigWatchTread cannot start "
                 << kLogConfigWatchThreadName;
      delete thread;
      return;
    }
    // Set before the task is posted, because OnLogConfigureChanged takes its task runner from
    // here.
    State().thread = thread;
    std::string path = base::FilePath(directory).Append(kLogConfigFileName).value();
    thread->task_runner()->PostTask(FROM_HERE,
                                    base::BindOnce(&LogItem::StartWatchLogConfigureFile, path));
  });
}

void LogItem::StartWatchLogConfigureFile(const std::string& path) {
  WatchState& s = State();
  if (s.watcher) return;
  s.watcher = new base::FilePathWatcher();
  // Settings in the file apply from the start, before the watch exists.
  HandleLogConfigureChanged(path);
  if (s.watcher->Watch(base::FilePath(path), true, base::BindRepeating(&OnChanged))) {
    // The description is filled in by the HandleLogConfigureChanged call above, so it is ready for
    // this line.
    LOG(INFO) << "LogItem::StartWatchLogConfigureFile ok,watch file " << path
              << s.process_description;
  } else {
    LOG(INFO) << "LogItem::StartWatchLogConfigureFile failed,watch file " << path;
  }
}

void LogItem::OnLogConfigureChanged(const std::string& path, bool /*error*/) {
  WatchState& s = State();
  VLOG(1) << "LogItem::OnLogConfigureChanged detected,watch file " << path
          << " log_watch_on_handler_=" << (s.log_watch_on_handler_ ? 1 : 0);
  // Changes at 0, 1 and 4 seconds lead to one read at 5 seconds; a change at 6 seconds schedules
  // the next, for 11.
  if (s.log_watch_on_handler_) return;
  s.log_watch_on_handler_ = true;
  s.thread->task_runner()->PostDelayedTask(
      FROM_HERE, base::BindOnce(&LogItem::HandleLogConfigureChanged, path),
      base::TimeDelta::FromMilliseconds(kLogConfigRereadDelayMs));
}

void LogItem::HandleLogConfigureChanged(const std::string& path) {
  WatchState& s = State();
  if (!s.described) {
    s.described = true;
    s.process_description = DescribeProcess();
  }
  LOG(INFO) << s.process_description << "LogItem::HandleLogConfigureChanged detected,watch file "
            << path;
  TestCaseReader reader;
  reader.Open(path.substr(0, 511));
  // Lets the next notification schedule a read again; if it stayed set, later changes would be
  // ignored.
  s.log_watch_on_handler_ = false;
  reader.Close();
}

}  // namespace oxa

// getcwd yields an absolute path, so a later change of the working directory does not move the
// watch.
void StartLogConfigWatch() {
  char cwd[1024];
  if (!::getcwd(cwd, sizeof(cwd))) {
    LOG(ERROR) << "StartLogConfigWatch: no current directory";
    return;
  }
  oxa::LogItem::StartLogConfigWatchTread(cwd);
}
