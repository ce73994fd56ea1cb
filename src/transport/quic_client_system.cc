/*
 * Runs the device's network engine: request events enter through processOXAEvent, go to the
 * layer-one, layer-two or authentication member, and the outcome returns to the endpoint through
 * SendToEndpoint. A nonzero ue_id_ marks the engine as holding a host; SetL1ConnectionParam sets
 * it and CreateAndSendNetworkEngineStopResp clears it, so connects and stops are judged against
 * it. Server indications take another way in, through a handler that calls HandleCtrlIndication.
 * host_lock_ covers the endpoint host, which can be released while the engine still lives, and
 * param_lock_ covers the layer-one parameters. Initialize needs an engine already owned by a
 * shared_ptr, as it hands out weak references.
 */
#include "transport/quic_client_system.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/logging.h"
#include "device/db/database_service.h"
#include "device/tolm_device_endpoint_imp.h"
#include "engine/module_thread_manager.h"
#include "engine/oxa_event.h"
#include "engine/registered_parameters.h"
#include "quic/core/ip_address_number.h"
#include "transport/guarded_post.h"
#include "transport/quic_engine.h"
#include "transport/tolm_socket_low_port_if.h"
#include "transport/transport_makers.h"

namespace net {

namespace {

constexpr int32_t kHostProhibitedIndication = 65;
constexpr int32_t kAppServerRestartIndication = 71;

// Doubles as the "not set yet" value of self_L1_addr_: SetL1ConnectionParam compares against it
// before storing a local address.
IPEndPoint AnyAddress() { return IPEndPoint(IPAddressNumber{0, 0, 0, 0}, 0); }

// A decimal port from 1 to 65535, nothing else.
bool ParsePort(const std::string& text, uint16_t* port) {
  // Five digits at most keep the sum below 100000, so it cannot overflow. "65536" passes the digit
  // loop and fails the range test; "00080" is accepted as 80; a sign or a space is refused.
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// The handler registered for the device's indications; it reaches its
// engine by weak reference, as the dispatcher may outlive it.
class DeviceCtrlIndicationHandler : public UeCtrlIndicationHandler {
 public:
  explicit DeviceCtrlIndicationHandler(std::weak_ptr<RylQuicSocketSystem> system)
      : system_(std::move(system)) {}
  void Handle(int32_t type, uint64_t head, const char* payload, int32_t length) override {
    // The locked pointer keeps the engine alive for the whole call, even if its last other owner
    // lets go meanwhile.
    std::shared_ptr<RylQuicSocketSystem> keep = system_.lock();
    if (keep == nullptr) return;
    // The downcast holds because this file builds the handler only from a QuicClientSystem's own
    // weak_from_this. The head packs two ids, target in the low half and sender in the high half:
    // 0x0000000700000003 gives target 3 and sender 7.
    static_cast<QuicClientSystem*>(keep.get())
        ->HandleCtrlIndication(type, static_cast<int32_t>(head & 0xFFFFFFFFu),
                               static_cast<int32_t>(head >> 32), payload, length);
  }

 private:
  std::weak_ptr<RylQuicSocketSystem> system_;
};

}  // namespace

QuicClientSystem::QuicClientSystem(std::unique_ptr<oxa::NetworkEngineHost> host,
                                   int32_t application_type,
                                   std::shared_ptr<base::SingleThreadTaskRunner> loop)
    : RylQuicSocketSystem(UE_MODE),
      oxa::NetworkEngine(nullptr),
      host_(std::move(host)),
      application_type_(application_type),
      self_L1_addr_(AnyAddress()),
      layer_two_(this),
      layer_one_(this),
      authentication_(&layer_one_, AuthenticationHooks()) {
  set_event_task_runner(std::move(loop));
  // The radio manager gets a plain pointer, which is why the destructor has to take it back.
  oxa::RadioManager::AddNetworkChangeObserver(this);
}

// Weak references have expired by the time this runs, so an indication handler still held by a
// dispatcher returns without touching the engine.
QuicClientSystem::~QuicClientSystem() {
  DetachFromLoop();
  // The policy handler and the radio manager outlive the engine.
  UnregisterPolicyObserver();
  oxa::RadioManager::RemoveNetworkChangeObserver(this);
}

void QuicClientSystem::Initialize() {
  LOG(INFO) << "QuicClientSystem::Initialize";
  LOG(INFO) << "QuicClientSystem::init ok";
  RylQuicSocketSystem::init(UE_MODE);
  layer_one_.RegisterToQuicEngine();
  layer_two_.RegisterToQuicEngine();
  // In the constructor weak_from_this would still be empty, and the handler would then drop every
  // indication it received.
  authentication_.SetIndicationHandler(
      std::make_shared<DeviceCtrlIndicationHandler>(weak_from_this()));
}

// The hooks read the engine's state when they are called, not when they are built, so each call
// sees the current ue id, database and host. After ReleaseHost the sub-process list is empty;
// before it, the returned shared pointers keep those databases usable once host_lock_ is released.
LayerTwoAuthentication::Hooks QuicClientSystem::AuthenticationHooks() {
  LayerTwoAuthentication::Hooks hooks;
  hooks.ue_id = [this] { return ue_id_.load(); };
  hooks.answer = [this](oxa::OXAEventPtr answer) { SendToEndpoint(answer, true); };
  hooks.device_database = [this] { return db_; };
  hooks.sub_process_databases = [this] {
    std::lock_guard<std::mutex> lock(host_lock_);
    return host_ != nullptr ? host_->SubProcessDatabases()
                            : std::vector<std::shared_ptr<oxa::DatabaseServiceIf>>();
  };
  return hooks;
}

// Must not be called: the CHECK ends the process. The engine is brought up by Initialize and then
// driven by request events.
void QuicClientSystem::Start() { CHECK(false) << "QuicClientSystem::Start"; }

void QuicClientSystem::processOXAEvent(const oxa::OXAEventPtr& event) {
  oxa::channel::global_interface().Printf(__FILE__, __LINE__, "%s: recv<%s>",
                                 "QuicClientSystem::processOXAEvent",
                                 event->GetEventTypeName());
  // Each cast relies on the event type naming the event's real class. Active and resume requests
  // share one class and one handler per layer, told apart by the flag; other types are ignored
  // after the trace above.
  switch (event->GetEventType()) {
    case oxa::LayerOneActiveConnectReq:
      HandleLayerOneConnectReq(static_cast<const oxa::OXAEventLayerOneConnectReq&>(*event), false);
      return;
    case oxa::LayerOneResumeConnectReq:
      HandleLayerOneConnectReq(static_cast<const oxa::OXAEventLayerOneConnectReq&>(*event), true);
      return;
    case oxa::LayerTwoActiveConnectReq:
      HandleLayerTwoConnectReq(static_cast<const oxa::OXAEventLayerTwoConnectReq&>(*event), false);
      return;
    case oxa::LayerTwoResumeConnectReq:
      HandleLayerTwoConnectReq(static_cast<const oxa::OXAEventLayerTwoConnectReq&>(*event), true);
      return;
    case oxa::EapAuthenticateReq:
      authentication_.HandleEapAuthenticateReq(
          static_cast<const oxa::OXAEventEapAuthenticateReq&>(*event));
      return;
    case oxa::StopNetworkEngineReq:
      HandleStopNetworkEngineReq(
          static_cast<int32_t>(static_cast<const oxa::OXAEventStopNetworkEngineReq&>(*event).host_id));
      return;
    default:
      return;
  }
}

// Holding host_lock_ through the send keeps ReleaseHost from destroying the host between the
// lookup of the receiver and its use. With to_provisioning set, the provisioning handler is
// preferred and the general event target is the fallback.
void QuicClientSystem::SendToEndpoint(const oxa::OXAEventPtr& event, bool to_provisioning) {
  std::lock_guard<std::mutex> lock(host_lock_);
  if (host_ == nullptr) {
    LOG(INFO) << "QuicClientSystem: endpoint released, " << event->GetEventTypeName()
              << " not sent";
    return;
  }
  oxa::OXAEventHandlerBase* to = to_provisioning ? host_->ProvisionHandler() : nullptr;
  if (to == nullptr) to = host_->EventTarget();
  SendOXAEvent(to, event);
}

void QuicClientSystem::ReleaseHost() {
  // No rule change reaches the engine once the endpoint let go.
  UnregisterPolicyObserver();
  std::lock_guard<std::mutex> lock(host_lock_);
  host_.reset();
}

// --- Layer one ---

void QuicClientSystem::SendLayerOneAnswer(int32_t request_type, int32_t error) {
  oxa::OXAEventPtr answer;
  if (request_type == oxa::LayerOneResumeConnectReq) {
    answer = std::make_shared<oxa::OXAEventLayerOneResumeConnectResp>(error);
  } else {
    answer = std::make_shared<oxa::OXAEventLayerOneActiveConnectResp>(error);
  }
  SendToEndpoint(answer);
}

// A refused request is answered here with -1. Once the connect has started, the answer comes from
// UeLayer1ConnectionResultNotify instead, so a new early return has to send its own answer.
void QuicClientSystem::HandleLayerOneConnectReq(const oxa::OXAEventLayerOneConnectReq& request,
                                                bool resume) {
  const char* name = resume ? "QuicClientSystem::HandleLayerOneResumeConnectReq"
                            : "QuicClientSystem::HandleLayerOneActiveConnectReq";
  const int32_t type = resume ? oxa::LayerOneResumeConnectReq : oxa::LayerOneActiveConnectReq;
  const int32_t host_id = static_cast<int32_t>(request.host_id);
  LOG(INFO) << name << " , fgw addr size=" << request.gateway_addr_list.size();

  // A second request without a stop would register a second client under a
  // live id (or leave the first one behind for ever): refused before
  // anything changes.
  const int32_t held = ue_id_.load();
  // With 7 held, a request for 9 is refused, and one for 7 is refused only while client 7 is live.
  // A retry for the same host after a failed connect therefore gets through without a stop.
  if (held != 0 && (held != host_id || layer_one_.HasLiveClient(held))) {
    LOG(ERROR) << "layer one already active for host=" << held << ", request host=" << host_id
               << "; stop first";
    SendLayerOneAnswer(type, -1);
    return;
  }

  const TransportMakers& makers = GetTransportMakers();
  // The direct connection is optional: without its maker or the low port, the lack is logged and
  // the connect goes on.
  if (makers.direct_connection && tolm_low_port() != nullptr) {
    tolm_low_port()->SetLayerOneDirectConnection(makers.direct_connection());
    tolm_low_port()->ResetSTUNClient();
  } else {
    LogNotBuilt(tolm_low_port() == nullptr ? "Tolm low port" : "layer-one direct connection", name);
  }

  // A request without a database ends the process, whereas a bad port or address list below is
  // answered with -1. The engine keeps only a plain pointer, so the service must outlive its use
  // here and in both layers.
  CHECK(request.db_service) << "db";
  db_ = request.db_service;
  layer_one_.SetDatabaseService(db_);
  layer_two_.SetDatabaseService(db_);

  uint16_t port = 0;
  if (!ParsePort(request.gateway_port, &port)) {
    LOG(ERROR) << name << " gateway port \"" << request.gateway_port
               << "\" is not a number from 1 to 65535";
    SendLayerOneAnswer(type, -1);
    return;
  }
  std::vector<IPEndPoint> pool;
  for (const std::string& text : request.gateway_addr_list) {
    IPAddressNumber number;
    // Only IP literals are accepted; a host name is not resolved but skipped. One bad entry does
    // not fail the request as long as another one parses, and all entries share the one port.
    if (!ParseIPLiteralToNumber(text, &number)) {
      LOG(ERROR) << "QuicClientSystem::InitialFgwAddrPoolAndSelectOne skipped gateway \"" << text
                 << "\"";
      continue;
    }
    pool.emplace_back(number, port);
  }
  if (pool.empty()) {
    LOG(ERROR) << name << " remote_fgw_pool.size() > 0";
    SendLayerOneAnswer(type, -1);
    return;
  }
  // Replaced only once the new pool has an entry, so a refused request leaves the previous pool
  // intact. The first entry is used for the connect; the whole pool goes to layer one in
  // ActiveL1Connect.
  remote_fgw_pool_ = std::move(pool);
  const std::string selected = remote_fgw_pool_[0].ToStringWithoutPort();
  LOG(INFO) << "QuicClientSystem::InitialFgwAddrPoolAndSelectOne addr pool size="
            << remote_fgw_pool_.size() << " used index= 0 fgw=" << selected;

  L1ConnectionParam param;
  param.ue_id = host_id;
  param.gateway_address = selected;
  param.gateway_port = port;
  // Has to be set before the connect starts, as the result callback reads it to choose which
  // response to send.
  oxa_L1_last_evt_type_ = type;

  IPAddressNumber local_number;
  if (request.local_host.empty() || !ParseIPLiteralToNumber(request.local_host, &local_number)) {
    LOG(INFO) << name << ", IP is not availabe, use default 0.0.0.0";
    local_number = IPAddressNumber{0, 0, 0, 0};
  }
  SetL1ConnectionParam(host_id, IPEndPoint(local_number, 0), param);
  if (!ActiveL1Connect(host_id)) SendLayerOneAnswer(type, -1);
}

void QuicClientSystem::SetL1ConnectionParam(int32_t ue_id, const IPEndPoint& local,
                                            const L1ConnectionParam& param) {
  const int32_t held = ue_id_.load();
  CHECK(held == 0 || held == ue_id) << "ue_id_ == 0 || (ue_id_ && (ue_id_ == ueId))";
  std::string mtu_text;
  bool has_mtu = false;
  {
    // The host's lock is released before param_lock_ is taken, so this function never holds both
    // and sets no lock order between them.
    std::lock_guard<std::mutex> lock(host_lock_);
    if (host_ != nullptr) has_mtu = host_->GetConfig("dev_prov_dev_minimum_mtu", &mtu_text);
  }
  std::lock_guard<std::mutex> lock(param_lock_);
  l1_param_ = param;
  // From here on the engine counts as holding this host, even if the connect then fails.
  ue_id_ = ue_id;
  // An address that is already set wins over the request's local one, which is used only while
  // none is known.
  if (self_L1_addr_ == AnyAddress()) self_L1_addr_ = local;
  LOG(INFO) << "QuicClientSystem::SetL1ConnectionParam local ip=" << local.ToString()
            << " ;self_L1_addr_=" << self_L1_addr_.ToString();
  if (has_mtu) {
    // strtol stops at the first character that is not part of the number: "1350x" gives 1350.
    // Without a configured value, the MTU kept from before is used.
    layer_one_mtu_ = static_cast<int32_t>(strtol(mtu_text.c_str(), nullptr, 10));
    LOG(INFO) << " set min mtu is " << layer_one_mtu_;
  }
  l1_param_.mtu = layer_one_mtu_;
  IPAddressNumber gateway;
  // The result can go unchecked because the caller's address text was printed from a pool entry
  // that had already parsed; the port likewise passed ParsePort, so the narrowing below loses
  // nothing.
  ParseIPLiteralToNumber(l1_param_.gateway_address, &gateway);
  remote_fgw_addr_ = IPEndPoint(gateway, static_cast<uint16_t>(l1_param_.gateway_port));
}

// True means that the connect was started, not that it succeeded; the result arrives through
// LayerOneResult.
bool QuicClientSystem::ActiveL1Connect(int32_t ue_id) {
  CHECK(ue_id == ue_id_.load()) << "ueId == ue_id_";
  L1ConnectionParam param;
  IPEndPoint self;
  {
    // Copied so that the calls into layer one below run without param_lock_ held.
    std::lock_guard<std::mutex> lock(param_lock_);
    param = l1_param_;
    self = self_L1_addr_;
  }
  // A return of 0 means that no endpoint was created, so nothing has been started and the caller
  // answers the request.
  if (layer_one_.createClientLayerOneEndPoint(ue_id, MakeLayerOneConnectionId(param.ue_id),
                                              param.ue_id, self, remote_fgw_addr_,
                                              kDirectionDUL, 0) == 0) {
    LOG(ERROR) << "ActiveL1Connect error";
    return false;
  }
  // The callback is a plain function pointer, so the engine travels beside it as an untyped
  // context that LayerOneResult casts back.
  param.callback = &QuicClientSystem::LayerOneResult;
  param.context = this;
  layer_one_.clientConnectRemote(ue_id, param);
  layer_one_.ResetRemoteGwPool(ue_id, remote_fgw_pool_);
  if (TolmSocketLowPortIf* port = tolm_low_port()) {
    port->SetLayerOneByPassHostIp(self);
  } else {
    LogNotBuilt("Tolm low port", "QuicClientSystem::ActiveL1Connect");
  }
  return true;
}

void QuicClientSystem::LayerOneResult(int32_t ue_id, int32_t /*layer_mark*/, bool success,
                                      int32_t error, void* context) {
  auto* system = static_cast<QuicClientSystem*>(context);
  // A result for any other id ends the process, so ue_id_ has to stay unchanged for as long as a
  // connect can still report.
  CHECK(ue_id == system->GetUeId()) << "ue_id == pQuicClientSystem->GetUeId()";
  system->UeLayer1ConnectionResultNotify(ue_id, success, error);
}

void QuicClientSystem::UeLayer1ConnectionResultNotify(int32_t ue_id, bool success, int32_t error) {
  oxa::channel::global_interface().PrintfFromTo(__FILE__, __LINE__, "QuicProtocol", "LayerOneEngine",
                                       "UeLayer1ConnectionResultNotify,ue_id=%d,success=%d", ue_id,
                                       success ? 1 : 0);
  if (success) {
    // Created once and reused by later successful connects. It serves the two types registered
    // here; the answers of the authentication go through the handler set in Initialize.
    if (ctrl_ind_handler_ == nullptr) {
      ctrl_ind_handler_ = std::make_shared<DeviceCtrlIndicationHandler>(weak_from_this());
    }
    layer_one_.RegisterCtrlIndicationHandle(ue_id, 1, kHostProhibitedIndication, ctrl_ind_handler_);
    layer_one_.RegisterCtrlIndicationHandle(ue_id, 1, kAppServerRestartIndication,
                                            ctrl_ind_handler_);
  }
  int32_t code = 0;
  if (!success) {
    code = error;
    if (code == 0) {
      // A failure with code 0 would read as a success.
      LOG(ERROR) << "UeLayer1ConnectionResultNotify failure without an error code, answered "
                 << kCauseDefaultFailure;
      code = kCauseDefaultFailure;
    }
  }
  const int32_t pending = oxa_L1_last_evt_type_.load();
  // Only the first result after a request is an answer. With an active request pending, a success
  // sends the active response with 0 and clears the mark; a later result finds no request pending
  // and is just logged.
  if (pending == oxa::LayerOneActiveConnectReq || pending == oxa::LayerOneResumeConnectReq) {
    SendLayerOneAnswer(pending, code);
    oxa_L1_last_evt_type_ = 0;
    return;
  }
  LOG(INFO) << " indcation ue status :" << pending;
}

// --- Stop ---

void QuicClientSystem::HandleStopNetworkEngineReq(int32_t host_id) {
  const int32_t held = ue_id_.load();
  CHECK(held == 0 || held == host_id) << "ue_id_ == 0 || (ue_id_ && (ue_id_ == host_id))";
  oxa::channel::global_interface().PrintfFromTo(__FILE__, __LINE__, "DeviceProvisionHandler",
                                       "LayerTwoEngine", "HandleStopNetworkEngineReq ,hostID=%d",
                                       host_id);
  if (held == 0) {
    CreateAndSendNetworkEngineStopResp();
    return;
  }
  layer_two_.RemoveClientByHostID(host_id, kCauseStoppedByUser);
}

void QuicClientSystem::CreateAndSendNetworkEngineStopResp() {
  // Cleared before the answer, so that a request the endpoint sends on it
  // finds the engine idle.
  ue_id_ = 0;
  LOG(INFO) << "QuicClientSystem::CreateAndSendNetworkEngineStopResp set ue id 0 ";
  // Registered again at the next layer-two IF_UP.
  UnregisterPolicyObserver();
  SendToEndpoint(std::make_shared<oxa::OXAEventStopNetworkEngineResp>());
}

// --- Control indications ---

void QuicClientSystem::HandleCtrlIndication(int32_t type, int32_t target, int32_t sender,
                                            const char* payload, int32_t length) {
  const int32_t ue_id = ue_id_.load();
  switch (type) {
    case kHostProhibitedIndication:
      if (target != ue_id) {
        LOG(ERROR) << "QuicClientSystem::HandleCtrlIndication RYL_CONTROL_IND_HOST_PROHIBITED for "
                      "target="
                   << target << " from sender=" << sender << ", ue id is " << ue_id
                   << ", ignored";
        return;
      }
      LOG(INFO) << "QuicClientSystem::HandleCtrlIndication RYL_CONTROL_IND_HOST_PROHIBITED target="
                << target << " sender=" << sender;
      layer_two_.closeLayerTwoEndPoint(ue_id, kCauseHostProhibited);
      // Posted to the loop this indication arrived on, so the status goes out after the current
      // call has unwound. The weak reference goes along because the task captures a plain this.
      PostGuarded(RunnerOf(base::MessageLoop::current()), weak_from_this(),
                  [this] { SendStatusIndication(1, "HostProhibited"); });
      return;
    case kAppServerRestartIndication: {
      // The relay forwards 71 as it is and names no sender: only logged.
      LOG(INFO) << "received RYL_CONTROL_IND_APPSERVER_L2_RESTART " << ue_id
                << " head target hostId=" << target << " sender=" << sender;
      if (target != ue_id) {
        LOG(ERROR) << "QuicClientSystem::HandleCtrlIndication RYL_CONTROL_IND_APPSERVER_L2_RESTART "
                      "for another target, ignored";
        return;
      }
      std::optional<ClientL2Infor> record = layer_two_.GetClientL2InforByUeId(ue_id);
      // Without a layer-two client there is no connection to restart.
      if (!record) return;
      // Points into this engine, so the weak reference given to PostGuarded covers it as well.
      RylClientLayerTwoEngine* engine = &layer_two_;
      // A server restart is treated as a timeout of the layer-two connection, and is posted to the
      // loop recorded for that client rather than run on the layer-one loop.
      PostGuarded(RunnerOf(record->runtime), weak_from_this(),
                  [engine, ue_id] { engine->OnConnectionTimeoutNotify(ue_id); });
      return;
    }
    // Unlike the two cases above, the target is not compared here; it is passed on with the sender
    // for the authentication to match against its exchange.
    case kAuthIndication:
      authentication_.HandleL2AuthResp(target, sender, payload, length);
      return;
    case kDeviceInfoConfirmIndication:
      authentication_.HandleDeviceInfoConfirmation(target, sender, payload, length);
      return;
    default:
      LOG(ERROR) << "QuicClientSystem::HandleCtrlIndication unknown type " << type;
      return;
  }
}

// Returns the endpoint's handle instead of the owning pointer, so that dropping it also releases
// the host. Initialize is not called here and remains to be done.
std::shared_ptr<oxa::NetworkEngine> MakeQuicClientSystem(oxa::TolmDeviceEndpointImp* endpoint,
                                                        oxa::TolmApplicationType type) {
  CHECK(type == oxa::TolmApplicationType::Device) << "the network engine is the device's";
  auto system = std::make_shared<QuicClientSystem>(oxa::MakeEndpointHost(endpoint),
                                                   static_cast<int32_t>(type),
                                                   oxa::GetModuleTaskRunner(oxa::MODULE_OXAD_PROV));
  return EndpointHandle(std::move(system));
}

// Builds a second shared_ptr with its own count, whose deleter destroys nothing directly but gives
// up the inner owner. Weak references from weak_from_this follow the inner pointer, so tasks that
// lock one can keep the engine past the handle's end.
std::shared_ptr<oxa::NetworkEngine> EndpointHandle(std::shared_ptr<QuicClientSystem> system) {
  // Taken before the lambda's capture moves system away and leaves it null.
  QuicClientSystem* raw = system.get();
  // When the endpoint lets go, the engine stops talking to it at once,
  // although a task running on a loop may keep the engine a moment longer.
  return std::shared_ptr<oxa::NetworkEngine>(raw, [keep = std::move(system)](oxa::NetworkEngine*) mutable {
    // The host goes first, while keep still guarantees a live engine; the reset after it may
    // destroy the engine.
    keep->ReleaseHost();
    keep.reset();
  });
}

}  // namespace net
