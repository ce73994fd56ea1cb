// The device endpoint's exchanges that are not QUIC connections, on module 5
// ("oxad_prov_thread"): the HTTPS provisioning request (OTAP), the
// preparation of the EAP request for the network engine and the return of
// its answer, and the delegation exchange over a Tolm stream socket. The
// owner talks to it only with OXA events.
#ifndef DEVICE_PROVISION_DEVICE_PROVISION_HANDLER_H_
#define DEVICE_PROVISION_DEVICE_PROVISION_HANDLER_H_

#include <functional>
#include <memory>
#include <string>

#include "device/provision/provision_messages.h"
#include "engine/module_logger.h"
#include "engine/oxa_event_handler.h"

namespace oxa {

class TolmEndpointConfig;
class OXAEventOtapAuthenticateResp;

class DeviceProvisionHandler : public OXAEventHandlerBase {
 public:
  // Where the EAP request goes; asked on every request (the engine is the
  // owner's).
  using EngineLookup = std::function<OXAEventHandlerBase*()>;

  // |owner| receives every answer and outlives the handler; |config| is the
  // owner's store. |loop| defaults to module 5's.
  DeviceProvisionHandler(OXAEventHandlerBase* owner, std::shared_ptr<TolmEndpointConfig> config,
                         EngineLookup network_engine,
                         std::shared_ptr<base::SingleThreadTaskRunner> loop = nullptr);
  // Detaches from the loop first: nothing queued runs afterwards.
  ~DeviceProvisionHandler() override;

  std::string GetName() const override { return "DeviceProvisionHandler"; }
  void processOXAEvent(const OXAEventPtr& event) override;

  // The answer event of an OTAP exchange (see ParseOtapAnswer).
  static std::shared_ptr<OXAEventOtapAuthenticateResp> CreateOtapAuthenticateResp(
      int32_t transport_result, const std::string& text);

 private:
  void HandleOtapAuthenticateReq(const OXAEventPtr& event);
  void HandleEapAuthenticateReq(const OXAEventPtr& event);
  void OnEventEapAuthenticateResp(const OXAEventPtr& event);
  void HandleDeviceDelegationReq(const OXAEventPtr& event);
  void CreateAndSendDelegationResp(const std::string& answer);
  void CreateAndSendDelegationError(int32_t code);

  OXAEventHandlerBase* const owner_;
  std::shared_ptr<TolmEndpointConfig> config_;
  EngineLookup network_engine_;
};

}  // namespace oxa

#endif  // DEVICE_PROVISION_DEVICE_PROVISION_HANDLER_H_
