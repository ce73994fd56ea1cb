/*
 * Drives the engine's public calls and the application object behind them: config conversion,
 * start and stop, delivery to host callbacks, and progress output. The fixture installs a scripted
 * network engine, starts the module threads and sets a config; StartEngine then builds the
 * endpoint, whose events and statuses come back through OnEvent and OnStatus. Both append to
 * globals under g_mu, and tests wait for them with WaitUntil before asserting. Nothing clears
 * these globals, and some tests expect an empty or exactly counted list, so those need a process
 * in which no earlier test has filled it.
 */
#include "engine/app/device_application.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/endpoint_test_util.h"
#include "log_capture.h"
#include "oxa/engine.h"

namespace {

using oxa::DeviceApplication;

// Takes the array by reference so that N is the field's full size; a pointer would not match this
// parameter.
template <size_t N>
void Fill(char (&field)[N], char c) {
  std::memset(field, c, N);  // no NUL anywhere
}

TEST(DeviceApplicationConfigTest, BuildsTheTwentySixEntries) {
  EngineConfig config;
  // Zeroing makes untouched text fields empty and untouched numbers 0, which is what the cases for
  // fgw and dev_prov_dev_brand rely on.
  std::memset(&config, 0, sizeof(config));
  std::strcpy(config.tolm_endpoint_hostname, "host-a");
  // These three fields have no terminator, so the conversion must stop at the end of the field.
  // The expected lengths of 128, 16 and 16 would come out longer if it read on to the next NUL.
  Fill(config.stun_server_host, 's');
  Fill(config.dev_prov_dev_soft_ver, 'v');
  Fill(config.tolm_endpoint_local_host, '9');
  // Must be printed as unsigned, giving 4294967295, while the jailbreak field below is signed and
  // keeps its -1.
  config.used_host_id = 0xFFFFFFFFu;
  config.fgw_port = 443;
  config.used_provision = 0;
  config.dev_prov_dev_is_jailbreak = -1;
  config.dev_prov_dev_minimum_mtu = 65535;
  config.stun_client_off = 1;
  DeviceApplication::ConfigMap map = DeviceApplication::BuildConfigMap(config);
  EXPECT_EQ(map.size(), 26u);
  struct Case {
    const char* key;
    std::string value;
  } cases[] = {
      {"tolm_endpoint_hostname", "host-a"},
      {"used_host_id", "4294967295"},
      {"fgw", ""},
      {"fgw_port", "443"},
      {"used_provision", "0"},
      {"dev_prov_dev_is_jailbreak", "-1"},
      {"dev_prov_dev_minimum_mtu", "65535"},
      {"stun_client_off", "1"},
      {"stun_server_host", std::string(128, 's')},
      {"dev_prov_dev_soft_ver", std::string(16, 'v')},
      {"tolm_endpoint_local_host", std::string(16, '9')},
      {"dev_prov_dev_brand", ""},
  };
  // Indexing adds an empty entry for an absent key, so the size has to be checked before this
  // loop.
  for (const Case& c : cases) EXPECT_EQ(map[c.key], c.value) << c.key;
}

TEST(DeviceApplicationConfigTest, ASecondSetConfigReplacesTheWholeMap) {
  DeviceApplication* app = DeviceApplication::Configure();
  // Two keys that the engine's config does not produce. A merge would leave 28 entries after
  // SetConfig, a replacement leaves 26.
  app->SetConfigMap({{"a", "1"}, {"b", "2"}});
  EngineConfig config;
  std::memset(&config, 0, sizeof(config));
  std::strcpy(config.fgw, "gw.example");
  SetConfig(&config);
  DeviceApplication::ConfigMap map = app->GetConfigMap();
  EXPECT_EQ(map.size(), 26u);
  // Uses count because indexing the map would create the key it is asking about.
  EXPECT_EQ(map.count("a"), 0u);
  EXPECT_EQ(map["fgw"], "gw.example");
  std::strcpy(config.fgw, "other");
  SetConfig(&config);
  EXPECT_EQ(app->GetConfigMap()["fgw"], "other");
}

// Host callbacks carry no user data: what they see goes to globals.
std::mutex g_mu;
// Signalled after each append by either callback. One variable serves every predicate, hence
// notify_all.
std::condition_variable g_cv;
std::vector<EngineEventRecord> g_events;
std::vector<EngineStatusRecord> g_statuses;
// Stays -1 until OnEvent has seen the stop indication, so a missing callback cannot pass for a
// real state.
int g_state_seen_at_17 = -1;
bool g_restart_from_17 = false;
int g_restart_result = -1;

void OnEvent(EngineEventRecord record) {
  if (record.code == oxa::DeviceStopedIndication) {
    // Stored before the record is appended under g_mu. A test that has found the event while
    // holding the lock can therefore read this value and g_restart_result without a race.
    g_state_seen_at_17 = DeviceApplication::GetInstance()->state();
    // Runs before g_mu is taken, so callbacks that arrive while StartEngine is working can still
    // get the lock.
    if (g_restart_from_17) g_restart_result = StartEngine();
  }
  std::lock_guard<std::mutex> lock(g_mu);
  g_events.push_back(record);
  g_cv.notify_all();
}
void OnStatus(EngineStatusRecord record) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_statuses.push_back(record);
  g_cv.notify_all();
}

template <typename P>
bool WaitUntil(P pred) {
  // The predicate runs with g_mu held, which is why CountEvents and HasStatus take no lock
  // themselves; locking it again inside a predicate would deadlock. After ten seconds the result
  // is the predicate's last value.
  std::unique_lock<std::mutex> lock(g_mu);
  return g_cv.wait_for(lock, std::chrono::seconds(10), pred);
}
size_t CountEvents(int32_t code) {
  size_t n = 0;
  for (const auto& e : g_events) n += e.code == code;
  return n;
}
// Looks for one exact triple at or after index from. The offset lets a test ignore matching
// statuses left by an earlier run of the engine.
bool HasStatus(uint32_t p, uint32_t l, uint32_t s, size_t from = 0) {
  for (size_t i = from; i < g_statuses.size(); ++i)
    if (g_statuses[i].provision_status == p && g_statuses[i].launch_status == l &&
        g_statuses[i].launch_sub_status == s)
      return true;
  return false;
}

// The real application with a scripted network engine: Configure and the
// module threads, without InitEngine's logging and watcher set-up.
class DeviceApplicationTest : public ::testing::Test {
 protected:
  // The scripted engine goes in first, before the application is configured and its threads run,
  // so that a later StartEngine meets it.
  void SetUp() override {
    oxa_test::InstallScriptedEngine();
    app_ = DeviceApplication::Configure();
    oxa::StartModuleThreads();
    app_->SetLocalAddress(3, "10.9.8.7");
    EngineConfig config;
    std::memset(&config, 0, sizeof(config));
    std::strcpy(config.tolm_endpoint_local_host, "192.0.2.1");
    // An empty root or host name opens no database: the start would fail.
    std::strcpy(config.tolm_endpoint_database_root, ".");
    std::strcpy(config.tolm_endpoint_hostname, "app-test");
    SetConfig(&config);
  }
  void StartAndWaitForActivation() {
    // Either 2 or 0 counts as an accepted start; a call on an engine already started gives 3.
    int32_t result = StartEngine();
    EXPECT_TRUE(result == 2 || result == 0) << result;
    // Needs OnEvent and OnStatus registered beforehand, or the wait runs out. A failed ASSERT here
    // leaves this helper but not the test that called it.
    ASSERT_TRUE(WaitUntil([] { return HasStatus(1, 3, 1) && CountEvents(1) > 0; }));
  }
  // Code 20 through the endpoint: the network engine's indication kind
  // 7, 8 or 9 becomes indication type 1, 2 or 3.
  void SendIndication(int32_t kind, const std::string& text) {
    // Needs an endpoint, so StartEngine must have run. The event is handed straight to the
    // endpoint, bypassing the scripted engine.
    app_->endpoint()->HandleOXAEvent(std::make_shared<oxa::OXAEventStatusIndication>(kind, text));
  }

  oxa_test::LogCapture capture_;
  DeviceApplication* app_ = nullptr;
};

// Python's json module reads |text|; returns "<type> <details as hex>".
std::string PythonReads(const std::string& text) {
  { std::ofstream("indication.json") << text; }
  // The file is closed by the end of the block above, so Python sees the full text. The script
  // insists on exactly two keys and prints the details as hex, which keeps quotes, tabs and
  // non-ASCII bytes intact through the pipe. Invalid JSON yields no standard output and so an
  // empty result.
  FILE* pipe = popen(
      "python3 -c 'import json; d = json.load(open(\"indication.json\", encoding=\"utf-8\")); "
      "assert sorted(d) == [\"details\", \"type\"]; print(d[\"type\"], d[\"details\"].encode().hex())'",
      "r");
  std::string out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: 0xc3 gives indexes 12 and 3, hence "c3", whereas a negative char
  // would index before the table.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST_F(DeviceApplicationTest, CallbackDispatch) {
  AddStatusCallback(OnStatus);
  int32_t result = StartEngine();
  EXPECT_TRUE(result == 2 || result == 0) << result;
  ASSERT_TRUE(WaitUntil([] { return HasStatus(1, 3, 1); }));
  // The endpoint got the watcher's address, not the host's.
  EXPECT_EQ(app_->endpoint()->GetTolmEndpointConfig()->GetString("tolm_endpoint_local_host", false, ""),
            "10.9.8.7");
  EXPECT_EQ(StartEngine(), 3);
  // A status after the NotProvisionedIndication proves that one was
  // delivered: with no event callback registered, nothing was kept of it.
  SendIndication(1, "HostProhibited");
  ASSERT_TRUE(WaitUntil([] { return HasStatus(3, 8, 0); }));
  EXPECT_TRUE(g_events.empty());

  // Registering the same function twice makes two registrations, so each later event is delivered
  // twice.
  AddEventCallback(OnEvent);
  AddEventCallback(OnEvent);
  AddStatusCallback(OnStatus);
  const std::string details = "say \"hi\" \\ back\tslash \xc3\xa9t\xc3\xa9";
  SendIndication(8, details);
  SendIndication(7, "up");
  SendIndication(9, "1.2.3.4");
  ASSERT_TRUE(WaitUntil([] { return g_events.size() == 6; }));
  {
    std::lock_guard<std::mutex> lock(g_mu);
    for (const auto& e : g_events) EXPECT_EQ(e.code, 20);  // code 4 never comes here
    EXPECT_GE(g_statuses.size(), 3u);
    EXPECT_EQ(PythonReads(g_events[0].text), "2 " + Hex(details));
    EXPECT_STREQ(g_events[1].text, g_events[0].text);
    EXPECT_STREQ(g_events[2].text, "");
    EXPECT_STREQ(g_events[4].text, "");
  }
  // One remove leaves one registration; a long text is cut to a whole JSON
  // object.
  RemoveEventCallback(OnEvent);
  // The details alone are 603 bytes, above the 511 allowed for the whole text, and end in a
  // three-byte character. With one registration left, the count goes from 6 to 7.
  SendIndication(8, std::string(600, 'x') + "\xe2\x82\xac");
  ASSERT_TRUE(WaitUntil([] { return g_events.size() == 7; }));
  std::lock_guard<std::mutex> lock(g_mu);
  const std::string cut = g_events[6].text;
  EXPECT_LE(cut.size(), 511u);
  // Parsing proves that the cut kept the closing quote and brace, and did not simply chop the
  // finished text.
  std::string read = PythonReads(cut);
  ASSERT_EQ(read.substr(0, 2), "2 ");
  EXPECT_EQ(Hex(std::string(600, 'x')).find(read.substr(2)), 0u);  // a prefix of the details
  for (const auto& e : g_events) EXPECT_NE(e.code, 4);
}

TEST_F(DeviceApplicationTest, StopMarksTheEngineStoppedBeforeCallbacksAndARestartFromThereWorks) {
  EXPECT_FALSE(StopEngine());  // no endpoint yet
  AddEventCallback(OnEvent);
  AddStatusCallback(OnStatus);
  StartAndWaitForActivation();
  // Set before StopEngine, because the callback that reads it may run as soon as the stop begins.
  g_restart_from_17 = true;
  EXPECT_TRUE(StopEngine());
  ASSERT_TRUE(WaitUntil([] { return CountEvents(17) == 1; }));
  EXPECT_EQ(g_state_seen_at_17, oxa::kEngineStopped);
  EXPECT_TRUE(g_restart_result == 2 || g_restart_result == 0) << g_restart_result;
  // The restart built a new endpoint that runs up to the activation again.
  size_t from = 0;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Finds the last status with launch status 10. The (1, 3, 1) of the first run lies before it,
    // so searching from there can match just the restarted engine.
    for (size_t i = 0; i < g_statuses.size(); ++i)
      if (g_statuses[i].launch_status == 10) from = i;
  }
  ASSERT_TRUE(WaitUntil([&] { return HasStatus(1, 3, 1, from) && CountEvents(1) == 2; }));
  EXPECT_EQ(app_->state(), oxa::kEngineStarted);
}

TEST(DeviceApplicationBeforeStartTest, RequestsWithoutAnEndpoint) {
  oxa_test::LogCapture capture;
  DeviceApplication* app = DeviceApplication::Configure();
  EXPECT_EQ(DeviceApplication::Configure(), app);
  EXPECT_FALSE(StopEngine());
  // The same all-ones value stands for "no host id" here and for a refused SendEvent below,
  // whether the event is real or null.
  EXPECT_EQ(GetHostId(), 0xFFFFFFFFu);
  EXPECT_EQ(app->SendEvent(std::make_shared<oxa::TolmEventDeviceProvisionReq>()), 0xFFFFFFFFu);
  EXPECT_EQ(app->SendEvent(nullptr), 0xFFFFFFFFu);
  // StartVpn returns 0 even without an endpoint, so the log line is what shows that the request
  // went nowhere.
  EXPECT_EQ(StartVpn(), 0);
  EXPECT_EQ(capture.Count("StartVpn: no device endpoint"), 1);
  EXPECT_EQ(app->state(), oxa::kEngineCreated);
}

}  // namespace

// The engine's progress lines share stdout with the host's own lines: each
// must come out whole, never cut between its text and its newline.
TEST(DeviceApplicationProgressTest, LinesStayWholeBesideTheHostsOwn) {
  // Output still buffered from before would otherwise end up in the temporary file and be counted
  // as a mixed line.
  std::fflush(stdout);
  char path[] = "/tmp/oxa_progress_XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(file, STDOUT_FILENO), 0);
  constexpr int kLines = 50000;
  std::thread engine([] {
    for (int i = 0; i < kLines; ++i) oxa::WriteProgress("engine progress %d", i);
  });
  // With stdout on a file, stdio writes these lines in blocks whose ends can fall inside a line.
  // Engine text that went around that buffer could land in such a gap.
  for (int i = 0; i < kLines; ++i) std::printf("host line %d\n", i);
  engine.join();
  // Must precede the dup2 that restores stdout, or the last buffered lines would miss the file and
  // the counts fall short.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(file);
  std::ifstream in(path);
  int engine_lines = 0, host_lines = 0;
  for (std::string line; std::getline(in, line);) {
    const bool is_engine = line.rfind("engine progress ", 0) == 0 &&
                           line.find_first_not_of("0123456789", 16) == std::string::npos;
    const bool is_host = line.rfind("host line ", 0) == 0 &&
                         line.find_first_not_of("0123456789", 10) == std::string::npos;
    EXPECT_TRUE(is_engine || is_host) << "a mixed line: " << line;
    engine_lines += is_engine;
    host_lines += is_host;
  }
  std::remove(path);
  // The shape check above cannot notice a line that is missing altogether; the counts do.
  EXPECT_EQ(engine_lines, kLines);
  EXPECT_EQ(host_lines, kLines);
}
