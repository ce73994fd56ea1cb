/*
 * Formats the lines of switchable log channels and hands them to base logging. Printf and
 * PrintfFromTo test the switch and pack their arguments for VPrintf, which has FormatLine build
 * prefix and text in a fixed stack buffer and then writes the result as one message. The switch
 * and the thread tag are relaxed atomics, so other threads may change them while lines are
 * written.
 */
#include "engine/log_item.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/logging.h"
#include "engine/log_file.h"

namespace oxa {

namespace {

// Channels record this range; like every range it is never enforced.
constexpr int32_t kLogItemMaximum = 0xFFFFFF;

std::atomic<uint32_t> g_log_thread_tag{0};

// Accepts both kinds of slash: "src/engine/a.cc" gives "a.cc", a path ending in a slash gives "",
// and so does null.
const char* BaseName(const char* file) {
  if (!file) return "";
  const char* base = file;
  for (const char* p = file; *p; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

}  // namespace

const char* LogItemLevelTag(int32_t level) {
  switch (level) {
    case 0:
      return "[INTERFACE]";
    case 1:
      return "[ERROR]";
    case 2:
      return "[DEBUG]";
    case 3:
    case 4:
      return "[INNER]";
    default:
      return "";
  }
}

void SetLogThreadTag(uint32_t tag) { g_log_thread_tag.store(tag, std::memory_order_relaxed); }

// The parameter item gets the address of enabled_, so a write through it switches the channel.
// enabled_ is declared before item_ and therefore is built first and destroyed last; keep that
// order. The destructor frees neither |name| nor |group|.
LogItem::LogItem(int32_t level, const char* group, const char* name, int32_t enabled)
    : enabled_(enabled),
      item_(std::make_unique<ParameterItem>(group, name, &enabled_, nullptr, 0, kLogItemMaximum)),
      name_(name),
      group_(group),
      level_(level) {}

LogItem::~LogItem() = default;

void LogItem::Printf(const char* file, int line, const char* format, ...) {
  // The macros test this before evaluating their arguments; the test here covers direct calls.
  if (!IsEnabled()) return;
  va_list args;
  va_start(args, format);
  VPrintf(file, line, nullptr, nullptr, format, args);
  va_end(args);
}

void LogItem::PrintfFromTo(const char* file, int line, const char* from, const char* to,
                           const char* format, ...) {
  if (!IsEnabled()) return;
  va_list args;
  va_start(args, format);
  VPrintf(file, line, from, to, format, args);
  va_end(args);
}

std::string LogItem::FormatLine(const char* file, int line, const char* from, const char* to,
                                const char* format, va_list args) const {
  timeval now;
  oxa::gettimeofday(&now, nullptr);
  time_t seconds = now.tv_sec;
  tm local;
  localtime_r(&seconds, &local);
  // Splits the microseconds: 123000 gives 123 and 0, printed as "123:00". oxa::gettimeofday
  // delivers whole milliseconds, so the second part is always 00.
  unsigned long millis = static_cast<unsigned long>(now.tv_usec / 1000);
  unsigned long micros = static_cast<unsigned long>(now.tv_usec % 1000);

  char buffer[kLogItemLineSize];
  size_t used = 0;
  const size_t size = sizeof(buffer);
  // snprintf reports the length it wanted; stop at the buffer's end.
  auto advance = [&](int written) {
    // |used| stops at 2047, so |size - used| is at least 1 and the next call has room for its
    // terminating NUL. With 60 characters used and a text of 5000, snprintf reports 5000 and
    // |used| becomes 2047, not 5060. A negative result, meaning an encoding error, adds nothing.
    if (written > 0) used = std::min(size - 1, used + static_cast<size_t>(written));
  };
  uint32_t tag = g_log_thread_tag.load(std::memory_order_relaxed);
  if (tag == 0) {
    advance(std::snprintf(buffer, size, "[%04d-%02d-%02d-%02d-%02d-%02d-%02lu:%02lu][%s(%d)][%s:%s] %s ",
                         local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                         local.tm_min, local.tm_sec, millis, micros, BaseName(file), line,
                         group_, name_, LogItemLevelTag(level_)));
  } else {
    advance(std::snprintf(buffer, size,
                         "[T= %lu] [%04d-%02d-%02d-%02d-%02d-%02d-%02lu:%02lu][%s(%d)][%s:%s] %s  ",
                         static_cast<unsigned long>(tag), local.tm_year + 1900, local.tm_mon + 1,
                         local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis, micros,
                         BaseName(file), line, group_, name_, LogItemLevelTag(level_)));
  }
  // Needs both names; with one of them null the part is left out.
  if (from && to) {
    advance(std::snprintf(buffer + used, size - used, "[from %s to %s ]", from, to));
  }
  // Uses up |args|, so a caller that wants to format again needs its own va_copy.
  advance(std::vsnprintf(buffer + used, size - used, format, args));
  return std::string(buffer, used);
}

void LogItem::VPrintf(const char* file, int line, const char* from, const char* to,
                      const char* format, va_list args) {
  std::string text = FormatLine(file, line, from, to, format, args);
  // One verbosity-1 message without a source position: the channel has
  // already decided that the line is wanted, so the threshold is not asked.
  ::base::LogMessage("", 0, -1).stream() << text;
}

}  // namespace oxa
