// A whole endpoint with the scripted network engine, the EAP service peer and
// the real databases, for tests that read what the flows stored from
// outside: the plain sqlite3 tool for bootstrap files, the sqlcipher tool
// for the encrypted databases, base64 -d for the stored keys.
#ifndef TESTS_DEVICE_FLOWS_STORED_RESULTS_FIXTURE_H_
#define TESTS_DEVICE_FLOWS_STORED_RESULTS_FIXTURE_H_

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/db/db_test_util.h"
#include "device/endpoint_test_util.h"
#include "device/flows/eap_peer_double.h"
#include "device/flows/scripted_engine.h"
#include "device/tolm_device_endpoint_imp.h"
#include "device/tolm_event.h"
#include "engine/module_thread_manager.h"
#include "engine/oxa_event.h"
#include "engine/registered_parameters.h"

namespace oxa_test {

class StoredResultsTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kEapHost = 2;  // the first layer-two target
  // The layer-two key of the EAP answer; every other request succeeds.
  static constexpr char kLayerTwoKey[] = "L2-KEY-FROM-EAP";
  static constexpr char kUser[] = "dana@example.org";
  static constexpr char kPin[] = "2468-0135";

  void SetUp() override {
    oxa::StartModuleThreads();
    auto script = std::make_shared<EngineScript>();
    script->set_eap_key(kLayerTwoKey);
    engines_ = std::make_unique<ScriptedEngineInstaller>(script);
    oxa::param::test_param_provision_otap_mock_ret().set_value(0);
    const auto config = ScriptedDeviceConfig();
    config_ = oxa::TolmDeviceEndpointImp::ConfigMap(config.begin(), config.end());
  }
  void TearDown() override {
    if (endpoint_) Stop();
    peer_.reset();
    engines_.reset();
  }

  // The EAP service; before the first Start.
  void UsePeer() { peer_ = std::make_unique<EapPeerDouble>(kEapHost); }

  // A new endpoint, started; returns the index its records start at.
  size_t Start() {
    const size_t from = app_.size();
    endpoint_ = oxa::TolmDeviceEndpointImp::CreateDeviceEndpoint(&app_, config_);
    endpoint_->Initialize();
    endpoint_->Start();
    return from;
  }
  void Stop() {
    const size_t before = app_.size();
    endpoint_->Stop(0);
    EXPECT_TRUE(WaitType(before, oxa::DeviceStopedIndication));
    endpoint_.reset();
  }
  // Every wait has a deadline of kDeadline: several databases are opened
  // and keyed on the way, which takes seconds on a loaded machine.
  static constexpr std::chrono::milliseconds kDeadline{60000};
  bool WaitStatus(size_t from, int32_t p, int32_t l, int32_t s) {
    return WaitFor(from, [&](const Received& r) {
      return r.type == oxa::DeviceStatusIndicationType && r.status == oxa::TolmDeviceStatus{p, l, s};
    });
  }
  bool WaitType(size_t from, int32_t type) {
    return WaitFor(from, [&](const Received& r) { return r.type == type; });
  }
  bool WaitFor(size_t from, const std::function<bool(const Received&)>& pred) {
    // The recorder waits 10 s at a time.
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    do {
      if (app_.WaitFor(from, pred) >= 0) return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  std::optional<PolicyConfirmation> WaitConfirmation(size_t index) {
    return peer_->WaitConfirmation(index, kDeadline);
  }

  // A whole activation of |host_id| up to Running: |content| as the
  // downloaded set (set id, version), |password| as the user's key. Ends
  // stopped. Fatal failures end the calling test (ASSERT_NO_FATAL_FAILURE).
  void Activate(uint32_t host_id, const std::string& password, int32_t set_id, int64_t version,
                const std::string& content) {
    const size_t from = Start();
    ASSERT_TRUE(WaitType(from, oxa::NotProvisionedIndication));
    const size_t confirmed = peer_->confirmations().size();
    auto request = std::make_shared<oxa::TolmEventDeviceProvisionReq>();
    request->username = kUser;
    request->pinCode = kPin;
    oxa::SendTolmEvent(endpoint_.get(), request);
    auto first = WaitConfirmation(confirmed);
    ASSERT_TRUE(first) << "no layer two, no policy socket";
    EXPECT_EQ(first->host_id, host_id);
    ASSERT_TRUE(peer_->SendPolicySet(host_id, set_id, version, content));
    ASSERT_TRUE(WaitType(from, oxa::SetUserCredentialReq));
    auto credential = std::make_shared<oxa::TolmEventSetUserCredentialResp>();
    credential->userKey = password;
    oxa::SendTolmEvent(endpoint_.get(), credential);
    ASSERT_TRUE(WaitStatus(from, 2, 7, 0));
    // Confirmed once saved under the final key.
    auto saved = WaitConfirmation(confirmed + 1);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->set_id, set_id);
    EXPECT_EQ(saved->version, version);
    Stop();
  }

  // A resume with |password| up to Running; the confirmation the EAP
  // service got first (the stored set). Ends running.
  std::optional<PolicyConfirmation> Resume(const std::string& password) {
    const size_t confirmed = peer_->confirmations().size();
    const size_t from = Start();
    EXPECT_TRUE(WaitType(from, oxa::ProvisionedIndication));
    auto request = std::make_shared<oxa::TolmEventDeviceResumeReq>();
    request->userKey = password;
    oxa::SendTolmEvent(endpoint_.get(), request);
    EXPECT_TRUE(WaitStatus(from, 2, 7, 0));
    return WaitConfirmation(confirmed);
  }

  oxa::TolmDeviceEndpointImp::ConfigMap config_;
  std::unique_ptr<ScriptedEngineInstaller> engines_;
  RecordingApplication app_;
  // Outlives the endpoint: its poller serves the endpoint's synchroniser.
  std::unique_ptr<EapPeerDouble> peer_;
  std::shared_ptr<oxa::TolmDeviceEndpointImp> endpoint_;
};

// The rows a tool printed ("a|b" each), failing the test on a tool error.
inline std::vector<std::string> ToolRows(const oxa::db_test::ToolResult& result) {
  EXPECT_EQ(result.exit_code, 0) << result.output;
  std::vector<std::string> rows;
  std::istringstream in(result.output);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) rows.push_back(line);
  return rows;
}

// "name|value" rows as a map.
inline std::map<std::string, std::string> Pairs(const std::vector<std::string>& rows) {
  std::map<std::string, std::string> out;
  for (const std::string& row : rows) {
    const size_t bar = row.find('|');
    if (bar != std::string::npos) out[row.substr(0, bar)] = row.substr(bar + 1);
  }
  return out;
}

// The sqlcipher tool's rows for |sql| with PRAGMA key = |key|.
inline std::vector<std::string> SqlcipherRows(const std::string& file, const std::string& key,
                                              const std::string& sql) {
  return ToolRows(oxa::db_test::RunSqlcipher(file, key, sql));
}

// The plain sqlite3 tool's view of a bootstrap file's attributes.
inline std::map<std::string, std::string> Bootstrap(const std::string& file) {
  return Pairs(ToolRows(oxa::db_test::RunTool(
      "sqlite3", file, "SELECT attr_name, attr_value FROM host_bootstrap;\n")));
}

// base64 -d of |text|.
inline std::string Base64Decode(const std::string& text) {
  oxa::db_test::WriteFile("base64_input.txt", text);
  FILE* pipe = popen("base64 -d base64_input.txt", "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << "not base64: " << text.size() << " characters";
  return out;
}

}  // namespace oxa_test

#endif  // TESTS_DEVICE_FLOWS_STORED_RESULTS_FIXTURE_H_
