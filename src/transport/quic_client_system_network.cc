// The device engine's reactions to the host: network changes, the screen,
// the connection-count policy rule and the by-pass switch.
#include "transport/quic_client_system.h"

#include <string>

#include "base/logging.h"
#include "base/sync_waiter.h"
#include "device/policy/policy_rule.h"
#include "device/tolm_device_endpoint_imp.h"
#include "device/tolm_endpoint.h"
#include "engine/oxa_event.h"
#include "engine/registered_parameters.h"
#include "quic/core/ip_address_number.h"
#include "transport/guarded_post.h"
#include "transport/tolm_socket_low_port_if.h"
#include "transport/tolm_socket_manager_if.h"
#include "transport/transport_makers.h"

namespace net {

namespace {

// One second, in microseconds.
constexpr int64_t kScreenOnProbeDelayUs = 1000000;

// Types 0 and 6 count as no network; any other, such as the 2 that IosSendIpChangeEvt passes, goes
// on to the address check.
bool IsNoNetwork(int32_t type) { return type == 0 || type == 6; }

// Releases the waiter when the task that holds it ends, whether it ran or
// was dropped unrun (engine released, loop quit).
class ReleaseOnEnd {
 public:
  explicit ReleaseOnEnd(std::shared_ptr<oxa::SyncWaiter> waiter) : waiter_(std::move(waiter)) {}
  ~ReleaseOnEnd() { waiter_->Release(); }
  // A copy would release the waiter when the first of the two went, before the task had ended;
  // tasks therefore share one object through a shared_ptr.
  ReleaseOnEnd(const ReleaseOnEnd&) = delete;
  ReleaseOnEnd& operator=(const ReleaseOnEnd&) = delete;

 private:
  std::shared_ptr<oxa::SyncWaiter> waiter_;
};

// The network engine of the default host's device endpoint; null without
// one (or when it is not this engine).
std::shared_ptr<QuicClientSystem> DefaultDeviceEngine(bool* endpoint_exists) {
  *endpoint_exists = false;
  auto* endpoint = dynamic_cast<oxa::TolmDeviceEndpointImp*>(oxa::FindDefaultDeviceEndpoint());
  // Callers get null in two cases and tell them apart by the flag: false means no device endpoint,
  // true means an endpoint whose engine is absent or of another type.
  if (endpoint == nullptr) return nullptr;
  *endpoint_exists = true;
  std::shared_ptr<oxa::NetworkEngine> engine = endpoint->GetNetworkEngine();
  auto* system = dynamic_cast<QuicClientSystem*>(engine.get());
  if (system == nullptr) return nullptr;
  // Shares the endpoint's handle, so that the engine cannot go meanwhile.
  return std::shared_ptr<QuicClientSystem>(engine, system);
}

}  // namespace

// Checks the new address, stores it, stores the MTU, then starts the switch. The order matters:
// the task posted by OnEventIpSwitch reads the stored address and MTU when it runs, so both must
// be in place before it is posted.
void QuicClientSystem::OnNetworkChanged(std::shared_ptr<oxa::NetworkChangeInfo> info) {
  if (info == nullptr) return;
  if (IsNoNetwork(info->connection_type())) {
    LOG(INFO) << "accessLog QuicClientSystem::OnNetworkChanged, radio is down, " << info->ToString();
    return;
  }
  std::string text = info->ip_address();
  if (text.empty()) {
    LOG(INFO) << "QuicClientSystem::OnNetworkChanged, IP is not availabe, use default 0.0.0.0";
    text = "0.0.0.0";
  }
  IPAddressNumber number;
  // An IPv6 literal parses well but into 16 bytes, so the size test is what refuses it. The
  // default address used for an empty text has four bytes and passes.
  if (!ParseIPLiteralToNumber(text, &number) || number.size() != 4) {
    // Storing it would reset layer one onto no address.
    LOG(ERROR) << "QuicClientSystem::OnNetworkChanged address \"" << text
               << "\" is not an IPv4 literal, change ignored";
    return;
  }
  const IPEndPoint local(number, 0);
  {
    std::lock_guard<std::mutex> lock(param_lock_);
    LOG(INFO) << "accessLog QuicClientSystem::OnNetworkChanged :newIp " << text
              << " oldIp: " << self_L1_addr_.ToStringWithoutPort();
    // Addresses stored by this method have port 0, so the line with ports appears only if the
    // former address was set elsewhere with a port.
    if (self_L1_addr_.port() != 0) {
      LOG(INFO) << "accessLog QuicClientSystem::OnNetworkChanged :newIp " << local.ToString()
                << " oldIp: " << self_L1_addr_.ToString();
    }
    self_L1_addr_ = local;
  }
  // Called after the block above has released param_lock_: SetLayerOneMtu takes the same lock, and
  // std::mutex cannot be taken twice by one thread.
  SetLayerOneMtu(info->mtu());
  OnEventIpSwitch(local);
}

void QuicClientSystem::SetLayerOneMtu(int32_t mtu) {
  std::lock_guard<std::mutex> lock(param_lock_);
  if (mtu != layer_one_mtu_) {
    oxa::channel::global_interface().Printf(__FILE__, __LINE__,
                                            "QuicClientSystem::SetLayerOneMtu change mtu from %d "
                                            "to %d ",
                                            layer_one_mtu_, mtu);
  }
  // The MTU is held twice, here for the IP switch and in l1_param_ with the connection parameters;
  // both change under one hold of the lock so that they cannot differ.
  layer_one_mtu_ = mtu;
  l1_param_.mtu = mtu;
}

void QuicClientSystem::OnEventIpSwitch(const IPEndPoint& local) {
  base::MessageLoop* loop = layer_one_.GetEngineLoop();
  // Without a loop or a host there is no connection to move. A change that came through
  // OnNetworkChanged is stored already, so only the switch is dropped, not the address.
  if (loop == nullptr || ue_id_.load() == 0) {
    LOG(WARNING) << "warning:QuicClientSystem::OnEventIpSwitch no conext, ue_id_=" << ue_id_.load();
    return;
  }
  PostGuarded(RunnerOf(loop), weak_from_this(), [this, local] {
    // Read again on the loop, since a stop may have cleared the id between posting and running.
    const int32_t ue_id = ue_id_.load();
    oxa::channel::global_interface().Printf(
        __FILE__, __LINE__, "QuicClientSystem::OnEventIpSwitch, ueId=%d ,ip_change_reset_protocol_flg_=%d",
        ue_id, ip_change_reset_protocol_flg_ ? 1 : 0);
    if (ue_id == 0) {
      LOG(ERROR) << "Illegal state, ue_id_ == " << ue_id;
      return;
    }
    IPEndPoint target = local;
    IPEndPoint self;
    int32_t mtu = 0;
    {
      // Address and MTU are copied as a pair under the lock, which is then released so that it is
      // not held during the engine calls below.
      std::lock_guard<std::mutex> lock(param_lock_);
      self = self_L1_addr_;
      mtu = layer_one_mtu_;
    }
    // An endpoint with neither address nor port stands for the stored address. OnNetworkChanged
    // always passes a parsed address, so its target is used as given.
    if (target.address().empty() && target.port() == 0) target = self;
    if (TolmSocketLowPortIf* port = tolm_low_port()) {
      port->SetLayerOneByPassHostIp(self);
    } else {
      LogNotBuilt("Tolm low port", "QuicClientSystem::OnEventIpSwitch");
    }
    layer_two_.RestartLayerOneByPass(ue_id);
    // The MTU is set ahead of the UDP reset, so the reset already finds the new value configured.
    layer_one_.ResetConfiguredMtu(ue_id, mtu);
    layer_one_.DoLayerOneQuicUdpReset(ue_id, ip_change_reset_protocol_flg_, target);
  });
}

void QuicClientSystem::OnScreenStateChanged(int32_t state) {
  // State 0 asks for nothing; any other state leads to one keep-alive probe after the delay.
  if (state == 0) return;
  base::MessageLoop* loop = layer_one_.GetEngineLoop();
  if (loop == nullptr) return;
  // Taken now and captured, so the delayed probe names the host of the moment the screen changed.
  const int32_t ue_id = ue_id_.load();
  PostGuarded(RunnerOf(loop), weak_from_this(),
              [this, ue_id] { layer_one_.DoLayerOneKeepAliveProble(ue_id); },
              base::TimeDelta::FromMicroseconds(kScreenOnProbeDelayUs));
}

void QuicClientSystem::OnPolicyRuleChange(std::string policy_name) {
  LOG(INFO) << "QuicClientSystem::OnPolicyRuleChange policyName=" << policy_name;
  if (policy_name != oxa::kTcpMaxConnectPolicyName) return;
  // Always posted, also from the loop itself: the caller holds the policy
  // store's lock, which the rule search takes again.
  base::MessageLoop* loop = layer_one_.GetEngineLoop();
  if (loop == nullptr) {
    LOG(ERROR) << "QuicClientSystem::OnPolicyRuleChange no layer-one loop, " << policy_name
               << " dropped";
    return;
  }
  PostGuarded(RunnerOf(loop), weak_from_this(),
              [this, policy_name] { ApplyPolicyRule(policy_name); });
}

void QuicClientSystem::ApplyPolicyRule(const std::string& name) {
  std::shared_ptr<const oxa::PolicyRule> rule;
  {
    // Lock order: host_lock_ first, then the policy store's lock inside the search.
    // OnPolicyRuleChange runs with the store's lock held, so taking host_lock_ there would reverse
    // the order and could deadlock.
    std::lock_guard<std::mutex> lock(host_lock_);
    if (host_ != nullptr) rule = host_->SearchPolicyRuleByName(name);
  }
  // The cast gives null both for a missing rule, or a released host, and for a rule of another
  // class; in each case the current limit stays. The shared_ptr keeps the rule alive after the
  // lock is released.
  const auto* connect_rule = dynamic_cast<const oxa::TcpMaxConnectPolicyRule*>(rule.get());
  if (connect_rule == nullptr) return;
  const int32_t count = connect_rule->max_value();
  const bool enabled = connect_rule->is_enabled();
  LOG(INFO) << "QuicClientSystem::OnPolicyRuleChange policyName=" << name
            << " set max tcp connection=" << count << " enabld= " << enabled;
  const TransportMakers& makers = GetTransportMakers();
  TolmSocketAgentIf* agent = makers.socket_agent ? makers.socket_agent() : nullptr;
  if (agent == nullptr) {
    LogNotBuilt("socket agent", "QuicClientSystem::OnPolicyRuleChange");
    return;
  }
  // The count matters only for an enabled rule: with a count of 100 and the rule disabled, the
  // limit is lifted and 100 is not set.
  if (enabled) {
    agent->SetMaxTcpConnectionNum(count);
  } else {
    agent->DisabledMaxTcpConnectionNum();
  }
}

void QuicClientSystem::HandleUeClientEvt(int32_t type, bool on) {
  if (type != L1_BYPASS_START_STOP) return;
  LOG(INFO) << "HandleUeClientEvt type=L1_BYPASS_START_STOP start_stop=" << (on ? 1 : 0);
  layer_two_.RestartLayerOneByPass(ue_id_.load());
  oxa::param::system_enable_bypass().set_value(on ? 1 : 0);
}

void QuicClientSystem::SwitchByPass(uint8_t flag) {
  // A flag of 2 shows the difference between the two paths: with a loop it counts as off and the
  // parameter becomes 0, without one the parameter is left as it was.
  const bool on = flag == 1;
  base::MessageLoop* loop = layer_one_.GetEngineLoop();
  if (loop == nullptr) {
    // Nothing to restart yet, and no loop to wait on: as without an endpoint.
    if (flag == 0 || flag == 1) {
      LOG(INFO) << "ue_client_send_request type=1" << (on ? " enabled" : " disabled")
                << " layerOne_bypass";
      oxa::param::system_enable_bypass().set_value(on ? 1 : 0);
    }
    return;
  }
  if (base::MessageLoop::current() == loop) {
    // Waiting here would wait for ourselves.
    HandleUeClientEvt(L1_BYPASS_START_STOP, on);
    return;
  }
  auto waiter = std::make_shared<oxa::SyncWaiter>();
  // Held by this function and by the task. The waiter is released when the last holder lets go,
  // which also covers a task that is destroyed without having run.
  auto release = std::make_shared<ReleaseOnEnd>(waiter);
  PostGuarded(RunnerOf(loop), weak_from_this(),
              [this, on, release] { HandleUeClientEvt(L1_BYPASS_START_STOP, on); });
  // Our own reference must go before the wait; kept, it would hold the releasing object alive
  // until this function returned, and the wait would never end.
  release.reset();
  waiter->Wait();
}

void ue_client_send_request(int32_t type, UeClientRequestValue value) {
  LOG(INFO) << "ue_client_send_request type=" << type;
  if (type != L1_BYPASS_START_STOP) return;
  bool endpoint_exists = false;
  std::shared_ptr<QuicClientSystem> engine = DefaultDeviceEngine(&endpoint_exists);
  // With no endpoint the switch is only the parameter, which a later layer one can read; a value
  // of |on| other than 0 and 1 changes nothing.
  if (!endpoint_exists) {
    if (value.on == 0) {
      LOG(INFO) << "ue_client_send_request type=1 disabled layerOne_bypass";
      oxa::param::system_enable_bypass().set_value(0);
    } else if (value.on == 1) {
      LOG(INFO) << "ue_client_send_request type=1 enabled layerOne_bypass";
      oxa::param::system_enable_bypass().set_value(1);
    }
    return;
  }
  // An endpoint exists but has no engine of this kind: neither the parameter nor a connection is
  // touched.
  if (engine == nullptr) return;
  // The local shared_ptr keeps the engine alive for the whole call, which may block until the
  // layer-one loop has run the switch.
  engine->SwitchByPass(value.on);
}

void IosSendIpChangeEvt(const std::string& address) {
  LOG(INFO) << "IosSendIpChangeEvt";
  bool endpoint_exists = false;
  std::shared_ptr<QuicClientSystem> engine = DefaultDeviceEngine(&endpoint_exists);
  if (engine == nullptr) return;
  // Runs the normal network-change path on the caller's thread: type 2 passes the no-network test,
  // an empty address becomes the default one, and the MTU of 0 is stored as the new value.
  engine->OnNetworkChanged(std::make_shared<oxa::NetworkChangeInfo>(2, address, 0));
}

}  // namespace net
