#include "device/tolm_device_endpoint_imp.h"

#include "base/logging.h"
#include "base/ryl_version.h"
#include "device/tolm_event.h"

namespace oxa {

namespace {
constexpr size_t kEndpointThreadStackSize = 128 * 1024;
}  // namespace

#define EP_INFO(...) LOGITEM_PRINTF(info(), __VA_ARGS__)
#define EP_ERROR(...) LOGITEM_PRINTF(error(), __VA_ARGS__)

std::shared_ptr<TolmDeviceEndpointImp> TolmDeviceEndpointImp::CreateDeviceEndpoint(
    TolmEventHandler* application, const ConfigMap& config) {
  auto store = std::make_shared<TolmEndpointConfig>();
  TolmEndpointConfig::StringMap items(config.begin(), config.end());
  // No switches: the store reads no settings file and gets an empty "cfg".
  store->Initialize(items, nullptr);
  return std::make_shared<TolmDeviceEndpointImp>(application, std::move(store));
}

TolmDeviceEndpointImp::TolmDeviceEndpointImp(TolmEventHandler* application,
                                             std::shared_ptr<TolmEndpointConfig> config)
    : TolmDeviceEndpoint(application, std::move(config)), ModuleLogger("TolmDeviceEndpoint") {
  EP_INFO("%s, ryl_version:%s", "oxa::TolmDeviceEndpointImp::TolmDeviceEndpointImp",
          base::GetRylVersion());
  CreateNetworkEngine();
  // The provisioning and policy handlers come with the device flows.
  StartEventHandlerThread();
  CreateOXAEventHandlerMap();
  CreateTolmEventHandlerMap();
  std::lock_guard<std::mutex> lock(status_lock_);
  status_.launch_status = kLaunchUninitialized;  // no indication for this one
}

TolmDeviceEndpointImp::~TolmDeviceEndpointImp() {
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::~TolmDeviceEndpointImp");
  StopEventHandlerThread();
  network_engine_.reset();
}

void TolmDeviceEndpointImp::CreateNetworkEngine() {
  CHECK(GetAppType() == TolmApplicationType::Device);
  network_engine_ = oxa::CreateNetworkEngine(this, GetAppType());
  CHECK(network_engine_) << "no network engine";
}

void TolmDeviceEndpointImp::StartEventHandlerThread() {
  std::shared_ptr<base::SingleThreadTaskRunner> runner;
  if (GetTolmEndpointConfig()->HasConfig("tolm_endpoint_use_thread_pool") &&
      GetTolmEndpointConfig()->GetBool("tolm_endpoint_use_thread_pool", false, false)) {
    runner = GetModuleTaskRunner(MODULE_OXAD_ENDPOINT);
    CHECK(runner) << "module threads not started";
  } else {
    own_thread_ = std::make_unique<base::Thread>("TolmDeviceEndpointImp");
    base::Thread::Options options(base::MessageLoop::TYPE_DEFAULT, kEndpointThreadStackSize);
    if (!own_thread_->StartWithOptions(options))
      LOG(FATAL) << "the endpoint's event thread could not be started";
    runner = own_thread_->task_runner();
  }
  set_tolm_task_runner(runner);
  set_event_task_runner(runner);
}

void TolmDeviceEndpointImp::StopEventHandlerThread() {
  if (own_thread_) {
    // Joins; what is still queued is dropped unrun.
    own_thread_.reset();
    StopReceivingTolmEvents();
    DetachFromLoop();
  } else {
    // The module thread keeps running: make sure nothing queued (a delayed
    // time-out, say) reaches this object once it is gone.
    DetachFromLoop();
    StopReceivingTolmEvents();
  }
}

void TolmDeviceEndpointImp::CreateOXAEventHandlerMap() {
  using E = TolmDeviceEndpointImp;
  oxa_handlers_ = {
      {{DeviceInitialize, kLaunchUninitialized, 0}, &E::OnEventDeviceInitialize},
      {{DeviceStart, kLaunchStoped, 0}, &E::OnEventDeviceStart},
      {{OtapAuthenticateResp, kLaunchActivating, kActivatingOtapAuthenticating},
       &E::OnEventFlowNotAvailable},
      {{LayerOneActiveConnectResp, kLaunchActivating, kActivatingL1Activating},
       &E::OnEventFlowNotAvailable},
      {{EapAuthenticateResp, kLaunchActivating, kActivatingEapAuthenticating},
       &E::OnEventFlowNotAvailable},
      {{LayerTwoActiveConnectResp, kLaunchActivating, kActivatingL2Activating},
       &E::OnEventFlowNotAvailable},
      {{DevicePolicyDownloaded, kLaunchActivating, kActivatingDownLoadingPolicy},
       &E::OnEventFlowNotAvailable},
      {{DevicePolicySaved, kLaunchActivating, kActivatingSavingPolicy},
       &E::OnEventFlowNotAvailable},
      {{LayerOneResumeConnectResp, kLaunchResuming, kResumingL1Resuming},
       &E::OnEventFlowNotAvailable},
      {{LayerTwoResumeConnectResp, kLaunchResuming, kResumingL2Resuming},
       &E::OnEventFlowNotAvailable},
      {{StopNetworkEngineResp, kLaunchStopping, kStoppingNetworkEngine},
       &E::OnEventStopNetworkEngineResp},
  };
}

void TolmDeviceEndpointImp::CreateTolmEventHandlerMap() {
  using E = TolmDeviceEndpointImp;
  tolm_handlers_ = {
      {{DeviceProvisionReqType, kLaunchActivating, kActivatingWaitingProvisionReq},
       &E::HandleDeviceProvisionReq},
      {{SetUserCredentialResp, kLaunchActivating, kActivatingWaitingDatabaseKey},
       &E::HandleFlowNotAvailable},
      {{DeviceResumeReq, kLaunchResuming, kResumingWaitingResumeReq}, &E::HandleFlowNotAvailable},
      {{TolmDeviceDelegationReq, kLaunchRunning, 0}, &E::HandleFlowNotAvailable},
  };
}

void TolmDeviceEndpointImp::Initialize() {
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::Initialize");
  SendOXAEvent(this, std::make_shared<OXAEventDeviceInitialize>());
}

void TolmDeviceEndpointImp::Start() {
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::Start");
  SendOXAEvent(this, std::make_shared<OXAEventDeviceStart>());
}

void TolmDeviceEndpointImp::Stop(int32_t value) {
  EP_INFO("%s: %d", "oxa::TolmDeviceEndpointImp::Stop", value);
  SendOXAEvent(this, std::make_shared<OXAEventDeviceStop>(value));
}

void TolmDeviceEndpointImp::processOXAEvent(const OXAEventPtr& event) {
  static const char kName[] = "oxa::TolmDeviceEndpointImp::processOXAEvent";
  EP_INFO("%s: recv<%s>", kName, event->GetEventTypeName());
  switch (event->GetEventType()) {
    case DeviceStop:
      return OnEventDeviceStop(event);
    case StatusIndication:
      return OnEventStatusIndication(event);
    case DeviceResumeTimeout:
      return OnEventResumeTimeout(event);
    case DeviceProvisionTimeout:
      return OnEventProvisionTimeout(event);
    case DeviceDelegationResp:
      return OnEventDeviceDelegationResp(event);
    default:
      break;
  }
  TolmDeviceStatus status = GetStatus();
  auto it = oxa_handlers_.find({event->GetEventType(), status.launch_status, status.launch_sub_status});
  if (it == oxa_handlers_.end()) {
    EP_ERROR("%s: event<%s> no handler process, main status: %d, sub status: %d", kName,
             event->GetEventTypeName(), status.launch_status, status.launch_sub_status);
    return;
  }
  (this->*(it->second))(event);
}

void TolmDeviceEndpointImp::processTolmEvent(const TolmEventPtr& event) {
  static const char kName[] = "oxa::TolmDeviceEndpointImp::processTolmEvent";
  const char* name = TolmEvent::GetEventTypeName(*event);
  EP_INFO("%s: recv<%s>", kName, name);
  TolmDeviceStatus status = GetStatus();
  auto it = tolm_handlers_.find({event->GetEventType(), status.launch_status, status.launch_sub_status});
  if (it == tolm_handlers_.end()) {
    EP_ERROR("%s: event<%s> no handler process, main status: %d, sub status: %d", kName, name,
             status.launch_status, status.launch_sub_status);
    return;
  }
  (this->*(it->second))(event);
}

// ---- status model ----

TolmDeviceStatus TolmDeviceEndpointImp::GetStatus() const {
  std::lock_guard<std::mutex> lock(status_lock_);
  return status_;
}

bool TolmDeviceEndpointImp::CheckStatus(int32_t provision, int32_t launch, int32_t sub) const {
  return GetStatus() == TolmDeviceStatus{provision, launch, sub};
}

void TolmDeviceEndpointImp::SetStatus(int32_t provision, int32_t launch, int32_t sub) {
  TolmDeviceStatus copy;
  {
    std::lock_guard<std::mutex> lock(status_lock_);
    status_ = {provision, launch, sub};
    copy = status_;
  }
  ReportStatus(copy);
}

void TolmDeviceEndpointImp::SetLaunchStatus(int32_t launch, int32_t sub) {
  TolmDeviceStatus copy;
  {
    std::lock_guard<std::mutex> lock(status_lock_);
    status_.launch_status = launch;
    status_.launch_sub_status = sub;
    copy = status_;
  }
  ReportStatus(copy);
}

void TolmDeviceEndpointImp::SetLaunchSubStatus(int32_t sub) {
  TolmDeviceStatus copy;
  {
    std::lock_guard<std::mutex> lock(status_lock_);
    status_.launch_sub_status = sub;
    copy = status_;
  }
  ReportStatus(copy);
}

void TolmDeviceEndpointImp::ReportStatus(const TolmDeviceStatus& status) {
  EP_INFO("%s: %s", "oxa::TolmDeviceEndpointImp::CreateDeviceStatusIndication",
          TolmDeviceStatusText(status).c_str());
  SendToApplication(std::make_shared<TolmEventDeviceStatusIndication>(status));
}

void TolmDeviceEndpointImp::SendToApplication(const TolmEventPtr& event) {
  if (application() != nullptr) SendTolmEvent(application(), event);
}

// ---- host id ----

void TolmDeviceEndpointImp::SetHostID(uint32_t host_id) {
  EP_INFO("%s: %u", "oxa::TolmDeviceEndpointImp::SetHostID", host_id);
  host_id_.store(host_id);
  TolmEndpointContainer::GetInstance()->RegisterEndpoint(host_id, this);
  set_default_host_id_if_unset(host_id);
}

void TolmDeviceEndpointImp::ResetHostID() {
  uint32_t old = host_id_.exchange(0);
  EP_INFO("%s: %u", "oxa::TolmDeviceEndpointImp::ResetHostID", old);
  if (old == 0) return;
  TolmEndpointContainer::GetInstance()->UnregisterEndpoint(old);
  clear_default_host_id_if(old);
}

std::shared_ptr<const std::vector<L2TargetHost>> TolmDeviceEndpointImp::GetL2TargetHostList()
    const {
  std::lock_guard<std::mutex> lock(l2_lock_);
  return l2_targets_ ? l2_targets_ : std::make_shared<const std::vector<L2TargetHost>>();
}

std::vector<std::string> TolmDeviceEndpointImp::GetGatewayAddrList() const {
  std::lock_guard<std::mutex> lock(gateway_lock_);
  return gateway_addr_list_;
}

// ---- services that arrive with the device flows and the database ----

std::shared_ptr<const PolicyRule> TolmDeviceEndpointImp::SearchPolicyRuleByName(
    const std::string& name) {
  EP_ERROR("%s: no policy handler in this build, no rule %s", "SearchPolicyRuleByName",
           name.c_str());
  return nullptr;
}

bool TolmDeviceEndpointImp::ReplaceDatabaseKey(const std::string&) {
  EP_ERROR("%s: no device database in this build", "ReplaceDatabaseKey");
  return false;
}

bool TolmDeviceEndpointImp::ClearBootstrapDB() {
  EP_ERROR("%s: no bootstrap database in this build", "ClearBootstrapDB");
  return false;
}

void TolmDeviceEndpointImp::Reserved1() { CHECK(0 && "unimplemented"); }
void TolmDeviceEndpointImp::Reserved2() { CHECK(0 && "unimplemented"); }

// ---- handlers ----

void TolmDeviceEndpointImp::OnEventDeviceInitialize(const OXAEventPtr& event) {
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::OnEventDeviceInitialize");
  CHECK(event->GetEventType() == DeviceInitialize);
  CHECK(CheckStatus(kProvisionNull, kLaunchUninitialized, 0));
  network_engine_->Initialize();
  SetStatus(kProvisionNull, kLaunchStoped, 0);
}

void TolmDeviceEndpointImp::OnEventDeviceStart(const OXAEventPtr& event) {
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::OnEventDeviceStart");
  CHECK(event->GetEventType() == DeviceStart);
  CHECK(CheckStatus(kProvisionNull, kLaunchStoped, 0));
  session_id_.fetch_add(1);
  // Without the bootstrap database the stored provision status is unknown;
  // the start takes the branch of a device that was never provisioned.
  LOG(ERROR) << "oxa::TolmDeviceEndpointImp::OnEventDeviceStart: bootstrap database not "
                "available in this build, device taken as not provisioned";
  SetStatus(kProvisionUnauthorized, kLaunchActivating, kActivatingWaitingProvisionReq);
  SendToApplication(std::make_shared<TolmEventNotProvisionedIndication>());
}

void TolmDeviceEndpointImp::HandleDeviceProvisionReq(const TolmEventPtr& event) {
  CHECK(event->GetEventType() == DeviceProvisionReqType);
  auto request = std::static_pointer_cast<TolmEventDeviceProvisionReq>(event);
  EP_INFO("%s: username(%s)", "oxa::TolmDeviceEndpointImp::HandleDeviceProvisionReq",
          request->username.c_str());
  CHECK(CheckStatus(kProvisionUnauthorized, kLaunchActivating, kActivatingWaitingProvisionReq));
  cached_provision_req_ = request;
  SetLaunchSubStatus(kActivatingOtapAuthenticating);
  // The provisioning handler (the HTTPS provisioning request) is not part of
  // this build: the OTAP step fails the way a refused request does.
  LOG(ERROR) << "oxa::TolmDeviceEndpointImp::HandleDeviceProvisionReq: provisioning handler not "
                "available in this build, provisioning failed";
  SetLaunchStatus(kLaunchActivateFailure, OTAP_Authorization_Failed);
  SendToApplication(std::make_shared<TolmEventDeviceProvisionResp>(
      OTAP_Authorization_Failed, TolmDeviceErrorCodeName(OTAP_Authorization_Failed)));
}

void TolmDeviceEndpointImp::OnEventFlowNotAvailable(const OXAEventPtr& event) {
  EP_ERROR("%s: %s: flow not available in this build, event dropped",
           "oxa::TolmDeviceEndpointImp", event->GetEventTypeName());
}

void TolmDeviceEndpointImp::HandleFlowNotAvailable(const TolmEventPtr& event) {
  EP_ERROR("%s: %s: flow not available in this build, event dropped",
           "oxa::TolmDeviceEndpointImp", TolmEvent::GetEventTypeName(*event));
}

void TolmDeviceEndpointImp::OnEventDeviceStop(const OXAEventPtr& event) {
  static const char kName[] = "oxa::TolmDeviceEndpointImp::OnEventDeviceStop";
  EP_INFO("%s", kName);
  CHECK(event->GetEventType() == DeviceStop);
  int32_t value = static_cast<OXAEventDeviceStop*>(event.get())->stop_value;
  int32_t launch = GetStatus().launch_status;
  if (launch == kLaunchStoped) {
    EP_INFO("%s: launch engine already stoped, response to application directly!", kName);
    SetStatus(kProvisionNull, kLaunchStoped, 0);
    SendToApplication(std::make_shared<TolmEventDeviceStopedIndication>(value));
  } else if (launch >= kLaunchActivating && launch <= kLaunchRuntimeError) {
    stop_value_ = value;
    SetStatus(kProvisionNull, kLaunchStopping, kStoppingBegin);
    ResetPolicyHandler();
    CreateAndSendStopNetworkEngineReq();
  } else if (launch == kLaunchStopping) {
    EP_INFO("%s: launch engine is stopping, duplicate stop event will ignore!", kName);
  } else {
    EP_ERROR("%s: invalid status: %d, stop event will ignore!", kName, launch);
  }
}

void TolmDeviceEndpointImp::ResetPolicyHandler() {
  // The policy handler comes with the device flows; there is none to drop.
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::ResetPolicyHandler");
}

void TolmDeviceEndpointImp::CreateAndSendStopNetworkEngineReq() {
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::CreateAndSendStopNetworkEngineReq");
  SetLaunchStatus(kLaunchStopping, kStoppingNetworkEngine);
  auto request = std::make_shared<OXAEventStopNetworkEngineReq>();
  request->host_id = GetHostID();
  SendOXAEvent(network_engine_.get(), request);
}

void TolmDeviceEndpointImp::OnEventStopNetworkEngineResp(const OXAEventPtr& event) {
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::OnEventStopNetworkEngineResp");
  CHECK(event->GetEventType() == StopNetworkEngineResp);
  CHECK(CheckStatus(kProvisionNull, kLaunchStopping, kStoppingNetworkEngine));
  ResetHostID();
  SetLaunchStatus(kLaunchStoped, 0);
  SendToApplication(std::make_shared<TolmEventDeviceStopedIndication>(stop_value_));
}

void TolmDeviceEndpointImp::OnEventStatusIndication(const OXAEventPtr& event) {
  static const char kName[] = "oxa::TolmDeviceEndpointImp::OnEventStatusIndication";
  EP_INFO("%s", kName);
  CHECK(event->GetEventType() == StatusIndication);
  auto* indication = static_cast<OXAEventStatusIndication*>(event.get());
  switch (indication->status) {
    case 1:
      // The stored data of the host is removed with the database once the
      // device database is part of the build; the status is reported now.
      EP_ERROR("%s, HostProhibited: no device database in this build, no data removed", kName);
      SetStatus(kProvisionHostProhibited, kLaunchProvisionAbnormal, 0);
      break;
    case 2:
      EP_ERROR("%s, L1QuicTimeout", kName);
      break;
    case 3:
      EP_ERROR("%s, L2QuicTimeout", kName);
      break;
    case 4:
      EP_ERROR("%s, DBIOError", kName);
      HandleDBIOError();
      break;
    case 7:
      EP_ERROR("%s, L1ProtocolOK", kName);
      SendToApplication(std::make_shared<TolmEventDeviceCommonIndication>(1, indication->text));
      break;
    case 8:
      EP_ERROR("%s, L1ProtocolBypassResult", kName);
      SendToApplication(std::make_shared<TolmEventDeviceCommonIndication>(2, indication->text));
      break;
    case 9:
      EP_ERROR("%s, L1ProtocolBypassServerIpIndication", kName);
      SendToApplication(std::make_shared<TolmEventDeviceCommonIndication>(3, indication->text));
      break;
    default:
      EP_ERROR("%s, unimplement", kName);
      break;
  }
}

void TolmDeviceEndpointImp::HandleDBIOError() {
  static const char kName[] = "oxa::TolmDeviceEndpointImp::HandleDBIOError";
  if (GetStatus().launch_status == kLaunchRunning) {
    EP_ERROR("%s, process", kName);
    SetLaunchStatus(kLaunchRuntimeError, DB_Error);
  } else {
    EP_ERROR("%s, ignore", kName);
  }
}

void TolmDeviceEndpointImp::HandleNetworkEngineError(int32_t error_code) {
  if (error_code == 10008) {
    HandleOXAEvent(std::make_shared<OXAEventStatusIndication>(1, "HostProhibited"));
  } else {
    EP_ERROR("%s, unimplement", "oxa::TolmDeviceEndpointImp::HandleNetworkEngineError");
  }
}

void TolmDeviceEndpointImp::OnEventProvisionTimeout(const OXAEventPtr& event) {
  static const char kName[] = "oxa::TolmDeviceEndpointImp::OnEventProvisionTimeout";
  EP_INFO("%s", kName);
  int32_t id = static_cast<OXAEventTimeout*>(event.get())->session_id;
  if (id != session_id()) {
    EP_INFO("%s, ignore provision timeout event, because not this sesssion event, "
            "timeout_event's session_id: %d, current session_id: %d",
            kName, id, session_id());
    return;
  }
  TolmDeviceStatus status = GetStatus();
  EP_INFO("%s, prov_status: %d, status: %d, substatus: %d", kName, status.provision_status,
          status.launch_status, status.launch_sub_status);
  if (status.launch_status != kLaunchActivating ||
      status.launch_sub_status < kActivatingOtapAuthenticating ||
      status.launch_sub_status > kActivatingDownLoadingPolicy) {
    EP_INFO("%s, ignore provision timeout!", kName);
    return;
  }
  SetLaunchStatus(kLaunchActivateFailure, Provision_Timeout);
  SendToApplication(std::make_shared<TolmEventDeviceProvisionResp>(Provision_Timeout, "Provision_Timeout"));
}

void TolmDeviceEndpointImp::OnEventResumeTimeout(const OXAEventPtr& event) {
  static const char kName[] = "oxa::TolmDeviceEndpointImp::OnEventResumeTimeout";
  EP_INFO("%s", kName);
  int32_t id = static_cast<OXAEventTimeout*>(event.get())->session_id;
  if (id != session_id()) {
    EP_INFO("%s, ignore resume timeout event, because not this sesssion event, "
            "timeout_event's session_id: %d, current session_id: %d",
            kName, id, session_id());
    return;
  }
  TolmDeviceStatus status = GetStatus();
  if (status.launch_status != kLaunchResuming ||
      status.launch_sub_status < kResumingLoadingProvisionInfo ||
      status.launch_sub_status > kResumingLoadedProvisionInfo) {
    EP_INFO("%s, ignore resume timeout!", kName);
    return;
  }
  SetLaunchStatus(kLaunchResumeFailure, Resume_Timeout);
  SendToApplication(std::make_shared<TolmEventDeviceResumeResp>(Resume_Timeout, "Resume_Timeout"));
}

void TolmDeviceEndpointImp::OnEventDeviceDelegationResp(const OXAEventPtr& event) {
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::OnEventDeviceDelegationResp");
  CHECK(event->GetEventType() == DeviceDelegationResp);
  auto* answer = static_cast<OXAEventDeviceDelegationResp*>(event.get());
  auto response = std::make_shared<TolmEventDeviceDelegationResp>();
  response->result = answer->result;
  if (answer->result == 0) {
    response->username = answer->username;
    response->pincode = answer->pincode;
  }
  SendToApplication(response);
}

}  // namespace oxa
