// The relay control connection against the relay test peer on loopback:
// connecting, the send slots and their rings, blocked writes, the receive
// batches, reconnecting at a message boundary, the keep-alive and counters;
// and RylRelay's calls through the relay-control maker to the wire.
#include <gtest/gtest.h>
#include <poll.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/message_loop.h"
#include "base/thread.h"
#include "base/waitable_event.h"
#include "client/ryl_relay.h"
#include "engine/module_thread_manager.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll/epoll_server.h"
#include "epoll_test_support.h"
#include "relay_peer.h"
#include "relay_test_support.h"
#include "server/gateway_relay_config.h"
#include "server/relay_message.h"
#include "server/ryl_relay_ctrl.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"

namespace net {
namespace {

using epoll_test::LogCapture;
using epoll_test::RunOn;
using relay_test::Lines;
using relay_test::Peer;
using relay_test::PeerOptions;
using relay_test::PointAt;

// The data lengths of the stream indications the peer received, in order.
std::vector<size_t> DataLengths(Lines* lines, const std::string& link = "") {
  std::vector<size_t> out;
  for (const std::string& l : lines->Matching("recv RYL_RELAY_MSG_DATA_STREAM_IND" + link)) {
    out.push_back(std::stoul(l.substr(l.rfind("len=") + 4)));
  }
  return out;
}

class RelayCtrlTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    LogCapture::Get().Install();
    oxa::StartModuleThreads();
    epoll_test::SizePool(0, 0, 2);
  }
  void StartPeer(relay_peer::Options options = PeerOptions()) {
    peer_ = std::make_unique<Peer>(std::move(options));
    PointAt(peer_->port());
  }
  void MakeCtrl() { ctrl_ = std::make_unique<RylRelayCtrl>(&system_); }
  void TearDown() override {
    producers_.clear();
    ctrl_.reset();
    peer_.reset();
  }
  // A producing thread with a message loop of its own.
  base::MessageLoop* Producer(int i) {
    while (static_cast<int>(producers_.size()) <= i) {
      auto t = std::make_unique<base::Thread>("relay_producer_" + std::to_string(producers_.size()));
      t->Start();
      producers_.push_back(std::move(t));
    }
    return producers_[i]->message_loop();
  }
  // Stream indications from |source| with data lengths first..last, in one task.
  void Produce(int thread, uint32_t source, size_t first, size_t last) {
    RunOn(Producer(thread), [&] {
      std::vector<uint8_t> data(last + 1, 0x5A);
      for (size_t n = first; n <= last; ++n) ctrl_->SendData(RelayDataKind::kStream, source, 9, data.data(), n);
    });
  }
  // A peer with a small receive buffer stops reading while one task queues
  // stream data of lengths 500 to 3499 (about 4.5 MB, far more than both
  // socket buffers hold); returns once a send pass has blocked.
  void BlockOnAPausedPeer() {
    relay_peer::Options o = PeerOptions();
    o.receive_buffer = 4096;
    StartPeer(o);
    MakeCtrl();
    ASSERT_EQ(0, ctrl_->Connect());
    // The relay's answer is handled: nothing more comes from it.
    ASSERT_TRUE(LogCapture::Get().WaitFor("RylRelayCtrl::OnGateWayRegisterResp"));
    peer_->Command("pause");
    Produce(0, 5, 500, 3499);
    ASSERT_TRUE(LogCapture::Get().WaitFor("SendTcpOnCtrlThread is blocked on queue"));
  }
  int WatchedEvents() {
    int sock = EpollLoopThreadPool::GetInstance()->FindRealSystemSocket(ctrl_->pool_fd_for_test());
    return EpollLoopThreadPool::GetInstance()->GetEpollServer()->WatchedEventsForTest(sock);
  }

  RylQuicSocketSystem system_{RYL_FGW};
  std::unique_ptr<Peer> peer_;
  std::unique_ptr<RylRelayCtrl> ctrl_;
  std::vector<std::unique_ptr<base::Thread>> producers_;
};

std::vector<size_t> Range(size_t first, size_t last) {
  std::vector<size_t> out;
  for (size_t n = first; n <= last; ++n) out.push_back(n);
  return out;
}

TEST_F(RelayCtrlTest, ConnectRegistersTheGatewayOnceAndAgainOnReconnect) {
  StartPeer();
  MakeCtrl();
  ASSERT_EQ(0, ctrl_->Connect());
  EXPECT_TRUE(ctrl_->connected());
  ASSERT_TRUE(peer_->lines.WaitFor("recv RYL_RELAY_MSG_GW_REGI_REQ link=1 len=255 cap4=2"));
  ASSERT_TRUE(LogCapture::Get().WaitFor("RylRelayCtrl::OnGateWayRegisterResp result=0"));
  RunOn(ctrl_->GetCtrlThreadMain(), [] {});  // the receive batch has ended
  int watched = WatchedEvents();
  EXPECT_EQ(POLLIN, watched) << "read interest re-armed after the batch, no write interest";

  // A second connect keeps the socket and repeats the registration.
  ASSERT_EQ(0, ctrl_->Connect());
  ASSERT_TRUE(peer_->lines.WaitFor("recv RYL_RELAY_MSG_GW_REGI_REQ", 2));
  EXPECT_EQ(0u, peer_->lines.Count("link 2 open"));
  EXPECT_EQ(1u, peer_->lines.Count("link 1 open"));
}

// Entry 45 of the relay's capability block gates the notify message; the
// notify record's sizes must agree with its items.
TEST_F(RelayCtrlTest, NotifyMessageFollowsCapabilityAndRecordBounds) {
  for (int entry45 : {0, 1}) {
    SCOPED_TRACE(entry45);
    relay_peer::Options o = PeerOptions();
    o.capability[45] = entry45;
    TearDown();
    LogCapture::Get().Clear();
    StartPeer(o);
    MakeCtrl();
    ASSERT_EQ(0, ctrl_->Connect());
    ASSERT_TRUE(LogCapture::Get().WaitFor("RylRelayCtrl::OnGateWayRegisterResp"));
    // host 5001, 1 item {type 2, length 3, "abc"}, total 19.
    uint8_t record[19];
    uint32_t head[3] = {5001, 1, 19};
    uint16_t item[2] = {2, 3};
    memcpy(record, head, 12);
    memcpy(record + 12, item, 4);
    memcpy(record + 16, "abc", 3);
    ctrl_->SendRelayNotifyMsg(record, sizeof(record));
    ctrl_->SendRelayNotifyMsg(record, sizeof(record) - 1);  // item past the data
    // A marker behind them from the same thread.
    RunOn(ctrl_->GetCtrlThreadMain(), [&] { ctrl_->SendPing(); });
    ASSERT_TRUE(peer_->lines.WaitFor("recv RYL_RELAY_MSG_PING"));
    EXPECT_EQ(entry45 ? 1u : 0u,
              peer_->lines.Count("recv RELAY_NOTIFY link=1 host=5001 items=1 total=19"));
    EXPECT_EQ(entry45 ? 1u : 0u, LogCapture::Get().Count("send notify relay msg refused"));
  }
}

TEST_F(RelayCtrlTest, BlockedWritesResumeWholeAndInOrder) {
  ASSERT_NO_FATAL_FAILURE(BlockOnAPausedPeer());
  RunOn(ctrl_->GetCtrlThreadMain(), [] {});  // the pass has ended
  EXPECT_EQ(POLLIN | POLLOUT, WatchedEvents()) << "a blocked pass waits for writability";
  peer_->Command("resume");
  ASSERT_TRUE(peer_->lines.WaitFor("recv RYL_RELAY_MSG_DATA_STREAM_IND", 3000, 30000));
  EXPECT_EQ(Range(500, 3499), DataLengths(&peer_->lines));
  // Nothing blocked any more: the socket is not watched for writing.
  RunOn(ctrl_->GetCtrlThreadMain(), [] {});
  EXPECT_EQ(POLLIN, WatchedEvents());
}

// Far more than one read batch: each batch ends at EAGAIN and asks for
// reading again, so every message arrives, whole.
TEST_F(RelayCtrlTest, AFloodFromTheRelayArrivesWhole) {
  StartPeer();
  MakeCtrl();
  ASSERT_EQ(0, ctrl_->Connect());
  ASSERT_TRUE(LogCapture::Get().WaitFor("RylRelayCtrl::OnGateWayRegisterResp"));
  constexpr size_t kFlood = 4000;
  peer_->Command("flood 42 " + std::to_string(kFlood) + " 259");
  ASSERT_TRUE(LogCapture::Get().WaitFor("RylRelayCtrl::OnGateWayRegisterResp", 1 + kFlood, 30000));
  RunOn(ctrl_->GetCtrlThreadMain(), [&] {
    EXPECT_EQ(263u * (1 + kFlood), ctrl_->counter_for_test(kTcpRxSize));
    EXPECT_EQ(0, ctrl_->capability_for_test()[45]) << "the last block received is kept";
  });
  EXPECT_EQ(POLLIN, WatchedEvents());
}

TEST_F(RelayCtrlTest, OneTaskHandsItsListOverEvery128Messages) {
  StartPeer();
  MakeCtrl();
  ASSERT_EQ(0, ctrl_->Connect());
  ASSERT_TRUE(peer_->lines.WaitFor("recv RYL_RELAY_MSG_GW_REGI_REQ"));
  Produce(0, 5, 1, 129);
  ASSERT_TRUE(peer_->lines.WaitFor("recv RYL_RELAY_MSG_DATA_STREAM_IND", 129));
  EXPECT_EQ(Range(1, 129), DataLengths(&peer_->lines));
  EXPECT_EQ(1u, LogCapture::Get().Count("Number of packets reaches MAX_PACKET_NUM_PER_LIST: 128"));
}

// With the relay control thread held, one producer's 2048 tasks fill its
// ring (2047 lists); the last list stays the producer's current list, later
// messages join it, and it leaves at 128 messages. Nothing is lost.
TEST_F(RelayCtrlTest, AFullRingKeepsTheProducersListAndLosesNothing) {
  StartPeer();
  MakeCtrl();
  ASSERT_EQ(0, ctrl_->Connect());
  ASSERT_TRUE(peer_->lines.WaitFor("recv RYL_RELAY_MSG_GW_REGI_REQ"));
  base::WaitableEvent held, release;
  ctrl_->GetCtrlThreadMain()->PostTask(FROM_HERE, base::BindOnce([](base::WaitableEvent* h,
                                                                   base::WaitableEvent* r) {
    h->Signal();
    r->Wait();
  }, &held, &release));
  held.Wait();
  // One task at a time: each task's list is handed over before the next runs.
  for (size_t n = 1; n <= kRelayRingSize; ++n) Produce(0, 5, n, n);
  RunOn(Producer(0), [] {});
  EXPECT_EQ(1u, LogCapture::Get().Count("Ring buffer is full and busy send"));
  release.Signal();
  // The ring drains; the list kept back is still the producer's.
  ASSERT_TRUE(peer_->lines.WaitFor("recv RYL_RELAY_MSG_DATA_STREAM_IND", kRelayRingSize - 1, 30000));
  Produce(0, 5, kRelayRingSize + 1, kRelayRingSize + 127);
  ASSERT_TRUE(peer_->lines.WaitFor("recv RYL_RELAY_MSG_DATA_STREAM_IND", kRelayRingSize + 127, 30000));
  EXPECT_EQ(Range(1, kRelayRingSize + 127), DataLengths(&peer_->lines));
}

TEST_F(RelayCtrlTest, ManyProducersKeepTheirOrderAndOneTooManyIsRefused) {
  StartPeer();
  MakeCtrl();
  ASSERT_EQ(0, ctrl_->Connect());
  ASSERT_TRUE(peer_->lines.WaitFor("recv RYL_RELAY_MSG_GW_REGI_REQ"));
  // The relay control thread holds one slot (its own registration message):
  // 21 more threads fill the 22.
  constexpr int kThreads = 21;
  constexpr size_t kRounds = 60;
  std::vector<std::thread> drivers;
  for (int t = 0; t < kThreads; ++t) Producer(t);
  for (int t = 0; t < kThreads; ++t) {
    drivers.emplace_back([this, t] {
      for (size_t r = 1; r <= kRounds; ++r) Produce(t, 100 + t, r, r);
    });
  }
  for (auto& d : drivers) d.join();
  ASSERT_TRUE(peer_->lines.WaitFor("recv RYL_RELAY_MSG_DATA_STREAM_IND", kThreads * kRounds));
  for (int t = 0; t < kThreads; ++t) {
    std::vector<size_t> got;
    for (const std::string& l :
         peer_->lines.Matching("source=" + std::to_string(100 + t) + " len=")) {
      got.push_back(std::stoul(l.substr(l.rfind("len=") + 4)));
    }
    EXPECT_EQ(Range(1, kRounds), got) << "thread " << t;
  }
  // One more thread finds no slot: logged, dropped, and the process goes on.
  bool queued = true;
  RunOn(Producer(kThreads), [&] {
    queued = ctrl_->AddPacketInfoList(std::make_unique<RelayPacket>(BuildPing()));
  });
  EXPECT_FALSE(queued);
  EXPECT_EQ(1u, LogCapture::Get().Count("no free send slot, message dropped"));
  EXPECT_EQ(22u, LogCapture::Get().Count(" msg loop in queue is "));
}

TEST_F(RelayCtrlTest, AThreadWithoutMessageLoopIsRefused) {
  StartPeer();
  MakeCtrl();
  bool queued = true;
  std::thread([&] { queued = ctrl_->AddPacketInfoList(std::make_unique<RelayPacket>(BuildPing())); })
      .join();
  EXPECT_FALSE(queued);
  EXPECT_EQ(1u, LogCapture::Get().Count("a thread without a message loop"));
}

// The relay goes away while a message is half written: the next connection
// starts with that message again, from its first byte.
TEST_F(RelayCtrlTest, ReconnectAfterAHalfWrittenMessageStartsAtItsFirstByte) {
  ASSERT_NO_FATAL_FAILURE(BlockOnAPausedPeer());
  uint16_t port = peer_->port();
  // The relay goes away whole: with nothing listening, no pass can
  // reconnect before the new relay is up.
  peer_.reset();
  ASSERT_TRUE(LogCapture::Get().WaitFor("Relay tcp connection is closed for fd"));
  RunOn(ctrl_->GetCtrlThreadMain(), [] {});  // the close has finished
  EXPECT_FALSE(ctrl_->connected());

  peer_ = std::make_unique<Peer>(PeerOptions(port));
  ASSERT_TRUE(peer_->listening);
  // The next handed-over list reconnects.
  Produce(1, 5, 3500, 3500);
  ASSERT_TRUE(peer_->lines.WaitFor("len=3500", 1, 30000));
  std::vector<size_t> lengths = DataLengths(&peer_->lines);
  ASSERT_GE(lengths.size(), 2u);
  // Whole messages only: every line is a type the gateway sends, and the
  // data forms one unbroken run up to the last message.
  for (const std::string& l : peer_->lines.Matching("recv ")) {
    EXPECT_TRUE(l.find("DATA_STREAM_IND") != std::string::npos ||
                l.find("GW_REGI_REQ") != std::string::npos || l.find("PING") != std::string::npos)
        << l;
  }
  EXPECT_EQ(Range(lengths.front(), 3500), lengths);
  EXPECT_GT(lengths.front(), 500u);
}

// The relay sends half a message and closes: the half is gone with the
// connection, and the next connection's first message parses.
TEST_F(RelayCtrlTest, HalfAMessageFromTheRelayDoesNotSurviveTheConnection) {
  StartPeer();
  MakeCtrl();
  ASSERT_EQ(0, ctrl_->Connect());
  ASSERT_TRUE(LogCapture::Get().WaitFor("RylRelayCtrl::OnGateWayRegisterResp", 1));
  peer_->Command("cut-send 10");
  peer_->Command("stream 5 9 " + std::string(80, 'a'));
  ASSERT_TRUE(peer_->lines.WaitFor("link 1 closed after a cut message"));
  ASSERT_TRUE(LogCapture::Get().WaitFor("closed by the relay"));
  ASSERT_TRUE(LogCapture::Get().WaitFor("Relay tcp connection is closed for fd"));
  // The next handed-over list reconnects; the relay's registration answer
  // must be read as a message of its own.
  Produce(0, 5, 1, 1);
  ASSERT_TRUE(peer_->lines.WaitFor("link 2 open"));
  ASSERT_TRUE(LogCapture::Get().WaitFor("RylRelayCtrl::OnGateWayRegisterResp", 2));
  EXPECT_EQ(0u, LogCapture::Get().Count("unknown message handle"));
}

TEST_F(RelayCtrlTest, ConnectFailuresReturnAtOnceAndTheNextListRetries) {
  MakeCtrl();
  struct Case {
    const char* name;
    GatewayRelayConfig config;
    const char* log;
  } cases[] = {
      {"empty address", {"", 0, 0}, "bad relay address"},
      {"not a dotted literal", {"127.1", 0, 0}, "bad relay address"},
      {"port above 65535", {"127.0.0.1", 1, 50000}, "outside 1 to 65535"},
      {"port 0", {"127.0.0.1", 1, -20000}, "outside 1 to 65535"},
  };
  for (const Case& c : cases) {
    SetGatewayRelayConfig(c.config);
    EXPECT_EQ(-1, ctrl_->Connect()) << c.name;
    EXPECT_GE(LogCapture::Get().Count(c.log), 1u) << c.name;
  }
  // Nothing listens on a port a peer just gave up.
  uint16_t port;
  {
    Peer gone(PeerOptions());
    port = gone.port();
  }
  PointAt(port);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, ctrl_->Connect());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kRelayConnectTimeoutMs / 1000));
  EXPECT_EQ(1u, LogCapture::Get().Count("socket connect failed,relay ip:127.0.0.1"));
  // A list handed over later tries again, and reaches a relay that is up now.
  peer_ = std::make_unique<Peer>(PeerOptions(port));
  ASSERT_TRUE(peer_->listening);
  Produce(0, 5, 7, 7);
  ASSERT_TRUE(peer_->lines.WaitFor("recv RYL_RELAY_MSG_DATA_STREAM_IND link=1 target=9 source=5 len=7"));
}

TEST_F(RelayCtrlTest, ThreeUnansweredPingsCloseTheLinkAndTheNextPingReconnects) {
  oxa::param::system_relay_keepalive_period().set_value(1);
  StartPeer();
  MakeCtrl();
  ASSERT_EQ(0, ctrl_->Connect());
  ASSERT_TRUE(LogCapture::Get().WaitFor("RylRelayCtrl::OnGateWayRegisterResp"));
  peer_->Command("ping off");
  ASSERT_TRUE(LogCapture::Get().WaitFor("pings, closing fd", 1, 15000));
  ASSERT_TRUE(peer_->lines.WaitFor("link 2 open"));
  EXPECT_EQ(3u, peer_->lines.Count("recv RYL_RELAY_MSG_PING link=1"));
  // Answered pings keep the link.
  peer_->Command("ping on");
  ASSERT_TRUE(peer_->lines.WaitFor("recv RYL_RELAY_MSG_PING link=2", 4, 15000));
  EXPECT_EQ(1u, LogCapture::Get().Count("pings, closing fd"));
  oxa::param::system_relay_keepalive_period().set_value(240);
}

TEST_F(RelayCtrlTest, CountersAfterAKnownExchangeAndConnectionFlag) {
  StartPeer();
  MakeCtrl();
  ASSERT_EQ(0, ctrl_->Connect());
  ASSERT_TRUE(LogCapture::Get().WaitFor("RylRelayCtrl::OnGateWayRegisterResp"));
  RunOn(ctrl_->GetCtrlThreadMain(), [&] {
    // GW_REGI_REQ out (259 bytes), GW_REGI_RESP in (263 bytes).
    EXPECT_EQ(259u, ctrl_->counter_for_test(kTcpTxSize));
    EXPECT_EQ(1u, ctrl_->counter_for_test(kTcpTxPackages));
    EXPECT_EQ(1u, ctrl_->counter_for_test(kSndDataIndicationCnt));
    EXPECT_EQ(259u, ctrl_->counter_for_test(kSendSize));
    EXPECT_EQ(263u, ctrl_->counter_for_test(kTcpRxSize));
    EXPECT_GE(ctrl_->counter_for_test(kTcpRxPackages), 1u);
    ctrl_->DoReport(oxa::STATISTIC_RELAY);
    for (int c = 0; c < kRelayCounterCount; ++c) {
      EXPECT_EQ(0u, ctrl_->counter_for_test(static_cast<RelayCounter>(c))) << c;
    }
  });
  EXPECT_TRUE(ctrl_->connected());
  oxa::ReportControl* reports = oxa::ReportControl::GetInstance();
  EXPECT_EQ(1u, reports->RecordedValueForTest(oxa::STATISTIC_RELAY_STATUS, 0));
  ctrl_->Close();
  EXPECT_FALSE(ctrl_->connected());
  EXPECT_EQ(0u, reports->RecordedValueForTest(oxa::STATISTIC_RELAY_STATUS, 0));
  ASSERT_TRUE(peer_->lines.WaitFor("link 1 closed by the gateway"));
}

// RylRelay over the maker the shipped library installs: its calls reach the
// relay control connection, and the peer receives exactly the bytes of the
// message layouts.
class RylRelayOverCtrlTest : public RelayCtrlTest {
 protected:
  void SetUp() override {
    LogCapture::Get().Clear();
    SetRylRelayCtrlMaker(&MakeRylRelayControl);
  }
  void TearDown() override {
    relay_.reset();
    SetRylRelayCtrlMaker(nullptr);
    RelayCtrlTest::TearDown();
  }
  // A peer that records every message it receives as "link=N <hex>.".
  void StartRecordingPeer() {
    relay_peer::Options o = PeerOptions();
    o.on_receive = [this](int link, const relay_peer::Message& m) {
      static const char kDigits[] = "0123456789abcdef";
      std::string line = "link=" + std::to_string(link) + " ";
      auto hex = [&line](uint8_t b) {
        line += kDigits[b >> 4];
        line += kDigits[b & 0xF];
      };
      const uint8_t head[4] = {m.marker, m.type, static_cast<uint8_t>(m.payload.size() >> 8),
                               static_cast<uint8_t>(m.payload.size() & 0xFF)};
      for (uint8_t b : head) hex(b);
      for (uint8_t b : m.payload) hex(b);
      wire_.Add(line + ".");
    };
    StartPeer(std::move(o));
  }
  void MakeRelay() { relay_ = std::make_unique<RylRelay>(&engine_); }
  // |call| on a producing thread, as the gateway's sockets call it.
  int32_t Call(const std::function<int32_t(RylRelay*)>& call) {
    int32_t result = 0;
    RunOn(Producer(0), [&] { result = call(relay_.get()); });
    return result;
  }

  QuicEngine engine_{&system_, 1, nullptr};
  Lines wire_;
  std::unique_ptr<RylRelay> relay_;
};

// Packed records in host byte order, as the callers of sendData pass them.
std::string HopRecord(uint32_t host, uint64_t hop) {
  std::string r(12, '\0');
  memcpy(r.data(), &host, 4);
  memcpy(r.data() + 4, &hop, 8);
  return r;
}
std::string Words(std::initializer_list<uint32_t> words) {
  std::string r;
  for (uint32_t w : words) r.append(reinterpret_cast<const char*>(&w), 4);
  return r;
}

constexpr char kTransportKey[] = "0123456789abcdef";
constexpr char kAuthKey[] = "fedcba9876543210";

TEST_F(RylRelayOverCtrlTest, CallsArriveAtTheRelayByteForByte) {
  StartRecordingPeer();
  MakeRelay();
  ASSERT_EQ(0, relay_->Connect());
  ASSERT_TRUE(peer_->lines.WaitFor("recv RYL_RELAY_MSG_GW_REGI_REQ"));
  const std::string keys = Words({258, 7, 16, 16}) + kTransportKey + kAuthKey;
  struct Row {
    const char* name;
    std::function<int32_t(RylRelay*)> call;
    std::string wire;
  } rows[] = {
      {"stream", [](RylRelay* r) { return r->sendStream(5, 9, "abc", 3); },
       "0106000b" "00000009" "00000005" "616263"},
      {"first datagram", [](RylRelay* r) { return r->sendDatagram(5, 9, "xyz", 3); },
       "0107000f" "00000009" "00000005" "01000000" "78797a"},
      {"second datagram", [](RylRelay* r) { return r->sendDatagram(5, 9, "xyz", 3); },
       "0107000f" "00000009" "00000005" "02000000" "78797a"},
      {"next send hop",
       [](RylRelay* r) {
         std::string rec = HopRecord(5001, 100000);
         return r->sendData(kRelayRequestNextSendHop, rec.data(), rec.size());
       },
       "01210010" "00001389" "00000000" "00000000000186a0"},
      {"next receive hop",
       [](RylRelay* r) {
         std::string rec = HopRecord(5001, 1099512000000ull);
         return r->sendData(kRelayRequestNextRecvHop, rec.data(), rec.size());
       },
       "01230010" "00001389" "00000000" "000001000005ae00"},
      {"new keys",
       [&](RylRelay* r) { return r->sendData(kRelayRequestNewKeys, keys.data(), keys.size()); },
       "012500b0" "00000102" "00000007" + std::string(256, '0') + "00000010" "00000010" +
           "30313233343536373839616263646566" "66656463626139383736353433323130"},
      {"set current key",
       [](RylRelay* r) {
         std::string rec = Words({258});
         return r->sendData(kRelayRequestSetCurrentKey, rec.data(), rec.size());
       },
       "01270008" "00000102" "00000000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(0, Call(row.call));
    EXPECT_TRUE(wire_.WaitFor("link=1 " + row.wire + "."));
  }
  EXPECT_EQ(0u, LogCapture::Get().Count(kTransportKey));
  EXPECT_EQ(0u, LogCapture::Get().Count(kAuthKey));
}

TEST_F(RylRelayOverCtrlTest, RefusedCallsGiveMinusOneAndSendNothing) {
  StartRecordingPeer();
  MakeRelay();
  ASSERT_EQ(0, relay_->Connect());
  struct Row {
    int32_t kind;
    std::string record;
    const char* why;
  } rows[] = {
      {kRelayRequestNextSendHop, HopRecord(5001, 1).substr(0, 11), "hop record is not 12 bytes"},
      {kRelayRequestNextRecvHop, HopRecord(5001, 1) + "x", "hop record is not 12 bytes"},
      {kRelayRequestNewKeys, Words({258, 7, 0}) + "abc", "key record shorter than its 16-byte head"},
      {kRelayRequestNewKeys, Words({258, 7, 16, 16}) + std::string(31, 'k'),
       "key record length disagrees with 16 + T + A"},
      // T + A wraps a 32-bit sum to 16, which the record's length would match.
      {kRelayRequestNewKeys, Words({258, 7, 0xFFFFFFF0u, 0x20}) + std::string(16, 'k'),
       "key record length disagrees with 16 + T + A"},
      {kRelayRequestSetCurrentKey, "abc", "host record is not 4 bytes"},
      {kRelayRequestSetCurrentKey, "", "no record"},
      {kRelayRequestHostQuery, Words({5001}), "host query record is not 8 bytes"},
      {kRelayRequestHostRegister, Words({5001, 1}), "host record is not 4 bytes"},
      {kRelayRequestControlInd, std::string(20, '\0'), "control indication record is not 21 bytes"},
      // A user data length without the data behind it.
      {kRelayRequestControlInd, std::string(11, '\0') + std::string("\x03\x00", 2) + std::string(8, '\0'),
       "control indication without its data"},
      {8, Words({5001}), "unknown request type"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    SCOPED_TRACE(row.kind);
    EXPECT_EQ(-1, Call([&](RylRelay* r) {
                return r->sendData(row.kind, row.record.data(), row.record.size());
              }));
    EXPECT_EQ(1u, LogCapture::Get().Count("SendLayerOneMsgReq type " + std::to_string(row.kind) +
                                          " datalen " + std::to_string(row.record.size()) +
                                          ": " + row.why));
  }
  std::string too_long(kRelayMaxPayload, 'd');
  EXPECT_EQ(-1, Call([&](RylRelay* r) { return r->sendDatagram(5, 9, too_long.data(), too_long.size()); }));
  EXPECT_EQ(-1, Call([&](RylRelay* r) { return r->sendStream(5, 9, too_long.data(), too_long.size()); }));
  EXPECT_EQ(2u, LogCapture::Get().Count("does not fit a message, dropped"));
  EXPECT_EQ(-1, Call([](RylRelay* r) { return r->sendStream(5, 9, nullptr, 3); }));
  EXPECT_EQ(1u, LogCapture::Get().Count("len=3 without data, dropped"));
  // Nothing of the above went out: the wire holds the registration and then
  // the marker.
  std::string marker = Words({1});
  EXPECT_EQ(0, Call([&](RylRelay* r) {
    return r->sendData(kRelayRequestSetCurrentKey, marker.data(), marker.size());
  }));
  ASSERT_TRUE(wire_.WaitFor("link=1 01270008" "00000001" "00000000."));
  std::vector<std::string> wire = wire_.All();
  ASSERT_EQ(2u, wire.size());
  EXPECT_EQ(0u, wire[0].find("link=1 012900ff"));
}

TEST_F(RylRelayOverCtrlTest, ConnectToARelayThatIsNotThereGivesMinusOne) {
  uint16_t port;
  {
    Peer gone(PeerOptions());
    port = gone.port();
  }
  MakeRelay();
  PointAt(port);
  EXPECT_EQ(-1, relay_->Connect());
  EXPECT_EQ(1u, LogCapture::Get().Count("socket connect failed,relay ip:127.0.0.1"));
  SetGatewayRelayConfig(GatewayRelayConfig{"", 0, 0});
  EXPECT_EQ(-1, relay_->Connect());
  EXPECT_EQ(1u, LogCapture::Get().Count("bad relay address"));
}

}  // namespace
}  // namespace net
