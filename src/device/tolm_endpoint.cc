/*
 * Keeps a locked map from host id to raw endpoint pointer and, apart from it, an atomic default
 * host id. The two are not updated together, so FindDefaultDeviceEndpoint reads the id once, looks
 * it up and checks the result against that same value. An id must be both registered and made the
 * default before that lookup can succeed.
 */
#include "device/tolm_endpoint.h"

#include "engine/log_item.h"

namespace oxa {

TolmEndpoint::TolmEndpoint(TolmEventHandler* application, TolmApplicationType type,
                           std::shared_ptr<TolmEndpointConfig> config)
    : application_(application), app_type_(type), config_(std::move(config)) {}

TolmEndpoint::~TolmEndpoint() = default;

namespace {
std::once_flag g_container_once;
TolmEndpointContainer* g_container = nullptr;
std::atomic<uint32_t> g_default_host_id{0};
}  // namespace

void TolmEndpointContainer::Initialize() {
  LOGITEM_PRINTF(GetDebugLogItem(), "TolmEndpointContainer::Initialize");
  g_container = new TolmEndpointContainer();
}

TolmEndpointContainer* TolmEndpointContainer::GetInstance() {
  std::call_once(g_container_once, &TolmEndpointContainer::Initialize);
  return g_container;
}

bool TolmEndpointContainer::RegisterEndpoint(uint32_t host_id, TolmEndpoint* endpoint) {
  std::lock_guard<std::mutex> lock(lock_);
  return endpoints_.emplace(host_id, endpoint).second;
}

void TolmEndpointContainer::UnregisterEndpoint(uint32_t host_id) {
  std::lock_guard<std::mutex> lock(lock_);
  // Erases whichever endpoint holds the id, so a caller whose RegisterEndpoint returned false must
  // not unregister it. An unknown id is ignored.
  endpoints_.erase(host_id);
}

TolmEndpoint* TolmEndpointContainer::GetEndpoint(uint32_t host_id) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = endpoints_.find(host_id);
  return it == endpoints_.end() ? nullptr : it->second;
}

uint32_t get_default_host_id() { return g_default_host_id.load(); }
void set_default_host_id(uint32_t host_id) { g_default_host_id.store(host_id); }

void set_default_host_id_if_unset(uint32_t host_id) {
  uint32_t expected = 0;
  // Compare and store are one atomic step: if 5 and 7 race from 0 and 5 wins, the call with 7
  // changes nothing.
  g_default_host_id.compare_exchange_strong(expected, host_id);
}

void clear_default_host_id_if(uint32_t host_id) {
  uint32_t expected = host_id;
  // With the default at 7, a call with 5 leaves it alone, so a late cleanup cannot wipe a newer
  // id.
  g_default_host_id.compare_exchange_strong(expected, 0);
}

TolmEndpoint* FindDefaultDeviceEndpoint() {
  uint32_t host_id = get_default_host_id();
  if (host_id == 0) return nullptr;
  TolmEndpoint* endpoint = TolmEndpointContainer::GetInstance()->GetEndpoint(host_id);
  if (endpoint == nullptr || endpoint->GetAppType() != TolmApplicationType::Device ||
      endpoint->GetHostID() != host_id)
    return nullptr;
  return endpoint;
}

}  // namespace oxa
