// The flow table at host level: the C exports with callbacks that record
// status records and event codes, as a host sees them.
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "device/flows/flow_table.h"
#include "engine/app/device_application.h"
#include "oxa/engine.h"

namespace oxa_test {
namespace {

// Host callbacks carry no user data: they reach the recorder through this.
FlowRecorder* g_recorder = nullptr;

// Uses g_recorder without a null check, so the driver sets it before registering this callback.
void OnStatus(EngineStatusRecord record) {
  g_recorder->Add("S(" + std::to_string(record.provision_status) + "," +
                  std::to_string(record.launch_status) + "," +
                  std::to_string(record.launch_sub_status) + ")");
}
// Records the code alone, so code 17 gives "E17", without the bracketed details that some
// endpoint-level items carry.
void OnEvent(EngineEventRecord record) { g_recorder->Add("E" + std::to_string(record.code)); }

// N is deduced from the array, so each field is checked against its own size. The field must be
// zeroed beforehand, as no terminator is written here.
template <size_t N>
bool CopyField(char (&field)[N], const std::string& value) {
  // A value of exactly N characters is refused too, which keeps one zero byte at the end: a field
  // of 16 takes at most 15 characters.
  if (value.size() >= N) return false;
  std::memcpy(field, value.data(), value.size());
  return true;
}

// The host record of |config|; every item must have a field in it.
EngineConfig HostRecord(const std::map<std::string, std::string>& config) {
  EngineConfig record;
  // Gives items missing from the map the value zero and supplies the terminators that CopyField
  // relies on.
  std::memset(&record, 0, sizeof(record));
  for (const auto& [key, value] : config) {
    bool ok = true;
    if (key == "tolm_endpoint_hostname") {
      ok = CopyField(record.tolm_endpoint_hostname, value);
    } else if (key == "tolm_endpoint_database_root") {
      ok = CopyField(record.tolm_endpoint_database_root, value);
    } else if (key == "fgw") {
      ok = CopyField(record.fgw, value);
    } else if (key == "stun_server_host") {
      ok = CopyField(record.stun_server_host, value);
    } else if (key == "used_host_id") {
      // Text such as "4660" becomes the number 4660; text that does not begin with a number throws
      // instead of clearing ok.
      record.used_host_id = static_cast<uint32_t>(std::stoul(value));
    } else if (key == "dev_prov_provision_url") {
      ok = CopyField(record.dev_prov_provision_url, value);
    } else if (key == "fgw_port") {
      record.fgw_port = static_cast<uint16_t>(std::stoul(value));
    } else if (key == "used_provision") {
      record.used_provision = std::stoi(value);
    } else if (key == "stun_client_off") {
      record.stun_client_off = static_cast<uint32_t>(std::stoul(value));
    } else {
      // An unknown key would otherwise be dropped silently and the row would run with a different
      // configuration than it asked for.
      ok = false;
    }
    // Does not end the loop, so one run reports every item that does not fit. An ASSERT could not
    // be used in a function that returns a value.
    EXPECT_TRUE(ok) << key << " has no place in the host record";
  }
  return record;
}

// Lives for the rest of the process: the engine's threads outlive the test.
class HostFlowDriver : public FlowDriver {
 public:
  explicit HostFlowDriver(const std::map<std::string, std::string>& config) : FlowDriver(config) {
    // Must precede the registrations below, since a callback may come from an engine thread as
    // soon as it is registered.
    g_recorder = &recorder_;
    InitEngine();
    LogTap::Install();
    AddStatusCallback(&OnStatus);
    AddEventCallback(&OnEvent);
  }

  bool host_level() const override { return true; }
  void Start() override {
    const EngineConfig record = HostRecord(config_);
    ::SetConfig(&record);
    const int32_t result = StartEngine();
    // Both 0 and 2 count as a successful start; any other result is printed with the failure.
    EXPECT_TRUE(result == 2 || result == 0) << result;
  }
  // Fails the row if it is ever selected here, rather than letting an unsupported step pass as
  // done.
  void StartAgain() override { ADD_FAILURE() << "no export starts the same endpoint again"; }
  // A true result does not mean the stop is complete: the final status and event 17 arrive through
  // the callbacks.
  void Stop() override { EXPECT_TRUE(StopEngine()); }
  void Provision(const std::string& username, const std::string& pin) override {
    // Lengths are passed explicitly, so a PIN of "2580" goes with length 4.
    EnterProvisionInfo(username.data(), static_cast<int32_t>(username.size()), pin.data(),
                       static_cast<int32_t>(pin.size()));
  }
  // The leading :: in the body is needed, because inside the class the plain name finds this
  // method and hides the export.
  void SetPassword(const std::string& key) override {
    ::SetPassword(key.data(), static_cast<int32_t>(key.size()));
  }
  void VerifyPassword(const std::string& key) override {
    ::VerifyPassword(key.data(), static_cast<int32_t>(key.size()));
  }
  void Delegate(const std::string&) override { ADD_FAILURE() << "no export sends a delegation"; }
  // Goes round the C exports to the endpoint held by the application singleton, on the calling
  // thread.
  void InjectToEndpoint(const oxa::OXAEventPtr& event) override {
    oxa::DeviceApplication::GetInstance()->endpoint()->HandleOXAEvent(event);
  }
};

class HostFlowTable : public FlowTableTest {
 protected:
  void SetUp() override {
    FlowTableTest::SetUp();
    // Leaves driver_ null, which is harmless because googletest then skips the row body.
    if (IsSkipped() || HasFatalFailure()) return;
    capture_ = std::make_unique<StdoutCapture>();
    // Like the driver, kept to the end of the process: the engine's
    // endpoint outlives the test.
    EapPeerDouble* peer = new EapPeerDouble(kEapHostId);
    driver_ = new HostFlowDriver(config_);
    driver_->set_peer(peer);
  }
  // Ends only the capture; the driver, its peer and the engine stay alive.
  void TearDown() override { capture_.reset(); }

  std::unique_ptr<StdoutCapture> capture_;
  HostFlowDriver* driver_ = nullptr;  // never deleted, see above
};

TEST_P(HostFlowTable, Row) { RunFlowRow(GetParam(), driver_); }

#ifdef OXA_FLOW_TABLE_HTTPS
constexpr bool kHttpsRows = true;
#else
constexpr bool kHttpsRows = false;
#endif

// Passing true selects rows for the host level, in line with host_level() of the driver.
INSTANTIATE_TEST_SUITE_P(Flows, HostFlowTable, ::testing::ValuesIn(SelectFlowRows(true, kHttpsRows)),
                         [](const ::testing::TestParamInfo<FlowRow>& info) {
                           return FlowRowName(info.param);
                         });

}  // namespace
}  // namespace oxa_test
