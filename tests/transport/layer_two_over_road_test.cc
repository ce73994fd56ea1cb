// Layer two over a real layer one, with keys from a real EAP exchange: the
// device's socket system (tests/support/l2_road.h) brings layer one up to
// the front gateway; its 64 and 68 cross the gateways and the relay hub to
// the application server's layer-one node, where eap_peer.py --serve
// answers them and hands over the keys it derived; the layer-two
// connection then comes up through the Tolm low ports with nothing but
// those keys at either end. Then the application server goes silent and
// asks for a restart (71), and the session restarts as time-outs do.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "device/oxa_event_recorder.h"
#include "device/provision/device_info.h"
#include "engine/log_capture.h"
#include "engine/oxa_event.h"
#include "engine/registered_parameters.h"
#include "quic/crypto/ryl_nonce_prefix.h"
#include "quic/session/quic_session_test_tools.h"
#include "support/l2_road.h"
#include "transport/python_co_process.h"
#include "transport/quic_client_system.h"
#include "transport/ue_ctrl_indication_handler.h"

namespace {

using namespace std::chrono_literals;
using test_support::LayerTwoRoad;

constexpr uint32_t kServer = LayerTwoRoad::kServerHost;
constexpr char kPin[] = "730125";
constexpr int kDeadlineMs = 60000;
constexpr uint64_t kEchoBytes = 256 << 10;

using transport_test::Hex;
using transport_test::Unhex;

// The application server's EAP side: eap_peer.py --serve over two pipes,
// behind the server's layer-one node. It answers 64 and 68 from the
// device, and stores the keys the 69 confirms where the layer-two server
// loads them before the 69 leaves.
class EapServer : public net::UeCtrlIndicationHandler {
 public:
  explicit EapServer(LayerTwoRoad* road)
      : road_(road),
        process_({OXA_PYTHON, OXA_EAP_PEER, "--serve", "--prefix",
                  Hex(net::kEngineNoncePrefix)}) {
    // The PIN goes on the first line, never on the command line.
    process_.Send(kPin);
  }

  // On the server's layer-one loop.
  void Handle(int32_t type, uint64_t head, const char* payload, int32_t length) override {
    const auto sender = static_cast<uint32_t>(head >> 32);
    std::istringstream reply(process_.Ask((type == 64 ? "req " : "info ") +
                                          Hex(std::string_view(payload, length))));
    std::string verdict, answer, master, transport, auth, suite;
    reply >> verdict >> answer >> master >> transport >> auth >> suite;
    {
      std::lock_guard<std::mutex> lock(lock_);
      seen_.push_back(type);
      if (verdict != "ok") failures_.push_back(std::to_string(type) + ": " + reply.str());
    }
    if (verdict != "ok") return;
    if (type == 68) road_->SaveServerLayerTwoKeys(sender, Unhex(master), Unhex(transport),
                                                  Unhex(auth), suite);
    road_->SendFromServer(type == 64 ? 64 : 69, sender, Unhex(answer));
  }

  std::vector<int32_t> seen() {
    std::lock_guard<std::mutex> lock(lock_);
    return seen_;
  }
  std::vector<std::string> failures() {
    std::lock_guard<std::mutex> lock(lock_);
    return failures_;
  }

 private:
  LayerTwoRoad* const road_;
  transport_test::PythonCoProcess process_;
  std::mutex lock_;
  std::vector<int32_t> seen_;
  std::vector<std::string> failures_;
};

class LayerTwoOverRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    road_.set_seed_layer_two_keys(false);
    server_ = std::make_shared<EapServer>(&road_);
    ASSERT_TRUE(road_.ServeIndications({64, 68}, server_));
  }
  void TearDown() override {
    road_.StopServingIndications();
    oxa::param::system_quic_chelo_timeout().set_value(chelo_);
  }

  // Layer one up, the EAP exchange to its 262, layer two up with the keys
  // it stored; returns with the layer-two connection answered.
  void Activate(uint32_t host) {
    ASSERT_TRUE(road_.StartDevice(host));
    auto request = std::make_shared<oxa::OXAEventEapAuthenticateReq>();
    request->host_id = host;
    request->appserver_id = kServer;
    request->username = "user@example.org";
    request->application_id = "com.vadrok.app";
    request->pinCode = kPin;
    request->pinHash = "pinhash-91ab";
    request->eap_pin_id = "pin-id-3";
    request->deviceInfoJson = R"({"os":"linux"})";
    request->deviceInfo = std::make_shared<oxa::DeviceInfo>();
    std::memset(request->deviceInfo.get(), 0, sizeof(oxa::DeviceInfo));
    std::strcpy(request->deviceInfo->device_model, "Model R");
    road_.device()->HandleOXAEvent(request);
    oxa::OXAEventPtr event = road_.provisioning_events().WaitFor(0, 60s);
    ASSERT_NE(event, nullptr) << "no 262";
    ASSERT_EQ(event->GetEventType(), oxa::EapAuthenticateResp);
    const auto& answer = static_cast<const oxa::OXAEventEapAuthenticateResp&>(*event);
    ASSERT_EQ(answer.error_code, 0);
    EXPECT_EQ(answer.host_key, "no_longer_use");
    EXPECT_TRUE(server_->failures().empty()) << server_->failures().front();
    EXPECT_EQ(server_->seen(), (std::vector<int32_t>{64, 68}));

    ASSERT_TRUE(road_.BringUpLayerTwo()) << "no 264 (0)";
  }

  // The device uploads |bytes| of the pattern; the application server
  // echoes them back whole.
  void ExpectEcho(uint64_t bytes) {
    const uint64_t id = road_.layer_two_id();
    const uint64_t before = road_.device_streams().received(id);
    ASSERT_TRUE(road_.StartUpload(bytes));
    ASSERT_TRUE(road_.device_streams().WaitForReceived(id, before + bytes, kDeadlineMs))
        << road_.device_streams().received(id);
  }

  // Status indications of |status| the endpoint got so far.
  int Statuses(int32_t status) {
    int count = 0;
    oxa_test::OXAEventRecorder& events = road_.endpoint_events();
    for (size_t i = 0; i < events.count(); ++i) {
      oxa::OXAEventPtr event = events.WaitFor(i);
      if (event->GetEventType() != oxa::StatusIndication) continue;
      if (static_cast<const oxa::OXAEventStatusIndication&>(*event).status == status) ++count;
    }
    return count;
  }
  // Walks the endpoint's events, each waited for with a deadline, until a
  // status |status| with |text|.
  bool WaitStatus(int32_t status, const std::string& text) {
    for (size_t i = 0;; ++i) {
      oxa::OXAEventPtr event = road_.endpoint_events().WaitFor(i, 30s);
      if (event == nullptr) return false;
      if (event->GetEventType() != oxa::StatusIndication) continue;
      const auto& indication = static_cast<const oxa::OXAEventStatusIndication&>(*event);
      if (indication.status == status && indication.text == text) return true;
    }
  }
  int Count(int32_t type) {
    int count = 0;
    oxa_test::OXAEventRecorder& events = road_.endpoint_events();
    for (size_t i = 0; i < events.count(); ++i) {
      if (events.WaitFor(i)->GetEventType() == type) ++count;
    }
    return count;
  }

  oxa_test::LogCapture capture_;
  LayerTwoRoad road_;
  std::shared_ptr<EapServer> server_;
  const int32_t chelo_ = oxa::param::system_quic_chelo_timeout().value();
};

TEST_F(LayerTwoOverRoadTest, EapKeysCarryTheLayerTwoHandshakeAndData) {
  constexpr uint32_t kHost = 0x00003301;
  ASSERT_NO_FATAL_FAILURE(Activate(kHost));
  // The layer-two CHLO named the ue and host ids and asked for a resume.
  const std::vector<test_support::LayerTwoChlo> chlos = road_.LayerTwoChlos();
  ASSERT_EQ(chlos.size(), 1u);
  EXPECT_EQ(chlos[0].ue_id, std::to_string(kHost));
  EXPECT_EQ(chlos[0].host_id, std::to_string(kHost));
  EXPECT_EQ(chlos[0].resume, "1");
  // Application data crosses under the exchange's transport keys.
  ExpectEcho(kEchoBytes);
  EXPECT_EQ(road_.device_streams().ReceivedSha256(road_.layer_two_id()),
            net::test::RecordingVisitor::PatternSha256(kEchoBytes));
}

// A silent application server: its restart indication starts the count,
// and every reconnect that goes unanswered times out in turn. The fourth
// time-out in a row reports at once; the fifth starts the count again; once
// the server answers again, the session comes back without a second 264.
TEST_F(LayerTwoOverRoadTest, SilentServerAndRestartIndicationRestartTheSession) {
  constexpr uint32_t kHost = 0x00003302;
  ASSERT_NO_FATAL_FAILURE(Activate(kHost));
  ASSERT_EQ(Count(oxa::LayerTwoActiveConnectResp), 1);
  // Unanswered handshakes time out after two seconds.
  oxa::param::system_quic_chelo_timeout().set_value(0);

  road_.SetLayerTwoBlackhole(true);
  road_.SendFromServer(71, kHost, std::string());
  constexpr const char* kConnect = "RylClientLayerTwoEngine::connectL2SocketLayer,ueId=";
  // The first connect and one after each of five time-outs.
  ASSERT_TRUE(capture_.WaitFor(kConnect, 6, std::chrono::milliseconds(kDeadlineMs)))
      << capture_.Count(kConnect);
  // In the order the engine did it, from the first time-out to the fifth
  // reconnect: each time-out (T) a kind-2 reset (R) and a connect (C), and
  // the layer-two time-out event (X) only right before the fourth reset.
  std::string order;
  for (const std::string& line : capture_.Messages()) {
    if (line.find("HandleConnectionTimeoutNotifylayer 2, reconnect") != std::string::npos) {
      order += 'T';
    } else if (line.find("RylQuicClientEndPoint::ResetProtocol, reset finished") !=
               std::string::npos) {
      order += 'R';
    } else if (line.find(kConnect) != std::string::npos) {
      order += 'C';
    } else if (line.find("CoordinateEngineEvent, L2 IF_TIMEOUT") != std::string::npos) {
      order += 'X';
    }
  }
  order.erase(0, order.find('T'));
  size_t cut = 0;
  for (int connects = 0; cut < order.size(); ++cut) {
    if (order[cut] == 'C' && ++connects == 5) break;
  }
  ASSERT_LT(cut, order.size()) << order;
  EXPECT_EQ(order.substr(0, cut + 1), "TRCTRCTRCXTRCTRC");
  // The endpoint hears the fourth at once, and only the fourth.
  EXPECT_TRUE(WaitStatus(3, "L2QuicTimeout"));
  EXPECT_EQ(Statuses(3), 1);
  EXPECT_EQ(capture_.Count("received RYL_CONTROL_IND_APPSERVER_L2_RESTART"), 1);
  EXPECT_GT(road_.blackholed_records(), 0u);
  // None of it reached the server.
  const size_t chlos = road_.LayerTwoChlos().size();
  EXPECT_EQ(chlos, 1u);

  // The unanswered handshake's next retransmission gets through.
  road_.SetLayerTwoBlackhole(false);
  ASSERT_TRUE(capture_.WaitFor("L2 IF UP event", 2, std::chrono::milliseconds(kDeadlineMs)));
  ExpectEcho(kEchoBytes);
  EXPECT_GT(road_.LayerTwoChlos().size(), chlos);
  EXPECT_EQ(Count(oxa::LayerTwoActiveConnectResp), 1);
}

}  // namespace
