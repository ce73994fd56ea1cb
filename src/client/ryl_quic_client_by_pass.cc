// The device's side of the layer-one by-pass on a layer-two client: start,
// stop and restart with their alarms, the low port's results, the relay
// notify message and the engine events that report by-pass results.
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "client/nat_hole_log.h"
#include "client/ryl_quic_client.h"
#include "quic/session/quic_connection.h"
#include "client/ryl_quic_connection_helper.h"
#include "engine/registered_parameters.h"
#include "quic/session/quic_connection.h"
#include "transport/connection_params.h"
#include "transport/layer_one_by_pass_low_port_if.h"
#include "transport/quic_engine.h"
#include "transport/ryl_client_layer_one_engine.h"
#include "transport/ryl_quic_socket_system.h"
#include "transport/tolm_socket_low_port_if.h"

namespace net {
namespace {

constexpr int64_t kByPassRestartSeconds = 15;
// This is both the delay before the first traffic notify and the gap between later ones, counted
// while by-pass traffic stays on.
constexpr int64_t kNotifyRelaySeconds = 240;
constexpr uint16_t kNotifyByPassTraffic = 1;
constexpr int32_t kRelayNotifyIndication = 81;
// Item head: type and data length.
constexpr uint32_t kNotifyItemHead = 4;
// Three 32-bit words: host id, item count and total length. HandleSendNotifyToRelay checks this at
// compile time, as its length patch depends on that layout.
constexpr uint32_t kNotifyMessageHead = 12;

// True only for IPv4 addresses in 127.x.x.x. The size test comes first, so an empty address is
// never indexed, and an IPv6 loopback address gives false.
bool IsLoopback(const IPEndPoint& endpoint) {
  return endpoint.address().size() == 4 && endpoint.address()[0] == 127;
}

// The requester the low port holds weakly while by-pass runs; it goes with
// its client, on the client's loop.
class ClientByPassVisitor : public LayerOneByPassRequesterIf {
 public:
  explicit ClientByPassVisitor(RylQuicClient* client) : client_(client) {}
  int32_t GetSocketFd() override { return client_->socket_fd(); }
  void OnNATNewHoleDone(const LayerOneDirectConnectCfg& config) override {
    client_->OnNATNewHoleDone(config);
  }
  void OnHoleTestDone(const HoleTestResult& result) override { client_->OnHoleTestDone(result); }
  base::WeakPtr<LayerOneByPassRequesterIf> GetWeakRequester() override {
    return weak_factory_.GetWeakPtr();
  }

 private:
  // A plain pointer is enough because the client owns this visitor; the low port gets at it
  // through the weak pointer, which goes null when the visitor is destroyed.
  RylQuicClient* const client_;
  base::WeakPtrFactory<ClientByPassVisitor> weak_factory_{this};
};

class LayerOneByPassRestartAlarm : public QuicAlarm::Delegate {
 public:
  explicit LayerOneByPassRestartAlarm(RylQuicClient* client) : client_(client) {}
  // Fires once: the zero time returned asks for no new deadline. A further restart needs another
  // call of RestartLayerOneByPassMode, which arms a fresh alarm.
  QuicTime OnAlarm() override {
    NatHoleLog("RylQuicClient::LayerOneByPassRestartAlarm timer expired enable_layerOne_bypass=" +
               std::to_string(oxa::param::system_enable_bypass().value()));
    client_->StartLayerOneByPassMode();
    return QuicTime::Zero();
  }

 private:
  RylQuicClient* const client_;
};

class NotifyRelayAlarm : public QuicAlarm::Delegate {
 public:
  NotifyRelayAlarm(RylQuicClient* client, const QuicClock* clock)
      : client_(client), clock_(clock) {}
  // Reschedules itself by returning the next deadline. With traffic starting at second 0, notifies
  // are queued at about 240, 480, 720 and so on, until a firing finds traffic off.
  QuicTime OnAlarm() override {
    if (!client_->traffic_on()) return QuicTime::Zero();
    client_->SendNotifyToRelay(kNotifyByPassTraffic, nullptr, 0);
    return clock_->Now().Add(QuicTime::Delta::FromSeconds(kNotifyRelaySeconds));
  }

 private:
  RylQuicClient* const client_;
  const QuicClock* const clock_;
};

// Appends the four bytes in the machine's own byte order; there is no conversion to network order.
void AppendWord(std::string* out, uint32_t value) {
  out->append(reinterpret_cast<const char*>(&value), sizeof(value));
}

}  // namespace

// True tells the caller to carry on inline, false that the task was posted and the caller must
// return at once. A client without a loop counts as being on it, so the work runs directly. As the
// tasks are bound to a weak pointer, one that runs after the client is gone does nothing.
bool RylQuicClient::OnLoopOrPost(const char* name, base::OnceClosure task) {
  base::MessageLoop* loop = RuntimeLoop();
  if (loop == nullptr || base::MessageLoop::current() == loop) return true;
  loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION(name), std::move(task));
  return false;
}

// Needs helper_ to exist: OnHoleTestDone tests it first, and RestartLayerOneByPassMode arms only
// while there is a session. The caller must keep the returned pointer, since it owns the alarm.
std::unique_ptr<QuicAlarm> RylQuicClient::ArmAlarm(const char* name,
                                                   QuicAlarm::Delegate* delegate,
                                                   int64_t delay_seconds) {
  std::unique_ptr<QuicAlarm> alarm(helper_->CreateAlarm(name, true, connection_id_, delegate));
  alarm->Set(clock_->Now().Add(QuicTime::Delta::FromSeconds(delay_seconds)));
  return alarm;
}

// Each alarm is cancelled before it is destroyed, and a null one is skipped, so repeated calls do
// no harm.
void RylQuicClient::CancelByPassAlarms() {
  if (bypass_alarm_) bypass_alarm_->Cancel();
  bypass_alarm_.reset();
  if (notify_relay_alarm_) notify_relay_alarm_->Cancel();
  notify_relay_alarm_.reset();
}

// The test port wins over the socket system's. Null comes back when there is no socket system, no
// low port, or a low port that does not implement the by-pass interface.
LayerOneByPassLowPortIf* RylQuicClient::GetByPassLowPort() {
  if (by_pass_low_port_for_test_ != nullptr) return by_pass_low_port_for_test_;
  RylQuicSocketSystem* system = engine()->container();
  return system != nullptr ? dynamic_cast<LayerOneByPassLowPortIf*>(system->tolm_low_port())
                           : nullptr;
}

// Created on first use and handed out again afterwards, so that starts, stops and the helper's
// calls all name the same requester to the low port.
LayerOneByPassRequesterIf* RylQuicClient::GetByPassRequester() {
  if (!by_pass_visitor_) by_pass_visitor_ = std::make_unique<ClientByPassVisitor>(this);
  return by_pass_visitor_.get();
}

void RylQuicClient::StartLayerOneByPassMode() {
  const RylQuicSocketSystem* system = engine()->container();
  CHECK(!system || system->WorkMode() == UE_MODE) << "work mode 0 only";
  // Read at every start, so a restart alarm armed earlier still does nothing if by-pass has been
  // switched off by the time it fires.
  if (oxa::param::system_enable_bypass().value() == 0) return;
  NatHoleLog("RylQuicClient::StartLayerOneByPassMode connection_id=" +
             std::to_string(connection_id_));
  LayerOneByPassLowPortIf* low_port = GetByPassLowPort();
  if (low_port == nullptr) {
    LOG(ERROR) << "RylQuicClient::StartLayerOneByPassMode no Tolm low port, by-pass stays off"
               << " connection_id=" << connection_id_;
    return;
  }
  // Loopback addresses are names a peer may give only to a client that
  // itself sits on loopback (in-process tests).
  by_pass_help_.set_value_rules(NatValueRules{IsLoopback(self_address_)});
  // The helper must be in its detecting state before the low port is asked, because it drops
  // detection results in any other state. Index 0 is the first of four detections; the helper
  // requests the other three itself.
  by_pass_help_.StartNewNATHoleDetect();
  low_port->StartLayerOneNATNewHole(GetByPassRequester(), 0);
}

void RylQuicClient::StopLayerOneByPassMode(bool notify) {
  if (!OnLoopOrPost("RylQuicClient::StopLayerOneByPassMode",
                    base::BindOnce(&RylQuicClient::StopLayerOneByPassMode, GetWeakPtr(), notify)))
    return;
  NatHoleLog("RylQuicClient::StopLayerOneByPassMode notify=" + std::to_string(notify) +
             " connection_id=" + std::to_string(connection_id_));
  CHECK(layer() == 2) << "layer must be two";
  if (LayerOneByPassLowPortIf* low_port = GetByPassLowPort())
    low_port->StopLayerOneDirectConnect(GetByPassRequester());
  // Puts the helper back to idle, so a detection result or peer message that arrives after the
  // stop fails its status check and is ignored.
  by_pass_help_.Reset();
  // Tested before traffic_on_ is cleared below. A second stop in a row therefore raises no second
  // event, even with notify set.
  if (notify && traffic_on_) {
    uint32_t host = host_id_;
    engine()->CoordinateEngineEvent(1, IF_L1_SEND_BYPASS_STOP, &host);
  }
  // Only the notify alarm is dropped here. A restart alarm already pending stays armed;
  // CancelByPassAlarms is what drops both.
  if (notify_relay_alarm_) notify_relay_alarm_->Cancel();
  notify_relay_alarm_.reset();
  traffic_on_ = false;
}

void RylQuicClient::RestartLayerOneByPassMode() {
  if (!OnLoopOrPost("RylQuicClient::RestartLayerOneByPassMode",
                    base::BindOnce(&RylQuicClient::RestartLayerOneByPassMode, GetWeakPtr())))
    return;
  const RylQuicSocketSystem* system = engine()->container();
  CHECK(!system || system->WorkMode() == UE_MODE) << "work mode 0 only";
  NatHoleLog("RylQuicClient::RestartLayerOneByPassMode connection_id=" +
             std::to_string(connection_id_));
  // Runs inline, as the loop check above has passed, and raises the stop event only if by-pass
  // traffic was on.
  StopLayerOneByPassMode(true);
  // Without a session there is nothing to retransmit and no restart is scheduled; the stop above
  // has still taken effect.
  if (!session_) return;
  // Back on layer one after a silent direct path: the retransmission timer
  // has backed off for as long as the path was silent and the congestion
  // window is full of packets it lost, so nothing would be sent before the
  // 2-second idle time-out below ends the connection. What is unacked goes
  // again now, on the relay path.
  if (QuicConnection* c = connection()) c->RetransmitUnackedPackets(ALL_UNACKED_RETRANSMISSION);
  // At most one restart is pending, and the delay counts from the latest call: restarts at seconds
  // 0 and 10 lead to one start at second 25.
  if (bypass_alarm_) bypass_alarm_->Cancel();
  bypass_alarm_ = ArmAlarm("bypass_alarm", new LayerOneByPassRestartAlarm(this),
                           kByPassRestartSeconds);
}

void RylQuicClient::OnNATNewHoleDone(const LayerOneDirectConnectCfg& config) {
  const RylQuicSocketSystem* system = engine()->container();
  CHECK(!system || system->WorkMode() == UE_MODE) << "work mode 0 only";
  by_pass_help_.OnNATNewHoleDone(config);
}

void RylQuicClient::OnHoleTestDone(const HoleTestResult& result) {
  const RylQuicSocketSystem* system = engine()->container();
  CHECK(!system || system->WorkMode() == UE_MODE) << "work mode 0 only";
  const bool success = result.success != 0;
  if (success) {
    traffic_on_ = true;
    SetConnectionTimeout(oxa::param::system_quic_connection_timeout_ue().value());
    NatHoleLog("RylQuicClient::OnHoleTestDone Start LayerOne ByPassMode traffic connection_id=" +
               std::to_string(connection_id_));
    // A repeated success replaces the old alarm, so the 240 seconds start over from the latest
    // hole test.
    if (notify_relay_alarm_) notify_relay_alarm_->Cancel();
    notify_relay_alarm_.reset();
    if (helper_)
      notify_relay_alarm_ = ArmAlarm("notify_relay_alarm", new NotifyRelayAlarm(this, clock_),
                                     kNotifyRelaySeconds);
  } else {
    NatHoleLog("RylQuicClient::OnHoleTestDone Stop LayerOne ByPassMode connection_id=" +
               std::to_string(connection_id_));
    // The stop comes before the result report below. Its stop event goes out only if an earlier
    // hole test had turned traffic on.
    StopLayerOneByPassMode(true);
  }
  // The datagrams the hole test received from the peer.
  ReportByPassResult(success, result.datagrams_received);
}

void RylQuicClient::ReportByPassResult(bool result, int32_t value) {
  BypassResultPayload payload;
  payload.host_id = static_cast<int32_t>(host_id_);
  payload.bypass = result ? 1 : 0;
  payload.nat_type = by_pass_help_.own_nat_type();
  // The count is passed on for a success only: 7 datagrams with a success give bypass 1 and 7
  // here, with a failure 0 and 0.
  payload.unused = result ? value : 0;
  engine()->CoordinateEngineEvent(2, IF_L1_BYPASS_RESULT, &payload);
}

void RylQuicClient::ReportByPassServerAddress(const std::string& address) {
  BypassServerIpPayload payload;
  payload.host_id = static_cast<int32_t>(host_id_);
  payload.nat_type = by_pass_help_.remote_nat_type();
  // The payload borrows the string's bytes, so this pointer holds only while the caller's string
  // lives, which covers the engine call below.
  payload.server_address = address.c_str();
  engine()->CoordinateEngineEvent(2, IF_L1_BYPASS_SERVER_IP, &payload);
}

void RylQuicClient::SendNotifyToRelay(uint16_t type, const char* data, uint16_t length) {
  // Data beyond two bytes is cut off: a length of 5 becomes 2. With null data the item keeps its
  // clamped length and carries zero bytes.
  RelayNotifyItem item{type, static_cast<uint16_t>(length > 2 ? 2 : length), {0, 0}};
  if (data != nullptr && item.length > 0) memcpy(item.data, data, item.length);
  // Only the item that finds the queue empty posts a send; later ones join the same message. On
  // the current loop that task cannot run before this call returns, so the item pushed below is
  // included.
  if (notify_items_.empty()) {
    base::MessageLoop* loop = base::MessageLoop::current();
    if (loop == nullptr) loop = RuntimeLoop();
    loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RylQuicClient::HandleSendNotifyToRelay"),
                   base::BindOnce(&RylQuicClient::HandleSendNotifyToRelay, GetWeakPtr()));
  }
  notify_items_.push_back(item);
  // This running sum serves only the log and the buffer reservation; the length sent is taken from
  // the finished message.
  notify_total_ += item.length + 6u;
}

// Builds the head followed by the items, each a 16-bit type, a 16-bit length and its data. One
// item without data makes 12 + 4 = 16 bytes, one with two data bytes 18.
void RylQuicClient::HandleSendNotifyToRelay() {
  NatHoleLog("RylQuicClient::HandleSendNotifyToRelay notify_msg_size_=" +
             std::to_string(notify_total_) + " notify_msg_ cnt =" +
             std::to_string(notify_items_.size()));
  if (notify_items_.empty()) return;
  std::string message;
  message.reserve(notify_total_ + 64);
  AppendWord(&message, host_id_);
  AppendWord(&message, static_cast<uint32_t>(notify_items_.size()));
  AppendWord(&message, 0);  // the total length, once known
  for (const RelayNotifyItem& item : notify_items_) {
    NatHoleLog("RylQuicClient::HandleSendNotifyToRelay pMsgItem: type=" +
               std::to_string(item.type) + "  len =" + std::to_string(item.length));
    message.append(reinterpret_cast<const char*>(&item.type), sizeof(item.type));
    message.append(reinterpret_cast<const char*>(&item.length), sizeof(item.length));
    message.append(item.data, item.length);
  }
  const uint32_t total = static_cast<uint32_t>(message.size());
  static_assert(kNotifyMessageHead == 3 * sizeof(uint32_t) && kNotifyItemHead == 4);
  // Overwrites the third head word, at byte offset 8, with the full size, head included.
  memcpy(message.data() + 2 * sizeof(uint32_t), &total, sizeof(total));
  // Emptied before any of the returns below. A leftover item would keep SendNotifyToRelay from
  // posting again, as it posts only when the queue is empty.
  notify_items_.clear();
  notify_total_ = 0;
  if (layer() == 2) {
    // The socket system becomes the owner of the buffer and frees it.
    char* copy = static_cast<char*>(malloc(message.size()));
    // Without memory the message is dropped for good, since its items have already left the queue.
    if (copy == nullptr) return;
    memcpy(copy, message.data(), message.size());
    RelayNotifyPayload payload;
    payload.host_id = static_cast<int32_t>(host_id_);
    payload.message = copy;
    payload.length = static_cast<int32_t>(message.size());
    engine()->CoordinateEngineEvent(2, IF_L2_RELAY_NOTIFY, &payload);
    return;
  }
  // On other layers the message goes straight to the engine's observer, provided that is a
  // layer-one engine; otherwise it is logged and dropped.
  auto* layer_one = dynamic_cast<RylClientLayerOneEngine*>(engine()->observer());
  if (layer_one == nullptr) {
    LOG(ERROR) << "RylQuicClient::HandleSendNotifyToRelay no layer-one engine, not sent";
    return;
  }
  const int32_t host = static_cast<int32_t>(host_id_);
  layer_one->SendCtrlInidicationFromClient(host, 1, kRelayNotifyIndication, host, message.data(),
                                           static_cast<int32_t>(message.size()));
}

void RylQuicClient::HandleByPassMessage(uint8_t type, const std::string& body) {
  if (layer() != 2) {
    // Only the layer-two peer speaks the NAT-traversal dialogue; a
    // gateway's message must not reach the helper.
    LOG(INFO) << "RylQuicClient::ProcessTransferMessage msg_type=" << int{type}
              << ": by-pass messages are taken on layer two only, dropped";
    return;
  }
  // Set again for each message, because the self address can change after by-pass was started.
  by_pass_help_.set_value_rules(NatValueRules{IsLoopback(self_address_)});
  // Every type other than the check response is handled as a hole test response, so callers must
  // pass only these two kinds.
  if (type == kNatCheckRspType) {
    by_pass_help_.HandleNATCheckResponse(body.data(), body.size());
  } else {
    by_pass_help_.HandleNATHoleResponse(body.data(), body.size());
  }
}

}  // namespace net
