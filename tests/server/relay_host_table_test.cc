// The relay control connection's message half: the host table, the bounds
// of every received message, the grouping of relayed data by target host,
// control indications both ways and the sender rules. A fake event handling
// records what reaches it; the relay test peer records what the gateway
// sends.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/message_loop.h"
#include "base/thread.h"
#include "engine/module_thread_manager.h"
#include "epoll_test_support.h"
#include "relay_peer.h"
#include "relay_test_support.h"
#include "server/relay_data_node.h"
#include "server/relay_message.h"
#include "server/ryl_relay_ctrl.h"
#include "transport/ryl_quic_socket_system.h"

namespace net {
namespace {

using epoll_test::LogCapture;
using epoll_test::RunOn;
using relay_peer::Bytes;
using relay_peer::Encoder;
using relay_test::Lines;
using relay_test::Peer;
using relay_test::PeerOptions;
using relay_test::PointAt;

// Binds hosts by hand; records every call as a line and keeps the lists.
class FakeEvents : public RylQuicRelayEventHandleIf, public RelayHostEventsIf {
 public:
  // The context has no message loop and no server, which is enough here because this double only
  // records a call and never posts it to a thread.
  void Bind(uint32_t host) {
    std::lock_guard<std::mutex> lock(mu_);
    bound_[host] = RelayHostContext{uint64_t{host} << 32, nullptr, nullptr, 0};
  }
  // Leaves the output untouched for an unbound host. The lock is needed since the test binds on
  // its own thread while lookups come from the control thread.
  bool GetMessageLoopByRelayHostID(uint32_t host, RelayHostContext* out) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = bound_.find(host);
    if (found == bound_.end()) return false;
    *out = found->second;
    return true;
  }
  void processHostQueryResponse(const RelayQueryHostResp& a, std::unique_ptr<uint8_t[]> keys,
                                size_t length) override {
    // Without a key buffer the line says keys=0 whatever length was passed, so a refused answer
    // can be matched by its text.
    calls.Add("query host=" + std::to_string(a.host_id) + " txn=" +
              std::to_string(a.transaction_id) + " result=" + std::to_string(a.result) +
              " keys=" + std::to_string(keys ? length : 0));
  }
  void processRelayHostRegister(uint64_t c, uint32_t host, bool ok) override {
    calls.Add("register conn=" + std::to_string(c) + " host=" + std::to_string(host) +
              " ok=" + std::to_string(ok));
  }
  void processAddNewKeyResponse(uint32_t host, uint32_t txn, uint32_t result) override {
    calls.Add("newkey host=" + std::to_string(host) + " txn=" + std::to_string(txn) +
              " result=" + std::to_string(result));
  }
  void SendShutDownRequest(uint32_t host) override {
    calls.Add("shutdown host=" + std::to_string(host));
  }
  // Keeps the list and not just its size, because the nodes own the messages that their data
  // pointers refer to and the tests read those bytes later.
  void PostRelayHostData(const RelayHostContext&, uint32_t host,
                         std::unique_ptr<RelayDataList> list, uint32_t) override {
    calls.Add("data host=" + std::to_string(host) + " nodes=" + std::to_string(list->size()));
    std::lock_guard<std::mutex> lock(mu_);
    lists.emplace_back(host, std::move(list));
  }
  void processRelayDataCanWrite(uint64_t, base::MessageLoop*) override {}

  Lines calls;
  std::vector<std::pair<uint32_t, std::unique_ptr<RelayDataList>>> lists;

 private:
  std::mutex mu_;
  std::map<uint32_t, RelayHostContext> bound_;
};

// Copies raw memory with an explicit length, so zero bytes inside a record are kept. Pointers in a
// record are copied as pointers, and what they refer to has to stay alive.
std::string Record(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

class RelayHostTableTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    LogCapture::Get().Install();
    oxa::StartModuleThreads();
    epoll_test::SizePool(0, 0, 2);
  }
  // The order matters: the port is known only once the peer exists, and the event handling must be
  // set before Connect. A failed ASSERT leaves only this helper, so tests that call it in a loop
  // wrap it in ASSERT_NO_FATAL_FAILURE.
  void Start(int32_t mode = RYL_FGW, relay_peer::Options options = PeerOptions()) {
    system_ = std::make_unique<RylQuicSocketSystem>(mode);
    peer_ = std::make_unique<Peer>(std::move(options));
    PointAt(peer_->port());
    ctrl_ = std::make_unique<RylRelayCtrl>(system_.get());
    ctrl_->SetRelayEventHandle(&events_);
    // Removes register answers logged by an earlier connection, which would end the wait below too
    // soon.
    LogCapture::Get().Clear();
    ASSERT_EQ(0, ctrl_->Connect());
    ASSERT_TRUE(LogCapture::Get().WaitFor("RylRelayCtrl::OnGateWayRegisterResp"));
  }
  // The control connection goes first, as it still uses the link to the peer and a raw pointer to
  // system_. Tests also call this between rows, before Start replaces both; resetting an empty
  // pointer does nothing.
  void TearDown() override {
    ctrl_.reset();
    peer_.reset();
  }
  // Hands |bytes| to the message handling as one receive batch.
  void Inject(const Bytes& bytes) {
    RunOn(ctrl_->GetCtrlThreadMain(), [&] {
      // The first two bytes are handed over as header fields. The payload length comes from the
      // size of the vector and not from the length bytes 2 and 3, so the vector needs at least
      // four bytes.
      auto m = std::make_unique<RelayMessage>(bytes[0], bytes[1],
                                              static_cast<uint16_t>(bytes.size() - 4));
      memcpy(m->payload(), bytes.data() + 4, bytes.size() - 4);
      ctrl_->ProcessAndForwardPacket(&m, 0);
      // Relayed data is only grouped by the call above; this step posts the groups, and without it
      // no data line would appear.
      ctrl_->SendRelayBufferDataToQuic();
    });
  }
  void OnCtrl(std::function<void()> f) { RunOn(ctrl_->GetCtrlThreadMain(), std::move(f)); }
  int32_t Request(int32_t kind, const std::string& record) {
    int32_t r = ctrl_->SendLayerOneMsgReq(kind, record.data(), record.size());
    // An empty task queued behind the request: when it has run, the request has been handled and
    // the host table can be checked.
    OnCtrl([] {});
    return r;
  }
  // at() throws for a host that is not in the table, so absence is tested with Known.
  uint32_t Status(uint32_t host) { return ctrl_->hosts_for_test().at(host).status; }
  bool Known(uint32_t host) { return ctrl_->hosts_for_test().count(host) != 0; }
  // Waits for a ping sent behind everything queued so far.
  void Flush() {
    // The ping travels behind earlier messages on the same link, so once it is recorded they are
    // too. That is what lets a test claim that a message was not sent. Counting first keeps older
    // pings from ending the wait.
    size_t before = peer_->lines.Count("recv RYL_RELAY_MSG_PING");
    OnCtrl([&] { ctrl_->SendPing(); });
    ASSERT_TRUE(peer_->lines.WaitFor("recv RYL_RELAY_MSG_PING", before + 1));
  }

  // Declared first and so destroyed last, because the control connection holds a pointer to it.
  FakeEvents events_;
  std::unique_ptr<RylQuicSocketSystem> system_;
  std::unique_ptr<Peer> peer_;
  std::unique_ptr<RylRelayCtrl> ctrl_;
};

Bytes Answer(uint8_t type, uint32_t host, uint32_t txn, uint32_t result) {
  return Encoder(type).U32(host).U32(txn).U32(result).Finish();
}

// The three key lengths and the number of key bytes really present are separate arguments, so
// answers whose lengths do not match their content can be built. The fixed part is 12 + 24 + 128 +
// 12 = 176 bytes.
Bytes QueryAnswer(uint32_t host, uint32_t txn, uint32_t result, uint32_t m, uint32_t t,
                  uint32_t a, size_t key_bytes) {
  return Encoder(RYL_RELAY_MSG_QUERY_HOST_RESP).U32(host).U32(txn).U32(result).U64(400000)
      .U64(1ull << 41).U64(86400).Zeros(128).U32(m).U32(t).U32(a).Zeros(key_bytes).Finish();
}

TEST_F(RelayHostTableTest, HostStatusesFollowRequestsAndAnswers) {
  Start();
  // The peer stays silent for these two hosts, so the status remains at requested until the test
  // injects an answer of its own.
  peer_->Command("query-silent 5001");
  peer_->Command("query-silent 5002");
  events_.Bind(5001);
  uint32_t q1[2] = {5001, 7}, q2[2] = {5002, 8};
  ASSERT_EQ(0, Request(kRelayRequestHostQuery, Record(q1, 8)));
  EXPECT_EQ(kRelayHostRequested, Status(5001));
  ASSERT_TRUE(peer_->lines.WaitFor("recv RYL_RELAY_MSG_QUERY_HOST_REQ link=1 host=5001 txn=7"));

  Inject(QueryAnswer(5001, 7, 0, 16, 16, 16, 80));
  EXPECT_EQ(kRelayHostKnown, Status(5001));
  EXPECT_EQ(1u, events_.calls.Count("query host=5001 txn=7 result=0 keys=80"));
  // A refused host leaves the table; the answer still reaches its server.
  ASSERT_EQ(0, Request(kRelayRequestHostQuery, Record(q2, 8)));
  // Host 5002 was never bound here, yet its answer is passed on: the event handling decides what
  // to do with it, not the table.
  Inject(QueryAnswer(5002, 8, 2, 0, 0, 0, 0));
  EXPECT_FALSE(Known(5002));
  EXPECT_EQ(1u, events_.calls.Count("query host=5002 txn=8 result=2 keys=0"));

  uint32_t host = 5001;
  ASSERT_EQ(0, Request(kRelayRequestHostRegister, Record(&host, 4)));
  // This answer comes from the peer itself and not from Inject, so it arrives at any time and has
  // to be waited for.
  ASSERT_TRUE(events_.calls.WaitFor("register conn=" + std::to_string(5001ull << 32) +
                                    " host=5001 ok=1"));
  EXPECT_EQ(kRelayHostRegistered, Status(5001));

  OnCtrl([&] { ctrl_->HandleAddUlSlaveHostReq(5001, 1); });
  // The slave's id is the master's with bit 28 set: 5001 becomes 268440457. The master's entry
  // records it, and the slave gets an entry of its own.
  EXPECT_EQ(0x10000000u | 5001, ctrl_->hosts_for_test().at(5001).ul_slave_host_id);
  EXPECT_EQ(kRelayHostRegistered, Status(0x10000000u | 5001));

  Inject(Answer(RYL_RELAY_MSG_SHUTDOWN_REQ, 5001, 0, 4));
  // The host stays in the table with a blocking status, so that late data can be recognised and
  // ignored until the host is deleted.
  EXPECT_EQ(kRelayHostShutDown, Status(5001));
  EXPECT_EQ(1u, events_.calls.Count("shutdown host=5001"));
  ASSERT_TRUE(peer_->lines.WaitFor("recv RYL_RELAY_MSG_SHUTDOWN_RESP link=1 host=5001"));
  Inject(Encoder(RYL_RELAY_MSG_DATA_STREAM_IND).U32(5001).U32(9).Raw("abc", 3).Finish());
  EXPECT_EQ(1u, LogCapture::Get().Count("status is blocked ,ignore this data"));
  EXPECT_EQ(0u, events_.calls.Count("data host="));

  OnCtrl([&] { ctrl_->HandleDeleteHostReqFromHandler(5001ull << 32, 5001, 0); });
  EXPECT_FALSE(Known(5001));
  // Answers, pings and unknown types change nothing.
  Inject(Encoder(RYL_RELAY_MSG_PONG).Finish());
  Inject(Encoder(RYL_RELAY_MSG_UNREGI_RESP).U32(5001).Finish());
  Inject(Encoder(99).U32(1).Finish());
  EXPECT_EQ(1u, LogCapture::Get().Count("unknown message handle for message type unknown msg"));
  EXPECT_EQ(1u, ctrl_->hosts_for_test().size());  // the slave stays
}

TEST_F(RelayHostTableTest, UnregistrationFollowsReasonModeAndCapability) {
  // Among these rows the relay is told only by a front gateway whose relay has the value 2 at
  // capability 4, and only for reasons 0 and 1; each other row changes one of these.
  struct Row {
    int32_t mode;
    int cap4;
    int32_t reason;
    bool sent;
  } rows[] = {
      {RYL_FGW, 2, 0, true},  {RYL_FGW, 2, 1, true},  {RYL_FGW, 2, 2, false},
      {RYL_FGW, 2, 3, false}, {RYL_FGW, 1, 0, false}, {RYL_BGW, 2, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.mode) + " cap4=" + std::to_string(row.cap4) +
                 " reason=" + std::to_string(row.reason));
    // Each row needs its own mode and relay capabilities, so the connection is built anew and the
    // peer's record starts empty.
    TearDown();
    relay_peer::Options o = PeerOptions();
    o.capability[4] = row.cap4;
    ASSERT_NO_FATAL_FAILURE(Start(row.mode, o));
    OnCtrl([&] {
      ctrl_->AddHost(5001);
      ctrl_->HandleDeleteHostReqFromHandler(1, 5001, row.reason);
      // A host not in the table sends nothing for any reason.
      ctrl_->HandleDeleteHostReqFromHandler(1, 5002, 0);
    });
    ASSERT_NO_FATAL_FAILURE(Flush());
    EXPECT_EQ(row.sent ? 1u : 0u, peer_->lines.Count("recv RYL_RELAY_MSG_UNREGI_REQ"));
    // The entry goes in each row, also where the relay is not told.
    EXPECT_FALSE(Known(5001));
  }
}

TEST_F(RelayHostTableTest, ReRegistrationGoesInHostOrderAndSkipsBackGatewaySlaves) {
  for (int32_t mode : {RYL_FGW, RYL_BGW}) {
    SCOPED_TRACE(mode);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Start(mode));
    OnCtrl([&] {
      // Added out of order on purpose: 7, then the slave 0x10000005 (268435461), then 3, while the
      // requests must come out as 3, 7 and the slave.
      for (uint32_t h : {7u, 0x10000005u, 3u}) ctrl_->AddHost(h);
      ctrl_->ReRegisterAllHostID();
    });
    ASSERT_NO_FATAL_FAILURE(Flush());
    std::vector<std::string> regs = peer_->lines.Matching("recv RYL_RELAY_MSG_REGI_REQ");
    std::vector<std::string> want = {"recv RYL_RELAY_MSG_REGI_REQ link=1 host=3 txn=0",
                                     "recv RYL_RELAY_MSG_REGI_REQ link=1 host=7 txn=0"};
    if (mode == RYL_FGW) want.push_back("recv RYL_RELAY_MSG_REGI_REQ link=1 host=268435461 txn=0");
    EXPECT_EQ(want, regs);
    EXPECT_EQ(kRelayHostNew, Status(3)) << "statuses do not change";
  }
}

TEST_F(RelayHostTableTest, ShortMessagesAndImpossibleKeyLengthsAreNotRead) {
  Start();
  events_.Bind(5001);
  // The host as a query leaves it (the peer is not asked: it would answer).
  auto queried = [&] { OnCtrl([&] { ctrl_->AddHost(5001).status = kRelayHostRequested; }); };
  // One byte short of each layout.
  struct Short {
    uint8_t type;
    size_t payload;
  } shorts[] = {{1, 11}, {3, 11}, {17, 11}, {34, 11}, {36, 11}, {38, 11},
                {40, 11}, {6, 7},  {7, 11},  {22, 8},  {42, 258}};
  for (const Short& s : shorts) {
    SCOPED_TRACE(int{s.type});
    // Puts the host back and marks it as requested, so each message meets the same state whatever
    // the one before it did.
    queried();
    size_t before = LogCapture::Get().Count("shorter than its layout");
    Bytes m = Encoder(s.type).U32(5001).Finish();
    // Zeros fill the message up to one byte less than needed. The length bytes are set to match,
    // high byte first: 258 becomes 1 and 2, so the message is consistent and merely too short.
    m.resize(4 + s.payload, 0);
    m[3] = static_cast<uint8_t>(s.payload & 0xFF);
    m[2] = static_cast<uint8_t>(s.payload >> 8);
    Inject(m);
    EXPECT_EQ(before + 1, LogCapture::Get().Count("shorter than its layout"));
  }
  EXPECT_EQ(0u, events_.calls.All().size());
  std::array<uint8_t, 255> capability;
  // Copied on the control thread, which owns the block. Had a zero-filled short message been
  // stored in it, the value checked below would be 0.
  OnCtrl([&] { capability = ctrl_->capability_for_test(); });
  EXPECT_EQ(2, capability[4]) << "the relay's capability block is kept";

  // Key lengths no message can hold: the query fails without a key byte.
  struct Keys {
    uint32_t m, t, a;
    size_t present;
  } keys[] = {{16, 0x80000000u, 0, 200}, {1, 96, 0, 193}, {16, 16, 16, 79}};
  // An answer with a host but without its fixed part fails the same way.
  queried();
  Bytes cut = QueryAnswer(5001, 7, 0, 0, 0, 0, 0);
  // Takes the last byte of the 176-byte fixed part, leaving 175. Host and transaction stand at the
  // front and survive, so the failure can still name them.
  cut.resize(cut.size() - 1);
  cut[3] = static_cast<uint8_t>(cut.size() - 4);
  Inject(cut);
  EXPECT_EQ(1u, events_.calls.Count("query host=5001 txn=7 result=4294967295 keys=0"));
  for (const Keys& k : keys) {
    SCOPED_TRACE(k.t);
    queried();
    // Each failure gives the same line, so a row is judged by the increase and not by the total.
    size_t before = events_.calls.Count("query host=5001 txn=7 result=4294967295 keys=0");
    // The failure before removed the host; this makes sure that it is back, so the last check
    // shows what this answer did.
    ASSERT_TRUE(Known(5001));
    Inject(QueryAnswer(5001, 7, 0, k.m, k.t, k.a, k.present));
    EXPECT_EQ(before + 1, events_.calls.Count("query host=5001 txn=7 result=4294967295 keys=0"));
    EXPECT_FALSE(Known(5001));
  }
}

// The data node's frame of a forwarded control indication, as the
// connection's stream 2 gets it: host order.
struct Frame {
  uint16_t length;
  uint32_t target, origin;
  uint8_t type;
  std::string data;
};
// Reads the fields by offset with memcpy, as they are not aligned: length at 0, target at 2,
// origin at 6, type at 10 and data from 11. The node must hold at least those 11 bytes.
Frame FrameOf(const RelayDataNode& node) {
  Frame f;
  memcpy(&f.length, node.data, 2);
  memcpy(&f.target, node.data + 2, 4);
  memcpy(&f.origin, node.data + 6, 4);
  f.type = node.data[10];
  f.data.assign(reinterpret_cast<const char*>(node.data) + 11, node.length - 11);
  return f;
}

TEST_F(RelayHostTableTest, RelayedDataIsGroupedByTargetAndIndicationsAreFiltered) {
  Start();
  for (uint32_t h = 1; h <= 23; ++h) {
    events_.Bind(h);
    OnCtrl([&] { ctrl_->AddHost(h); });
  }
  // A master's data goes to its uplink slave.
  const uint32_t slave = 0x10000000u | 100;
  // Only the slave is bound, not its master 100, so a data line can appear only if the data was
  // redirected.
  events_.Bind(slave);
  OnCtrl([&] {
    ctrl_->AddHost(100);
    ctrl_->HandleAddUlSlaveHostReq(100, 1);
  });
  Inject(Encoder(RYL_RELAY_MSG_DATA_STREAM_IND).U32(100).U32(9).Raw("abc", 3).Finish());
  ASSERT_EQ(1u, events_.calls.Count("data host=" + std::to_string(slave) + " nodes=1"));
  // The first list posted in this test. The eight head bytes, target and origin, are no longer
  // part of the node's data.
  EXPECT_EQ("abc", std::string(reinterpret_cast<const char*>(events_.lists[0].second->front()->data), 3));

  // 23 targets in one batch: the 22 lists leave before the 23rd is queued.
  size_t posted_before_last = 0;
  // All messages are handled in one task on the control thread, so they form a single batch with
  // no flush by the test before the end.
  OnCtrl([&] {
    for (uint32_t h = 1; h <= 23; ++h) {
      for (int twice = 0; twice < 2; ++twice) {
        Bytes b = Encoder(RYL_RELAY_MSG_DATA_GRAM_IND).U32(h).U32(9).U32Le(1).Raw("x", 1).Finish();
        auto m = std::make_unique<RelayMessage>(1, b[1], static_cast<uint16_t>(b.size() - 4));
        memcpy(m->payload(), b.data() + 4, b.size() - 4);
        EXPECT_FALSE(ctrl_->ProcessAndForwardPacket(&m, 0));
        // Taken just after the first message for target 23: one list from the slave above plus 22
        // that had to leave to make room.
        if (h == 23 && twice == 0) posted_before_last = events_.calls.Count("data host=");
      }
    }
    ctrl_->SendRelayBufferDataToQuic();
  });
  EXPECT_EQ(1u + 22u, posted_before_last);
  EXPECT_EQ(1u + 23u, events_.calls.Count("data host="));
  // Both messages of a target share one list, also for target 23, whose second message joined the
  // list before the final flush.
  EXPECT_EQ(23u, events_.calls.Count(" nodes=2"));

  // Control indications from the relay, by type.
  struct Ind {
    // Types 3 and 4 both arrive as 65, while 65 and 66 themselves are not accepted from the relay;
    // the other five pass unchanged.
    uint8_t sent, arrives;  // 0: dropped
  } inds[] = {{3, 65}, {4, 65}, {64, 64}, {68, 68}, {69, 69}, {71, 71}, {80, 80}, {65, 0}, {66, 0}};
  for (const Ind& ind : inds) {
    SCOPED_TRACE(int{ind.sent});
    size_t before = events_.lists.size();
    Inject(Encoder(RYL_RELAY_MSG_CONTROL_INDICATIION).U32(5).U32(9).U8(ind.sent).Raw("ab", 2).Finish());
    if (ind.arrives == 0) {
      EXPECT_EQ(before, events_.lists.size());
      continue;
    }
    ASSERT_EQ(before + 1, events_.lists.size());
    Frame f = FrameOf(*events_.lists.back().second->front());
    // Counts target, origin, type and two data bytes, 4 + 4 + 1 + 2, but not the length field
    // itself.
    EXPECT_EQ(11, f.length);
    EXPECT_EQ(5u, f.target);
    EXPECT_EQ(9u, f.origin);
    EXPECT_EQ(ind.arrives, f.type);
    EXPECT_EQ("ab", f.data);
  }
  // An indication for a host outside the table is dropped.
  size_t before = events_.lists.size();
  Inject(Encoder(RYL_RELAY_MSG_CONTROL_INDICATIION).U32(77).U32(9).U8(71).Finish());
  EXPECT_EQ(before, events_.lists.size());
}

TEST_F(RelayHostTableTest, OutgoingIndicationsComeOnlyFromTheirOwnSenders) {
  Start();
  events_.Bind(5001);
  // Types 71, 80 and 66 go out for the bound host 5001. Types 71 and 80 are held back for the
  // unbound origin 6000, and 3, 4 and 65 even for a bound one.
  struct Row {
    uint8_t type;
    uint32_t origin;
    std::string data;
    bool sent;
  } rows[] = {
      {71, 5001, "ab", true}, {80, 5001, "ab", true}, {66, 5001, "", true},
      {71, 6000, "ab", false}, {80, 6000, "ab", false},
      {3, 5001, "ab", false},  {4, 5001, "ab", false}, {65, 5001, "ab", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.type) + " from " + std::to_string(row.origin));
    // The length is the data plus nine bytes for target, origin and type, so "ab" gives 11. The
    // record holds a pointer to the row's data, which outlives the request because Request waits
    // for the control thread.
    RelayControlIndRecord r{static_cast<uint16_t>(row.data.size() + 9), 9, row.origin, row.type,
                            static_cast<uint16_t>(row.data.size()), row.data.data()};
    size_t before = peer_->lines.Count("recv RYL_RELAY_MSG_CONTROL_INDICATIION");
    // Success here does not mean that the message was sent: rows that are held back return 0 as
    // well, so only the peer's record can tell.
    ASSERT_EQ(0, Request(kRelayRequestControlInd, Record(&r, sizeof(r))));
    ASSERT_NO_FATAL_FAILURE(Flush());
    std::string want = "recv RYL_RELAY_MSG_CONTROL_INDICATIION link=1 target=9 origin=" +
                       std::to_string(row.origin) + " ind=" + std::to_string(row.type) +
                       " len=" + std::to_string(row.data.size());
    EXPECT_EQ(row.sent ? 1u : 0u, peer_->lines.Count(want));
    // The total is checked too, so an indication sent with a changed origin or type would not go
    // unnoticed.
    EXPECT_EQ(before + (row.sent ? 1 : 0), peer_->lines.Count("recv RYL_RELAY_MSG_CONTROL_INDICATIION"));
  }
}

}  // namespace
}  // namespace net
