// Run-time parameters: typed values defined by the components that read them,
// registered at load under "<group>:<name>" as observers in the process-wide
// configuration store, and changed while the engine runs from a text value
// (in practice from "logConfig.cfg").
//
// Defining a parameter in a component's .cc file (namespace scope):
//
//   OXA_DEFINE_PARAMETER_INT32(my_param, "group", "name", 5, nullptr);
//
// and declaring it where others read it:
//
//   OXA_DECLARE_PARAMETER_INT32(my_param);
//   ... if (my_param().value() > 0) ...
//
// The accessor builds the parameter in a function-local static on first use,
// so the order of static initialisers across files does not matter; the
// macro also calls it from a static initialiser, so the parameter exists from
// load. Statically defined parameters are never destroyed: threads may read
// them while the process exits.
#ifndef ENGINE_PARAMETER_ITEM_H_
#define ENGINE_PARAMETER_ITEM_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "engine/tolm_config_observer.h"

namespace oxa {

enum ParameterType : int32_t {
  PARAM_TYPE_INT32 = 1,
  PARAM_TYPE_INT64 = 2,
  PARAM_TYPE_FLOAT = 3,
  PARAM_TYPE_STRING = 4,
};

// Called after a change with pointers to the old and the new value (int32_t,
// int64_t, float or std::string, by the item's type); the result is ignored.
// Runs on the thread that applied the change, while parameters cannot be
// unregistered: a handler must not wait for another thread.
using ParameterChangeHandler = int (*)(const char* group, const char* name,
                                       const void* old_value, const void* new_value);

// Who asks for a change. Some parameters switch off protections and must not
// follow a file that anyone who can write the working directory controls.
enum class ParameterChangeSource {
  kCode,
  kLogConfigFile,
};

class ParameterItem : public TolmConfigObserver {
 public:
  // |group| and |name| are static texts and are not copied. The value cells
  // belong to the caller. Minimum and maximum are recorded, never enforced.
  ParameterItem(const char* group, const char* name, std::atomic<int32_t>* value,
                ParameterChangeHandler handler, int32_t minimum, int32_t maximum);
  ParameterItem(const char* group, const char* name, std::atomic<int64_t>* value,
                ParameterChangeHandler handler, int64_t minimum, int64_t maximum);
  ParameterItem(const char* group, const char* name, std::atomic<float>* value,
                ParameterChangeHandler handler, int32_t minimum, int32_t maximum);
  ParameterItem(const char* group, const char* name, const std::string& default_text,
                ParameterChangeHandler handler);
  // Unregisters; waits for a change being applied to this key elsewhere.
  ~ParameterItem() override;
  ParameterItem(const ParameterItem&) = delete;
  ParameterItem& operator=(const ParameterItem&) = delete;

  // Sets every parameter registered under "<group>:<name>" from |value|.
  // An unknown key is logged and changes nothing. Returns how many items
  // took the value.
  static int handlerParameterChange(const char* group, const char* name, const char* value,
                                    ParameterChangeSource source = ParameterChangeSource::kCode);

  // Parses |text| by type, stores it (even when unchanged or out of range),
  // logs old and new, and calls the handler on this thread.
  void CallChangeHandler(const std::string& text);

  // TolmConfigObserver:
  void OnConfigItemUpdated(const std::shared_ptr<TolmConfigItem>& item,
                           int32_t operation) override;
  const char* GetObserverName() const override { return "ParameterItem"; }

  // Typed access: a getter of another type gives 0 / 0.0 / none; a setter of
  // another type writes nothing and returns false. No log, no handler.
  int32_t GetInt32() const;
  int64_t GetInt64() const;
  float GetFloat() const;
  std::optional<std::string> GetString() const;
  bool SetInt32(int32_t value);
  bool SetInt64(int64_t value);
  bool SetFloat(float value);
  bool SetString(const std::string& value);

  const char* group() const { return group_; }
  const char* name() const { return name_; }
  ParameterType type() const { return type_; }
  std::string key() const;
  int64_t minimum() const { return minimum_; }
  int64_t maximum() const { return maximum_; }
  // False for parameters that only code may change.
  bool settable_from_file() const { return settable_from_file_; }
  void set_settable_from_file(bool settable) { settable_from_file_ = settable; }

 private:
  void InsertSorted();
  void Remove();

  const char* group_;
  const char* name_;
  ParameterType type_;
  std::atomic<int32_t>* int32_value_ = nullptr;
  std::atomic<int64_t>* int64_value_ = nullptr;
  std::atomic<float>* float_value_ = nullptr;
  // Texts cannot be swapped atomically: readers on other threads copy them
  // under this lock.
  mutable std::mutex string_lock_;
  std::unique_ptr<std::string> string_value_;
  int64_t minimum_ = 0;
  int64_t maximum_ = 0;
  ParameterChangeHandler handler_;
  std::atomic<bool> settable_from_file_{true};
};

// A signed 32-bit or 64-bit run-time parameter. Components read value() from
// any thread; the cell is a relaxed atomic.
template <typename T>
class TypedParameter {
  static_assert(std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>,
                "run-time parameters are signed 32-bit or 64-bit");

 public:
  TypedParameter(const char* group, const char* name, T default_value,
                 ParameterChangeHandler handler = nullptr,
                 T minimum = std::numeric_limits<T>::min(),
                 T maximum = std::numeric_limits<T>::max())
      : value_(default_value),
        item_(std::make_unique<ParameterItem>(group, name, &value_, handler, minimum, maximum)) {}
  virtual ~TypedParameter() = default;
  TypedParameter(const TypedParameter&) = delete;
  TypedParameter& operator=(const TypedParameter&) = delete;

  T value() const { return value_.load(std::memory_order_relaxed); }
  // A change by code: no log line, no handler.
  void set_value(T value) { value_.store(value, std::memory_order_relaxed); }
  ParameterItem* item() const { return item_.get(); }

 private:
  std::atomic<T> value_;  // set before the item registers
  std::unique_ptr<ParameterItem> item_;
};

using Int32Parameter = TypedParameter<int32_t>;
using Int64Parameter = TypedParameter<int64_t>;

// A text run-time parameter. value() returns a copy, so any thread may read
// it while "logConfig.cfg" changes it.
class StringParameter {
 public:
  StringParameter(const char* group, const char* name, const char* default_value,
                  ParameterChangeHandler handler = nullptr)
      : item_(std::make_unique<ParameterItem>(group, name, std::string(default_value), handler)) {}
  StringParameter(const StringParameter&) = delete;
  StringParameter& operator=(const StringParameter&) = delete;

  std::string value() const { return item_->GetString().value_or(std::string()); }
  // A change by code: no log line, no handler.
  void set_value(const std::string& value) { item_->SetString(value); }
  ParameterItem* item() const { return item_.get(); }

 private:
  std::unique_ptr<ParameterItem> item_;
};

// Runs change handlers somewhere other than in place (the "test_run_thread"
// loop once StartTestRunThread has run; nothing in the client starts it).
// Null: handlers run on the changing thread.
using ParameterChangeTaskPoster = void (*)(std::function<void()> task);
void SetParameterChangeTaskPoster(ParameterChangeTaskPoster poster);

}  // namespace oxa

#define OXA_DECLARE_PARAMETER_INT32(accessor) ::oxa::Int32Parameter& accessor()
#define OXA_DECLARE_PARAMETER_INT64(accessor) ::oxa::Int64Parameter& accessor()
#define OXA_DECLARE_PARAMETER_STRING(accessor) ::oxa::StringParameter& accessor()

#define OXA_DEFINE_PARAMETER_IMPL_(type, accessor, group, name, default_value, handler, \
                                   file_settable)                                     \
  type& accessor() {                                                                  \
    static type* const parameter = [] {                                               \
      auto* p = new type(group, name, default_value, handler);                        \
      p->item()->set_settable_from_file(file_settable);                               \
      return p;                                                                       \
    }();                                                                              \
    return *parameter;                                                                \
  }                                                                                   \
  [[maybe_unused]] static const bool oxa_registered_##accessor##_ = (accessor(), true)

#define OXA_DEFINE_PARAMETER_INT32(accessor, group, name, default_value, handler) \
  OXA_DEFINE_PARAMETER_IMPL_(::oxa::Int32Parameter, accessor, group, name,       \
                             static_cast<int32_t>(default_value), handler, true)
#define OXA_DEFINE_PARAMETER_INT64(accessor, group, name, default_value, handler) \
  OXA_DEFINE_PARAMETER_IMPL_(::oxa::Int64Parameter, accessor, group, name,       \
                             static_cast<int64_t>(default_value), handler, true)
#define OXA_DEFINE_PARAMETER_STRING(accessor, group, name, default_value, handler) \
  OXA_DEFINE_PARAMETER_IMPL_(::oxa::StringParameter, accessor, group, name, default_value, handler, true)
// A parameter that "logConfig.cfg" may not change (changes by code only).
#define OXA_DEFINE_CODE_ONLY_PARAMETER_INT32(accessor, group, name, default_value, handler) \
  OXA_DEFINE_PARAMETER_IMPL_(::oxa::Int32Parameter, accessor, group, name,                 \
                             static_cast<int32_t>(default_value), handler, false)

#endif  // ENGINE_PARAMETER_ITEM_H_
