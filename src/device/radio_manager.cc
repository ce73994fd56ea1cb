/*
 * Holds one process-wide radio manager and passes network and screen changes to registered
 * observers. SetFactory has to come before Create, and the constructor of the manager publishes
 * the instance that GetInstance returns. The observer list is separate from the manager, yet
 * adding, removing and notifying do nothing while no instance exists, so observers should be added
 * after its creation and removed before its destruction. Observers are held as raw pointers and
 * must outlive their registration.
 */
#include "device/radio_manager.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "base/logging.h"

namespace oxa {

namespace {

std::atomic<RadioManager*> g_radio_manager{nullptr};
std::atomic<RadioManager::Factory*> g_radio_manager_factory{nullptr};

// Lives outside the instance: it exists before any radio manager.
struct ObserverList {
  // Held during the callbacks. Being recursive, it lets an observer add, remove or notify from
  // inside its callback; other threads wait until the pass ends.
  std::recursive_mutex lock;
  std::vector<NetworkChangeObserver*> entries;  // null: removed during a pass
  // Counts nested passes, which arise when a callback notifies again.
  int depth = 0;

  void Compact() {
    entries.erase(std::remove(entries.begin(), entries.end(), nullptr), entries.end());
  }

  template <typename F>
  void Notify(F call) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    ++depth;
    const size_t limit = entries.size();  // added during the pass: next pass
    // Indexes stay valid when a callback's push_back moves the vector, which would break
    // iterators. If B removes itself from A, B, C, the list becomes A, null, C and C is still
    // called.
    for (size_t i = 0; i < limit; ++i) {
      if (NetworkChangeObserver* observer = entries[i]) call(observer);
    }
    // Only the outermost pass compacts; doing so in a nested one would shift entries under the
    // outer loop's index.
    if (--depth == 0) Compact();
  }
};

ObserverList& Observers() {
  // Never deleted, so the list can still be used during static destruction.
  static auto* list = new ObserverList;
  return *list;
}

}  // namespace

std::string NetworkChangeInfo::ToString() const {
  return "ConnectionType: " + std::to_string(connection_type_) + ", IPAddress: " + ip_address_;
}

RadioManager::RadioManager() {
  // A second manager while one exists ends the process; after the destructor clears the pointer, a
  // new one may be built.
  CHECK(!g_radio_manager);
  g_radio_manager.store(this);
}

RadioManager::~RadioManager() { g_radio_manager.store(nullptr); }

void RadioManager::SetFactory(Factory* factory) {
  // The factory can be set once per process, as nothing here clears it.
  CHECK(!g_radio_manager_factory);
  g_radio_manager_factory.store(factory);
}

RadioManager* RadioManager::Create() {
  Factory* factory = g_radio_manager_factory.load();
  if (factory == nullptr) {
    LOG(ERROR) << "NOT IMPLEMENTED";
    return nullptr;
  }
  return factory->CreateRadioManager();
}

RadioManager* RadioManager::GetInstance() { return g_radio_manager.load(); }

void RadioManager::AddNetworkChangeObserver(NetworkChangeObserver* obs) {
  if (GetInstance() == nullptr) {
    VLOG(1) << "oxa::RadioManager::AddNetworkChangeObserver false";
    return;
  }
  VLOG(1) << "oxa::RadioManager::AddNetworkChangeObserver";
  CHECK(obs);
  ObserverList& list = Observers();
  std::lock_guard<std::recursive_mutex> guard(list.lock);
  // Slots emptied during a pass are null and cannot match, so an observer removed in a callback
  // may be added again at once; it gets a new slot at the end.
  if (std::find(list.entries.begin(), list.entries.end(), obs) != list.entries.end())
    CHECK(false) << "Observers can only be added once!";
  list.entries.push_back(obs);
}

void RadioManager::RemoveNetworkChangeObserver(NetworkChangeObserver* obs) {
  if (GetInstance() == nullptr) return;
  VLOG(1) << "oxa::RadioManager::RemoveNetworkChangeObserver";
  CHECK(obs);
  ObserverList& list = Observers();
  std::lock_guard<std::recursive_mutex> guard(list.lock);
  auto it = std::find(list.entries.begin(), list.entries.end(), obs);
  if (it == list.entries.end()) return;
  if (list.depth > 0)
    *it = nullptr;  // stays in place until the pass ends
  else
    list.entries.erase(it);
}

// A null info is logged as "null" and handed on as it is, so observers must accept it.
void RadioManager::NotifyObserversOfNetworkChange(std::shared_ptr<NetworkChangeInfo> info) {
  const std::string text = info ? info->ToString() : std::string("null");
  VLOG(1) << "oxa::RadioManager::NotifyObserversOfNetworkChange: " << text;
  if (GetInstance() == nullptr) return;
  VLOG(1) << "oxa::RadioManager::NotifyObserversOfNetworkChangeImpl: " << text;
  Observers().Notify([&](NetworkChangeObserver* observer) { observer->OnNetworkChanged(info); });
}

void RadioManager::NotifyObserversOfScreenStateChange(int32_t state) {
  VLOG(1) << "oxa::RadioManager::NotifyObserversOfScreenStateChange: " << state;
  if (GetInstance() == nullptr) return;
  VLOG(1) << "oxa::RadioManager::NotifyObserversOfScreenStateChangeImpl: " << state;
  Observers().Notify([&](NetworkChangeObserver* observer) { observer->OnScreenStateChanged(state); });
}

// The pointer is loaded once, so the test and the call use the same value. The result is 0 when
// there is no manager.
int32_t RadioManager::ConnectionType() {
  RadioManager* instance = GetInstance();
  return instance ? instance->GetCurrentConnectionType() : 0;
}

}  // namespace oxa
