// Reads a settings file of key=value lines (the configuration lexicon).
#ifndef ENGINE_FILE_CONFIGURE_LOADER_H_
#define ENGINE_FILE_CONFIGURE_LOADER_H_

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace oxa {

class FileConfigureLoader {
 public:
  FileConfigureLoader() = default;

  // Reads |path|; false when it cannot be opened (logged, no pairs).
  // A later line of the same key replaces the earlier value.
  bool Load(const std::string& path);

  const std::unordered_map<std::string, std::string>& pairs() const { return pairs_; }

  // Empty when absent.
  std::string GetValue(const std::string& key) const;
  bool HasKey(const std::string& key) const;
  // Base-10 read of a value; false when the key is absent.
  bool GetInt(const std::string& key, int64_t* value) const;
  // The value split at commas (pieces trimmed of blanks).
  std::vector<std::string> GetList(const std::string& key) const;
  // Prints every pair to the standard output.
  void Dump() const;

 private:
  std::unordered_map<std::string, std::string> pairs_;
};

}  // namespace oxa

#endif  // ENGINE_FILE_CONFIGURE_LOADER_H_
