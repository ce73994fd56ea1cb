/*
 * Carries the host's calls down to a device endpoint and the endpoint's events back up to the
 * host's callbacks. Configure creates the object, SetConfig stores the settings, and StartEngine
 * runs DoStart on a separate thread, which builds an endpoint from a copy of them. Events enter at
 * HandleTolmEvent and are split into status records and event records. state_ links both
 * directions: StartEngine and DoStart move it forward, and the endpoint's stop event sets it to
 * stopped. Configuration, endpoint, address and callback lists are guarded by separate locks.
 */
#include "engine/app/device_application.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/at_exit.h"
#include "base/bind.h"
#include "base/command_line.h"
#include "base/logging.h"
#include "base/platform_thread.h"
#include "engine/log_file.h"
#include "engine/module_thread_manager.h"
#include "epoll/epoll_module.h"
#include "vpn/win_tun_service.h"

namespace oxa {

namespace {

std::once_flag g_configure_once;
std::atomic<DeviceApplication*> g_application{nullptr};
constexpr size_t kStartThreadStackSize = 256 * 1024;

// A field filled to its last byte has no terminator, so the search stops at N: a char[4] holding
// abcd gives four characters, one holding ab and a zero byte gives two.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

}  // namespace

void WriteProgress(const char* format, ...) {
  // One whole line: the host prints on stdout from its own threads, and a
  // line cut between the text and its newline would run into the host's.
  flockfile(stdout);
  va_list args;
  va_start(args, format);
  vfprintf(stdout, format, args);
  va_end(args);
  fputc('\n', stdout);
  fflush(stdout);
  funlockfile(stdout);
}

// The factory goes in before RadioManager::Create, and the pointer is stored before the object is
// registered as an observer. Concurrent first callers wait for the block to finish, so none goes
// on with a half-registered application.
DeviceApplication* DeviceApplication::Configure() {
  std::call_once(g_configure_once, [] {
    WriteProgress("DeviceApplication::Configure");
    auto* application = new DeviceApplication();
    g_application.store(application);
    RadioManager::SetFactory(new DefaultRadioManager::Factory());
    RadioManager::Create();
    RadioManager::AddNetworkChangeObserver(application);
  });
  return g_application.load();
}

DeviceApplication* DeviceApplication::GetInstance() { return g_application.load(); }

// Meant to run once, after Configure, as InitEngine does: the static covers the at-exit manager
// alone, and the other steps would run again on a second call.
void DeviceApplication::InitEngineRuntime() {
  // Kept for the life of the process; it runs at exit only what may go then.
  static base::AtExitManager* const at_exit = new base::AtExitManager();
  (void)at_exit;
  base::CommandLine::Init(0, nullptr);
  InitEngineLogging("./debug.log");
  InitQuicModule(UE_MODE);
  StartModuleThreads();
  StartEpollModule({0, 0, 2});
}

DeviceApplication::~DeviceApplication() {
  WriteProgress("oxa::DeviceApplication::~DeviceApplication");
  WriteProgress("RadioManager::RemoveNetworkChangeObserver");
  RadioManager::RemoveNetworkChangeObserver(this);
  DeviceApplication* self = this;
  // Clears the global only if it still points to this object.
  g_application.compare_exchange_strong(self, nullptr);
}

// An empty or zero field still yields an entry, so the set of keys does not depend on the input.
// Numbers become decimal text.
DeviceApplication::ConfigMap DeviceApplication::BuildConfigMap(const EngineConfig& c) {
  ConfigMap map;
  // Copy the packed integers out before formatting them.
  const uint32_t used_host_id = c.used_host_id;
  const uint16_t fgw_port = c.fgw_port;
  const int32_t used_provision = c.used_provision;
  const uint16_t minimum_mtu = c.dev_prov_dev_minimum_mtu;
  const int32_t is_jailbreak = c.dev_prov_dev_is_jailbreak;
  const uint32_t stun_client_off = c.stun_client_off;
  map["tolm_endpoint_hostname"] = FieldText(c.tolm_endpoint_hostname);
  map["used_host_id"] = std::to_string(used_host_id);
  map["fgw"] = FieldText(c.fgw);
  map["fgw_port"] = std::to_string(static_cast<int>(fgw_port));
  map["dev_prov_provision_url"] = FieldText(c.dev_prov_provision_url);
  map["used_provision"] = std::to_string(used_provision);
  map["tolm_endpoint_database_root"] = FieldText(c.tolm_endpoint_database_root);
  map["tolm_endpoint_local_host"] = FieldText(c.tolm_endpoint_local_host);
  map["dev_prov_dev_name"] = FieldText(c.dev_prov_dev_name);
  map["dev_prov_application_id"] = FieldText(c.dev_prov_application_id);
  map["dev_prov_dev_minimum_mtu"] = std::to_string(static_cast<int>(minimum_mtu));
  map["dev_prov_dev_is_jailbreak"] = std::to_string(is_jailbreak);
  map["dev_prov_dev_blue_tooth_mac"] = FieldText(c.dev_prov_dev_blue_tooth_mac);
  map["dev_prov_dev_wifi_mac"] = FieldText(c.dev_prov_dev_wifi_mac);
  map["dev_prov_dev_imei"] = FieldText(c.dev_prov_dev_imei);
  map["dev_prov_dev_type"] = FieldText(c.dev_prov_dev_type);
  map["dev_prov_requirements"] = FieldText(c.dev_prov_requirements);
  map["dev_prov_dev_manufacture"] = FieldText(c.dev_prov_dev_manufacture);
  map["dev_prov_dev_brand"] = FieldText(c.dev_prov_dev_brand);
  map["dev_prov_dev_serial"] = FieldText(c.dev_prov_dev_serial);
  map["dev_prov_dev_model"] = FieldText(c.dev_prov_dev_model);
  map["dev_prov_dev_os_type"] = FieldText(c.dev_prov_dev_os_type);
  map["dev_prov_dev_os_ver"] = FieldText(c.dev_prov_dev_os_ver);
  map["dev_prov_dev_soft_ver"] = FieldText(c.dev_prov_dev_soft_ver);
  map["stun_client_off"] = std::to_string(stun_client_off);
  map["stun_server_host"] = FieldText(c.stun_server_host);
  return map;
}

void DeviceApplication::SetConfig(const EngineConfig& config) { SetConfigMap(BuildConfigMap(config)); }

// Replaces the whole map, so keys missing from the new one are gone. DoStart hands a copy to the
// endpoint it creates, so a change is picked up at the next start.
void DeviceApplication::SetConfigMap(const ConfigMap& map) {
  {
    std::lock_guard<std::mutex> lock(config_lock_);
    config_ = map;
  }
  WriteProgress("initialize finished");
}

DeviceApplication::ConfigMap DeviceApplication::GetConfigMap() const {
  std::lock_guard<std::mutex> lock(config_lock_);
  return config_;
}

// Duplicates are kept: a callback added twice is called twice per event. The exclusive lock waits
// for callbacks in progress, so a callback must not add or remove callbacks itself; its thread
// already holds this lock shared.
void DeviceApplication::AddEventCallback(EngineEventCallback callback) {
  std::unique_lock<std::shared_mutex> lock(callback_lock_);
  event_callbacks_.push_back(callback);
}

// Takes out the earliest matching registration and ignores a callback that is not listed. Once its
// last registration is removed, the callback is no longer running for any event.
void DeviceApplication::RemoveEventCallback(EngineEventCallback callback) {
  std::unique_lock<std::shared_mutex> lock(callback_lock_);
  auto it = std::find(event_callbacks_.begin(), event_callbacks_.end(), callback);
  if (it != event_callbacks_.end()) event_callbacks_.erase(it);
}

void DeviceApplication::AddStatusCallback(EngineStatusCallback callback) {
  std::unique_lock<std::shared_mutex> lock(callback_lock_);
  status_callbacks_.push_back(callback);
}

void DeviceApplication::RemoveStatusCallback(EngineStatusCallback callback) {
  std::unique_lock<std::shared_mutex> lock(callback_lock_);
  auto it = std::find(status_callbacks_.begin(), status_callbacks_.end(), callback);
  if (it != status_callbacks_.end()) status_callbacks_.erase(it);
}

int32_t DeviceApplication::StartEngine() {
  int32_t expected = state_.load();
  for (;;) {
    if (expected == kEngineStarted) {
      WriteProgress("tolm endpoint already started");
      return kEngineAlreadyStarted;
    }
    if (expected == kEngineStarting) return kEngineStarting;
    // On failure, spurious or caused by another thread, expected is reloaded and the checks above
    // run again. On success it keeps the earlier state, 1 or 5, for the message and the rollback
    // below.
    if (state_.compare_exchange_weak(expected, kEngineStarting)) break;
  }
  if (expected == kEngineStopped) WriteProgress("tolm endpoint is stopped, restart it");
  // Unretained takes no ownership, so the application has to outlive the start thread.
  if (!base::PlatformThread::CreateNonJoinable(
          kStartThreadStackSize, base::BindOnce(&DeviceApplication::DoStart, base::Unretained(this)),
          "DoStart")) {
    LOG(ERROR) << "StartEngine: the start thread could not be created";
    int32_t starting = kEngineStarting;
    // Puts the earlier state back so that a later call can try again: after a stop the state goes
    // 5, 2, 5.
    state_.compare_exchange_strong(starting, expected);
  }
  return state_.load();
}

void DeviceApplication::DoStart() {
  WriteProgress("DeviceApplication::DoStart");
  WriteProgress("create tolm endpoint");
  TolmEndpointContainer::GetInstance();
  ConfigMap copy;
  {
    std::lock_guard<std::mutex> lock(config_lock_);
    // Overwrites what the host configured under this key. address_lock_ is taken inside
    // config_lock_ here, so no code may take the two in the opposite order.
    config_["tolm_endpoint_local_host"] = GetLocalAddress();
    copy = config_;
  }
  std::shared_ptr<TolmDeviceEndpointImp> created =
      TolmDeviceEndpointImp::CreateDeviceEndpoint(this, copy);
  std::shared_ptr<TolmDeviceEndpointImp> old;
  {
    std::lock_guard<std::mutex> lock(endpoint_lock_);
    // Swapped under the lock but released after it, so callers of endpoint() do not wait while the
    // old endpoint shuts down.
    old = std::exchange(endpoint_, created);
  }
  // The previous endpoint reported its stop already; releasing it here joins
  // its event thread from this thread, never from its own.
  old.reset();
  WriteProgress("application type: %d", static_cast<int>(created->GetAppType()));
  // Started from here on: Initialize and Start only post, so a host that
  // sees the endpoint's first status also reads state 0.
  state_.store(kEngineStarted);
  WriteProgress("initialize tolm endpoint");
  created->Initialize();
  WriteProgress("start tolm endpoint");
  created->Start();
}

// Passes the request on; the state changes later, when DeviceStopedIndication reaches
// ForwardEventToUI. True means that an endpoint exists, not that it has stopped.
bool DeviceApplication::Stop() {
  WriteProgress("DeviceApplication::Stop");
  std::shared_ptr<TolmDeviceEndpointImp> current = endpoint();
  if (!current) return false;
  current->Stop(1);
  return true;
}

uint32_t DeviceApplication::GetHostId() {
  // endpoint_ stays set after a stop, so without this check a stopped endpoint would still be
  // asked for its id.
  if (state_.load() != kEngineStarted) return 0xFFFFFFFF;
  std::shared_ptr<TolmDeviceEndpointImp> current = endpoint();
  return current ? current->GetHostID() : 0xFFFFFFFF;
}

// The returned reference keeps the endpoint alive for the caller even if DoStart swaps in another
// one meanwhile.
std::shared_ptr<TolmDeviceEndpointImp> DeviceApplication::endpoint() const {
  std::lock_guard<std::mutex> lock(endpoint_lock_);
  return endpoint_;
}

uint32_t DeviceApplication::SendEvent(const TolmEventPtr& event) {
  WriteProgress("DeviceApplication::SendEvent");
  if (!event) {
    WriteProgress("DeviceApplication::SendEvent the event is nullptr");
    return 0xFFFFFFFF;
  }
  // Prints the type name and no payload, since events from the host can carry a PIN or a key.
  WriteProgress("DeviceApplication::SendEvent '%s'", TolmEvent::GetEventTypeName(*event));
  std::shared_ptr<TolmDeviceEndpointImp> current = endpoint();
  if (!current) {
    WriteProgress("DeviceApplication::SendEvent failed, tolm endpoint is null!");
    return 0xFFFFFFFF;
  }
  SendTolmEvent(current.get(), event);
  return 0;
}

// Needs an endpoint for its gateway addresses. The answer is 0 with or without one; a missing
// endpoint shows in the log.
int32_t DeviceApplication::StartVpn() {
  std::shared_ptr<TolmDeviceEndpointImp> current = endpoint();
  if (!current) {
    LOG(ERROR) << "StartVpn: no device endpoint, nothing started";
    return 0;
  }
  net::WinTunService::GetInstance()->Start(current->GetGatewayAddrList(), "");
  return 0;
}

void DeviceApplication::SetLocalAddress(int32_t adapter_index, const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(address_lock_);
    local_address_ = address;
  }
  adapter_index_.store(adapter_index);
}

std::string DeviceApplication::GetLocalAddress() const {
  std::lock_guard<std::mutex> lock(address_lock_);
  return local_address_;
}

void DeviceApplication::HandleTolmEvent(const TolmEventPtr& event) {
  const char* name = TolmEvent::GetEventTypeName(*event);
  WriteProgress("%s: recv <%s>", "nativeProcessTolmEvent", name);
  LOG(INFO) << "oxa::DeviceApplication::HandleTolmEvent" << ":" << name;
  ForwardEventToUI(event);
}

// Status events leave by the first branch and go to the status callbacks, so event callbacks never
// see code 4.
void DeviceApplication::ForwardEventToUI(const TolmEventPtr& event) {
  if (event->GetEventType() == DeviceStatusIndicationType) {
    OnEventDeviceStatusIndication(static_cast<const TolmEventDeviceStatusIndication&>(*event));
    return;
  }
  WriteProgress("ForwardEventToUI");
  // Set before the callbacks run, so a host that calls StartEngine from its stop callback finds
  // kEngineStopped and gets a restart.
  if (event->GetEventType() == DeviceStopedIndication) state_.store(kEngineStopped);
  EngineEventRecord record;
  // Leaves the text empty for codes other than 20. The copy below stops one byte short of the
  // array, so the zero there remains as terminator.
  std::memset(&record, 0, sizeof(record));
  record.code = event->GetEventType();
  if (event->GetEventType() == DeviceCommonIndication) {
    const auto& common = static_cast<const TolmEventDeviceCommonIndication&>(*event);
    std::string text = CommonIndicationText(common.kind, common.details);
    std::memcpy(record.text, text.data(), std::min(text.size(), sizeof(record.text) - 1));
  }
  const char* name = TolmEvent::GetEventTypeName(*event);
  LOG(INFO) << "oxa::DeviceApplication::ForwardEventToUI" << " before lock - " << name;
  // Held for the whole loop so that the list cannot change during it; shared, so callbacks on
  // other threads need not wait.
  std::shared_lock<std::shared_mutex> lock(callback_lock_);
  LOG(INFO) << "oxa::DeviceApplication::ForwardEventToUI" << " after lock - " << name;
  for (EngineEventCallback callback : event_callbacks_) callback(record);
}

void DeviceApplication::OnEventDeviceStatusIndication(const TolmEventDeviceStatusIndication& event) {
  WriteProgress("DeviceApplication::OnEventDeviceStatusIndication");
  WriteProgress("%s: %s", "oxa::DeviceApplication::OnEventDeviceStatusIndication",
                event.ToString().c_str());
  EngineStatusRecord record{static_cast<uint32_t>(event.provision_status()),
                            static_cast<uint32_t>(event.launch_status()),
                            static_cast<uint32_t>(event.launch_sub_status()), 0};
  WriteProgress("DeviceApplication::NotifyObservers");
  ForwardStatusToUI(record);
  WriteProgress("notified all observers");
}

void DeviceApplication::ForwardStatusToUI(const EngineStatusRecord& record) {
  WriteProgress("ForwardStatusToUI");
  std::shared_lock<std::shared_mutex> lock(callback_lock_);
  for (EngineStatusCallback callback : status_callbacks_) callback(record);
}

// Builds the JSON, measures it and shortens the details if it is too long. The output has to be
// measured because escaping lengthens it: one quote character takes two bytes.
std::string DeviceApplication::CommonIndicationText(int32_t kind, const std::string& details) {
  if (kind != 2) return std::string();
  constexpr size_t kLimit = sizeof(EngineEventRecord::text) - 1;
  std::string kept = details;
  for (;;) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("type");
    writer.Int(kind);
    writer.Key("details");
    writer.String(kept.data(), static_cast<rapidjson::SizeType>(kept.size()));
    writer.EndObject();
    if (buffer.GetSize() <= kLimit) return std::string(buffer.GetString(), buffer.GetSize());
    // Drop from the end of the details, never inside a UTF-8 sequence, so
    // the text stays one whole JSON object.
    size_t excess = buffer.GetSize() - kLimit;
    // With 600 plain letters the JSON has 623 bytes, 112 too many, so 488 letters stay and the
    // second pass gives exactly 511. Each dropped byte removes at least one output byte, so that
    // pass fits. If the excess is at least the length of the details, they become empty and 23
    // bytes remain. When cut lands on the second byte of a two-byte character, the loop below
    // steps back one and the whole character goes.
    size_t cut = kept.size() > excess ? kept.size() - excess : 0;
    while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
    kept.resize(cut);
  }
}

// A null info is accepted and prints as empty text. The temporary string lives until the call
// ends, so its c_str stays valid while the line is formatted.
void DeviceApplication::OnNetworkChanged(std::shared_ptr<NetworkChangeInfo> info) {
  WriteProgress("DeviceApplication::OnNetworkChanged: %s", info ? info->ToString().c_str() : "");
}

void DeviceApplication::OnScreenStateChanged(int32_t state) {
  WriteProgress("DeviceApplication::OnScreenStateChanged: %d", state);
}

}  // namespace oxa
