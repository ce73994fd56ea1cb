// The device engine's engine events of both layers, and its reactions to the
// host: network changes, the screen, the connection-count rule and the
// by-pass switch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/waitable_event.h"
#include "device/policy/policy_rule.h"
#include "device/radio_manager.h"
#include "engine/module_thread_manager.h"
#include "engine/oxa_event.h"
#include "engine/registered_parameters.h"
#include "rapidjson/document.h"
#include "transport/client_system_fixture.h"

namespace transport_test {
namespace {

using oxa::OXAEventStatusIndication;

// Unchecked cast: callers first make sure the event is not null, and Answer has compared its type.
const OXAEventStatusIndication& Status(const oxa::OXAEventPtr& event) {
  return static_cast<const OXAEventStatusIndication&>(*event);
}

// The copy has no closing zero, so its length must travel beside it: 13 for "relay-message". The
// test does not free these bytes; they go to the engine with the relay payload.
char* Malloced(const std::string& text) {
  char* bytes = static_cast<char*>(malloc(text.size()));
  memcpy(bytes, text.data(), text.size());
  return bytes;
}

class EngineEventsTest : public LayerTwoTest {
 protected:
  base::MessageLoop* Loop5() { return oxa::GetModuleLoop(oxa::MODULE_OXAD_PROV); }
  // Holds module loop 5 until the returned event is signalled.
  std::unique_ptr<base::WaitableEvent> HoldLoop5() {
    auto release = std::make_unique<base::WaitableEvent>();
    Loop5()->PostTask(FROM_HERE,
                      base::BindOnce([](base::WaitableEvent* e) { e->Wait(); }, release.get()));
    return release;
  }
  void Raise(int32_t layer, int32_t code, void* data) {
    system_->CoordinateEngineEvent(layer, layer, code, data);
  }
  void Change(int32_t type, const std::string& address, int32_t mtu) {
    system_->OnNetworkChanged(std::make_shared<oxa::NetworkChangeInfo>(type, address, mtu));
  }
  std::shared_ptr<const oxa::PolicyRule> ConnectRule(bool enabled, int32_t count) {
    rapidjson::Document params;
    // A new rapidjson document is null, and members can be added only to an object.
    params.SetObject();
    params.AddMember("max_value", count, params.GetAllocator());
    oxa::PolicyRuleBase base;
    base.name = oxa::kTcpMaxConnectPolicyName;
    base.is_enabled = enabled;
    return std::make_shared<oxa::TcpMaxConnectPolicyRule>(base, &params);
  }
};

// Holding loop 5 separates the two ways an event can travel. What arrives while the loop is held
// was sent on the calling thread; what arrives after the release had been posted to the loop.
TEST_F(EngineEventsTest, EveryCodeActsOnItsThreadWithItsText) {
  size_t events = 0;
  BringUpLayerTwo(&events);
  int32_t host = kHost;
  net::BypassResultPayload direct_off{static_cast<int32_t>(kHost), 0, 0, 0};
  net::BypassResultPayload direct_on{static_cast<int32_t>(kHost), 1, 3, 0};
  net::BypassServerIpPayload server{static_cast<int32_t>(kHost), 2, "10.0.0.1"};
  net::RelayNotifyPayload relay{7, static_cast<int32_t>(kHost), Malloced("relay-message"), 13};
  // No connection belongs to host 0x999, so this message must not be sent. The next payload names
  // a known host but is raised for layer one, which must not send it either.
  net::RelayNotifyPayload relay_unknown{7, 0x999, Malloced("lost"), 4};
  net::RelayNotifyPayload relay_layer_one{7, static_cast<int32_t>(kHost), Malloced("l1"), 2};
  // Bringing the layers up may have reset the node already, so only the increase is checked.
  const size_t resets_before = journal_->Named("reset").size();

  std::unique_ptr<base::WaitableEvent> release = HoldLoop5();
  Raise(1, net::IF_TIMEOUT, &host);           // posted: 2
  Raise(2, net::IF_TIMEOUT, &host);           // at once: 3
  Raise(1, net::IF_HOST_PROHIBITED, &host);   // posted: 1
  Raise(2, net::IF_HOST_PROHIBITED, &host);   // nothing
  Raise(1, net::DB_IO_ERROR, &host);          // at once: 4
  Raise(2, net::DB_IO_ERROR, &host);          // at once: 4
  Raise(1, net::IF_PROTOCOL_ERROR, &host);    // posted: 5
  Raise(2, net::IF_PROTOCOL_ERROR, &host);    // posted: 6
  Raise(2, 8, &host);                         // nothing
  Raise(1, 13, &host);                        // nothing
  Raise(2, net::IF_L1_BYPASS_RESULT, &direct_off);
  Raise(1, net::IF_L1_BYPASS_RESULT, &direct_on);
  Raise(2, net::IF_L1_BYPASS_SERVER_IP, &server);
  Raise(2, net::IF_DOWN, &host);              // the node reset, at once
  Raise(2, net::IF_L1_SEND_BYPASS_STOP, &host);
  Raise(2, net::IF_L2_RELAY_NOTIFY, &relay);
  Raise(2, net::IF_L2_RELAY_NOTIFY, &relay_unknown);
  Raise(1, net::IF_L2_RELAY_NOTIFY, &relay_layer_one);

  struct Expected {
    int32_t status;
    const char* text;
  };
  const Expected at_once[] = {{3, "L2QuicTimeout"},
                              {4, "DBIOError"},
                              {4, "DBIOError"},
                              {8, "bypass:0 ;  nat_type:0"},
                              {8, "bypass:1 ;  nat_type:3"},
                              {9, " nat_type:2 server ip: 10.0.0.1"}};
  // These come in the order raised, yet the first is layer two's timeout: layer one's was raised
  // before it and still waits on the held loop.
  for (const Expected& e : at_once) {
    oxa::OXAEventPtr event = Answer(events++, oxa::StatusIndication);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(Status(event).status, e.status);
    EXPECT_EQ(Status(event).text, e.text);
  }
  std::vector<Call> resets = journal_->Named("reset");
  ASSERT_EQ(resets.size(), resets_before + 1);
  EXPECT_EQ(resets.back().loop, nullptr);  // the caller's thread (this test's)
  // The bypass stop and the relay were raised above, but their sends also wait for the loop.
  EXPECT_TRUE(journal_->Named("SendCtrlIndication").empty());
  // No event beyond the six: the codes marked as doing nothing sent none.
  EXPECT_EQ(endpoint_->count(), events);

  // From here the waiting tasks run, in the order they were posted.
  release->Signal();
  const Expected posted[] = {{2, "L1QuicTimeout"},
                             {1, "HostProhibited"},
                             {5, "L1ProtocolError"},
                             {6, "L2ProtocolError"}};
  for (const Expected& e : posted) {
    oxa::OXAEventPtr event = Answer(events++, oxa::StatusIndication);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(Status(event).status, e.status);
    EXPECT_EQ(Status(event).text, e.text);
  }
  std::vector<Call> sent = journal_->WaitNamed("SendCtrlIndication", 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].a, 80);
  // The bypass stop is addressed to the server, while the relay below has the host itself as its
  // target.
  EXPECT_EQ(sent[0].id, (uint64_t{kHost} << 32) | kServer);
  // Four 32-bit words, low byte first: the server 0x0A000001, the host 0x1234 twice, and zero. The
  // explicit length of 16 is needed because the text holds zero bytes.
  const std::string stop_bypass("\x01\x00\x00\x0A\x34\x12\x00\x00\x34\x12\x00\x00\x00\x00\x00\x00",
                                16);
  EXPECT_EQ(sent[0].bytes, stop_bypass);
  EXPECT_EQ(sent[1].a, 81);
  EXPECT_EQ(sent[1].id, (uint64_t{kHost} << 32) | kHost);
  EXPECT_EQ(sent[1].bytes, "relay-message");
  // After settling there are still two sends, so neither the unknown host's relay nor layer one's
  // was merely late.
  Settle();
  EXPECT_EQ(journal_->Named("SendCtrlIndication").size(), 2u);
  EXPECT_EQ(endpoint_->count(), events);
}

// Only layer one is up, so there is no server to address the indication to; the request ends in
// one log line.
TEST_F(EngineEventsTest, StopBypassWithoutALayerTwoRecordSendsNothing) {
  size_t events = 0;
  ActivateOverPool(&events);
  int32_t host = kHost;
  Raise(2, net::IF_L1_SEND_BYPASS_STOP, &host);
  Settle();
  // The second pass covers tasks that the first one's engine loop posted to the client's loop.
  Settle();
  EXPECT_TRUE(journal_->Named("SendCtrlIndication").empty());
  EXPECT_EQ(capture_.Count("RYL_CONTROL_IND_STOP_L1_BYPASS not sent"), 1);
}

TEST_F(EngineEventsTest, NetworkChangesSwitchLayerOneOnLoop5InOrder) {
  size_t events = 0;
  BringUpLayerTwo(&events);
  // Bringing the layers up may already have set the bypass address, so later checks count from
  // here.
  const size_t bypass_before = journal_->Named("SetLayerOneByPassHostIp").size();
  // No usable network: only logged.
  Change(0, "10.0.0.9", 1200);
  Change(6, "10.0.0.9", 1200);
  // Not IPv4 literals: ignored.
  Change(1, "10.0.0.300", 1200);
  Change(1, "abc", 1200);
  EXPECT_EQ(capture_.Count("radio is down"), 2);
  EXPECT_EQ(capture_.Count("is not an IPv4 literal, change ignored"), 2);

  // The configured MTU is 1400 already: no MTU line, the switch runs.
  Change(1, "10.0.0.7", 1400);
  // The UDP reset is the last of the three steps, so once it is journalled the other two can be
  // read without waiting.
  std::vector<Call> udp = journal_->WaitNamed("ResetClientUdp", 1);
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_EQ(udp[0].local, Ep("10.0.0.7", 0));
  std::vector<Call> bypass = journal_->Named("SetLayerOneByPassHostIp");
  ASSERT_EQ(bypass.size(), bypass_before + 1);
  EXPECT_EQ(bypass.back().local, Ep("10.0.0.7", 0));
  EXPECT_EQ(bypass.back().loop, Loop5());
  std::vector<Call> restart = journal_->Named("RestartLayerOneByPassMode");
  ASSERT_EQ(restart.size(), 1u);
  EXPECT_EQ(restart[0].id, kL2Connection);
  EXPECT_EQ(restart[0].loop, Loop5());
  // The joined names prove the order: bypass address, bypass restart, then UDP reset, with nothing
  // in between.
  const std::string names = journal_->Names();
  EXPECT_NE(names.find("SetLayerOneByPassHostIp RestartLayerOneByPassMode ResetClientUdp"),
            std::string::npos)
      << names;
  // This line is logged even when old and new values are equal; the "change mtu" line is not.
  EXPECT_EQ(capture_.Count("ResetConfiguredMtu changed:old mtu: 1400 ,new mtu:1400"), 1);
  EXPECT_EQ(capture_.Count("SetLayerOneMtu change mtu"), 0);

  // An empty address means 0.0.0.0; a new MTU is logged and handed on.
  Change(2, "", 1300);
  udp = journal_->WaitNamed("ResetClientUdp", 2);
  ASSERT_EQ(udp.size(), 2u);
  EXPECT_EQ(udp[1].local, Ep("0.0.0.0", 0));
  EXPECT_EQ(capture_.Count("OnNetworkChanged, IP is not availabe, use default 0.0.0.0"), 1);
  // The old value is still 1400, because the change before this one brought the same number.
  EXPECT_EQ(capture_.Count("ResetConfiguredMtu changed:old mtu: 1400 ,new mtu:1300"), 1);
}

TEST_F(EngineEventsTest, ChangeBeforeLayerOneIsStoredAndSwitchesNothing) {
  // No connection exists yet, so there is nothing to switch, but the address must be kept for the
  // connect that follows.
  Change(1, "10.0.0.8", 1300);
  EXPECT_EQ(capture_.Count("OnEventIpSwitch no conext, ue_id_=0"), 1);
  Send(Request(oxa::LayerOneActiveConnectReq, kHost, {"10.0.0.1"}, "443", "10.0.0.5"));
  ASSERT_EQ(journal_->WaitNamed("connect", 1).size(), 1u);
  std::vector<Call> creates = journal_->Named("createEndpoint");
  ASSERT_EQ(creates.size(), 1u);
  // The stored address wins over the request's.
  EXPECT_EQ(creates[0].local, Ep("10.0.0.8", 0));
  EXPECT_TRUE(journal_->Named("ResetClientUdp").empty());
  // The screen with the loop running: one probe, not before a second.
  const auto asked = std::chrono::steady_clock::now();
  system_->OnScreenStateChanged(0);
  system_->OnScreenStateChanged(1);
  std::vector<Call> probes = journal_->WaitNamed("SendProbeKeepAliveRequest", 1);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_EQ(probes[0].id, kConnection);
}

// Before layer one there is no loop to post to: the screen change has no effect, and the rule
// change leaves one log line.
TEST_F(EngineEventsTest, ScreenWithoutALoopDoesNothing) {
  system_->OnScreenStateChanged(1);
  system_->OnPolicyRuleChange(oxa::kTcpMaxConnectPolicyName);
  EXPECT_EQ(capture_.Count("OnPolicyRuleChange no layer-one loop"), 1);
  Settle();
  EXPECT_TRUE(journal_->Named("SendProbeKeepAliveRequest").empty());
}

TEST_F(EngineEventsTest, ConnectionRuleChangesReachTheAgentOnLoop5) {
  size_t events = 0;
  BringUpLayerTwo(&events);
  struct Row {
    const char* name;
    bool enabled;
    const char* call;
  };
  const Row rows[] = {{oxa::kTcpMaxConnectPolicyName, true, "SetMaxTcpConnectionNum"},
                      {oxa::kTcpMaxConnectPolicyName, false, "DisabledMaxTcpConnectionNum"},
                      {oxa::kUrlBlackListPolicyName, true, nullptr}};
  // Running total of agent calls expected so far; the URL rule's row must leave it unchanged.
  size_t calls = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.enabled);
    {
      // The rule is swapped under its lock because the engine may read it from another thread.
      std::lock_guard<std::mutex> lock(journal_->policy_lock);
      journal_->policy_rule = ConnectRule(row.enabled, 5);
    }
    // Called from a thread of its own, so finding the agent call on loop 5 shows that it was
    // handed over.
    std::thread([this, &row] { system_->OnPolicyRuleChange(row.name); }).join();
    Settle();
    std::vector<Call> agent = journal_->Named("SetMaxTcpConnectionNum");
    std::vector<Call> disabled = journal_->Named("DisabledMaxTcpConnectionNum");
    // Joined for counting only: the result is not in call order, so the latest call is looked up
    // by name below.
    agent.insert(agent.end(), disabled.begin(), disabled.end());
    if (row.call == nullptr) {
      EXPECT_EQ(agent.size(), calls);
      continue;
    }
    ASSERT_EQ(agent.size(), ++calls);
    const Call last = journal_->Named(row.call).back();
    EXPECT_EQ(last.loop, Loop5());
    // Only the enabling call carries the limit; the disabling one has no count to check.
    if (row.enabled) {
      EXPECT_EQ(last.a, 5);
    }
  }
}

TEST_F(EngineEventsTest, ByPassSwitchWaitsForLoop5AndNeverDeadlocks) {
  // Without any endpoint: 0 and 1 set the parameter, 2 changes nothing.
  for (uint8_t on : {0, 1, 2}) {
    net::ue_client_send_request(net::L1_BYPASS_START_STOP, net::UeClientRequestValue{9, on});
    // The values run in order, so 2 finds the 1 left by the step before and must keep it.
    EXPECT_EQ(oxa::param::system_enable_bypass().value(), on == 0 ? 0 : 1);
  }
  // No device endpoint: a tunnel address change reaches no engine.
  net::IosSendIpChangeEvt("10.0.0.7");
  EXPECT_TRUE(journal_->Named("ResetClientUdp").empty());
  // An engine before layer one: set directly.
  system_->SwitchByPass(0);
  EXPECT_EQ(oxa::param::system_enable_bypass().value(), 0);
  system_->SwitchByPass(2);
  // Here 2 must keep a 0, where above it kept a 1.
  EXPECT_EQ(oxa::param::system_enable_bypass().value(), 0);

  size_t events = 0;
  BringUpLayerTwo(&events);
  std::unique_ptr<base::WaitableEvent> release = HoldLoop5();
  // Atomic, because the host thread writes it while the test thread reads it.
  std::atomic<bool> returned{false};
  std::thread host([&] {
    system_->SwitchByPass(1);
    returned = true;
  });
  // Held: the switch has not run and the caller waits.
  EXPECT_FALSE(returned.load());
  release->Signal();
  // The join ends only when SwitchByPass has returned, so the parameter read next shows its
  // finished work.
  host.join();
  EXPECT_EQ(oxa::param::system_enable_bypass().value(), 1);
  std::vector<Call> restart = journal_->Named("RestartLayerOneByPassMode");
  // A single restart: the direct switches above, made before layer one was up, caused none.
  ASSERT_EQ(restart.size(), 1u);
  EXPECT_EQ(restart[0].loop, Loop5());
  // On loop 5 itself it runs inline.
  base::WaitableEvent done;
  // Were the switch posted and waited for here, the loop would wait for itself for ever. The timed
  // wait below turns such a hang into a failure.
  Loop5()->PostTask(FROM_HERE, base::BindOnce([](net::QuicClientSystem* s, base::WaitableEvent* e) {
    s->SwitchByPass(0);
    e->Signal();
  }, system_.get(), &done));
  ASSERT_TRUE(done.TimedWait(base::TimeDelta::FromSeconds(20)));
  EXPECT_EQ(oxa::param::system_enable_bypass().value(), 0);
  // Switching off restarts the bypass mode as well, which makes the second call.
  EXPECT_EQ(journal_->Named("RestartLayerOneByPassMode").size(), 2u);
  // The parameter outlives this test, so it is left switched on for those that follow.
  oxa::param::system_enable_bypass().set_value(1);
}

}  // namespace
}  // namespace transport_test
