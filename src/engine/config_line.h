// The line lexicon shared by the settings file and "logConfig.cfg": lines are
// read 511 characters at a time, blanks (only the character 32) are dropped,
// and the text ends at the first NUL, line feed, carriage return or "#".
#ifndef ENGINE_CONFIG_LINE_H_
#define ENGINE_CONFIG_LINE_H_

#include <cstddef>
#include <cstdio>
#include <string>

namespace oxa {

// Size of the line buffer: at most 511 characters per read, so a longer
// physical line continues as the next line.
constexpr size_t kConfigLineBufferSize = 512;

// Reads the next line chunk into |raw|; false at the end of the file.
bool ReadConfigLine(FILE* file, std::string* raw);

// The significant text of a raw line after the lexicon's rules.
std::string StripConfigLine(const std::string& raw);

}  // namespace oxa

#endif  // ENGINE_CONFIG_LINE_H_
