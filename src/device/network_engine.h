// The device's network engine as the device endpoint sees it: a module
// object with Initialize, and an OXA receiver on module 5 that answers the
// endpoint's requests with OXA events.
//
// The engine itself (the QUIC client socket system) is not part of this
// build. The endpoint gets its engine from the installed factory; by default
// that builds InterimNetworkEngine, which refuses every request with the
// failure answer and logs "network engine not available". Tests install a
// scripted engine through SetNetworkEngineFactory.
#ifndef DEVICE_NETWORK_ENGINE_H_
#define DEVICE_NETWORK_ENGINE_H_

#include <functional>
#include <memory>
#include <string>

#include "device/db/tolm_application_type.h"
#include "engine/module_thread_manager.h"
#include "engine/oxa_event_handler.h"

namespace oxa {

class TolmDeviceEndpointImp;

class NetworkEngine : public OXAEventHandlerBase, public ModuleInterface {
 public:
  // The engine answers |endpoint|, which owns it and outlives it.
  explicit NetworkEngine(TolmDeviceEndpointImp* endpoint);
  // Detaches from module 5 first, so no queued request runs afterwards.
  ~NetworkEngine() override;

  TolmDeviceEndpointImp* endpoint() const { return endpoint_; }

 private:
  TolmDeviceEndpointImp* const endpoint_;
};

using NetworkEngineFactory =
    std::function<std::shared_ptr<NetworkEngine>(TolmDeviceEndpointImp*, TolmApplicationType)>;

// Replaces the factory; an empty one restores the interim engine.
void SetNetworkEngineFactory(NetworkEngineFactory factory);
std::shared_ptr<NetworkEngine> CreateNetworkEngine(TolmDeviceEndpointImp* endpoint,
                                                   TolmApplicationType type);

// Stands in for the network engine until the socket system exists. It
// fails every request honestly: each connect request (259, 515, 263, 519)
// gets its answer with error code -1 and each EAP request (261) one 262 with
// -1 to the endpoint's provisioning handler, each with one log line naming
// the missing engine; a stop (2305) is answered at once with 2306, as no
// layer is ever up. It never answers 10008, which would mark the host
// prohibited and wipe its data.
class InterimNetworkEngine : public NetworkEngine {
 public:
  // Answers |endpoint| on module 5's loop; EAP answers go to its
  // provisioning handler.
  explicit InterimNetworkEngine(TolmDeviceEndpointImp* endpoint);
  // Answers |owner| on |loop|; EAP answers go to what |eap_receiver| gives
  // (|owner| when that is null).
  InterimNetworkEngine(OXAEventHandlerBase* owner,
                       std::function<OXAEventHandlerBase*()> eap_receiver,
                       std::shared_ptr<base::SingleThreadTaskRunner> loop);

  std::string GetName() const override { return "NetWorkEngine"; }
  void Initialize() override;
  void processOXAEvent(const OXAEventPtr& event) override;

 private:
  OXAEventHandlerBase* const owner_;
  const std::function<OXAEventHandlerBase*()> eap_receiver_;
};

}  // namespace oxa

#endif  // DEVICE_NETWORK_ENGINE_H_
