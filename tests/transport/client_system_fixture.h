// The fixture of the device network engine's tests: module threads and the
// loop pool in the test process, the real QuicClientSystem over the doubles
// of its neighbours, and a recording endpoint.
#ifndef TESTS_TRANSPORT_CLIENT_SYSTEM_FIXTURE_H_
#define TESTS_TRANSPORT_CLIENT_SYSTEM_FIXTURE_H_

#include "transport/quic_client_system.h"
#include "transport/ryl_client_layer_two_engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/waitable_event.h"
#include "device/db/database_service.h"
#include "epoll/epoll_module.h"
#include "engine/log_capture.h"
#include "engine/module_thread_manager.h"
#include "engine/oxa_event.h"
#include "engine/registered_parameters.h"
#include "transport/quic_engine.h"
#include "transport/transport_doubles.h"

namespace transport_test {


using net::IPEndPoint;

constexpr uint32_t kHost = 0x1234;
// Layer-one ids hold the host in the high half and zero in the low half: 0x123400000000.
constexpr uint64_t kConnection = static_cast<uint64_t>(kHost) << 32;

// A bad literal fails the test, but an endpoint is still returned.
inline IPEndPoint Ep(const std::string& text, uint16_t port) {
  net::IPAddressNumber number;
  EXPECT_TRUE(net::ParseIPLiteralToNumber(text, &number)) << text;
  return IPEndPoint(number, port);
}

inline int32_t CodeOf(const oxa::OXAEventPtr& event) {
  // The cast is unchecked: the event must be a connect response and not null.
  return static_cast<const oxa::OXAEventConnectResp&>(*event).error_code;
}

class QuicClientSystemTest : public ::testing::Test {
 protected:
  // Loops come first because Build takes a task runner from them. Parameters and makers are set
  // before the system that has to work with them exists.
  void SetUp() override {
    StartLoops();
    oxa::param::system_max_L1_reconnect_count().set_value(3);
    oxa::param::system_client_mtu_enabled().set_value(0);
    net::SetTransportMakers(DoubleMakers(journal_));
    Build();
  }
  // Tasks already posted must run while the system still exists, so the loops are drained before
  // it is released. The makers are taken away last.
  void TearDown() override {
    Drain(oxa::GetModuleLoop(oxa::MODULE_OXAD_PROV));
    for (uint64_t id : {kConnection, uint64_t{0x77} << 32}) Drain(ClientLoop(id));
    system_.reset();
    net::SetTransportMakers({});
  }
  // The host gets raw pointers to the endpoint and provisioning doubles, so both must outlive the
  // system.
  void Build() {
    system_ = std::make_shared<net::QuicClientSystem>(
        std::make_unique<RecordingHost>(endpoint_.get(), &provisioning_, config_, journal_), 0,
        oxa::GetModuleTaskRunner(oxa::MODULE_OXAD_PROV));
    system_->Initialize();
  }
  // A fresh system, journal and endpoint double.
  void Rebuild() {
    TearDown();
    journal_ = std::make_shared<Journal>();
    net::SetTransportMakers(DoubleMakers(journal_));
    endpoint_ = std::make_unique<oxa_test::OXAEventRecorder>("endpoint_double");
    Build();
  }
  ScriptedClientEndpoint* client() {
    return static_cast<ScriptedClientEndpoint*>(system_->L1QuicEngine()->client_endpoint());
  }
  base::MessageLoop* ClientLoop(uint64_t id) {
    // Null once the system is gone, so that TearDown also works for a test that released it.
    return system_ ? client()->GetMessageLoopByConnectionId(id) : nullptr;
  }
  std::shared_ptr<oxa::OXAEventLayerOneConnectReq> Request(
      int32_t type, uint32_t host, std::vector<std::string> gateways,
      std::string port = "443", std::string local = "") {
    std::shared_ptr<oxa::OXAEventLayerOneConnectReq> request;
    // Any type other than the resume request yields an active connect request.
    if (type == oxa::LayerOneResumeConnectReq) {
      request = std::make_shared<oxa::OXAEventLayerOneResumeConnectReq>();
    } else {
      request = std::make_shared<oxa::OXAEventLayerOneActiveConnectReq>();
    }
    request->host_id = host;
    request->gateway_addr_list = std::move(gateways);
    request->gateway_port = std::move(port);
    request->local_host = std::move(local);
    // Points into the fixture, so the request must not outlive the test.
    request->db_service = &db_;
    return request;
  }
  void Send(oxa::OXAEventPtr event) { system_->HandleOXAEvent(event); }
  // Everything the client's loop and the engine loop were given has run.
  void Settle() {
    // The client's loop goes first because its tasks may post to the engine loop. This is a single
    // pass: work posted back to the client's loop needs another Settle.
    Drain(ClientLoop(kConnection));
    Drain(oxa::GetModuleLoop(oxa::MODULE_OXAD_PROV));
  }
  // The |index|-th event at the endpoint double, of |type|.
  oxa::OXAEventPtr Answer(size_t index, int32_t type) {
    // The index counts from zero over the events since this endpoint double was made. Null is
    // returned after a recorded failure, so callers check it before use.
    oxa::OXAEventPtr event = endpoint_->WaitFor(index);
    EXPECT_NE(event, nullptr) << "no event " << index;
    if (event != nullptr) {
      EXPECT_EQ(event->GetEventType(), type) << event->GetEventTypeName();
    }
    return event;
  }
  // A request whose answer must be the next event: nothing else came first.
  void ExpectNothingBefore(size_t index) {
    // The answer to this request takes up the index itself, so a caller that keeps a counter must
    // step over it.
    Send(std::make_shared<oxa::OXAEventLayerTwoActiveConnectReq>());
    Answer(index, oxa::LayerTwoActiveConnectResp);
  }
  void Stop(uint32_t host) {
    auto stop = std::make_shared<oxa::OXAEventStopNetworkEngineReq>();
    stop->host_id = host;
    Send(stop);
  }
  // 259 for kHost over A, B, C, answered with success.
  void ActivateOverPool(size_t* events) {
    Send(Request(oxa::LayerOneActiveConnectReq, kHost, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    // The connect must have been made before a result for it can be played. A failed ASSERT here
    // leaves this helper only, not the calling test.
    ASSERT_EQ(journal_->WaitNamed("connect", 1).size(), 1u);
    client()->Result(kConnection, true, 0);
    // Advances the caller's counter, so that the next Answer looks at the next event.
    ASSERT_NE(Answer((*events)++, oxa::LayerOneActiveConnectResp), nullptr);
  }

  oxa_test::LogCapture capture_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  oxa::DatabaseService db_{"", ""};
  std::map<std::string, std::string> config_{{"dev_prov_dev_minimum_mtu", "1400"}};
  std::unique_ptr<oxa_test::OXAEventRecorder> endpoint_ =
      std::make_unique<oxa_test::OXAEventRecorder>("endpoint_double");
  oxa_test::OXAEventRecorder provisioning_{"prov_double"};
  // Declared last, hence destroyed first, while the doubles it points to are still there.
  std::shared_ptr<net::QuicClientSystem> system_;
};

// 0x0A000001: its pseudo address, least significant byte first, is 1.0.0.10.
constexpr uint32_t kServer = 0x0A000001;
// Host high, server low: 0x12340A000001.
constexpr uint64_t kL2Connection = (static_cast<uint64_t>(kHost) << 32) | kServer;

class LayerTwoTest : public QuicClientSystemTest {
 protected:
  void SetUp() override {
    // Must be set before the base SetUp, which builds the system.
    oxa::param::system_L2_enabled().set_value(1);
    QuicClientSystemTest::SetUp();
  }
  void TearDown() override {
    // Layer two's loop is drained before the base drains the others, since its tasks may post to
    // them. l2_client() needs a system, hence the check.
    if (system_ != nullptr) Drain(L2Loop());
    QuicClientSystemTest::TearDown();
    // The parameter outlives the test, so a test that switched layer two off must not affect the
    // next.
    oxa::param::system_L2_enabled().set_value(1);
  }
  ScriptedClientEndpoint* l2_client() {
    return static_cast<ScriptedClientEndpoint*>(system_->L2QuicEngine()->client_endpoint());
  }
  base::MessageLoop* L2Loop() { return l2_client()->GetMessageLoopByConnectionId(kL2Connection); }
  std::vector<Call> L2Named(const std::string& name) {
    std::vector<Call> out;
    // Both layers write to one journal, and only the id tells their calls apart.
    for (const Call& c : journal_->Named(name))
      if (c.id == kL2Connection) out.push_back(c);
    return out;
  }
  void SendLayerTwo(bool resume, std::string key = "k3y") {
    std::shared_ptr<oxa::OXAEventLayerTwoConnectReq> request;
    if (resume) {
      request = std::make_shared<oxa::OXAEventLayerTwoResumeConnectReq>();
    } else {
      request = std::make_shared<oxa::OXAEventLayerTwoActiveConnectReq>();
    }
    request->host_id = kHost;
    request->appserver_id = kServer;
    request->host_key = std::move(key);
    Send(request);
  }
  // Layer two reaches its connect on the connection's loop.
  void StartLayerTwo(size_t* events) {
    ActivateOverPool(events);
    SendLayerTwo(false);
    ASSERT_EQ(WaitL2("connect", 1).size(), 1u);
  }
  // ... and its success is answered.
  void BringUpLayerTwo(size_t* events) {
    StartLayerTwo(events);
    l2_client()->Result(kL2Connection, true, 0);
    ASSERT_EQ(CodeOf(Answer((*events)++, oxa::LayerTwoActiveConnectResp)), 0);
  }
  // Returns what there is after 20 seconds, possibly fewer calls than asked for, so callers check
  // the size.
  std::vector<Call> WaitL2(const std::string& name, size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::vector<Call> calls = L2Named(name);
      if (calls.size() >= count || std::chrono::steady_clock::now() >= until) return calls;
      // A call journalled between the look above and this line is not waited for, as the size
      // already includes it; the 200 ms limit makes the loop look again.
      journal_->calls.WaitFor(journal_->calls.size() + 1, std::chrono::milliseconds(200));
    }
  }
  int32_t StatusOf(const oxa::OXAEventPtr& event) {
    // A missing event gives -100 instead of a null dereference.
    return event ? static_cast<const oxa::OXAEventStatusIndication&>(*event).status : -100;
  }
};

}  // namespace transport_test

#endif  // TESTS_TRANSPORT_CLIENT_SYSTEM_FIXTURE_H_
