// One table of device flows (start, activation, resume, indications, stop)
// run by two harnesses: the endpoint level (the device endpoint with a
// recording application, which sees each answer's code and text) and the
// host level (the C exports with callbacks, which see status records and
// event codes only). Both use the scripted network engine, the sample
// provisioning answer and the real databases.
//
// Items are written "S(p,l,s)" for a status and "E<n>(code,text)" for an
// event; the host level compares "E<n>" only.
#ifndef TESTS_DEVICE_FLOWS_FLOW_TABLE_H_
#define TESTS_DEVICE_FLOWS_FLOW_TABLE_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/flows/eap_peer_double.h"
#include "device/flows/scripted_engine.h"

namespace oxa_test {

class OtapServerProcess;

inline constexpr char kFlowUser[] = "dana.flow@example.org";
inline constexpr char kFlowPin[] = "Pn-4471-qZx8";
inline constexpr char kFlowPassword[] = "Pw-Resume-83kT";
inline constexpr uint32_t kFlowHostId = kScriptedDeviceHostId;
// What a completed activation leaves for a resume (written by the test).
inline constexpr char kStoredUuid[] = "Uu-1c77ab-Flow-0e5d";
inline constexpr char kStoredL1Key[] = "K1-resume-Qm93xL";
inline constexpr char kStoredL2Key[] = "K2-resume-Vt58pR";
inline constexpr int32_t kStoredSetId = 4;
inline constexpr int64_t kStoredSetVersion = 12;
// The EAP service: the answer's application server.
inline constexpr uint32_t kEapHostId = 2;

// The items of the stop from a running or failed state.
inline constexpr char kStopped[] = "S(0,10,0)S(0,10,2)S(0,2,0)E17";

// Splits "S(1,3,2)E14(9,text)E1" into its items.
std::vector<std::string> SplitItems(const std::string& sequence);
// The host's view: "E14(9,text)" becomes "E14".
std::string HostView(const std::string& sequence);

// The items a harness saw, in order. |hook| runs on the thread that adds
// the item, before the item is visible (the endpoint's event thread, while
// the endpoint waits for the delivery).
class FlowRecorder {
 public:
  void Add(const std::string& item);
  void set_hook(std::function<void(const std::string&)> hook);
  // Waits (10 s at most) for |item| (or, when |item| has no "(", any item
  // "|item|(...)") at index |from| or later; its index or -1.
  int WaitFor(const std::string& item, size_t from);
  // Waits (10 s at most) until at least |count| items were seen.
  bool WaitSize(size_t count);
  std::vector<std::string> items();
  std::string Joined();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> items_;
  std::function<void(const std::string&)> hook_;
};

// Lines of the base log, kept (after the message handler in place, so
// debug.log still gets them) for waiting on a line.
class LogTap {
 public:
  // Chains in front of the current message handler; once per process.
  static void Install();
  // Waits (10 s at most) until a line containing |text| was logged since
  // the start of the process; false on the deadline.
  static bool WaitFor(const std::string& text);
  static int Count(const std::string& text);
};

// Standard output goes to "stdout.txt" while it lives.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  static std::string Read();

 private:
  int saved_ = -1;
};

// What a harness does; the endpoint and host levels implement it.
class FlowDriver {
 public:
  explicit FlowDriver(std::map<std::string, std::string> config) : config_(std::move(config)) {}
  virtual ~FlowDriver() = default;
  // Taken by the next Start.
  void SetConfigItem(const std::string& key, const std::string& value) { config_[key] = value; }
  virtual bool host_level() const = 0;
  // Creates and starts the device (a new endpoint each time, as a host
  // that calls StartEngine again gets).
  virtual void Start() = 0;
  // Starts the same endpoint again after its stop (endpoint level only).
  virtual void StartAgain() = 0;
  virtual void Stop() = 0;
  virtual void Provision(const std::string& username, const std::string& pin) = 0;
  virtual void SetPassword(const std::string& key) = 0;
  virtual void VerifyPassword(const std::string& key) = 0;
  // Delegation request for |application_id| (endpoint level only).
  virtual void Delegate(const std::string& application_id) = 0;
  // Hands an OXA event to the endpoint as a late network answer.
  virtual void InjectToEndpoint(const oxa::OXAEventPtr& event) = 0;

  FlowRecorder& recorder() { return recorder_; }
  EngineScript& script() { return *script_; }
  std::shared_ptr<FlowScriptedEngine> engine() { return installer_.last(); }
  int engines_built() { return installer_.built(); }
  // The EAP service the policy synchroniser talks to; null for rows that
  // run without it.
  EapPeerDouble* peer() { return peer_; }
  void set_peer(EapPeerDouble* peer) { peer_ = peer; }
  // Every engine built from now on records in front of the real engine
  // |backend| makes; |secrets| gives what that engine's peers met (keys,
  // proofs), for the search of the logs.
  void UseRealEngine(ScriptedEngineInstaller::Backend backend,
                     std::function<std::vector<std::string>()> secrets) {
    installer_.set_backend(std::move(backend));
    network_secrets_ = std::move(secrets);
  }
  std::vector<std::string> network_secrets() {
    return network_secrets_ ? network_secrets_() : std::vector<std::string>();
  }

 protected:
  std::map<std::string, std::string> config_;
  FlowRecorder recorder_;
  std::shared_ptr<EngineScript> script_ = std::make_shared<EngineScript>();
  ScriptedEngineInstaller installer_{script_};
  EapPeerDouble* peer_ = nullptr;
  std::function<std::vector<std::string>()> network_secrets_;
};

enum FlowRowFlags : unsigned {
  kEndpointOnly = 1,  // settings outside the host record, or no export for it
  kSelfStop = 2,      // the body stops the device itself
  kPrivateNet = 4,    // names resolve inside an empty network namespace
  kTmpfsRoot = 8,     // the database root is a small tmpfs of its own
  kNoPolicyPeer = 16, // no EAP service (the row fakes the Tolm stream calls)
  kHttps = 32,        // the OTAP test server, under the namespace wrapper
};

class FlowRun;

struct FlowRow {
  std::string name{};
  // 'A' activation: start, E1, EnterProvisionInfo; 'R' resume: a stored
  // device, start, E2, VerifyPassword; 's' start only.
  char prefix = 'A';
  unsigned flags = 0;
  std::map<std::string, std::string> config{};  // on top of the base items
  std::vector<std::pair<int32_t, Answer>> answers{};
  int32_t otap_result = 0;  // the sample answer's "result"
  std::string password = kFlowPassword;  // the resume's VerifyPassword
  size_t stored_targets = 1;  // layer-two targets of the stored device
  // Runs before the device starts (files, sentinels, stored data).
  std::function<void(FlowRun&)> setup{};
  // Runs after the prefix; the runner then waits for the last expected item.
  std::function<void(FlowRun&)> body{};
  // Items after the prefix; kStopped follows unless kSelfStop.
  std::string expected{};
  // The host id the stop request must carry.
  uint32_t stop_host_id = 0;
  // Runs after the stop.
  std::function<void(FlowRun&)> check{};
};

const std::vector<FlowRow>& FlowRows();
// The rows a harness runs: the host level leaves out the endpoint-only
// rows; the HTTPS rows run in binaries of their own under the wrapper.
std::vector<FlowRow> SelectFlowRows(bool host_level, bool https);
// The rows the real network engine runs as they stand: activation
// success, EAP error, layer-two error, a prohibited host and the stops.
std::vector<FlowRow> SelectRealEngineRows();
void PrintTo(const FlowRow& row, std::ostream* os);
// "OTAP result 3" -> "OTAP_result_3", for test names.
std::string FlowRowName(const FlowRow& row);

// One row's run: the actions a body uses, the secrets it met.
class FlowRun {
 public:
  FlowRun(const FlowRow& row, FlowDriver* driver);

  const FlowRow& row() const { return row_; }
  FlowDriver& driver() { return *driver_; }
  bool host_level() const { return driver_->host_level(); }
  // The configuration items of this row (base items and the row's).
  const std::map<std::string, std::string>& config() const { return config_; }
  std::string root() const;

  // Waits for |item| (endpoint notation) after the last item waited for.
  bool Wait(const std::string& item);
  void Start();
  void StartAgain();
  void Stop();
  void Provision(const std::string& pin);
  void SetPassword(const std::string& key);
  void VerifyPassword(const std::string& key);
  std::shared_ptr<FlowScriptedEngine> engine() { return driver_->engine(); }

  // Sets a configuration item for the next start (a server's URL, say).
  void SetConfigItem(const std::string& key, const std::string& value);
  // The OTAP test server of an HTTPS row, kept until the row ends.
  std::shared_ptr<OtapServerProcess> otap_server;

  void AddSecret(const std::string& secret);
  // Takes the secrets the current engine met (keys, PIN id, body).
  void CollectEngineSecrets();
  const std::vector<std::string>& secrets() const { return secrets_; }
  // Values a row keeps between its steps (a file digest, say).
  std::map<std::string, std::string>& notes() { return notes_; }

 private:
  const FlowRow& row_;
  FlowDriver* driver_;
  std::map<std::string, std::string> config_;
  size_t cursor_ = 0;
  std::vector<std::string> secrets_;
  std::map<std::string, std::string> notes_;
};

// The row's environment before anything starts: private mount or network
// namespace. Empty, or the reason the row cannot run here.
std::string PrepareFlowEnvironment(const FlowRow& row, const std::string& root);
// Base items merged with the row's.
std::map<std::string, std::string> FlowConfig(const FlowRow& row);
// Runs the whole row on |driver|: setup, prefix, body, stop, exact
// sequence, checks, secrets in debug.log and standard output.
void RunFlowRow(const FlowRow& row, FlowDriver* driver);

// A harness's fixture: the row's configuration, its environment prepared;
// a row that cannot run here is skipped. Harnesses build their driver
// after this SetUp unless it skipped or failed.
class FlowTableTest : public ::testing::TestWithParam<FlowRow> {
 protected:
  void SetUp() override;

  std::map<std::string, std::string> config_;
};

}  // namespace oxa_test

#endif  // TESTS_DEVICE_FLOWS_FLOW_TABLE_H_
