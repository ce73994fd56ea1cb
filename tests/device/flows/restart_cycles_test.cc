// Start/stop cycles through the C exports, as a host drives them, with a
// scripted network engine and the real endpoint, provisioning and
// databases. Each cycle runs a flow up to a different point before the
// stop: waiting for the PIN, a refused activation, an activation held at
// layer one, a resume to Running, a wrong password, a resume held at layer
// two. One restart is made from inside the host's code-17 callback. Across
// all of them a stopped endpoint's thread must be gone once the next one
// runs.
#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/flows/scripted_engine.h"
#include "device/policy/fake_tolm_datagram.h"
#include "device/provision/device_provision_db.h"
#include "device/provision/device_storage.h"
#include "device/tolm_device_endpoint_imp.h"
#include "engine/oxa_event.h"
#include "engine/registered_parameters.h"
#include "engine/tolm_endpoint_config.h"
#include "oxa/engine.h"

namespace oxa {
namespace {

using namespace std::chrono_literals;
using oxa_test::Answer;
using oxa_test::EngineScript;

// Each start opens and keys databases: seconds on a loaded machine.
constexpr auto kDeadline = 60s;

// The script the next engine is built with; each engine keeps the one it
// got, so preparing a start does not change the engine still running.
std::shared_ptr<EngineScript> NextScript(std::shared_ptr<EngineScript> replacement = nullptr) {
  static auto* mu = new std::mutex;
  static auto* script = new std::shared_ptr<EngineScript>(std::make_shared<EngineScript>());
  std::lock_guard<std::mutex> lock(*mu);
  if (replacement) *script = std::move(replacement);
  return *script;
}

// The policy synchroniser of a resumed device gets a fake datagram layer;
// left installed, as the engine's threads run until exit.
oxa_test::FakeTolmDatagram& Datagrams() {
  static auto* datagrams = new oxa_test::FakeTolmDatagram;
  return *datagrams;
}

// What the host callbacks saw; callbacks carry no user data.
struct HostRecord {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<EngineStatusRecord> statuses;
  std::vector<int32_t> events;
  bool restart_at_17 = false;
  int32_t restart_result = -1;
  int restarts_from_callback = 0;
};
HostRecord& Host() {
  static auto* record = new HostRecord;  // callbacks may run until exit
  return *record;
}

void OnStatus(EngineStatusRecord record) {
  std::lock_guard<std::mutex> lock(Host().mu);
  Host().statuses.push_back(record);
  Host().cv.notify_all();
}

void OnEvent(EngineEventRecord record) {
  bool restart = false;
  if (record.code == DeviceStopedIndication) {
    std::lock_guard<std::mutex> lock(Host().mu);
    restart = std::exchange(Host().restart_at_17, false);
  }
  // A host that starts again as soon as it hears of the stop.
  const int32_t result = restart ? StartEngine() : -1;
  std::lock_guard<std::mutex> lock(Host().mu);
  if (restart) {
    Host().restart_result = result;
    ++Host().restarts_from_callback;
  }
  Host().events.push_back(record.code);
  Host().cv.notify_all();
}

struct Mark {
  size_t statuses;
  size_t events;
};
Mark Now() {
  std::lock_guard<std::mutex> lock(Host().mu);
  return {Host().statuses.size(), Host().events.size()};
}

// Waits for the status at or after |from|.
bool WaitStatus(const Mark& from, uint32_t p, uint32_t l, uint32_t s) {
  std::unique_lock<std::mutex> lock(Host().mu);
  return Host().cv.wait_for(lock, kDeadline, [&] {
    for (size_t i = from.statuses; i < Host().statuses.size(); ++i) {
      const EngineStatusRecord& r = Host().statuses[i];
      if (r.provision_status == p && r.launch_status == l && r.launch_sub_status == s) return true;
    }
    return false;
  });
}

bool WaitEvent(const Mark& from, int32_t code) {
  std::unique_lock<std::mutex> lock(Host().mu);
  return Host().cv.wait_for(lock, kDeadline, [&] {
    for (size_t i = from.events; i < Host().events.size(); ++i)
      if (Host().events[i] == code) return true;
    return false;
  });
}

// True when the task has begun to exit (PF_EXITING in its stat flags): a
// joined thread stays listed in /proc/self/task for a while after
// pthread_join returned.
bool Exiting(const std::string& task) {
  std::ifstream in("/proc/self/task/" + task + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;  // already gone
  const size_t paren = line.rfind(')');
  unsigned long flags = 0;
  if (paren == std::string::npos ||
      std::sscanf(line.c_str() + paren + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) != 1)
    return true;
  return (flags & 0x4ul) != 0;
}

// Live threads whose OS name is |name|; all live ones but the start
// threads ("DoStart", which end on their own) for an empty name.
int CountThreads(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string comm;
    if (!std::getline(in, comm) || Exiting(entry->d_name)) continue;
    if (name.empty() ? comm != "DoStart" : comm == name) ++count;
  }
  closedir(dir);
  return count;
}

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

constexpr uint32_t kHostId = 4660;

EngineConfig HostConfig(const std::string& hostname) {
  EngineConfig config;
  std::memset(&config, 0, sizeof(config));
  Put(config.tolm_endpoint_hostname, hostname);
  Put(config.tolm_endpoint_database_root, ".");
  config.used_host_id = kHostId;
  config.used_provision = 0;  // the sample answer
  config.stun_client_off = 1;
  return config;
}

// "dev" as a completed activation leaves it: bootstrap "Actived" with host
// id and UUID, the main database under password + UUID.
void StoreProvisionedDevice() {
  auto config = std::make_shared<TolmEndpointConfig>();
  config->AddConfigItemsFromStringMap(
      {{"tolm_endpoint_hostname", "dev"}, {"tolm_endpoint_database_root", "."}});
  DeviceStorage storage(config);
  ASSERT_TRUE(storage.OpenDatabaseAndSubProcessDBs("first-key"));
  HostInfo info;
  info.host_id = kHostId;
  info.gateway_addr = "127.0.0.1";
  info.l1_crypt_key = "L1KEY";
  info.l2_crypt_key = "L2KEY";
  info.L2_target_host_list.push_back({"", 2});
  ASSERT_TRUE(storage.StoreDataToDBList(info, "passUUID-1"));
  ASSERT_TRUE(storage.GetDeviceProvisionDB()->SaveUuid("UUID-1"));
  ASSERT_TRUE(storage.SaveProvisionStatusToDB(kHostId, 2));
}

// One kind of cycle: the device it starts, the engine's script, and the
// flow it runs after the first status before the stop.
struct Kind {
  const char* name;
  const char* hostname;
  std::map<int32_t, Answer> script;
  int32_t otap_result;
  void (*flow)(const Mark&);
};

void AwaitPin(const Mark& from) {
  EXPECT_TRUE(WaitStatus(from, 1, 3, 1));
  EXPECT_TRUE(WaitEvent(from, NotProvisionedIndication));
}
void Activate(const Mark& from) {
  AwaitPin(from);
  EnterProvisionInfo("dana", 4, "2580", 4);
  EXPECT_TRUE(WaitStatus(from, 1, 3, 2));
}
void ActivationRefused(const Mark& from) {
  Activate(from);
  EXPECT_TRUE(WaitStatus(from, 1, 4, 9));
  EXPECT_TRUE(WaitEvent(from, DeviceProvisionResp));
}
void ActivationHeldAtLayerOne(const Mark& from) {
  Activate(from);
  EXPECT_TRUE(WaitStatus(from, 1, 3, 3));
}
void Resume(const Mark& from, const char* password) {
  EXPECT_TRUE(WaitStatus(from, 2, 5, 1));
  EXPECT_TRUE(WaitEvent(from, ProvisionedIndication));
  VerifyPassword(password, static_cast<int32_t>(std::strlen(password)));
  EXPECT_TRUE(WaitStatus(from, 2, 5, 2));
}
void ResumeToRunning(const Mark& from) {
  Resume(from, "pass");
  EXPECT_TRUE(WaitStatus(from, 2, 7, 0));
  EXPECT_TRUE(WaitEvent(from, DeviceResumeResp));
  EXPECT_EQ(GetHostId(), kHostId);
  // Running syncs the policy: one first confirmation per such cycle, and
  // no other cycle sends any.
  static size_t running = 0;
  ++running;
  EXPECT_EQ(Datagrams().WaitSent(running, kDeadline).size(), running);
}
void WrongPassword(const Mark& from) {
  Resume(from, "nope");
  EXPECT_TRUE(WaitStatus(from, 2, 6, 13));
  EXPECT_TRUE(WaitEvent(from, DeviceResumeResp));
}
void ResumeHeldAtLayerTwo(const Mark& from) {
  Resume(from, "pass");
  EXPECT_TRUE(WaitStatus(from, 2, 5, 4));
}

const Kind kKinds[] = {
    {"waiting for the PIN", "fresh", {}, 0, AwaitPin},
    {"OTAP refused", "fresh", {}, 3, ActivationRefused},
    {"activation held at layer one", "fresh", {{LayerOneActiveConnectReq, Answer::Silent()}}, 0,
     ActivationHeldAtLayerOne},
    {"resumed to Running", "dev", {}, 0, ResumeToRunning},
    {"wrong password", "dev", {}, 0, WrongPassword},
    {"resume held at layer two", "dev", {{LayerTwoResumeConnectReq, Answer::Silent()}}, 0,
     ResumeHeldAtLayerTwo},
};

// Sets up what the next start builds: its configuration and engine script.
void PrepareStart(const Kind& kind) {
  const EngineConfig config = HostConfig(kind.hostname);
  SetConfig(&config);
  NextScript(std::make_shared<EngineScript>(kind.script));
  param::test_param_provision_otap_mock_ret().set_value(kind.otap_result);
}

TEST(RestartCyclesTest, TwentyCyclesLeaveOneEndpointThread) {
  Datagrams();
  // Left installed, as the engine's threads run until exit.
  static auto* installer = new oxa_test::ScriptedEngineInstaller([] { return NextScript(); });
  (void)installer;
  StoreProvisionedDevice();
  InitEngine();
  AddStatusCallback(OnStatus);
  AddEventCallback(OnEvent);

  constexpr int kCycles = 20;
  constexpr int kRestartFromCallback = 9;  // the stop of this cycle restarts
  int threads_at_first_status = -1;
  bool started_by_callback = false;
  Mark last_stop{};
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const Kind& kind = kKinds[cycle % std::size(kKinds)];
    SCOPED_TRACE(std::to_string(cycle) + ": " + kind.name);
    Mark from = last_stop;
    if (started_by_callback) {
      // That start ran while the stop was reported: its records follow the
      // stop's, so they count from the stop on.
      std::lock_guard<std::mutex> lock(Host().mu);
      EXPECT_TRUE(Host().restart_result == 0 || Host().restart_result == 2)
          << Host().restart_result;
    } else {
      PrepareStart(kind);
      from = Now();
      const int32_t result = StartEngine();
      EXPECT_TRUE(result == 0 || result == 2) << result;
    }
    started_by_callback = false;
    kind.flow(from);
    // One endpoint thread runs: the stopped one was joined by this start.
    EXPECT_EQ(CountThreads("TolmDeviceEndpo"), 1);
    const int threads = CountThreads("");
    if (cycle == 1) threads_at_first_status = threads;
    if (cycle > 1) {
      EXPECT_EQ(threads, threads_at_first_status);
    }

    if (cycle == kRestartFromCallback) {
      PrepareStart(kKinds[(cycle + 1) % std::size(kKinds)]);
      std::lock_guard<std::mutex> lock(Host().mu);
      Host().restart_at_17 = true;
      started_by_callback = true;
    }
    last_stop = Now();
    ASSERT_TRUE(StopEngine());
    ASSERT_TRUE(WaitStatus(last_stop, 0, 10, 2));
    ASSERT_TRUE(WaitEvent(last_stop, DeviceStopedIndication));
    // The stopped endpoint's policy socket is closed (the start made from
    // the callback is a wrong-password cycle, which opens none).
    EXPECT_TRUE(Datagrams().WaitNoOpenSockets(kDeadline));
    if (!started_by_callback) {
      EXPECT_EQ(GetHostId(), 0xFFFFFFFFu);
    }
  }
  {
    std::lock_guard<std::mutex> lock(Host().mu);
    EXPECT_EQ(Host().restarts_from_callback, 1);
    int stops = 0;
    for (int32_t code : Host().events) stops += code == DeviceStopedIndication;
    EXPECT_EQ(stops, kCycles);
  }
  // Stopped: at most the last endpoint's thread is left, released by the
  // next start.
  EXPECT_LE(CountThreads("TolmDeviceEndpo"), 1);
}

}  // namespace
}  // namespace oxa
