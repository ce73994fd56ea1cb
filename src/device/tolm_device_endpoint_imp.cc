/*
 * Takes one device through activation, resume, running and stop as a state machine driven by
 * events. Two dispatchers on one task runner look up a handler by event type, launch status and
 * sub-status; a handler does its step, sends the next request and moves the status on, so that the
 * answer finds its own handler. A first activation goes through OTAP, layer one, EAP, layer two,
 * policy download, user credential and policy save; a provisioned device opens its database with
 * the user's key and resumes both layers. Start is accepted only after Initialize, and again only
 * once a stop has finished.
 */
#include "device/tolm_device_endpoint_imp.h"

#include <utility>

#include "base/logging.h"
#include "base/ryl_version.h"
#include "client/korvane_stun_client_factory.h"
#include "device/db/database_service.h"
#include "device/provision/device_provision_db.h"
#include "device/policy/policy_rule.h"
#include "device/provision/layer_one_params.h"
#include "device/tolm_event.h"
#include "engine/registered_parameters.h"
#include "engine/util/string_util.h"

namespace oxa {

namespace {
// 128 * 1024 = 131072 bytes. It applies only to the endpoint's own thread, not to a shared module
// thread.
constexpr size_t kEndpointThreadStackSize = 128 * 1024;
}  // namespace

// Both macros call info() or error() of the enclosing object, so they work only inside member
// functions; the free function get_default_tolm_device_info uses LOG instead.
#define EP_INFO(...) LOGITEM_PRINTF(info(), __VA_ARGS__)
#define EP_ERROR(...) LOGITEM_PRINTF(error(), __VA_ARGS__)

// The configuration is copied into a store of its own, so later changes to the caller's map do not
// reach the endpoint.
std::shared_ptr<TolmDeviceEndpointImp> TolmDeviceEndpointImp::CreateDeviceEndpoint(
    TolmEventHandler* application, const ConfigMap& config) {
  auto store = std::make_shared<TolmEndpointConfig>();
  TolmEndpointConfig::StringMap items(config.begin(), config.end());
  // No switches: the store reads no settings file and gets an empty "cfg".
  store->Initialize(items, nullptr);
  return std::make_shared<TolmDeviceEndpointImp>(application, std::move(store));
}

// The engine comes first because the provision handler reaches it through the lambda below. The
// event runner is set up only after the engine, the storage and both handlers exist, since event
// handlers use all of them.
TolmDeviceEndpointImp::TolmDeviceEndpointImp(TolmEventHandler* application,
                                             std::shared_ptr<TolmEndpointConfig> config)
    : TolmDeviceEndpoint(application, std::move(config)), ModuleLogger("TolmDeviceEndpoint") {
  EP_INFO("%s, ryl_version:%s", "oxa::TolmDeviceEndpointImp::TolmDeviceEndpointImp",
          base::GetRylVersion());
  CreateNetworkEngine();
  storage_ = std::make_unique<DeviceStorage>(GetTolmEndpointConfig());
  // The lambda reads network_engine_ at the time of each call instead of keeping a pointer, so
  // after the engine has been reset it yields null and not a dangling address.
  provision_handler_ = std::make_shared<DeviceProvisionHandler>(
      this, GetTolmEndpointConfig(), [this]() -> OXAEventHandlerBase* { return network_engine_.get(); });
  policy_handler_ = std::make_shared<DevicePolicyHandler>(this);
  StartEventHandlerThread();
  CreateOXAEventHandlerMap();
  CreateTolmEventHandlerMap();
  // Only the launch status is written. The other two fields must already be kProvisionNull and 0
  // by default, because OnEventDeviceInitialize checks for exactly that triple.
  std::lock_guard<std::mutex> lock(status_lock_);
  status_.launch_status = kLaunchUninitialized;  // no indication for this one
}

// The order matters: event handling ends first, so no handler runs while the members go away. The
// policy handler is then detached, and the provision handler goes before the engine that its
// lambda looks up.
TolmDeviceEndpointImp::~TolmDeviceEndpointImp() {
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::~TolmDeviceEndpointImp");
  StopEventHandlerThread();
  SwapPolicyHandler(nullptr);
  provision_handler_.reset();
  network_engine_.reset();
}

void TolmDeviceEndpointImp::CreateNetworkEngine() {
  CHECK(GetAppType() == TolmApplicationType::Device);
  // The oxa:: qualifier is needed: inside the class the plain name means this member function,
  // which hides the free function that builds the engine.
  network_engine_ = oxa::CreateNetworkEngine(this, GetAppType());
  CHECK(network_engine_) << "no network engine";
}

// Chooses where the handlers run. The shared module thread is used only when the setting is
// present and true; if it is absent or false, the endpoint starts and owns a thread. Failing to
// get either one is fatal, since no event could be handled without a runner.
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
  // Both kinds of event get the same single-thread runner, so two handlers never overlap. The
  // cached answers, host_info_ and stop_value_ are used without a lock on that ground; giving the
  // two kinds different runners would break it.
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

// The key is event type, launch status and sub-status. The provision status is not part of it,
// which is why the handlers check it themselves. An answer that comes too late finds no entry:
// when a time-out has already set kLaunchActivateFailure, a LayerOneActiveConnectResp is logged
// and dropped. A new step needs both an entry here and a handler that sets the matching sub-status
// beforehand.
void TolmDeviceEndpointImp::CreateOXAEventHandlerMap() {
  using E = TolmDeviceEndpointImp;
  oxa_handlers_ = {
      {{DeviceInitialize, kLaunchUninitialized, 0}, &E::OnEventDeviceInitialize},
      {{DeviceStart, kLaunchStoped, 0}, &E::OnEventDeviceStart},
      {{OtapAuthenticateResp, kLaunchActivating, kActivatingOtapAuthenticating},
       &E::OnEventOtapAuthenticateResp},
      {{LayerOneActiveConnectResp, kLaunchActivating, kActivatingL1Activating},
       &E::OnEventLayerOneActiveConnectResp},
      {{EapAuthenticateResp, kLaunchActivating, kActivatingEapAuthenticating},
       &E::OnEventEapAuthenticateResp},
      {{LayerTwoActiveConnectResp, kLaunchActivating, kActivatingL2Activating},
       &E::OnEventLayerTwoActiveConnectResp},
      {{DevicePolicyDownloaded, kLaunchActivating, kActivatingDownLoadingPolicy},
       &E::OnEventDevicePolicyDownloaded},
      {{DevicePolicySaved, kLaunchActivating, kActivatingSavingPolicy},
       &E::OnEventDevicePolicySaved},
      {{LayerOneResumeConnectResp, kLaunchResuming, kResumingL1Resuming},
       &E::OnEventLayerOneResumeConnectResp},
      {{LayerTwoResumeConnectResp, kLaunchResuming, kResumingL2Resuming},
       &E::OnEventLayerTwoResumeConnectResp},
      {{StopNetworkEngineResp, kLaunchStopping, kStoppingNetworkEngine},
       &E::OnEventStopNetworkEngineResp},
  };
}

// Requests from the application use the same kind of key, so each is accepted in one state only. A
// second provision request during activation, for instance, no longer meets
// kActivatingWaitingProvisionReq and is dropped with a log line.
void TolmDeviceEndpointImp::CreateTolmEventHandlerMap() {
  using E = TolmDeviceEndpointImp;
  tolm_handlers_ = {
      {{DeviceProvisionReqType, kLaunchActivating, kActivatingWaitingProvisionReq},
       &E::HandleDeviceProvisionReq},
      {{SetUserCredentialResp, kLaunchActivating, kActivatingWaitingDatabaseKey},
       &E::HandleSetUserCredentialResp},
      {{DeviceResumeReq, kLaunchResuming, kResumingWaitingResumeReq}, &E::HandleDeviceResumeReq},
      {{TolmDeviceDelegationReq, kLaunchRunning, 0}, &E::HandleDeviceDelegationReq},
  };
}

// Does no work itself; OnEventDeviceInitialize does it when the event is handled. A repeated call
// finds the launch status at kLaunchStoped, matches no table entry and has no effect beyond a log
// line.
void TolmDeviceEndpointImp::Initialize() {
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::Initialize");
  SendOXAEvent(this, std::make_shared<OXAEventDeviceInitialize>());
}

// Takes effect only in kLaunchStoped. Sent in another state, such as after a failed activation,
// the event is logged and dropped, and the endpoint has to be stopped first.
void TolmDeviceEndpointImp::Start() {
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::Start");
  SendOXAEvent(this, std::make_shared<OXAEventDeviceStart>());
}

// The value is not interpreted here; it comes back to the application in
// TolmEventDeviceStopedIndication.
void TolmDeviceEndpointImp::Stop(int32_t value) {
  EP_INFO("%s: %d", "oxa::TolmDeviceEndpointImp::Stop", value);
  SendOXAEvent(this, std::make_shared<OXAEventDeviceStop>(value));
}

void TolmDeviceEndpointImp::processOXAEvent(const OXAEventPtr& event) {
  static const char kName[] = "oxa::TolmDeviceEndpointImp::processOXAEvent";
  EP_INFO("%s: recv<%s>", kName, event->GetEventTypeName());
  // These five events bypass the table because they may arrive in more than one status. Their
  // handlers decide for themselves whether the current status or session still wants them.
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
  // One snapshot serves both the lookup and the error line, so the log shows the very status that
  // had no handler.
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

// Compares all three fields of a single snapshot, so it cannot mix values from before and after a
// change.
bool TolmDeviceEndpointImp::CheckStatus(int32_t provision, int32_t launch, int32_t sub) const {
  return GetStatus() == TolmDeviceStatus{provision, launch, sub};
}

// Replaces all three fields at once, for transitions that change the provision status too. The
// copy is taken under the lock and reported after it is released: status_lock_ is not held while
// the event goes out, and the report describes this change even if another follows at once.
void TolmDeviceEndpointImp::SetStatus(int32_t provision, int32_t launch, int32_t sub) {
  TolmDeviceStatus copy;
  {
    std::lock_guard<std::mutex> lock(status_lock_);
    status_ = {provision, launch, sub};
    copy = status_;
  }
  ReportStatus(copy);
}

// Keeps the provision status. A failure during activation therefore stays kProvisionUnauthorized,
// while a failed resume stays kProvisionAuthorized.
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

// For progress within one phase: the launch status and provision status remain as they are.
void TolmDeviceEndpointImp::SetLaunchSubStatus(int32_t sub) {
  TolmDeviceStatus copy;
  {
    std::lock_guard<std::mutex> lock(status_lock_);
    status_.launch_sub_status = sub;
    copy = status_;
  }
  ReportStatus(copy);
}

// The three setters all end here, so each call gives the application an indication, even when the
// new values equal the old ones.
void TolmDeviceEndpointImp::ReportStatus(const TolmDeviceStatus& status) {
  EP_INFO("%s: %s", "oxa::TolmDeviceEndpointImp::CreateDeviceStatusIndication",
          TolmDeviceStatusText(status).c_str());
  SendToApplication(std::make_shared<TolmEventDeviceStatusIndication>(status));
}

void TolmDeviceEndpointImp::SendToApplication(const TolmEventPtr& event) {
  // Without an application the event is dropped, so callers need no null test of their own.
  if (application() != nullptr) SendTolmEvent(application(), event);
}

// ---- host id ----

void TolmDeviceEndpointImp::SetHostID(uint32_t host_id) {
  EP_INFO("%s: %u", "oxa::TolmDeviceEndpointImp::SetHostID", host_id);
  // The id is stored before the endpoint is registered under it, so code that finds the endpoint
  // through the container already reads the new id.
  host_id_.store(host_id);
  TolmEndpointContainer::GetInstance()->RegisterEndpoint(host_id, this);
  set_default_host_id_if_unset(host_id);
}

void TolmDeviceEndpointImp::ResetHostID() {
  // The exchange reads and clears the id in one step. A second call gets 0 and returns, so the
  // same id is not unregistered twice.
  uint32_t old = host_id_.exchange(0);
  EP_INFO("%s: %u", "oxa::TolmDeviceEndpointImp::ResetHostID", old);
  if (old == 0) return;
  TolmEndpointContainer::GetInstance()->UnregisterEndpoint(old);
  clear_default_host_id_if(old);
}

std::shared_ptr<const std::vector<L2TargetHost>> TolmDeviceEndpointImp::GetL2TargetHostList()
    const {
  // The result is never null: before any target is known the caller gets an empty list and can
  // test empty() directly. The pointer is copied under the lock, and the list it points to is not
  // changed afterwards.
  std::lock_guard<std::mutex> lock(l2_lock_);
  return l2_targets_ ? l2_targets_ : std::make_shared<const std::vector<L2TargetHost>>();
}

std::vector<std::string> TolmDeviceEndpointImp::GetGatewayAddrList() const {
  // Returns a copy made under the lock, so the caller can walk through it while a new activation
  // or resume replaces the member.
  std::lock_guard<std::mutex> lock(gateway_lock_);
  return gateway_addr_list_;
}

// ---- services to other components ----

std::shared_ptr<DevicePolicyHandler> TolmDeviceEndpointImp::GetPolicyHandler() const {
  // The returned pointer shares ownership. A caller in the middle of a rule search keeps its
  // handler alive even if ResetPolicyHandler puts another one in place meanwhile.
  std::lock_guard<std::mutex> lock(policy_lock_);
  return policy_handler_;
}

std::shared_ptr<const PolicyRule> TolmDeviceEndpointImp::SearchPolicyRuleByName(
    const std::string& name) {
  return GetPolicyHandler()->SearchPolicyRuleByName(name);
}

void TolmDeviceEndpointImp::RegisterPolicyRuleChangeObserver(const std::string& name,
                                                             PolicyRuleChangeObserver* observer) {
  GetPolicyHandler()->RegisterPolicyRuleChangeObserver(name, observer);
}

void TolmDeviceEndpointImp::UnRegisterPolicyRuleChangeObserver(
    const std::string& name, PolicyRuleChangeObserver* observer) {
  GetPolicyHandler()->UnRegisterPolicyRuleChangeObserver(name, observer);
}

std::vector<std::shared_ptr<DatabaseService>> TolmDeviceEndpointImp::GetSubProcessDBList() const {
  return storage_->sub_process_dbs();
}

std::shared_ptr<DeviceProvisionDB> TolmDeviceEndpointImp::GetDeviceProvisionDB() const {
  return storage_->GetDeviceProvisionDB();
}

// Either output pointer may be null. The result is false if there is no default endpoint or it is
// of another type, since dynamic_cast gives null in both cases.
bool get_default_tolm_device_info(uint32_t* host_id, std::vector<L2TargetHost>* targets) {
  auto* endpoint = dynamic_cast<TolmDeviceEndpointImp*>(FindDefaultDeviceEndpoint());
  if (endpoint == nullptr) return false;
  const uint32_t id = endpoint->GetHostID();
  if (host_id) *host_id = id;
  if (!targets) return true;
  // An immutable copy: the event thread swaps in a new list, never edits it.
  auto list = endpoint->GetL2TargetHostList();
  // When targets are asked for but none is known, the call fails although *host_id has already
  // been written, so callers should go by the return value.
  if (list->empty()) return false;
  *targets = *list;
  LOG(INFO) << "get_default_tolm_device_info: appserver host_id=" << list->front().host_id;
  return true;
}

bool TolmDeviceEndpointImp::ReplaceDatabaseKey(const std::string& new_key) {
  return storage_->ReplaceDatabaseKey(new_key);
}

// Refused unless the endpoint is uninitialized or stopped, because in other states the flows rely
// on what is stored. A start that found the device locked sits in kLaunchProvisionAbnormal, so the
// call returns false there as well.
bool TolmDeviceEndpointImp::ClearBootstrapDB() {
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::ClearBootstrapDB");
  const int32_t launch = GetStatus().launch_status;
  if (launch != kLaunchUninitialized && launch != kLaunchStoped) return false;
  return storage_->ClearBootstrapDB();
}

void TolmDeviceEndpointImp::Reserved1() { CHECK(0 && "unimplemented"); }
void TolmDeviceEndpointImp::Reserved2() { CHECK(0 && "unimplemented"); }

// ---- handlers ----

void TolmDeviceEndpointImp::OnEventDeviceInitialize(const OXAEventPtr& event) {
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::OnEventDeviceInitialize");
  // The table has already matched the event type, launch status and sub-status; what the second
  // check adds is the provision status.
  CHECK(event->GetEventType() == DeviceInitialize);
  CHECK(CheckStatus(kProvisionNull, kLaunchUninitialized, 0));
  // The engine is initialized before kLaunchStoped is set, because that status is what lets a
  // Start event through.
  network_engine_->Initialize();
  SetStatus(kProvisionNull, kLaunchStoped, 0);
}

void TolmDeviceEndpointImp::OnEventDeviceStart(const OXAEventPtr& event) {
  static const char kName[] = "oxa::TolmDeviceEndpointImp::OnEventDeviceStart";
  EP_INFO("%s", kName);
  CHECK(event->GetEventType() == DeviceStart);
  CHECK(CheckStatus(kProvisionNull, kLaunchStoped, 0));
  // A new number for each start makes the timers of earlier starts stale: a time-out created in
  // session 1 that fires in session 2 is recognised by its number and ignored.
  session_id_.fetch_add(1);
  // Names from configuration become paths: unsafe ones open nothing.
  std::shared_ptr<DeviceProvisionDB> bootstrap;
  if (storage_->DeviceNamesSafe()) bootstrap = storage_->GetDeviceProvisionDB();
  if (!bootstrap || !bootstrap->IsUsable()) {
    EP_ERROR("%s, bootstrap database not usable", kName);
    SetStatus(kProvisionUnauthorized, kLaunchActivateFailure, DB_Error);
    return;
  }
  int32_t provision_status = bootstrap->LoadProvisionStatus();
  const uint32_t stored_host_id = bootstrap->LoadHostID();
  // Both values have been read, so the reference is let go before the switch, whose default branch
  // removes and reopens databases.
  bootstrap.reset();
  // Both of these states register the endpoint under the stored id, and 0 stands for no id.
  // Authorized with id 0 is therefore changed to kProvisionUnauthorized and takes the default
  // branch below. A locked device is left out of the test, as its branch uses no id.
  if ((provision_status == kProvisionAuthorized || provision_status == kProvisionHostProhibited) &&
      stored_host_id == 0) {
    EP_ERROR("%s, stored provision status %d without a host id, activating again", kName,
             provision_status);
    provision_status = kProvisionUnauthorized;
  }
  switch (provision_status) {
    case kProvisionAuthorized:
      // The id must be set before the resume, whose requests carry it. The status is set before
      // the indication is sent, so that a resume request sent in reply finds its table entry.
      SetHostID(stored_host_id);
      SetStatus(kProvisionAuthorized, kLaunchResuming, kResumingWaitingResumeReq);
      SendToApplication(std::make_shared<TolmEventProvisionedIndication>());
      return;
    case kProvisionHostProhibited:
      SetHostID(stored_host_id);
      SetStatus(kProvisionHostProhibited, kLaunchProvisionAbnormal, 0);
      return;
    case kProvisionLocked:
      // Nothing is wiped: the host has to clear the device first.
      EP_ERROR("%s, device locked, the host must clear it before an activation", kName);
      SetStatus(kProvisionLocked, kLaunchProvisionAbnormal, 0);
      return;
    // Covers kProvisionUnauthorized and any stored value not named above; both lead to a fresh
    // activation, which deletes the existing databases.
    default:
      StartActivation();
      return;
  }
}

void TolmDeviceEndpointImp::StartActivation() {
  static const char kName[] = "oxa::TolmDeviceEndpointImp::StartActivation";
  // Checked before the removals, because the configured names take part in file paths; one bad
  // name stops the activation with nothing deleted.
  if (!storage_->SubProcessNamesSafe()) {
    EP_ERROR("%s, unsafe sub-process name, nothing removed or opened", kName);
    SetStatus(kProvisionUnauthorized, kLaunchActivateFailure, DB_Error);
    return;
  }
  // Old files have to go first: the key used below is newly generated, so files keyed during an
  // earlier activation would not open with it.
  storage_->RemoveDatabaseFile();
  storage_->RemoveSubProcessDatabaseFiles();
  // A throw-away key until the user's credential re-keys the database.
  if (!storage_->OpenDatabaseAndSubProcessDBs(gen_uuid())) {
    EP_ERROR("%s, databases not available", kName);
    SetStatus(kProvisionUnauthorized, kLaunchActivateFailure, DB_Error);
    return;
  }
  // The status comes before the indication, so that a provision request sent in reply meets
  // kActivatingWaitingProvisionReq.
  SetStatus(kProvisionUnauthorized, kLaunchActivating, kActivatingWaitingProvisionReq);
  SendToApplication(std::make_shared<TolmEventNotProvisionedIndication>());
}

// The text sent along is the name of the code. Callers set the failed launch status themselves,
// before or after other steps of their own.
void TolmDeviceEndpointImp::SendDeviceProvisionError(int32_t code) {
  EP_INFO("%s, err_code: %d", "oxa::TolmDeviceEndpointImp::CreateDeviceProvisionError", code);
  SendToApplication(
      std::make_shared<TolmEventDeviceProvisionResp>(code, TolmDeviceErrorCodeName(code)));
}

void TolmDeviceEndpointImp::HandleDeviceProvisionReq(const TolmEventPtr& event) {
  CHECK(event->GetEventType() == DeviceProvisionReqType);
  auto request = std::static_pointer_cast<TolmEventDeviceProvisionReq>(event);
  // Only the user name is logged; the PIN code stays out of the log.
  EP_INFO("%s: username(%s)", "oxa::TolmDeviceEndpointImp::HandleDeviceProvisionReq",
          request->username.c_str());
  CHECK(CheckStatus(kProvisionUnauthorized, kLaunchActivating, kActivatingWaitingProvisionReq));
  if (request->pinCode.empty()) {
    // EAP cannot run without a PIN: fail before anything leaves the device.
    SetLaunchStatus(kLaunchActivateFailure, EAP_Authorization_Failed);
    SendDeviceProvisionError(EAP_Authorization_Failed);
    return;
  }
  // The request is kept because the user name and PIN code are needed a second time, for EAP, once
  // layer one is up.
  cached_provision_req_ = request;
  SetLaunchSubStatus(kActivatingOtapAuthenticating);
  auto otap = std::make_shared<OXAEventOtapAuthenticateReq>();
  otap->username = request->username;
  otap->pinCode = request->pinCode;
  SendOXAEvent(provision_handler_.get(), otap);
  // One timer spans the steps from OTAP to the policy download; it is not restarted between them.
  // The configured time must therefore be enough for all of them together.
  StartProvisionTimer();
}

void TolmDeviceEndpointImp::StartProvisionTimer() {
  auto config = GetTolmEndpointConfig();
  // The default is 60 seconds, used when the setting is absent and also passed as the fallback
  // when it is read.
  const uint32_t seconds = config->HasConfig("dev_prov_timeout_sec")
                               ? config->GetUint32("dev_prov_timeout_sec", false, 60)
                               : 60;
  // The session number is fixed when the timer is armed. The timer is not cancelled on success;
  // OnEventProvisionTimeout compares the number and the status instead.
  SendOXAEventDelayed(this, std::make_shared<OXAEventDeviceProvisionTimeout>(session_id()),
                      base::TimeDelta::FromSeconds(seconds));
}

void TolmDeviceEndpointImp::OnEventOtapAuthenticateResp(const OXAEventPtr& event) {
  static const char kName[] = "oxa::TolmDeviceEndpointImp::OnEventOtapAuthenticateResp";
  EP_INFO("%s", kName);
  CHECK(CheckStatus(kProvisionUnauthorized, kLaunchActivating, kActivatingOtapAuthenticating));
  auto answer = std::static_pointer_cast<OXAEventOtapAuthenticateResp>(event);
  if (answer->result != 0) {
    EP_INFO("%s, errno: %d", kName, answer->result);
    SetLaunchStatus(kLaunchActivateFailure, OTAP_Authorization_Failed);
    SendDeviceProvisionError(OTAP_Authorization_Failed);
    return;
  }
  // Layer two and the policy need an application server: checked before
  // anything is saved.
  if (answer->appserver_ids.empty()) {
    EP_ERROR("%s, no application server in the answer", kName);
    SetLaunchStatus(kLaunchActivateFailure, L2_Activate_Failed);
    SendDeviceProvisionError(L2_Activate_Failed);
    return;
  }
  // The keys are stored before the host id is registered and before the engine is asked to
  // connect, so a storage failure ends the activation with neither of them done.
  if (!storage_->SaveLayerOneConnKeyList(answer->host_id, answer->host_key, answer->kt,
                                         answer->ka)) {
    EP_ERROR("%s, layer-one keys not saved", kName);
    SetLaunchStatus(kLaunchActivateFailure, DB_Error);
    return;
  }
  // Later steps read this answer: EAP takes its server and PIN id from it, layer two its server,
  // and the final store the layer-one key, gateway and STUN data.
  cached_otap_resp_ = answer;
  SetHostID(answer->host_id);
  // The list is built privately and then swapped in as a pointer to const. Readers that hold the
  // previous list keep it unchanged.
  auto targets = std::make_shared<std::vector<L2TargetHost>>();
  for (uint32_t id : answer->appserver_ids) targets->push_back(L2TargetHost{"", id});
  {
    std::lock_guard<std::mutex> lock(l2_lock_);
    l2_targets_ = std::move(targets);
  }
  auto factory = CreateSTUNClientFactory(*GetTolmEndpointConfig(), answer->stun_server_host,
                                         static_cast<uint32_t>(answer->stun_server_port));
  // Without a new factory, whatever was set before stays in place. The endpoint keeps its own
  // reference beside the one it passes on.
  if (factory) {
    stun_factory_ = factory;
    SetSTUNClientFactory(factory);
  }
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::CreateLayerOneActiveConnectReq");
  auto gateways = ResolveGatewayAddrList(*GetTolmEndpointConfig(), answer->gateway_addr);
  if (gateways.empty()) {
    EP_ERROR("%s", "empty addr_list!");
    SetLaunchStatus(kLaunchActivateFailure, L1_Activate_Failed);
    return;
  }
  {
    // The member gets a copy here because the local list is moved into the request below; after
    // that move it must not be read again.
    std::lock_guard<std::mutex> lock(gateway_lock_);
    gateway_addr_list_ = gateways;
  }
  auto request = std::make_shared<OXAEventLayerOneActiveConnectReq>();
  request->host_id = GetHostID();
  request->host_key = answer->host_key;
  request->gateway_addr_list = std::move(gateways);
  request->gateway_port = GatewayPort(*GetTolmEndpointConfig());
  request->local_host = GetTolmEndpointConfig()->GetString("tolm_endpoint_local_host", true, "");
  // This is a plain pointer, and the ownership stays with the storage. The stop path therefore
  // releases the databases only after the engine has answered the stop request.
  request->db_service = storage_->db_handler().get();
  SendOXAEvent(network_engine_.get(), request);
  // The sub-status is moved on after the request is sent. This works because the answer is handled
  // as a later event on this same runner, when the handler has already returned; a synchronous
  // answer would find no table entry.
  SetLaunchSubStatus(kActivatingL1Activating);
}

void TolmDeviceEndpointImp::OnEventLayerOneActiveConnectResp(const OXAEventPtr& event) {
  static const char kName[] = "oxa::TolmDeviceEndpointImp::OnEventLayerOneActiveConnectResp";
  EP_INFO("%s", kName);
  CHECK(CheckStatus(kProvisionUnauthorized, kLaunchActivating, kActivatingL1Activating));
  auto* answer = static_cast<OXAEventConnectResp*>(event.get());
  if (answer->error_code != 0) {
    // The failed status is set before the engine error is looked at, because code 10008 can turn
    // it into the host-prohibited status. In the reverse order this line would overwrite that
    // result. The application is sent L1_Activate_Failed, not the engine's own code.
    SetLaunchStatus(kLaunchActivateFailure, 0);
    HandleNetworkEngineError(answer->error_code);
    SendDeviceProvisionError(L1_Activate_Failed);
    return;
  }
  auto request = std::make_shared<OXAEventEapAuthenticateReq>();
  request->host_id = GetHostID();
  request->application_id =
      GetTolmEndpointConfig()->GetString("dev_prov_application_id", true, "");
  request->username = cached_provision_req_->username;
  request->pinCode = cached_provision_req_->pinCode;
  // front() needs a list that is not empty; OnEventOtapAuthenticateResp ended the activation if it
  // was.
  request->appserver_id = cached_otap_resp_->appserver_ids.front();
  request->eap_pin_id = cached_otap_resp_->eap_pin_id;
  SendOXAEvent(provision_handler_.get(), request);
  SetLaunchSubStatus(kActivatingEapAuthenticating);
}

void TolmDeviceEndpointImp::OnEventEapAuthenticateResp(const OXAEventPtr& event) {
  static const char kName[] = "oxa::TolmDeviceEndpointImp::OnEventEapAuthenticateResp";
  EP_INFO("%s", kName);
  CHECK(CheckStatus(kProvisionUnauthorized, kLaunchActivating, kActivatingEapAuthenticating));
  auto answer = std::static_pointer_cast<OXAEventEapAuthenticateResp>(event);
  if (answer->error_code != 0) {
    SetLaunchStatus(kLaunchActivateFailure, EAP_Authorization_Failed);
    SendDeviceProvisionError(EAP_Authorization_Failed);
    return;
  }
  // Kept because this host key is needed twice: now for the layer-two connection, and later as
  // l2_crypt_key in the stored host data.
  cached_eap_resp_ = answer;
  auto request = std::make_shared<OXAEventLayerTwoActiveConnectReq>();
  request->host_id = GetHostID();
  request->appserver_id = cached_otap_resp_->appserver_ids.front();
  request->host_key = answer->host_key;
  SendOXAEvent(network_engine_.get(), request);
  SetLaunchSubStatus(kActivatingL2Activating);
}

void TolmDeviceEndpointImp::OnEventLayerTwoActiveConnectResp(const OXAEventPtr& event) {
  static const char kName[] = "oxa::TolmDeviceEndpointImp::OnEventLayerTwoActiveConnectResp";
  EP_INFO("%s", kName);
  CHECK(CheckStatus(kProvisionUnauthorized, kLaunchActivating, kActivatingL2Activating));
  auto* answer = static_cast<OXAEventConnectResp*>(event.get());
  if (answer->error_code != 0) {
    SetLaunchStatus(kLaunchActivateFailure, 0);
    SendDeviceProvisionError(L2_Activate_Failed);
    return;
  }
  // The status changes before the synchronizer is started, so that DevicePolicyDownloaded finds
  // its entry however soon it is sent.
  SetLaunchSubStatus(kActivatingDownLoadingPolicy);
  StartSynchronizePolicy(false);
}

// Serves both flows. A resume hands over the open database at once; an activation leaves
// db_service unset, because the database still has its temporary key, and passes it on in
// OXAEventDevicePolicyCanSave after the re-keying.
void TolmDeviceEndpointImp::StartSynchronizePolicy(bool resume) {
  static const char kName[] = "oxa::TolmDeviceEndpointImp::StartSynchronizePolicy";
  EP_INFO("%s", kName);
  auto targets = GetL2TargetHostList();
  // Both flows end before this point when no target is known.
  CHECK(!targets->empty()) << "no layer-two target for the EAP service";
  auto request = std::make_shared<OXAEventDeviceCanStartPolicySynchronizer>();
  request->host_id = GetHostID();
  request->eap_service_host_id = targets->front().host_id;
  request->eap_service_port = param::EAPService_Port().value();
  if (resume) {
    // The string literal is a non-null pointer, so it does not affect the condition; it only puts
    // the text into the failure message.
    CHECK(storage_->db_handler() &&
          "db_handler_ didn't initialized when start policy synchor in resume process.");
    request->db_service = storage_->db_handler().get();
  }
  SendOXAEvent(GetPolicyHandler().get(), request);
  EP_INFO("%s: host_id: %d, EAP_service: [%d:%d]", kName, static_cast<int>(request->host_id),
          static_cast<int>(request->eap_service_host_id), request->eap_service_port);
}

void TolmDeviceEndpointImp::OnEventDevicePolicyDownloaded(const OXAEventPtr& event) {
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::OnEventDevicePolicyDownloaded");
  CHECK(event->GetEventType() == DevicePolicyDownloaded);
  CHECK(CheckStatus(kProvisionUnauthorized, kLaunchActivating, kActivatingDownLoadingPolicy));
  // Set before the two messages go out, since the reply to the second, SetUserCredentialResp, is
  // accepted only in this sub-status.
  SetLaunchSubStatus(kActivatingWaitingDatabaseKey);
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::CreateDeviceProvisionSuccess");
  // Success here means that the server side is done. The device counts as kProvisionAuthorized
  // only after the credential and the policy have been stored, in OnEventDevicePolicySaved.
  SendToApplication(std::make_shared<TolmEventDeviceProvisionResp>(0, "Provision Success"));
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::CreateSetUserCredentialReq");
  SendToApplication(std::make_shared<TolmEventSetUserCredentialReq>());
}

void TolmDeviceEndpointImp::HandleSetUserCredentialResp(const TolmEventPtr& event) {
  static const char kName[] = "oxa::TolmDeviceEndpointImp::HandleSetUserCredentialResp";
  EP_INFO("%s", kName);  // the user key is never logged
  CHECK(event->GetEventType() == SetUserCredentialResp);
  CHECK(CheckStatus(kProvisionUnauthorized, kLaunchActivating, kActivatingWaitingDatabaseKey));
  const std::string user_key = static_cast<TolmEventSetUserCredentialResp*>(event.get())->userKey;
  // Reports the verdict without touching the status. After a refusal the sub-status is still
  // kActivatingWaitingDatabaseKey, so the next credential is handled like the first.
  auto answer = [this](int32_t result) {
    auto validation = std::make_shared<TolmEventUserCredentialValidation>();
    validation->result = result;
    SendToApplication(validation);
  };
  // An empty key would leave the key store unencrypted: refused whatever
  // the rules say; the host may send another one.
  if (user_key.empty()) {
    EP_ERROR("%s: empty credential refused", kName);
    answer(1);
    return;
  }
  auto rule = SearchPolicyRuleByName(kPasswordStrengthPolicyName);
  EP_INFO("%s: policy rule: (%p)", kName, static_cast<const void*>(rule.get()));
  // The strength test is skipped when the rule is missing, is of another type, or is disabled; the
  // cast gives null in the first two cases.
  auto strength = std::dynamic_pointer_cast<const PasswordStrengthPolicyRule>(rule);
  if (strength && strength->is_enabled()) {
    // 0 means accepted; other results go to the application unchanged as the reason for the
    // refusal.
    const int32_t ret = strength->Enforce(user_key);
    EP_INFO("%s: need enforce ret: %d", kName, ret);
    if (ret != 0) {
      answer(ret);
      return;
    }
  }
  // This tells the application only that the credential was accepted. A storage failure further
  // down is reported separately, through the launch status.
  answer(0);
  SetLaunchSubStatus(kActivatingSavingProvisionInfo);

  // Every step is checked and the first failure ends the activation before
  // anything marks the device provisioned: the next start activates again
  // instead of finding a database it cannot open.
  const std::string uuid = gen_uuid();
  // Collects what a resume needs without asking the OTAP or EAP service again: both layer keys,
  // the gateway, the targets and the STUN server.
  HostInfo host_data;
  host_data.host_id = GetHostID();
  host_data.gateway_addr = cached_otap_resp_->gateway_addr;
  host_data.l1_crypt_key = cached_otap_resp_->host_key;
  host_data.l2_crypt_key = cached_eap_resp_->host_key;
  host_data.L2_target_host_list = *GetL2TargetHostList();
  host_data.stun_server_host = cached_otap_resp_->stun_server_host;
  host_data.stun_server_port = static_cast<uint16_t>(cached_otap_resp_->stun_server_port);
  // The database key is the credential followed directly by the UUID: "ab12" and "U7" give
  // "ab12U7". HandleDeviceResumeReq joins them in the same order, and changing either place alone
  // would make existing databases impossible to open.
  if (!storage_->StoreDataToDBList(host_data, user_key + uuid)) {
    EP_ERROR("%s: the databases could not be re-keyed and filled", kName);
    SetLaunchStatus(kLaunchActivateFailure, DB_Error);
    return;
  }
  // The UUID is half of the new key and exists nowhere else after this call. If it cannot be
  // stored, the key cannot be rebuilt at the next start, so the activation is given up.
  if (!storage_->GetDeviceProvisionDB()->SaveUuid(uuid)) {
    EP_ERROR("%s: the device UUID could not be stored", kName);
    SetLaunchStatus(kLaunchActivateFailure, DB_Error);
    return;
  }
  EP_INFO("%s OXAEventDevicePolicyCanSave", kName);
  auto can_save = std::make_shared<OXAEventDevicePolicyCanSave>();
  // Only now does the policy handler get the database, because it has just received its final key.
  can_save->DBService = storage_->db_handler().get();
  SendOXAEvent(GetPolicyHandler().get(), can_save);
  SetLaunchSubStatus(kActivatingSavingPolicy);
}

void TolmDeviceEndpointImp::OnEventDevicePolicySaved(const OXAEventPtr& event) {
  static const char kName[] = "oxa::TolmDeviceEndpointImp::OnEventDevicePolicySaved";
  EP_INFO("%s", kName);
  CHECK(event->GetEventType() == DevicePolicySaved);
  CHECK(CheckStatus(kProvisionUnauthorized, kLaunchActivating, kActivatingSavingPolicy));
  // The cached messages hold the PIN code and the host keys. The stored host data replaces them
  // from here on, so they are dropped even if the next write fails.
  ClearCachedData();
  // This write comes last, after the keys, host data and policy, because it sends the next
  // OnEventDeviceStart down the resume branch. An activation that ends before it has not marked
  // the device as provisioned.
  if (!storage_->SaveProvisionStatusToDB(GetHostID(), kProvisionAuthorized)) {
    EP_ERROR("%s: the provision status could not be stored", kName);
    SetLaunchStatus(kLaunchActivateFailure, DB_Error);
    return;
  }
  // The sub-process copies follow only after the main status is stored, so they do not say
  // authorized when the main record could not be written.
  storage_->SyncSubProcessProvisionDB(GetHostID(), kProvisionAuthorized);
  SetStatus(kProvisionAuthorized, kLaunchRunning, kNetworkNormal);
}

void TolmDeviceEndpointImp::ClearCachedData() {
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::ClearCachedData");
  cached_provision_req_.reset();
  cached_otap_resp_.reset();
  cached_eap_resp_.reset();
}

void TolmDeviceEndpointImp::SendDeviceResumeResp(int32_t code, const char* text) {
  SendToApplication(std::make_shared<TolmEventDeviceResumeResp>(code, text));
}

void TolmDeviceEndpointImp::HandleDeviceResumeReq(const TolmEventPtr& event) {
  static const char kName[] = "oxa::TolmDeviceEndpointImp::HandleDeviceResumeReq";
  EP_INFO("%s", kName);  // the user key is never logged
  CHECK(CheckStatus(kProvisionAuthorized, kLaunchResuming, kResumingWaitingResumeReq));
  const std::string user_key = static_cast<TolmEventDeviceResumeReq*>(event.get())->userKey;
  // Leaving kResumingWaitingResumeReq means a second resume request is dropped. A failure below
  // ends in kLaunchResumeFailure, so another try with a different key needs a stop and a new
  // start.
  SetLaunchSubStatus(kResumingLoadingProvisionInfo);
  // An empty key would mean an unencrypted store: it fails like a wrong
  // password, without reaching the codec.
  std::shared_ptr<DatabaseService> db;
  // Builds the same key as HandleSetUserCredentialResp: the credential first, then the UUID stored
  // at activation.
  if (!user_key.empty())
    db = storage_->OpenDatabase(user_key + storage_->GetDeviceProvisionDB()->LoadUuid());
  if (!db) {
    EP_ERROR("%s: open database with key fail !!", kName);
    SetLaunchStatus(kLaunchResumeFailure, Decrypt_Database_Failed);
    SendDeviceResumeResp(Decrypt_Database_Failed, "DecryptDatabase error");
    return;
  }
  // The version is tested before the stored host data is read.
  if (!db->CheckDatabaseVersion()) {
    EP_ERROR("%s, CheckDatabaseVersion fail!", kName);
    SetLaunchStatus(kLaunchResumeFailure, Check_DB_Version_Failed);
    SendDeviceResumeResp(Check_DB_Version_Failed, "CheckDatabaseVersion error");
    return;
  }
  // host_info_ is a member because the layer-one answer, a later event, takes the layer-two key
  // and target from it.
  if (!storage_->ResumeInfoFromDB(GetHostID(), &host_info_)) {
    EP_ERROR("%s, ResumeInfoFromDB fail!", kName);
    SetLaunchStatus(kLaunchResumeFailure, Load_Resume_Info_Failed);
    SendDeviceResumeResp(Load_Resume_Info_Failed, "ResumeInfoFromDB error");
    return;
  }
  // Layer two needs a target: without one the resume cannot go on.
  if (host_info_.L2_target_host_list.empty()) {
    EP_ERROR("%s, no layer-two target stored", kName);
    SetLaunchStatus(kLaunchResumeFailure, 0);
    SendDeviceResumeResp(L2_Resume_Failed, "L2_Resume_Failed");
    return;
  }
  // The transport renews keys into every listed database: the sub-process
  // ones must be open too, or they go stale after the first resume.
  storage_->OpenAvailableSubProcessDBs(user_key + storage_->GetDeviceProvisionDB()->LoadUuid());
  {
    // A new list object replaces the old one, so callers still holding the earlier list are not
    // disturbed.
    std::lock_guard<std::mutex> lock(l2_lock_);
    l2_targets_ = std::make_shared<const std::vector<L2TargetHost>>(host_info_.L2_target_host_list);
  }
  auto factory = CreateSTUNClientFactory(*GetTolmEndpointConfig(), host_info_.stun_server_host,
                                         host_info_.stun_server_port);
  if (factory) {
    stun_factory_ = factory;
    SetSTUNClientFactory(factory);
  }
  // The two changes in a row give the application two indications: first that the stored data is
  // loaded, then that layer one is being resumed.
  SetLaunchSubStatus(kResumingLoadedProvisionInfo);
  SetLaunchSubStatus(kResumingL1Resuming);
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::CreateLayerOneResumeConnectReq");
  auto gateways = ResolveGatewayAddrList(*GetTolmEndpointConfig(), host_info_.gateway_addr);
  if (gateways.empty()) {
    EP_ERROR("%s", "empty addr_list!");
    SetLaunchStatus(kLaunchResumeFailure, L1_Resume_Failed);
    return;
  }
  {
    // As in the activation, the member is copied first, because the local list is moved into the
    // request further down.
    std::lock_guard<std::mutex> lock(gateway_lock_);
    gateway_addr_list_ = gateways;
  }
  auto request = std::make_shared<OXAEventLayerOneResumeConnectReq>();
  request->host_id = GetHostID();
  request->host_key = host_info_.l1_crypt_key;
  request->gateway_addr_list = std::move(gateways);
  request->gateway_port = GatewayPort(*GetTolmEndpointConfig());
  request->local_host = GetTolmEndpointConfig()->GetString("tolm_endpoint_local_host", true, "");
  // The request carries a plain pointer and the local shared pointer ends with this function, so
  // the database must stay owned by the storage while the engine uses it.
  request->db_service = db.get();
  SendOXAEvent(network_engine_.get(), request);
  StartResumeTimer();
}

void TolmDeviceEndpointImp::StartResumeTimer() {
  auto config = GetTolmEndpointConfig();
  // The setting is separate from the activation's, with the same default of 60 seconds. The
  // session number again marks which start the timer belongs to.
  const uint32_t seconds = config->HasConfig("dev_resume_timeout_sec")
                               ? config->GetUint32("dev_resume_timeout_sec", false, 60)
                               : 60;
  SendOXAEventDelayed(this, std::make_shared<OXAEventDeviceResumeTimeout>(session_id()),
                      base::TimeDelta::FromSeconds(seconds));
}

void TolmDeviceEndpointImp::OnEventLayerOneResumeConnectResp(const OXAEventPtr& event) {
  static const char kName[] = "oxa::TolmDeviceEndpointImp::OnEventLayerOneResumeConnectResp";
  EP_INFO("%s", kName);
  CHECK(CheckStatus(kProvisionAuthorized, kLaunchResuming, kResumingL1Resuming));
  auto* answer = static_cast<OXAEventConnectResp*>(event.get());
  if (answer->error_code != 0) {
    EP_INFO("%s, err_code: %d", "oxa::TolmDeviceEndpointImp::CreateDeviceResumeError",
            answer->error_code);
    // As in the activation, the failure is set first so that a host-prohibited result from the
    // next call is not overwritten.
    SetLaunchStatus(kLaunchResumeFailure, L1_Resume_Failed);
    HandleNetworkEngineError(answer->error_code);
    SendDeviceResumeResp(L1_Resume_Failed, "L1_Resume_Failed");
    return;
  }
  auto request = std::make_shared<OXAEventLayerTwoResumeConnectReq>();
  request->host_id = GetHostID();
  // HandleDeviceResumeReq went on only with at least one stored target, so front() is valid here.
  request->appserver_id = host_info_.L2_target_host_list.front().host_id;
  request->host_key = host_info_.l2_crypt_key;
  SendOXAEvent(network_engine_.get(), request);
  SetLaunchSubStatus(kResumingL2Resuming);
}

void TolmDeviceEndpointImp::OnEventLayerTwoResumeConnectResp(const OXAEventPtr& event) {
  static const char kName[] = "oxa::TolmDeviceEndpointImp::OnEventLayerTwoResumeConnectResp";
  EP_INFO("%s", kName);
  CHECK(CheckStatus(kProvisionAuthorized, kLaunchResuming, kResumingL2Resuming));
  auto* answer = static_cast<OXAEventConnectResp*>(event.get());
  if (answer->error_code != 0) {
    EP_INFO("%s, err_code: %d", "oxa::TolmDeviceEndpointImp::CreateDeviceResumeError",
            answer->error_code);
    SetLaunchStatus(kLaunchResumeFailure, 0);
    SendDeviceResumeResp(L2_Resume_Failed, "L2_Resume_Failed");
    return;
  }
  // The provision status is already kProvisionAuthorized and is kept. The application hears of
  // success before the policy is synchronized, so a resumed device runs with its policy download
  // still under way.
  SetLaunchStatus(kLaunchRunning, kNetworkNormal);
  SendDeviceResumeResp(0, "Resume Success");
  StartSynchronizePolicy(true);
}

void TolmDeviceEndpointImp::HandleDeviceDelegationReq(const TolmEventPtr& event) {
  static const char kName[] = "oxa::TolmDeviceEndpointImp::HandleDeviceDelegationReq";
  auto* request = static_cast<TolmEventDeviceDelegationReq*>(event.get());
  EP_INFO("%s: delegation_app_id(%s)", kName, request->application_id.c_str());
  auto targets = GetL2TargetHostList();
  if (targets->empty()) {
    // No application server to ask: answered as a failed exchange.
    EP_ERROR("%s, no layer-two target", kName);
    auto response = std::make_shared<TolmEventDeviceDelegationResp>();
    // -1 is this handler's own result; the user name and PIN code fields are left unset.
    response->result = -1;
    SendToApplication(response);
    return;
  }
  auto delegation = std::make_shared<OXAEventDeviceDelegationReq>();
  delegation->application_id = request->application_id;
  delegation->host_id = GetHostID();
  // Only the first target is asked, the same one that the policy synchronizer uses.
  delegation->app_server_host_id = targets->front().host_id;
  SendOXAEvent(provision_handler_.get(), delegation);
}

void TolmDeviceEndpointImp::OnEventDeviceStop(const OXAEventPtr& event) {
  static const char kName[] = "oxa::TolmDeviceEndpointImp::OnEventDeviceStop";
  EP_INFO("%s", kName);
  CHECK(event->GetEventType() == DeviceStop);
  int32_t value = static_cast<OXAEventDeviceStop*>(event.get())->stop_value;
  int32_t launch = GetStatus().launch_status;
  // Nothing is running, so the stop is answered at once with this event's own value. The status is
  // set again all the same, which gives the application a fresh indication.
  if (launch == kLaunchStoped) {
    EP_INFO("%s: launch engine already stoped, response to application directly!", kName);
    SetStatus(kProvisionNull, kLaunchStoped, 0);
    SendToApplication(std::make_shared<TolmEventDeviceStopedIndication>(value));
  } else if (launch >= kLaunchActivating && launch <= kLaunchRuntimeError) {
    stop_value_ = value;
    // The status changes first, so answers still on their way from an activation or resume find no
    // table entry any more. The value is kept for the indication that follows once the engine has
    // stopped.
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
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::ResetPolicyHandler");
  // The set and the synchroniser go with the old handler; the endpoint
  // always has one, so rule searches keep working while stopped.
  SwapPolicyHandler(std::make_shared<DevicePolicyHandler>(this));
}

void TolmDeviceEndpointImp::SwapPolicyHandler(std::shared_ptr<DevicePolicyHandler> next) {
  // Declared outside the locked block so that Detach and the release of the old handler happen
  // without policy_lock_. If either called back into GetPolicyHandler while the mutex was held,
  // the thread would block on itself.
  std::shared_ptr<DevicePolicyHandler> old;
  {
    std::lock_guard<std::mutex> lock(policy_lock_);
    old = std::exchange(policy_handler_, std::move(next));
  }
  // A hand-over in flight may keep the old one alive a moment longer than
  // this endpoint: cut it off before letting go.
  if (old) old->Detach();
}

void TolmDeviceEndpointImp::CreateAndSendStopNetworkEngineReq() {
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::CreateAndSendStopNetworkEngineReq");
  // Set before the request is sent, as the answer is accepted only in this sub-status. The host id
  // is still needed here and is cleared when the answer arrives.
  SetLaunchStatus(kLaunchStopping, kStoppingNetworkEngine);
  auto request = std::make_shared<OXAEventStopNetworkEngineReq>();
  request->host_id = GetHostID();
  SendOXAEvent(network_engine_.get(), request);
}

void TolmDeviceEndpointImp::OnEventStopNetworkEngineResp(const OXAEventPtr& event) {
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::OnEventStopNetworkEngineResp");
  CHECK(event->GetEventType() == StopNetworkEngineResp);
  // OnEventDeviceStop has set kProvisionNull, and the next OnEventDeviceStart requires it along
  // with kLaunchStoped.
  CHECK(CheckStatus(kProvisionNull, kLaunchStopping, kStoppingNetworkEngine));
  ResetHostID();
  // The engine was given a plain pointer to the database, so the databases are released only now
  // that it has reported its stop.
  storage_->ReleaseSubProcessDBs();
  storage_->ReleaseDBHandler();
  // This status allows a new Start, so it is set only after the id and the databases have been let
  // go.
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
      EP_ERROR("%s, HostProhibited", kName);
      // The databases are closed before their files are removed. The prohibited status is then
      // saved with the host id, so the next start takes the prohibited branch and does not
      // activate; a failed save is only logged.
      storage_->ReleaseSubProcessDBs();
      storage_->ReleaseDBHandler();
      storage_->RemoveDatabaseFile();
      storage_->RemoveSubProcessDatabaseFiles();
      if (!storage_->SaveProvisionStatusToDB(GetHostID(), kProvisionHostProhibited))
        EP_ERROR("%s, HostProhibited status not saved", kName);
      storage_->SyncSubProcessProvisionDB(GetHostID(), kProvisionHostProhibited);
      SetStatus(kProvisionHostProhibited, kLaunchProvisionAbnormal, 0);
      break;
    // Codes 2 and 3 are only logged; the status does not change and the application is not told.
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
    // Codes 7, 8 and 9 reach the application as 1, 2 and 3, together with their text.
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
  // Only a running endpoint changes to the runtime error. In other states the event is logged, and
  // the current flow keeps its status.
  if (GetStatus().launch_status == kLaunchRunning) {
    EP_ERROR("%s, process", kName);
    SetLaunchStatus(kLaunchRuntimeError, DB_Error);
  } else {
    EP_ERROR("%s, ignore", kName);
  }
}

void TolmDeviceEndpointImp::HandleNetworkEngineError(int32_t error_code) {
  // Code 10008 is turned into status indication 1, so it leads to the same clean-up as a
  // host-prohibited indication. Other codes are only logged, and the caller's own failure handling
  // applies.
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
  // The timer outlives a stop and a new start, so an old number means that the activation it was
  // meant for is over.
  if (id != session_id()) {
    EP_INFO("%s, ignore provision timeout event, because not this sesssion event, "
            "timeout_event's session_id: %d, current session_id: %d",
            kName, id, session_id());
    return;
  }
  TolmDeviceStatus status = GetStatus();
  EP_INFO("%s, prov_status: %d, status: %d, substatus: %d", kName, status.provision_status,
          status.launch_status, status.launch_sub_status);
  // Acts only while an activation step from OTAP to the policy download is pending. The test
  // compares enumerator values, so a new sub-status inside this range also becomes subject to the
  // time-out.
  if (status.launch_status != kLaunchActivating ||
      status.launch_sub_status < kActivatingOtapAuthenticating ||
      status.launch_sub_status > kActivatingDownLoadingPolicy) {
    EP_INFO("%s, ignore provision timeout!", kName);
    return;
  }
  // From here on, an answer to the step that was pending no longer matches its table entry and is
  // dropped.
  SetLaunchStatus(kLaunchActivateFailure, Provision_Timeout);
  SendToApplication(std::make_shared<TolmEventDeviceProvisionResp>(Provision_Timeout, "Provision_Timeout"));
}

void TolmDeviceEndpointImp::OnEventResumeTimeout(const OXAEventPtr& event) {
  static const char kName[] = "oxa::TolmDeviceEndpointImp::OnEventResumeTimeout";
  EP_INFO("%s", kName);
  int32_t id = static_cast<OXAEventTimeout*>(event.get())->session_id;
  // A number from an earlier start belongs to a resume that has ended; acting on it could fail the
  // present one.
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

// Bypasses the status table, so the answer is passed on even if the endpoint has left the running
// state since the request.
void TolmDeviceEndpointImp::OnEventDeviceDelegationResp(const OXAEventPtr& event) {
  EP_INFO("%s", "oxa::TolmDeviceEndpointImp::OnEventDeviceDelegationResp");
  CHECK(event->GetEventType() == DeviceDelegationResp);
  auto* answer = static_cast<OXAEventDeviceDelegationResp*>(event.get());
  auto response = std::make_shared<TolmEventDeviceDelegationResp>();
  response->result = answer->result;
  // The credentials are copied only on success; on failure the application gets the result code
  // alone.
  if (answer->result == 0) {
    response->username = answer->username;
    response->pincode = answer->pincode;
  }
  SendToApplication(response);
}

}  // namespace oxa
