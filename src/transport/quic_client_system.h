// QuicClientSystem: the device's network engine. It is the client work
// mode's socket system and the network-engine module that receives the
// device endpoint's requests on module loop 5: layer-one activation and
// resume become a gateway pool, a local address and a connection started by
// the layer-one engine; a stop tears layer two, then layer one down and is
// answered. Results, engine events and control indications come back as OXA
// events to the endpoint.
//
// Two roads: request -> module loop 5 -> layer-one engine -> client
// endpoint -> connection loop; observer slot -> engine loop (module loop 5)
// -> answer. Every task posted across threads holds the system by weak
// reference: the endpoint releases the engine on every restart while the
// loops keep running.
#ifndef TRANSPORT_QUIC_CLIENT_SYSTEM_H_
#define TRANSPORT_QUIC_CLIENT_SYSTEM_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/network_engine.h"
#include "device/policy/policy_rule_change_observer.h"
#include "device/radio_manager.h"
#include "quic/core/ip_endpoint.h"
#include "transport/connection_params.h"
#include "transport/layer_two_authentication.h"
#include "transport/ryl_client_layer_one_engine.h"
#include "transport/ryl_client_layer_two_engine.h"
#include "transport/ryl_quic_socket_system.h"

namespace oxa {
class DatabaseServiceIf;
class OXAEventLayerOneConnectReq;
class OXAEventLayerTwoConnectReq;
class SyncWaiter;
}  // namespace oxa

namespace net {

class QuicClientSystem : public RylQuicSocketSystem,
                         public oxa::NetworkEngine,
                         public oxa::NetworkChangeObserver,
                         public oxa::PolicyRuleChangeObserver {
 public:
  // Made by make_shared only (posted work holds it by weak reference).
  // |loop| receives the requests: module loop 5 in the device.
  QuicClientSystem(std::unique_ptr<oxa::NetworkEngineHost> host, int32_t application_type,
                   std::shared_ptr<base::SingleThreadTaskRunner> loop);
  // Detaches from the loop before any member goes; never waits on a loop
  // other than the request loop's running task.
  ~QuicClientSystem() override;

  // The endpoint's device initialisation: the socket system in the client
  // mode, and the layer-one engine as its engine's observer.
  void Initialize() override;
  // Never called.
  void Start() override;
  void processOXAEvent(const oxa::OXAEventPtr& event) override;
  void CoordinateEngineEvent(int32_t layer, int32_t kind, int32_t code, void* data) override;

  // Control indications for the device, on the layer-one connection's loop;
  // the payload is read during the call only.
  void HandleCtrlIndication(int32_t type, int32_t target, int32_t sender, const char* payload,
                            int32_t length);

  // NetworkChangeObserver, on the notifier's thread.
  void OnNetworkChanged(std::shared_ptr<oxa::NetworkChangeInfo> info) override;
  void OnScreenStateChanged(int32_t state) override;
  // PolicyRuleChangeObserver: called under the policy store's lock, so the
  // work always moves to the layer-one engine's loop.
  void OnPolicyRuleChange(std::string policy_name) override;
  void SetLayerOneMtu(int32_t mtu);
  // Moves layer one onto |local| on the layer-one engine's loop.
  void OnEventIpSwitch(const IPEndPoint& local);
  // The by-pass switch, on the layer-one engine's loop.
  void HandleUeClientEvt(int32_t type, bool on);
  // The by-pass switch (1 on, anything else off) from the export's thread:
  // returns once it ran on the layer-one engine's loop, or was dropped with
  // the engine. Before layer one only 0 and 1 set the parameter.
  void SwitchByPass(uint8_t flag);

  // From here on nothing is sent to the endpoint and its configuration is
  // not read (it is going away).
  void ReleaseHost();

  int32_t GetUeId() const { return ue_id_.load(); }
  RylClientLayerOneEngine* layer_one_engine() { return &layer_one_; }
  RylClientLayerTwoEngine* layer_two_engine() { return &layer_two_; }
  // Module loop 5 only.
  const std::vector<IPEndPoint>& remote_fgw_pool() const { return remote_fgw_pool_; }

 private:
  void HandleLayerOneConnectReq(const oxa::OXAEventLayerOneConnectReq& request, bool resume);
  void SetL1ConnectionParam(int32_t ue_id, const IPEndPoint& local, const L1ConnectionParam& param);
  bool ActiveL1Connect(int32_t ue_id);
  static void LayerOneResult(int32_t ue_id, int32_t layer_mark, bool success, int32_t error,
                             void* context);
  void UeLayer1ConnectionResultNotify(int32_t ue_id, bool success, int32_t error);
  void SendLayerOneAnswer(int32_t request_type, int32_t error);
  void HandleLayerTwoConnectReq(const oxa::OXAEventLayerTwoConnectReq& request, bool resume);
  // Answers the pending layer-two request with |error| on failure.
  void StartL2Connect(int32_t host_id, const L2ConnectionParam& param);
  static void L2ConnectionEvtNotify(int32_t ue_id, int32_t layer_mark, bool success, int32_t error,
                                    void* context);
  void UeLayer2ConnectionResultNotify(int32_t ue_id, bool success, int32_t error);
  // Answers the pending layer-two request, if any, and clears it.
  void SendLayerTwoAnswer(int32_t error);
  void HandleStopNetworkEngineReq(int32_t host_id);
  void RegisterPolicyObserver();
  void UnregisterPolicyObserver();
  void ApplyPolicyRule(const std::string& name);
  void CreateAndSendNetworkEngineStopResp();
  void SendStatusIndication(int32_t kind, const std::string& text);
  // To the endpoint (or its provisioning handler), unless it was released.
  void SendToEndpoint(const oxa::OXAEventPtr& event, bool to_provisioning = false);
  // Posts to the layer-one engine's loop (the caller's when it has none).
  void PostToLayerOneLoop(std::function<void()> task);
  LayerTwoAuthentication::Hooks AuthenticationHooks();

  std::mutex host_lock_;
  std::unique_ptr<oxa::NetworkEngineHost> host_;  // under host_lock_
  const int32_t application_type_;

  // Module loop 5 only.
  IPEndPoint remote_fgw_addr_;
  std::vector<IPEndPoint> remote_fgw_pool_;
  oxa::DatabaseServiceIf* db_ = nullptr;
  std::atomic<int32_t> oxa_L1_last_evt_type_{0};
  int32_t oxa_L2_last_evt_type_ = 0;
  // Handed to the layer-one UDP reset of an IP switch; nothing sets it.
  const bool ip_change_reset_protocol_flg_ = false;
  L2ConnectionParam l2_param_;
  std::shared_ptr<UeCtrlIndicationHandler> ctrl_ind_handler_;

  // Read on connection loops, written on module loop 5 and, at the stop
  // answer, on a connection loop.
  std::atomic<int32_t> ue_id_{0};
  // Module loop 5 reads these; the network-change path writes them.
  std::mutex param_lock_;
  IPEndPoint self_L1_addr_;
  int32_t layer_one_mtu_ = 0;
  L1ConnectionParam l1_param_;

  RylClientLayerTwoEngine layer_two_;
  RylClientLayerOneEngine layer_one_;
  LayerTwoAuthentication authentication_;
};

// The factory the shipped library installs: a QuicClientSystem on module
// loop 5 answering |endpoint|. Only the device application type has one.
std::shared_ptr<oxa::NetworkEngine> MakeQuicClientSystem(oxa::TolmDeviceEndpointImp* endpoint,
                                                        oxa::TolmApplicationType type);
// The endpoint's reference to |system|: dropping it releases the host first.
std::shared_ptr<oxa::NetworkEngine> EndpointHandle(std::shared_ptr<QuicClientSystem> system);

// The value of ue_client_send_request: a number carried along, then the
// by-pass switch (1 on, 0 off).
struct UeClientRequestValue {
  int32_t value = 0;
  uint8_t on = 0;
};
// Request type 1: the layer-one by-pass switch.
inline constexpr int32_t L1_BYPASS_START_STOP = 1;
// The host's by-pass switch, on a thread of its own (never the layer-one
// engine's loop, where it runs the switch inline).
void ue_client_send_request(int32_t type, UeClientRequestValue value);
// The VPN tunnel's address changed: a network change of type 2, MTU 0.
void IosSendIpChangeEvt(const std::string& address);

}  // namespace net

#endif  // TRANSPORT_QUIC_CLIENT_SYSTEM_H_
