/*
 * Drives the device's policy set from download to storage and confirmation. Events and received
 * sets both enter under run_lock_ and are dropped once the handler is detached. The start event
 * must come first, since it creates the synchroniser that the other steps check for. Whether a
 * database service is known then decides the path of a received set: without one it is installed
 * and reported, and a later save event stores and confirms it; with one it is installed, saved and
 * confirmed in a single pass.
 */
#include "device/policy/device_policy_handler.h"

#include <arpa/inet.h>

#include <utility>

#include "base/logging.h"
#include "engine/module_thread_manager.h"
#include "engine/oxa_event.h"

namespace oxa {
namespace {

// Guards the default setup below, which handlers on different threads may read while a test
// replaces it. Both objects are never freed, so their order of destruction cannot matter.
std::mutex& DefaultSetupLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::function<void(DevicePolicySynchronizer*)>& DefaultSetup() {
  static auto* setup = new std::function<void(DevicePolicySynchronizer*)>;
  return *setup;
}

std::string Dotted(uint32_t host_id) {
  in_addr addr{htonl(host_id)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, text, sizeof(text));
  return text;
}

}  // namespace

DevicePolicyHandler::DevicePolicyHandler(OXAEventHandlerBase* event_target,
                                         std::shared_ptr<base::SingleThreadTaskRunner> runner)
    : event_target_(event_target) {
  CreateMainThread(std::move(runner));
}

DevicePolicyHandler::~DevicePolicyHandler() {
  // Detaching first waits for a running event and makes later ones return early; only then is it
  // sound to leave the loop and release the synchroniser.
  Detach();
  // No queued event may run on a handler that is going.
  DetachFromLoop();
  p_synchor_.reset();
}

void DevicePolicyHandler::Detach() {
  // The event and hand-over paths hold this same lock while they use the pointers, so neither is
  // cleared in the middle of their work. The mutex is not recursive, so a call from inside such a
  // path would deadlock.
  std::lock_guard<std::mutex> lock(run_lock_);
  detached_ = true;
  event_target_ = nullptr;
  db_service_ = nullptr;
}

void DevicePolicyHandler::SetDefaultSynchronizerSetupForTesting(
    std::function<void(DevicePolicySynchronizer*)> setup) {
  std::lock_guard<std::mutex> lock(DefaultSetupLock());
  DefaultSetup() = std::move(setup);
}

void DevicePolicyHandler::CreateMainThread(
    std::shared_ptr<base::SingleThreadTaskRunner> runner) {
  // The loop must not change later, because the synchroniser is given the same runner and posts
  // received sets to it.
  CHECK(!event_task_runner()) << "the policy handler's loop is set once";
  if (!runner) runner = GetModuleTaskRunner(MODULE_OXAD_POLICY_HANDLER);
  CHECK(runner) << "no loop for the policy handler";
  set_event_task_runner(std::move(runner));
}

void DevicePolicyHandler::SendToTarget(const OXAEventPtr& event) {
  // A null target, as left by Detach, makes this a no-op.
  if (event_target_) SendOXAEvent(event_target_, event);
}

void DevicePolicyHandler::ConfirmToEAPService(int32_t set_id, int64_t version) {
  CHECK(p_synchor_) << "no policy synchroniser";
  // An idle synchroniser (its socket could not be set up) has nowhere to
  // send to.
  if (synchor_running_) p_synchor_->PostConfirmToEAPService(set_id, version);
}

void DevicePolicyHandler::processOXAEvent(const OXAEventPtr& event) {
  LOG(INFO) << "oxa::DevicePolicyHandler::processOXAEvent" << "event: "
            << event->GetEventTypeName();
  std::lock_guard<std::mutex> lock(run_lock_);
  if (detached_) {
    LOG(INFO) << "oxa::DevicePolicyHandler::processOXAEvent: detached, "
              << event->GetEventTypeName() << " dropped";
    return;
  }
  HandleEventLocked(event);
}

void DevicePolicyHandler::HandleEventLocked(const OXAEventPtr& event) {
  switch (event->GetEventType()) {
    case DeviceCanStartPolicySynchronizer: {
      auto* e = static_cast<OXAEventDeviceCanStartPolicySynchronizer*>(event.get());
      // May be null, which selects the activation path: Start then loads nothing, and received
      // sets wait for the save event. It has to be assigned before Start, which reads it.
      db_service_ = e->db_service;
      store_.set_host_id(e->host_id);
      Start(e->host_id, e->eap_service_host_id, e->eap_service_port);
      LOG(INFO) << "StartSynchor, host_id: " << e->host_id << " EAP_service: ["
                << Dotted(e->eap_service_host_id) << ":" << e->eap_service_port << "]"
                << " db_service_: " << (db_service_ ? "present" : "none");
      break;
    }
    case DevicePolicyCanSave: {
      auto* e = static_cast<OXAEventDevicePolicyCanSave*>(event.get());
      // Once this is set, later sets are saved on arrival instead of being reported as downloaded.
      db_service_ = e->DBService;
      if (!db_service_ || store_.SavePolicyIntoDb(db_service_) != 0)
        LOG(ERROR) << "oxa::DevicePolicyHandler: the policy set could not be saved";
      ConfirmToEAPService(store_.set_id(), store_.version());
      LOG(INFO) << "PolicySaved, host_id: " << store_.host_id() << " policy_set: [s-"
                << store_.set_id() << ":v-" << store_.version() << "]";
      SendToTarget(std::make_shared<OXAEventDevicePolicySaved>());
      break;
    }
    default:
      LOG(WARNING) << "oxa::DevicePolicyHandler::processOXAEvent ignores "
                   << event->GetEventTypeName();
      break;
  }
}

void DevicePolicyHandler::Start(uint32_t host_id, uint32_t eap_host_id, int32_t eap_port) {
  CHECK(event_task_runner()) << "the policy handler has no loop";
  CHECK(!p_synchor_) << "the policy handler starts once";
  LOG(INFO) << "DevicePolicyHandler::Start, [" << Dotted(eap_host_id) << ":" << eap_port
            << "] main loop: " << event_task_runner().get() << " this: " << this;
  store_.set_host_id(host_id);
  // The synchroniser gets only a weak pointer to this handler, which avoids an ownership cycle.
  // For the same reason the handler must already be owned by a shared pointer here, or the weak
  // pointer would be empty.
  p_synchor_ = std::make_shared<DevicePolicySynchronizer>(
      eap_host_id, eap_port, host_id, event_task_runner(), weak_from_this());
  // A setup of this handler's own wins over the default one. Either must run before the
  // synchroniser starts, since starting fills in the loop and poller that are still missing.
  if (synchronizer_setup_) {
    synchronizer_setup_(p_synchor_.get());
  } else {
    std::lock_guard<std::mutex> lock(DefaultSetupLock());
    if (DefaultSetup()) DefaultSetup()(p_synchor_.get());
  }
  // Loading comes before the start so that the first confirmation names the stored set and not the
  // store's initial values.
  if (db_service_) store_.LoadPolicyFromDb(db_service_);
  synchor_running_ = p_synchor_->Start(store_.set_id(), store_.version());
  if (!synchor_running_)
    LOG(ERROR) << "DevicePolicyHandler::Start: the policy synchroniser is idle, no policy sync";
}

void DevicePolicyHandler::OnPolicyUpdated(int32_t set_id, int64_t version,
                                          const std::string& content) {
  std::lock_guard<std::mutex> lock(run_lock_);
  if (detached_) return;
  OnPolicyUpdatedLocked(set_id, version, content);
}

void DevicePolicyHandler::OnPolicyUpdatedLocked(int32_t set_id, int64_t version,
                                                const std::string& content) {
  CHECK(p_synchor_) << "a policy set without a synchroniser";
  if (!db_service_) {
    // Activation: installed and reported; confirmed once the set is saved.
    if (store_.UpdatePolicySet(set_id, version, content)) {
      SendToTarget(std::make_shared<OXAEventDevicePolicyDownloaded>());
    } else {
      // The set was not installed, so the numbers confirmed are those of the set still held.
      ConfirmToEAPService(store_.set_id(), store_.version());
    }
    return;
  }
  // A set that is not newer is answered with its own numbers, and the held set stays untouched.
  if (!IsPolicySetNewerThanMine(set_id, version, store_.set_id(), store_.version())) {
    LOG(INFO) << "oxa::DevicePolicyHandler::OnPolicyUpdated" << " Do not need to update.";
    ConfirmToEAPService(set_id, version);
    return;
  }
  if (!store_.UpdatePolicySet(set_id, version, content)) {
    // Unusable content: the service learns which set the device still holds.
    ConfirmToEAPService(store_.set_id(), store_.version());
    return;
  }
  // Saving writes what the store holds, so it has to follow the update.
  if (store_.SavePolicyIntoDb(db_service_) != 0)
    LOG(ERROR) << "oxa::DevicePolicyHandler::OnPolicyUpdated: the policy set could not be saved";
  ConfirmToEAPService(set_id, version);
}

}  // namespace oxa
