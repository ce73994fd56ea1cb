/*
 * Joins and splits paths purely as text, without asking the file system, so "." and ".." are kept
 * as ordinary components. DirName and BaseName trim trailing separators first, so "/a/b/" and
 * "/a/b" give the same answers.
 */
#include "base/file_path.h"

namespace base {
namespace {

// Length without trailing separators, keeping a lone root "/".
size_t TrimmedLength(const std::string& p) {
  size_t n = p.size();
  while (n > 1 && p[n - 1] == FilePath::kSeparator) --n;
  return n;
}

}  // namespace

FilePath FilePath::Append(const std::string& component) const {
  if (path_.empty()) return FilePath(component);
  std::string joined = path_.substr(0, TrimmedLength(path_));
  size_t skip = 0;
  while (skip < component.size() && component[skip] == kSeparator) ++skip;
  // After trimming, only the root still ends in a separator; "/" plus "a" must give "/a".
  if (joined.back() != kSeparator) joined += kSeparator;
  joined.append(component, skip, std::string::npos);
  return FilePath(joined);
}

FilePath FilePath::DirName() const {
  std::string p = path_.substr(0, TrimmedLength(path_));
  size_t slash = p.rfind(kSeparator);
  if (slash == std::string::npos) return FilePath(".");
  while (slash > 0 && p[slash - 1] == kSeparator) --slash;
  // In "/a//b" the slash index moves from 3 back to 2, giving "/a".
  if (slash == 0) return FilePath("/");
  return FilePath(p.substr(0, slash));
}

FilePath FilePath::BaseName() const {
  std::string p = path_.substr(0, TrimmedLength(path_));
  if (p == "/") return FilePath(p);
  size_t slash = p.rfind(kSeparator);
  return FilePath(slash == std::string::npos ? p : p.substr(slash + 1));
}

}  // namespace base
