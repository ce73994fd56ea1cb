/*
 * Turns text into typed parameter values and tells interested code about the change. A change
 * arrives by key through handlerParameterChange, or from the configuration store through
 * OnConfigItemUpdated, and both paths end in CallChangeHandler, which parses, stores, logs and
 * then runs or posts the handler. The typed getters and setters skip that path and touch just the
 * value. Numbers live in relaxed atomics owned by the caller, while a text lives in the item under
 * its own mutex. Construction registers the item as its last step, and destruction unregisters it
 * under the change lock.
 */
#include "engine/parameter_item.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/logging.h"
#include "engine/tolm_endpoint_config.h"
#include "engine/util/string_util.h"

namespace oxa {

namespace {

// Held while a change is applied and while an item unregisters, so an item
// owned by an object on another thread is never destroyed mid-change.
// Recursive: a handler may itself build or drop parameters. Never destroyed.
std::recursive_mutex& ChangeLock() {
  // Built on first use, so an item destroyed at any point of start-up or exit still finds a live
  // mutex.
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}

std::atomic<ParameterChangeTaskPoster> g_change_task_poster{nullptr};

// Used for floats. The stream keeps six significant digits by default, so 0.1f logs as "0.1" and
// 1234567.0f as "1.23457e+06"; the stored value is not rounded.
template <typename T>
std::string ToText(T value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

void SetParameterChangeTaskPoster(ParameterChangeTaskPoster poster) {
  g_change_task_poster.store(poster);
}

ParameterItem::ParameterItem(const char* group, const char* name, std::atomic<int32_t>* value,
                             ParameterChangeHandler handler, int32_t minimum, int32_t maximum)
    : group_(group),
      name_(name),
      type_(PARAM_TYPE_INT32),
      int32_value_(value),
      minimum_(minimum),
      maximum_(maximum),
      handler_(handler) {
  // Must stay last: registering hands out this pointer, so the type, the cell pointer and the
  // handler have to be set by then.
  InsertSorted();
}

ParameterItem::ParameterItem(const char* group, const char* name, std::atomic<int64_t>* value,
                             ParameterChangeHandler handler, int64_t minimum, int64_t maximum)
    : group_(group),
      name_(name),
      type_(PARAM_TYPE_INT64),
      int64_value_(value),
      minimum_(minimum),
      maximum_(maximum),
      handler_(handler) {
  InsertSorted();
}

// The limits are whole numbers even for a float, so a bound such as 0.5 cannot be recorded.
ParameterItem::ParameterItem(const char* group, const char* name, std::atomic<float>* value,
                             ParameterChangeHandler handler, int32_t minimum, int32_t maximum)
    : group_(group),
      name_(name),
      type_(PARAM_TYPE_FLOAT),
      float_value_(value),
      minimum_(minimum),
      maximum_(maximum),
      handler_(handler) {
  InsertSorted();
}

// Unlike the numeric items, this one owns its value, and its minimum and maximum both stay 0.
ParameterItem::ParameterItem(const char* group, const char* name,
                             const std::string& default_text, ParameterChangeHandler handler)
    : group_(group),
      name_(name),
      type_(PARAM_TYPE_STRING),
      string_value_(std::make_unique<std::string>(default_text)),
      handler_(handler) {
  InsertSorted();
}

ParameterItem::~ParameterItem() {
  // A change on another thread holds raw pointers to the observers it found, so removal waits
  // until that change has finished with them.
  std::lock_guard<std::recursive_mutex> lock(ChangeLock());
  Remove();
}

// Must give the same text as the key built in handlerParameterChange: "system" and "logLevel" make
// "system:logLevel".
std::string ParameterItem::key() const { return std::string(group_) + ":" + name_; }

void ParameterItem::InsertSorted() {
  std::string param_key = key();
  VLOG(1) << "ParameterItem::InsertSorted param: " << param_key;
  TolmEndpointConfig::GetInstance()->AddObserver(param_key, this);
}

void ParameterItem::Remove() {
  // The key is rebuilt from group_ and name_, so both texts must still exist when the item is
  // destroyed.
  std::string param_key = key();
  VLOG(1) << "ParameterItem::Remove param: " << param_key;
  TolmEndpointConfig::GetInstance()->RemoveObserver(param_key, this);
}

int ParameterItem::handlerParameterChange(const char* group, const char* name,
                                          const char* value, ParameterChangeSource source) {
  std::lock_guard<std::recursive_mutex> lock(ChangeLock());
  std::string param_key = std::string(group) + ":" + name;
  std::vector<TolmConfigObserver*> observers =
      TolmEndpointConfig::GetInstance()->FindAllObservers(param_key);
  if (observers.empty()) {
    LOG(INFO) << "ParameterItem::handlerParameterChange error ,param " << group << ":" << name
              << " not found  ";
    return 0;
  }
  int changed = 0;
  for (TolmConfigObserver* observer : observers) {
    // Other kinds of observer can share the key. This name check is what makes the static_cast
    // below valid, so no other observer class may return "ParameterItem".
    if (std::strcmp(observer->GetObserverName(), "ParameterItem") != 0) continue;
    auto* item = static_cast<ParameterItem*>(observer);
    // Refusal is decided item by item: a refused item is skipped and not counted, and others under
    // the same key still take the value.
    if (source == ParameterChangeSource::kLogConfigFile && !item->settable_from_file()) {
      LOG(WARNING) << "ParameterItem::handlerParameterChange param " << param_key
                   << " refused from logConfig.cfg: only the engine's code may change it";
      continue;
    }
    // A std::string cannot be built from null, so null is treated as empty text: a string item
    // becomes empty and a float item becomes 0.
    item->CallChangeHandler(value ? value : "");
    ++changed;
  }
  return changed;
}

// The value is stored before the handler runs, so a handler that reads the parameter sees the new
// one. For a float item at 1, the text "2.5" stores 2.5, logs "from 1 to 2.5" and passes pointers
// to 1 and 2.5.
void ParameterItem::CallChangeHandler(const std::string& text) {
  std::function<void()> call;
  std::string old_text;
  std::string new_text;
  switch (type_) {
    case PARAM_TYPE_INT32: {
      int32_t old_value = int32_value_->load(std::memory_order_relaxed);
      int32_t new_value = StringToInt32(text);
      int32_value_->store(new_value, std::memory_order_relaxed);
      old_text = std::to_string(old_value);
      new_text = std::to_string(new_value);
      if (handler_) {
        // Everything is captured by value because a posted task may run after the item has changed
        // again or gone. The pointers given to the handler lead into this closure and are valid
        // only during the call.
        call = [handler = handler_, group = std::string(group_), name = std::string(name_),
                old_value, new_value] {
          handler(group.c_str(), name.c_str(), &old_value, &new_value);
        };
      }
      break;
    }
    case PARAM_TYPE_INT64: {
      int64_t old_value = int64_value_->load(std::memory_order_relaxed);
      int64_t new_value = StringToInt64(text);
      int64_value_->store(new_value, std::memory_order_relaxed);
      old_text = std::to_string(old_value);
      new_text = std::to_string(new_value);
      if (handler_) {
        call = [handler = handler_, group = std::string(group_), name = std::string(name_),
                old_value, new_value] {
          handler(group.c_str(), name.c_str(), &old_value, &new_value);
        };
      }
      break;
    }
    case PARAM_TYPE_FLOAT: {
      float old_value = float_value_->load(std::memory_order_relaxed);
      // strtod takes the longest numeric prefix and reports no error here: "1.5x" gives 1.5, and
      // "abc" or empty text gives 0.
      float new_value = static_cast<float>(std::strtod(text.c_str(), nullptr));
      float_value_->store(new_value, std::memory_order_relaxed);
      old_text = ToText(old_value);
      new_text = ToText(new_value);
      if (handler_) {
        call = [handler = handler_, group = std::string(group_), name = std::string(name_),
                old_value, new_value] {
          handler(group.c_str(), name.c_str(), &old_value, &new_value);
        };
      }
      break;
    }
    case PARAM_TYPE_STRING: {
      std::string old_value;
      {
        // Held just for the swap. The mutex is not recursive, so a handler calling GetString under
        // it would deadlock.
        std::lock_guard<std::mutex> hold(string_lock_);
        old_value = *string_value_;
        *string_value_ = text;
      }
      old_text = old_value;
      new_text = text;
      if (handler_) {
        call = [handler = handler_, group = std::string(group_), name = std::string(name_),
                old_value, new_value = text] {
          handler(group.c_str(), name.c_str(), &old_value, &new_value);
        };
      }
      break;
    }
  }
  LOG(INFO) << "ParameterItem::CallChangeHandler" << ", param " << group_ << ":" << name_
            << " from " << old_text << " to " << new_text;
  if (!call) return;
  // Loaded once into a local, so a poster reset to null by another thread cannot slip in between
  // the test and the call.
  if (ParameterChangeTaskPoster poster = g_change_task_poster.load()) {
    poster(std::move(call));
    return;
  }
  call();
}

void ParameterItem::OnConfigItemUpdated(const std::shared_ptr<TolmConfigItem>& item,
                                        int32_t operation) {
  // A deletion keeps the last value rather than going back to the default. The item is used only
  // for its address here, so it may be null; for other operations it must not be.
  if (operation == CONFIG_ITEM_DELETE) {
    LOG(INFO) << "ParameterItem::OnConfigItemUpdated" << " config item deleted!!!"
              << static_cast<const void*>(item.get());
    return;
  }
  CallChangeHandler(item->value);
}

// The type check also protects the pointer, since the cells of the other types are null. A result
// of 0 can therefore mean a wrong type as well as a stored zero.
int32_t ParameterItem::GetInt32() const {
  return type_ == PARAM_TYPE_INT32 ? int32_value_->load(std::memory_order_relaxed) : 0;
}
int64_t ParameterItem::GetInt64() const {
  return type_ == PARAM_TYPE_INT64 ? int64_value_->load(std::memory_order_relaxed) : 0;
}
float ParameterItem::GetFloat() const {
  return type_ == PARAM_TYPE_FLOAT ? float_value_->load(std::memory_order_relaxed) : 0.0f;
}
// Having no value marks a wrong type, which keeps it apart from a text that is empty.
std::optional<std::string> ParameterItem::GetString() const {
  if (type_ != PARAM_TYPE_STRING) return std::nullopt;
  std::lock_guard<std::mutex> hold(string_lock_);
  return *string_value_;
}

bool ParameterItem::SetInt32(int32_t value) {
  if (type_ != PARAM_TYPE_INT32) return false;
  int32_value_->store(value, std::memory_order_relaxed);
  return true;
}
bool ParameterItem::SetInt64(int64_t value) {
  if (type_ != PARAM_TYPE_INT64) return false;
  int64_value_->store(value, std::memory_order_relaxed);
  return true;
}
bool ParameterItem::SetFloat(float value) {
  if (type_ != PARAM_TYPE_FLOAT) return false;
  float_value_->store(value, std::memory_order_relaxed);
  return true;
}
bool ParameterItem::SetString(const std::string& value) {
  if (type_ != PARAM_TYPE_STRING) return false;
  std::lock_guard<std::mutex> hold(string_lock_);
  *string_value_ = value;
  return true;
}

}  // namespace oxa
