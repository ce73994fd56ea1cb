// A file system path held as text, with the few manipulations the engine
// needs. Separators are '/'.
#ifndef BASE_FILE_PATH_H_
#define BASE_FILE_PATH_H_

#include <ostream>
#include <string>

namespace base {

class FilePath {
 public:
  using StringType = std::string;
  static constexpr char kSeparator = '/';

  FilePath() = default;
  explicit FilePath(std::string path) : path_(std::move(path)) {}

  const std::string& value() const { return path_; }
  bool empty() const { return path_.empty(); }

  // |component| joined under this path with one separator between them.
  FilePath Append(const std::string& component) const;
  FilePath Append(const FilePath& component) const { return Append(component.value()); }
  // Everything before the last component ("." for a bare name, "/" for a
  // name in the root).
  FilePath DirName() const;
  // The last component.
  FilePath BaseName() const;
  bool IsAbsolute() const { return !path_.empty() && path_[0] == kSeparator; }

  bool operator==(const FilePath& o) const { return path_ == o.path_; }
  bool operator!=(const FilePath& o) const { return path_ != o.path_; }
  bool operator<(const FilePath& o) const { return path_ < o.path_; }

 private:
  std::string path_;
};

inline std::ostream& operator<<(std::ostream& out, const FilePath& path) {
  return out << path.value();
}

}  // namespace base

#endif  // BASE_FILE_PATH_H_
