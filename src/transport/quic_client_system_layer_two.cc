// The device engine's layer-two path: the endpoint's layer-two activation
// and resume requests, their results, and the policy observer that layer two
// brings up.
#include "transport/quic_client_system.h"

#include "base/logging.h"
#include "device/policy/policy_rule.h"
#include "engine/oxa_event.h"
#include "engine/registered_parameters.h"
#include "transport/tolm_socket_manager_if.h"
#include "transport/transport_makers.h"

namespace net {

void QuicClientSystem::HandleLayerTwoConnectReq(const oxa::OXAEventLayerTwoConnectReq& request,
                                                bool resume) {
  const int32_t host_id = static_cast<int32_t>(request.host_id);
  const int32_t target = static_cast<int32_t>(request.appserver_id);
  // Recorded before the first check, because SendLayerTwoAnswer picks the response type from it;
  // set later, the refusal of a long key would find no pending request and send nothing.
  oxa_L2_last_evt_type_ = resume ? oxa::LayerTwoResumeConnectReq : oxa::LayerTwoActiveConnectReq;
  // The longest accepted key has kL2KeySize - 1 characters; one of exactly kL2KeySize is refused.
  // The log names the length only, never the key.
  if (request.host_key.size() >= kL2KeySize) {
    LOG(ERROR) << "QuicClientSystem::HandleLayerTwoConnectReq host key of "
               << request.host_key.size() << " characters refused, hostID=" << host_id;
    SendLayerTwoAnswer(-1);
    return;
  }
  L2ConnectionParam param;
  param.host_id = host_id;
  param.target_host_id = target;
  param.key = request.host_key;
  oxa::channel::global_interface().PrintfFromTo(
      __FILE__, __LINE__, "DeviceProvisionHandler", "LayerTwoEngine",
      resume ? "HandleLayerTwoResumeConnectReq ,hostID=%d ,target host=%d"
             : "HandleLayerTwoActiveConnectReq ,hostID=%d ,target host=%d",
      host_id, target);
  StartL2Connect(host_id, param);
}

// Each failure here is answered at once with -1. When the connect has been started nothing is
// answered yet: the result arrives later through L2ConnectionEvtNotify.
void QuicClientSystem::StartL2Connect(int32_t host_id, const L2ConnectionParam& param) {
  const int32_t ue_id = ue_id_.load();
  // The test for 0 is needed on its own: a request for host 0 would equal an unset ue_id_ and pass
  // the comparison.
  if (ue_id == 0 || host_id != ue_id) {
    // Layer two follows layer one of the same host.
    LOG(ERROR) << "QuicClientSystem::StartL2Connect hostID=" << host_id
               << " without its layer one (ue id " << ue_id << ")";
    SendLayerTwoAnswer(-1);
    return;
  }
  // Only a connected record refuses the request; no record, or one in another state, lets it go
  // on.
  if (std::optional<ClientL2Infor> record = layer_two_.GetClientL2InforByUeId(ue_id);
      record && record->state == ClientL2Infor::kConnected) {
    LOG(WARNING) << "RylClientLayerTwoEngine::connectL2SocketLayer ,ueId " << ue_id
                 << " warning ,it has been connectioned";
    SendLayerTwoAnswer(-1);
    return;
  }
  // Kept beyond this call because UeLayer2ConnectionResultNotify reads the host id from it when
  // the result comes in.
  l2_param_ = param;
  // Here 0 means failure, whereas StartUeClientL2Connect below returns 0 for success.
  if (layer_two_.createLayerTwoEndPoint(
          host_id, MakeConnectionId(static_cast<uint32_t>(host_id),
                                    static_cast<uint32_t>(param.target_host_id)),
          host_id, param.target_host_id) == 0) {
    LOG(ERROR) << "QuicClientSystem::StartL2Connect layer-two endpoint not created, hostID="
               << host_id;
    SendLayerTwoAnswer(-1);
    return;
  }
  // The callback and context go into a copy, so the stored parameters stay as the request gave
  // them. The static callback finds its system again through the context.
  L2ConnectionParam copy = l2_param_;
  copy.callback = &QuicClientSystem::L2ConnectionEvtNotify;
  copy.context = this;
  if (layer_two_.StartUeClientL2Connect(ue_id, copy) != 0) {
    LOG(ERROR) << "QuicClientSystem::StartL2Connect connect refused, hostID=" << host_id;
    SendLayerTwoAnswer(-1);
  }
}

void QuicClientSystem::L2ConnectionEvtNotify(int32_t ue_id, int32_t /*layer_mark*/, bool success,
                                             int32_t error, void* context) {
  auto* system = static_cast<QuicClientSystem*>(context);
  LOG(INFO) << "L2ConnectionEvtNotify: ue_id=" << ue_id << ", success=" << success;
  // Must come before the CHECK: after a stop the id is 0, and a late result for host 7 would fail
  // the comparison and end the process.
  if (system->GetUeId() == 0) {
    // A result queued before the stop answer ran.
    LOG(INFO) << "L2ConnectionEvtNotify after the stop, ue_id=" << ue_id << ", not answered";
    return;
  }
  CHECK(ue_id == system->GetUeId()) << "ue_id == pQuicClientSystem->GetUeId()";
  system->UeLayer2ConnectionResultNotify(ue_id, success, error);
}

void QuicClientSystem::UeLayer2ConnectionResultNotify(int32_t ue_id, bool success, int32_t error) {
  oxa::channel::global_interface().PrintfFromTo(
      __FILE__, __LINE__, "QuicProtocol", "LayerTwoEngine",
      "UeLayer2ConnectionResultNotify,ue_id=%d,success=%d, oxa_L2_last_evt_type_=%d", ue_id,
      success ? 1 : 0, oxa_L2_last_evt_type_);
  if (success) {
    // Before the answer, so that an application reacting to it can bind.
    const TransportMakers& makers = GetTransportMakers();
    // The maker itself may be unset, so it is tested before it is called; no maker and a null
    // agent are handled alike, and the answer still goes out.
    TolmSocketAgentIf* agent = makers.socket_agent ? makers.socket_agent() : nullptr;
    if (agent != nullptr) {
      // This host id equals |ue_id|: StartL2Connect lets no request through whose host differs
      // from the layer-one id.
      agent->SocketManagerRegister(l2_param_.host_id, shared_socket_manager());
    } else {
      LogNotBuilt("socket agent", "QuicClientSystem::UeLayer2ConnectionResultNotify");
    }
  }
  // Success is answered with 0 whatever |error| holds. A failure with error 7 is answered with 7,
  // one with error 0 with kCauseDefaultFailure.
  int32_t code = 0;
  if (!success) {
    code = error;
    if (code == 0) {
      // A failure with code 0 would read as a success.
      LOG(ERROR) << "UeLayer2ConnectionResultNotify failure without an error code, answered "
                 << kCauseDefaultFailure;
      code = kCauseDefaultFailure;
    }
  }
  SendLayerTwoAnswer(code);
}

void QuicClientSystem::SendLayerTwoAnswer(int32_t error) {
  // The pending type selects the response class and also guards against double answers: it is
  // cleared after sending, so a second result for the same request finds 0 and sends nothing.
  const int32_t pending = oxa_L2_last_evt_type_;
  if (pending == oxa::LayerTwoActiveConnectReq) {
    SendToEndpoint(std::make_shared<oxa::OXAEventLayerTwoActiveConnectResp>(error));
  } else if (pending == oxa::LayerTwoResumeConnectReq) {
    SendToEndpoint(std::make_shared<oxa::OXAEventLayerTwoResumeConnectResp>(error));
  } else {
    return;
  }
  oxa_L2_last_evt_type_ = 0;
}

// --- The connection-count policy observer ---

void QuicClientSystem::RegisterPolicyObserver() {
  std::lock_guard<std::mutex> lock(host_lock_);
  // The host is gone after ReleaseHost, and with it the way to the policy store.
  if (host_ == nullptr) return;
  // Removing first keeps a repeated layer-two IF_UP from registering this observer twice.
  host_->UnRegisterPolicyRuleChangeObserver(oxa::kTcpMaxConnectPolicyName, this);
  host_->RegisterPolicyRuleChangeObserver(oxa::kTcpMaxConnectPolicyName, this);
}

void QuicClientSystem::UnregisterPolicyObserver() {
  std::lock_guard<std::mutex> lock(host_lock_);
  if (host_ != nullptr) host_->UnRegisterPolicyRuleChangeObserver(oxa::kTcpMaxConnectPolicyName, this);
}

}  // namespace net
