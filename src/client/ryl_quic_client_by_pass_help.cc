/*
 * Runs the device's NAT-traversal dialogue as a state machine that its owner feeds with low-port
 * results and peer messages. Four detections run one after another, and their addresses and ports
 * go to the peer in a check request. A usable answer starts the local hole test and asks the peer
 * for its own; the peer's success then turns on direct sending and receiving. Input is acted on
 * only in the state that expects it, and a stop by the owner returns the machine to idle through
 * Reset.
 */
#include "client/ryl_quic_client_by_pass_help.h"

#include "base/logging.h"
#include "client/nat_hole_log.h"
#include "transport/layer_one_by_pass_low_port_if.h"

namespace net {

bool RylQuicClientByPassHelp::StatusIs(int32_t expected, const char* where) {
  if (status_ == expected) return true;
  NatHoleLog(std::string("RylQuicClientByPassHelp::") + where + " status=" +
             std::to_string(status_) + " status check error");
  return false;
}

// Sets the state only; the owner asks the low port for detection 0 right after this.
void RylQuicClientByPassHelp::StartNewNATHoleDetect() { status_ = kDetecting; }

void RylQuicClientByPassHelp::OnNATNewHoleDone(const LayerOneDirectConnectCfg& config) {
  CHECK(owner_->IsLayerTwo()) << "layer must be two";
  if (!StatusIs(kDetecting, "OnNATNewHoleDone")) return;
  // Results 0, 1 and 2 are stored and request detections 1, 2 and 3. The fourth result finds the
  // counter at 3 and falls through, which also keeps the index inside stored_.
  if (detections_ < 3) {
    stored_[detections_] = config;
    ++detections_;
    // Indexes 0 to 3 alternate between the two STUN servers.
    owner_->GetByPassLowPort()->StartLayerOneNATNewHole(owner_->GetByPassRequester(), detections_);
    return;
  }
  own_ = config;
  // Only the last detection's NAT type decides. The stop comes first, so the failure is reported
  // with the helper already idle.
  if (own_.nat_type == NatType_Unknown) {
    NatHoleLog("RylQuicClientByPassHelp::OnNATNewHoleDone nat can't by pass nat_type=" +
               std::to_string(own_.nat_type));
    owner_->StopLayerOneByPassMode(true);
    owner_->ReportByPassResult(false, 0);
    return;
  }
  MsgNATCheckReq request;
  request.transaction = transaction_;
  request.nat_type = static_cast<uint32_t>(own_.nat_type);
  request.real = own_.self_real_address;
  request.local = own_.self_local_address;
  // The arrays hold the ports of the three earlier detections; the fourth's travel inside the real
  // and local addresses above.
  for (int i = 0; i < 3; ++i) {
    request.real_ports[i] = stored_[i].self_real_address.port();
    request.local_ports[i] = stored_[i].self_local_address.port();
  }
  const std::string body = EncodeNatCheckReq(request);
  NatHoleLog("RylQuicClientByPassHelp::OnNATNewHoleDone send MSG_DEVICE_NAT_CHECK_REQ tran_id=" +
             std::to_string(transaction_));
  owner_->SendTransferMessage(kNatCheckReqType, body.data(), static_cast<int32_t>(body.size()));
  ++transaction_;
  status_ = kWaitNatCheckRsp;
}

void RylQuicClientByPassHelp::HandleNATCheckResponse(const char* body, size_t length) {
  MsgNATCheckRsp response;
  // A body that does not decode leaves the state as it was, so the helper goes on waiting for an
  // answer.
  if (!DecodeNatCheckRsp(body, length, rules_, &response)) return;
  if (!StatusIs(kWaitNatCheckRsp, "HandleNATCheckResponse")) return;
  if (response.success == 0) {
    NatHoleLog("RylQuicClientByPassHelp::HandleNATCheckResponse app server can't get bypass ,nat_type= " +
               std::to_string(response.nat_type));
    owner_->StopLayerOneByPassMode(false);
    return;
  }
  remote_.can_bypass = 1;
  remote_.nat_type = static_cast<int32_t>(response.nat_type);
  remote_.self_real_address = response.real;
  remote_.self_local_address = response.local;
  NatHoleLog("RylQuicClientByPassHelp::HandleNATCheckResponse NAT TYPE:" +
             std::to_string(remote_.nat_type) + " NAT SERVER IP:" + response.real.ToString() +
             " NAT SERVER LOCAL IP:" + response.local.ToString());
  // Only a target whose NAT maps endpoint-independently can be reached by
  // a probe to the address it reported.
  if (remote_.nat_type != NatType_DirectMapping &&
      remote_.nat_type != NatType_EndpointIndependentMapping) {
    owner_->StopLayerOneByPassMode(false);
    return;
  }
  // Ports are left out of the comparison: the same IP with ports 4000 and 5000 counts as equal,
  // and the peer's local address is reported. The hole test below gets both full configurations
  // either way.
  const bool same_public_ip =
      remote_.self_real_address.ToStringWithoutPort() == own_.self_real_address.ToStringWithoutPort();
  owner_->ReportByPassServerAddress(same_public_ip ? remote_.self_local_address.ToString()
                                                   : remote_.self_real_address.ToString());
  owner_->GetByPassLowPort()->StartNATHoleTest(owner_->GetByPassRequester(), kHoleTestDelayMs,
                                               kHoleTestSeconds, own_, remote_);
  const std::string message = EncodeNatHoleTestReq(MsgNATHoleTestReq{transaction_, kHoleTestSeconds});
  NatHoleLog("RylQuicClientByPassHelp::HandleNATCheckResponse start send MSG_DEVICE_NAT_HOLE_REQ");
  owner_->SendTransferMessage(kNatHoleTestReqType, message.data(),
                              static_cast<int32_t>(message.size()));
  ++transaction_;
  status_ = kWaitHoleTestRsp;
}

void RylQuicClientByPassHelp::HandleNATHoleResponse(const char* body, size_t length) {
  MsgNATHoleTestRsp response;
  if (!DecodeNatHoleTestRsp(body, length, &response)) return;
  if (!StatusIs(kWaitHoleTestRsp, "HandleNATHoleResponse")) return;
  NatHoleLog("RylQuicClientByPassHelp::HandleNATHoleResponse success=" +
             std::to_string(response.success) + " rx_cnt=" + std::to_string(response.received) +
             " tx_cnt=" + std::to_string(response.bursts));
  if (response.success == 0) {
    status_ = kIdle;
    owner_->StopLayerOneByPassMode(false);
    return;
  }
  // The start message carries the fixed transaction 0, not the running counter used by the two
  // requests.
  const std::string message = EncodeNatByPassTransaction(MsgNATByPassTransaction{0});
  NatHoleLog("RylQuicClientByPassHelp::HandleNATHoleResponse start send MSG_DEVICE_NAT_BYPASS_START");
  owner_->SendTransferMessage(kNatByPassStartType, message.data(),
                              static_cast<int32_t>(message.size()));
  LayerOneByPassLowPortIf* low_port = owner_->GetByPassLowPort();
  low_port->StartPrepareLayerOneDirectDataTx(owner_->GetByPassRequester());
  low_port->StartPrepareLayerOneDirectDataRx(owner_->GetByPassRequester());
  status_ = kByPassDataOn;
}

// Clearing the counter makes the next run fill stored_ from index 0; otherwise its first result
// could pass for the fourth. The transaction counter and both sides' configurations are kept.
void RylQuicClientByPassHelp::Reset() {
  status_ = kIdle;
  detections_ = 0;
}

}  // namespace net
