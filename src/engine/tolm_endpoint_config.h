// A store of named settings (name -> text) with typed getters, add-if-missing
// defaults and per-name observers. One process-wide instance, holding no
// items, is the registry of the run-time parameters; the device endpoint
// builds its own instance from the host's configuration map.
#ifndef ENGINE_TOLM_ENDPOINT_CONFIG_H_
#define ENGINE_TOLM_ENDPOINT_CONFIG_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/named_lock.h"
#include "engine/tolm_config_observer.h"
#include "engine/tolm_config_observer_tree.h"

namespace oxa {

// Something that delivers TolmConfigUpdates to a store. Nothing in the
// client registers one; the store only keeps them by name.
class TolmConfigSource {
 public:
  virtual ~TolmConfigSource() = default;
};

class TolmEndpointConfig {
 public:
  using StringMap = std::map<std::string, std::string>;

  TolmEndpointConfig();
  virtual ~TolmEndpointConfig();
  TolmEndpointConfig(const TolmEndpointConfig&) = delete;
  TolmEndpointConfig& operator=(const TolmEndpointConfig&) = delete;

  // Creates a store and makes it the process-wide instance; GetInstance
  // calls it exactly once, even under concurrent first use.
  static TolmEndpointConfig* CreateInstance();
  // The process-wide registry store, created on first use and kept until
  // process exit (threads may still use it while static destructors run).
  static TolmEndpointConfig* GetInstance();

  // Host items, then switches (with "host" renamed "tolm_endpoint_hostname")
  // and the settings file their "cfg" names; "cfg" always ends up an item.
  // A second call is an invariant failure.
  void Initialize(const StringMap& items, const StringMap* switches);

  // Stores each pair, replacing items of the same name; observers are not told.
  void AddConfigItemsFromStringMap(const StringMap& items);
  // Reads a settings file and stores its pairs; an empty path reads nothing.
  void LoadFromFile(const std::string& path);

  // Getters: the item's value read by type; when absent, add-if-missing
  // stores the default's text and returns the default, otherwise an error
  // line is logged and the empty value returned.
  std::string GetString(const std::string& name, bool add_if_missing,
                        const std::string& default_value);
  // strtol-shaped read saturating at the signed 32-bit limits, then converted
  // ("-1" gives 4294967295).
  uint32_t GetUint32(const std::string& name, bool add_if_missing, uint32_t default_value);
  // True exactly when the number read is greater than 0.
  bool GetBool(const std::string& name, bool add_if_missing, bool default_value);
  bool HasConfig(const std::string& name);
  // The value cut at commas, pieces trimmed; empty (and logged) when absent.
  std::vector<std::string> GetStringList(const std::string& name);

  // Observer tree operations under the observer lock. AddObserver fails for
  // a name with a "*" segment.
  bool AddObserver(const std::string& name, TolmConfigObserver* observer);
  void RemoveObserver(const std::string& name, TolmConfigObserver* observer);
  std::vector<TolmConfigObserver*> FindAllObservers(const std::string& name);

  // Keeps the source if the name is new; a taken name keeps the old source.
  void AddConfigSource(const std::string& source_name,
                       const std::shared_ptr<TolmConfigSource>& source);
  // Entry for configuration sources: applies each update, then tells the
  // observers of its name.
  virtual void OnConfigItemUpdated(const std::vector<TolmConfigUpdate>& updates);

 private:
  // Finds the item or applies the add-if-missing rule (|added| tells which);
  // null when absent and not added. Called under the item lock.
  std::shared_ptr<TolmConfigItem> LookupLocked(const std::string& name, bool add_if_missing,
                                               const std::string& default_text, bool* added);

  std::atomic<bool> initialized_{false};
  // Never held together; a thread that takes one it holds gets an
  // exception instead of a hang.
  NamedLock item_lock_;
  std::map<std::string, std::shared_ptr<TolmConfigItem>> items_;
  NamedLock observer_lock_;
  std::unique_ptr<TolmConfigObserverTree> observer_tree_;
  std::map<std::string, std::shared_ptr<TolmConfigSource>> sources_;
};

}  // namespace oxa

#endif  // ENGINE_TOLM_ENDPOINT_CONFIG_H_
