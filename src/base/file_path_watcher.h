// Watches a path with inotify and calls back (path, error) on the I/O loop
// it was set up on.
//
// The path may be a file, which need not exist yet: its directory is watched
// and changes of that one name are reported, so creating the file later is
// seen. Or it may be a directory: a change of any file in it is reported,
// and with |recursive| also in its subdirectories (new ones included).
//
// A change is a file written and closed, a file moved in or out, a file
// deleted, or a directory created; so one complete write reports once.
// Changes the kernel hands over in one read are reported by one call (the
// callback gets the watched path, not the changed name, and re-reads it).
// |error| is true when changes may have been missed (the kernel queue
// overflowed) or the watched directory itself went away.
#ifndef BASE_FILE_PATH_WATCHER_H_
#define BASE_FILE_PATH_WATCHER_H_

#include <string>
#include <unordered_map>

#include "base/callback.h"
#include "base/file_path.h"
#include "base/message_loop.h"

namespace base {

class FilePathWatcher {
 public:
  using Callback = RepeatingCallback<void(const FilePath& path, bool error)>;

  FilePathWatcher();
  // Cancels; on the watching loop's thread.
  ~FilePathWatcher();
  FilePathWatcher(const FilePathWatcher&) = delete;
  FilePathWatcher& operator=(const FilePathWatcher&) = delete;

  // Call on a thread running a TYPE_IO loop. False (errno set) when the
  // directory to watch does not exist or inotify refuses; a watcher watches
  // one path at a time.
  bool Watch(const FilePath& path, bool recursive, const Callback& callback);
  void Cancel();

 private:
  void OnInotifyReadable();
  // Adds an inotify watch (and, if asked, on every subdirectory); returns
  // the watch descriptor of |dir| or -1.
  int AddDirectory(const std::string& dir, bool with_subdirectories);

  FilePath target_;
  bool target_is_dir_ = false;
  bool recursive_ = false;
  std::string root_dir_;
  std::string target_name_;  // the file name watched, for a file target
  Callback callback_;
  int inotify_fd_ = -1;
  int root_wd_ = -1;
  std::unordered_map<int, std::string> dirs_;  // watch descriptor -> directory
  MessageLoop::FdWatchController controller_;
};

}  // namespace base

#endif  // BASE_FILE_PATH_WATCHER_H_
