/*
 * Wraps POSIX calls and std::filesystem so that failures come back as results instead of
 * exceptions. WriteFile and AppendToFile differ only in the open flag they pass to WriteWithFlags,
 * which loops in WriteAll until the data is written. The owner-only helpers take two approaches:
 * OpenOwnerOnlyFile repairs a mode that is too wide, while ReadPrivateFile refuses such a file and
 * changes nothing. Both inspect the open descriptor, not the name, so the check applies to the
 * very file being used.
 */
#include "base/file_util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace base {
namespace {

// A write may accept fewer bytes than offered: if 4 of 10 are taken, the next round offers the
// remaining 6.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool WriteWithFlags(const FilePath& path, std::string_view data, int flags) {
  // The mode applies only when the file is created; an existing file keeps its own.
  int fd = ::open(path.value().c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data);
  // A failed close can be the first report of a failed write (NFS, quota).
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

bool ReadFileToString(const FilePath& path, std::string* contents) {
  int fd = ::open(path.value().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  char buf[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Swapped in only after a complete read, so a failure leaves the caller's string untouched. A
  // null pointer just tests that the file can be read.
  if (ok && contents) contents->swap(data);
  return ok;
}

int OpenOwnerOnlyFile(const FilePath& path, int flags, std::string* error) {
  error->clear();
  const int fd = ::open(path.value().c_str(), flags | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = std::string("open: ") + std::strerror(errno);
    return -1;
  }
  // For a file with mode 0644 the surplus bits are 044, so it is narrowed to 0600; a 0400 file has
  // none and is left as it is.
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *error = std::string("fstat: ") + std::strerror(errno);
  } else if ((st.st_mode & 07777 & ~mode_t{0600}) != 0 &&
             ::fchmod(fd, st.st_mode & 0600) != 0) {
    *error = std::string("fchmod: ") + std::strerror(errno);
  }
  return fd;
}

bool ReadPrivateFile(const FilePath& path, size_t max_bytes, std::string* contents,
                     PrivateFileError* error) {
  contents->clear();
  const int fd = ::open(path.value().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = PrivateFileError::kOpen;
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = PrivateFileError::kNotRegular;
    return false;
  }
  // One bit is enough to refuse: 0640 leaves 040 under this mask.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::close(fd);
    *error = PrivateFileError::kShared;
    return false;
  }
  char buffer[256];
  while (contents->size() < max_bytes) {
    // Asks for no more than the remaining allowance: with a limit of 300, full reads ask for 256
    // and then 44 bytes.
    const ssize_t n =
        ::read(fd, buffer, std::min(sizeof(buffer), max_bytes - contents->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    contents->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // A plain memset of a buffer that is not read again could be optimised away.
  explicit_bzero(buffer, sizeof(buffer));
  *error = PrivateFileError::kNone;
  return true;
}

bool PrepareOwnerOnlyFile(const FilePath& path, std::string* error) {
  const int fd = OpenOwnerOnlyFile(path, O_RDONLY, error);
  if (fd >= 0) ::close(fd);
  // Tests the message, not the descriptor, because a failed narrowing still returns an open
  // descriptor.
  return error->empty();
}

bool WriteFile(const FilePath& path, std::string_view data) {
  return WriteWithFlags(path, data, O_TRUNC);
}

bool AppendToFile(const FilePath& path, std::string_view data) {
  return WriteWithFlags(path, data, O_APPEND);
}

// Both paths must be on the same mounted file system, or rename fails with EXDEV.
bool ReplaceFile(const FilePath& from, const FilePath& to) {
  return ::rename(from.value().c_str(), to.value().c_str()) == 0;
}

bool DeleteFile(const FilePath& path, bool recursive) {
  std::error_code ec;
  if (recursive) {
    std::filesystem::remove_all(path.value(), ec);
  } else {
    std::filesystem::remove(path.value(), ec);
  }
  // Removing a missing path sets no error code, which is why it counts as deleted.
  if (ec) errno = ec.value();
  return !ec;
}

bool GetFileSize(const FilePath& path, int64_t* size) {
  struct stat st;
  if (::stat(path.value().c_str(), &st) != 0) return false;
  *size = static_cast<int64_t>(st.st_size);
  return true;
}

bool PathExists(const FilePath& path) { return ::access(path.value().c_str(), F_OK) == 0; }

bool DirectoryExists(const FilePath& path) {
  struct stat st;
  return ::stat(path.value().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirectory(const FilePath& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.value(), ec);
  if (ec) errno = ec.value();
  // An existing directory is no error for create_directories; the extra check makes sure the path
  // really ends up as a directory.
  return !ec && DirectoryExists(path);
}

bool GetCurrentDirectory(FilePath* path) {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      *path = FilePath(buf);
      return true;
    }
    // ERANGE means the buffer was too small, so it doubles from 256 to 512 and onwards; another
    // error ends the search.
    if (errno != ERANGE) return false;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace base
