// Switchable log channels. A channel has a group, a name, a level (which
// picks the tag of its lines) and an on/off switch that is a run-time
// parameter under "<group>:<name>", so "logConfig.cfg" can switch it.
//
// Defining a static channel in a .cc file (namespace scope):
//
//   OXA_DEFINE_LOG_ITEM(my_channel, 4, "group", "name", 0);
//
// and writing to it cheaply (nothing is evaluated while it is off):
//
//   LOGITEM_PRINTF(my_channel(), "fd=%d", fd);
//   LOGITEM_PRINTF_FROM_TO(my_channel(), "Endpoint", "NetWorkEngine", "type %d", t);
#ifndef ENGINE_LOG_ITEM_H_
#define ENGINE_LOG_ITEM_H_

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/parameter_item.h"

namespace oxa {

// Longest line a channel writes, prefix included; longer text is cut.
constexpr size_t kLogItemLineSize = 2048;

class LogItem {
 public:
  // |group| and |name| are static texts (not copied). |level| 0..4 picks the
  // tag: 0 "[INTERFACE]", 1 "[ERROR]", 2 "[DEBUG]", 3 and 4 "[INNER]"; any
  // other level has no tag.
  LogItem(int32_t level, const char* group, const char* name, int32_t enabled);
  virtual ~LogItem();
  LogItem(const LogItem&) = delete;
  LogItem& operator=(const LogItem&) = delete;

  bool IsEnabled() const { return enabled_.load(std::memory_order_relaxed) != 0; }
  void set_enabled(int32_t enabled) { enabled_.store(enabled, std::memory_order_relaxed); }

  void Printf(const char* file, int line, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // The same line with "[from <from> to <to> ]" behind the prefix.
  void PrintfFromTo(const char* file, int line, const char* from, const char* to,
                    const char* format, ...) __attribute__((format(printf, 6, 7)));
  // Formats and writes one line whatever the switch says; |from| and |to|
  // may be null.
  void VPrintf(const char* file, int line, const char* from, const char* to, const char* format,
               va_list args) __attribute__((format(printf, 6, 0)));

  // The line VPrintf would write, without handing it to base logging.
  std::string FormatLine(const char* file, int line, const char* from, const char* to,
                         const char* format, va_list args) const
      __attribute__((format(printf, 6, 0)));

  int32_t level() const { return level_; }
  const char* group() const { return group_; }
  const char* name() const { return name_; }
  ParameterItem* item() const { return item_.get(); }

  // "logConfig.cfg" watching (engine/log_config_watch.cc). Starts the thread
  // "LogConfigWatchTread" once (a second call does nothing) and watches
  // <directory>/logConfig.cfg from it.
  static void StartLogConfigWatchTread(const std::string& directory);
  // On the watcher thread: reads the file once, then watches it.
  static void StartWatchLogConfigureFile(const std::string& path);
  // The watcher's notification: schedules one read five seconds later,
  // unless one is already scheduled.
  static void OnLogConfigureChanged(const std::string& path, bool error);
  // Reads the file from the top and applies its lines.
  static void HandleLogConfigureChanged(const std::string& path);

 private:
  std::atomic<int32_t> enabled_;
  std::unique_ptr<ParameterItem> item_;
  const char* name_;
  const char* group_;
  int32_t level_;
};

// The tag text of a level, brackets included ("" for an unknown level).
const char* LogItemLevelTag(int32_t level);

// Prefix of every channel line when non-zero ("[T= <tag>] "). 0 at load.
void SetLogThreadTag(uint32_t tag);

// The static channel ("debug", "debug") used for event traces.
LogItem& GetDebugLogItem();

}  // namespace oxa

#define OXA_DECLARE_LOG_ITEM(accessor) ::oxa::LogItem& accessor()

// Defines |accessor| returning a channel built on first use and never
// destroyed; the channel registers from a static initialiser.
#define OXA_DEFINE_LOG_ITEM(accessor, level, group, name, enabled)                         \
  ::oxa::LogItem& accessor() {                                                            \
    static ::oxa::LogItem* const item = new ::oxa::LogItem(level, group, name, enabled); \
    return *item;                                                                         \
  }                                                                                       \
  [[maybe_unused]] static const bool oxa_registered_##accessor##_ = (accessor(), true)

#define LOGITEM_PRINTF(item, ...)                                              \
  do {                                                                         \
    ::oxa::LogItem& oxa_log_item_ = (item);                                    \
    if (oxa_log_item_.IsEnabled()) oxa_log_item_.Printf(__FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

#define LOGITEM_PRINTF_FROM_TO(item, from, to, ...)                                     \
  do {                                                                                  \
    ::oxa::LogItem& oxa_log_item_ = (item);                                             \
    if (oxa_log_item_.IsEnabled())                                                      \
      oxa_log_item_.PrintfFromTo(__FILE__, __LINE__, from, to, __VA_ARGS__);            \
  } while (0)

#endif  // ENGINE_LOG_ITEM_H_
