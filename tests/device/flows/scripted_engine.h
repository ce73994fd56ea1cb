// The network engine of the flow tests: answers each connect, EAP and stop
// request as a shared, live script says (success, an error code such as
// 10008, or silence), can send indications (777) with a kind and a text, and
// records every request. It extends the recording engine of
// endpoint_test_util.h.
//
// In front of a real network engine it only records: each request goes on
// to that engine, which answers the endpoint itself, and the script tells
// the real engine's doubles what to do (a held stop stays held here).
#ifndef TESTS_DEVICE_FLOWS_SCRIPTED_ENGINE_H_
#define TESTS_DEVICE_FLOWS_SCRIPTED_ENGINE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/endpoint_test_util.h"
#include "engine/oxa_event.h"

namespace oxa_test {

// What the engine does with one request type.
struct Answer {
  enum Kind { kCode, kSilent };
  Kind kind = kCode;
  int32_t code = 0;  // 0 is success

  static Answer Code(int32_t code) { return {kCode, code}; }
  static Answer Silent() { return {kSilent, 0}; }
};

// Shared by the test and every engine it builds; read at answer time, so a
// test may change it while a flow runs.
class EngineScript {
 public:
  EngineScript() = default;
  EngineScript(std::initializer_list<std::pair<const int32_t, Answer>> answers)
      : answers_(answers) {}
  explicit EngineScript(std::map<int32_t, Answer> answers) : answers_(std::move(answers)) {}

  void Set(int32_t request_type, Answer answer);
  Answer Get(int32_t request_type) const;
  // The layer-two key the EAP answer carries.
  void set_eap_key(const std::string& key);
  std::string eap_key() const;

 private:
  mutable std::mutex mu_;
  std::map<int32_t, Answer> answers_;
  std::string eap_key_ = "L2k-fromEAP-7hQw2";
};

// The keys stored for layer one when the engine got a 259, read back through
// the request's database service as the real engine reads them.
struct StoredLayerOneKeys {
  std::string km, kt, ka;
};

class FlowScriptedEngine : public ScriptedNetworkEngine {
 public:
  FlowScriptedEngine(oxa::TolmDeviceEndpointImp* endpoint, std::shared_ptr<EngineScript> script);
  // Detached before the members go: no request runs into a half-destroyed
  // engine.
  ~FlowScriptedEngine() override { DetachFromLoop(); }

  // Requests go on to |engine| from here on; before the endpoint's
  // initialisation, which reaches it too.
  void ForwardTo(std::shared_ptr<oxa::NetworkEngine> engine);
  void Initialize() override;
  void processOXAEvent(const oxa::OXAEventPtr& event) override;

  // Sends a 777 of |kind| with |text| to the endpoint.
  void Indicate(int32_t kind, const std::string& text);
  // Answers a stop that was held (answer_stop_ false); in front of a real
  // engine, hands it on.
  void ReleaseStop();

  // Waits (10 s at most) until a request of |type| was recorded; the first
  // one, or null.
  oxa::OXAEventPtr WaitRequest(int32_t type);
  template <typename T>
  std::shared_ptr<T> First(int32_t type) {
    for (const auto& r : requests())
      if (r->GetEventType() == type) return std::static_pointer_cast<T>(r);
    return nullptr;
  }
  template <typename T>
  std::shared_ptr<T> Last(int32_t type) {
    std::shared_ptr<T> last;
    for (const auto& r : requests())
      if (r->GetEventType() == type) last = std::static_pointer_cast<T>(r);
    return last;
  }
  int Count(int32_t type);
  StoredLayerOneKeys layer_one_keys();

 private:
  std::shared_ptr<EngineScript> script_;
  std::mutex mu_;
  std::condition_variable changed_;
  int seen_ = 0;
  StoredLayerOneKeys keys_;
  std::shared_ptr<oxa::NetworkEngine> forward_;  // set before the first request
  oxa::OXAEventPtr held_stop_;                   // under mu_
};

// The configuration of a device the flow tests start: host "dev" in the
// working directory, the sample provisioning answer for host
// kScriptedDeviceHostId, no gateway names of its own and no STUN client.
inline constexpr uint32_t kScriptedDeviceHostId = 4660;
std::map<std::string, std::string> ScriptedDeviceConfig();

// Installs a factory that builds FlowScriptedEngine on |script| and keeps
// the engine last built, for the test to reach.
class ScriptedEngineInstaller {
 public:
  // Makes the real engine a recording engine forwards to.
  using Backend = std::function<std::shared_ptr<oxa::NetworkEngine>(oxa::TolmDeviceEndpointImp*)>;

  explicit ScriptedEngineInstaller(std::shared_ptr<EngineScript> script);
  // Each engine gets the script |next_script| returns when it is built, so
  // a test can prepare the next start's script while an engine runs.
  explicit ScriptedEngineInstaller(std::function<std::shared_ptr<EngineScript>()> next_script);
  // Restores the interim engine's factory.
  ~ScriptedEngineInstaller();

  std::shared_ptr<FlowScriptedEngine> last();
  int built();
  // Every engine built from now on records in front of what |backend| makes.
  void set_backend(Backend backend);

 private:
  struct State {
    std::mutex mu;
    std::weak_ptr<FlowScriptedEngine> last;
    int built = 0;
    Backend backend;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace oxa_test

#endif  // TESTS_DEVICE_FLOWS_SCRIPTED_ENGINE_H_
