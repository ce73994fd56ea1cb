// The device's network engine as the device endpoint sees it: a module
// object with Initialize, and an OXA receiver on module 5 that answers the
// endpoint's requests with OXA events.
//
// The endpoint gets its engine from the one installed factory: the shipped
// library's application installs the transport's QuicClientSystem at
// InitEngine; tests install scripted engines. With no factory there is no
// engine, which the endpoint treats as a broken assembly.
#ifndef DEVICE_NETWORK_ENGINE_H_
#define DEVICE_NETWORK_ENGINE_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/db/tolm_application_type.h"
#include "engine/module_thread_manager.h"
#include "engine/oxa_event_handler.h"

namespace oxa {

class PolicyRule;
class PolicyRuleChangeObserver;
class DatabaseServiceIf;
class TolmDeviceEndpointImp;

// What a network engine asks of its device endpoint; tests give it a
// recording double.
class NetworkEngineHost {
 public:
  virtual ~NetworkEngineHost() = default;
  // The receiver of every answer and status indication.
  virtual OXAEventHandlerBase* EventTarget() = 0;
  // The receiver of the EAP answer; null when the endpoint has none.
  virtual OXAEventHandlerBase* ProvisionHandler() = 0;
  // The endpoint configuration item |name|; false when it is not set.
  virtual bool GetConfig(const std::string& name, std::string* value) = 0;
  // The endpoint's policy rules; a host without policies has no rule and
  // keeps no observer.
  virtual std::shared_ptr<const PolicyRule> SearchPolicyRuleByName(const std::string& /*name*/) {
    return nullptr;
  }
  virtual void RegisterPolicyRuleChangeObserver(const std::string& /*name*/,
                                                PolicyRuleChangeObserver* /*observer*/) {}
  virtual void UnRegisterPolicyRuleChangeObserver(const std::string& /*name*/,
                                                  PolicyRuleChangeObserver* /*observer*/) {}
  // The endpoint's sub-process databases, in list order (none by default).
  virtual std::vector<std::shared_ptr<DatabaseServiceIf>> SubProcessDatabases() { return {}; }
};

// The host over a real endpoint, which owns the engine and outlives it.
std::unique_ptr<NetworkEngineHost> MakeEndpointHost(TolmDeviceEndpointImp* endpoint);

class NetworkEngine : public OXAEventHandlerBase, public ModuleInterface {
 public:
  // The engine answers |endpoint|, which owns it and outlives it.
  explicit NetworkEngine(TolmDeviceEndpointImp* endpoint);
  // Detaches from module 5 first, so no queued request runs afterwards.
  ~NetworkEngine() override;

  TolmDeviceEndpointImp* endpoint() const { return endpoint_; }

  std::string GetName() const override { return "NetWorkEngine"; }
  // Nothing starts a network engine.
  void Start() override;

 private:
  TolmDeviceEndpointImp* const endpoint_;
};

using NetworkEngineFactory =
    std::function<std::shared_ptr<NetworkEngine>(TolmDeviceEndpointImp*, TolmApplicationType)>;

// Replaces the factory; an empty one leaves none.
void SetNetworkEngineFactory(NetworkEngineFactory factory);
// Installs |factory| unless one is installed already (a test's scripted
// engine stays in place when the application starts).
void SetDefaultNetworkEngineFactory(NetworkEngineFactory factory);
// Null when no factory is installed.
std::shared_ptr<NetworkEngine> CreateNetworkEngine(TolmDeviceEndpointImp* endpoint,
                                                   TolmApplicationType type);

}  // namespace oxa

#endif  // DEVICE_NETWORK_ENGINE_H_
