// The provisioning request over real HTTPS, against the OTAP test server on
// 127.0.0.1. Runs under tests/netns_wrapper.sh: loopback only, and the
// wrapper's test CA is the one CA that libcurl trusts.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "device/oxa_event_recorder.h"
#include "device/provision/device_provision_handler.h"
#include "device/provision/otap_server_process.h"
#include "device/provision/provision_messages.h"
#include "engine/oxa_event.h"
#include "engine/registered_parameters.h"
#include "engine/tolm_endpoint_config.h"

namespace oxa {
namespace {

using oxa_test::OtapServerOptions;
using oxa_test::OtapServerProcess;
using Clock = std::chrono::steady_clock;

// Keeps the 258 answers that the handler sends its owner.
class AnswerRecorder : public oxa_test::OXAEventRecorder {
 public:
  AnswerRecorder() : OXAEventRecorder("otap_owner") {}
  // The next answer, one per request.
  std::shared_ptr<OXAEventOtapAuthenticateResp> Wait(std::chrono::seconds deadline) {
    const OXAEventPtr event = WaitFor(taken_, deadline);
    if (event == nullptr) return nullptr;
    ++taken_;
    EXPECT_EQ(count(), taken_);
    EXPECT_EQ(event->GetEventType(), OtapAuthenticateResp);
    return std::static_pointer_cast<OXAEventOtapAuthenticateResp>(event);
  }

 private:
  size_t taken_ = 0;
};

const TolmEndpointConfig::StringMap kDevice = {
    {"dev_prov_dev_serial", "SN-4711"},
    {"dev_prov_dev_os_type", "Linux"},
    {"dev_prov_dev_os_ver", "6.1"},
    {"dev_prov_dev_name", "bench \"rig\""},
    {"dev_prov_dev_model", "X1"},
    {"dev_prov_dev_brand", "Brand"},
    {"dev_prov_dev_manufacture", "Maker"},
    {"dev_prov_dev_type", "pc"},
    {"dev_prov_dev_soft_ver", "1.2.3"},
    {"dev_prov_dev_wifi_mac", "02:00:00:00:00:01"},
    {"dev_prov_dev_blue_tooth_mac", ""},
    {"dev_prov_dev_is_jailbreak", "1"},
    {"dev_prov_requirements", "vpn"},
    {"dev_prov_application_id", "app.otap"},
    // "dev_prov_dev_imei" missing: sent as the empty text.
};

// Every member the device reads, with values it must carry over as they are.
constexpr char kAnswer[] =
    R"({"result":0,"result_desc":"ok","host_id":3000000001,)"
    R"("host_keys":{"km":"km-Q1w2E3r4T5y6U7","kt":"kt-A9s8D7f6G5h4J3","ka":"ka-Z1x2C3v4B5n6M7"},)"
    R"("fgw_url":"127.0.0.9","fgw_urls":"127.0.0.1, 127.0.0.2","eap_pin_id":"abc-defg-hijk-lmn",)"
    R"("stun_server_host":"localhost","stun_server_port":3478,"encryption_mode":1,)"
    R"("endpoints":[{"server_host_id":2,"server_app_id":"a"},{"server_host_id":4000000000}]})";

class OtapHttpsTest : public ::testing::Test {
 protected:
  OtapHttpsTest() : loop_("otap_test_loop") { loop_.Start(); }
  ~OtapHttpsTest() override {
    handler_.reset();
    loop_.Stop();
  }
  void SetUp() override {
    const std::string why = OtapServerProcess::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  // One OTAP request as the endpoint sends it; the answer event, waited for
  // up to |deadline|.
  std::shared_ptr<OXAEventOtapAuthenticateResp> Request(
      const std::string& url, const std::string& username, const std::string& pin,
      const TolmEndpointConfig::StringMap& extra = {},
      std::chrono::seconds deadline = std::chrono::seconds(60)) {
    config_ = std::make_shared<TolmEndpointConfig>();
    config_->AddConfigItemsFromStringMap(kDevice);
    config_->AddConfigItemsFromStringMap(extra);
    config_->AddConfigItemsFromStringMap({{"dev_prov_provision_url", url}});
    handler_ = std::make_unique<DeviceProvisionHandler>(
        &owner_, config_, [] { return nullptr; }, loop_.task_runner());
    auto request = std::make_shared<OXAEventOtapAuthenticateReq>();
    request->username = username;
    request->pinCode = pin;
    handler_->HandleOXAEvent(request);
    return owner_.Wait(deadline);
  }

  // The body the device builds for this configuration, on a fresh copy.
  static std::string ExpectedBody(const std::string& username, const std::string& pin) {
    TolmEndpointConfig config;
    config.AddConfigItemsFromStringMap(kDevice);
    return CreateDeviceInfoJson(config, username, pin, "app.otap");
  }

  base::Thread loop_;
  AnswerRecorder owner_;
  std::shared_ptr<TolmEndpointConfig> config_;
  std::unique_ptr<DeviceProvisionHandler> handler_;
};

TEST_F(OtapHttpsTest, VerifiedServerGetsTheBuiltBodyAndTheAnswerReachesTheEvent) {
  // The server checks the member order and types with python's json and the
  // PIN hash with python's hmac; a server holding another PIN refuses.
  const struct {
    const char* host;
    std::string username;
    const char* server_pin;
    bool accepted;
  } cases[] = {
      {"127.0.0.1", "ann \"q\" \\ \x01 \xc3\xa9@example.org", "2468", true},
      {"localhost", "bob@example.org", "2468", true},
      {"127.0.0.1", "bob@example.org", "2469", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.accepted ? " accepted" : " refused"));
    OtapServerProcess server;
    std::string error;
    ASSERT_TRUE(server.Start({c.server_pin, kAnswer, false, false}, &error)) << error;
    auto event = Request(server.Url(c.host), c.username, "2468");
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(server.Received());
    EXPECT_EQ(server.Body(), ExpectedBody(c.username, "2468"));
    if (!c.accepted) {
      EXPECT_EQ(server.Verdict(), "bad: pin_hash");
      EXPECT_EQ(event->result, 97);  // the server's failure result
      EXPECT_EQ(event->host_id, 0u);
      continue;
    }
    EXPECT_EQ(server.Verdict(), "ok");
    EXPECT_EQ(event->result, 0);
    EXPECT_EQ(event->host_id, 3000000001u);
    EXPECT_EQ(event->host_key, "km-Q1w2E3r4T5y6U7");
    EXPECT_EQ(event->kt, "kt-A9s8D7f6G5h4J3");
    EXPECT_EQ(event->ka, "ka-Z1x2C3v4B5n6M7");
    EXPECT_EQ(event->gateway_addr, "127.0.0.1, 127.0.0.2");
    EXPECT_EQ(event->eap_pin_id, "abc-defg-hijk-lmn");
    EXPECT_EQ(event->stun_server_host, "localhost");
    EXPECT_EQ(event->stun_server_port, 3478);
    EXPECT_EQ(event->appserver_ids, (std::vector<uint32_t>{2, 4000000000u}));
    // The missing description item was added empty.
    EXPECT_TRUE(config_->HasConfig("dev_prov_dev_imei"));
  }
}

TEST_F(OtapHttpsTest, ServerOfAnUnknownCaGetsNothingAndTheResultIsMinusOne) {
  OtapServerProcess server;
  std::string error;
  ASSERT_TRUE(server.Start({"2468", kAnswer, false, true}, &error)) << error;
  auto event = Request(server.Url(), "ann@example.org", "2468");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->result, -1);
  EXPECT_EQ(event->host_id, 0u);
  EXPECT_TRUE(event->host_key.empty());
  // The handshake failed: no request, so no PIN hash, reached the server.
  EXPECT_FALSE(server.Received());
}

TEST_F(OtapHttpsTest, ServerThatNeverAnswersIsBoundedByTheProvisioningTimeout) {
  // TLS and the request go through; the answer never comes. Only the total
  // bound ("dev_prov_timeout_sec" 2) ends the wait, well before the 30 s
  // default would.
  OtapServerProcess server;
  std::string error;
  ASSERT_TRUE(server.Start({"2468", "", true, false}, &error)) << error;
  const auto start = Clock::now();
  auto event = Request(server.Url(), "ann@example.org", "2468", {{"dev_prov_timeout_sec", "2"}},
                       std::chrono::seconds(25));
  ASSERT_NE(event, nullptr) << "no answer within 25 s: the 2 s bound did not reach the request";
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_EQ(event->result, -1);
  ASSERT_TRUE(server.Received());
  EXPECT_EQ(server.Verdict(), "ok");
}

TEST_F(OtapHttpsTest, SampleAnswerWhenProvisioningIsOffSendsNothing) {
  // The URL names a live server; with "used_provision" 0 the built-in sample
  // answer stands in and no request, so no PIN hash, leaves the device.
  OtapServerProcess server;
  std::string error;
  ASSERT_TRUE(server.Start({"2468", kAnswer, false, false}, &error)) << error;
  param::test_param_provision_otap_mock_ret().set_value(0);
  auto event = Request(server.Url(), "ann@example.org", "2468",
                       {{"used_provision", "0"}, {"used_host_id", "77"}});
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->result, 0);
  EXPECT_EQ(event->host_id, 77u);        // the sample's, not the server's 3000000001
  EXPECT_EQ(event->appserver_ids, std::vector<uint32_t>{2});
  // A request would have been recorded before the server answered it.
  EXPECT_FALSE(server.Received());
}

}  // namespace
}  // namespace oxa
