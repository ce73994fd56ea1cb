// The device endpoint: drives the device from start through activation or
// resume to running and back to stopped. Every event it receives (Tolm
// events from the application, OXA events from its components) is handled
// on its event thread, one at a time, routed by its type and the current
// (launch status, sub-status) through two tables built at construction.
//
// The event thread is its own "TolmDeviceEndpointImp" thread, or module 4
// ("oxad_endpoint_thread") when "tolm_endpoint_use_thread_pool" is true.
// Status changes reach the application as DeviceStatusIndication events,
// delivered synchronously on the event thread.
#ifndef DEVICE_TOLM_DEVICE_ENDPOINT_IMP_H_
#define DEVICE_TOLM_DEVICE_ENDPOINT_IMP_H_

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/thread.h"
#include "device/network_engine.h"
#include "device/policy/device_policy_handler.h"
#include "device/provision/device_provision_handler.h"
#include "device/provision/device_storage.h"
#include "device/tolm_endpoint.h"
#include "engine/module_logger.h"
#include "engine/oxa_event_handler.h"

class KorvaneSTUNClientFactory;

namespace oxa {

class DeviceProvisionDB;
class PolicyRuleChangeObserver;

class TolmDeviceEndpointImp : public TolmDeviceEndpoint,
                              public OXAEventHandlerBase,
                              public ModuleLogger {
 public:
  using ConfigMap = std::unordered_map<std::string, std::string>;

  // Builds the endpoint's own configuration store from |config| only (no
  // settings file: "cfg" stays empty). The caller owns the result.
  static std::shared_ptr<TolmDeviceEndpointImp> CreateDeviceEndpoint(TolmEventHandler* application,
                                                                     const ConfigMap& config);

  TolmDeviceEndpointImp(TolmEventHandler* application, std::shared_ptr<TolmEndpointConfig> config);
  // Stops the event thread (joins an own thread; detaches from module 4).
  // Never call it on the event thread.
  ~TolmDeviceEndpointImp() override;

  // TolmEndpoint.
  std::string GetName() const override { return "TolmDeviceEndpoint"; }
  void processTolmEvent(const TolmEventPtr& event) override;
  uint32_t GetHostID() const override { return host_id_.load(); }
  void Initialize() override;
  void Start() override;
  void Stop(int32_t value) override;

  // TolmDeviceEndpoint.
  std::shared_ptr<const PolicyRule> SearchPolicyRuleByName(const std::string& name) override;
  bool ReplaceDatabaseKey(const std::string& new_key) override;
  void Reserved1() override;
  void Reserved2() override;
  TolmDeviceStatus GetStatus() const override;
  std::vector<std::string> GetGatewayAddrList() const override;
  bool ClearBootstrapDB() override;

  // OXAEventHandlerBase.
  void processOXAEvent(const OXAEventPtr& event) override;

  // Status model.
  bool CheckStatus(int32_t provision, int32_t launch, int32_t sub) const;
  void SetStatus(int32_t provision, int32_t launch, int32_t sub);
  void SetLaunchStatus(int32_t launch, int32_t sub);
  void SetLaunchSubStatus(int32_t sub);

  // Host id bookkeeping (event thread).
  void SetHostID(uint32_t host_id);
  void ResetHostID();
  // A copy of the layer-two targets (any thread).
  std::shared_ptr<const std::vector<L2TargetHost>> GetL2TargetHostList() const;

  std::shared_ptr<NetworkEngine> GetNetworkEngine() const { return network_engine_; }
  DeviceProvisionHandler* GetDeviceProvisionHandler() const { return provision_handler_.get(); }
  // The current policy handler (any thread); replaced by a fresh one at
  // every stop, so never null.
  std::shared_ptr<DevicePolicyHandler> GetPolicyHandler() const;
  // Forwarded to the current policy handler (any thread).
  void RegisterPolicyRuleChangeObserver(const std::string& name,
                                        PolicyRuleChangeObserver* observer);
  void UnRegisterPolicyRuleChangeObserver(const std::string& name,
                                          PolicyRuleChangeObserver* observer);
  // The open sub-process databases, in list order (event thread; the
  // network engine saves renewed keys into each).
  std::vector<std::shared_ptr<DatabaseService>> GetSubProcessDBList() const;
  std::shared_ptr<DeviceProvisionDB> GetDeviceProvisionDB() const;
  DeviceStorage& storage() { return *storage_; }
  int32_t session_id() const { return session_id_.load(); }
  // Whether the endpoint runs on module 4 instead of its own thread.
  bool uses_module_thread() const { return own_thread_ == nullptr; }
  const std::shared_ptr<base::SingleThreadTaskRunner>& loop() const { return event_task_runner(); }

  // How many rows each table has (11 engine events, 4 application events).
  size_t oxa_handler_count() const { return oxa_handlers_.size(); }
  size_t tolm_handler_count() const { return tolm_handlers_.size(); }

 private:
  using Key = std::tuple<int32_t, int32_t, int32_t>;
  using OXAHandler = void (TolmDeviceEndpointImp::*)(const OXAEventPtr&);
  using TolmHandler = void (TolmDeviceEndpointImp::*)(const TolmEventPtr&);

  void CreateNetworkEngine();
  void StartEventHandlerThread();
  void StopEventHandlerThread();
  void CreateOXAEventHandlerMap();
  void CreateTolmEventHandlerMap();

  // Builds the indication of |status| and hands it to the application.
  void ReportStatus(const TolmDeviceStatus& status);
  void SendToApplication(const TolmEventPtr& event);

  // Table handlers.
  void OnEventDeviceInitialize(const OXAEventPtr& event);
  void OnEventDeviceStart(const OXAEventPtr& event);
  void OnEventStopNetworkEngineResp(const OXAEventPtr& event);
  void OnEventOtapAuthenticateResp(const OXAEventPtr& event);
  void OnEventLayerOneActiveConnectResp(const OXAEventPtr& event);
  void OnEventEapAuthenticateResp(const OXAEventPtr& event);
  void OnEventLayerTwoActiveConnectResp(const OXAEventPtr& event);
  void StartProvisionTimer();
  void HandleDeviceResumeReq(const TolmEventPtr& event);
  void OnEventLayerOneResumeConnectResp(const OXAEventPtr& event);
  void OnEventLayerTwoResumeConnectResp(const OXAEventPtr& event);
  void StartResumeTimer();
  // Event 521 to the policy handler: the EAP service is the first
  // layer-two target; the open main database goes along on resume only.
  void StartSynchronizePolicy(bool resume);
  void OnEventDevicePolicyDownloaded(const OXAEventPtr& event);
  void HandleSetUserCredentialResp(const TolmEventPtr& event);
  void OnEventDevicePolicySaved(const OXAEventPtr& event);
  void ClearCachedData();
  void HandleDeviceDelegationReq(const TolmEventPtr& event);
  void SendDeviceResumeResp(int32_t code, const char* text);
  // The activation's failure answer to the application.
  void SendDeviceProvisionError(int32_t code);
  // The start's branch for a device that is not provisioned.
  void StartActivation();
  void HandleDeviceProvisionReq(const TolmEventPtr& event);

  // Handled in any state.
  void OnEventDeviceStop(const OXAEventPtr& event);
  void OnEventStatusIndication(const OXAEventPtr& event);
  void OnEventResumeTimeout(const OXAEventPtr& event);
  void OnEventProvisionTimeout(const OXAEventPtr& event);
  void OnEventDeviceDelegationResp(const OXAEventPtr& event);

  void ResetPolicyHandler();
  // Installs |next| (null only at destruction) and detaches the old one.
  void SwapPolicyHandler(std::shared_ptr<DevicePolicyHandler> next);
  void CreateAndSendStopNetworkEngineReq();
  void HandleDBIOError();
  void HandleNetworkEngineError(int32_t error_code);

  mutable std::mutex status_lock_;
  TolmDeviceStatus status_;  // guarded by status_lock_
  std::atomic<uint32_t> host_id_{0};
  mutable std::mutex l2_lock_;
  std::shared_ptr<const std::vector<L2TargetHost>> l2_targets_;  // guarded by l2_lock_
  std::unique_ptr<base::Thread> own_thread_;
  std::shared_ptr<NetworkEngine> network_engine_;
  std::shared_ptr<TolmEventDeviceProvisionReq> cached_provision_req_;
  std::shared_ptr<OXAEventOtapAuthenticateResp> cached_otap_resp_;
  std::shared_ptr<OXAEventEapAuthenticateResp> cached_eap_resp_;
  std::unique_ptr<DeviceStorage> storage_;
  HostInfo host_info_;  // loaded at resume
  std::shared_ptr<DeviceProvisionHandler> provision_handler_;
  mutable std::mutex policy_lock_;
  std::shared_ptr<DevicePolicyHandler> policy_handler_;  // guarded by policy_lock_
  std::shared_ptr<KorvaneSTUNClientFactory> stun_factory_;
  std::map<Key, OXAHandler> oxa_handlers_;
  std::map<Key, TolmHandler> tolm_handlers_;
  int32_t stop_value_ = 0;
  mutable std::mutex gateway_lock_;
  std::vector<std::string> gateway_addr_list_;  // guarded by gateway_lock_
  std::atomic<int32_t> session_id_{0};
};

// The default device endpoint's host id and layer-two targets, for
// components that bind to the device's identity (any thread). False when
// there is no device endpoint under the default host id, and, when |targets|
// is wanted, when its target list is empty. Either output may be null.
bool get_default_tolm_device_info(uint32_t* host_id, std::vector<L2TargetHost>* targets);

}  // namespace oxa

#endif  // DEVICE_TOLM_DEVICE_ENDPOINT_IMP_H_
