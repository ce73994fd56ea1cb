// The device's network engine against doubles of its neighbours: the
// endpoint's requests and their answers, reconnection and gateway rotation,
// the MTU rule, the stop sequence, control indications and engine events.
#include "transport/client_system_fixture.h"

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
namespace {

// Runs the whole life of a connection once per request type. The request drives the engine as far
// as the connect, the test then plays the transport and injects the result by hand, and only after
// that is the endpoint's answer due. The journal holds the calls made on the doubles, so the
// counts of one hold only if each round starts with a fresh journal.
TEST_F(QuicClientSystemTest, ActivationCreatesConnectsAndAnswersTheResult) {
  for (int32_t type : {oxa::LayerOneActiveConnectReq, oxa::LayerOneResumeConnectReq}) {
    SCOPED_TRACE(type);
    const int32_t answer =
        type == oxa::LayerOneActiveConnectReq ? oxa::LayerOneActiveConnectResp
                                              : oxa::LayerOneResumeConnectResp;
    Send(Request(type, kHost, {"10.0.0.1", "10.0.0.2"}));
    std::vector<Call> connects = journal_->WaitNamed("connect", 1);
    ASSERT_EQ(connects.size(), 1u);
    std::vector<Call> creates = journal_->Named("createEndpoint");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].id, kConnection);
    EXPECT_EQ(creates[0].local, Ep("0.0.0.0", 0));
    EXPECT_EQ(creates[0].remote, Ep("10.0.0.1", 443));
    EXPECT_EQ(creates[0].a, 1);
    EXPECT_EQ(creates[0].b, 0);
    const net::ClientConnectRequest& request = connects[0].request;
    EXPECT_EQ(request.version, "0.0.1");
    EXPECT_EQ(request.mtu, 1400);
    EXPECT_EQ(request.resume, 0);  // a resume too: the engine always asks for a new one
    ASSERT_NE(request.options, nullptr);
    EXPECT_EQ(request.options->GetValue32(2), kHost);
    EXPECT_EQ(request.options->GetValue32(3), kHost);
    EXPECT_EQ(request.options->GetValue32(1), 0u);
    EXPECT_EQ(request.options->GetValue32(5), 0u);
    std::vector<Call> bypass = journal_->WaitNamed("SetLayerOneByPassHostIp", 1);
    ASSERT_EQ(bypass.size(), 1u);
    EXPECT_EQ(bypass[0].local, Ep("0.0.0.0", 0));

    client()->Result(kConnection, true, 0);
    oxa::OXAEventPtr result = Answer(0, answer);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(CodeOf(result), 0);
    EXPECT_EQ(journal_->WaitNamed("OnEventUp", 1).size(), 1u);
    EXPECT_EQ(system_->GetUeId(), static_cast<int32_t>(kHost));
    std::vector<Call> reserved = journal_->Named("reservedL2DataSocket");
    ASSERT_EQ(reserved.size(), 1u);
    EXPECT_EQ(reserved[0].id, kConnection);
    EXPECT_EQ(reserved[0].remote, Ep("10.0.0.1", 443));
    EXPECT_EQ(reserved[0].a, static_cast<int32_t>(kHost));
    std::vector<Call> devices = journal_->Named("CreateUdpDevice");
    ASSERT_EQ(devices.size(), 1u);
    // The device id is laid out the other way round from the connection id: the host is in the low
    // 32 bits with a 1 above it, so host 0x1234 gives 0x100001234.
    EXPECT_EQ(devices[0].id, kHost + (uint64_t{1} << 32));
    std::vector<Call> runtime = journal_->Named("SetProtocolRunTime");
    ASSERT_EQ(runtime.size(), 1u);
    EXPECT_EQ(runtime[0].arg_loop, ClientLoop(kConnection));
    // Both registrations are waited for rather than read at once. Types 65 and 71 are also sent
    // through HandleCtrlIndication in the control indication test below.
    std::vector<Call> handlers = journal_->WaitNamed("RegisterIndicationHandle", 2);
    ASSERT_EQ(handlers.size(), 2u);
    EXPECT_EQ(handlers[0].a, 65);
    EXPECT_EQ(handlers[1].a, 71);
    // The order of the set-up steps.
    const std::string names = journal_->Names();
    // The names are joined by single spaces and searched as one run, so a call that slips in
    // between two of these steps fails the test just as a swapped pair does.
    EXPECT_NE(names.find("createEndpoint reservedL2DataSocket CreateUdpDevice SetProtocolRunTime "
                         "connect SetLayerOneByPassHostIp"),
              std::string::npos)
        << names;

    // Stop, and start over for the next type.
    Stop(kHost);
    // Index 1, because the activation's answer was event 0 of this round.
    Answer(1, oxa::StopNetworkEngineResp);
    Rebuild();
  }
}

// Each row injects one failed result into a fresh system and compares the code in the answer.
// Codes 5 and 10008 pass through unchanged. A failure that carries error 0 is answered with 10003,
// since a 0 in the answer is what a success reports.
TEST_F(QuicClientSystemTest, FailedResultsAreAnsweredWithTheirCause) {
  // A prohibited host (10008) learns it from the answer alone: the endpoint
  // answers its host first and then marks the host prohibited itself, which
  // a 777 ahead of the answer would pre-empt (for activation and resume).
  constexpr int32_t kActive = oxa::LayerOneActiveConnectReq;
  constexpr int32_t kResume = oxa::LayerOneResumeConnectReq;
  struct Row {
    int32_t type;
    int32_t answer_type;
    int32_t error;
    int32_t answered;
  } rows[] = {{kActive, oxa::LayerOneActiveConnectResp, 5, 5},
              {kActive, oxa::LayerOneActiveConnectResp, 0, 10003},
              {kActive, oxa::LayerOneActiveConnectResp, 10008, 10008},
              {kResume, oxa::LayerOneResumeConnectResp, 10008, 10008}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    Rebuild();
    Send(Request(row.type, kHost, {"10.0.0.1"}));
    ASSERT_EQ(journal_->WaitNamed("connect", 1).size(), 1u);
    client()->Result(kConnection, false, row.error);
    oxa::OXAEventPtr answer = Answer(0, row.answer_type);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(CodeOf(answer), row.answered);
    // One event, the answer, has been taken, so 1 is the number of events allowed so far.
    ExpectNothingBefore(1);
  }
}

TEST_F(QuicClientSystemTest, BadRequestsAreRefusedBeforeAnyClientIsMade) {
  struct Row {
    std::vector<std::string> gateways;
    std::string port;
  } rows[] = {{{"x", "10.0.0.300"}, "443"}, {{}, "443"},        {{"10.0.0.1"}, "0"},
              {{"10.0.0.1"}, "70000"},     {{"10.0.0.1"}, "44x"}, {{"10.0.0.1"}, ""}};
  size_t events = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.port);
    Send(Request(oxa::LayerOneActiveConnectReq, kHost, row.gateways, row.port));
    oxa::OXAEventPtr answer = Answer(events++, oxa::LayerOneActiveConnectResp);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(CodeOf(answer), -1);
  }
  EXPECT_TRUE(journal_->Named("createEndpoint").empty());
  // Only the two rows without a gateway log this text; the four port rows are refused without it.
  EXPECT_EQ(capture_.Count("remote_fgw_pool.size() > 0"), 2);
  EXPECT_EQ(system_->GetUeId(), 0);
}

// Creation fails inside the double, so no result will ever come from the transport and the -1 has
// to be sent by the request path itself. The stop afterwards must still disable the UDP device,
// answer, and bring the ue id back to 0.
TEST_F(QuicClientSystemTest, RefusedCreateAnswersMinusOneAndTheStopStillCompletes) {
  journal_->refuse_create = true;
  Send(Request(oxa::LayerOneActiveConnectReq, kHost, {"10.0.0.1"}));
  oxa::OXAEventPtr answer = Answer(0, oxa::LayerOneActiveConnectResp);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(CodeOf(answer), -1);
  EXPECT_EQ(capture_.Count("ActiveL1Connect error"), 1);
  Stop(kHost);
  Answer(1, oxa::StopNetworkEngineResp);
  EXPECT_EQ(journal_->WaitNamed("DisabledUdpDevice", 1).size(), 1u);
  EXPECT_EQ(system_->GetUeId(), 0);
}

// While a client is active, neither the same host nor another one may start a second layer one, by
// activation or by resume. The checks after the refusals show that the first client's endpoint, ue
// id and gateway pool are untouched.
TEST_F(QuicClientSystemTest, SecondLayerOneRequestIsRefusedUntilAStop) {
  size_t events = 0;
  ActivateOverPool(&events);
  for (uint32_t host : {kHost, kHost + 1}) {
    Send(Request(oxa::LayerOneActiveConnectReq, host, {"10.0.0.9"}));
    oxa::OXAEventPtr answer = Answer(events++, oxa::LayerOneActiveConnectResp);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(CodeOf(answer), -1);
  }
  Send(Request(oxa::LayerOneResumeConnectReq, kHost, {"10.0.0.9"}));
  oxa::OXAEventPtr resume = Answer(events++, oxa::LayerOneResumeConnectResp);
  ASSERT_NE(resume, nullptr);
  EXPECT_EQ(CodeOf(resume), -1);
  // Two activations, for kHost and kHost + 1, and one resume make three refusals.
  EXPECT_EQ(capture_.Count("layer one already active for host="), 3);
  EXPECT_EQ(journal_->Named("createEndpoint").size(), 1u);
  EXPECT_TRUE(journal_->Named("ResetProtocolAndUdp").empty());
  EXPECT_EQ(system_->GetUeId(), static_cast<int32_t>(kHost));
  ASSERT_EQ(system_->remote_fgw_pool().size(), 3u);
  EXPECT_EQ(system_->remote_fgw_pool()[0], Ep("10.0.0.1", 443));

  // The first client still reconnects on a time-out.
  client()->Timeout(kConnection);
  // The first connect came from the activation, so the second is the reconnect.
  EXPECT_EQ(journal_->WaitNamed("connect", 2).size(), 2u);

  // After a stop a request for another host is accepted, over its own pool.
  Stop(kHost);
  Answer(events++, oxa::StopNetworkEngineResp);
  const uint32_t other = 0x77;
  Send(Request(oxa::LayerOneActiveConnectReq, other, {"10.0.0.9"}));
  std::vector<Call> creates = journal_->WaitNamed("createEndpoint", 2);
  ASSERT_EQ(creates.size(), 2u);
  // The host fills the upper 32 bits of the connection id, so 0x77 gives 0x7700000000.
  EXPECT_EQ(creates[1].id, uint64_t{other} << 32);
  EXPECT_EQ(creates[1].remote, Ep("10.0.0.9", 443));
}

// The counterpart of the refusal above: here the client is gone without a stop. A close with 10007
// removes it, where the close with 5 in the reconnect rows leads to another connect. The same host
// may then activate again, and its new result is answered like a first one.
TEST_F(QuicClientSystemTest, RemovedClientLetsANewRequestReplaceTheRecord) {
  size_t events = 0;
  ActivateOverPool(&events);
  // The loop is fetched while the client is still registered, and drained after the close so that
  // the removal has run before FindClient looks.
  base::MessageLoop* loop = ClientLoop(kConnection);
  client()->Close(kConnection, 10007);
  Drain(loop);
  ASSERT_FALSE(client()->FindClient(kConnection, nullptr));
  Send(Request(oxa::LayerOneActiveConnectReq, kHost, {"10.0.0.5"}));
  ASSERT_EQ(journal_->WaitNamed("connect", 2).size(), 2u);
  std::vector<Call> creates = journal_->Named("createEndpoint");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[1].remote, Ep("10.0.0.5", 443));
  client()->Result(kConnection, true, 0);
  oxa::OXAEventPtr answer = Answer(events, oxa::LayerOneActiveConnectResp);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(CodeOf(answer), 0);
}

// Only the first result after a request is answered. A later success brings the interface up
// again, which the second OnEventUp shows, but it must not produce another activation answer that
// the endpoint did not ask for.
TEST_F(QuicClientSystemTest, ReconnectSuccessIsNotAnswered) {
  size_t events = 0;
  ActivateOverPool(&events);
  client()->Timeout(kConnection);
  ASSERT_EQ(journal_->WaitNamed("connect", 2).size(), 2u);
  client()->Result(kConnection, true, 0);
  ASSERT_EQ(journal_->WaitNamed("OnEventUp", 2).size(), 2u);
  // An unwanted answer could still be on its way when OnEventUp is seen, so the test waits before
  // it checks for silence.
  Settle();
  ExpectNothingBefore(events);
  EXPECT_GE(capture_.Count(" indcation ue status :0"), 1);
}

// The EAP answer goes to the provisioning recorder and the layer-two answers to the endpoint's,
// which is why both are read from index 0. The device start is sent last and gets no answer, so
// two answers stand against three log lines about the lacking layer one.
TEST_F(QuicClientSystemTest, LayerTwoAndEapRequestsGetHonestFailures) {
  Send(std::make_shared<oxa::OXAEventEapAuthenticateReq>());
  oxa::OXAEventPtr eap = provisioning_.WaitFor(0);
  ASSERT_NE(eap, nullptr);
  ASSERT_EQ(eap->GetEventType(), oxa::EapAuthenticateResp);
  EXPECT_EQ(static_cast<oxa::OXAEventEapAuthenticateResp&>(*eap).error_code, -1);
  EXPECT_TRUE(static_cast<oxa::OXAEventEapAuthenticateResp&>(*eap).host_key.empty());
  Send(std::make_shared<oxa::OXAEventLayerTwoActiveConnectReq>());
  Send(std::make_shared<oxa::OXAEventLayerTwoResumeConnectReq>());
  Send(std::make_shared<oxa::OXAEventDeviceStart>());
  EXPECT_EQ(CodeOf(Answer(0, oxa::LayerTwoActiveConnectResp)), -1);
  EXPECT_EQ(CodeOf(Answer(1, oxa::LayerTwoResumeConnectResp)), -1);
  ExpectNothingBefore(2);
  EXPECT_EQ(capture_.Count("layer-two engine not available"), 0);
  // Layer-two requests without layer one are refused.
  EXPECT_EQ(capture_.Count("without its layer one"), 3);
  // The EAP request without a device record fails before anything is sent.
  EXPECT_EQ(capture_.Count("HandleEapAuthenticateReq: no device record, answered -1"), 1);
  EXPECT_EQ(provisioning_.count(), 1u);
}

// --- Reconnection ---

struct ReconnectRow {
  const char* name;
  const char* script;  // T time-out, C close(5), S success
  std::vector<std::string> resets;  // kind letter + gateway's last byte: "1.2"
  int32_t status_kind;              // the one 777 expected, 0 for none
  // googletest calls this to print the parameter; without it a failing row would be shown as raw
  // bytes.
  friend void PrintTo(const ReconnectRow& row, std::ostream* os) { *os << row.name; }
};

// Joins the system fixture with the parameter interface, so each row runs as a test of its own on
// its own fixture object.
class ReconnectTest : public QuicClientSystemTest,
                      public ::testing::WithParamInterface<ReconnectRow> {};

TEST_P(ReconnectTest, CountsFailuresAndRotatesGateways) {
  const ReconnectRow& row = GetParam();
  size_t events = 0;
  ActivateOverPool(&events);
  // Both start at 1 because the activation has already caused one connect and one up event.
  size_t ups = 1, connects = 1;
  for (const char* step = row.script; *step; ++step) {
    if (*step == 'S') {
      client()->Result(kConnection, true, 0);
      // Each step waits for its own effect before the next is injected, a success for another up
      // event and a failure for another connect. Otherwise the failures could overlap and the
      // order of the resets would not be fixed.
      ASSERT_EQ(journal_->WaitNamed("OnEventUp", ++ups).size(), ups);
      Settle();
      continue;
    }
    if (*step == 'T') client()->Timeout(kConnection);
    if (*step == 'C') client()->Close(kConnection, 5);
    ASSERT_EQ(journal_->WaitNamed("connect", ++connects).size(), connects) << row.name;
  }
  std::vector<std::string> seen;
  for (const Call& c : journal_->All()) {
    if (c.name != "ResetProtocolAndUdp" && c.name != "ResetProtocolOnly") continue;
    seen.push_back(std::string(c.name == "ResetProtocolAndUdp" ? "1" : "2") + "." +
                   std::to_string(c.remote.address()[3]));
  }
  EXPECT_EQ(seen, row.resets);
  // A row without an expected status leaves the event count as it was, so the silence check at the
  // end also covers an indication that should not have come.
  if (row.status_kind != 0) {
    oxa::OXAEventPtr status = Answer(events++, oxa::StatusIndication);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(static_cast<oxa::OXAEventStatusIndication&>(*status).status, row.status_kind);
  }
  ExpectNothingBefore(events);
}

// A time-out moves to the next gateway and wraps, so TTT visits 2, 3 and 1; a close stays where it
// is, so TCC remains on 2 after its one time-out. The third failure in a row raises the status,
// and its kind follows the last failure: 2 for a time-out, 5 for a close. In TSTT the success
// clears the count, leaving two failures and no status, but not the gateway position, which goes
// on to 3 and 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReconnectTest,
    ::testing::Values(ReconnectRow{"TTT", "TTT", {"1.2", "1.3", "1.1"}, 2},
                      ReconnectRow{"TCC", "TCC", {"1.2", "1.2", "1.2"}, 5},
                      ReconnectRow{"CCC", "CCC", {"1.1", "1.1", "1.1"}, 5},
                      ReconnectRow{"TSTT", "TSTT", {"1.2", "1.3", "1.1"}, 0}),
    [](const ::testing::TestParamInfo<ReconnectRow>& info) { return info.param.name; });

// With a limit of 1 the first failure already reaches it, and a negative limit behaves the same
// instead of switching the report off. The second time-out shows that the indication is raised
// again, not just once per connection.
TEST_F(QuicClientSystemTest, LimitOneOrBelowRaisesAtEveryFailure) {
  for (int32_t limit : {1, -5}) {
    SCOPED_TRACE(limit);
    oxa::param::system_max_L1_reconnect_count().set_value(limit);
    size_t events = 0;
    ActivateOverPool(&events);
    for (int i = 0; i < 2; ++i) {
      client()->Timeout(kConnection);
      oxa::OXAEventPtr status = Answer(events++, oxa::StatusIndication);
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(static_cast<oxa::OXAEventStatusIndication&>(*status).text, "L1QuicTimeout");
    }
    // The stop and the rebuild end this limit's client, so the next limit begins with a new
    // activation and event index 0.
    Stop(kHost);
    Answer(events++, oxa::StopNetworkEngineResp);
    Rebuild();
  }
}

// Three reconnect cases in sequence on one client, so the later counts build on the earlier steps.
// With a single gateway the rotation wraps onto itself, and both time-outs reset towards 10.0.0.1.
TEST_F(QuicClientSystemTest, OnePoolGatewayAndIgnoredClosesAndRefusedResets) {
  Send(Request(oxa::LayerOneActiveConnectReq, kHost, {"10.0.0.1"}));
  ASSERT_EQ(journal_->WaitNamed("connect", 1).size(), 1u);
  client()->Result(kConnection, true, 0);
  Answer(0, oxa::LayerOneActiveConnectResp);
  client()->Timeout(kConnection);
  client()->Timeout(kConnection);
  // One connect from the activation and one for each of the two time-outs.
  ASSERT_EQ(journal_->WaitNamed("connect", 3).size(), 3u);
  for (const Call& c : journal_->Named("ResetProtocolAndUdp")) EXPECT_EQ(c.remote, Ep("10.0.0.1", 443));

  // Reasons 0 and 81: the interface goes down, nothing is reset.
  const size_t resets = journal_->Named("ResetProtocolAndUdp").size();
  client()->Close(kConnection, 0);
  client()->ClosedSlot(kConnection, 81);
  // Two time-outs and two closes each took the interface down once, which makes four.
  EXPECT_EQ(journal_->WaitNamed("OnEventDown", 4).size(), 4u);
  Settle();
  EXPECT_EQ(journal_->Named("ResetProtocolAndUdp").size(), resets);

  // A refused reset is not followed by a connect, and the loop stays free.
  journal_->accept_resets = false;
  client()->Timeout(kConnection);
  EXPECT_EQ(journal_->WaitNamed("ResetProtocolAndUdp", resets + 1).size(), resets + 1);
  Settle();
  // Still three: the refused reset is recorded as attempted, but no connect follows it.
  EXPECT_EQ(journal_->Named("connect").size(), 3u);
  EXPECT_EQ(capture_.Count("reset refused"), 1);
}

// Builds the system in APP_MODE without the fixture, with one master and two slaves on the same
// host. Unlike the device rows above, the first time-outs here reset the master alone on its
// current gateway; reaching the limit of 3 moves the master and both slaves together. The resets
// are ResetProtocolOnly, so the UDP side is left as it is.
TEST(AppClientModeTest, TimeOutAtTheLimitMovesTheMasterAndItsSlavesToTheNextGateway) {
  StartLoops();
  oxa::param::system_max_L1_reconnect_count().set_value(3);
  auto journal = std::make_shared<Journal>();
  net::SetTransportMakers(DoubleMakers(journal));
  auto system = std::make_shared<net::RylQuicSocketSystem>();
  system->init(net::APP_MODE);
  net::RylClientLayerOneEngine engine(system.get());
  engine.RegisterToQuicEngine();
  const int32_t master = static_cast<int32_t>(kHost);
  // The top four bits of a ue id hold the slave's index: with host 0x1234 these are 0x10001234 and
  // 0x30001234, and the master has index 0.
  const int32_t slaves[] = {master | (1 << 28), master | (3 << 28)};
  base::MessageLoop* loop = oxa::GetModuleLoop(oxa::MODULE_OXAD_PROV);
  // The engine is called on its module loop. The task gets plain pointers to the local engine and
  // slave array, which stay valid because the loop is drained before the test goes on.
  loop->PostTask(FROM_HERE, base::BindOnce([](net::RylClientLayerOneEngine* e, int32_t m,
                                              const int32_t* s) {
    std::vector<IPEndPoint> pool = {Ep("10.0.0.1", 443), Ep("10.0.0.2", 443), Ep("10.0.0.3", 443)};
    for (int32_t ue : {m, s[0], s[1]}) {
      // The cast to unsigned makes the shift fill with zeros, so an index with its high bit set
      // would not turn into a negative number.
      const uint64_t id = net::MakeConnectionId(kHost, static_cast<uint32_t>(ue) >> 28);
      ASSERT_EQ(e->createClientLayerOneEndPoint(ue, id, m, Ep("0.0.0.0", 0), pool[0], 1, 0), ue);
      net::L1ConnectionParam param;
      param.ue_id = m;
      param.slave = ue != m;
      e->clientConnectRemote(ue, param);
    }
    // The pool is set after the three endpoints were made towards its first gateway, so they all
    // start from 10.0.0.1.
    e->ResetRemoteGwPool(m, pool);
  }, &engine, master, slaves));
  Drain(loop);
  auto* client = static_cast<ScriptedClientEndpoint*>(system->L1QuicEngine()->client_endpoint());
  oxa_test::LogCapture capture;
  for (int i = 0; i < 3; ++i) client->Timeout(net::MakeConnectionId(kHost, 0));
  // Time-outs one and two reset the master once each, and the third resets the master and two
  // slaves: 1 + 1 + 3 = 5.
  ASSERT_EQ(journal->WaitNamed("ResetProtocolOnly", 5).size(), 5u);
  Drain(loop);
  std::vector<std::string> seen;
  for (const Call& c : journal->Named("ResetProtocolOnly")) {
    // The low four bits of the connection id give the index, so "3@2" is slave 3 moved to
    // 10.0.0.2.
    seen.push_back(std::to_string(c.id & 0xF) + "@" + std::to_string(c.remote.address()[3]));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0@1", "0@1", "0@2", "1@2", "3@2"}));
  EXPECT_TRUE(journal->Named("ResetProtocolAndUdp").empty());
  EXPECT_EQ(capture.Count("layer=1 kind=2 code=3"), 1);
  // Three connects from the set-up and one after each of the five resets.
  EXPECT_EQ(journal->Named("connect").size(), 8u);
  // The client's loop finishes its queued work before the local system, engine and journal are
  // destroyed.
  Drain(client->GetMessageLoopByConnectionId(net::MakeConnectionId(kHost, 0)));
  net::SetTransportMakers({});
}

// --- MTU rule ---

TEST_F(QuicClientSystemTest, UdpResetResetsTheProtocolOnlyWhenTheMtuShrank) {
  // Here used is the MTU the connection was made with and configured the one set afterwards. Only
  // the first row, 1452 down to 1400 with the switch on, resets the protocol and connects again.
  // Shrinking alone is not enough: the same change with the switch off, or 1500 to 1460 with it
  // on, resets just the client's UDP side, as do an unset and a grown MTU.
  struct Row {
    int32_t used, configured, enabled;
    const char* reset;
    bool connect;
  } rows[] = {{1452, 1400, 1, "ResetProtocolAndUdp", true},
              {1452, 1400, 0, "ResetClientUdp", false},
              {1500, 1460, 1, "ResetClientUdp", false},
              {0, 1400, 1, "ResetClientUdp", false},
              {1400, 1452, 1, "ResetClientUdp", false}};
  net::RylClientLayerOneEngine* engine = system_->layer_one_engine();
  // No connect made yet: nothing happens.
  base::MessageLoop* loop = oxa::GetModuleLoop(oxa::MODULE_OXAD_PROV);
  // Starts at -1 so that the 0 checked below proves the call ran and returned it.
  int32_t early = -1;
  loop->PostTask(FROM_HERE, base::BindOnce([](net::RylClientLayerOneEngine* e, int32_t* out) {
                   *out = e->DoLayerOneQuicUdpReset(kHost, false, Ep("10.1.1.1", 0));
                 }, engine, &early));
  Drain(loop);
  EXPECT_EQ(early, 0);
  EXPECT_TRUE(journal_->Named("ResetClientUdp").empty());
  EXPECT_TRUE(journal_->Named("ResetProtocolAndUdp").empty());

  for (const Row& row : rows) {
    SCOPED_TRACE(row.used);
    // The value has to be in the configuration before Rebuild makes the new system; the MTU in the
    // connect request then confirms that it was taken up.
    config_["dev_prov_dev_minimum_mtu"] = std::to_string(row.used);
    Rebuild();
    // Rebuild replaces the system, so the engine pointer from the previous round must not be used
    // again.
    engine = system_->layer_one_engine();
    oxa::param::system_client_mtu_enabled().set_value(row.enabled);
    Send(Request(oxa::LayerOneActiveConnectReq, kHost, {"10.0.0.1"}));
    ASSERT_EQ(journal_->WaitNamed("connect", 1).size(), 1u);
    EXPECT_EQ(journal_->Named("connect")[0].request.mtu, row.used);
    // Both calls go in one task on the engine's loop, so the new MTU is in place when the reset
    // compares it.
    loop->PostTask(FROM_HERE, base::BindOnce([](net::RylClientLayerOneEngine* e, int32_t mtu) {
                     e->ResetConfiguredMtu(kHost, mtu);
                     e->DoLayerOneQuicUdpReset(kHost, false, Ep("10.1.1.1", 0));
                   }, engine, row.configured));
    Drain(loop);
    std::vector<Call> resets = journal_->Named(row.reset);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].local, Ep("10.1.1.1", 0));
    // A protocol reset needs a new connect on top of the first; a UDP reset keeps the existing
    // connection.
    EXPECT_EQ(journal_->Named("connect").size(), row.connect ? 2u : 1u);
  }
}

// --- Stop ---

TEST_F(QuicClientSystemTest, StopRemovesLayerTwoThenLayerOneThenAnswers) {
  // Idle: answered at once, nothing removed.
  Stop(kHost);
  Answer(0, oxa::StopNetworkEngineResp);
  EXPECT_EQ(capture_.Count("RylClientLayerTwoEngine::RemoveClientByHostID"), 0);

  // Starts at 1 because the idle stop's answer was event 0.
  size_t events = 1;
  ActivateOverPool(&events);
  Stop(kHost);
  Answer(events++, oxa::StopNetworkEngineResp);
  std::vector<Call> deleted = journal_->Named("SendDeleteClientRequest");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].id, kConnection);
  // 10014 is the cause that goes with a stop; the last test shows that closing with another cause
  // raises no stop answer.
  EXPECT_EQ(deleted[0].a, 10014);
  EXPECT_EQ(deleted[0].loop, oxa::QuicThreadPoolGetMessageLoop(100000));
  std::string names = journal_->Names();
  EXPECT_NE(names.find("SendDeleteClientRequest DisabledUdpDevice"), std::string::npos) << names;
  EXPECT_EQ(journal_->Named("DisabledUdpDevice")[0].id, kHost);
  const std::vector<std::string> lines = capture_.Messages();
  // Gives the index of the first line with the text, or the number of lines when there is none. A
  // missing layer-two line therefore sorts last and fails the comparison below.
  auto at = [&](const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
  };
  EXPECT_LT(at("RylClientLayerTwoEngine::closeLayerTwoEndPoint"),
            at("RylClientLayerOneEngine::closeClientLayerOneEndPoint, clientId="));
  EXPECT_EQ(system_->GetUeId(), 0);
}

// The stop and the result race on different loops, and both outcomes are allowed. If the
// activation is answered first, the stop's answer must follow as the second event. If the stop is
// answered first, the result has come too late and must not be answered at all.
TEST_F(QuicClientSystemTest, StopWhileAResultIsInFlightAnswersAtMostOnce) {
  Send(Request(oxa::LayerOneActiveConnectReq, kHost, {"10.0.0.1"}));
  ASSERT_EQ(journal_->WaitNamed("connect", 1).size(), 1u);
  // Fetched before the stop, since the client may be gone by the time the loop is drained.
  base::MessageLoop* loop = ClientLoop(kConnection);
  Stop(kHost);
  client()->Result(kConnection, true, 0);
  oxa::OXAEventPtr first = endpoint_->WaitFor(0);
  ASSERT_NE(first, nullptr);
  if (first->GetEventType() == oxa::LayerOneActiveConnectResp) {
    Answer(1, oxa::StopNetworkEngineResp);
    ExpectNothingBefore(2);
  } else {
    EXPECT_EQ(first->GetEventType(), oxa::StopNetworkEngineResp);
    // The client's loop is drained before the engine's, so that work the first hands to the second
    // is covered as well.
    Drain(loop);
    Drain(oxa::GetModuleLoop(oxa::MODULE_OXAD_PROV));
    ExpectNothingBefore(1);
  }
}

// --- Control indications and engine events ---

TEST_F(QuicClientSystemTest, HostProhibitedIndicationClosesLayerTwoAndReports) {
  size_t events = 0;
  ActivateOverPool(&events);
  base::MessageLoop* loop = ClientLoop(kConnection);
  // Posts each indication to the connection's loop and waits for it, so the four below are handled
  // strictly one after the other.
  auto indicate = [&](int32_t type, int32_t target) {
    loop->PostTask(FROM_HERE, base::BindOnce([](net::QuicClientSystem* s, int32_t t, int32_t to) {
                     s->HandleCtrlIndication(t, to, 0x99, "", 0);
                   }, system_.get(), type, target));
    Drain(loop);
  };
  // Only the last of the four may reach the endpoint. Type 65 for 0x55 names another host and is
  // just logged, 71 raises no status, and 33 is unknown. The log prints decimal numbers: 0x55 is
  // 85, the sender 0x99 is 153 and the host 0x1234 is 4660.
  indicate(65, 0x55);
  indicate(71, kHost);
  indicate(33, kHost);
  indicate(65, kHost);
  oxa::OXAEventPtr status = Answer(events++, oxa::StatusIndication);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(static_cast<oxa::OXAEventStatusIndication&>(*status).text, "HostProhibited");
  EXPECT_EQ(capture_.Count("RYL_CONTROL_IND_HOST_PROHIBITED for target=85 from sender=153"), 1);
  EXPECT_EQ(capture_.Count("RylClientLayerTwoEngine::closeLayerTwoEndPoint, clientId=4660, nofound"), 1);
  EXPECT_EQ(capture_.Count("HandleCtrlIndication unknown type 33"), 1);
  EXPECT_EQ(capture_.Count("sender=153"), 3);
  ExpectNothingBefore(events);
}

TEST_F(QuicClientSystemTest, EngineEventsReachTheEndpointAsStatusIndications) {
  size_t events = 0;
  ActivateOverPool(&events);
  base::MessageLoop* loop = oxa::GetModuleLoop(oxa::MODULE_OXAD_PROV);
  // Code 3 on layer one is posted to the engine loop: held, nothing comes.
  base::WaitableEvent release;
  // Blocks the engine's loop until the signal. The time-out is raised first but waits behind this
  // task, while the layer-two database error overtakes it, which shows that the latter does not
  // pass through that loop.
  loop->PostTask(FROM_HERE, base::BindOnce([](base::WaitableEvent* e) { e->Wait(); }, &release));
  int32_t host = kHost;
  system_->CoordinateEngineEvent(1, 2, net::IF_TIMEOUT, &host);
  system_->CoordinateEngineEvent(2, 2, net::DB_IO_ERROR, &host);
  oxa::OXAEventPtr db = Answer(events++, oxa::StatusIndication);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(static_cast<oxa::OXAEventStatusIndication&>(*db).text, "DBIOError");
  release.Signal();
  oxa::OXAEventPtr timeout = Answer(events++, oxa::StatusIndication);
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(static_cast<oxa::OXAEventStatusIndication&>(*timeout).status, 2);
  // 4 and 6 on layer one; 4 on layer two, 8 and 13 nothing.
  system_->CoordinateEngineEvent(2, 2, net::IF_HOST_PROHIBITED, &host);
  system_->CoordinateEngineEvent(1, 2, 8, &host);
  system_->CoordinateEngineEvent(1, 2, 13, &host);
  system_->CoordinateEngineEvent(1, 2, net::IF_HOST_PROHIBITED, &host);
  system_->CoordinateEngineEvent(1, 2, net::IF_PROTOCOL_ERROR, &host);
  // The events that should stay silent were raised first, so an indication from one of them would
  // take one of these two places or show up in the final check.
  oxa::OXAEventPtr prohibited = Answer(events++, oxa::StatusIndication);
  oxa::OXAEventPtr protocol = Answer(events++, oxa::StatusIndication);
  ASSERT_NE(protocol, nullptr);
  EXPECT_EQ(static_cast<oxa::OXAEventStatusIndication&>(*prohibited).status, 1);
  EXPECT_EQ(static_cast<oxa::OXAEventStatusIndication&>(*protocol).text, "L1ProtocolError");
  ExpectNothingBefore(events);
}

TEST_F(QuicClientSystemTest, ReleasedWhileItsTasksAreInFlight) {
  // Each cycle drops the system at a different point while results,
  // time-outs, closes and the stop are still queued on the loops.
  for (int cycle = 0; cycle < 20; ++cycle) {
    // Apart from the connect, nothing is compared here: the test passes when every release goes
    // through without a crash or a hang.
    SCOPED_TRACE(cycle);
    Send(Request(oxa::LayerOneActiveConnectReq, kHost, {"10.0.0.1", "10.0.0.2"}));
    ASSERT_EQ(journal_->WaitNamed("connect", 1).size(), 1u);
    // The remainder by 4 picks how much is queued: nothing, a result, a result and a time-out, or
    // all three. The stop is added in cycles 0, 5, 10 and 15, whose remainders are 0, 1, 2 and 3,
    // so 20 cycles cover each mix with and without a stop.
    if (cycle % 4 >= 1) client()->Result(kConnection, cycle % 2 == 0, 5);
    if (cycle % 4 >= 2) client()->Timeout(kConnection);
    if (cycle % 4 >= 3) client()->Close(kConnection, 7);
    if (cycle % 5 == 0) Stop(kHost);
    // The endpoint's reference goes as it does on a restart; the endpoint
    // double goes right after it.
    net::EndpointHandle(std::move(system_)).reset();
    // A new journal keeps calls that the old doubles record late out of the next cycle, which
    // expects exactly one connect. Journal, makers and endpoint double must be in place before
    // Build.
    journal_ = std::make_shared<Journal>();
    net::SetTransportMakers(DoubleMakers(journal_));
    endpoint_ = std::make_unique<oxa_test::OXAEventRecorder>("endpoint_double");
    Build();
  }
}

// --- Layer-one engine units ---

TEST_F(QuicClientSystemTest, MissingRecordsAreLoggedNotFatal) {
  net::RylClientLayerOneEngine* engine = system_->layer_one_engine();
  // Lookups for an unknown id give 0, or an empty optional for the record, so callers have to
  // treat 0 as not found.
  EXPECT_EQ(engine->GetUeIdByConnectionID(1, 42), 0);
  EXPECT_EQ(engine->GetConnectionIdByUeId(1, 42), 0u);
  EXPECT_FALSE(engine->GetClientLayerOneInforByUeId(42).has_value());
  EXPECT_EQ(capture_.Count("not found ue index"), 2);

  // A save failure after the record went: DB_IO_ERROR with ue id 0.
  size_t events = 0;
  ActivateOverPool(&events);
  std::vector<Call> none;
  // Taken before the stop removes the connection, because the task that looks up the missing
  // record is posted to it afterwards.
  base::MessageLoop* loop = ClientLoop(kConnection);
  Stop(kHost);
  Answer(events++, oxa::StopNetworkEngineResp);
  loop->PostTask(FROM_HERE, base::BindOnce([](net::RylClientLayerOneEngine* e) {
                   e->OnSaveDBError(e->GetUeIdByConnectionID(1, kConnection));
                 }, engine));
  oxa::OXAEventPtr status = Answer(events++, oxa::StatusIndication);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(static_cast<oxa::OXAEventStatusIndication&>(*status).text, "DBIOError");
  EXPECT_EQ(capture_.Count("OnSaveDBError ueId=0"), 1);
}

TEST_F(QuicClientSystemTest, IndicationLengthsAreBoundedAndTheBytesCopied) {
  size_t events = 0;
  ActivateOverPool(&events);
  net::RylClientLayerOneEngine* engine = system_->layer_one_engine();
  // The values just outside the accepted range, whose upper end is the 65526 bytes sent below.
  for (int32_t length : {-1, 65527}) {
    engine->SendCtrlInidicationFromClient(kHost, 1, 80, kHost, "", length);
  }
  EXPECT_EQ(capture_.Count("SendCtrlInidicationFromClient length -1 refused"), 1);
  EXPECT_EQ(capture_.Count("SendCtrlInidicationFromClient length 65527 refused"), 1);
  {
    auto bytes = std::make_unique<std::string>(65526, 'x');
    engine->SendCtrlInidicationFromClient(kHost, 1, 80, kHost, bytes->data(), 65526);
  }  // freed before the posted send reads its copy
  std::vector<Call> sent = journal_->WaitNamed("SendCtrlIndication", 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, std::string(65526, 'x'));
  EXPECT_EQ(sent[0].a, 80);
  // The call passes kHost twice, so both halves of the id are the same.
  EXPECT_EQ(sent[0].id, (uint64_t{kHost} << 32) | kHost);
  EXPECT_EQ(sent[0].loop, ClientLoop(kConnection));
}

// The text is read as a hexadecimal mask, clamped to the signed 32-bit range and combined with the
// host by a bitwise and. Nine F digits clamp to 0x7FFFFFFF, which -1 leaves as it is; 0x0F0F with
// FF gives 0x0F; the negative text clamps to 0x80000000.
TEST(LayerOneEngineTest, SecretHostIdKeepsTheResultOutOfTheLog) {
  oxa_test::LogCapture capture;
  EXPECT_EQ(net::RylClientLayerOneEngine::secretL1ConnectionHostID(-1, "FFFFFFFFF"), 0x7FFFFFFF);
  EXPECT_EQ(net::RylClientLayerOneEngine::secretL1ConnectionHostID(0x0F0F, "FF"), 0x0F);
  EXPECT_EQ(net::RylClientLayerOneEngine::secretL1ConnectionHostID(-1, "-FFFFFFFFF"),
            static_cast<int32_t>(0x80000000u));
  EXPECT_EQ(capture.Count("secretL1ConnectionHostID host = -1"), 2);
  // 2147483647 is 0x7FFFFFFF, the first call's result: the input may be logged, the result may
  // not.
  EXPECT_EQ(capture.Count("2147483647"), 0);
  EXPECT_EQ(capture.Count("secreted"), 0);
}

// No activation is made, so both closes find no record and log it. The one with 10008 ends there;
// the one with 10014 still disables the UDP device and answers the stop, so an endpoint that stops
// an idle engine is not left waiting.
TEST_F(QuicClientSystemTest, CloseWithoutRecordRaisesTheStopOnlyForCause10014) {
  net::RylClientLayerOneEngine* engine = system_->layer_one_engine();
  base::MessageLoop* loop = oxa::GetModuleLoop(oxa::MODULE_OXAD_PROV);
  loop->PostTask(FROM_HERE, base::BindOnce([](net::RylClientLayerOneEngine* e) {
                   e->closeClientLayerOneEndPoint(kHost, 10008);
                   e->closeClientLayerOneEndPoint(kHost, 10014);
                 }, engine));
  Answer(0, oxa::StopNetworkEngineResp);
  EXPECT_EQ(capture_.Count("closeClientLayerOneEndPoint, clientId=4660, nofound"), 2);
  EXPECT_EQ(journal_->Named("DisabledUdpDevice").size(), 1u);
  ExpectNothingBefore(1);
}

}  // namespace
}  // namespace transport_test
