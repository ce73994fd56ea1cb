/*
 * Keeps named settings as text in a map of shared items and converts them to numbers, flags or
 * lists at each read. Settings come from host maps, a settings file and update batches; each of
 * these puts a new item object under the name, so an item handed out earlier keeps its old value.
 * The getters by type share LookupLocked, which may itself add an item. One lock covers the items,
 * the other the observer tree and the sources. Updates change the item first and then call the
 * observers.
 */
#include "engine/tolm_endpoint_config.h"

#include <cstdio>
#include <sstream>

#include "base/logging.h"
#include "engine/file_configure_loader.h"
#include "engine/registered_parameters.h"
#include "engine/util/string_util.h"

namespace oxa {

namespace {

constexpr int32_t kConfigLockLevel = 5;

// Switch names the store knows under another item name.
std::string AliasSwitchName(const std::string& name) {
  if (name == "host") return "tolm_endpoint_hostname";
  return name;
}

}  // namespace

TolmEndpointConfig::TolmEndpointConfig()
    : item_lock_("TolmEndpointConfig::items", kConfigLockLevel),
      observer_lock_("TolmEndpointConfig::observers", kConfigLockLevel),
      observer_tree_(std::make_unique<TolmConfigObserverTree>()) {}

TolmEndpointConfig::~TolmEndpointConfig() = default;

// Builds the store and nothing more: GetInstance keeps the pointer it gets, while any other caller
// receives a separate store that it has to own.
TolmEndpointConfig* TolmEndpointConfig::CreateInstance() {
  VLOG(1) << "oxa::TolmEndpointConfig::CreateInstance";
  return new TolmEndpointConfig();
}

TolmEndpointConfig* TolmEndpointConfig::GetInstance() {
  // A function-local static: parameters register from static initialisers in
  // any translation unit, so the store must exist on first use, whatever the
  // initialisation order. Never destroyed.
  static TolmEndpointConfig* instance = (LinkRegisteredParameters(), CreateInstance());
  return instance;
}

// Three layers go in, and a later one replaces items of the same name: the host's items, the
// settings file, then the switches. With "a" given as 1 in |items|, 2 in the file and 3 as a
// switch, the store ends with 3.
void TolmEndpointConfig::Initialize(const StringMap& items, const StringMap* switches) {
  // The exchange returns the previous value, so of two concurrent callers exactly one sees false
  // and gets past the CHECK.
  bool is_initialized_ = initialized_.exchange(true);
  CHECK(is_initialized_ == false) << "oxa::TolmEndpointConfig::Initialize"
                                  << " should not run twice!!!";
  AddConfigItemsFromStringMap(items);

  StringMap switch_items;
  if (switches) {
    // The switches are copied because the caller's map is const and names may change. If both
    // "host" and its alias target are given, the target's own value wins: the map is walked in key
    // order, and "host" comes first.
    for (const auto& [name, value] : *switches) switch_items[AliasSwitchName(name)] = value;
  }
  auto cfg = switch_items.find("cfg");
  // Only the switches choose the file; a "cfg" among |items| is not followed. Adding the missing
  // entry also gives LoadFromFile a value to read without a second branch.
  if (cfg == switch_items.end()) cfg = switch_items.emplace("cfg", std::string()).first;
  LoadFromFile(cfg->second);
  // Stored after the file has been loaded, since a switch must override what the file says.
  AddConfigItemsFromStringMap(switch_items);
}

void TolmEndpointConfig::AddConfigItemsFromStringMap(const StringMap& items) {
  std::ostringstream text;
  {
    // One hold of the lock covers the whole map, so a reader sees either none or all of these
    // settings. The log text is gathered here but written after the lock is released.
    NamedAutoLock lock(item_lock_, __func__, __FILE__);
    for (const auto& [name, value] : items) {
      auto item = std::make_shared<TolmConfigItem>(name, value);
      items_[name] = item;
      text << " { \"" << name << "\": \"" << value << "\" } - ptr: "
           << static_cast<const void*>(item.get());
    }
  }
  VLOG(1) << "oxa::TolmEndpointConfig::AddConfigItemsFromStringMap" << text.str();
}

void TolmEndpointConfig::LoadFromFile(const std::string& path) {
  VLOG(1) << "oxa::TolmEndpointConfig::LoadFromFile" << " config file name: " << path;
  if (path.empty()) return;
  FileConfigureLoader loader;
  loader.Load(path);
  // Copied into a map to fit AddConfigItemsFromStringMap, which leaves one value for a name that
  // occurs twice.
  StringMap items(loader.pairs().begin(), loader.pairs().end());
  AddConfigItemsFromStringMap(items);
}

// A default that is added stays: after a first read of an absent name with default 5, a read with
// default 9 finds the stored "5". |added| lets the typed getters return their default directly
// instead of parsing the text just written.
std::shared_ptr<TolmConfigItem> TolmEndpointConfig::LookupLocked(
    const std::string& name, bool add_if_missing, const std::string& default_text,
    bool* added) {
  *added = false;
  auto it = items_.find(name);
  if (it != items_.end()) return it->second;
  if (add_if_missing) {
    auto item = std::make_shared<TolmConfigItem>(name, default_text);
    items_[name] = item;
    *added = true;
    return item;
  }
  LOG(ERROR) << "Check failed: 0 && \"undefined config name\". " << name;
  return nullptr;
}

std::string TolmEndpointConfig::GetString(const std::string& name, bool add_if_missing,
                                          const std::string& default_value) {
  NamedAutoLock lock(item_lock_, __func__, __FILE__);
  bool added;
  auto item = LookupLocked(name, add_if_missing, default_value, &added);
  // Null occurs only for an absent name that was not to be added; the result is then empty, the
  // same as for an item whose value is empty.
  return item ? item->value : std::string();
}

uint32_t TolmEndpointConfig::GetUint32(const std::string& name, bool add_if_missing,
                                       uint32_t default_value) {
  NamedAutoLock lock(item_lock_, __func__, __FILE__);
  bool added;
  auto item = LookupLocked(name, add_if_missing, std::to_string(default_value), &added);
  if (added) return default_value;
  // The text is read as a signed number first: "3000000000" is held at 2147483647, "12ab" gives
  // 12, and "abc" gives 0, just like an undefined name.
  return item ? static_cast<uint32_t>(StringToInt32(item->value)) : 0;
}

bool TolmEndpointConfig::GetBool(const std::string& name, bool add_if_missing,
                                 bool default_value) {
  NamedAutoLock lock(item_lock_, __func__, __FILE__);
  bool added;
  // The default is stored as "1" or "0" because the flag is read back as a number. A stored "2" is
  // true, while "-1" and the word "true", which reads as 0, are false.
  auto item = LookupLocked(name, add_if_missing, default_value ? "1" : "0", &added);
  if (added) return default_value;
  return item ? StringToInt32(item->value) > 0 : false;
}

// An item that a getter added from its default counts as present too.
bool TolmEndpointConfig::HasConfig(const std::string& name) {
  NamedAutoLock lock(item_lock_, __func__, __FILE__);
  return items_.count(name) != 0;
}

// Unlike the other getters it never adds an item. The value is copied under the lock and cut after
// its release: "a, b,,c" gives "a", "b", an empty piece and "c". An item with an empty value gives
// one empty piece, an undefined name gives no pieces.
std::vector<std::string> TolmEndpointConfig::GetStringList(const std::string& name) {
  std::string value;
  {
    NamedAutoLock lock(item_lock_, __func__, __FILE__);
    auto it = items_.find(name);
    if (it != items_.end()) {
      value = it->second->value;
    } else {
      LOG(INFO) << "oxa::TolmEndpointConfig::GetStringList" << " undefined config name: "
                << name;
      return {};
    }
  }
  return split(value, ',');
}

bool TolmEndpointConfig::AddObserver(const std::string& name, TolmConfigObserver* observer) {
  NamedAutoLock lock(observer_lock_, __func__, __FILE__);
  TolmConfigObserverTreeNode* node = observer_tree_->GetOrAddNode(name);
  if (!node) return false;
  node->AddObserver(observer);
  return true;
}

void TolmEndpointConfig::RemoveObserver(const std::string& name, TolmConfigObserver* observer) {
  NamedAutoLock lock(observer_lock_, __func__, __FILE__);
  // Finds the node the same way AddObserver does, so a name that gets no node here could not have
  // taken an observer either.
  TolmConfigObserverTreeNode* node = observer_tree_->GetOrAddNode(name);
  if (node) node->RemoveObserver(observer);
}

// The pointers leave the lock's protection on return, so the caller must make sure that the
// observers stay alive while it uses them.
std::vector<TolmConfigObserver*> TolmEndpointConfig::FindAllObservers(const std::string& name) {
  NamedAutoLock lock(observer_lock_, __func__, __FILE__);
  return observer_tree_->FindAllObservers(name);
}

void TolmEndpointConfig::AddConfigSource(const std::string& source_name,
                                         const std::shared_ptr<TolmConfigSource>& source) {
  NamedAutoLock lock(observer_lock_, __func__, __FILE__);
  // emplace leaves an existing entry alone; the line is logged only for a source that was turned
  // away.
  if (!sources_.emplace(source_name, source).second) {
    VLOG(1) << "oxa::TolmEndpointConfig::AddConfigSource" << " source_name: " << source_name
            << " source: " << static_cast<const void*>(source.get());
  }
}

void TolmEndpointConfig::OnConfigItemUpdated(const std::vector<TolmConfigUpdate>& updates) {
  VLOG(1) << "oxa::TolmEndpointConfig::OnConfigItemUpdated";
  // Each update is finished, callbacks included, before the next begins, so observers see a batch
  // in its order.
  for (const TolmConfigUpdate& update : updates) {
    std::shared_ptr<TolmConfigItem> item;
    {
      NamedAutoLock lock(item_lock_, __func__, __FILE__);
      switch (update.operation) {
        // Add and modify store alike: adding a taken name replaces its item, and modifying an
        // absent one creates it. Only the operation passed to the observers differs.
        case CONFIG_ITEM_ADD:
          item = std::make_shared<TolmConfigItem>(update.name, update.value);
          items_[update.name] = item;
          break;
        case CONFIG_ITEM_MODIFY: {
          // A fresh item rather than an edit in place: observers and
          // readers on other threads may still hold the old one.
          item = std::make_shared<TolmConfigItem>(update.name, update.value);
          items_[update.name] = item;
          break;
        }
        case CONFIG_ITEM_DELETE: {
          auto it = items_.find(update.name);
          if (it != items_.end()) {
            // Keeps the removed item alive past the erase, so that observers can still read its
            // last value.
            item = it->second;
            items_.erase(it);
          }
          break;
        }
        default:
          break;
      }
    }
    // Nothing changed, because the deleted name was absent or the operation is unknown, so nobody
    // is told.
    if (!item) continue;
    // Held during the callbacks, so RemoveObserver cannot return while one of them is running. For
    // the same reason a callback must not add or remove observers of this store.
    NamedAutoLock lock(observer_lock_, __func__, __FILE__);
    for (TolmConfigObserver* observer : observer_tree_->FindAllObservers(update.name))
      observer->OnConfigItemUpdated(item, update.operation);
  }
}

}  // namespace oxa
