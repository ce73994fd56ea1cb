// The device engine's layer two against doubles: the 263 and 519 requests
// and their answers, time-outs, closes, resets, indications 65 and 71, and
// the stop with a layer-two record.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/waitable_event.h"
#include "engine/module_thread_manager.h"
#include "engine/oxa_event.h"
#include "engine/registered_parameters.h"
#include "transport/client_system_fixture.h"
#include "transport/ryl_client_layer_two_engine.h"

namespace transport_test {
namespace {

// Both request kinds take the same path and differ only in the event type that answers them. The
// test drives the client double by hand: nothing is answered until Result is played. The events
// counter tracks how many recorded events were consumed, so each Answer(events++) reads exactly
// the next one and an extra event would show up as a wrong type.
TEST_F(LayerTwoTest, ActivationAndResumeConnectOverLayerOneAndAnswerAfterTheRegistration) {
  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume);
    size_t events = 0;
    ActivateOverPool(&events);
    SendLayerTwo(resume);
    std::vector<Call> connects = WaitL2("connect", 1);
    ASSERT_EQ(connects.size(), 1u);
    std::vector<Call> creates = L2Named("createEndpoint");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].local, Ep("52.18.0.0", 0));
    EXPECT_EQ(creates[0].remote, Ep("1.0.0.10", 0));
    EXPECT_EQ(creates[0].a, 1);
    std::vector<Call> nodes = L2Named("createUeClientTolmNode");
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].remote, Ep("1.0.0.10", 0));
    EXPECT_EQ(journal_->Named("SetHostIp").size(), 1u);
    const net::ClientConnectRequest& request = connects[0].request;
    EXPECT_EQ(connects[0].loop, L2Loop());
    // The key travels in a field of fixed width, padded with NULs: 3 characters plus 125 NULs make
    // 128 bytes.
    EXPECT_EQ(request.key, std::string("k3y") + std::string(125, '\0'));
    ASSERT_NE(request.options, nullptr);
    EXPECT_EQ(request.options->GetValue32(2), kHost);
    EXPECT_EQ(request.options->GetValue32(3), kHost);
    // Option 1 is 1 for the activation as well as for the resume, so it does not tell the two
    // requests apart.
    EXPECT_EQ(request.options->GetValue32(1), 1u);

    l2_client()->Result(kL2Connection, true, 0);
    oxa::OXAEventPtr answer =
        Answer(events++, resume ? oxa::LayerTwoResumeConnectResp : oxa::LayerTwoActiveConnectResp);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(CodeOf(answer), 0);
    // Registered before the answer left.
    std::vector<Call> registered = journal_->Named("SocketManagerRegister");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].a, static_cast<int32_t>(kHost));
    // The journal's names are joined in call order, so one substring search proves that the three
    // calls were adjacent and in this order. Any old observer is dropped before the new one goes
    // in, which keeps a repeated IF_UP from leaving two.
    const std::string names = journal_->Names();
    EXPECT_NE(names.find("SocketIFUPNotify UnRegisterPolicyObserver:com.vadrok.user.user-conn-"
                         "priority RegisterPolicyObserver:com.vadrok.user.user-conn-priority"),
              std::string::npos)
        << names;
    EXPECT_EQ(journal_->Named("SocketIFUPNotify")[0].id, kL2Connection);
    // A second request while connected: refused, the live connection kept.
    SendLayerTwo(resume);
    EXPECT_EQ(CodeOf(Answer(events++, resume ? oxa::LayerTwoResumeConnectResp
                                              : oxa::LayerTwoActiveConnectResp)),
              -1);
    // The log capture outlives Rebuild, unlike the journal, so the second pass sees its own
    // warning on top of the first one's.
    EXPECT_EQ(capture_.Count("warning ,it has been connectioned"), resume ? 2 : 1);
    EXPECT_EQ(L2Named("createEndpoint").size(), 1u);
    EXPECT_EQ(system_->layer_two_engine()->GetClientL2InforByUeId(kHost)->state,
              net::ClientL2Infor::kConnected);
    Rebuild();
  }
}

TEST_F(LayerTwoTest, FailedRequestsAndResultsAreAnsweredWithTheirCause) {
  struct Row {
    const char* name;
    std::string key;
    bool refuse_create;
    bool has_result;
    int32_t error;
    int32_t answer;
  };
  // A cause from the connection passes through unchanged, as 5 does. A failure that carries 0 is
  // turned into 10003, because 0 in the answer means success. Requests refused before any connect
  // get -1.
  const Row rows[] = {
      {"failure 5", "k", false, true, 5, 5},
      {"failure without a code", "k", false, true, 0, 10003},
      {"create refused", "k", true, false, 0, -1},
      {"key of 128", std::string(128, 'k'), false, false, 0, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    size_t events = 0;
    journal_->refuse_layer_two_create = row.refuse_create;
    ActivateOverPool(&events);
    SendLayerTwo(false, row.key);
    // Only rows that get as far as a connect have a result to play; the others must be answered
    // without one.
    if (row.has_result) {
      ASSERT_EQ(WaitL2("connect", 1).size(), 1u);
      l2_client()->Result(kL2Connection, false, row.error);
    }
    EXPECT_EQ(CodeOf(Answer(events++, oxa::LayerTwoActiveConnectResp)), row.answer);
    EXPECT_TRUE(journal_->Named("SocketManagerRegister").empty());
    if (row.key.size() >= 128) {
      // The length is checked before the endpoint is asked, so an oversized key leaves nothing to
      // undo.
      EXPECT_TRUE(L2Named("createEndpoint").empty());
    }
    if (row.refuse_create) {
      EXPECT_EQ(capture_.Count("layer-two endpoint not created"), 2);
      // A refused create leaves no record behind, unlike a close, which keeps it.
      EXPECT_FALSE(system_->layer_two_engine()->GetClientL2InforByUeId(kHost).has_value());
    }
    Rebuild();
  }
  // The shipped assembly's makers have no Tolm low port yet: no layer-two
  // client can be made, and the client endpoint is not asked.
  net::TransportMakers shipped = DoubleMakers(journal_);
  shipped.tolm_low_port = nullptr;
  // The makers are swapped before Build, so the engine built next runs without the port from its
  // first request.
  net::SetTransportMakers(shipped);
  system_.reset();
  Build();
  {
    size_t events = 0;
    ActivateOverPool(&events);
    SendLayerTwo(false);
    EXPECT_EQ(CodeOf(Answer(events++, oxa::LayerTwoActiveConnectResp)), -1);
    EXPECT_EQ(capture_.Count("layer-two endpoint not created, no Tolm low port"), 1);
    EXPECT_TRUE(L2Named("createEndpoint").empty());
  }
  // The last case has to reach a connect, so it needs makers that can produce a layer-two client
  // again.
  Rebuild();
  // 127 characters fit.
  size_t events = 0;
  ActivateOverPool(&events);
  SendLayerTwo(false, std::string(127, 'k'));
  std::vector<Call> connects = WaitL2("connect", 1);
  ASSERT_EQ(connects.size(), 1u);
  // This is the upper bound: 127 characters and one terminating NUL fill the 128 bytes, which is
  // why a key of 128 is refused above.
  EXPECT_EQ(connects[0].request.key, std::string(127, 'k') + '\0');
}

TEST_F(LayerTwoTest, EveryTimeOutResetsAndReconnectsAndTheFourthReportsAtOnce) {
  size_t events = 0;
  BringUpLayerTwo(&events);
  for (int timeout = 1; timeout <= 5; ++timeout) {
    SCOPED_TRACE(timeout);
    l2_client()->Timeout(kL2Connection);
    // BringUpLayerTwo made the first connect and each time-out adds one, so the fifth time-out
    // brings the total to 6.
    ASSERT_EQ(WaitL2("connect", 1 + timeout).size(), 1u + timeout);
    EXPECT_EQ(L2Named("ResetProtocolOnly").size(), static_cast<size_t>(timeout));
    // Each time-out is IF_DOWN on layer two: the node's sockets are reset.
    EXPECT_EQ(journal_->Named("reset").size(), static_cast<size_t>(timeout));
    // Lets queued work run out first; otherwise the event count below could be read before an
    // unwanted event had arrived.
    Settle();
    Drain(L2Loop());
    if (timeout == 4) {
      oxa::OXAEventPtr status = Answer(events++, oxa::StatusIndication);
      EXPECT_EQ(StatusOf(status), 3);
      EXPECT_EQ(static_cast<const oxa::OXAEventStatusIndication&>(*status).text, "L2QuicTimeout");
    }
    // On every round but the fourth this proves silence: the endpoint has received nothing beyond
    // what the test consumed.
    EXPECT_EQ(endpoint_->count(), events);
  }
  // The fourth time-out ended the first run of the count and the fifth began a new one, so it
  // stands at 1, not 5.
  EXPECT_EQ(system_->layer_two_engine()->GetClientL2InforByUeId(kHost)->reconnect_count, 1);
}

TEST_F(LayerTwoTest, DisabledLayerTwoStoresTheParametersAndStillResets) {
  oxa::param::system_L2_enabled().set_value(0);
  size_t events = 0;
  ActivateOverPool(&events);
  SendLayerTwo(false);
  Settle();
  std::optional<net::ClientL2Infor> record = system_->layer_two_engine()->GetClientL2InforByUeId(kHost);
  ASSERT_TRUE(record.has_value());
  // The parameters are kept although no connection is attempted, and the time-out below still
  // finds a record to act on.
  EXPECT_EQ(record->param.target_host_id, static_cast<int32_t>(kServer));
  l2_client()->Timeout(kL2Connection);
  ASSERT_EQ(journal_->WaitNamed("ResetProtocolOnly", 1).size(), 1u);
  Settle();
  Drain(L2Loop());
  EXPECT_TRUE(L2Named("connect").empty());
}

TEST_F(LayerTwoTest, RefusedResetIsNotWaitedForAndNotFollowedByAConnect) {
  size_t events = 0;
  BringUpLayerTwo(&events);
  journal_->accept_resets = false;
  l2_client()->Timeout(kL2Connection);
  ASSERT_EQ(journal_->WaitNamed("ResetProtocolOnly", 1).size(), 1u);
  Settle();
  Drain(L2Loop());
  // The single connect is the one from BringUpLayerTwo. A reconnect normally waits for the reset
  // to finish, and a refused reset has no finish to wait for.
  EXPECT_EQ(L2Named("connect").size(), 1u);
  EXPECT_EQ(capture_.Count("DoLayerTwoQuicProtocolReset reset refused"), 1);
}

TEST_F(LayerTwoTest, ClosesReportAndNeverReconnect) {
  struct Row {
    int32_t reason;
    const char* expected;
  };
  // Reason 10014 ends the whole session: layer one is deleted with the same reason and a stop
  // answer follows. Reason 25 only produces a status indication, and layer one is left alone.
  for (const Row& row : {Row{10014, "stop"}, Row{25, "L2ProtocolError"}}) {
    SCOPED_TRACE(row.reason);
    size_t events = 0;
    BringUpLayerTwo(&events);
    l2_client()->ClosedSlot(kL2Connection, row.reason);
    if (row.reason == 10014) {
      // The layer-one removal follows, and with it the stop answer.
      std::vector<Call> deletes = journal_->WaitNamed("SendDeleteClientRequest", 1);
      ASSERT_EQ(deletes.size(), 1u);
      EXPECT_EQ(deletes[0].id, kConnection);
      EXPECT_EQ(deletes[0].a, 10014);
      Answer(events++, oxa::StopNetworkEngineResp);
    } else {
      oxa::OXAEventPtr status = Answer(events++, oxa::StatusIndication);
      EXPECT_EQ(StatusOf(status), 6);
      EXPECT_EQ(static_cast<const oxa::OXAEventStatusIndication&>(*status).text, "L2ProtocolError");
    }
    EXPECT_EQ(journal_->Named("reset").size(), 1u);  // the IF_DOWN
    Settle();
    Drain(L2Loop());
    EXPECT_EQ(L2Named("connect").size(), 1u);
    EXPECT_TRUE(system_->layer_two_engine()->GetClientL2InforByUeId(kHost).has_value());
    Rebuild();
  }
  // A connection id the rebuilt engine does not know maps to ue id 0.
  EXPECT_EQ(system_->layer_two_engine()->GetUeIdByConnectionID(2, 42), 0);
}

TEST_F(LayerTwoTest, RestartIndicationActsLikeATimeOutOnlyForTheDeviceWithARecord) {
  size_t events = 0;
  ActivateOverPool(&events);
  // No record yet: ignored.
  system_->HandleCtrlIndication(71, kHost, kServer, nullptr, 0);
  SendLayerTwo(false);
  ASSERT_EQ(WaitL2("connect", 1).size(), 1u);
  l2_client()->Result(kL2Connection, true, 0);
  Answer(events++, oxa::LayerTwoActiveConnectResp);
  // The head names another host, so this one is logged and dropped without a reset, even though a
  // record exists by now.
  system_->HandleCtrlIndication(71, kHost + 1, kServer, nullptr, 0);
  system_->HandleCtrlIndication(71, kHost, kServer, nullptr, 0);
  ASSERT_EQ(WaitL2("connect", 2).size(), 2u);
  Settle();
  Drain(L2Loop());
  EXPECT_EQ(L2Named("ResetProtocolOnly").size(), 1u);
  EXPECT_EQ(capture_.Count("RYL_CONTROL_IND_APPSERVER_L2_RESTART for another target"), 1);
  // Three indications were sent, but only the first and the last name host 4660. The first is
  // logged too, although it was ignored for want of a record.
  EXPECT_EQ(capture_.Count("head target hostId=4660 sender=167772161"), 2);
}

TEST_F(LayerTwoTest, HostProhibitedDeletesTheLayerTwoClientOnItsLoop) {
  size_t events = 0;
  BringUpLayerTwo(&events);
  // Fetched while the client still exists, to compare with the loop on which the delete ran. The
  // indication is posted to the layer-one loop, so a match proves that the engine hopped over to
  // the layer-two loop.
  base::MessageLoop* loop = L2Loop();
  // Indications arrive on the layer-one connection's loop.
  ClientLoop(kConnection)->PostTask(FROM_HERE, base::BindOnce([](net::QuicClientSystem* s) {
    s->HandleCtrlIndication(65, kHost, 0, nullptr, 0);
  }, system_.get()));
  std::vector<Call> deletes = journal_->WaitNamed("SendDeleteClientRequest", 1);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].id, kL2Connection);
  EXPECT_EQ(deletes[0].a, 10008);
  EXPECT_EQ(deletes[0].loop, loop);
  EXPECT_EQ(StatusOf(Answer(events++, oxa::StatusIndication)), 1);
}

TEST_F(LayerTwoTest, StopRemovesTheLayerTwoClientAndDropsThePolicyObserver) {
  size_t events = 0;
  BringUpLayerTwo(&events);
  Stop(kHost);
  Answer(events++, oxa::StopNetworkEngineResp);
  // Read without waiting: both deletes must already be journaled when the stop answer arrives,
  // layer two before layer one.
  std::vector<Call> deletes = journal_->Named("SendDeleteClientRequest");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].id, kL2Connection);
  EXPECT_EQ(deletes[1].id, kConnection);
  // Unregistered at the stop answer (the first one came with the IF_UP).
  EXPECT_EQ(journal_->Named("UnRegisterPolicyObserver:com.vadrok.user.user-conn-priority").size(),
            2u);
}

TEST_F(LayerTwoTest, ReleasedRightAfterItsStopAnswerWhileLayerTwoWorkIsInFlight) {
  // Each cycle stops at another point: between 263 and 264, once connected,
  // during the reset after a time-out, and with a rule change and a by-pass
  // switch in flight from other threads; the endpoint releases the engine
  // right after its 2306, as it does on a restart.
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    size_t events = 0;
    StartLayerTwo(&events);
    // Twenty cycles over four points stop the engine five times at each.
    const int point = cycle % 4;
    if (point >= 1) l2_client()->Result(kL2Connection, true, 0);
    if (point == 2) l2_client()->Timeout(kL2Connection);
    std::vector<std::thread> others;
    if (point == 3) {
      // The threads hold their own references, so the engine outlives their calls whatever the
      // test does with system_.
      std::shared_ptr<net::QuicClientSystem> engine = system_;
      others.emplace_back([engine] { engine->OnPolicyRuleChange(oxa::kTcpMaxConnectPolicyName); });
      others.emplace_back([engine, cycle] { engine->SwitchByPass(cycle % 2 == 0 ? 1 : 0); });
    }
    Stop(kHost);
    // How many events precede the stop answer depends on the point reached, so this scans forward
    // by type instead of expecting a fixed index.
    for (size_t i = events;; ++i) {
      oxa::OXAEventPtr event = endpoint_->WaitFor(i);
      ASSERT_NE(event, nullptr) << "no stop answer";
      if (event->GetEventType() == oxa::StopNetworkEngineResp) break;
    }
    // Joined before the release, so that no reference held by these threads keeps the engine alive
    // past the reset below.
    for (std::thread& t : others) t.join();
    base::MessageLoop* l2_loop = L2Loop();
    net::EndpointHandle(std::move(system_)).reset();
    // Whatever was still queued runs against a released engine.
    Drain(oxa::GetModuleLoop(oxa::MODULE_OXAD_PROV));
    Drain(l2_loop);
    size_t stops = 0;
    // Counts from the first event and after both drains, so a second stop answer sent by late work
    // would be caught.
    for (size_t i = 0; i < endpoint_->count(); ++i) {
      if (endpoint_->WaitFor(i)->GetEventType() == oxa::StopNetworkEngineResp) ++stops;
    }
    EXPECT_EQ(stops, 1u);
    // The journal, the makers that write to it and the recorder are all replaced before Build, so
    // the next engine starts on empty records and late calls from this cycle cannot blur its
    // counts.
    journal_ = std::make_shared<Journal>();
    net::SetTransportMakers(DoubleMakers(journal_));
    endpoint_ = std::make_unique<oxa_test::OXAEventRecorder>("endpoint_double");
    Build();
  }
  // The layer-two key never reached a log line.
  EXPECT_EQ(capture_.Count("k3y"), 0);
}

}  // namespace
}  // namespace transport_test
