// Endpoints: the objects that stand for one host identity inside the engine
// (the device; application servers in gateway builds), the process-wide
// registry from host id to endpoint, and the default host id.
#ifndef DEVICE_TOLM_ENDPOINT_H_
#define DEVICE_TOLM_ENDPOINT_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/db/host_info.h"
#include "device/db/tolm_application_type.h"
#include "device/device_status.h"
#include "device/tolm_event.h"
#include "engine/tolm_endpoint_config.h"

namespace oxa {

class PolicyRule;

class TolmEndpoint : public TolmEventHandlerBase {
 public:
  // |application| receives the endpoint's events and outlives it.
  TolmEndpoint(TolmEventHandler* application, TolmApplicationType type,
               std::shared_ptr<TolmEndpointConfig> config);
  ~TolmEndpoint() override;

  virtual uint32_t GetHostID() const = 0;
  virtual void Initialize() = 0;
  virtual void Start() = 0;
  virtual void Stop(int32_t value) = 0;

  TolmApplicationType GetAppType() const { return app_type_; }
  std::shared_ptr<TolmEndpointConfig> GetTolmEndpointConfig() const { return config_; }
  TolmEventHandler* application() const { return application_; }

 private:
  TolmEventHandler* const application_;
  const TolmApplicationType app_type_;
  std::shared_ptr<TolmEndpointConfig> config_;
};

// The abstract device endpoint.
class TolmDeviceEndpoint : public TolmEndpoint {
 public:
  TolmDeviceEndpoint(TolmEventHandler* application, std::shared_ptr<TolmEndpointConfig> config)
      : TolmEndpoint(application, TolmApplicationType::Device, std::move(config)) {}

  virtual std::shared_ptr<const PolicyRule> SearchPolicyRuleByName(const std::string& name) = 0;
  virtual bool ReplaceDatabaseKey(const std::string& new_key) = 0;
  virtual void Reserved1() = 0;
  virtual void Reserved2() = 0;
  virtual TolmDeviceStatus GetStatus() const = 0;
  virtual std::vector<std::string> GetGatewayAddrList() const = 0;
  virtual bool ClearBootstrapDB() = 0;
};

class TolmEndpointContainer {
 public:
  // Created on first use exactly once; never destroyed.
  static TolmEndpointContainer* GetInstance();

  // False (the old entry kept) when |host_id| is taken.
  bool RegisterEndpoint(uint32_t host_id, TolmEndpoint* endpoint);
  void UnregisterEndpoint(uint32_t host_id);
  // Not kept alive by the container: use only the calls that are safe from
  // any thread (GetHostID, GetAppType, handing over events).
  TolmEndpoint* GetEndpoint(uint32_t host_id);

 private:
  TolmEndpointContainer() = default;
  static void Initialize();

  std::mutex lock_;
  std::map<uint32_t, TolmEndpoint*> endpoints_;  // guarded by lock_
};

// The device's host id once known; 0 when none.
uint32_t get_default_host_id();
void set_default_host_id(uint32_t host_id);
// Sets the default to |host_id| only while it is 0.
void set_default_host_id_if_unset(uint32_t host_id);
// Clears the default only while it equals |host_id|.
void clear_default_host_id_if(uint32_t host_id);

// The device endpoint of the default host id, or null: it must be a Device
// endpoint whose host id still equals the default.
TolmEndpoint* FindDefaultDeviceEndpoint();

}  // namespace oxa

#endif  // DEVICE_TOLM_ENDPOINT_H_
