// Text helpers shared by the engine's components.
#ifndef ENGINE_UTIL_STRING_UTIL_H_
#define ENGINE_UTIL_STRING_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace oxa {

bool ends_with(const std::string& text, const std::string& suffix);
// Without leading and trailing blanks (the character 32 only).
std::string trim(const std::string& text);
// Pieces between delimiters, each trimmed; empty pieces stay, and the piece
// after the last delimiter is always there.
std::vector<std::string> split(const std::string& text, char delimiter);
// Non-empty trimmed pieces, sorted byte-wise, without duplicates.
std::vector<std::string> split_sort_unique(const std::string& text, char delimiter);
// Base-10 reads with strtol rules: leading white space, optional sign,
// digits up to the first other character; no digits gives 0; values out of
// range saturate to the type's limits.
int32_t StringToInt32(const std::string& text);
int64_t StringToInt64(const std::string& text);
// A random version-4 UUID, 36 lowercase hex characters in 8-4-4-4-12 form.
std::string gen_uuid();

}  // namespace oxa

// The same cut as oxa::split, trimming blanks only when |trim| is set.
std::vector<std::string> SplitString(const std::string& text, char delimiter, bool trim);
// Without leading and trailing runs of |c|.
std::string TrimChar(const std::string& text, char c);
// The number in the base its prefix gives: "0x" hexadecimal, "0" octal,
// otherwise decimal.
uint32_t StringToUint(const std::string& text);
// The process's command line from the proc file system, or "korvane".
std::string GetProcessName();

#endif  // ENGINE_UTIL_STRING_UTIL_H_
