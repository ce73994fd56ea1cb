// Activation flows at endpoint level: the real endpoint, provisioning
// handler (sample answer) and databases, with a scripted network engine.
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/location.h"

#include "client/ryl_quic_encrypter_if.h"
#include "device/endpoint_test_util.h"
#include "device/flows/eap_peer_double.h"
#include "device/db/database_service.h"
#include "device/db/db_test_util.h"
#include "device/provision/device_provision_db.h"
#include "device/policy/policy_rule.h"
#include "device/policy/policy_rule_change_observer.h"
#include "device/policy/policy_rule_store.h"
#include "device/provision/device_storage.h"
#include "device/provision/fake_tolm_stream.h"
#include "engine/log_capture.h"
#include "device/provision/provision_messages.h"
#include "engine/module_thread_manager.h"
#include "engine/registered_parameters.h"

namespace oxa {
namespace {

using oxa_test::EapPeerDouble;
using oxa_test::PolicyConfirmation;
using oxa_test::Received;
using oxa_test::RecordingApplication;

// 0x1234 in hex, the same number as the used_host_id item in SetUp. Bits 28 to 31 are clear, which
// leaves them free for the ids of sub-processes.
constexpr uint32_t kHost = 4660;
// The sample answer's application server, which is also the EAP service.
constexpr uint32_t kEapHost = 2;
const oxa_test::FakeEndpoint kDevicePolicySocket{kHost, 1091};

// A marker inside the script, not a result: it is compared before an answer is built and does not
// reach the endpoint.
constexpr int32_t kSilent = 1 << 30;

// Answers each request type as its script says (0 by default; kSilent
// drops it) and records every request.
class ScriptedFlowEngine : public NetworkEngine {
 public:
  explicit ScriptedFlowEngine(TolmDeviceEndpointImp* endpoint)
      : NetworkEngine(endpoint), thread_("flow_engine") {
    thread_.Start();
    set_event_task_runner(thread_.task_runner());
  }
  // Detaching and then stopping the thread in the body means that no handler is running when
  // requests_, script_ and mu_ are destroyed.
  ~ScriptedFlowEngine() override {
    DetachFromLoop();
    thread_.Stop();
  }
  std::string GetName() const override { return "ScriptedFlowEngine"; }
  void Initialize() override {}
  // Runs on flow_engine. The request is recorded before the script decides on an answer, so a
  // silent step can still be looked up with Request or Saw. The lock is dropped before anything is
  // sent.
  void processOXAEvent(const OXAEventPtr& event) override {
    int32_t code = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(event);
      // A type that is not in the script keeps code 0, so an empty script lets every step succeed.
      auto it = script_.find(event->GetEventType());
      if (it != script_.end()) code = it->second;
    }
    if (code == kSilent) return;
    switch (event->GetEventType()) {
      case LayerOneActiveConnectReq:
        SendOXAEvent(endpoint(), std::make_shared<OXAEventLayerOneActiveConnectResp>(code));
        break;
      case LayerTwoActiveConnectReq:
        SendOXAEvent(endpoint(), std::make_shared<OXAEventLayerTwoActiveConnectResp>(code));
        break;
      case LayerOneResumeConnectReq:
        SendOXAEvent(endpoint(), std::make_shared<OXAEventLayerOneResumeConnectResp>(code));
        break;
      case LayerTwoResumeConnectReq:
        SendOXAEvent(endpoint(), std::make_shared<OXAEventLayerTwoResumeConnectResp>(code));
        break;
      // This answer goes to the provision handler, not to the endpoint like the others. Its fixed
      // key lets a test follow the value into the layer two request and the databases.
      case EapAuthenticateReq: {
        auto answer = std::make_shared<OXAEventEapAuthenticateResp>(code);
        answer->host_key = "L2-KEY-FROM-EAP";
        SendOXAEvent(endpoint()->GetDeviceProvisionHandler(), answer);
        break;
      }
      // The stop is confirmed with 0 whatever number the script holds, so a test that scripts
      // failures can still shut its endpoint down.
      case StopNetworkEngineReq:
        SendOXAEvent(endpoint(), std::make_shared<OXAEventStopNetworkEngineResp>(0));
        break;
      default:
        break;
    }
  }
  // Returns the first recorded request of the type, or null if there is none. The cast is static
  // and unchecked, so T has to be the class that belongs to |type|. The shared pointer stays good
  // after the engine is gone.
  template <typename T>
  std::shared_ptr<T> Request(int32_t type) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& r : requests_)
      if (r->GetEventType() == type) return std::static_pointer_cast<T>(r);
    return nullptr;
  }
  bool Saw(int32_t type) { return Request<OXAEvent>(type) != nullptr; }

  // Each engine copies this map when it is built. A change made later affects the next engine and
  // not the one already running, so tests fill it before Start. The map is allocated once and not
  // freed.
  static std::map<int32_t, int32_t>& Script() {
    static auto* script = new std::map<int32_t, int32_t>;
    return *script;
  }
  // Does not own the engine: read it only while the endpoint that holds the engine is alive.
  static ScriptedFlowEngine*& Last() {
    static ScriptedFlowEngine* last = nullptr;
    return last;
  }

 private:
  base::Thread thread_;
  std::mutex mu_;
  // A private copy, read under mu_ on the engine's thread, so the test may change the shared map
  // for the next row without a race.
  std::map<int32_t, int32_t> script_ = Script();
  std::vector<OXAEventPtr> requests_;
};

// True for a directory as well as a file, since stat merely has to succeed.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Database files lie in the working directory and are named after the process: root "." and
// hostname "dev" give ./oxadev.db and ./oxadev.bootstrap.db, and a sub-process "sub1" gives
// ./oxasub1.db. Tests that release the endpoint and start another rely on what these files kept.
class ActivationFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartModuleThreads();
    SetNetworkEngineFactory([](TolmDeviceEndpointImp* endpoint, TolmApplicationType) {
      auto engine = std::make_shared<ScriptedFlowEngine>(endpoint);
      ScriptedFlowEngine::Last() = engine.get();
      return engine;
    });
    // The script and the OTAP result are global to the process, so a value left by an earlier test
    // would otherwise decide this one.
    ScriptedFlowEngine::Script().clear();
    param::test_param_provision_otap_mock_ret().set_value(0);
    config_ = {{"tolm_endpoint_hostname", "dev"},
               {"tolm_endpoint_database_root", "."},
               {"used_provision", "0"},
               {"used_host_id", "4660"},
               {"fgw", ""},
               {"stun_client_off", "1"}};
  }
  void TearDown() override {
    // The order matters: the endpoint is stopped and released while the peer still serves its
    // synchroniser, then the peer goes. Tests that have already released their endpoint skip the
    // stop.
    if (endpoint_) Stop();
    endpoint_.reset();
    peer_.reset();
    SetNetworkEngineFactory(nullptr);
  }
  // Returns once what the endpoint's thread has handed to the policy
  // handler so far has been handled (both loops run in order).
  void FlushPolicyHandler() {
    std::promise<void> done;
    auto module6 = GetModuleTaskRunner(MODULE_OXAD_POLICY_HANDLER);
    // Two hops are needed. Posting straight to module 6 could overtake work that the endpoint's
    // thread has not handed over yet; going through that thread first queues the marker behind
    // everything it posted before.
    endpoint_->loop()->PostTask(FROM_HERE, base::BindOnce([module6, &done] {
      module6->PostTask(FROM_HERE, base::BindOnce([&done] { done.set_value(); }));
    }));
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  // The EAP service; before Start.
  void UsePeer() { peer_ = std::make_unique<EapPeerDouble>(kEapHost); }
  // Plays the application's reply to SetUserCredentialReq. The verdict comes back as
  // UserCredentialValidation, written E15 in a sequence.
  void SetPassword(const std::string& key) {
    auto answer = std::make_shared<TolmEventSetUserCredentialResp>();
    answer->userKey = key;
    SendTolmEvent(endpoint_.get(), answer);
  }
  // Activation up to (1,3,7) with |content| as the downloaded set.
  void ActivateUntilTheCredential(int32_t set_id, int64_t version, const std::string& content,
                                  size_t from = 0, uint32_t host = kHost) {
    Start();
    Provision();
    // The index is the number of confirmations already received, so a peer shared by several table
    // rows waits for the one of this activation.
    auto first = peer_->WaitConfirmation(peer_->confirmations().size());
    ASSERT_TRUE(first);
    // Set 0 and version 0 say that the device holds no policy yet; the download is sent in reply
    // to this.
    EXPECT_EQ(*first, (PolicyConfirmation{host, 0, 0, {host, kDevicePolicySocket.port}}));
    ASSERT_TRUE(peer_->SendPolicySet(host, set_id, version, content));
    ASSERT_GE(app_.WaitType(from, SetUserCredentialReq), 0);
  }
  // Builds, initialises and starts the endpoint; statuses are counted from
  // before the start.
  void Start() {
    // config_ and the engine script have to be complete by now, since the endpoint and its engine
    // are built from them.
    endpoint_ = TolmDeviceEndpointImp::CreateDeviceEndpoint(&app_, config_);
    endpoint_->Initialize();
    endpoint_->Start();
  }
  void Stop() {
    // Counted from here so that the stop indication of an earlier endpoint in the same test is not
    // taken for this one.
    const size_t before = app_.size();
    endpoint_->Stop(0);
    ASSERT_GE(app_.WaitType(before, DeviceStopedIndication), 0);
  }
  // The default PIN is a distinctive text, so that a search of the log for it cannot hit by
  // chance.
  void Provision(const std::string& pin = "pin-7Qz-2580") {
    ASSERT_GE(app_.WaitType(0, NotProvisionedIndication), 0);
    auto request = std::make_shared<TolmEventDeviceProvisionReq>();
    request->username = "dana@example.org";
    request->pinCode = pin;
    SendTolmEvent(endpoint_.get(), request);
  }
  // Statuses and events from |from| as "S(p,l,s)", "E14(code,text)" and
  // "E<type>" items, once the marker (a provisioning answer, or the status
  // written as "S(p,l,s)") has arrived.
  std::string Sequence(const std::string& marker, size_t from = 0) {
    // The two answers are awaited by type alone, without their code. A wrong code then shows up as
    // a difference in the text and not as a wait of 60 seconds.
    if (marker == "E14(") {
      app_.WaitType(from, DeviceProvisionResp);
    } else if (marker == "E16(") {
      app_.WaitType(from, DeviceResumeResp);
    } else if (marker[0] == 'E') {
      // "E5" waits for type 5, the digits being read after the letter.
      app_.WaitType(from, std::stoi(marker.substr(1)));
    } else {
      int p, l, sub;
      // "S(2,7,0)" is read as provision status 2, launch status 7 and sub status 0.
      if (std::sscanf(marker.c_str(), "S(%d,%d,%d)", &p, &l, &sub) == 3)
        app_.WaitStatus(from, TolmDeviceStatus{p, l, sub});
    }
    // The result of the wait is not checked: after a time-out the text shows how far the flow
    // came. It holds whatever has arrived by now, so the marker should be the last item a test
    // expects.
    return Text(from);
  }
  // A status (1, 3, 1) followed by a NotProvisionedIndication is written "S(1,3,1)E1". Answers
  // carry their code as well, so the order and the results of a flow can be compared as one
  // string.
  std::string Text(size_t from) {
    std::string out;
    auto seen = app_.received();
    for (size_t i = from; i < seen.size(); ++i) {
      const auto& r = seen[i];
      if (r.type == DeviceStatusIndicationType) {
        out += "S(" + std::to_string(r.status.provision_status) + "," +
               std::to_string(r.status.launch_status) + "," +
               std::to_string(r.status.launch_sub_status) + ")";
      } else if (r.type == DeviceProvisionResp) {
        out += "E14(" + std::to_string(r.code) + "," + r.text + ")";
      } else if (r.type == DeviceResumeResp) {
        out += "E16(" + std::to_string(r.code) + "," + r.text + ")";
      } else if (r.type == UserCredentialValidation) {
        out += "E15(" + std::to_string(r.code) + ")";
      } else {
        out += "E" + std::to_string(r.type);
      }
    }
    return out;
  }

  TolmDeviceEndpointImp::ConfigMap config_;
  RecordingApplication app_;
  // Outlives the endpoint: its poller serves the endpoint's synchroniser.
  std::unique_ptr<EapPeerDouble> peer_;
  // Declared last and so destroyed first, while app_ and peer_, which it uses, still exist.
  std::shared_ptr<TolmDeviceEndpointImp> endpoint_;
};

// The common start of an activation: stopped, waiting for a provision request, the indication that
// asks for one, and the OTAP step at (1,3,2). Tests add what follows.
constexpr char kA[] = "S(0,2,0)S(1,3,1)E1S(1,3,2)";

TEST_F(ActivationFlowTest, NetworkStepsRunInOrderUntilThePolicyDownload) {
  oxa_test::LogCapture capture;
  // Room for every step before the time-out, even on a loaded machine.
  config_["dev_prov_timeout_sec"] = "3";
  config_["fgw"] = "127.0.0.1";
  Start();
  Provision();
  // No EAP service (the Tolm calls fail): the policy socket cannot be set
  // up, the synchroniser stays idle and the download ends by the time-out.
  EXPECT_EQ(Sequence("E14("),
            std::string(kA) + "S(1,3,3)S(1,3,4)S(1,3,5)S(1,3,6)S(1,4,16)E14(16,Provision_Timeout)");
  // Read while endpoint_ is still held, since the engine belongs to it.
  auto* engine = ScriptedFlowEngine::Last();
  auto l1 = engine->Request<OXAEventLayerOneActiveConnectReq>(LayerOneActiveConnectReq);
  ASSERT_NE(l1, nullptr);
  EXPECT_EQ(l1->host_id, 4660u);
  // The layer one key does not come from the configuration; its length is checked here and its
  // value is used below in the search of the log.
  EXPECT_EQ(l1->host_key.size(), 16u);
  EXPECT_EQ(l1->gateway_addr_list, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(l1->gateway_port, "4000");
  EXPECT_NE(l1->db_service, nullptr);
  auto eap = engine->Request<OXAEventEapAuthenticateReq>(EapAuthenticateReq);
  ASSERT_NE(eap, nullptr);
  // The expected hash is computed here from the PIN and from the username with the suffix
  // appended, so the test fails if the flow mixes in another value or order.
  std::string oracle;
  RylQuicEncrypterIF::CaculatePinHashForOTAP(oracle, "pin-7Qz-2580",
                                             std::string("dana@example.org") + kOtapPinHashSuffix);
  EXPECT_EQ(eap->pinHash, oracle);
  EXPECT_EQ(eap->appserver_id, 2u);
  EXPECT_EQ(eap->eap_pin_id.size(), 17u);
  auto l2 = engine->Request<OXAEventLayerTwoActiveConnectReq>(LayerTwoActiveConnectReq);
  ASSERT_NE(l2, nullptr);
  // The key from the EAP answer has to arrive unchanged in the layer two request.
  EXPECT_EQ(l2->host_key, "L2-KEY-FROM-EAP");
  EXPECT_EQ(l2->appserver_id, 2u);
  EXPECT_EQ(endpoint_->GetHostID(), 4660u);
  EXPECT_EQ(endpoint_->GetL2TargetHostList()->size(), 1u);
  // No secret of the exchange reached a log line or a trace.
  ASSERT_GT(oxa_test::LogCapture::Messages().size(), 20u);
  // Covers the PIN, its hash and suffix, both keys and the identifiers sent for EAP. The minimum
  // number of messages asked for above keeps the zero counts from passing on an empty capture.
  for (const std::string& secret : {std::string("pin-7Qz-2580"), oracle, std::string(kOtapPinHashSuffix),
                                    l1->host_key, eap->eap_pin_id, eap->deviceInfoJson,
                                    std::string("L2-KEY-FROM-EAP")}) {
    // On failure only the length is printed, so that the test output does not reveal the value
    // either.
    EXPECT_EQ(oxa_test::LogCapture::Count(secret), 0) << secret.size();
  }
}

// Two rules, which is the rule count expected after the set is saved. A password needs at least 8
// characters with letters and digits to pass the first one.
constexpr char kStrength8[] =
    R"({"rules":[{"name":"com.vadrok.sdk.password_strength","is_enabled":true,)"
    R"("params":{"min_length":8,"require_letters_numbers":true}},)"
    R"({"name":"com.vadrok.user.user-conn-priority","is_enabled":true,"params":{"max_value":6}}]})";
// What follows the OTAP step when the policy set arrives. The success answer E14 comes at (1,3,7),
// before E5 asks for the credential, so it does not yet mean that the device is provisioned; that
// is (2,7,0).
constexpr char kDownloaded[] = "S(1,3,3)S(1,3,4)S(1,3,5)S(1,3,6)S(1,3,7)E14(0,Provision Success)E5";

TEST_F(ActivationFlowTest, ActivationCompletesWithThePolicySetAndTheCredential) {
  oxa_test::LogCapture capture;
  UsePeer();
  // Adds a second pair of database files, ./oxasub1.db and its bootstrap, which the activation has
  // to fill along with the main pair.
  config_["dev_sub_process_list"] = "sub1";
  ActivateUntilTheCredential(3, 9, kStrength8);
  // 15 characters with letters and a digit, so it meets the downloaded strength rule.
  const std::string password = "Correct-Horse-9";
  SetPassword(password);
  EXPECT_EQ(Sequence("S(2,7,0)"),
            std::string(kA) + kDownloaded + "E15(0)S(1,3,8)S(1,3,9)S(2,7,0)");
  // The set is confirmed once it is saved under the final key.
  auto saved = peer_->WaitConfirmation(1);
  ASSERT_TRUE(saved);
  // Confirmation 0 reported an empty store; this one, at index 1, reports set 3 version 9.
  EXPECT_EQ(*saved, (PolicyConfirmation{kHost, 3, 9, kDevicePolicySocket}));
  // Fetched before the endpoint and its engine are released. The shared pointer keeps the request,
  // whose key is compared with the stored one below.
  auto l1 = ScriptedFlowEngine::Last()->Request<OXAEventLayerOneActiveConnectReq>(
      LayerOneActiveConnectReq);
  ASSERT_NE(l1, nullptr);
  // The endpoint is stopped and released before its files are opened from here, so the checks read
  // what was really stored and meet no open handle.
  Stop();
  endpoint_.reset();

  // Bootstrap: provisioned, host id and the UUID half of the key.
  DeviceProvisionDB bootstrap("./oxadev.bootstrap.db");
  EXPECT_EQ(bootstrap.LoadProvisionStatus(), 2);
  EXPECT_EQ(bootstrap.LoadHostID(), kHost);
  const std::string uuid = bootstrap.LoadUuid();
  ASSERT_EQ(uuid.size(), 36u);
  DeviceProvisionDB sub_bootstrap("./oxasub1.bootstrap.db");
  EXPECT_EQ(sub_bootstrap.LoadProvisionStatus(), 2);
  // The first sub-process gets (0 + 1) << 28 | 4660, that is 0x10001234.
  EXPECT_EQ(sub_bootstrap.LoadHostID(), (1u << 28) | kHost);
  EXPECT_EQ(sub_bootstrap.LoadUuid(), uuid);
  // Main and sub-process databases under password + UUID, with the host
  // data a resume starts from; the policy set in the main one.
  for (const auto& [file, id] : {std::pair<std::string, uint32_t>{"./oxadev.db", kHost},
                                 {"./oxasub1.db", (1u << 28) | kHost}}) {
    SCOPED_TRACE(file);
    // The database key is the password followed directly by the UUID. A file under another key
    // would not become available, so opening it proves the re-key.
    DatabaseService db(file, password + uuid);
    ASSERT_TRUE(db.IsAvailable());
    HostInfo info;
    ASSERT_EQ(db.LoadHostInfo(id, &info), 0);
    EXPECT_EQ(info.l1_crypt_key, l1->host_key);
    EXPECT_EQ(info.l2_crypt_key, "L2-KEY-FROM-EAP");
    EXPECT_EQ(info.L2_target_host_list, (std::vector<L2TargetHost>{{"", kEapHost}}));
  }
  DatabaseService main_db("./oxadev.db", password + uuid);
  PolicyRuleStore stored;
  stored.LoadPolicyFromDb(&main_db);
  EXPECT_EQ(stored.set_id(), 3);
  EXPECT_EQ(stored.version(), 9);
  EXPECT_EQ(stored.rule_count(), 2u);
  // Neither half of the database key reached a log line.
  for (const std::string& secret : {password, uuid}) EXPECT_EQ(capture.Count(secret), 0);
}

// Sub-process host ids are (i + 1) << 28 | H: a host id using those bits
// would collide with them, so its activation leaves the sub-processes out.
TEST_F(ActivationFlowTest, PrefixedHostIdActivatesWithoutSubProcessData) {
  // The very id that the first sub-process of host 0x1234 would get: 1 << 28 | 0x1234.
  constexpr uint32_t kPrefixedHost = 0x10001234;
  oxa_test::LogCapture capture;
  UsePeer();
  config_["dev_sub_process_list"] = "sub1";
  config_["used_host_id"] = std::to_string(kPrefixedHost);
  // An empty rule set is a valid download, so a set with no rules still leads to the credential
  // request.
  ActivateUntilTheCredential(1, 1, "[]", 0, kPrefixedHost);
  SetPassword("Valid-Key-77");
  EXPECT_EQ(Sequence("S(2,7,0)"),
            std::string(kA) + kDownloaded + "E15(0)S(1,3,8)S(1,3,9)S(2,7,0)");
  EXPECT_EQ(capture.Count("uses bits 28 to 31"), 1);
  EXPECT_TRUE(endpoint_->storage().sub_process_dbs().empty());
  Stop();
  endpoint_.reset();

  DeviceProvisionDB bootstrap("./oxadev.bootstrap.db");
  EXPECT_EQ(bootstrap.LoadProvisionStatus(), 2);
  EXPECT_EQ(bootstrap.LoadHostID(), kPrefixedHost);
  const std::string uuid = bootstrap.LoadUuid();
  ASSERT_EQ(uuid.size(), 36u);
  DeviceProvisionDB sub_bootstrap("./oxasub1.bootstrap.db");
  // The sub-process bootstrap stays at status 1, activation not completed, with no host id and no
  // UUID, although the main device reached status 2.
  EXPECT_EQ(sub_bootstrap.LoadProvisionStatus(), 1);
  EXPECT_EQ(sub_bootstrap.LoadHostID(), 0u);
  EXPECT_TRUE(sub_bootstrap.LoadUuid().empty());  // no value printed: half a key
  EXPECT_TRUE(DatabaseService("./oxadev.db", "Valid-Key-77" + uuid).IsAvailable());
  // Never re-keyed to the final key, so never filled either.
  EXPECT_FALSE(DatabaseService("./oxasub1.db", "Valid-Key-77" + uuid).IsAvailable());
}

// Builds a set with one enabled strength rule. Only the minimum length varies; letters and digits
// stay required.
std::string StrengthRule(int min_length) {
  return R"({"rules":[{"name":"com.vadrok.sdk.password_strength","is_enabled":true,)"
         R"("params":{"min_length":)" +
         std::to_string(min_length) + R"(,"require_letters_numbers":true}}]})";
}

TEST_F(ActivationFlowTest, RefusedCredentialsKeepTheStatusUntilAValidOne) {
  // "abc" has 3 characters where 8 are needed and gives 1. "!!!!" passes a minimum of 0 but has no
  // letter or digit and gives 7. An empty key gives 1 even where no rule exists.
  const struct {
    const char* name;
    std::string content;
    std::string refused;
    // 0 marks a row whose key is accepted at once, despite the name of the field before it.
    int32_t code;
  } rows[] = {
      {"min_length 8", StrengthRule(8), "abc", 1},
      {"min_length 0, no letter or digit", StrengthRule(0), "!!!!", 7},
      // An empty key would leave the key store unencrypted, rule or not.
      {"no rule, empty key", "[]", "", 1},
      // A disabled rule keeps its defaults (min_length 8) but checks nothing.
      {"disabled rule", R"([{"name":"com.vadrok.sdk.password_strength","is_enabled":false}])",
       "abc", 0},
  };
  UsePeer();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t from = app_.size();
    ActivateUntilTheCredential(1, 1, row.content, from);
    // Taken after the activation, so the compared text starts with the first verdict.
    const size_t mark = app_.size();
    SetPassword(row.refused);
    std::string refusals;
    // In the accepting row the first key already completes the activation, so sending more would
    // find no handler.
    if (row.code != 0) {
      const int first = app_.WaitType(mark, UserCredentialValidation);
      ASSERT_GE(first, 0);
      SetPassword("");
      // Starts one past the first verdict; starting at |mark| would find that same entry again.
      ASSERT_GE(app_.WaitType(first + 1, UserCredentialValidation), 0);
      SetPassword("Valid-Key-77");
      refusals = "E15(" + std::to_string(row.code) + ")E15(1)";
    }
    // A refusal adds E15 and no status, so the device stays at (1,3,7) and takes the next key.
    EXPECT_EQ(Sequence("S(2,7,0)", mark), refusals + "E15(0)S(1,3,8)S(1,3,9)S(2,7,0)");
    // A provisioned device keeps its bootstrap while it runs.
    EXPECT_FALSE(endpoint_->ClearBootstrapDB());
    Stop();
    // Works now that the endpoint has stopped, and is needed for the next row: with status 2 still
    // stored, that row would begin a resume and not an activation.
    EXPECT_TRUE(endpoint_->ClearBootstrapDB());
    endpoint_.reset();
  }
}

// Each failure is made at (1,3,7): the main database is first re-keyed
// with a key the test knows, so that a side connection can reach it.
TEST_F(ActivationFlowTest, CompletionStopsAtTheFirstFailedSave) {
  // Listed in the order in which the completion reaches these saves: re-key, host data, UUID, and
  // the provision status after the policy handler has been asked to save.
  enum class Fault { kRekeyRefused, kHostDataRefused, kUuidRefused, kStatusRefused };
  const struct {
    const char* name;
    Fault fault;
    std::string expected;
    const char* failed_step;  // the log line of the step that failed
    bool policy_saved;        // whether the policy handler was asked to save
  } rows[] = {
      // A reader holds the file: the re-key cannot take effect.
      {"re-key refused", Fault::kRekeyRefused, "E15(0)S(1,3,8)S(1,4,5)",
       "replace database key fail !!", false},
      {"host data refused", Fault::kHostDataRefused, "E15(0)S(1,3,8)S(1,4,5)",
       "add database data fail !!", false},
      {"uuid refused", Fault::kUuidRefused, "E15(0)S(1,3,8)S(1,4,5)",
       "the device UUID could not be stored", false},
      // Last: the bootstrap keeps its trigger.
      {"provision status refused", Fault::kStatusRefused, "E15(0)S(1,3,8)S(1,3,9)S(1,4,5)",
       "the provision status could not be stored", true},
  };
  UsePeer();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    oxa_test::LogCapture capture;
    ActivateUntilTheCredential(1, 1, "[]", app_.size());
    // Declared outside the switch so that the read transaction stays open while the password is
    // handled below.
    std::unique_ptr<SQLite::Database> reader;
    std::unique_ptr<SQLite::Statement> read;
    switch (row.fault) {
      case Fault::kRekeyRefused:
        ASSERT_TRUE(endpoint_->ReplaceDatabaseKey("side-key"));
        reader = db_test::OpenSide("./oxadev.db", "side-key");
        // BEGIN alone takes no lock in SQLite. The shared lock comes with the first step of the
        // SELECT, and the unfinished statement keeps it, so a writer is refused.
        reader->exec("BEGIN");
        read = std::make_unique<SQLite::Statement>(*reader, "SELECT count(*) FROM sqlite_master");
        ASSERT_TRUE(read->executeStep());
        break;
      case Fault::kHostDataRefused:
        ASSERT_TRUE(endpoint_->ReplaceDatabaseKey("side-key"));
        // The side connection is a temporary and closes at the end of this statement; the trigger
        // stays in the file and makes the endpoint's insert fail.
        db_test::OpenSide("./oxadev.db", "side-key")
            ->exec("CREATE TRIGGER no_host_data BEFORE INSERT ON host_config BEGIN "
                   "SELECT RAISE(ABORT,'injected'); END");
        break;
      case Fault::kUuidRefused: {
        auto bootstrap = db_test::OpenSide("./oxadev.bootstrap.db", "");
        // A save may insert a new row or update an old one, so both operations get a trigger. The
        // names end in INSERT and UPDATE, which the clean-up below relies on.
        for (const char* op : {"INSERT", "UPDATE"}) {
          bootstrap->exec(std::string("CREATE TRIGGER no_uuid_") + op + " BEFORE " + op +
                          " ON host_bootstrap WHEN NEW.attr_name = 'korvane.oxad.device_uuid' "
                          "BEGIN SELECT RAISE(ABORT,'injected'); END");
        }
        break;
      }
      case Fault::kStatusRefused: {
        auto bootstrap = db_test::OpenSide("./oxadev.bootstrap.db", "");
        for (const char* op : {"INSERT", "UPDATE"}) {
          // The trigger fires for the value 'Actived' alone. Other status values can still be
          // written, so the activation gets as far as its last step.
          bootstrap->exec(std::string("CREATE TRIGGER no_actived_") + op + " BEFORE " + op +
                          " ON host_bootstrap WHEN NEW.attr_name = "
                          "'korvane.oxad.provision_status' AND NEW.attr_value = 'Actived' "
                          "BEGIN SELECT RAISE(ABORT,'injected'); END");
        }
        break;
      }
    }
    const size_t mark = app_.size();
    SetPassword("Valid-Key-77");
    // The first three faults stop at (1,3,8). A refused status is met one step later, after
    // (1,3,9), and all four end at (1,4,5).
    EXPECT_EQ(Sequence("S(1,4,5)", mark), row.expected);
    EXPECT_EQ(capture.Count(row.failed_step), 1);
    // The policy handler logs each event it takes.
    EXPECT_EQ(capture.Count("OXAEventDevicePolicyCanSaveDBService("), row.policy_saved ? 1 : 0);
    // The statement has to be finalised before the connection it belongs to is closed.
    read.reset();
    reader.reset();
    DeviceProvisionDB bootstrap("./oxadev.bootstrap.db");
    // Status 1 is what makes the next start activate again, however far this attempt came.
    EXPECT_EQ(bootstrap.LoadProvisionStatus(), 1);
    // In the status row the UUID had already been saved when the last step failed, so it is not
    // expected to be empty there.
    if (row.fault != Fault::kStatusRefused) {
      EXPECT_TRUE(bootstrap.LoadUuid().empty());
    }
    Stop();
    endpoint_.reset();
    // Nothing marks the device provisioned: the next start activates.
    const size_t next = app_.size();
    Start();
    EXPECT_EQ(Sequence("E1", next), "S(0,2,0)S(1,3,1)E1");
    Stop();
    endpoint_.reset();
    // The rows share the bootstrap file. Left in place, these triggers would stop the status row
    // at the UUID, before the fault it is meant to test.
    if (row.fault == Fault::kUuidRefused) {
      auto bootstrap = db_test::OpenSide("./oxadev.bootstrap.db", "");
      bootstrap->exec("DROP TRIGGER no_uuid_INSERT");
      bootstrap->exec("DROP TRIGGER no_uuid_UPDATE");
    }
  }
}

TEST_F(ActivationFlowTest, FailedStepsEndTheActivation) {
  // The engine's own numbers (5, 3, 9) do not reach the application; each failed step has a fixed
  // answer. For OTAP and EAP the sub status equals the answer code, while layer one and layer two
  // end at sub status 0 with codes 11 and 14.
  const struct {
    const char* name;
    std::map<int32_t, int32_t> script;
    int32_t otap_result;
    // An OTAP result of 0 with host id 0 still fails, in the same way as a refused request.
    const char* host_id;
    std::string expected;
  } rows[] = {
      {"otap result 3", {}, 3, "4660", "S(1,4,9)E14(9,OTAP_Authorization_Failed)"},
      {"host id 0", {}, 0, "0", "S(1,4,9)E14(9,OTAP_Authorization_Failed)"},
      {"L1 error", {{LayerOneActiveConnectReq, 5}}, 0, "4660",
       "S(1,3,3)S(1,4,0)E14(11,L1_Activate_Failed)"},
      {"EAP error", {{EapAuthenticateReq, 3}}, 0, "4660",
       "S(1,3,3)S(1,3,4)S(1,4,8)E14(8,EAP_Authorization_Failed)"},
      {"L2 error", {{LayerTwoActiveConnectReq, 9}}, 0, "4660",
       "S(1,3,3)S(1,3,4)S(1,3,5)S(1,4,0)E14(14,L2_Activate_Failed)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Set before Start, because the engine copies the script when it is built.
    ScriptedFlowEngine::Script() = row.script;
    param::test_param_provision_otap_mock_ret().set_value(row.otap_result);
    config_["used_host_id"] = row.host_id;
    const size_t from = app_.size();
    Start();
    Provision();
    EXPECT_EQ(Sequence("E14(", from), std::string(kA) + row.expected);
    Stop();
    endpoint_.reset();
  }
}

TEST_F(ActivationFlowTest, EmptyPinFailsBeforeTheNetwork) {
  Start();
  Provision("");
  // No (1,3,2) appears: an empty PIN ends the activation before the OTAP step, with the EAP
  // failure code 8.
  EXPECT_EQ(Sequence("E14("), "S(0,2,0)S(1,3,1)E1S(1,4,8)E14(8,EAP_Authorization_Failed)");
  EXPECT_FALSE(ScriptedFlowEngine::Last()->Saw(LayerOneActiveConnectReq));
}

TEST_F(ActivationFlowTest, TimeoutWhileTheEngineIsSilentDropsTheLateAnswer) {
  config_["dev_prov_timeout_sec"] = "3";  // the OTAP step and key saves come first
  // Layer one gets no reply at all, so the three-second limit is what ends the activation.
  ScriptedFlowEngine::Script() = {{LayerOneActiveConnectReq, kSilent}};
  Start();
  Provision();
  EXPECT_EQ(Sequence("E14("), std::string(kA) + "S(1,3,3)S(1,4,16)E14(16,Provision_Timeout)");
  const size_t before = app_.size();
  // Plays the answer that comes after the time-out. At (1,4,16) it must not revive the activation
  // by sending the layer two request.
  endpoint_->HandleOXAEvent(std::make_shared<OXAEventLayerOneActiveConnectResp>(0));
  Stop();  // the late answer found no row: nothing but the stop follows
  EXPECT_EQ(Text(before), "S(0,10,0)S(0,10,2)S(0,2,0)E17");
}

TEST_F(ActivationFlowTest, HostProhibitedAtLayerOneWipesTheDataAndSticks) {
  config_["dev_sub_process_list"] = "sub1";
  // 10008 is the layer one result that the endpoint treats as a prohibited host. Another error,
  // such as 5, ends with the failure answer and leaves the provision status alone.
  ScriptedFlowEngine::Script() = {{LayerOneActiveConnectReq, 10008}};
  Start();
  Provision();
  EXPECT_EQ(Sequence("S(3,8,0)"),
            std::string(kA) + "S(1,3,3)S(1,4,0)E14(11,L1_Activate_Failed)S(3,8,0)");
  // The main and the sub-process databases are deleted, while both bootstrap files stay and keep
  // status 3; that is what blocks the next start.
  EXPECT_FALSE(Exists("./oxadev.db"));
  EXPECT_FALSE(Exists("./oxasub1.db"));
  EXPECT_EQ(DeviceProvisionDB("./oxadev.bootstrap.db").LoadProvisionStatus(), 3);
  EXPECT_EQ(DeviceProvisionDB("./oxasub1.bootstrap.db").LoadProvisionStatus(), 3);
  Stop();
  endpoint_.reset();
  const size_t from = app_.size();
  Start();
  // The stored status leads straight to (3,8,0). The application is not asked to provision, so no
  // E1 appears.
  EXPECT_EQ(Sequence("S(3,8,0)", from), "S(0,2,0)S(3,8,0)");
}

TEST_F(ActivationFlowTest, StartWithoutAUsableBootstrapOrWhenLocked) {
  // A hostname with a path in it, an empty database root, and a sub-process list whose second name
  // has a path. Each ends at (1,4,5) before the application is asked to provision.
  const struct {
    std::map<std::string, std::string> items;
    const char* expected;
  } rows[] = {
      {{{"tolm_endpoint_hostname", "../dev"}}, "S(0,2,0)S(1,4,5)"},
      {{{"tolm_endpoint_database_root", ""}}, "S(0,2,0)S(1,4,5)"},
      {{{"dev_sub_process_list", "ok,../x"}}, "S(0,2,0)S(1,4,5)"},
  };
  ::mkdir("x", 0700);
  for (const auto& row : rows) {
    // Each row changes one item of the common configuration, and the copy is put back afterwards
    // so that the rows do not add up.
    auto saved = config_;
    for (const auto& [k, v] : row.items) config_[k] = v;
    const size_t from = app_.size();
    Start();
    EXPECT_EQ(Sequence("S(1,4,5)", from), row.expected);
    Stop();
    endpoint_.reset();
    config_ = saved;
  }
  // A stored "Locked" wipes nothing and goes nowhere.
  ASSERT_TRUE(DeviceProvisionDB("./oxadev.bootstrap.db").SaveProvisionStatus(4));
  { std::ofstream("./oxadev.db") << "sentinel"; }
  const size_t from = app_.size();
  Start();
  EXPECT_EQ(Sequence("S(4,8,0)", from), "S(0,2,0)S(4,8,0)");
  // Unlike the prohibited status, which deletes the databases, the locked one must leave the file
  // where it is.
  EXPECT_TRUE(Exists("./oxadev.db"));
}

// A resume or a prohibited device needs its host id: a stored status
// without a readable one activates again, and says why.
TEST_F(ActivationFlowTest, StoredStatusWithoutAHostIdActivatesAgain) {
  // A host id counts as unreadable when it is absent, zero, not a plain number ("12x"), or too
  // large: 4294967296 is 2^32, one more than a uint32_t holds, and would wrap to 0.
  const struct {
    int32_t status;
    const char* host_id;  // null: never stored
  } rows[] = {{2, nullptr}, {3, "0"}, {2, "12x"}, {3, "4294967296"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + "/" + (row.host_id ? row.host_id : "absent"));
    {
      DeviceProvisionDB bootstrap("./oxadev.bootstrap.db");
      ASSERT_TRUE(bootstrap.SaveProvisionStatus(row.status));
      // The row that stores nothing comes first, before another row has put a host id into the
      // shared bootstrap file. Writing the raw attribute allows text such as "12x".
      if (row.host_id != nullptr) {
        ASSERT_TRUE(bootstrap.SetAttribute("korvane.oxad.host_id", row.host_id));
      }
    }
    oxa_test::LogCapture capture;
    const size_t from = app_.size();
    Start();
    EXPECT_EQ(Sequence("E1", from), "S(0,2,0)S(1,3,1)E1");
    EXPECT_EQ(capture.Count("stored provision status " + std::to_string(row.status) +
                            " without a host id, activating again"),
              1);
    // The rejected value must not be taken over as the device's identity.
    EXPECT_EQ(endpoint_->GetHostID(), 0u);
    Stop();
    endpoint_.reset();
  }
}

// The start of an activation opens every database it will fill: one that
// cannot be opened ends it there, before the application is asked for
// anything.
TEST_F(ActivationFlowTest, DatabaseNotAvailableAtTheActivationStart) {
  // In the second row the main database and sub1 can be opened and sub2 fails, which tests that
  // databases already opened are dropped again. The log counts sub-processes from 0, so sub2 is
  // number 1.
  const struct {
    const char* name;
    const char* directory;  // made where the database file would be
    const char* sub_processes;
    const char* failed;  // the storage's log line
  } rows[] = {
      {"main", "./oxadev.db", "sub1", "main database not available"},
      {"second sub-process", "./oxasub2.db", "sub1,sub2", "sub-process database 1 not available"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A directory is neither removed nor opened as a database, even by root.
    ASSERT_EQ(::mkdir(row.directory, 0700), 0);
    { std::ofstream(std::string(row.directory) + "/keep") << "x"; }
    config_["dev_sub_process_list"] = row.sub_processes;
    oxa_test::LogCapture capture;
    const size_t from = app_.size();
    Start();
    EXPECT_EQ(Sequence("S(1,4,5)", from), "S(0,2,0)S(1,4,5)");
    EXPECT_EQ(capture.Count(row.failed), 1);
    EXPECT_EQ(capture.Count("StartActivation, databases not available"), 1);
    // Nothing opened is kept.
    EXPECT_EQ(endpoint_->storage().db_handler().get(), nullptr);
    EXPECT_TRUE(endpoint_->storage().sub_process_dbs().empty());
    Stop();
    endpoint_.reset();
    // The file has to go first, as rmdir takes an empty directory only. It was there because
    // std::remove deletes an empty directory but fails on one with content.
    std::remove((std::string(row.directory) + "/keep").c_str());
    ASSERT_EQ(::rmdir(row.directory), 0);
  }
}

// A provisioned device as a completed activation leaves it: bootstrap
// "Actived" with host id and UUID, the main database under password + UUID
// and one sub-process database under the same key.
void StoreProvisionedDevice(const TolmDeviceEndpointImp::ConfigMap& items, size_t targets) {
  auto config = std::make_shared<TolmEndpointConfig>();
  config->AddConfigItemsFromStringMap(TolmEndpointConfig::StringMap(items.begin(), items.end()));
  // A local, so its handles are closed on return and the endpoint under test finds the files free.
  DeviceStorage storage(config);
  // The files are created under a temporary key. StoreDataToDBList below is given the final one,
  // "passUUID-1", under which a resume has to find them.
  ASSERT_TRUE(storage.OpenDatabaseAndSubProcessDBs("first-key"));
  HostInfo info;
  info.host_id = 4660;
  info.gateway_addr = "127.0.0.1";
  info.l1_crypt_key = "L1KEY";
  info.l2_crypt_key = "L2KEY";
  // Targets get the ids 2, 3 and so on, the first being kEapHost. With |targets| 0 the list stays
  // empty, which a resume has to refuse.
  for (size_t i = 0; i < targets; ++i) info.L2_target_host_list.push_back({"", 2 + uint32_t(i)});
  ASSERT_TRUE(storage.StoreDataToDBList(info, "pass" + std::string("UUID-1")));
  // A resume builds the key from the user's password and this stored UUID, so it must be the same
  // text that ended the key above.
  ASSERT_TRUE(storage.GetDeviceProvisionDB()->SaveUuid("UUID-1"));
  ASSERT_TRUE(storage.SaveProvisionStatusToDB(4660, 2));
}

class ResumeFlowTest : public ActivationFlowTest {
 protected:
  // The application supplies the password half alone. "pass" with the stored "UUID-1" opens the
  // databases; another password gives a key that does not.
  void Resume(const std::string& password) {
    ASSERT_GE(app_.WaitType(0, ProvisionedIndication), 0);
    auto request = std::make_shared<TolmEventDeviceResumeReq>();
    request->userKey = password;
    SendTolmEvent(endpoint_.get(), request);
  }
};

// The common start of a resume: stopped, waiting for the password, the indication that the device
// is provisioned, and (2,5,2) once the request is taken.
constexpr char kR[] = "S(0,2,0)S(2,5,1)E2S(2,5,2)";

TEST_F(ResumeFlowTest, ResumeRows) {
  // A wrong and an empty password give the same answer, 13. An empty target list ends before layer
  // one is tried, yet is answered like a layer two failure, with 15.
  const struct {
    const char* name;
    std::map<int32_t, int32_t> script;
    std::string password;
    size_t targets;
    std::string expected;
  } rows[] = {
      {"success", {}, "pass", 1, "S(2,5,5)S(2,5,3)S(2,5,4)S(2,7,0)E16(0,Resume Success)"},
      {"wrong password", {}, "nope", 1, "S(2,6,13)E16(13,DecryptDatabase error)"},
      {"empty password", {}, "", 1, "S(2,6,13)E16(13,DecryptDatabase error)"},
      {"no target", {}, "pass", 0, "S(2,6,0)E16(15,L2_Resume_Failed)"},
      {"L1 error", {{LayerOneResumeConnectReq, 4}}, "pass", 1,
       "S(2,5,5)S(2,5,3)S(2,6,12)E16(12,L1_Resume_Failed)"},
      {"L2 error", {{LayerTwoResumeConnectReq, 4}}, "pass", 1,
       "S(2,5,5)S(2,5,3)S(2,5,4)S(2,6,0)E16(15,L2_Resume_Failed)"},
  };
  config_["dev_sub_process_list"] = "sub1";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The files left by the row before are encrypted under its final key, while
    // StoreProvisionedDevice starts from its own first key.
    std::remove("./oxadev.db");
    std::remove("./oxasub1.db");
    StoreProvisionedDevice(config_, row.targets);
    ScriptedFlowEngine::Script() = row.script;
    const size_t from = app_.size();
    // Every database handle says so on its verbose channel: an empty
    // password must not get as far as one.
    oxa_test::LogCapture capture;
    // Level -1 lets the verbose lines through. The capture was created after
    // StoreProvisionedDevice, whose own database handles would otherwise be counted.
    const int level = base::GetMinLogLevel();
    base::SetMinLogLevel(-1);
    Start();
    Resume(row.password);
    // EXPECT and not ASSERT, so that the log level is put back on the next line whatever the
    // outcome.
    EXPECT_EQ(Sequence("E16(", from), std::string(kR) + row.expected);
    base::SetMinLogLevel(level);
    EXPECT_EQ(capture.Count("DatabaseService::DatabaseService, filename: ./oxadev.db") > 0,
              !row.password.empty());
    // (2,5,4) shows that layer one was resumed and layer two was asked, as in the success and L2
    // error rows; only then are both requests there to inspect.
    if (row.expected.find("S(2,5,4)") != std::string::npos) {
      auto l1 = ScriptedFlowEngine::Last()->Request<OXAEventLayerOneResumeConnectReq>(
          LayerOneResumeConnectReq);
      ASSERT_NE(l1, nullptr);
      EXPECT_EQ(l1->host_key, "L1KEY");
      EXPECT_EQ(l1->gateway_addr_list, std::vector<std::string>{"127.0.0.1"});
      auto l2 = ScriptedFlowEngine::Last()->Request<OXAEventLayerTwoResumeConnectReq>(
          LayerTwoResumeConnectReq);
      ASSERT_NE(l2, nullptr);
      EXPECT_EQ(l2->host_key, "L2KEY");
      EXPECT_EQ(l2->appserver_id, 2u);
      // The sub-process database is open again, for renewed keys.
      EXPECT_EQ(endpoint_->storage().sub_process_dbs().size(), 1u);
    }
    if (row.targets == 0) {
      // Without a target the resume ends before the engine hears of it.
      EXPECT_FALSE(ScriptedFlowEngine::Last()->Saw(LayerOneResumeConnectReq));
    }
    Stop();
    endpoint_.reset();
  }
}

TEST_F(ResumeFlowTest, WrongPasswordLeavesTheFileAndASecondTryIsDropped) {
  StoreProvisionedDevice(config_, 1);
  // The digest of the whole file shows at the end that failed attempts changed no byte of it.
  const std::string digest = db_test::Sha256OfFile("./oxadev.db");
  Start();
  Resume("wrong");
  EXPECT_EQ(Sequence("E16("), std::string(kR) + "S(2,6,13)E16(13,DecryptDatabase error)");
  const size_t before = app_.size();
  auto again = std::make_shared<TolmEventDeviceResumeReq>();
  again->userKey = "pass";
  // After the failure at (2,6,13) a resume request has no handler, so even the right password is
  // dropped until the endpoint is started again.
  SendTolmEvent(endpoint_.get(), again);
  Stop();  // the second request found no row: only the stop follows
  EXPECT_EQ(Text(before), "S(0,10,0)S(0,10,2)S(0,2,0)E17");
  endpoint_.reset();
  EXPECT_EQ(db_test::Sha256OfFile("./oxadev.db"), digest);
}

TEST_F(ResumeFlowTest, HostProhibitedAtLayerOneResume) {
  StoreProvisionedDevice(config_, 1);
  ScriptedFlowEngine::Script() = {{LayerOneResumeConnectReq, 10008}};
  Start();
  Resume("pass");
  // The application gets the ordinary layer one failure first, and the prohibited status follows
  // it, as in an activation.
  EXPECT_EQ(Sequence("S(3,8,0)"),
            std::string(kR) + "S(2,5,5)S(2,5,3)S(2,6,12)E16(12,L1_Resume_Failed)S(3,8,0)");
  EXPECT_FALSE(Exists("./oxadev.db"));
  EXPECT_EQ(DeviceProvisionDB("./oxadev.bootstrap.db").LoadProvisionStatus(), 3);
}

TEST_F(ResumeFlowTest, TimeoutWhileTheEngineIsSilentAtLayerTwo) {
  config_["dev_resume_timeout_sec"] = "3";  // layer one resumes first
  StoreProvisionedDevice(config_, 1);
  // Layer one is answered and layer two is not, so the limit runs out at (2,5,4). The time-out
  // code 18 appears in the status and in the answer.
  ScriptedFlowEngine::Script() = {{LayerTwoResumeConnectReq, kSilent}};
  Start();
  Resume("pass");
  EXPECT_EQ(Sequence("E16("),
            std::string(kR) + "S(2,5,5)S(2,5,3)S(2,5,4)S(2,6,18)E16(18,Resume_Timeout)");
}

// Keeps repeated names, so the size of the list is the number of calls. The mutex is there because
// the test thread reads while another thread may report a change.
class CountingObserver : public PolicyRuleChangeObserver {
 public:
  void OnPolicyRuleChange(std::string name) override {
    std::lock_guard<std::mutex> lock(mu_);
    names_.push_back(std::move(name));
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> lock(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
};

constexpr char kConnRule[] = "com.vadrok.user.user-conn-priority";

TEST_F(ResumeFlowTest, PolicySyncStartsWithTheStoredSetAndTakesNewerOnes) {
  UsePeer();
  StoreProvisionedDevice(config_, 1);
  {
    // The stored set is written through a connection of its own, under the resume key, and closed
    // again before the endpoint starts.
    DatabaseService db("./oxadev.db", "passUUID-1");
    PolicyRuleStore stored;
    ASSERT_TRUE(stored.UpdatePolicySet(4, 7, kStrength8));
    ASSERT_EQ(stored.SavePolicyIntoDb(&db), 0);
  }
  Start();
  ASSERT_GE(app_.WaitType(0, ProvisionedIndication), 0);
  // The identity is known at once; the targets only once the host data is
  // loaded.
  uint32_t id = 0;
  std::vector<L2TargetHost> targets;
  EXPECT_EQ(get_default_host_id(), kHost);
  // Passing null for the targets asks for the identity alone, which is known from the bootstrap
  // before the password is given. Asking for the targets has to fail until the database is open.
  EXPECT_TRUE(get_default_tolm_device_info(&id, nullptr));
  EXPECT_EQ(id, kHost);
  EXPECT_FALSE(get_default_tolm_device_info(nullptr, &targets));
  Resume("pass");
  EXPECT_EQ(Sequence("E16("),
            std::string(kR) + "S(2,5,5)S(2,5,3)S(2,5,4)S(2,7,0)E16(0,Resume Success)");
  auto first = peer_->WaitConfirmation(0);
  ASSERT_TRUE(first);
  // The first confirmation reports the stored set 4 version 7, where a new activation reports 0
  // and 0. The peer learns from it what the device already holds.
  EXPECT_EQ(*first, (PolicyConfirmation{kHost, 4, 7, kDevicePolicySocket}));
  EXPECT_NE(endpoint_->SearchPolicyRuleByName(kPasswordStrengthPolicyName), nullptr);
  EXPECT_TRUE(get_default_tolm_device_info(&id, &targets));
  EXPECT_EQ(targets, (std::vector<L2TargetHost>{{"", kEapHost}}));

  CountingObserver observer;
  endpoint_->RegisterPolicyRuleChangeObserver(kConnRule, &observer);
  // Registering for a rule that exists reports it at once. The check follows without a wait, so
  // the call has to come before the registration returns.
  EXPECT_EQ(observer.names(), std::vector<std::string>{kConnRule});
  // A newer set replaces the stored one whole, is saved and confirmed.
  ASSERT_TRUE(peer_->SendPolicySet(
      kHost, 4, 8, std::string(R"([{"name":")") + kConnRule +
                       R"(","is_enabled":true,"params":{"max_value":9}}])"));
  auto newer = peer_->WaitConfirmation(1);
  ASSERT_TRUE(newer);
  EXPECT_EQ(*newer, (PolicyConfirmation{kHost, 4, 8, kDevicePolicySocket}));
  // One call from the registration and one from the new set, which was reported before the set was
  // confirmed.
  EXPECT_EQ(observer.names().size(), 2u);
  // The new set contains the connection rule alone, so the strength rule of version 7 must be gone
  // and not merged in.
  EXPECT_EQ(endpoint_->SearchPolicyRuleByName(kPasswordStrengthPolicyName), nullptr);
  // The observer is a local of this test, so it is taken out before the endpoint stops and drops
  // its rules.
  endpoint_->UnRegisterPolicyRuleChangeObserver(kConnRule, &observer);

  Stop();
  // The stop dropped the set with its handler; the identity is given back.
  EXPECT_EQ(endpoint_->SearchPolicyRuleByName(kConnRule), nullptr);
  EXPECT_EQ(get_default_host_id(), 0u);
  EXPECT_FALSE(get_default_tolm_device_info(&id, nullptr));
  endpoint_.reset();
  DatabaseService db("./oxadev.db", "passUUID-1");
  PolicyRuleStore stored;
  stored.LoadPolicyFromDb(&db);
  EXPECT_EQ(stored.set_id(), 4);
  EXPECT_EQ(stored.version(), 8);
  // One rule under version 8, where version 7 had two: the save replaced the stored rules as well.
  EXPECT_EQ(stored.rule_count(), 1u);
}

TEST_F(ResumeFlowTest, DelegationWhileRunning) {
  StoreProvisionedDevice(config_, 1);
  Start();
  Resume("pass");
  ASSERT_EQ(Sequence("E16("), std::string(kR) + "S(2,5,5)S(2,5,3)S(2,5,4)S(2,7,0)E16(0,Resume Success)");
  // Policy sync has tried its socket (no Tolm layer: it stays idle) before
  // the stream fake takes the calls over.
  FlushPolicyHandler();
  // In the second row the result is 7, and the username in the answer is not passed on, which
  // leaves both text fields empty.
  const struct {
    std::string answer;
    int32_t result;
    std::string username, pincode;
  } rows[] = {
      {"{\"tolm_delegation_result\":\"0\",\"tolm_delegation_username\":\"dana\","
       "\"tolm_delegation_pincode\":\"7788\"}\r\n",
       0, "dana", "7788"},
      {"{\"tolm_delegation_result\":7,\"tolm_delegation_username\":\"dana\"}\r\n", 7, "", ""},
  };
  for (const auto& row : rows) {
    oxa_test::FakeTolmStream fake([&row](int fd) {
      char buffer[512];
      std::string line;
      // The request may arrive in pieces, so reading goes on until the line end is there; a closed
      // or failed read ends the loop too. The answer is written only after that.
      while (line.find("\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        line.append(buffer, n);
      }
      (void)!::write(fd, row.answer.data(), row.answer.size());
      ::close(fd);
    });
    const size_t before = app_.size();
    auto request = std::make_shared<TolmEventDeviceDelegationReq>();
    request->application_id = "app.other";
    SendTolmEvent(endpoint_.get(), request);
    const int index = app_.WaitType(before, TolmDeviceDelegationResp);
    ASSERT_GE(index, 0);
    EXPECT_EQ(app_.received()[index].code, row.result);
    EXPECT_EQ(app_.received()[index].text, row.username + "/" + row.pincode);
    // Waits for the peer's handler to finish before the connections are looked at, and before
    // |row|, which it uses by reference, changes.
    fake.JoinPeers();
    ASSERT_EQ(fake.connects().size(), 1u);
    // The stream runs from the device's own host id to the first layer two target, 2.
    EXPECT_EQ(fake.connects()[0].local_host_id, 4660u);
    EXPECT_EQ(fake.connects()[0].peer_host_id, 2u);
  }
}

TEST_F(ResumeFlowTest, DelegationWithoutATargetIsAnsweredAsFailed) {
  StoreProvisionedDevice(config_, 1);
  Start();
  ASSERT_GE(app_.WaitType(0, ProvisionedIndication), 0);
  // Running before the host data, and with it the targets, was loaded: no
  // flow gets there, the status is set on the event thread to reach it.
  ASSERT_TRUE(endpoint_->GetL2TargetHostList()->empty());
  // A plain pointer is enough for the posted task: endpoint_ is held until the status that the
  // task sets has been seen.
  TolmDeviceEndpointImp* endpoint = endpoint_.get();
  endpoint_->loop()->PostTask(FROM_HERE, base::BindOnce([endpoint] {
    endpoint->SetStatus(kProvisionAuthorized, kLaunchRunning, kNetworkNormal);
  }));
  ASSERT_GE(app_.WaitStatus(0, TolmDeviceStatus{2, 7, 0}), 0);
  // The peer closes at once. It is there to record a connection attempt, should one be made.
  oxa_test::FakeTolmStream fake([](int fd) { ::close(fd); });
  const size_t before = app_.size();
  auto request = std::make_shared<TolmEventDeviceDelegationReq>();
  request->application_id = "app.other";
  SendTolmEvent(endpoint_.get(), request);
  const int index = app_.WaitType(before, TolmDeviceDelegationResp);
  ASSERT_GE(index, 0);
  // -1 is the result without an exchange, and "/" is an empty username joined to an empty PIN
  // code.
  EXPECT_EQ(app_.received()[index].code, -1);
  EXPECT_EQ(app_.received()[index].text, "/");
  // No exchange was tried.
  EXPECT_TRUE(fake.connects().empty());
}

}  // namespace
}  // namespace oxa
