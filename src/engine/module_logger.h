// A pair of channels ("<module>:info" and "<module>:ERROR", level 4, on at
// creation) shared by every user of one module name: switching a channel
// off silences all of them. The channels live until process exit.
#ifndef ENGINE_MODULE_LOGGER_H_
#define ENGINE_MODULE_LOGGER_H_

#include <memory>
#include <string>

#include "engine/log_item.h"

namespace oxa {

class ModuleLogger {
 public:
  explicit ModuleLogger(const std::string& module_name);
  virtual ~ModuleLogger();
  ModuleLogger(const ModuleLogger&) = delete;
  ModuleLogger& operator=(const ModuleLogger&) = delete;

  LogItem& info() const { return *info_; }
  LogItem& error() const { return *error_; }

 private:
  std::shared_ptr<LogItem> info_;
  std::shared_ptr<LogItem> error_;
};

}  // namespace oxa

#endif  // ENGINE_MODULE_LOGGER_H_
