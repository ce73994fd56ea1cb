/*
 * Turns a text file into cleaned lines: callers loop on ReadConfigLine and pass each raw chunk,
 * line end included, to StripConfigLine.
 */
#include "engine/config_line.h"

#include <cstring>

namespace oxa {

bool ReadConfigLine(FILE* file, std::string* raw) {
  char buffer[kConfigLineBufferSize];
  if (!std::fgets(buffer, sizeof(buffer), file)) return false;
  raw->assign(buffer, std::strlen(buffer));
  return true;
}

std::string StripConfigLine(const std::string& raw) {
  std::string text;
  for (char c : raw) {
    if (c == '\0' || c == '\n' || c == '\r' || c == '#') break;
    if (c != ' ') text.push_back(c);
  }
  return text;
}

}  // namespace oxa
