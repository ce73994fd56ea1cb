#include "device/flows/scripted_engine.h"

#include "device/db/database_service.h"
#include "device/network_engine.h"

namespace oxa_test {

void EngineScript::Set(int32_t request_type, Answer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[request_type] = answer;
}

Answer EngineScript::Get(int32_t request_type) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = answers_.find(request_type);
  // A type with no entry succeeds, so a script lists only the requests that should fail or stay
  // silent.
  return it == answers_.end() ? Answer::Code(0) : it->second;
}

void EngineScript::set_eap_key(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  eap_key_ = key;
}

std::string EngineScript::eap_key() const {
  std::lock_guard<std::mutex> lock(mu_);
  return eap_key_;
}

FlowScriptedEngine::FlowScriptedEngine(oxa::TolmDeviceEndpointImp* endpoint,
                                       std::shared_ptr<EngineScript> script)
    : ScriptedNetworkEngine(endpoint), script_(std::move(script)) {}

void FlowScriptedEngine::ForwardTo(std::shared_ptr<oxa::NetworkEngine> engine) {
  forward_ = std::move(engine);
  // The real engine answers the stop.
  answer_stop_ = false;
}

void FlowScriptedEngine::Initialize() {
  ScriptedNetworkEngine::Initialize();
  if (forward_) forward_->Initialize();
}

void FlowScriptedEngine::processOXAEvent(const oxa::OXAEventPtr& event) {
  const int32_t type = event->GetEventType();
  // Set before the base call below, which reads the flag to decide whether to answer this stop.
  // The script is asked again at each stop, so a later one can be answered after an earlier one
  // was held.
  if (type == oxa::StopNetworkEngineReq && !forward_)
    answer_stop_ = script_->Get(type).kind != Answer::kSilent;
  // Records it, and answers a stop unless that is held.
  ScriptedNetworkEngine::processOXAEvent(event);
  if (type == oxa::LayerOneActiveConnectReq) {
    auto* request = static_cast<oxa::OXAEventLayerOneConnectReq*>(event.get());
    StoredLayerOneKeys keys;
    if (request->db_service != nullptr) {
      // The host id fills the upper 32 bits: host 4660 (0x1234) gives 0x0000123400000000. The cast
      // comes first because a 32-bit value cannot be shifted by 32.
      const uint64_t id = static_cast<uint64_t>(request->host_id) << 32;
      request->db_service->LoadMasterKey(id, &keys.km);
      request->db_service->LoadTransportKey(id, &keys.kt);
      request->db_service->LoadAuthKey(id, &keys.ka);
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Replaces the keys of any earlier request; without a database service they become empty
    // strings. The loads above run outside the lock.
    keys_ = keys;
  }
  {
    // Under the lock: a waiter may drop the engine as soon as it sees this.
    std::lock_guard<std::mutex> lock(mu_);
    ++seen_;
    changed_.notify_all();
  }

  // Read once per request, so a Set after this point counts from the next request on.
  const Answer answer = script_->Get(type);
  if (forward_) {
    // Only a stop can be held in front of a real engine; other types go on whatever the script
    // says.
    if (type == oxa::StopNetworkEngineReq && answer.kind == Answer::kSilent) {
      std::lock_guard<std::mutex> lock(mu_);
      held_stop_ = event;
      return;
    }
    forward_->HandleOXAEvent(event);
    return;
  }
  if (answer.kind == Answer::kSilent) return;
  const int32_t code = answer.code;
  switch (type) {
    case oxa::LayerOneActiveConnectReq:
      SendOXAEvent(endpoint(), std::make_shared<oxa::OXAEventLayerOneActiveConnectResp>(code));
      break;
    case oxa::LayerTwoActiveConnectReq:
      SendOXAEvent(endpoint(), std::make_shared<oxa::OXAEventLayerTwoActiveConnectResp>(code));
      break;
    case oxa::LayerOneResumeConnectReq:
      SendOXAEvent(endpoint(), std::make_shared<oxa::OXAEventLayerOneResumeConnectResp>(code));
      break;
    case oxa::LayerTwoResumeConnectReq:
      SendOXAEvent(endpoint(), std::make_shared<oxa::OXAEventLayerTwoResumeConnectResp>(code));
      break;
    case oxa::EapAuthenticateReq: {
      auto response = std::make_shared<oxa::OXAEventEapAuthenticateResp>(code);
      // A refused authentication carries no key from the script.
      if (code == 0) response->host_key = script_->eap_key();
      // The EAP answer goes back to the provisioning handler, as the real
      // engine sends it.
      SendOXAEvent(endpoint()->GetDeviceProvisionHandler(), response);
      break;
    }
    // A stop ends up here too: the base call above has already answered or held it.
    default:
      break;
  }
}

void FlowScriptedEngine::Indicate(int32_t kind, const std::string& text) {
  SendOXAEvent(endpoint(), std::make_shared<oxa::OXAEventStatusIndication>(kind, text));
}

void FlowScriptedEngine::ReleaseStop() {
  if (forward_) {
    oxa::OXAEventPtr stop;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The move empties held_stop_, so a second release forwards nothing. The hand-over happens
      // after the lock is dropped, so the real engine never runs under mu_.
      stop = std::move(held_stop_);
    }
    if (stop) forward_->HandleOXAEvent(stop);
    return;
  }
  SendOXAEvent(endpoint(), std::make_shared<oxa::OXAEventStopNetworkEngineResp>(0));
}

oxa::OXAEventPtr FlowScriptedEngine::WaitRequest(int32_t type) {
  std::unique_lock<std::mutex> lock(mu_);
  oxa::OXAEventPtr found;
  // The event is recorded before the notifier takes mu_, so a request arriving between the check
  // and the sleep still wakes this wait. On timeout the predicate is tried once more, and found
  // stays null if nothing matched.
  changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    found = First<oxa::OXAEvent>(type);
    return found != nullptr;
  });
  return found;
}

int FlowScriptedEngine::Count(int32_t type) {
  int n = 0;
  for (const auto& r : requests()) n += r->GetEventType() == type;
  return n;
}

StoredLayerOneKeys FlowScriptedEngine::layer_one_keys() {
  std::lock_guard<std::mutex> lock(mu_);
  return keys_;
}

std::map<std::string, std::string> ScriptedDeviceConfig() {
  return {{"tolm_endpoint_hostname", "dev"},
          {"tolm_endpoint_database_root", "."},
          {"used_provision", "0"},
          {"used_host_id", std::to_string(kScriptedDeviceHostId)},
          {"fgw", ""},
          {"stun_client_off", "1"}};
}

ScriptedEngineInstaller::ScriptedEngineInstaller(std::shared_ptr<EngineScript> script)
    : ScriptedEngineInstaller([script] { return script; }) {}

ScriptedEngineInstaller::ScriptedEngineInstaller(
    std::function<std::shared_ptr<EngineScript>()> next_script) {
  // The factory captures the shared state rather than this, so it stays valid independently of the
  // installer's lifetime.
  std::shared_ptr<State> state = state_;
  oxa::SetNetworkEngineFactory(
      [state, next_script](oxa::TolmDeviceEndpointImp* endpoint, oxa::TolmApplicationType) {
        auto engine = std::make_shared<FlowScriptedEngine>(endpoint, next_script());
        Backend backend;
        {
          std::lock_guard<std::mutex> lock(state->mu);
          // Copied out so that the backend runs unlocked; one that called last() or built() would
          // otherwise deadlock on this mutex.
          backend = state->backend;
        }
        if (backend) engine->ForwardTo(backend(endpoint));
        std::lock_guard<std::mutex> lock(state->mu);
        // Held weakly, so the installer does not prolong the engine's life; last() returns null
        // once its owners have let go.
        state->last = engine;
        ++state->built;
        return std::static_pointer_cast<oxa::NetworkEngine>(engine);
      });
}

ScriptedEngineInstaller::~ScriptedEngineInstaller() { oxa::SetNetworkEngineFactory(nullptr); }

std::shared_ptr<FlowScriptedEngine> ScriptedEngineInstaller::last() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->last.lock();
}

void ScriptedEngineInstaller::set_backend(Backend backend) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->backend = std::move(backend);
}

int ScriptedEngineInstaller::built() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->built;
}

}  // namespace oxa_test
