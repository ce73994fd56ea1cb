/*
 * Drives the two ends of the by-pass dialogue, the device helper and the target helper, without a
 * network. Fake owners record what a helper sends, reports and stops, and a recording low port
 * notes the detections, hole tests and data path steps it asks for. The tests play the other end:
 * they feed in detection results and encoded messages by hand. The order is detection, NAT check,
 * hole test, then data start, and the tests also break that order to see that a helper ignores
 * what comes out of turn.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/bypass_test_support.h"
#include "client/nat_traversal_messages.h"
#include "client/ryl_quic_client_by_pass_help.h"
#include "client/ryl_quic_server_by_pass_help.h"
#include "transport/layer_one_by_pass_low_port_if.h"

namespace {

using bypass_test::EndPoint;
using bypass_test::RecordingLowPort;
using net::LayerOneByPassRequesterIf;
using net::LayerOneDirectConnectCfg;
using net::RylQuicClientByPassHelp;
using net::RylQuicServerByPassHelp;

// The body is copied out of the pointer and length handed to the owner, so it can be compared
// after the sender's buffer is gone.
struct Sent {
  uint8_t type;
  std::string body;
};

// Stands in for the owner on the device side. It hands out no requester, so nothing calls the
// helper back by itself; each detection result in these tests is an explicit call.
class DeviceOwner : public net::RylQuicClientByPassOwnerIf {
 public:
  bool IsLayerTwo() override { return true; }
  void SendTransferMessage(uint8_t type, const char* body, int32_t length) override {
    sent.push_back({type, std::string(body, static_cast<size_t>(length))});
  }
  void StopLayerOneByPassMode(bool notify) override {
    stops.push_back(notify);
    // The helper is reset from inside the stop call, so it returns to its starting state while one
    // of its own methods may still be on the stack.
    if (helper != nullptr) helper->Reset();
  }
  void ReportByPassResult(bool result, int32_t) override { results.push_back(result); }
  void ReportByPassServerAddress(const std::string& address) override { server = address; }
  net::LayerOneByPassLowPortIf* GetByPassLowPort() override { return &low_port; }
  LayerOneByPassRequesterIf* GetByPassRequester() override { return nullptr; }

  // Not owned. It is set after construction because the helper needs the owner's address first;
  // until then a stop is only recorded.
  RylQuicClientByPassHelp* helper = nullptr;
  RecordingLowPort low_port;
  std::vector<Sent> sent;
  std::vector<bool> stops;
  std::vector<bool> results;
  std::string server;
};

// The same for the target side, whose stop call carries no notify flag, so a count is enough.
class TargetOwner : public net::RylQuicServerByPassOwnerIf {
 public:
  net::LayerOneByPassLowPortIf* GetTolmSocketLowPort() override { return &low_port; }
  void SendTransferMessage(uint8_t type, const char* body, int32_t length) override {
    sent.push_back({type, std::string(body, static_cast<size_t>(length))});
  }
  void StopLayerOneByPassMode() override {
    ++stops;
    if (helper != nullptr) helper->Reset();
  }
  LayerOneByPassRequesterIf* GetByPassVisitor() override { return nullptr; }

  RylQuicServerByPassHelp* helper = nullptr;
  RecordingLowPort low_port;
  std::vector<Sent> sent;
  int stops = 0;
};

// The local port is the real port plus one, so a mix-up of the two shows: real port 5010 goes with
// local port 5011. Type 0 stands for a failed detection in the device tests, though can_bypass
// stays 1.
LayerOneDirectConnectCfg Detection(int32_t type, const std::string& real_ip, uint16_t port) {
  LayerOneDirectConnectCfg config;
  config.can_bypass = 1;
  config.nat_type = type;
  config.self_real_address = EndPoint(real_ip, port);
  config.self_local_address = EndPoint("10.1.0.2", static_cast<uint16_t>(port + 1));
  return config;
}

// The real endpoint has port 4000 and the local one 4001, so the port alone tells which of them
// the helper picked.
std::string CheckRsp(uint32_t success, uint32_t type, const std::string& real_ip,
                     const std::string& local_ip = "10.2.0.2") {
  net::MsgNATCheckRsp response;
  response.success = success;
  response.nat_type = type;
  response.real = EndPoint(real_ip, 4000);
  response.local = EndPoint(local_ip, 4001);
  return net::EncodeNatCheckRsp(response);
}

// The fields are transaction, success, probes sent and datagrams received.
std::string HoleRsp(uint32_t success) { return net::EncodeNatHoleTestRsp({1, success, 3, 2}); }

class DeviceHelperTest : public ::testing::Test {
 protected:
  void SetUp() override { owner_.helper = &helper_; }
  // The four detections, the last with |type|.
  void Detect(int32_t type, const std::string& real_ip = "198.18.0.2") {
    helper_.StartNewNATHoleDetect();
    // The first three results have real ports 5000, 5010 and 5020 and a fixed type 2; the fourth
    // has port 6000 and the type under test.
    for (int i = 0; i < 3; ++i) helper_.OnNATNewHoleDone(Detection(2, real_ip, 5000 + i * 10));
    helper_.OnNATNewHoleDone(Detection(type, real_ip, 6000));
  }
  void Answer(const std::string& body) { helper_.HandleNATCheckResponse(body.data(), body.size()); }
  void Finish(const std::string& body) { helper_.HandleNATHoleResponse(body.data(), body.size()); }

  // Declared before the helper, which takes its address, and so also destroyed after it.
  DeviceOwner owner_;
  RylQuicClientByPassHelp helper_{&owner_};
};

TEST_F(DeviceHelperTest, SuccessfulDialogue) {
  Detect(2);
  // Four results go in, but the low port sees three requests, with indexes 1 to 3.
  EXPECT_EQ(owner_.low_port.detections, (std::vector<int32_t>{1, 2, 3}));
  ASSERT_EQ(owner_.sent.size(), 1u);
  net::MsgNATCheckReq request;
  ASSERT_EQ(owner_.sent[0].type, net::kNatCheckReqType);
  ASSERT_TRUE(net::DecodeNatCheckReq(owner_.sent[0].body.data(), owner_.sent[0].body.size(), {},
                                     &request));
  EXPECT_EQ(request.transaction, 0u);
  EXPECT_EQ(request.nat_type, 2u);
  // The main endpoints come from the fourth detection. The port lists hold the earlier ones: entry
  // 2 is the third real port, 5020, and entry 1 of the local list is 5010 + 1.
  EXPECT_EQ(request.real, EndPoint("198.18.0.2", 6000));
  EXPECT_EQ(request.local, EndPoint("10.1.0.2", 6001));
  EXPECT_EQ(request.real_ports[2], 5020u);
  EXPECT_EQ(request.local_ports[1], 5011u);
  EXPECT_EQ(helper_.status(), RylQuicClientByPassHelp::kWaitNatCheckRsp);

  Answer(CheckRsp(1, 2, "198.18.0.3"));
  EXPECT_EQ(owner_.server, "198.18.0.3:4000");
  ASSERT_EQ(owner_.low_port.hole_tests.size(), 1u);
  // The device starts after 5 ms, the target in its own test below after 1000 ms. The 5 seconds
  // also travel in the request, so both ends test for the same time.
  EXPECT_EQ(owner_.low_port.hole_tests[0].delay_ms, 5);
  EXPECT_EQ(owner_.low_port.hole_tests[0].seconds, 5);
  EXPECT_EQ(owner_.low_port.hole_tests[0].target.self_real_address, EndPoint("198.18.0.3", 4000));
  ASSERT_EQ(owner_.sent.size(), 2u);
  EXPECT_EQ(owner_.sent[1].body, net::EncodeNatHoleTestReq({1, 5}));

  Finish(HoleRsp(1));
  ASSERT_EQ(owner_.sent.size(), 3u);
  EXPECT_EQ(owner_.sent[2].type, net::kNatByPassStartType);
  EXPECT_EQ(owner_.sent[2].body, net::EncodeNatByPassTransaction({0}));
  // The device prepares sending before receiving; the target does it the other way round.
  EXPECT_EQ(owner_.low_port.path, "tx rx ");
  EXPECT_EQ(helper_.status(), RylQuicClientByPassHelp::kByPassDataOn);
  EXPECT_TRUE(owner_.stops.empty());
}

TEST_F(DeviceHelperTest, DialogueEndsWhereTheNatsForbid) {
  // One row for each way the dialogue can go. One message means that the NAT check request alone
  // went out; two mean that the hole test request followed. The stop carries true only when the
  // device's own detection failed, and the rows that stop end in status 1, the state after the
  // owner's reset.
  struct Row {
    const char* name;
    int32_t own_type;
    std::string answer;  // empty: none
    std::string hole_answer;
    size_t messages;            // sent in all
    std::vector<bool> stops;    // notify flags
    int32_t status;
  } rows[] = {
      {"own type 0: no type 10, result false", 0, "", "", 0, {true}, 1},
      {"target type 3", 2, CheckRsp(1, 3, "198.18.0.3"), "", 1, {false}, 1},
      {"target type 4", 2, CheckRsp(1, 4, "198.18.0.3"), "", 1, {false}, 1},
      {"target type 1 goes on", 2, CheckRsp(1, 1, "198.18.0.3"), "", 2, {}, 4},
      {"target detection failed", 2, CheckRsp(0, 0, "0.0.0.0", "0.0.0.0"), "", 1, {false}, 1},
      {"hole test failed", 2, CheckRsp(1, 2, "198.18.0.3"), HoleRsp(0), 2, {false}, 1},
  };
  for (const Row& row : rows) {
    // A fresh owner and helper for each row, so that counts and status do not carry over from the
    // row before.
    DeviceOwner owner;
    RylQuicClientByPassHelp helper(&owner);
    owner.helper = &helper;
    helper.StartNewNATHoleDetect();
    for (int i = 0; i < 3; ++i) helper.OnNATNewHoleDone(Detection(2, "198.18.0.2", 5000));
    helper.OnNATNewHoleDone(Detection(row.own_type, "198.18.0.2", 6000));
    if (!row.answer.empty()) helper.HandleNATCheckResponse(row.answer.data(), row.answer.size());
    if (!row.hole_answer.empty())
      helper.HandleNATHoleResponse(row.hole_answer.data(), row.hole_answer.size());
    EXPECT_EQ(owner.sent.size(), row.messages) << row.name;
    EXPECT_EQ(owner.stops, row.stops) << row.name;
    EXPECT_EQ(helper.status(), row.status) << row.name;
    // A result is reported only for the device's own failed detection; refusals that stem from the
    // target leave the list empty.
    EXPECT_EQ(owner.results, row.own_type == 0 ? std::vector<bool>{false} : std::vector<bool>{})
        << row.name;
  }
}

// Behind one public address the target is reported and probed at its
// local endpoint.
TEST_F(DeviceHelperTest, SamePublicAddressUsesTheLocalEndpoint) {
  Detect(2, "198.18.0.2");
  Answer(CheckRsp(1, 2, "198.18.0.2", "10.1.0.7"));
  // Port 4001 is the local one; the dialogue with different public addresses reports port 4000.
  EXPECT_EQ(owner_.server, "10.1.0.7:4001");
  ASSERT_EQ(owner_.low_port.hole_tests.size(), 1u);
}

// Bodies with values no peer may name, or of a wrong length, change
// nothing: no hole test starts.
TEST_F(DeviceHelperTest, RefusedAnswersChangeNothing) {
  Detect(2);
  // Overwrites four bytes at the offset, lowest byte first: the value 7 becomes 07 00 00 00. The
  // length stays the same, so the refusal must come from the value.
  auto with = [](const std::string& body, size_t offset, uint32_t value) {
    std::string changed = body;
    for (int i = 0; i < 4; ++i) changed[offset + i] = static_cast<char>(value >> (8 * i));
    return changed;
  };
  const std::string good = CheckRsp(1, 2, "198.18.0.3");
  // Unspecified, loopback, multicast and broadcast addresses, then two bodies with one altered
  // value each, then one body a byte short and one a byte long.
  const std::string rows[] = {
      CheckRsp(1, 2, "0.0.0.0"),         CheckRsp(1, 2, "127.0.0.5"),
      CheckRsp(1, 2, "224.0.0.1"),       CheckRsp(1, 2, "255.255.255.255"),
      with(good, 16, 0),                 with(good, 8, 7),
      good.substr(0, good.size() - 1),   good + std::string(1, '\0'),
  };
  for (const std::string& body : rows) Answer(body);
  EXPECT_TRUE(owner_.low_port.hole_tests.empty());
  EXPECT_EQ(helper_.status(), RylQuicClientByPassHelp::kWaitNatCheckRsp);
  // Out of turn: a hole test answer while the check is pending.
  Finish(HoleRsp(1));
  EXPECT_EQ(owner_.sent.size(), 1u);
  EXPECT_EQ(helper_.status(), RylQuicClientByPassHelp::kWaitNatCheckRsp);
  // The untouched body is still accepted, which shows that the refused ones did not end the wait
  // for an answer.
  Answer(good);
  EXPECT_EQ(owner_.low_port.hole_tests.size(), 1u);
}

// The helpers below encode the messages a device would send and pass them straight to the
// handlers, so each step of the dialogue is one call and can be left out or repeated.
class TargetHelperTest : public ::testing::Test {
 protected:
  void SetUp() override { owner_.helper = &helper_; }
  void Check(const std::string& device_ip = "198.18.0.2") {
    net::MsgNATCheckReq request;
    request.nat_type = 2;
    request.real = EndPoint(device_ip, 6000);
    request.local = EndPoint("10.1.0.2", 6001);
    const std::string body = net::EncodeNatCheckReq(request);
    helper_.HandleMsgNATCheckReq(body.data(), body.size());
  }
  void HoleReq(uint32_t seconds) {
    const std::string body = net::EncodeNatHoleTestReq({1, seconds});
    helper_.HandleMsgNATHoleTestReq(body.data(), body.size());
  }
  void Start() {
    const std::string body = net::EncodeNatByPassTransaction({0});
    helper_.HandleMsgNATByPassDataStartReq(body.data(), body.size());
  }

  TargetOwner owner_;
  RylQuicServerByPassHelp helper_{&owner_};
};

TEST_F(TargetHelperTest, SuccessfulDialogue) {
  Check();
  // The low port records -1 for a detection asked for without an index.
  EXPECT_EQ(owner_.low_port.detections, std::vector<int32_t>{-1});
  EXPECT_EQ(helper_.last_status(), RylQuicServerByPassHelp::kNatCheckRunning);
  helper_.OnNATNewHoleDone(Detection(2, "198.18.0.3", 4000));
  ASSERT_EQ(owner_.sent.size(), 1u);
  net::MsgNATCheckRsp response;
  ASSERT_TRUE(net::DecodeNatCheckRsp(owner_.sent[0].body.data(), owner_.sent[0].body.size(), {},
                                     &response));
  EXPECT_EQ(response.success, 1u);
  EXPECT_EQ(response.real, EndPoint("198.18.0.3", 4000));
  // The answer has gone out, so the check is over; the hole test request is a separate step that
  // starts from idle.
  EXPECT_EQ(helper_.last_status(), RylQuicServerByPassHelp::kIdle);

  HoleReq(5);
  ASSERT_EQ(owner_.low_port.hole_tests.size(), 1u);
  EXPECT_EQ(owner_.low_port.hole_tests[0].delay_ms, 1000);
  EXPECT_EQ(owner_.low_port.hole_tests[0].seconds, 5);
  // The test aims at the endpoint the device named in its check request, not at the target's own
  // detected one.
  EXPECT_EQ(owner_.low_port.hole_tests[0].target.self_real_address, EndPoint("198.18.0.2", 6000));
  net::HoleTestResult result;
  result.success = 1;
  // Three and two differ so that swapped counters would show in the encoded answer.
  result.probes_sent = 3;
  result.datagrams_received = 2;
  helper_.OnHoleTestDone(result);
  ASSERT_EQ(owner_.sent.size(), 2u);
  EXPECT_EQ(owner_.sent[1].body, net::EncodeNatHoleTestRsp({1, 1, 3, 2}));
  Start();
  // The passed hole test adds "rx " and the device's start message adds "tx ".
  EXPECT_EQ(owner_.low_port.path, "rx tx ");
}

// What the target refuses: hole tests without a successful detection of
// its own, data starts without a passed hole test, unnamable values.
TEST_F(TargetHelperTest, OutOfTurnAndRefusedMessagesChangeNothing) {
  // A detection result while no NAT check runs names no peer.
  helper_.OnNATNewHoleDone(Detection(2, "198.18.0.3", 4000));
  EXPECT_TRUE(owner_.sent.empty());
  HoleReq(5);
  Start();
  EXPECT_TRUE(owner_.low_port.hole_tests.empty());
  EXPECT_EQ(owner_.low_port.path, "");

  // An address that cannot belong to a peer is refused before a detection is spent on it.
  for (const char* ip : {"0.0.0.0", "127.0.0.5", "224.0.0.1", "255.255.255.255"}) Check(ip);
  EXPECT_TRUE(owner_.low_port.detections.empty());

  Check();
  // A default configuration stands for a failed detection, and the hole test request that follows
  // must find nothing to build on.
  helper_.OnNATNewHoleDone(LayerOneDirectConnectCfg{});  // detection failed
  HoleReq(5);
  EXPECT_TRUE(owner_.low_port.hole_tests.empty());

  Check();
  helper_.OnNATNewHoleDone(Detection(2, "198.18.0.3", 4000));
  HoleReq(0);
  // Durations of 0 and 3600 seconds are refused, yet the turn is not used up: the request for 5
  // seconds right after them is accepted.
  HoleReq(3600);
  EXPECT_TRUE(owner_.low_port.hole_tests.empty());
  HoleReq(5);
  ASSERT_EQ(owner_.low_port.hole_tests.size(), 1u);
  // A default result counts as failed. The helper then stops the direct connection, and the start
  // below adds nothing to the path.
  helper_.OnHoleTestDone(net::HoleTestResult{});
  EXPECT_EQ(owner_.low_port.path, "stop ");
  Start();
  EXPECT_EQ(owner_.low_port.path, "stop ");
  // The answer of a failed test: success 0, transaction 1.
  EXPECT_EQ(owner_.sent.back().body, net::EncodeNatHoleTestRsp({1, 0, 0, 0}));
}

TEST_F(TargetHelperTest, StopRequestStopsAndResets) {
  Check();
  helper_.OnNATNewHoleDone(Detection(2, "198.18.0.3", 4000));
  HoleReq(5);
  net::HoleTestResult passed;
  passed.success = 1;
  helper_.OnHoleTestDone(passed);
  // The stop is obeyed with transaction 7, although the start messages here use 0.
  const std::string stop = net::EncodeNatByPassTransaction({7});
  helper_.HandleMsgNATByPassDataStopReq(stop.data(), stop.size());
  EXPECT_EQ(owner_.stops, 1);
  EXPECT_EQ(helper_.last_status(), RylQuicServerByPassHelp::kIdle);
  // After the stop a data start is out of turn.
  Start();
  // The "rx " is left from the passed hole test; a start that got through would have added "tx ".
  EXPECT_EQ(owner_.low_port.path, "rx ");
}

}  // namespace
