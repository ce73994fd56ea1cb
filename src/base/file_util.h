// Whole-file and directory helpers. Each reports failure by its result
// (errno keeps the reason); none ends the process.
#ifndef BASE_FILE_UTIL_H_
#define BASE_FILE_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/file_path.h"

namespace base {

// The whole file, or false when it cannot be opened or read.
bool ReadFileToString(const FilePath& path, std::string* contents);
// Creates or truncates |path| and writes |data| in full.
bool WriteFile(const FilePath& path, std::string_view data);
// Appends |data| in full; creates the file when missing.
bool AppendToFile(const FilePath& path, std::string_view data);
// rename(2): atomically replaces |to| when it exists.
bool ReplaceFile(const FilePath& from, const FilePath& to);
// Deletes a file or an empty directory (with |recursive|, a whole tree).
// A path that does not exist counts as deleted.
bool DeleteFile(const FilePath& path, bool recursive = false);
bool GetFileSize(const FilePath& path, int64_t* size);
bool PathExists(const FilePath& path);
bool DirectoryExists(const FilePath& path);
// Creates the directory and any missing parents.
bool CreateDirectory(const FilePath& path);
bool GetCurrentDirectory(FilePath* path);

// Files that hold keys or user data are for their owner only: opens |path|
// with |flags| (O_CREAT and O_CLOEXEC added), creating it with mode 0600
// whatever the umask, and narrows a file left with wider bits to the
// owner's read and write bits. Returns the descriptor, or -1 when the file
// cannot be opened; |error| gets the reason of a failed open or narrowing
// (the descriptor stays open then), and is empty otherwise.
int OpenOwnerOnlyFile(const FilePath& path, int flags, std::string* error);
// Why a secret file was refused.
enum class PrivateFileError { kNone, kOpen, kNotRegular, kShared };
// Reads at most |max_bytes| of a file that holds a secret: it must be a
// regular file with no group or other permission bits. Nothing is created
// or narrowed, and the read buffer is wiped. False with |error| set.
bool ReadPrivateFile(const FilePath& path, size_t max_bytes, std::string* contents,
                     PrivateFileError* error);
// The same for a file that another library opens by name next (SQLite gives
// its journal and WAL files the database file's mode). False with |error|
// set when the file could not be opened or narrowed.
bool PrepareOwnerOnlyFile(const FilePath& path, std::string* error);

}  // namespace base

#endif  // BASE_FILE_UTIL_H_
