// Items of the configuration store and the interface of those who watch them.
#ifndef ENGINE_TOLM_CONFIG_OBSERVER_H_
#define ENGINE_TOLM_CONFIG_OBSERVER_H_

#include <cstdint>
#include <memory>
#include <string>

namespace oxa {

// Operations a configuration source delivers.
constexpr int32_t CONFIG_ITEM_ADD = 0;
constexpr int32_t CONFIG_ITEM_MODIFY = 1;
constexpr int32_t CONFIG_ITEM_DELETE = 2;

// One setting; shared between the store and the observers it is handed to.
struct TolmConfigItem {
  TolmConfigItem(std::string item_name, std::string item_value)
      : name(std::move(item_name)), value(std::move(item_value)) {}
  std::string name;
  std::string value;
};

// One change delivered by a configuration source.
struct TolmConfigUpdate {
  std::string name;
  int32_t operation = CONFIG_ITEM_ADD;
  std::string value;
};

class TolmConfigObserver {
 public:
  virtual void OnConfigItemUpdated(const std::shared_ptr<TolmConfigItem>& item,
                                   int32_t operation) = 0;
  // Names the observer's class; the parameter registry uses it to pick out
  // its own items among the observers of a key.
  virtual const char* GetObserverName() const = 0;
  virtual ~TolmConfigObserver() = default;
};

}  // namespace oxa

#endif  // ENGINE_TOLM_CONFIG_OBSERVER_H_
