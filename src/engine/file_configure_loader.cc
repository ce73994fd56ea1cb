/*
 * Parses key=value text into a map and answers typed lookups from it. Load fills the map through
 * the shared line lexicon, and the getters convert the stored text anew on each call. Load does
 * not clear the map, so loading a second file adds to the first and overrides equal keys.
 */
#include "engine/file_configure_loader.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/logging.h"
#include "engine/config_line.h"
#include "engine/util/string_util.h"

namespace oxa {

bool FileConfigureLoader::Load(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    LOG(ERROR) << "Check failed: 0. " << "open param file" << path << " failed!";
    return false;
  }
  std::string raw;
  int line_number = 0;
  while (ReadConfigLine(file.get(), &raw)) {
    ++line_number;
    std::string text = StripConfigLine(raw);
    // Skips blank and comment lines, and also a lone character such as "=".
    if (text.size() < 2) continue;
    size_t eq = text.find('=');
    if (eq == std::string::npos) {
      std::printf("configure file line  %d error ,missed = !!!\n", line_number);
      std::fflush(stdout);
      continue;
    }
    // Splits at the first "=", so "a=b=c" stores "b=c" under "a", and "a=" stores an empty value.
    pairs_[text.substr(0, eq)] = text.substr(eq + 1);
  }
  return true;
}

std::string FileConfigureLoader::GetValue(const std::string& key) const {
  auto it = pairs_.find(key);
  return it == pairs_.end() ? std::string() : it->second;
}

bool FileConfigureLoader::HasKey(const std::string& key) const { return pairs_.count(key) != 0; }

// Presence decides the result, not the text: "12ab" gives 12 and "abc" gives 0, both with true.
bool FileConfigureLoader::GetInt(const std::string& key, int64_t* value) const {
  auto it = pairs_.find(key);
  if (it == pairs_.end()) return false;
  *value = std::strtoll(it->second.c_str(), nullptr, 10);
  return true;
}

std::vector<std::string> FileConfigureLoader::GetList(const std::string& key) const {
  auto it = pairs_.find(key);
  if (it == pairs_.end()) return {};
  return split(it->second, ',');
}

void FileConfigureLoader::Dump() const {
  std::printf("FileConfigureLoader dump begin ,size=%zu\n", pairs_.size());
  for (const auto& [key, value] : pairs_) std::printf("%s = %s\n", key.c_str(), value.c_str());
  std::printf("FileConfigureLoader dump end\n");
  std::fflush(stdout);
}

}  // namespace oxa
