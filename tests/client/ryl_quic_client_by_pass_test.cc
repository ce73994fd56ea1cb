// The by-pass control of a layer-two client against the loopback test
// server: the NAT-traversal dialogue over the real stream 10 with a
// recording low port, the hole-test result and its engine events, the two
// alarms on fake time, and the relay notify message.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/weak_ptr.h"
#include "bypass_test_support.h"
#include "client/nat_traversal_messages.h"
#include "client/ryl_quic_client.h"
#include "client_loopback_fixture.h"
#include "engine/registered_parameters.h"
#include "key_exchange_test_support.h"
#include "quic/session/quic_connection.h"
#include "transport/connection_params.h"

namespace client_test {
namespace {

using bypass_test::EndPoint;

net::LayerOneDirectConnectCfg Detection(int32_t nat_type, uint16_t port) {
  net::LayerOneDirectConnectCfg config;
  config.can_bypass = 1;
  config.nat_type = nat_type;
  config.self_local_address = EndPoint("127.0.0.1", port);
  config.self_real_address = EndPoint("127.0.0.1", static_cast<uint16_t>(port + 1000));
  return config;
}

uint32_t WordAt(const std::string& bytes, size_t offset) {
  uint32_t word = 0;
  memcpy(&word, bytes.data() + offset, sizeof(word));
  return word;
}

class ClientByPassTest : public ClientLoopbackTest {
 protected:
  void TearDown() override {
    ClientLoopbackTest::TearDown();
    oxa::param::system_enable_ue_L2_timeout().set_value(1);
  }

  // A layer-two client connected to a server with its own stream 10; the
  // server's hello echoes option 10, so by-pass starts at once.
  void ConnectLayerTwo() {
    server_db_ = std::make_unique<net::test::KeyDatabase>(db_file_ + ".server");
    ASSERT_EQ(0, server_db_->oxa::DatabaseService::SaveMasterKey(kId, kKey));
    ASSERT_EQ(0, server_db_->oxa::DatabaseService::SaveAllKey(kId, kKey, kKey));
    ServerScript script;
    script.key_db = server_db_.get();
    script.master_key = kKey;
    script.key_layer = 2;
    DeviceSetup setup;
    setup.layer = 2;
    Start(script, setup);
    OnClient([&](net::RylQuicClient* client) {
      client->set_by_pass_low_port_for_test(&low_port_);
    });
    Connect();
    ASSERT_TRUE(stack_->log.WaitFor("result"));
    ASSERT_TRUE(Result().success);
  }

  // The server's message on stream 10, once it reached the client's helper.
  void ServerSends(uint8_t type, const std::string& body) {
    server_->RunOnSession([&](net::RylQuicSession*) {
      server_->SendTransferMessage(type, body.data(), static_cast<int32_t>(body.size()));
    });
  }

  // The server's stream 10 took one more message of |type| (it answers none).
  struct ServerCount {
    explicit ServerCount(uint8_t type)
        : line("LoopbackTestServer unsupported msg_type=" + std::to_string(type)),
          before(epoll_test::LogCapture::Get().Count(line)) {}
    bool Arrived() { return epoll_test::LogCapture::Get().WaitFor(line, before + 1); }
    std::string line;
    size_t before;
  };

  std::vector<Event> EngineEvents(int32_t code) {
    std::vector<Event> out;
    for (const Event& e : stack_->log.Events()) {
      if (e.what == "engine" && e.cause == code) out.push_back(e);
    }
    return out;
  }
  bool WaitForEngineEvent(int32_t code, size_t count, int deadline_ms = kDeadlineMs) {
    return stack_->log.WaitForEngine(code, count, deadline_ms);
  }
  // The detections the low port was asked for reach |count|.
  bool WaitForDetections(size_t count, int deadline_ms) {
    return low_port_.signal.WaitFor([&] { return low_port_.detections.size() >= count; },
                                    std::chrono::milliseconds(deadline_ms));
  }

  // Fakes a successful hole test (3 datagrams received) on the client.
  void HoleTestSucceeds() {
    OnClient([](net::RylQuicClient* client) {
      client->OnHoleTestDone(net::HoleTestResult{1, 7, 25, 3});
    });
  }


  net::QuicTime::Delta IdleTimeout() {
    net::QuicTime::Delta idle = net::QuicTime::Delta::Zero();
    OnClient([&](net::RylQuicClient* client) {
      idle = client->connection()->idle_network_timeout();
    });
    return idle;
  }

  std::unique_ptr<net::test::KeyDatabase> server_db_;
  // Records on the client's loop and signals each detection asked for.
  class SignallingLowPort : public bypass_test::RecordingLowPort {
   public:
    void StartLayerOneNATNewHole(net::LayerOneByPassRequesterIf* requester,
                                 int32_t stun_index) override {
      signal.Update([&] { RecordingLowPort::StartLayerOneNATNewHole(requester, stun_index); });
    }
    bypass_test::Signal signal;
  };
  SignallingLowPort low_port_;
};

// The whole device dialogue over stream 10: four detections alternating
// the STUN servers, type 10 to the target, its type 11 starting the hole
// test (event 12 names the target), its type 13 switching the direct path
// on and sending type 14, and the low port's success giving event 10.
TEST_F(ClientByPassTest, TheDialogueRunsOverStreamTen) {
  ServerCount check_requests(net::kNatCheckReqType);
  ServerCount hole_requests(net::kNatHoleTestReqType);
  ServerCount start_requests(net::kNatByPassStartType);
  ConnectLayerTwo();
  OnClient([&](net::RylQuicClient* client) {
    EXPECT_EQ(std::vector<int32_t>{0}, low_port_.detections);
    for (uint16_t i = 0; i < 4; ++i) client->OnNATNewHoleDone(Detection(2, 40000 + i));
    EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3}), low_port_.detections);
    EXPECT_EQ(net::RylQuicClientByPassHelp::kWaitNatCheckRsp, client->by_pass_help()->status());
  });
  ASSERT_TRUE(check_requests.Arrived());

  net::MsgNATCheckRsp check;
  check.success = 1;
  check.nat_type = 2;
  check.real = EndPoint("127.0.0.2", 50000);
  check.local = EndPoint("127.0.0.3", 50001);
  ServerSends(net::kNatCheckRspType, net::EncodeNatCheckRsp(check));
  ASSERT_TRUE(hole_requests.Arrived());
  ASSERT_TRUE(WaitForEngineEvent(net::IF_L1_BYPASS_SERVER_IP, 1));
  const Event server_ip = EngineEvents(net::IF_L1_BYPASS_SERVER_IP)[0];
  EXPECT_EQ(2, server_ip.fd);
  EXPECT_EQ((std::vector<int32_t>{static_cast<int32_t>(kHost), 2}), server_ip.words);
  EXPECT_EQ("127.0.0.2:50000", server_ip.data);
  OnClient([&](net::RylQuicClient*) {
    ASSERT_EQ(1u, low_port_.hole_tests.size());
    EXPECT_EQ(5, low_port_.hole_tests[0].seconds);
    EXPECT_EQ(check.real, low_port_.hole_tests[0].target.self_real_address);
    EXPECT_EQ(EndPoint("127.0.0.1", 41003), low_port_.hole_tests[0].self.self_real_address);
  });

  ServerSends(net::kNatHoleTestRspType, net::EncodeNatHoleTestRsp({1, 1, 25, 4}));
  ASSERT_TRUE(start_requests.Arrived());
  OnClient([&](net::RylQuicClient* client) {
    EXPECT_TRUE(low_port_.path.ends_with("tx rx ")) << low_port_.path;
    EXPECT_EQ(net::RylQuicClientByPassHelp::kByPassDataOn, client->by_pass_help()->status());
    EXPECT_FALSE(client->traffic_on());
  });

  HoleTestSucceeds();
  ASSERT_TRUE(WaitForEngineEvent(net::IF_L1_BYPASS_RESULT, 1));
  const Event result = EngineEvents(net::IF_L1_BYPASS_RESULT)[0];
  EXPECT_EQ((std::vector<int32_t>{static_cast<int32_t>(kHost), 1, 2, 3}), result.words);
  OnClient([](net::RylQuicClient* client) {
    EXPECT_TRUE(client->traffic_on());
    EXPECT_TRUE(client->notify_relay_alarm_armed());
  });
  EXPECT_EQ(net::QuicTime::Delta::FromSeconds(30), IdleTimeout());
}

// A failed hole test stops by-pass: event 10 reports 0 with value 0, and
// event 9 comes only when traffic had been on.
TEST_F(ClientByPassTest, StopNotifiesOnlyWhenTrafficWasOn) {
  struct Row {
    const char* name;
    bool traffic_on;
    bool notify;
    size_t stop_events;
  };
  const Row rows[] = {
      {"off, notify", false, true, 0},
      {"on, notify", true, true, 1},
      {"on, no notify", true, false, 0},
  };
  ConnectLayerTwo();
  size_t stops_before = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.traffic_on) HoleTestSucceeds();
    OnClient([&](net::RylQuicClient* client) {
      EXPECT_EQ(row.traffic_on, client->traffic_on());
      client->StopLayerOneByPassMode(row.notify);
      EXPECT_FALSE(client->traffic_on());
      EXPECT_FALSE(client->notify_relay_alarm_armed());
      EXPECT_EQ(net::RylQuicClientByPassHelp::kIdle, client->by_pass_help()->status());
    });
    const size_t stops = EngineEvents(net::IF_L1_SEND_BYPASS_STOP).size();
    EXPECT_EQ(row.stop_events, stops - stops_before);
    stops_before = stops;
  }
  for (const Event& e : EngineEvents(net::IF_L1_SEND_BYPASS_STOP)) {
    EXPECT_EQ(1, e.kind);
    EXPECT_EQ(static_cast<int32_t>(kHost), e.host);
  }

  OnClient([](net::RylQuicClient* client) {
    client->OnHoleTestDone(net::HoleTestResult{0, 7, 25, 0});
  });
  const std::vector<Event> results = EngineEvents(net::IF_L1_BYPASS_RESULT);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(0, results.back().words[1]);
  EXPECT_EQ(0, results.back().words[3]);
}

// Items queued before the posted send runs go out as one message: host id,
// item count 2, total length 20, then each item's head.
TEST_F(ClientByPassTest, QueuedNotifyItemsGoOutInOneMessage) {
  ConnectLayerTwo();
  OnClient([](net::RylQuicClient* client) {
    client->SendNotifyToRelay(1, nullptr, 0);
    client->SendNotifyToRelay(1, nullptr, 0);
  });
  ASSERT_TRUE(WaitForEngineEvent(net::IF_L2_RELAY_NOTIFY, 1));
  OnClient([](net::RylQuicClient*) {});
  const std::vector<Event> notifies = EngineEvents(net::IF_L2_RELAY_NOTIFY);
  ASSERT_EQ(1u, notifies.size());
  const std::string& message = notifies[0].data;
  ASSERT_EQ(20u, message.size());
  EXPECT_EQ(kHost, WordAt(message, 0));
  EXPECT_EQ(2u, WordAt(message, 4));
  EXPECT_EQ(20u, WordAt(message, 8));
  // Type 1, length 0, twice.
  EXPECT_EQ(1u, WordAt(message, 12));
  EXPECT_EQ(1u, WordAt(message, 16));
  EXPECT_EQ(static_cast<int32_t>(kHost), notifies[0].host);
}

// While traffic is on the relay hears every 240 s of fake time; once
// by-pass stops it hears nothing more.
TEST_F(ClientByPassTest, TheRelayHearsEveryFourMinutesWhileTrafficIsOn) {
  oxa::param::system_enable_ue_L2_timeout().set_value(0);
  ConnectLayerTwo();
  HoleTestSucceeds();
  Advance(239 * kSecond);
  OnClient([](net::RylQuicClient*) {});
  EXPECT_EQ(0u, EngineEvents(net::IF_L2_RELAY_NOTIFY).size());
  Advance(1 * kSecond);
  ASSERT_TRUE(WaitForEngineEvent(net::IF_L2_RELAY_NOTIFY, 1));
  Advance(240 * kSecond);
  ASSERT_TRUE(WaitForEngineEvent(net::IF_L2_RELAY_NOTIFY, 2));
  EXPECT_EQ(16u, EngineEvents(net::IF_L2_RELAY_NOTIFY)[1].data.size());
  OnClient([](net::RylQuicClient* client) { client->StopLayerOneByPassMode(true); });
  Advance(480 * kSecond);
  OnClient([](net::RylQuicClient*) {});
  EXPECT_FALSE(WaitForEngineEvent(net::IF_L2_RELAY_NOTIFY, 3, 300));
}

// An idle time-out while traffic is on restarts by-pass: event 9, a
// 2-second idle time-out while "bypass_alarm" is armed, and a new first
// detection 15 s of fake time later; the alarm is not re-armed.
TEST_F(ClientByPassTest, AnIdleTimeoutInTrafficRestartsByPassAfterFifteenSeconds) {
  ConnectLayerTwo();
  HoleTestSucceeds();
  ASSERT_EQ(net::QuicTime::Delta::FromSeconds(30), IdleTimeout());
  // The path goes silent. The idle alarm still stands at the deadline of the
  // 302 s set before; it then finds 30 s of silence.
  forwarder_->SetDropAll(true);
  Advance(290 * kSecond);
  for (int i = 0; i < 100 && !WaitForEngineEvent(net::IF_L1_SEND_BYPASS_STOP, 1, 20); ++i)
    Advance(kSecond);
  ASSERT_EQ(1u, EngineEvents(net::IF_L1_SEND_BYPASS_STOP).size());
  const int64_t restarted_at = EngineEvents(net::IF_L1_SEND_BYPASS_STOP)[0].at_us;
  size_t detections = 0;
  OnClient([&](net::RylQuicClient* client) {
    EXPECT_FALSE(client->traffic_on());
    EXPECT_TRUE(client->bypass_alarm_armed());
    detections = low_port_.detections.size();
  });
  EXPECT_EQ(net::QuicTime::Delta::FromSeconds(2), IdleTimeout());

  // Nothing before 15 s, the first detection again at 15 s.
  while (Clock().NowMicros() + kSecond < restarted_at + 15 * kSecond) {
    Advance(kSecond);
    EXPECT_FALSE(WaitForDetections(detections + 1, 20));
  }
  Advance(kSecond);
  ASSERT_TRUE(WaitForDetections(detections + 1, kDeadlineMs));
  OnClient([&](net::RylQuicClient* client) {
    ASSERT_EQ(detections + 1, low_port_.detections.size());
    EXPECT_EQ(0, low_port_.detections.back());
    EXPECT_FALSE(client->bypass_alarm_armed());
    EXPECT_EQ(net::RylQuicClientByPassHelp::kDetecting, client->by_pass_help()->status());
  });
}

// A result the low port still holds for a deleted client finds no
// requester: its weak handle is gone with the client.
TEST_F(ClientByPassTest, ADeletedClientLeavesNoRequester) {
  ConnectLayerTwo();
  base::MessageLoop* loop = stack_->endpoint()->GetClientRuntimeLoop(kId);
  base::WeakPtr<net::LayerOneByPassRequesterIf> requester;
  OnClient([&](net::RylQuicClient* client) {
    requester = client->GetByPassRequester()->GetWeakRequester();
  });
  stack_->DeleteEndpoint();
  epoll_test::RunOn(loop, [&] { EXPECT_FALSE(requester); });
}

}  // namespace
}  // namespace client_test
