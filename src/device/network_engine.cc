#include "device/network_engine.h"

#include <mutex>

#include "base/logging.h"
#include "device/tolm_device_endpoint_imp.h"

namespace oxa {

NetworkEngine::NetworkEngine(TolmDeviceEndpointImp* endpoint) : endpoint_(endpoint) {}

NetworkEngine::~NetworkEngine() { DetachFromLoop(); }

namespace {

std::mutex& FactoryLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
NetworkEngineFactory& Factory() {
  static auto* factory = new NetworkEngineFactory;
  return *factory;
}

}  // namespace

void SetNetworkEngineFactory(NetworkEngineFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryLock());
  Factory() = std::move(factory);
}

std::shared_ptr<NetworkEngine> CreateNetworkEngine(TolmDeviceEndpointImp* endpoint,
                                                   TolmApplicationType type) {
  NetworkEngineFactory factory;
  {
    std::lock_guard<std::mutex> lock(FactoryLock());
    factory = Factory();
  }
  if (factory) return factory(endpoint, type);
  return std::make_shared<InterimNetworkEngine>(endpoint);
}

InterimNetworkEngine::InterimNetworkEngine(TolmDeviceEndpointImp* endpoint)
    : NetworkEngine(endpoint),
      owner_(endpoint),
      eap_receiver_([endpoint]() -> OXAEventHandlerBase* {
        return endpoint->GetDeviceProvisionHandler();
      }) {
  set_event_task_runner(GetModuleTaskRunner(MODULE_OXAD_PROV));
}

InterimNetworkEngine::InterimNetworkEngine(OXAEventHandlerBase* owner,
                                           std::function<OXAEventHandlerBase*()> eap_receiver,
                                           std::shared_ptr<base::SingleThreadTaskRunner> loop)
    : NetworkEngine(nullptr), owner_(owner), eap_receiver_(std::move(eap_receiver)) {
  set_event_task_runner(std::move(loop));
}

void InterimNetworkEngine::Initialize() {
  LOG(ERROR) << "network engine not available: no client socket system in this build";
}

void InterimNetworkEngine::processOXAEvent(const OXAEventPtr& event) {
  OXAEventPtr answer;
  OXAEventHandlerBase* to = owner_;
  switch (event->GetEventType()) {
    case LayerOneActiveConnectReq:
      answer = std::make_shared<OXAEventLayerOneActiveConnectResp>(-1);
      break;
    case LayerOneResumeConnectReq:
      answer = std::make_shared<OXAEventLayerOneResumeConnectResp>(-1);
      break;
    case LayerTwoActiveConnectReq:
      answer = std::make_shared<OXAEventLayerTwoActiveConnectResp>(-1);
      break;
    case LayerTwoResumeConnectReq:
      answer = std::make_shared<OXAEventLayerTwoResumeConnectResp>(-1);
      break;
    case EapAuthenticateReq: {
      // The EAP answer goes back to the provisioning handler that sent the
      // request; it hands it on to the endpoint.
      answer = std::make_shared<OXAEventEapAuthenticateResp>(-1);
      OXAEventHandlerBase* handler = eap_receiver_ ? eap_receiver_() : nullptr;
      if (handler != nullptr) to = handler;
      break;
    }
    case StopNetworkEngineReq:
      // No layer is ever up, so the stop is complete at once.
      SendOXAEvent(owner_, std::make_shared<OXAEventStopNetworkEngineResp>(0));
      return;
    default:
      LOG(ERROR) << "network engine not available: " << event->GetEventTypeName() << " ignored";
      return;
  }
  LOG(ERROR) << "network engine not available: " << event->GetEventTypeName()
             << " refused with -1";
  SendOXAEvent(to, answer);
}

}  // namespace oxa
