/*
 * Builds a table of device scenarios (activation, resume, stop, indications, delegation) and runs
 * one row at a time against a FlowDriver, comparing everything the device reported with the row's
 * expected text. Reports are short items such as S(1,3,1) for a state and E14(9,...) for an answer
 * to the host; FlowRecorder collects them from the device and FlowRun::Wait walks through them
 * with a cursor. RunFlowRow prepares the store and the scripted answers, starts the device, takes
 * the common first steps, runs the row's body, stops the device and then calls the row's check.
 * LogTap and StdoutCapture collect log lines and standard output beside this, so that bodies can
 * wait for log text and the runner can search both outputs for secrets. The order matters:
 * environment first, then stored data, setup, start, body, stop and checks.
 */
#include "device/flows/flow_table.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "client/ryl_quic_encrypter_if.h"
#include "device/db/database_service.h"
#include "device/db/db_test_util.h"
#include "device/provision/device_provision_db.h"
#include "device/provision/device_storage.h"
#include "device/provision/fake_tolm_stream.h"
#include "device/provision/otap_server_process.h"
#include "device/provision/provision_messages.h"
#include "engine/registered_parameters.h"
#include "engine/tolm_endpoint_config.h"

namespace oxa_test {

namespace {

// Upper bound of one wait in FlowRecorder and LogTap; a wait that succeeds returns at once. It has
// to stay above the 3 of RoomBeforeTimeout, because some bodies wait for a time-out of the device
// to fire.
constexpr auto kDeadline = std::chrono::seconds(10);
// What RunFlowRow's own steps produce in a row with prefix 'A': the start leads up to E1, then
// Provision brings S(1,3,2). The row's expected text begins after this, while rows with prefix 's'
// spell out their sequence from S(0,2,0).
constexpr char kActivationPrefix[] = "S(0,2,0)S(1,3,1)E1S(1,3,2)";
// The counterpart for prefix 'R': RunFlowRow waits for E2 and then verifies the password, and the
// row's expected text begins after S(2,5,2).
constexpr char kResumePrefix[] = "S(0,2,0)S(2,5,1)E2S(2,5,2)";

// Follows symbolic links, and a failure of stat for whatever reason counts as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Unlike Exists, false for a directory, which one row puts where the bootstrap database would be.
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The temporary stream is closed at the end of the statement, so the text is on disk on return.
// The parent directory must exist already; otherwise nothing is written and a later ExpectSentinel
// reports it.
void WriteSentinel(const std::string& path) { std::ofstream(path) << "sentinel\n"; }

// A file that was removed, truncated or overwritten no longer holds exactly this text, so one
// comparison covers all three.
void ExpectSentinel(const std::string& path) {
  EXPECT_EQ(oxa::db_test::ReadFile(path), "sentinel\n") << path;
}

// Built by plain joining, as the rows rely on: root "r" and host name "../dev" would give
// "r/oxa../dev.bootstrap.db", and an empty root gives a path directly under "/". Both
// configuration keys must be present, since at() throws for a missing one.
std::string BootstrapPath(FlowRun& run) {
  return run.root() + "/oxa" + run.config().at("tolm_endpoint_hostname") + ".bootstrap.db";
}
std::string MainDbPath(FlowRun& run) {
  return run.root() + "/oxa" + run.config().at("tolm_endpoint_hostname") + ".db";
}

// Permission bits of |path| by stat(2), -1 when it has none.
int ModeOf(const std::string& path) {
  // The mask keeps the set-id and sticky bits besides the nine permission bits, so a stray special
  // bit also breaks a comparison with 0600. A mode word of 0100600 gives 0600, and the -1 of a
  // missing file equals no mode.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Every file the engine writes keys, user data or log lines into is for
// its owner only.
void ExpectOwnerOnly(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) EXPECT_EQ(ModeOf(path), 0600) << path;
}

// The same through the stat tool, as an oracle outside the process.
void ExpectOwnerOnlyByTheStatTool(const std::vector<std::string>& paths) {
  // The format prints the octal mode without a leading zero, one line per path in argument order,
  // so two good files give "600\n600\n". Paths are wrapped in single quotes and so must not
  // contain one.
  std::string command = "stat -c %a";
  for (const std::string& path : paths) command += " '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[256];
  for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, n);
  // pclose waits for the tool and returns its status; a path that stat cannot read makes that
  // status non-zero.
  EXPECT_EQ(::pclose(pipe), 0);
  std::string expected;
  for (size_t i = 0; i < paths.size(); ++i) expected += "600\n";
  EXPECT_EQ(out, expected);
}

// Copies the run's current configuration, so that a DeviceStorage made from it opens the same
// files as the device under test. Changes made through SetConfigItem afterwards do not reach the
// copy.
std::shared_ptr<oxa::TolmEndpointConfig> StoreConfig(FlowRun& run) {
  auto config = std::make_shared<oxa::TolmEndpointConfig>();
  oxa::TolmEndpointConfig::StringMap items(run.config().begin(), run.config().end());
  config->AddConfigItemsFromStringMap(items);
  return config;
}

// What a completed activation leaves: bootstrap "Actived" with host id and
// UUID, the main database under password + UUID with the host data.
void StoreProvisionedDevice(FlowRun& run, size_t targets) {
  // The store is first opened under a temporary key. The key it ends up with is password plus
  // UUID, the same one EditStoredDatabase uses to open it later.
  oxa::DeviceStorage storage(StoreConfig(run));
  ASSERT_TRUE(storage.OpenDatabaseAndSubProcessDBs("Tk-first-8e2b"));
  oxa::HostInfo info;
  info.host_id = kFlowHostId;
  info.gateway_addr = "127.0.0.1";
  info.l1_crypt_key = kStoredL1Key;
  info.l2_crypt_key = kStoredL2Key;
  // Target host ids count up from 2: one target gives {2}, two give {2, 3}, and zero leaves the
  // list empty, which the row with target count 0 needs. The resume row finds the 2 again as
  // appserver_id of its layer-two request.
  for (size_t i = 0; i < targets; ++i)
    info.L2_target_host_list.push_back({"", 2 + static_cast<uint32_t>(i)});
  ASSERT_TRUE(storage.StoreDataToDBList(info, std::string(kFlowPassword) + kStoredUuid));
  ASSERT_EQ(storage.db_handler()->ReplacePolicySetInDb({}, kStoredSetId, kStoredSetVersion), 0);
  ASSERT_TRUE(storage.GetDeviceProvisionDB()->SaveUuid(kStoredUuid));
  // Status 2 marks a finished activation and makes the next start ask for the password (E2)
  // instead of provisioning (E1). The rows also meet 1 after an activation that broke off and 3
  // after a wipe.
  ASSERT_TRUE(storage.SaveProvisionStatusToDB(kFlowHostId, 2));
}

// Changes the stored main database from outside, with the sqlcipher tool.
void EditStoredDatabase(FlowRun& run, const std::string& sql) {
  // Works only on a store made by StoreProvisionedDevice, since the key is built from
  // kFlowPassword and kStoredUuid. It belongs in a row's setup, which runs before the device is
  // started.
  const oxa::db_test::ToolResult result =
      oxa::db_test::RunSqlcipher(MainDbPath(run), std::string(kFlowPassword) + kStoredUuid, sql);
  ASSERT_EQ(result.exit_code, 0) << result.output;
}

// Writes into the file system of |root| until it is full.
void FillFileSystem(const std::string& root) {
  // The file stays behind after the descriptor is closed and so keeps the space taken; a row that
  // needs the space back has to unlink "filler" itself.
  const int fd = ::open((root + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::vector<char> block(64 * 1024, 'f');
  size_t size = block.size();
  int last_errno = 0;
  // Bounded: the root is a 1 MiB tmpfs, so far less than this fills it.
  size_t written = 0;
  // A failed write halves the block instead of ending the loop, so that the last gap is filled
  // too: 65536, 32768 and so on down to 1, then 0 ends it. Stopping at the first failure could
  // leave up to 64 KiB free, enough for a small database write to succeed.
  while (size > 0 && written < (64u << 20)) {
    const ssize_t n = ::write(fd, block.data(), size);
    if (n < 0) {
      last_errno = errno;
      size /= 2;
    } else {
      written += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  // If the 64 MiB bound ended the loop, or writing failed for another reason, the disk was not
  // filled as the row assumes, and this reports it.
  EXPECT_EQ(last_errno, ENOSPC);
}

// Null both when there is no engine yet and when the engine got no such request, so callers assert
// on the pointer before they read from it.
template <typename T>
std::shared_ptr<T> Request(FlowRun& run, int32_t type) {
  auto engine = run.engine();
  return engine ? engine->First<T>(type) : nullptr;
}

// The first request of each kind the current engine got; null for none.
std::shared_ptr<oxa::OXAEventLayerOneActiveConnectReq> L1Request(FlowRun& run) {
  return Request<oxa::OXAEventLayerOneActiveConnectReq>(run, oxa::LayerOneActiveConnectReq);
}
std::shared_ptr<oxa::OXAEventEapAuthenticateReq> EapRequest(FlowRun& run) {
  return Request<oxa::OXAEventEapAuthenticateReq>(run, oxa::EapAuthenticateReq);
}
std::shared_ptr<oxa::OXAEventLayerTwoActiveConnectReq> L2Request(FlowRun& run) {
  return Request<oxa::OXAEventLayerTwoActiveConnectReq>(run, oxa::LayerTwoActiveConnectReq);
}
std::shared_ptr<oxa::OXAEventLayerOneResumeConnectReq> L1ResumeRequest(FlowRun& run) {
  return Request<oxa::OXAEventLayerOneResumeConnectReq>(run, oxa::LayerOneResumeConnectReq);
}
std::shared_ptr<oxa::OXAEventLayerTwoResumeConnectReq> L2ResumeRequest(FlowRun& run) {
  return Request<oxa::OXAEventLayerTwoResumeConnectReq>(run, oxa::LayerTwoResumeConnectReq);
}

// Without an engine the count is 0, so NoRequest also holds for a row that ends before an engine
// exists.
int RequestCount(FlowRun& run, int32_t type) {
  auto engine = run.engine();
  return engine ? engine->Count(type) : 0;
}

// A row check: the current engine got no request of |type|.
std::function<void(FlowRun&)> NoRequest(int32_t type) {
  // The type is captured by value because the returned check runs long after the table was built.
  return [type](FlowRun& run) { EXPECT_EQ(RequestCount(run, type), 0); };
}

// Room for the steps before a time-out, even under load: the time-out
// |key| of a row whose time-out must not fire before some earlier step.
std::map<std::string, std::string> RoomBeforeTimeout(const std::string& key) {
  // Long enough for the steps a row takes first, yet well below kDeadline, so that a wait for the
  // time-out itself still succeeds.
  return {{key, "3"}};
}

// The host was prohibited: the main database is gone, the bootstrap file
// says so.
void ExpectWiped(FlowRun& run) {
  // The bootstrap file has to outlive the wipe: its status 3 is what a later start reads to refuse
  // at once.
  EXPECT_FALSE(Exists(MainDbPath(run)));
  EXPECT_EQ(oxa::DeviceProvisionDB(BootstrapPath(run)).LoadProvisionStatus(), 3);
}

// The expected pinHash for the fixed user and PIN; the third argument is the user name followed by
// kOtapPinHashSuffix. Rows compare it with the request, and RunFlowRow also treats it as a secret
// that no output may contain.
std::string PinHashOracle() {
  std::string hash;
  RylQuicEncrypterIF::CaculatePinHashForOTAP(hash, kFlowPin,
                                                  std::string(kFlowUser) + oxa::kOtapPinHashSuffix);
  return hash;
}

// A late network answer must find no row of the table.
void InjectLateAnswer(FlowRun& run, const oxa::OXAEventPtr& answer, const char* type_name) {
  // The count is taken before the injection so that exactly one new line can be demanded
  // afterwards. WaitFor alone searches the whole log and would not notice a second unhandled
  // event.
  const int before = LogTap::Count("no handler process");
  run.driver().InjectToEndpoint(answer);
  ASSERT_TRUE(LogTap::WaitFor(std::string("event<") + type_name + "> no handler process"));
  EXPECT_EQ(LogTap::Count("no handler process"), before + 1);
}

// A row body: waits for |item| (the time-out's answer to the host), then
// the network answer the endpoint no longer waits for, a success of
// |Resp|, comes late.
template <typename Resp>
std::function<void(FlowRun&)> LateAnswerAfter(const char* item, const char* type_name) {
  // The wait comes first because the answer is late only once the time-out has closed the
  // exchange. Both texts are kept as pointers, so callers must pass string literals. The row's
  // expected text ends with the time-out's answer, which proves that the late success caused no
  // further report.
  return [item, type_name](FlowRun& run) {
    ASSERT_TRUE(run.Wait(item));
    InjectLateAnswer(run, std::make_shared<Resp>(0), type_name);
  };
}

constexpr char kStrength8[] =
    R"({"rules":[{"name":"com.vadrok.sdk.password_strength","is_enabled":true,)"
    R"("params":{"min_length":8,"require_letters_numbers":true}}]})";
constexpr char kStrength0[] =
    R"({"rules":[{"name":"com.vadrok.sdk.password_strength","is_enabled":true,)"
    R"("params":{"min_length":0,"require_letters_numbers":true}}]})";
constexpr char kNoRules[] = R"({"rules":[]})";
// Has 16 characters with both letters and a digit, so it meets the length of 8 and the mixture
// rule of kStrength8 as well as the weaker sets.
constexpr char kGoodPassword[] = "Correct-Horse-9x";
// Differs from the (0, 0) of the first confirmation, so the second one shows that the downloaded
// set was really saved.
constexpr int32_t kDownloadedSetId = 3;
constexpr int64_t kDownloadedSetVersion = 9;

// The EAP service gets the first confirmation (H, 0, 0) and sends
// |content|; the endpoint asks for the credential.
void DownloadPolicySet(FlowRun& run, const std::string& content) {
  EapPeerDouble* peer = run.driver().peer();
  ASSERT_NE(peer, nullptr);
  // Confirmations are numbered from 0 in order of arrival. This one must have come before the set
  // is sent, and CompleteWith then reads number 1, so the two functions belong together in this
  // order.
  auto first = peer->WaitConfirmation(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->host_id, kFlowHostId);
  EXPECT_EQ(first->set_id, 0);
  EXPECT_EQ(first->version, 0);
  ASSERT_TRUE(peer->SendPolicySet(kFlowHostId, kDownloadedSetId, kDownloadedSetVersion, content));
  // E5 is the request for a credential; SetPassword must not be called earlier.
  ASSERT_TRUE(run.Wait("E5"));
}

// The credential is taken; the saved set is confirmed under the final key.
void CompleteWith(FlowRun& run, const std::string& password) {
  run.SetPassword(password);
  // Reaching S(2,7,0) comes after the re-key, so the confirmation read next is the one sent for
  // the saved set.
  ASSERT_TRUE(run.Wait("S(2,7,0)"));
  auto saved = run.driver().peer()->WaitConfirmation(1);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->host_id, kFlowHostId);
  EXPECT_EQ(saved->set_id, kDownloadedSetId);
  EXPECT_EQ(saved->version, kDownloadedSetVersion);
}

// A row body: the activation goes on to Running with a strength rule and a
// credential that meets it.
void DownloadAndComplete(FlowRun& run) {
  DownloadPolicySet(run, kStrength8);
  CompleteWith(run, kGoodPassword);
}

// Provisioning goes to the OTAP test server: it checks the body and the
// PIN hash, then sends |answer| (or presents a certificate of an unknown CA).
void StartOtapServer(FlowRun& run, const std::string& answer, bool rogue_certificate) {
  // An empty text means that the server can run here; otherwise the text says why not and becomes
  // the failure message.
  const std::string unavailable = OtapServerProcess::Unavailable();
  ASSERT_EQ(unavailable, "");
  auto server = std::make_shared<OtapServerProcess>();
  OtapServerOptions options;
  options.pin = kFlowPin;
  // An empty answer stands for a bare success. The row with the unknown CA uses it, because there
  // the exchange ends before an answer matters.
  options.answer = answer.empty() ? R"({"result":0})" : answer;
  options.rogue_certificate = rogue_certificate;
  std::string error;
  ASSERT_TRUE(server->Start(options, &error)) << error;
  // These two settings send provisioning over HTTPS to the server just started. They must be made
  // in a row's setup, before the device starts, and after Start, because the URL is asked from the
  // running server.
  run.SetConfigItem("used_provision", "1");
  run.SetConfigItem("dev_prov_provision_url", server->Url());
  // The run shares ownership, which keeps the server alive past this function and lets the row's
  // check ask for its verdict.
  run.otap_server = server;
}

// The secrets of an OTAP answer.
struct OtapKeys {
  // The order of the members matters, since the constants below are filled by position; the JSON
  // text names its fields and uses another order.
  const char* km;
  const char* kt;
  const char* ka;
  const char* eap_pin_id;
};

// The OTAP test server answers |keys| followed by the members |rest|;
// the keys count as secrets of the row.
void StartOtapServer(FlowRun& run, const OtapKeys& keys, const std::string& rest) {
  // The result has the shape {"host_keys":{"ka":..,"km":..,"kt":..},"eap_pin_id":..,REST}. The
  // comma before REST and the closing brace are added here, so REST must be at least one member
  // without outer braces.
  StartOtapServer(run,
                  std::string(R"({"host_keys":{"ka":")") + keys.ka + R"(","km":")" + keys.km +
                      R"(","kt":")" + keys.kt + R"("},"eap_pin_id":")" + keys.eap_pin_id +
                      R"(",)" + rest + "}",
                  false);
  // Registered here because a row may end before the device saves or forwards these values, and
  // then CollectEngineSecrets could not find them in the engine.
  for (const char* secret : {keys.ka, keys.km, keys.kt, keys.eap_pin_id}) run.AddSecret(secret);
}

// The four values all differ, so a field that lands in the wrong place in a request fails the
// comparison. The PIN id has 17 characters, the length the rows without a server also expect.
constexpr OtapKeys kHttpsKeys{"Km-https-64Gb1nM", "Kt-https-98Vc3xZ", "Ka-https-20Rt5yU",
                              "Qrs-Tuvw-Xyza-Bcd"};
constexpr OtapKeys kNoEndpointsKeys{"Km-https-31Lx8vB", "Kt-https-52Hn6cD", "Ka-https-77Qw0pZ",
                                    "Abc-Defg-Hijk-Lmn"};

// Delegation peer: reads the request line and sends |answer|.
FakeTolmStream::Peer DelegationPeer(std::string answer) {
  // The answer is captured by value since the peer runs after this function has returned. The peer
  // reads until the line end has arrived, however the request is split over reads, and on end of
  // stream or an error it still sends the answer. It closes the descriptor it was given.
  return [answer](int fd) {
    char buffer[512];
    std::string line;
    while (line.find("\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    (void)!::write(fd, answer.data(), answer.size());
    ::close(fd);
  };
}

// One delegation request, answered by a peer that sends |answer|; the
// connections it made go to |connects|.
void DelegateOnce(FlowRun& run, const std::string& answer,
                  std::vector<TolmConnectRecord>* connects = nullptr) {
  // A new fake for each request, so that the connection records belong to this request alone.
  FakeTolmStream fake(DelegationPeer(answer));
  run.driver().Delegate("app.other");
  ASSERT_TRUE(run.Wait("E19"));
  // The peers are joined after the answer has reached the host and before the records are copied,
  // so no peer is still at work when the caller looks at them.
  fake.JoinPeers();
  if (connects != nullptr) *connects = fake.connects();
}

std::vector<FlowRow> BuildRows() {
  using oxa::EapAuthenticateReq;
  using oxa::LayerOneActiveConnectReq;
  using oxa::LayerOneResumeConnectReq;
  using oxa::LayerTwoActiveConnectReq;
  using oxa::LayerTwoResumeConnectReq;
  using oxa::StopNetworkEngineReq;
  // The common sequences are kept in one place because many rows differ only in what comes after
  // them. Each one continues where the prefix that RunFlowRow adds has ended.
  const std::string kResumeSuccess = "S(2,5,5)S(2,5,3)S(2,5,4)S(2,7,0)E16(0,Resume Success)";
  const std::string kL1Failed = "S(1,3,3)S(1,4,0)E14(11,L1_Activate_Failed)";
  const std::string kDecryptFailed = "S(2,6,13)E16(13,DecryptDatabase error)";
  const std::string kDownloaded =
      "S(1,3,3)S(1,3,4)S(1,3,5)S(1,3,6)S(1,3,7)E14(0,Provision Success)E5";
  // Begins with the accepted credential, E15(0). A row with a refused one puts its E15 with
  // another code in front of this.
  const std::string kCompleted = "E15(0)S(1,3,8)S(1,3,9)S(2,7,0)";

  std::vector<FlowRow> rows;

  // ---- activation ----
  rows.push_back({.name = "OTAP result 3",
                  .otap_result = 3,
                  .expected = "S(1,4,9)E14(9,OTAP_Authorization_Failed)",
                  .check = NoRequest(LayerOneActiveConnectReq)});
  // The check follows the data from step to step: km from provisioning becomes the layer-one host
  // key, the PIN hash goes into the EAP request, and the key from the EAP answer becomes the
  // layer-two host key. The bootstrap file must then hold status 2, the host id and a UUID in its
  // 36-character text form.
  rows.push_back(
      {.name = "activation success",
       .body = DownloadAndComplete,
       .expected = kDownloaded + kCompleted,
       .stop_host_id = kFlowHostId,
       .check = [](FlowRun& run) {
         auto l1 = L1Request(run);
         ASSERT_NE(l1, nullptr);
         EXPECT_EQ(l1->host_id, kFlowHostId);
         EXPECT_EQ(l1->host_key, run.engine()->layer_one_keys().km);
         EXPECT_FALSE(l1->gateway_addr_list.empty());
         auto eap = EapRequest(run);
         ASSERT_NE(eap, nullptr);
         EXPECT_EQ(eap->pinHash, PinHashOracle());
         EXPECT_EQ(eap->appserver_id, kEapHostId);
         EXPECT_EQ(eap->eap_pin_id.size(), 17u);
         auto l2 = L2Request(run);
         ASSERT_NE(l2, nullptr);
         EXPECT_EQ(l2->host_key, run.driver().script().eap_key());
         oxa::DeviceProvisionDB bootstrap(BootstrapPath(run));
         EXPECT_EQ(bootstrap.LoadProvisionStatus(), 2);
         EXPECT_EQ(bootstrap.LoadHostID(), kFlowHostId);
         EXPECT_EQ(bootstrap.LoadUuid().size(), 36u);
       }});
  // A refused credential keeps (1,3,7): the host may try again. The logs
  // are searched for the refused keys, so none is a text that a logged
  // address or number can hold by chance (as "abc" can).
  for (const auto& [name, content, weak, code] :
       {std::tuple{"credential too short", kStrength8, "qzw", 1},
        std::tuple{"credential without letters and digits", kStrength0, "!!!!", 7}}) {
    // "qzw" has 3 characters and fails the minimum of 8 with code 1. "!!!!" passes the minimum of
    // 0 but has neither letters nor digits and gives 7. The expected text then continues with
    // E15(0), since the good credential follows in the same session.
    rows.push_back({.name = name,
                    .body =
                        [content, weak](FlowRun& run) {
                          DownloadPolicySet(run, content);
                          run.SetPassword(weak);
                          // Waiting for the refusal moves the cursor past it and makes sure the
                          // second credential is sent only after the first was judged.
                          ASSERT_TRUE(run.Wait("E15"));
                          CompleteWith(run, kGoodPassword);
                        },
                    .expected = kDownloaded + "E15(" + std::to_string(code) + ")" + kCompleted,
                    .stop_host_id = kFlowHostId});
  }
  for (const auto& [name, content] : {std::pair{"empty credential", kStrength8},
                                      std::pair{"empty credential without a rule", kNoRules}}) {
    // An empty credential is refused with code 1 even when the downloaded set has no rules. The
    // body need not wait for the answer, because RunFlowRow waits until the expected number of
    // items is there.
    rows.push_back({.name = name,
                    .body =
                        [content](FlowRun& run) {
                          DownloadPolicySet(run, content);
                          run.SetPassword("");
                        },
                    .expected = kDownloaded + "E15(1)",
                    .stop_host_id = kFlowHostId,
                    .check = [](FlowRun& run) {
                      // A refused credential must not leave the device marked as activated; which
                      // other status it has does not matter to this row.
                      EXPECT_NE(oxa::DeviceProvisionDB(BootstrapPath(run)).LoadProvisionStatus(), 2);
                    }});
  }
  // The database root fills up while the host is asked for the
  // credential: the re-key fails (SQLITE_FULL), nothing marks the device
  // provisioned, and the next start activates again.
  rows.push_back(
      {.name = "re-key fails on a full disk",
       .flags = kTmpfsRoot | kSelfStop,
       .setup =
           [](FlowRun& run) {
             const std::string root = run.root();
             // The recorder calls the hook before it publishes the item, and E5 comes after
             // S(1,3,7), so the disk is already full when DownloadPolicySet returns and the
             // credential is sent. The root is copied because the hook is kept by the recorder.
             run.driver().recorder().set_hook([root](const std::string& item) {
               if (item == "S(1,3,7)") FillFileSystem(root);
             });
           },
       .body =
           [](FlowRun& run) {
             DownloadPolicySet(run, kStrength8);
             run.SetPassword(kGoodPassword);
             ASSERT_TRUE(run.Wait("S(1,4,5)"));
             // Rows with kSelfStop do every stop themselves. Waiting for E17 makes sure the first
             // session is over before its files are read here.
             run.Stop();
             ASSERT_TRUE(run.Wait("E17"));
             oxa::DeviceProvisionDB bootstrap(BootstrapPath(run));
             EXPECT_EQ(bootstrap.LoadProvisionStatus(), 1);
             EXPECT_EQ(bootstrap.LoadUuid(), "");
             // Gives the space back before the second start; otherwise that start would meet the
             // full disk again.
             ASSERT_EQ(::unlink((run.root() + "/filler").c_str()), 0);
             run.Start();
             ASSERT_TRUE(run.Wait("E1"));
             run.Stop();
           },
       .expected = kDownloaded + "E15(0)S(1,3,8)S(1,4,5)" + kStopped + "S(0,2,0)S(1,3,1)E1" +
                   kStopped});
  // The time-out fires while the device waits for the credential and must be ignored there. The
  // row waits for the log line because nothing is reported, and the expected text ends at E5
  // without any E14(16,...).
  rows.push_back({.name = "time-out while at (1,3,7)",
                  .flags = kEndpointOnly,
                  .config = RoomBeforeTimeout("dev_prov_timeout_sec"),
                  .body =
                      [](FlowRun& run) {
                        DownloadPolicySet(run, kStrength8);
                        ASSERT_TRUE(LogTap::WaitFor("ignore provision timeout!"));
                      },
                  .expected = kDownloaded,
                  .stop_host_id = kFlowHostId});
  // An answer that grants host id 0 is refused in the same way as a failed authorization.
  rows.push_back({.name = "host id 0",
                  .config = {{"used_host_id", "0"}},
                  .expected = "S(1,4,9)E14(9,OTAP_Authorization_Failed)"});
  // Prefix 's' keeps RunFlowRow from provisioning with the good PIN, so the body can send the
  // empty one after E1. The refusal carries code 8 and S(1,3,2) is never reached.
  rows.push_back({.name = "empty PIN",
                  .prefix = 's',
                  .body =
                      [](FlowRun& run) {
                        ASSERT_TRUE(run.Wait("E1"));
                        run.Provision("");
                      },
                  .expected = "S(0,2,0)S(1,3,1)E1S(1,4,8)E14(8,EAP_Authorization_Failed)",
                  .check = [](FlowRun& run) {
                    // Nothing left the device: no OTAP request was made.
                    EXPECT_EQ(LogTap::Count("DeviceProvisionHandler::HandleOtapAuthenticateReq"), 0);
                    EXPECT_EQ(RequestCount(run, LayerOneActiveConnectReq), 0);
                  }});
  // Names under .invalid are reserved and never resolve. Two are listed so that the whole gateway
  // list has to fail, and the state change comes without an E14.
  rows.push_back({.name = "no gateway resolves",
                  .flags = kPrivateNet,
                  .config = {{"fgw", "gw-a.invalid,gw-b.invalid"}},
                  .expected = "S(1,4,11)",
                  .stop_host_id = kFlowHostId,
                  .check = NoRequest(LayerOneActiveConnectReq)});
  // The database root fills up between the provisioning request and the
  // answer: the layer-one keys cannot be saved (SQLITE_FULL).
  rows.push_back({.name = "layer-one keys not saved",
                  .flags = kTmpfsRoot,
                  .setup =
                      [](FlowRun& run) {
                        const std::string root = run.root();
                        run.driver().recorder().set_hook([root](const std::string& item) {
                          if (item == "S(1,3,2)") FillFileSystem(root);
                        });
                      },
                  .expected = "S(1,4,5)",
                  .check = NoRequest(LayerOneActiveConnectReq)});
  // The engine's error 5 is not passed on: the host sees the fixed code 11. Error 10008 gives the
  // same first items but goes on to wipe the store.
  rows.push_back(
      {.name = "L1 error 5",
       .answers = {{LayerOneActiveConnectReq, Answer::Code(5)}},
       .expected = kL1Failed,
       .stop_host_id = kFlowHostId,
       .check = [](FlowRun& run) {
         auto l1 = L1Request(run);
         ASSERT_NE(l1, nullptr);
         EXPECT_EQ(l1->host_id, kFlowHostId);
         // km as the answer gave it and the database holds it.
         EXPECT_EQ(l1->host_key.size(), 16u);
         EXPECT_EQ(l1->host_key, run.engine()->layer_one_keys().km);
         EXPECT_EQ(run.engine()->layer_one_keys().kt.size(), 16u);
         EXPECT_EQ(run.engine()->layer_one_keys().ka.size(), 16u);
         EXPECT_FALSE(l1->gateway_addr_list.empty());
         EXPECT_NE(l1->db_service, nullptr);
       }});
  rows.push_back(
      {.name = "L1 10008",
       .flags = kSelfStop,
       .answers = {{LayerOneActiveConnectReq, Answer::Code(10008)}},
       .body =
           [](FlowRun& run) {
             // S(3,8,0) occurs twice in this row. The cursor of FlowRun::Wait makes the second
             // wait below look only at items after the first one, so it proves that the second
             // start got there too.
             ASSERT_TRUE(run.Wait("S(3,8,0)"));
             run.Stop();
             ASSERT_TRUE(run.Wait("E17"));
             // Looked at between the two sessions, so that the wipe is shown to be the work of the
             // first one.
             ExpectWiped(run);
             run.Start();
             ASSERT_TRUE(run.Wait("S(3,8,0)"));
             run.Stop();
           },
       .expected = kL1Failed + "S(3,8,0)" + kStopped + "S(0,2,0)S(3,8,0)" + kStopped,
       .check = [](FlowRun& run) {
         EXPECT_FALSE(Exists(MainDbPath(run)));
         // The second start went nowhere.
         EXPECT_EQ(RequestCount(run, LayerOneActiveConnectReq), 0);
         // RunFlowRow skips its own test of the stop request for rows that stop themselves, so the
         // host id is compared here.
         auto stop = Request<oxa::OXAEventStopNetworkEngineReq>(run, StopNetworkEngineReq);
         ASSERT_NE(stop, nullptr);
         EXPECT_EQ(stop->host_id, kFlowHostId);
       }});
  // The main and sub-process files are wiped, the bootstrap files say so.
  rows.push_back({.name = "L1 10008 with a sub-process",
                  .flags = kEndpointOnly,
                  .config = {{"dev_sub_process_list", "sub1"}},
                  .answers = {{LayerOneActiveConnectReq, Answer::Code(10008)}},
                  .expected = kL1Failed + "S(3,8,0)",
                  .stop_host_id = kFlowHostId,
                  .check = [](FlowRun& run) {
                    EXPECT_FALSE(Exists(run.root() + "/oxasub1.db"));
                    EXPECT_EQ(oxa::DeviceProvisionDB(run.root() + "/oxasub1.bootstrap.db")
                                  .LoadProvisionStatus(),
                              3);
                  }});
  // The engine's code 3 appears to the host as 8. The request itself must still have been
  // complete, and the layer-two step must not have begun.
  rows.push_back(
      {.name = "EAP error",
       .answers = {{EapAuthenticateReq, Answer::Code(3)}},
       .expected = "S(1,3,3)S(1,3,4)S(1,4,8)E14(8,EAP_Authorization_Failed)",
       .stop_host_id = kFlowHostId,
       .check = [](FlowRun& run) {
         auto eap = EapRequest(run);
         ASSERT_NE(eap, nullptr);
         EXPECT_EQ(eap->pinHash, PinHashOracle());
         EXPECT_EQ(eap->appserver_id, 2u);
         EXPECT_EQ(eap->eap_pin_id.size(), 17u);
         EXPECT_EQ(RequestCount(run, LayerTwoActiveConnectReq), 0);
       }});
  // By now the EAP step has succeeded, so the layer-two request must carry the key from that
  // answer even though the engine then refuses it.
  rows.push_back(
      {.name = "L2 error",
       .answers = {{LayerTwoActiveConnectReq, Answer::Code(9)}},
       .expected = "S(1,3,3)S(1,3,4)S(1,3,5)S(1,4,0)E14(14,L2_Activate_Failed)",
       .stop_host_id = kFlowHostId,
       .check = [](FlowRun& run) {
         auto l2 = L2Request(run);
         ASSERT_NE(l2, nullptr);
         EXPECT_EQ(l2->host_key, run.driver().script().eap_key());
         EXPECT_EQ(l2->appserver_id, 2u);
       }});
  // The layer-one request gets no answer, so the time-out ends the session with code 16. The
  // success injected afterwards must not revive it.
  rows.push_back({.name = "provision time-out",
                  .flags = kEndpointOnly,
                  .config = RoomBeforeTimeout("dev_prov_timeout_sec"),
                  .answers = {{LayerOneActiveConnectReq, Answer::Silent()}},
                  .body = LateAnswerAfter<oxa::OXAEventLayerOneActiveConnectResp>(
                      "E14", "LayerOneActiveConnectResp"),
                  .expected = "S(1,3,3)S(1,4,16)E14(16,Provision_Timeout)",
                  .stop_host_id = kFlowHostId});
  // The first session's time-out fires while the second one waits for the
  // provisioning request: only the ignore line.
  rows.push_back(
      {.name = "earlier session time-out",
       .flags = kEndpointOnly,
       .config = RoomBeforeTimeout("dev_prov_timeout_sec"),
       .answers = {{LayerOneActiveConnectReq, Answer::Silent()}},
       .body =
           [](FlowRun& run) {
             ASSERT_TRUE(run.Wait("S(1,3,3)"));
             run.Stop();
             ASSERT_TRUE(run.Wait("E17"));
             // The second session begins while the first one's timer is still running; the body
             // then stays at E1 without provisioning until that timer fires.
             run.StartAgain();
             ASSERT_TRUE(run.Wait("E1"));
             ASSERT_TRUE(LogTap::WaitFor("ignore provision timeout event, because not this sesssion"));
           },
       // The stopped endpoint starts again from (0,2,0) without reporting it.
       .expected = "S(1,3,3)" + std::string(kStopped) + "S(1,3,1)E1"});

  // ---- over HTTPS, against the OTAP test server ----
  // The answer's fields reach the network requests unchanged.
  rows.push_back(
      {.name = "activation success over HTTPS",
       .flags = kHttps,
       .setup =
           [](FlowRun& run) {
             StartOtapServer(run, kHttpsKeys,
                             R"("result":0,"host_id":4660,"fgw_url":"127.0.0.1",)"
                             R"("endpoints":[{"server_app_id":"app.proxy","server_host_id":2}])");
           },
       .body = DownloadAndComplete,
       .expected = kDownloaded + kCompleted,
       .stop_host_id = kFlowHostId,
       .check = [](FlowRun& run) {
         // The server compared the request body and the PIN hash by its own means, so "ok" covers
         // what the device sent, and the comparisons below cover what it did with the answer.
         EXPECT_EQ(run.otap_server->Verdict(), "ok");
         auto l1 = L1Request(run);
         ASSERT_NE(l1, nullptr);
         // The 4660 in the answer must equal kFlowHostId, which is why the shared constant can be
         // used.
         EXPECT_EQ(l1->host_id, kFlowHostId);
         EXPECT_EQ(l1->host_key, kHttpsKeys.km);
         EXPECT_EQ(l1->gateway_addr_list, std::vector<std::string>{"127.0.0.1"});
         EXPECT_EQ(run.engine()->layer_one_keys().kt, kHttpsKeys.kt);
         EXPECT_EQ(run.engine()->layer_one_keys().ka, kHttpsKeys.ka);
         auto eap = EapRequest(run);
         ASSERT_NE(eap, nullptr);
         EXPECT_EQ(eap->pinHash, PinHashOracle());
         EXPECT_EQ(eap->appserver_id, kEapHostId);
         EXPECT_EQ(eap->eap_pin_id, kHttpsKeys.eap_pin_id);
       }});
  // The connection is refused on the certificate, so the server never receives a request body, and
  // the host sees the same code 9 as for a refused authorization.
  rows.push_back({.name = "OTAP unknown CA",
                  .flags = kHttps,
                  .setup = [](FlowRun& run) { StartOtapServer(run, "", true); },
                  .expected = "S(1,4,9)E14(9,OTAP_Authorization_Failed)",
                  .check = [](FlowRun& run) {
                    EXPECT_FALSE(run.otap_server->Received());
                    EXPECT_EQ(RequestCount(run, LayerOneActiveConnectReq), 0);
                  }});
  rows.push_back(
      {.name = "no endpoints in the answer",
       .flags = kHttps,
       .setup =
           [](FlowRun& run) {
             StartOtapServer(run, kNoEndpointsKeys,
                             R"("result":0,"host_id":4660,"fgw_url":"localhost")");
           },
       .expected = "S(1,4,14)E14(14,L2_Activate_Failed)",
       .check = [](FlowRun& run) {
         // Checked before anything was saved or sent on.
         EXPECT_EQ(RequestCount(run, LayerOneActiveConnectReq), 0);
         ASSERT_TRUE(run.otap_server->Received());
         EXPECT_EQ(run.otap_server->Verdict(), "ok");
       }});

  // ---- start without a usable store ----
  rows.push_back({.name = "bootstrap unusable",
                  .prefix = 's',
                  .config = {{"tolm_endpoint_database_root", "r"}},
                  .setup =
                      [](FlowRun& run) {
                        ::mkdir("r", 0700);
                        ::mkdir(BootstrapPath(run).c_str(), 0700);
                        // A directory cannot be opened as a database, and this file inside it
                        // would be lost if the device removed the directory to make room. The
                        // second sentinel shows that the main database is left alone as well.
                        WriteSentinel(BootstrapPath(run) + "/sentinel");
                        WriteSentinel(MainDbPath(run));
                      },
                  .expected = "S(0,2,0)S(1,4,5)",
                  .check = [](FlowRun& run) {
                    ExpectSentinel(BootstrapPath(run) + "/sentinel");
                    ExpectSentinel(MainDbPath(run));
                  }});
  rows.push_back({.name = "empty root",
                  .prefix = 's',
                  .config = {{"tolm_endpoint_database_root", ""}},
                  .setup =
                      [](FlowRun&) {
                        // Without this the check below would prove nothing: a file already under
                        // "/" could not be told from one the device had made.
                        ASSERT_FALSE(Exists("/oxadev.bootstrap.db"));
                        // Lies in the working directory, so that treating the empty root as the
                        // current directory would also be noticed.
                        WriteSentinel("oxadev.db");
                      },
                  .expected = "S(0,2,0)S(1,4,5)",
                  .check = [](FlowRun&) {
                    EXPECT_FALSE(Exists("/oxadev.bootstrap.db"));
                    EXPECT_FALSE(Exists("/oxadev.db"));
                    ExpectSentinel("oxadev.db");
                  }});
  rows.push_back({.name = "unsafe host name",
                  .prefix = 's',
                  .config = {{"tolm_endpoint_database_root", "r"},
                             {"tolm_endpoint_hostname", "../dev"}},
                  .setup =
                      [](FlowRun&) {
                        ::mkdir("r", 0700);
                        ::mkdir("r/oxa..", 0700);
                        // The directory "r/oxa.." exists so that the joined path really leads to a
                        // file. The refusal must then come from the name itself and not from a
                        // missing directory.
                        WriteSentinel("r/oxa../dev.bootstrap.db");
                        WriteSentinel("r/oxa../dev.db");
                      },
                  .expected = "S(0,2,0)S(1,4,5)",
                  .check = [](FlowRun&) {
                    ExpectSentinel("r/oxa../dev.bootstrap.db");
                    ExpectSentinel("r/oxa../dev.db");
                  }});
  // The bad name stands second in the list, after "ok". That "r/oxaok.db" does not exist
  // afterwards shows that the names are judged before any of the databases is opened.
  rows.push_back({.name = "unsafe sub-process name",
                  .prefix = 's',
                  .flags = kEndpointOnly,
                  .config = {{"tolm_endpoint_database_root", "r"},
                             {"dev_sub_process_list", "ok,../x"}},
                  .setup =
                      [](FlowRun& run) {
                        ::mkdir("r", 0700);
                        ::mkdir("r/oxa..", 0700);
                        WriteSentinel("r/oxa../x.db");
                        WriteSentinel(MainDbPath(run));
                      },
                  .expected = "S(0,2,0)S(1,4,5)",
                  .check = [](FlowRun& run) {
                    ExpectSentinel("r/oxa../x.db");
                    // Nothing was removed or opened, the main file neither.
                    ExpectSentinel(MainDbPath(run));
                    EXPECT_FALSE(Exists("r/oxaok.db"));
                  }});

  // Under the usual umask the files still come out owner-only, the log's
  // backup among them: the row's small log limit rotates debug.log once
  // early, then the limit goes back so that the rest stays in debug.log.
  rows.push_back(
      {.name = "activation leaves owner-only files",
       .flags = kEndpointOnly,
       .config = {{"dev_sub_process_list", "sub1"}},
       .setup =
           [](FlowRun& run) {
             auto& limit = oxa::param::system_ue_max_log_size();
             // The old value is kept in the run's notes, since setup and body are separate
             // functions and share nothing else. The parameter is global, so it has to be put
             // back.
             run.notes()["log limit"] = std::to_string(limit.value());
             // The body's loop is sure to pass this limit: each line has at least 107 characters,
             // so 100 lines make more than 10700. The loop ends as soon as the backup appears,
             // which keeps it to one rotation.
             limit.set_value(4096);
           },
       .body =
           [](FlowRun& run) {
             // Rotation runs in the logging call that crosses the limit.
             for (int i = 0; i < 100 && !Exists("debug.log.bak"); ++i)
               LOG(INFO) << "filler " << std::string(100, '.');
             oxa::param::system_ue_max_log_size().set_value(std::stoll(run.notes()["log limit"]));
             DownloadAndComplete(run);
           },
       .expected = kDownloaded + kCompleted,
       .stop_host_id = kFlowHostId,
       .check = [](FlowRun& run) {
         const std::vector<std::string> files = {
             MainDbPath(run), BootstrapPath(run), run.root() + "/oxasub1.db",
             run.root() + "/oxasub1.bootstrap.db", "debug.log", "debug.log.bak"};
         ExpectOwnerOnly(files);
         ExpectOwnerOnlyByTheStatTool(files);
       }});

  // ---- resume ----
  rows.push_back(
      {.name = "resume success",
       .prefix = 'R',
       .body =
           [](FlowRun& run) {
             ASSERT_TRUE(run.Wait("E16"));
             // Policy sync starts from the stored set.
             auto first = run.driver().peer()->WaitConfirmation(0);
             ASSERT_TRUE(first);
             EXPECT_EQ(first->host_id, kFlowHostId);
             EXPECT_EQ(first->set_id, kStoredSetId);
             EXPECT_EQ(first->version, kStoredSetVersion);
           },
       .expected = kResumeSuccess,
       .stop_host_id = kFlowHostId,
       .check = [](FlowRun& run) {
         auto l1 = L1ResumeRequest(run);
         ASSERT_NE(l1, nullptr);
         EXPECT_EQ(l1->host_id, kFlowHostId);
         // The keys in both resume requests must be the ones StoreProvisionedDevice wrote, since
         // no provisioning takes place in this session.
         EXPECT_EQ(l1->host_key, kStoredL1Key);
         EXPECT_EQ(l1->gateway_addr_list, std::vector<std::string>{"127.0.0.1"});
         auto l2 = L2ResumeRequest(run);
         ASSERT_NE(l2, nullptr);
         EXPECT_EQ(l2->host_key, kStoredL2Key);
         EXPECT_EQ(l2->appserver_id, 2u);
       }});
  // Files an earlier run left readable by all are narrowed when opened.
  rows.push_back({.name = "resume narrows files left world-readable",
                  .prefix = 'R',
                  .setup =
                      [](FlowRun& run) {
                        for (const std::string& path : {MainDbPath(run), BootstrapPath(run)})
                          ASSERT_EQ(::chmod(path.c_str(), 0644), 0) << path;
                      },
                  .body = [](FlowRun& run) { ASSERT_TRUE(run.Wait("E16")); },
                  .expected = kResumeSuccess,
                  .stop_host_id = kFlowHostId,
                  .check = [](FlowRun& run) {
                    ExpectOwnerOnly({MainDbPath(run), BootstrapPath(run)});
                  }});
  // Both are tried against the same stored database. Its digest is taken in setup, after the store
  // was written, and compared at the end to show that a failed decryption changes no byte of it.
  for (const char* password : {"Pw-wrong-77Hd", ""}) {
    rows.push_back(
        {.name = *password ? "wrong password" : "empty password",
         .prefix = 'R',
         .password = password,
         .setup = [](FlowRun& run) { run.notes()["digest"] = oxa::db_test::Sha256OfFile(MainDbPath(run)); },
         .body =
             [](FlowRun& run) {
               ASSERT_TRUE(run.Wait("E16"));
               // A second try finds no row: the stop follows at once.
               run.VerifyPassword(kFlowPassword);
             },
         .expected = kDecryptFailed,
         .stop_host_id = kFlowHostId,
         .check = [](FlowRun& run) {
           EXPECT_EQ(oxa::db_test::Sha256OfFile(MainDbPath(run)), run.notes()["digest"]);
           EXPECT_EQ(RequestCount(run, LayerOneResumeConnectReq), 0);
         }});
  }
  // The password is right and the database opens, but the changed version entry stops the resume
  // with code 17 before any connection state is reached.
  rows.push_back({.name = "stored version 2",
                  .prefix = 'R',
                  .setup =
                      [](FlowRun& run) {
                        EditStoredDatabase(run,
                                           "UPDATE property SET attr_value='2' WHERE "
                                           "attr_name='oxad.database.version';");
                      },
                  .expected = "S(2,6,17)E16(17,CheckDatabaseVersion error)",
                  .stop_host_id = kFlowHostId});
  // The file still opens with a valid version, so the failure comes one step later, when the host
  // data is read, and has its own code 10.
  rows.push_back({.name = "stored host data deleted",
                  .prefix = 'R',
                  .setup = [](FlowRun& run) { EditStoredDatabase(run, "DELETE FROM host_config;"); },
                  .expected = "S(2,6,10)E16(10,ResumeInfoFromDB error)",
                  .stop_host_id = kFlowHostId});
  // An empty target list leaves nothing for layer two to connect to. This is found before layer
  // one is tried, yet it is reported with the layer-two code 15.
  rows.push_back({.name = "stored target count 0",
                  .prefix = 'R',
                  .stored_targets = 0,
                  .expected = "S(2,6,0)E16(15,L2_Resume_Failed)",
                  .stop_host_id = kFlowHostId,
                  .check = NoRequest(LayerOneResumeConnectReq)});
  // Ends in the same state S(2,6,12) as an engine error at this step, but without an E16 for the
  // host, because no request was ever sent.
  rows.push_back({.name = "no gateway resolves at resume",
                  .prefix = 'R',
                  .flags = kPrivateNet,
                  .config = {{"fgw", "gw.invalid"}},
                  .expected = "S(2,5,5)S(2,5,3)S(2,6,12)",
                  .stop_host_id = kFlowHostId,
                  .check = NoRequest(LayerOneResumeConnectReq)});
  rows.push_back({.name = "L1 resume error",
                  .prefix = 'R',
                  .answers = {{LayerOneResumeConnectReq, Answer::Code(4)}},
                  .expected = "S(2,5,5)S(2,5,3)S(2,6,12)E16(12,L1_Resume_Failed)",
                  .stop_host_id = kFlowHostId});
  // The usual layer-one failure is reported first and the wipe follows. Unlike at activation there
  // was a complete stored device here, and its main database must be gone too.
  rows.push_back({.name = "L1 resume 10008",
                  .prefix = 'R',
                  .answers = {{LayerOneResumeConnectReq, Answer::Code(10008)}},
                  .expected = "S(2,5,5)S(2,5,3)S(2,6,12)E16(12,L1_Resume_Failed)S(3,8,0)",
                  .stop_host_id = kFlowHostId,
                  .check = ExpectWiped});
  rows.push_back({.name = "L2 resume error",
                  .prefix = 'R',
                  .answers = {{LayerTwoResumeConnectReq, Answer::Code(4)}},
                  .expected = "S(2,5,5)S(2,5,3)S(2,5,4)S(2,6,0)E16(15,L2_Resume_Failed)",
                  .stop_host_id = kFlowHostId});
  // Here the layer-two answer is missing, so both layer-one steps still appear before the time-out
  // ends the resume with code 18.
  rows.push_back({.name = "resume time-out",
                  .prefix = 'R',
                  .flags = kEndpointOnly,
                  .config = RoomBeforeTimeout("dev_resume_timeout_sec"),
                  .answers = {{LayerTwoResumeConnectReq, Answer::Silent()}},
                  .body = LateAnswerAfter<oxa::OXAEventLayerTwoResumeConnectResp>(
                      "E16", "LayerTwoResumeConnectResp"),
                  .expected = "S(2,5,5)S(2,5,3)S(2,5,4)S(2,6,18)E16(18,Resume_Timeout)",
                  .stop_host_id = kFlowHostId});

  // ---- a literal gateway ----
  rows.push_back(
      {.name = "fgw literal at activation",
       .config = {{"fgw", "127.0.0.3"}, {"fgw_port", "4433"}},
       .answers = {{LayerOneActiveConnectReq, Answer::Code(5)}},
       .expected = kL1Failed,
       .stop_host_id = kFlowHostId,
       .check = [](FlowRun& run) {
         auto l1 = L1Request(run);
         ASSERT_NE(l1, nullptr);
         EXPECT_EQ(l1->gateway_addr_list, std::vector<std::string>{"127.0.0.3"});
         EXPECT_EQ(l1->gateway_port, "4433");
       }});
  rows.push_back(
      {.name = "fgw literal at resume",
       .prefix = 'R',
       .config = {{"fgw", "127.0.0.3"}},
       .expected = kResumeSuccess,
       .stop_host_id = kFlowHostId,
       .check = [](FlowRun& run) {
         auto l1 = L1ResumeRequest(run);
         ASSERT_NE(l1, nullptr);
         EXPECT_EQ(l1->gateway_addr_list, std::vector<std::string>{"127.0.0.3"});
       }});

  // ---- indications from the network engine ----
  rows.push_back({.name = "777 kind 4 while Running",
                  .prefix = 'R',
                  .body =
                      [](FlowRun& run) {
                        ASSERT_TRUE(run.Wait("E16"));
                        run.engine()->Indicate(4, "");
                      },
                  .expected = kResumeSuccess + "S(2,9,5)",
                  .stop_host_id = kFlowHostId});
  // The same indication that moves a running device to S(2,9,5) must be ignored during a resume.
  // The silent layer-one answer holds the device in that state for as long as the row needs.
  rows.push_back({.name = "777 kind 4 while resuming",
                  .prefix = 'R',
                  .answers = {{LayerOneResumeConnectReq, Answer::Silent()}},
                  .body =
                      [](FlowRun& run) {
                        ASSERT_TRUE(run.Wait("S(2,5,3)"));
                        // Makes sure that the engine has the request before the indication is
                        // sent, so that the indication meets a resume in progress.
                        ASSERT_NE(run.engine()->WaitRequest(LayerOneResumeConnectReq), nullptr);
                        run.engine()->Indicate(4, "");
                        ASSERT_TRUE(LogTap::WaitFor("HandleDBIOError, ignore"));
                      },
                  .expected = "S(2,5,5)S(2,5,3)",
                  .stop_host_id = kFlowHostId});
  // The three kinds come out as E20 with the kind less 6, so 7 becomes 1 and 9 becomes 3, with the
  // text passed on unchanged and in the order of sending.
  rows.push_back({.name = "777 kinds 7 8 9",
                  .prefix = 'R',
                  .body =
                      [](FlowRun& run) {
                        ASSERT_TRUE(run.Wait("E16"));
                        run.engine()->Indicate(7, "protocol-ok");
                        run.engine()->Indicate(8, "bypass-result");
                        run.engine()->Indicate(9, "server-ip");
                      },
                  .expected = kResumeSuccess +
                              "E20(1,protocol-ok)E20(2,bypass-result)E20(3,server-ip)",
                  .stop_host_id = kFlowHostId});

  // ---- stop ----
  // The other stop states are the ends of rows above: (1,4,9) "OTAP result
  // 3", (2,6,13) "wrong password", (2,7,0) "resume success", (3,8,0)
  // "L1 10008"; each checks the host id of the stop request.
  rows.push_back({.name = "stop at (1,3,1)",
                  .prefix = 's',
                  .expected = "S(0,2,0)S(1,3,1)E1"});
  // The silent stop answer keeps the device between S(0,10,2) and the end, which gives the second
  // stop a moment to arrive in. The third one comes when all is stopped: it is answered with E17
  // at once, and the engine still has seen a single stop request.
  rows.push_back(
      {.name = "second stop while stopping, stop while Stoped",
       .prefix = 's',
       .flags = kSelfStop,
       .answers = {{StopNetworkEngineReq, Answer::Silent()}},
       .body =
           [](FlowRun& run) {
             ASSERT_TRUE(run.Wait("E1"));
             run.Stop();
             ASSERT_TRUE(run.Wait("S(0,10,2)"));
             ASSERT_NE(run.engine()->WaitRequest(StopNetworkEngineReq), nullptr);
             run.Stop();
             ASSERT_TRUE(LogTap::WaitFor("duplicate stop event will ignore"));
             // Must come after the duplicate was logged, or the second stop might meet a device
             // that has already stopped.
             run.engine()->ReleaseStop();
             ASSERT_TRUE(run.Wait("E17"));
             run.Stop();
           },
       .expected = "S(0,2,0)S(1,3,1)E1" + std::string(kStopped) + "S(0,2,0)E17",
       .check = [](FlowRun& run) {
         EXPECT_EQ(RequestCount(run, StopNetworkEngineReq), 1);
       }});

  // ---- delegation ----
  rows.push_back(
      {.name = "delegation while Running",
       .prefix = 'R',
       .flags = kEndpointOnly | kNoPolicyPeer,
       // The peer's answers must come before the receive time-out.
       .config = RoomBeforeTimeout("tolm_rcv_timeout_secs"),
       .body =
           [](FlowRun& run) {
             ASSERT_TRUE(run.Wait("E16"));
             // Registered before the first request, since the PIN comes from the peer and no
             // method of FlowRun would add it.
             run.AddSecret("Dg-PIN-5521x");
             std::vector<TolmConnectRecord> connects;
             ASSERT_NO_FATAL_FAILURE(DelegateOnce(
                 run,
                 "{\"tolm_delegation_result\":\"0\",\"tolm_delegation_username\":\"dana\","
                 "\"tolm_delegation_pincode\":\"Dg-PIN-5521x\"}\r\n",
                 &connects));
             ASSERT_EQ(connects.size(), 1u);
             EXPECT_EQ(connects[0].local_host_id, kFlowHostId);
             EXPECT_EQ(connects[0].peer_host_id, 2u);
             // The result is a number this time, where the first answer had it as a string; both
             // forms are read. With a result other than 0 the user name and PIN are withheld from
             // the host, although the peer sent them: E19(7,/).
             ASSERT_NO_FATAL_FAILURE(DelegateOnce(
                 run,
                 "{\"tolm_delegation_result\":7,\"tolm_delegation_username\":\"dana\","
                 "\"tolm_delegation_pincode\":\"Dg-PIN-5521x\"}\r\n"));
           },
       .expected = kResumeSuccess + "E19(0,dana/Dg-PIN-5521x)E19(7,/)",
       .stop_host_id = kFlowHostId});
  return rows;
}

// ---- the log tap ----

struct TapState {
  // Guards the lines, which many threads may add to. The handler pointer below is used without it,
  // so it must be set before other threads log.
  std::mutex mu;
  std::condition_variable changed;
  // Never cleared, so waits and counts cover everything since the tap was installed.
  std::vector<std::string> lines;
  base::LogMessageHandlerFunction next = nullptr;
};

TapState& Tap() {
  // Allocated once and never freed, because threads may still log while the process is ending.
  static auto* state = new TapState;
  return *state;
}

bool TapHandler(int severity, const char* file, int line, size_t start, const std::string& text) {
  TapState& tap = Tap();
  {
    std::lock_guard<std::mutex> lock(tap.mu);
    // The log prefix before start is dropped, so searches see just the message.
    tap.lines.push_back(text.substr(start));
  }
  // After the unlock is safe here: the tap is never destroyed.
  tap.changed.notify_all();
  // The earlier handler decides whether the message counts as handled. Without one the answer is
  // false, which leaves the normal writing to debug.log in place.
  return tap.next ? tap.next(severity, file, line, start, text) : false;
}

}  // namespace

// An item is one letter, then digits, then an optional part in parentheses: "S(0,2,0)E14(9,x)E5"
// gives "S(0,2,0)", "E14(9,x)" and "E5". Each opening parenthesis needs a closing one, and the
// part inside must not contain another closing one, since the first one found ends the item.
std::vector<std::string> SplitItems(const std::string& sequence) {
  std::vector<std::string> items;
  size_t i = 0;
  while (i < sequence.size()) {
    size_t end = i + 1;
    while (end < sequence.size() && std::isdigit(static_cast<unsigned char>(sequence[end]))) ++end;
    if (end < sequence.size() && sequence[end] == '(') end = sequence.find(')', end) + 1;
    items.push_back(sequence.substr(i, end - i));
    i = end;
  }
  return items;
}

// Reduces a sequence to what a driver at host level can observe: answers lose their payload and
// states stay whole, so "S(1,4,9)E14(9,x)" becomes "S(1,4,9)E14". The number of items stays the
// same, so counts taken from the full text fit both levels.
std::string HostView(const std::string& sequence) {
  std::string out;
  for (const std::string& item : SplitItems(sequence))
    out += item[0] == 'E' ? item.substr(0, item.find('(')) : item;
  return out;
}

void FlowRecorder::Add(const std::string& item) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied so that the hook can run without the lock; a slow hook then holds up no waiter, and
    // it may use the recorder itself.
    hook = hook_;
  }
  // Runs in the reporting thread and before the item is stored. Whatever the hook does is
  // therefore finished by the time anyone can see the item, and the device goes no further until
  // it returns.
  if (hook) hook(item);
  // Under the lock: a waiter may destroy the recorder as soon as it sees
  // the item.
  std::lock_guard<std::mutex> lock(mu_);
  items_.push_back(item);
  changed_.notify_all();
}

void FlowRecorder::set_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

// Returns the index of the first match at or after from, or -1 when the deadline passes. Items
// that are already there count, so an item that arrived before the call is not missed.
int FlowRecorder::WaitFor(const std::string& item, size_t from) {
  const bool any_payload = item.find('(') == std::string::npos;
  std::unique_lock<std::mutex> lock(mu_);
  int found = -1;
  changed_.wait_for(lock, kDeadline, [&] {
    for (size_t i = from; i < items_.size(); ++i) {
      const std::string& seen = items_[i];
      // A name without a payload matches with or without one, and the added parenthesis keeps the
      // match exact: "E1" accepts "E1" and "E1(...)" but not "E14(...)".
      if (seen == item || (any_payload && seen.rfind(item + "(", 0) == 0)) {
        found = static_cast<int>(i);
        return true;
      }
    }
    return false;
  });
  return found;
}

bool FlowRecorder::WaitSize(size_t count) {
  std::unique_lock<std::mutex> lock(mu_);
  // More items than asked for also satisfy the wait; the comparison of the whole sequence is what
  // finds a surplus.
  return changed_.wait_for(lock, kDeadline, [&] { return items_.size() >= count; });
}

std::vector<std::string> FlowRecorder::items() {
  std::lock_guard<std::mutex> lock(mu_);
  return items_;
}

std::string FlowRecorder::Joined() {
  std::string out;
  // Works on the copy that items() returns, so the lock is not held while the text is built.
  for (const std::string& item : items()) out += item;
  return out;
}

// To be called once per process: a second call would find TapHandler installed and make it its own
// next handler, which would recurse without end.
void LogTap::Install() {
  TapState& tap = Tap();
  tap.next = base::GetLogMessageHandler();
  base::SetLogMessageHandler(&TapHandler);
}

bool LogTap::WaitFor(const std::string& text) {
  TapState& tap = Tap();
  std::unique_lock<std::mutex> lock(tap.mu);
  return tap.changed.wait_for(lock, kDeadline, [&] {
    // Searches from the first line on, so a text logged before the call is found at once. A caller
    // that needs a new occurrence has to compare Count before and after.
    for (const std::string& line : tap.lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  });
}

int LogTap::Count(const std::string& text) {
  TapState& tap = Tap();
  std::lock_guard<std::mutex> lock(tap.mu);
  int n = 0;
  for (const std::string& line : tap.lines) n += line.find(text) != std::string::npos;
  return n;
}

StdoutCapture::StdoutCapture() {
  // Text still in the buffer belongs to the time before the capture and must go to the old target.
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  const int fd = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
}

// The order is what keeps the output whole: the buffer is flushed into the file while the file is
// still the target, then the saved descriptor is put back, and only then is the file read.
StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  if (saved_ >= 0) {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  // What was written meanwhile (test failures among it) still reaches the
  // test's own output.
  const std::string captured = oxa::db_test::ReadFile("stdout.txt");
  std::fwrite(captured.data(), 1, captured.size(), stdout);
  std::fflush(stdout);
}

std::string StdoutCapture::Read() {
  // The C library may still hold part of the output in its buffer, and a search of the file would
  // miss it.
  std::fflush(stdout);
  return oxa::db_test::ReadFile("stdout.txt");
}

const std::vector<FlowRow>& FlowRows() {
  // Built on first use and kept for the life of the process, so references to the rows stay valid.
  static const auto* rows = new std::vector<FlowRow>(BuildRows());
  return *rows;
}

std::vector<FlowRow> SelectFlowRows(bool host_level, bool https) {
  std::vector<FlowRow> rows;
  for (const FlowRow& row : FlowRows()) {
    // Rows marked kEndpointOnly are left out for a driver at host level. The HTTPS test below
    // picks one group or the other, never both, so two calls are needed to cover the whole table.
    if (host_level && (row.flags & kEndpointOnly)) continue;
    if (https != ((row.flags & kHttps) != 0)) continue;
    rows.push_back(row);
  }
  return rows;
}

std::vector<FlowRow> SelectRealEngineRows() {
  static const char* const kNames[] = {"activation success", "EAP error", "L2 error",
                                       "L1 10008", "L1 resume 10008", "stop at (1,3,1)",
                                       "second stop while stopping, stop while Stoped"};
  std::vector<FlowRow> rows;
  // Rows come out in the order of the names. A name that matches no row adds nothing, so renaming
  // a row means changing this list too.
  for (const char* name : kNames) {
    for (const FlowRow& row : FlowRows())
      if (row.name == name) rows.push_back(row);
  }
  return rows;
}

// Found by the test library when it prints a parameter, which would otherwise be shown as raw
// bytes.
void PrintTo(const FlowRow& row, std::ostream* os) { *os << '"' << row.name << '"'; }

std::string FlowRowName(const FlowRow& row) {
  std::string name;
  // The test library accepts just letters, digits and underscores in a parameter name, so "stop at
  // (1,3,1)" becomes "stop_at__1_3_1_". Names must remain distinct after this.
  for (char c : row.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

std::map<std::string, std::string> FlowConfig(const FlowRow& row) {
  std::map<std::string, std::string> config = ScriptedDeviceConfig();
  if (row.flags & kTmpfsRoot) config["tolm_endpoint_database_root"] = "dbroot";
  // The row's own settings are applied last, so they win over the scripted defaults and over the
  // root set above.
  for (const auto& [key, value] : row.config) config[key] = value;
  return config;
}

// Returns an empty text on success, a text beginning with "skip: " when the machine does not allow
// a namespace, and any other text for a real failure. A namespace made by unshare holds for the
// calling thread and the threads it starts later, so this must run before the device has any.
std::string PrepareFlowEnvironment(const FlowRow& row, const std::string& root) {
  if (row.flags & kPrivateNet) {
    // Lookups of the test names end here at once, without leaving the
    // machine.
    if (::unshare(CLONE_NEWNET) != 0)
      return std::string("skip: no private network namespace (unshare: ") + std::strerror(errno) + ")";
  }
  if (row.flags & kTmpfsRoot) {
    if (::unshare(CLONE_NEWNS) != 0)
      return std::string("skip: no private mount namespace (unshare: ") + std::strerror(errno) + ")";
    // Without this the tmpfs mount could spread to the namespace the test came from, and the small
    // file system would show up there too.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making mounts private: ") + std::strerror(errno);
    ::mkdir(root.c_str(), 0700);
    // One MiB is little enough for FillFileSystem to fill quickly and still holds the databases of
    // a normal activation up to that point.
    if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
      return std::string("mounting the database root: ") + std::strerror(errno);
  }
  return std::string();
}

void FlowTableTest::SetUp() {
  // The usual umask: the engine's own modes must hold against it.
  ::umask(022);
  config_ = FlowConfig(GetParam());
  const std::string problem =
      PrepareFlowEnvironment(GetParam(), config_.at("tolm_endpoint_database_root"));
  // A missing privilege skips the test and does not fail it; 6 is the length of the marker, so the
  // message shows just the reason.
  if (problem.rfind("skip: ", 0) == 0) GTEST_SKIP() << problem.substr(6);
  ASSERT_EQ(problem, "");
}

FlowRun::FlowRun(const FlowRow& row, FlowDriver* driver)
    : row_(row), driver_(driver), config_(FlowConfig(row)) {}

std::string FlowRun::root() const { return config_.at("tolm_endpoint_database_root"); }

bool FlowRun::Wait(const std::string& item) {
  // The full form of an item can be used in any row, since the payload is dropped when the driver
  // cannot see it.
  const std::string wanted = host_level() ? HostView(item) : item;
  const int index = driver_->recorder().WaitFor(wanted, cursor_);
  if (index < 0) {
    ADD_FAILURE() << "no " << wanted << " after item " << cursor_ << "; seen "
                  << driver_->recorder().Joined();
    return false;
  }
  // Moves just past the match, so later waits never find the same item again. Items between two
  // waits are passed over without complaint; the comparison at the end still covers them.
  cursor_ = static_cast<size_t>(index) + 1;
  return true;
}

void FlowRun::Start() {
  // A new start may replace the engine, and the keys and requests of the old one could then no
  // longer be asked for.
  CollectEngineSecrets();
  driver_->Start();
}

void FlowRun::StartAgain() { driver_->StartAgain(); }
void FlowRun::Stop() { driver_->Stop(); }

void FlowRun::Provision(const std::string& pin) {
  // Registered before it is handed over, so a value counts as secret even when the device refuses
  // it. The two password methods do the same.
  AddSecret(pin);
  driver_->Provision(kFlowUser, pin);
}

void FlowRun::SetPassword(const std::string& key) {
  AddSecret(key);
  driver_->SetPassword(key);
}

void FlowRun::VerifyPassword(const std::string& key) {
  AddSecret(key);
  driver_->VerifyPassword(key);
}

void FlowRun::SetConfigItem(const std::string& key, const std::string& value) {
  // Both copies have to change: paths and stored data are derived from this one, while the device
  // reads the driver's.
  config_[key] = value;
  driver_->SetConfigItem(key, value);
}

void FlowRun::AddSecret(const std::string& secret) {
  // An empty text is found in any string, so registering one would make the search for secrets
  // fail in every row.
  if (!secret.empty()) secrets_.push_back(secret);
}

// Reads the engine's present state, so it is called before each Start and again at the end of the
// row. Adding the same value twice does no harm.
void FlowRun::CollectEngineSecrets() {
  for (const std::string& secret : driver_->network_secrets()) AddSecret(secret);
  auto engine = driver_->engine();
  if (!engine) return;
  const StoredLayerOneKeys keys = engine->layer_one_keys();
  AddSecret(keys.km);
  AddSecret(keys.kt);
  AddSecret(keys.ka);
  if (auto eap = engine->First<oxa::OXAEventEapAuthenticateReq>(oxa::EapAuthenticateReq)) {
    AddSecret(eap->pinHash);
    AddSecret(eap->eap_pin_id);
    AddSecret(eap->deviceInfoJson);
  }
}

void RunFlowRow(const FlowRow& row, FlowDriver* driver) {
  FlowRun run(row, driver);
  // The answers must be in place before the start, because the engine may be asked as soon as the
  // device runs.
  for (const auto& [type, answer] : row.answers) driver->script().Set(type, answer);
  // Set for each row, since the parameter is global and could still hold an earlier row's value.
  oxa::param::test_param_provision_otap_mock_ret().set_value(row.otap_result);
  // Comes before the row's setup, which may edit the stored database, change its mode or take its
  // digest.
  if (row.prefix == 'R') StoreProvisionedDevice(run, row.stored_targets);
  // A failed ASSERT returns just from the helper or lambda it stands in, so the runner has to look
  // for it after each step and stop there.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  if (row.setup) row.setup(run);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  std::string expected;
  run.Start();
  if (row.prefix == 'A') {
    ASSERT_TRUE(run.Wait("E1"));
    run.Provision(kFlowPin);
    expected = kActivationPrefix;
  } else if (row.prefix == 'R') {
    ASSERT_TRUE(run.Wait("E2"));
    run.VerifyPassword(row.password);
    expected = kResumePrefix;
  }
  if (row.body) row.body(run);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  expected += row.expected;
  // For the row "OTAP result 3" the prefix has 4 items and the row adds 2, so 6 are awaited.
  const size_t count = SplitItems(expected).size();
  // The result is not needed: when items are missing, the comparison below fails and shows both
  // sequences. Waiting here keeps the stop from cutting off reports that are still on their way.
  driver->recorder().WaitSize(count);
  if (!(row.flags & kSelfStop)) {
    run.Stop();
    expected += kStopped;
    // The search starts behind the items the row expects, so an E17 from a stop inside the body is
    // not taken for this one.
    EXPECT_GE(driver->recorder().WaitFor("E17", count), 0)
        << driver->recorder().Joined();
  }
  EXPECT_EQ(driver->recorder().Joined(), driver->host_level() ? HostView(expected) : expected);
  if (!(row.flags & kSelfStop)) {
    auto engine = run.engine();
    ASSERT_NE(engine, nullptr);
    // The last request, because a body that stopped and started again may have left an earlier one
    // in the same engine.
    auto stop = engine->Last<oxa::OXAEventStopNetworkEngineReq>(oxa::StopNetworkEngineReq);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->host_id, row.stop_host_id);
  }
  if (row.check) row.check(run);

  // Nothing secret reached debug.log or standard output.
  run.CollectEngineSecrets();
  // Added here for rows that end before an EAP request exists from which the hash could be taken.
  run.AddSecret(PinHashOracle());
  run.AddSecret(oxa::kOtapPinHashSuffix);
  run.AddSecret(kFlowPassword);
  run.AddSecret(run.driver().script().eap_key());
  if (row.prefix == 'R') {
    for (const char* secret : {kStoredUuid, kStoredL1Key, kStoredL2Key}) run.AddSecret(secret);
    // The key tried with the row's own password counts as a secret even when it is wrong, and the
    // right key is added beside it.
    run.AddSecret(std::string(row.password) + kStoredUuid);
    run.AddSecret(std::string(kFlowPassword) + kStoredUuid);
  }
  const std::string bootstrap = BootstrapPath(run);
  // The UUID of an activation is made during the run and can be learned just from this file. Some
  // rows leave no regular file here, and then there is nothing to open.
  if (IsRegularFile(bootstrap)) {
    const std::string uuid = oxa::DeviceProvisionDB(bootstrap).LoadUuid();
    run.AddSecret(uuid);
    if (!uuid.empty()) run.AddSecret(std::string(kFlowPassword) + uuid);
  }
  const std::string log = oxa::db_test::ReadFile("debug.log");
  // Needs a StdoutCapture that was made before the row ran, since the text comes from its file.
  const std::string out = StdoutCapture::Read();
  // The searches below would pass on an empty log without proving anything.
  EXPECT_GT(log.size(), 1000u) << "debug.log was not written";
  for (size_t i = 0; i < run.secrets().size(); ++i) {
    const std::string& secret = run.secrets()[i];
    EXPECT_EQ(log.find(secret), std::string::npos)
        << "secret " << i << " (" << secret.size() << " bytes) in debug.log";
    EXPECT_EQ(out.find(secret), std::string::npos)
        << "secret " << i << " (" << secret.size() << " bytes) on standard output";
  }
}

}  // namespace oxa_test
