/*
 * Turns inotify events into at most one callback per readable notification. Watch registers the
 * target directory, or the parent directory of a file target, and hands the inotify descriptor to
 * the current I/O loop. The loop then calls OnInotifyReadable, which drains the queue, looks up
 * each event's directory in dirs_ and folds the relevant ones into two flags. Cancel undoes all of
 * this and also serves as the cleanup for a failed Watch.
 */
#include "base/file_path_watcher.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/inotify.h>
#include <unistd.h>

#include "base/bind.h"
#include "base/file_util.h"
#include "base/logging.h"

namespace base {
namespace {

// Only completed changes: a write counts when the writer closes the file, so
// open/write/close reports once, not once per write(2).
constexpr uint32_t kChangeMask = IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;
// The bits added here keep the watch set current or detect loss of the root; except for a created
// directory, they report no change themselves.
constexpr uint32_t kWatchMask =
    kChangeMask | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

FilePathWatcher::FilePathWatcher() = default;

FilePathWatcher::~FilePathWatcher() { Cancel(); }

bool FilePathWatcher::Watch(const FilePath& path, bool recursive, const Callback& callback) {
  MessageLoop* loop = MessageLoop::current();
  CHECK(loop && loop->type() == MessageLoop::TYPE_IO) << "a file path watcher runs on an I/O loop";
  // Must come before the fields are filled in, because Cancel clears target_name_.
  Cancel();
  target_ = path;
  recursive_ = recursive;
  callback_ = callback;
  target_is_dir_ = DirectoryExists(path);
  if (target_is_dir_) {
    root_dir_ = path.value();
  } else {
    root_dir_ = path.DirName().value();
    target_name_ = path.BaseName().value();
  }
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) return false;
  root_wd_ = AddDirectory(root_dir_, target_is_dir_ && recursive_);
  if (root_wd_ < 0) {
    // Cancel closes the descriptor, which may overwrite the errno the caller is to read.
    int saved = errno;
    Cancel();
    errno = saved;
    return false;
  }
  if (!loop->WatchFileDescriptor(inotify_fd_, MessageLoop::WATCH_READ, &controller_,
                                 BindRepeating([](FilePathWatcher* self, int, unsigned) {
                                   self->OnInotifyReadable();
                                 }, Unretained(this)))) {
    int saved = errno;
    Cancel();
    errno = saved;
    return false;
  }
  return true;
}

void FilePathWatcher::Cancel() {
  // Stops the loop's watch before the close, since the kernel may reuse the descriptor number for
  // another file.
  controller_.StopWatching();
  if (inotify_fd_ >= 0) ::close(inotify_fd_);  // drops every inotify watch with it
  inotify_fd_ = -1;
  root_wd_ = -1;
  dirs_.clear();
  target_name_.clear();
}

// Registers the directory before walking it, so a subdirectory created during the walk still
// raises an event. Adding the same directory twice is harmless: inotify returns the existing
// descriptor and the map entry is rewritten.
int FilePathWatcher::AddDirectory(const std::string& dir, bool with_subdirectories) {
  int wd = inotify_add_watch(inotify_fd_, dir.c_str(), kWatchMask);
  if (wd < 0) return -1;
  dirs_[wd] = dir;
  if (!with_subdirectories) return wd;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    // A directory that vanished meanwhile is simply not watched.
    int sub = inotify_add_watch(inotify_fd_, it->path().c_str(), kWatchMask);
    if (sub >= 0) dirs_[sub] = it->path().string();
  }
  return wd;
}

void FilePathWatcher::OnInotifyReadable() {
  alignas(inotify_event) char buf[16384];
  bool changed = false;
  bool error = false;
  for (;;) {
    ssize_t n = ::read(inotify_fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // The length covers the name's null padding too, so it is right for stepping to the next
      // event but not as the name's length.
      p += sizeof(inotify_event) + ev->len;
      // An overflow event carries descriptor -1, so it has to be handled before the lookup below
      // would discard it.
      if (ev->mask & IN_Q_OVERFLOW) {
        error = true;
        continue;
      }
      auto dir = dirs_.find(ev->wd);
      if (dir == dirs_.end()) continue;
      // The kernel has already dropped this watch, so its entry goes too.
      if (ev->mask & IN_IGNORED) {
        if (ev->wd == root_wd_) error = true;
        dirs_.erase(dir);
        continue;
      }
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        if (ev->wd == root_wd_) error = true;
        continue;
      }
      std::string name = ev->len ? std::string(ev->name) : std::string();
      bool is_dir = ev->mask & IN_ISDIR;
      // AddDirectory can rehash dirs_, so the iterator must not be used after this call.
      if (target_is_dir_ && recursive_ && is_dir && (ev->mask & (IN_CREATE | IN_MOVED_TO)))
        AddDirectory(dir->second + "/" + name, true);
      // A new file waits for its closing write, whereas a new directory has no such event and
      // counts on creation.
      bool counts = (ev->mask & kChangeMask) || (is_dir && (ev->mask & IN_CREATE));
      if (!counts) continue;
      if (target_is_dir_ || (ev->wd == root_wd_ && name == target_name_)) changed = true;
    }
  }
  // One call for everything read at once: the callback re-reads the path.
  if (changed || error) {
    Callback callback = callback_;  // may cancel or delete this watcher
    callback.Run(target_, error);
  }
}

}  // namespace base
