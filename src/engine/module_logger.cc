#include "engine/module_logger.h"

#include <map>
#include <mutex>
#include <utility>

namespace oxa {

namespace {

struct ModuleLoggerMap {
  std::mutex lock;
  // Keyed by (module name, channel name), byte-wise. The keys' texts stay
  // put inside the map, so the channels point at them as their static
  // group and name.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<LogItem>> items;
};

// Never destroyed: channels outlive their loggers until process exit.
ModuleLoggerMap& Map() {
  static ModuleLoggerMap* map = new ModuleLoggerMap;
  return *map;
}

std::shared_ptr<LogItem> GetOrCreateLocked(ModuleLoggerMap& map, const std::string& module,
                                           const char* channel) {
  auto [it, inserted] = map.items.try_emplace(std::make_pair(module, std::string(channel)));
  if (inserted)
    it->second = std::make_shared<LogItem>(4, it->first.first.c_str(), it->first.second.c_str(), 1);
  return it->second;
}

}  // namespace

ModuleLogger::ModuleLogger(const std::string& module_name) {
  ModuleLoggerMap& map = Map();
  std::lock_guard<std::mutex> lock(map.lock);
  info_ = GetOrCreateLocked(map, module_name, "info");
  error_ = GetOrCreateLocked(map, module_name, "ERROR");
}

ModuleLogger::~ModuleLogger() = default;

}  // namespace oxa
