/*
 * Answers the device's NAT messages as a chain in which each step opens the next: a check request
 * starts detection on the low port, a detection that can bypass opens the hole test, and a passed
 * test opens the data start. detected_ and hole_test_passed_ are the gates, last_status_ tells
 * whether a check is running, and own_ and peer_ carry both sides' records into the test. Without
 * a low port the result handlers are called directly, so the device still gets an answer. A new
 * check closes both gates, and so does Reset.
 */
#include "client/ryl_quic_server_by_pass_help.h"

#include <string>

#include "client/nat_hole_log.h"
#include "transport/layer_one_by_pass_low_port_if.h"

namespace net {
namespace {

// Returns void so that a handler can log and leave in one return statement; the refused message or
// result gets no answer.
void StatusCheckError(const char* where, int32_t status) {
  NatHoleLog(std::string("RylQuicServerByPassHelp::") + where + " last_status=" +
             std::to_string(status) + " status check error");
}

}  // namespace

void RylQuicServerByPassHelp::HandleMsgNATCheckReq(const char* body, size_t length) {
  MsgNATCheckReq request;
  // A body that does not decode is dropped before any state changes, so a check already running
  // goes on.
  if (!DecodeNatCheckReq(body, length, rules_, &request)) return;
  std::string ports;
  for (int i = 0; i < 3; ++i) {
    ports += " h " + std::to_string(i) + " real/local port=" + std::to_string(request.real_ports[i]) +
             "/" + std::to_string(request.local_ports[i]);
  }
  NatHoleLog("RylQuicServerByPassHelp::HandleMsgNATCheckReq nat_type=" +
             std::to_string(request.nat_type) + " real=" + request.real.ToString() +
             " local=" + request.local.ToString() + ports);
  // A new check starts over, whatever ran before.
  peer_.can_bypass = 1;
  peer_.nat_type = static_cast<int32_t>(request.nat_type);
  // peer_ is written from the device's side, so its self_ fields hold the device's addresses, not
  // this host's.
  peer_.self_real_address = request.real;
  peer_.self_local_address = request.local;
  detected_ = false;
  hole_test_passed_ = false;
  // Set before detection is asked for and before the direct call below, because OnNATNewHoleDone
  // refuses a result in any other status.
  last_status_ = kNatCheckRunning;
  LayerOneByPassLowPortIf* low_port = owner_->GetTolmSocketLowPort();
  if (low_port == nullptr) {
    // No detection can run: the device hears of a failed one at once
    // rather than waiting.
    NatHoleLog("RylQuicServerByPassHelp::HandleMsgNATCheckReq no low port");
    OnNATNewHoleDone(LayerOneDirectConnectCfg{});
    return;
  }
  low_port->StartLayerOneNATNewHole(owner_->GetByPassVisitor());
}

void RylQuicServerByPassHelp::OnNATNewHoleDone(const LayerOneDirectConnectCfg& config) {
  // Only the answer to an accepted type 10: without one there is no peer to
  // test against.
  if (last_status_ != kNatCheckRunning) return StatusCheckError("OnNATNewHoleDone", last_status_);
  MsgNATCheckRsp response;
  response.success = config.can_bypass != 0 ? 1 : 0;
  response.nat_type = static_cast<uint32_t>(config.nat_type);
  response.real = config.self_real_address;
  response.local = config.self_local_address;
  const std::string body = EncodeNatCheckRsp(response);
  NatHoleLog("RylQuicServerByPassHelp::OnNATNewHoleDone start send MSG_DEVICE_NAT_CHECK_RSP success=" +
             std::to_string(response.success) + " nat_type=" + std::to_string(response.nat_type));
  own_ = config;
  detected_ = config.can_bypass != 0;
  // Idle again before the answer goes out: a second result for the same check stops at the status
  // test instead of answering twice.
  last_status_ = kIdle;
  owner_->SendTransferMessage(kNatCheckRspType, body.data(), static_cast<int32_t>(body.size()));
}

void RylQuicServerByPassHelp::HandleMsgNATHoleTestReq(const char* body, size_t length) {
  MsgNATHoleTestReq request;
  if (!DecodeNatHoleTestReq(body, length, &request)) return;
  // The gate is detected_, not the status: after a finished detection last_status_ is kIdle, just
  // as in a new helper.
  if (!detected_) return StatusCheckError("HandleMsgNATHoleTestReq", last_status_);
  NatHoleLog("RylQuicServerByPassHelp::HandleMsgNATHoleTestReq start StartNATHoleTest seconds=" +
             std::to_string(request.test_seconds));
  // A repeated test withdraws the earlier pass, so a data start is refused until this run
  // succeeds.
  hole_test_passed_ = false;
  last_status_ = kHoleTestRunning;
  LayerOneByPassLowPortIf* low_port = owner_->GetTolmSocketLowPort();
  if (low_port == nullptr) return OnHoleTestDone(HoleTestResult{});
  // The delay is in milliseconds and the test length in seconds.
  low_port->StartNATHoleTest(owner_->GetByPassVisitor(), kHoleTestDelayMs,
                             static_cast<int32_t>(request.test_seconds), own_, peer_);
}

void RylQuicServerByPassHelp::OnHoleTestDone(const HoleTestResult& result) {
  MsgNATHoleTestRsp response;
  // Answers are numbered from 1, and neither a new check nor Reset restarts the count.
  response.transaction = transaction_++;
  response.success = result.success != 0 ? 1 : 0;
  response.bursts = static_cast<uint32_t>(result.probes_sent);
  response.received = static_cast<uint32_t>(result.datagrams_received);
  LayerOneByPassLowPortIf* low_port = owner_->GetTolmSocketLowPort();
  // A true gate implies a low port, which is why the branch below calls it without a null test.
  hole_test_passed_ = response.success != 0 && low_port != nullptr;
  if (hole_test_passed_) {
    // Receiving is prepared before the answer is sent, so the device hears of success only after
    // that call; sending waits for its data start.
    low_port->StartPrepareLayerOneDirectDataRx(owner_->GetByPassVisitor());
  } else if (low_port != nullptr) {
    low_port->StopLayerOneDirectConnect(owner_->GetByPassVisitor());
  }
  const std::string body = EncodeNatHoleTestRsp(response);
  owner_->SendTransferMessage(kNatHoleTestRspType, body.data(), static_cast<int32_t>(body.size()));
}

void RylQuicServerByPassHelp::HandleMsgNATByPassDataStartReq(const char* body, size_t length) {
  MsgNATByPassTransaction start;
  if (!DecodeNatByPassTransaction(kNatByPassStartType, body, length, &start)) return;
  if (!hole_test_passed_) return StatusCheckError("HandleMsgNATByPassDataStartReq", last_status_);
  NatHoleLog("RylQuicServerByPassHelp::HandleMsgNATByPassDataStartReq tran_id=" +
             std::to_string(start.transaction));
  if (LayerOneByPassLowPortIf* low_port = owner_->GetTolmSocketLowPort())
    low_port->StartPrepareLayerOneDirectDataTx(owner_->GetByPassVisitor());
}

void RylQuicServerByPassHelp::HandleMsgNATByPassDataStopReq(const char* body, size_t length) {
  MsgNATByPassTransaction stop;
  if (!DecodeNatByPassTransaction(kNatByPassStopType, body, length, &stop)) return;
  NatHoleLog("RylQuicServerByPassHelp::HandleMsgNATByPassDataStopReq tran_id=" +
             std::to_string(stop.transaction));
  // Taken in any state, with no gate to pass. The owner stops the path and resets this helper.
  owner_->StopLayerOneByPassMode();
}

void RylQuicServerByPassHelp::Reset() {
  NatHoleLog("RylQuicServerByPassHelp::Reset last_status=" + std::to_string(last_status_));
  // own_ and peer_ keep their old records, but with both gates closed they go unused until a new
  // check has refilled them.
  last_status_ = kIdle;
  detected_ = false;
  hole_test_passed_ = false;
}

}  // namespace net
