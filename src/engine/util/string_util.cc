/*
 * Cuts, trims and converts text, makes UUIDs and reads the process name. split and trim pass their
 * work to SplitString and TrimChar, and StringToInt32 narrows the result of StringToInt64. The
 * number conversions report no errors: text that does not start with a number gives 0.
 */
#include "engine/util/string_util.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace oxa {

bool ends_with(const std::string& text, const std::string& suffix) {
  // The sizes are compared first, or the subtraction would wrap for a suffix longer than the text.
  return suffix.size() <= text.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string trim(const std::string& text) { return TrimChar(text, ' '); }

std::vector<std::string> split(const std::string& text, char delimiter) {
  return SplitString(text, delimiter, true);
}

std::vector<std::string> split_sort_unique(const std::string& text, char delimiter) {
  std::vector<std::string> pieces = split(text, delimiter);
  pieces.erase(std::remove(pieces.begin(), pieces.end(), std::string()), pieces.end());
  // Sorting must come before unique, which drops only neighbouring duplicates: "b, a,,b" gives
  // "a", "b".
  std::sort(pieces.begin(), pieces.end());
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  return pieces;
}

int32_t StringToInt32(const std::string& text) {
  // Read in 64 bits so that the excess is still visible: "3000000000" becomes 2147483647.
  int64_t value = StringToInt64(text);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int64_t StringToInt64(const std::string& text) {
  // strtoll already saturates at the 64-bit limits.
  return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

std::string gen_uuid() {
  // The generator is not thread-safe; one per thread, seeded from the system.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace oxa

// Gives at least one piece, even for empty text, and "a," gives "a" and an empty piece. After a
// final delimiter |start| equals the text's size, which find and substr both accept.
std::vector<std::string> SplitString(const std::string& text, char delimiter, bool trim) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t end = text.find(delimiter, start);
    std::string piece =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    pieces.push_back(trim ? TrimChar(piece, ' ') : piece);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return pieces;
}

std::string TrimChar(const std::string& text, char c) {
  size_t first = text.find_first_not_of(c);
  // Text made up only of |c| ends here; past this point |last| is sure to be found.
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(c);
  return text.substr(first, last - first + 1);
}

uint32_t StringToUint(const std::string& text) {
  // Base 0 follows the prefix: "0x10" gives 16, "010" gives 8.
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

// The result is the first argument as the process was started, with any directory part still in
// it.
std::string GetProcessName() {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/cmdline", static_cast<int>(getpid()));
  std::ifstream in(path, std::ios::binary);
  if (!in) return "korvane";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file separates arguments with NULs; the name is the first of them.
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}
