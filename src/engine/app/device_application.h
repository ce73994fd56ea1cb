// The one object behind the exported C interface: holds the host's
// configuration map and callback lists, owns the engine state, creates and
// starts the device endpoint on a short-lived start thread, hands the host's
// Tolm events to the endpoint and turns the endpoint's events into host
// callbacks (on the endpoint's event thread, under the callback lock held
// shared).
#ifndef ENGINE_APP_DEVICE_APPLICATION_H_
#define ENGINE_APP_DEVICE_APPLICATION_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "device/radio_manager.h"
#include "device/tolm_device_endpoint_imp.h"
#include "device/tolm_event.h"
#include "oxa/engine.h"

namespace oxa {

enum EngineState : int32_t {
  kEngineStarted = 0,
  kEngineCreated = 1,
  kEngineStarting = 2,
  kEngineAlreadyStarted = 3,  // a StartEngine answer only, never stored
  kEngineStopped = 5,
};

class DeviceApplication : public TolmApplication, public NetworkChangeObserver {
 public:
  using ConfigMap = std::unordered_map<std::string, std::string>;

  // Creates the application once per process (later calls return it).
  static DeviceApplication* Configure();
  // Null before Configure.
  static DeviceApplication* GetInstance();

  // InitEngine's process set-up: at-exit manager, command line, logging,
  // work mode, module threads, loop pool.
  static void InitEngineRuntime();

  void SetConfig(const EngineConfig& config);
  void SetConfigMap(const ConfigMap& map);
  ConfigMap GetConfigMap() const;

  void AddEventCallback(EngineEventCallback callback);
  void RemoveEventCallback(EngineEventCallback callback);
  void AddStatusCallback(EngineStatusCallback callback);
  void RemoveStatusCallback(EngineStatusCallback callback);

  int32_t StartEngine();
  bool Stop();
  uint32_t GetHostId();
  // 0 when handed to the endpoint, 0xFFFFFFFF when refused.
  uint32_t SendEvent(const TolmEventPtr& event);
  int32_t StartVpn();

  int32_t state() const { return state_.load(); }
  std::shared_ptr<TolmDeviceEndpointImp> endpoint() const;

  // The default-route adapter as the address watcher keeps it.
  void SetLocalAddress(int32_t adapter_index, const std::string& address);
  std::string GetLocalAddress() const;
  int32_t adapter_index() const { return adapter_index_.load(); }

  // TolmEventHandler: the endpoint's events, on its event thread.
  void HandleTolmEvent(const TolmEventPtr& event) override;
  // NetworkChangeObserver.
  void OnNetworkChanged(std::shared_ptr<NetworkChangeInfo> info) override;
  void OnScreenStateChanged(int32_t state) override;

  ~DeviceApplication() override;

  // The configuration map entries of |config| (26 keys).
  static ConfigMap BuildConfigMap(const EngineConfig& config);
  // The host's text of code 20: JSON {"type","details"} for indication type
  // 2, cut to fit 511 bytes; empty otherwise.
  static std::string CommonIndicationText(int32_t kind, const std::string& details);

 private:
  DeviceApplication() = default;

  void DoStart();
  void ForwardEventToUI(const TolmEventPtr& event);
  void OnEventDeviceStatusIndication(const TolmEventDeviceStatusIndication& event);
  void ForwardStatusToUI(const EngineStatusRecord& record);

  mutable std::shared_mutex callback_lock_;
  std::vector<EngineEventCallback> event_callbacks_;    // guarded by callback_lock_
  std::vector<EngineStatusCallback> status_callbacks_;  // guarded by callback_lock_
  mutable std::mutex config_lock_;
  ConfigMap config_;  // guarded by config_lock_
  mutable std::mutex endpoint_lock_;
  std::shared_ptr<TolmDeviceEndpointImp> endpoint_;  // guarded by endpoint_lock_
  std::atomic<int32_t> state_{kEngineCreated};
  mutable std::mutex address_lock_;
  std::string local_address_;  // guarded by address_lock_
  std::atomic<int32_t> adapter_index_{-1};
};

// The progress lines the application writes to standard output.
void WriteProgress(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace oxa

#endif  // ENGINE_APP_DEVICE_APPLICATION_H_
