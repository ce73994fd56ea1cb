/*
 * Joins a device endpoint to the network engine that an installed factory builds. One process-wide
 * factory slot, guarded by a mutex, is filled by the two setters and read on creation.
 * EndpointHost serves the other direction: it answers an engine's questions by asking the endpoint
 * anew on each call, and keeps only the endpoint pointer.
 */
#include "device/network_engine.h"

#include <mutex>

#include "base/logging.h"
#include "device/policy/device_policy_handler.h"
#include "device/db/database_service.h"
#include "device/tolm_device_endpoint_imp.h"
#include "engine/tolm_endpoint_config.h"

namespace oxa {

NetworkEngine::NetworkEngine(TolmDeviceEndpointImp* endpoint) : endpoint_(endpoint) {}

NetworkEngine::~NetworkEngine() { DetachFromLoop(); }

void NetworkEngine::Start() { CHECK(false) << "unimplemented method"; }

namespace {

class EndpointHost : public NetworkEngineHost {
 public:
  explicit EndpointHost(TolmDeviceEndpointImp* endpoint) : endpoint_(endpoint) {}
  OXAEventHandlerBase* EventTarget() override { return endpoint_; }
  OXAEventHandlerBase* ProvisionHandler() override { return endpoint_->GetDeviceProvisionHandler(); }
  bool GetConfig(const std::string& name, std::string* value) override {
    std::shared_ptr<TolmEndpointConfig> config = endpoint_->GetTolmEndpointConfig();
    // |value| is written only when the item exists, so a caller's preset default survives a false
    // return.
    if (config == nullptr || !config->HasConfig(name)) return false;
    *value = config->GetString(name, false, "");
    return true;
  }
  // The endpoint drops its policy handler first when it goes, while the
  // engine may still ask.
  std::shared_ptr<const PolicyRule> SearchPolicyRuleByName(const std::string& name) override {
    // The local shared pointer keeps the handler alive for the whole call, even if the endpoint
    // lets go of it meanwhile.
    std::shared_ptr<DevicePolicyHandler> handler = endpoint_->GetPolicyHandler();
    return handler != nullptr ? handler->SearchPolicyRuleByName(name) : nullptr;
  }
  void RegisterPolicyRuleChangeObserver(const std::string& name,
                                        PolicyRuleChangeObserver* observer) override {
    if (std::shared_ptr<DevicePolicyHandler> handler = endpoint_->GetPolicyHandler()) {
      handler->RegisterPolicyRuleChangeObserver(name, observer);
    }
  }
  void UnRegisterPolicyRuleChangeObserver(const std::string& name,
                                          PolicyRuleChangeObserver* observer) override {
    if (std::shared_ptr<DevicePolicyHandler> handler = endpoint_->GetPolicyHandler()) {
      handler->UnRegisterPolicyRuleChangeObserver(name, observer);
    }
  }
  std::vector<std::shared_ptr<DatabaseServiceIf>> SubProcessDatabases() override {
    std::vector<std::shared_ptr<DatabaseServiceIf>> list;
    // The caller gets a list of its own that shares ownership of the databases, so later changes
    // to the endpoint's list do not affect it.
    for (auto& db : endpoint_->GetSubProcessDBList()) list.push_back(db);
    return list;
  }

 private:
  TolmDeviceEndpointImp* const endpoint_;
};

std::mutex& FactoryLock() {
  // Created on first use and never freed, so it remains usable while other static objects are
  // destroyed at exit.
  static auto* lock = new std::mutex;
  return *lock;
}
NetworkEngineFactory& Factory() {
  static auto* factory = new NetworkEngineFactory;
  return *factory;
}

}  // namespace

std::unique_ptr<NetworkEngineHost> MakeEndpointHost(TolmDeviceEndpointImp* endpoint) {
  return std::make_unique<EndpointHost>(endpoint);
}

void SetNetworkEngineFactory(NetworkEngineFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryLock());
  Factory() = std::move(factory);
}

void SetDefaultNetworkEngineFactory(NetworkEngineFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryLock());
  // Test and store happen under one lock, so of two concurrent callers only the first installs its
  // factory.
  if (!Factory()) Factory() = std::move(factory);
}

std::shared_ptr<NetworkEngine> CreateNetworkEngine(TolmDeviceEndpointImp* endpoint,
                                                   TolmApplicationType type) {
  NetworkEngineFactory factory;
  {
    std::lock_guard<std::mutex> lock(FactoryLock());
    // The factory is copied and then run without the lock. It may take long, or call a setter
    // itself, which would deadlock on this non-recursive mutex.
    factory = Factory();
  }
  if (!factory) return nullptr;
  return factory(endpoint, type);
}

}  // namespace oxa
