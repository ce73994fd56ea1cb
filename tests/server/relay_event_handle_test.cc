// The relay event handling: binding hosts to their protocol threads, the
// requests and answers it carries, deletion and shutdown on the host's
// thread, and the delivery of relayed data to server doubles whose
// writeData takes a scripted number of bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/message_loop.h"
#include "base/thread.h"
#include "epoll_test_support.h"
#include "relay_test_support.h"
#include "server/relay_message.h"
#include "server/ryl_quic_relay_event_handle.h"
#include "server/ryl_quic_server_primary_if.h"
#include "server/ryl_relay_ctrl.h"
#include "engine/module_thread_manager.h"
#include "transport/ryl_quic_socket_system.h"

namespace net {
namespace {

using epoll_test::LogCapture;
using epoll_test::RunOn;
using relay_test::Lines;

// Records every outside call as a line with the thread it came on.
class FakeOutlet : public RylQuicRelayEventHandle::Outlet {
 public:
  // All three pointers are borrowed from the fixture, which must outlive this outlet; the fixture
  // drops the handle that owns the outlet before its own lists go.
  explicit FakeOutlet(Lines* lines, std::vector<std::unique_ptr<RelayResponseEvent>>* events,
                      std::mutex* mu)
      : lines_(lines), events_(events), mu_(mu) {}
  int32_t WorkMode() const override { return RYL_FGW; }
  const char* ModeName() const override { return " RYL_FGW "; }
  // The hex text lets a test compare a whole record at once. The cast to uint8_t matters: a plain
  // signed char 0x89 would be widened to a negative int and print as ffffff89, which the
  // three-byte buffer would cut to "ff" instead of "89".
  int32_t SendRequest(int32_t kind, const char* record, size_t length) override {
    std::string hex;
    for (size_t i = 0; i < length; ++i) {
      char b[3];
      snprintf(b, sizeof(b), "%02x", static_cast<uint8_t>(record[i]));
      hex += b;
    }
    lines_->Add("request " + std::to_string(kind) + " " + hex);
    return 0;
  }
  // Adds the name of the calling thread, so a test can prove that a deletion ran on the host's
  // protocol thread and not on the thread that asked for it.
  void DeleteHostAtRelay(uint64_t c, uint32_t host, int32_t reason) override {
    lines_->Add("delete conn=" + std::to_string(c) + " host=" + std::to_string(host) +
                " reason=" + std::to_string(reason) + " on=" + Thread());
  }
  // The line is added before the event is stored, so a test on another thread that has seen the
  // line must not yet count on finding the event. The mutex covers only the event vector.
  void ForwardProtocolMessage(uint64_t c, std::unique_ptr<RelayResponseEvent> event) override {
    lines_->Add("forward conn=" + std::to_string(c) + " type=" + std::to_string(event->type));
    std::lock_guard<std::mutex> lock(*mu_);
    events_->push_back(std::move(event));
  }
  void RemoveServerByHost(uint32_t host, int32_t cause) override {
    lines_->Add("remove host=" + std::to_string(host) + " cause=" + std::to_string(cause));
  }

 private:
  // Gives "none" on a thread that has no current message loop, so a call from such a thread shows
  // up as a mismatch in the recorded line.
  static std::string Thread() {
    base::MessageLoop* l = base::MessageLoop::current();
    return l ? l->thread_name() : "none";
  }
  Lines* lines_;
  std::vector<std::unique_ptr<RelayResponseEvent>>* events_;
  std::mutex* mu_;
};

// A server on |loop| whose streams take |budget| bytes per call (-1: all).
class ServerDouble : public RylQuicServerPrimaryIf {
 public:
  explicit ServerDouble(base::MessageLoop* loop) : loop_(loop) {}
  base::MessageLoop* GetMessageLoopByQuicFd() const override { return loop_; }
  // Takes min(piece length, budget) bytes and returns that number. With a budget of 4, a 10-byte
  // piece is recorded as its first 4 bytes and 4 is returned, so the caller has to offer the other
  // 6 again.
  int32_t writeData(uint64_t, int32_t stream, const struct iovec* pieces, int32_t count) override {
    // Only the first piece is looked at below, so data split over several pieces would be lost
    // without this check.
    EXPECT_EQ(1, count);
    EXPECT_EQ(loop_, base::MessageLoop::current());
    // The budget is read once per call, so a change by the test in the middle of a call cannot
    // make the recorded and the returned length differ.
    int64_t b = budget.load();
    size_t n = b < 0 ? pieces[0].iov_len : std::min<size_t>(pieces[0].iov_len, static_cast<size_t>(b));
    // A call that takes nothing leaves no record, so WriteCount counts only writes that moved
    // bytes.
    if (n == 0) return 0;
    std::lock_guard<std::mutex> lock(mu_);
    writes.push_back({stream, std::string(static_cast<const char*>(pieces[0].iov_base), n)});
    cv_.notify_all();
    return static_cast<int32_t>(n);
  }
  int32_t GetSockFd() const override { return 7; }
  int32_t SendProtocolMessage(std::unique_ptr<RelayResponseEvent>) override { return 0; }

  struct Write {
    int32_t stream;
    std::string bytes;
  };
  size_t WriteCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes.size();
  }
  // Waits until at least n writes are recorded or ten seconds pass, so callers still check the
  // exact number. It must not be called on loop_'s own thread, which would then block the very
  // writes it waits for.
  bool WaitForWrites(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return writes.size() >= n; });
  }
  std::vector<Write> Writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes;
  }

  // Atomic because the test's thread sets it while writeData reads it on the server's loop.
  std::atomic<int64_t> budget{-1};

 private:
  base::MessageLoop* loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Write> writes;
};

// A relay data node as the relay control connection makes it.
std::unique_ptr<RelayDataNode> Node(uint8_t type, uint32_t host, const std::string& data,
                                    uint32_t message_target = 0) {
  // Length of the fixed part in front of the data: 12 bytes for a datagram, 8 for stream data, 9
  // for the other types, such as a control indication. It decides both the message size and where
  // the data goes.
  const size_t head = type == RYL_RELAY_MSG_DATA_GRAM_IND ? 12 : type == RYL_RELAY_MSG_DATA_STREAM_IND ? 8 : 9;
  auto m = std::make_unique<RelayMessage>(1, type, static_cast<uint16_t>(head + data.size()));
  // Zero stands for "same as host", so a message target of 0 cannot be built here. A different
  // value makes a node that is queued for one host while its message names another.
  uint32_t target = message_target ? message_target : host;
  // Only the target, the first four bytes of the head, is filled in; the helper sets no other head
  // field.
  memcpy(m->payload(), &target, 4);
  memcpy(m->payload() + head, data.data(), data.size());
  auto node = std::make_unique<RelayDataNode>();
  node->host = host;
  // An indication keeps its head: the node starts two bytes into the message, so 20 bytes of data
  // give a node of 20 + 9 + 2 = 31. Other types expose only the data behind the head.
  if (type == RYL_RELAY_MSG_CONTROL_INDICATIION) {
    node->data = m->data() + 2;
    node->length = data.size() + head + 2;
  } else {
    node->data = m->payload() + head;
    node->length = data.size();
  }
  // The node's data pointer points into this message, so the node has to own it. Moving the
  // unique_ptr leaves the buffer where it is, and the pointer set above stays valid.
  node->message = std::move(m);
  return node;
}

class RelayEventHandleTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { LogCapture::Get().Install(); }
  void SetUp() override {
    a_.Start();
    b_.Start();
    Make(22);
  }
  // Replaces the handle with a new one, so hosts bound to the former handle must be bound again.
  void Make(int32_t max_used) {
    handle_ = std::make_unique<RylQuicRelayEventHandle>(
        std::make_unique<FakeOutlet>(&calls_, &events_, &mu_), max_used);
  }
  void TearDown() override {
    // Nothing may still run on the threads when the handle goes.
    RunOn(a_.message_loop(), [] {});
    RunOn(b_.message_loop(), [] {});
    handle_.reset();
  }
  // Binds on the given loop's thread, since that is the thread the host will belong to. The
  // connection id is the host shifted up by 32 bits, so host 1 gets 4294967296. RunOn has to wait
  // for the task, because it writes to a local by reference.
  bool Bind(base::MessageLoop* loop, uint32_t host, RylQuicServerPrimaryIf* server) {
    bool ok = false;
    RunOn(loop, [&] { ok = handle_->BindHostId_ConnectionID(uint64_t{host} << 32, host, server); });
    return ok;
  }
  // For an unbound host the test is marked as failed but goes on with a default context.
  RelayHostContext Context(uint32_t host) {
    RelayHostContext c;
    EXPECT_TRUE(handle_->GetMessageLoopByRelayHostID(host, &c));
    return c;
  }
  std::unique_ptr<RelayDataList> List(std::vector<std::unique_ptr<RelayDataNode>> nodes) {
    auto list = std::make_unique<RelayDataList>();
    for (auto& n : nodes) list->push_back(std::move(n));
    return list;
  }
  // Delivery has to start on the host's own thread and with the buffer index of that thread, so
  // both are taken from the host's context first.
  void Add(uint32_t host, std::unique_ptr<RelayDataList> list) {
    RelayHostContext c = Context(host);
    RunOn(c.runtime, [&] { handle_->AddRelayHostDataInd(host, std::move(list), c.buffer_index, 1); });
  }

  base::Thread a_{"relay_proto_a"};
  base::Thread b_{"relay_proto_b"};
  Lines calls_;
  std::mutex mu_;
  std::vector<std::unique_ptr<RelayResponseEvent>> events_;
  // Declared last, so it is destroyed before the threads, lists and mutex that its outlet uses;
  // TearDown normally releases it earlier.
  std::unique_ptr<RylQuicRelayEventHandle> handle_;
};

TEST_F(RelayEventHandleTest, BindingTakesOneRuntimeEntryPerThread) {
  ServerDouble s1(a_.message_loop()), s2(a_.message_loop()), s3(b_.message_loop());
  ASSERT_TRUE(Bind(a_.message_loop(), 1, &s1));
  ASSERT_TRUE(Bind(a_.message_loop(), 2, &s1));
  ASSERT_TRUE(Bind(b_.message_loop(), 3, &s3));
  // Hosts 1 and 2 share thread a and therefore index 0; host 3 is the first on thread b and gets
  // the next one.
  EXPECT_EQ(0, Context(1).buffer_index);
  EXPECT_EQ(0, Context(2).buffer_index);
  EXPECT_EQ(1, Context(3).buffer_index);
  // A rebind on the same thread changes only the server.
  RunOn(a_.message_loop(), [&] { EXPECT_TRUE(handle_->BindHostId_ConnectionID(99, 1, &s2)); });
  // The rebind passed connection id 99, yet the id of the first binding is kept.
  EXPECT_EQ(uint64_t{1} << 32, Context(1).connection_id);
  EXPECT_EQ(0, Context(1).buffer_index);
  EXPECT_EQ(&s2, Context(1).server);
  RunOn(a_.message_loop(), [&] { handle_->UnBindHostId_ConnectionID(uint64_t{1} << 32, 1); });
  RelayHostContext gone;
  EXPECT_FALSE(handle_->GetMessageLoopByRelayHostID(1, &gone));

  // More threads than entries: logged and refused, the process lives.
  Make(1);
  // With a single entry, thread a takes it and the first host on thread b has none left.
  ASSERT_TRUE(Bind(a_.message_loop(), 1, &s1));
  EXPECT_FALSE(Bind(b_.message_loop(), 3, &s3));
  EXPECT_EQ(1u, LogCapture::Get().Count("protocol_msgloop_runtime is too little"));
  Make(23);
  EXPECT_EQ(22, handle_->max_used_thread());
  EXPECT_EQ(1u, LogCapture::Get().Count("max_used_thread_ 23 outside 1..22, clamped"));
}

TEST_F(RelayEventHandleTest, AnswersReachTheBoundConnectionWithTheirErrorCodes) {
  ServerDouble s(a_.message_loop());
  ASSERT_TRUE(Bind(a_.message_loop(), 5001, &s));
  const std::string conn = std::to_string(uint64_t{5001} << 32);
  struct Row {
    uint32_t result;
    // Results 0, 1 and 2 have codes of their own; the two other values tried, 7 and 0xFFFFFFFF,
    // both become 20000.
    int32_t code;
  } rows[] = {{0, 0}, {1, 10007}, {2, 10008}, {7, 20000}, {0xFFFFFFFFu, 20000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.result);
    RelayQueryHostResp answer;
    answer.host_id = 5001;
    answer.transaction_id = 9;
    answer.result = row.result;
    answer.next_send_hop = 400000;
    // Five bytes are allocated but a length of four is announced. The comparison below also covers
    // the fifth, the terminator, which holds only if the buffer itself is handed on.
    auto keys = std::make_unique<uint8_t[]>(5);
    memcpy(keys.get(), "abcd", 5);
    handle_->processHostQueryResponse(answer, std::move(keys), 4);
    // Taken only after the call above, because the outlet locks the same mutex while forwarding;
    // holding it earlier would block the forward on this thread.
    std::lock_guard<std::mutex> lock(mu_);
    ASSERT_FALSE(events_.empty());
    auto* r = static_cast<RelayHostQueryResult*>(events_.back().get());
    EXPECT_EQ(kRelayEventHostQuery, r->type);
    EXPECT_EQ(row.code, r->error_code);
    EXPECT_EQ(9u, r->transaction_id);
    EXPECT_EQ(400000u, r->next_send_hop);
    EXPECT_EQ(4u, r->key_material_length);
    EXPECT_EQ(0, memcmp(r->key_material.get(), "abcd", 5));
  }
  EXPECT_EQ(5u, calls_.Count("forward conn=" + conn + " type=1"));
  // The answer names connection 77, but it is forwarded to the connection the host is bound to; 77
  // travels only inside the event.
  handle_->processRelayHostRegister(77, 5001, true);
  handle_->processAddNewKeyResponse(5001, 3, 0);
  EXPECT_EQ(1u, calls_.Count("forward conn=" + conn + " type=2"));
  EXPECT_EQ(1u, calls_.Count("forward conn=" + conn + " type=3"));
  {
    // Events 0 to 4 are the query answers, so index 5 is the register result. The inner block
    // releases the lock before the handle is called again.
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(77u, static_cast<RelayHostRegisterResult*>(events_[5].get())->connection_id);
  }
  // Nothing reaches a server for an unbound host.
  RelayQueryHostResp stray;
  stray.host_id = 6000;
  handle_->processHostQueryResponse(stray, nullptr, 0);
  handle_->processAddNewKeyResponse(6000, 3, 0);
  // Five query answers, one register and one key answer; the two calls for host 6000 add nothing.
  EXPECT_EQ(7u, calls_.Count("forward conn="));
  EXPECT_EQ(1u, LogCapture::Get().Count("processHostQueryResponse error ,hostID 6000 not found"));
}

TEST_F(RelayEventHandleTest, RequestsCarryTheirRecords) {
  // Records hold 32-bit numbers in little-endian order: 5001 is 0x1389 and shows as 89130000,
  // followed by 07000000 for transaction 7. The key request ends with the raw bytes of "tt" and
  // "a", 747461. No host needs to be bound for a request.
  handle_->StartHostQueryRequest(5001, 7);
  handle_->StartHostRegisterRequest(5001);
  handle_->StartAddNewKeyRequest(5001, 7, 2, 1, "tt", "a");
  handle_->StartSetCurrentKeyRequest(5001);
  EXPECT_EQ((std::vector<std::string>{"request 1 8913000007000000", "request 2 89130000",
                                      "request 6 89130000070000000200000001000000747461",
                                      "request 7 89130000"}),
            calls_.All());
}

TEST_F(RelayEventHandleTest, ShutdownAndDeletionRunOnTheHostsThread) {
  ServerDouble s(a_.message_loop()), t(a_.message_loop());
  ASSERT_TRUE(Bind(a_.message_loop(), 5001, &s));
  ASSERT_TRUE(Bind(a_.message_loop(), 5002, &t));
  // From the relay control thread (here: the test's).
  handle_->SendShutDownRequest(5002);
  // The work is posted to thread a, so the test has to wait. The delete line and the missing
  // binding are then checked without a wait, which holds only if both come before the removal of
  // the server.
  ASSERT_TRUE(calls_.WaitFor("remove host=5002 cause=10006"));
  EXPECT_EQ(1u, calls_.Count("delete conn=" + std::to_string(uint64_t{5002} << 32) +
                             " host=5002 reason=2 on=relay_proto_a"));
  RelayHostContext c;
  EXPECT_FALSE(handle_->GetMessageLoopByRelayHostID(5002, &c));
  handle_->SendDeleteHostReq(5001, 0);
  // Waiting for this line and then finding no binding shows that the host is unbound before the
  // relay is told.
  ASSERT_TRUE(calls_.WaitFor("host=5001 reason=0 on=relay_proto_a"));
  EXPECT_FALSE(handle_->GetMessageLoopByRelayHostID(5001, &c));
  // Unbound hosts: logged, nothing sent.
  handle_->SendShutDownRequest(5001);
  handle_->SendDeleteHostReq(5001, 0);
  // Drains thread a, so that a deletion posted by mistake would be recorded before the count
  // below.
  RunOn(a_.message_loop(), [] {});
  EXPECT_EQ(2u, calls_.Count("delete conn="));
  EXPECT_EQ(1u, LogCapture::Get().Count("SendDeleteHostReq unknown hostId=5001"));
}

// ---- Delivery ----

std::vector<std::unique_ptr<RelayDataNode>> Numbered(uint32_t host, int count) {
  std::vector<std::unique_ptr<RelayDataNode>> nodes;
  for (int i = 0; i < count; ++i) {
    // The text names host and position, such as "2:17", so a lost or swapped message can be told
    // from its bytes.
    nodes.push_back(Node(RYL_RELAY_MSG_DATA_GRAM_IND, host, std::to_string(host) + ":" + std::to_string(i)));
  }
  return nodes;
}

TEST_F(RelayEventHandleTest, PassesYieldAfterFiftyMessagesAndKeepEachHostsOrder) {
  ServerDouble s1(a_.message_loop()), s2(a_.message_loop()), other(a_.message_loop());
  ASSERT_TRUE(Bind(a_.message_loop(), 1, &s1));
  ASSERT_TRUE(Bind(a_.message_loop(), 2, &s2));
  ASSERT_TRUE(Bind(a_.message_loop(), 3, &other));
  // Everything up to the second count runs as one task on thread a, so a continuation posted to
  // that thread cannot run in between and blur the numbers.
  RunOn(a_.message_loop(), [&] {
    handle_->AddRelayHostDataInd(1, List(Numbered(1, 60)), 0, 1);
    handle_->AddRelayHostDataInd(2, List(Numbered(2, 60)), 0, 2);
    EXPECT_EQ(51u, s1.WriteCount() + s2.WriteCount()) << "one pass, then its continuation";
    EXPECT_TRUE(handle_->waiting_for_test(0));
    // A can-write signal with nothing parked clears the flag and runs a pass.
    handle_->processRelayDataCanWrite(999, a_.message_loop());
    // Two passes of 51 leave 18 of the 120 messages, which go out after this task has returned.
    EXPECT_EQ(102u, s1.WriteCount() + s2.WriteCount());
  });
  ASSERT_TRUE(s1.WaitForWrites(60));
  ASSERT_TRUE(s2.WaitForWrites(60));
  for (auto [server, host] : {std::pair{&s1, 1}, std::pair{&s2, 2}}) {
    std::vector<ServerDouble::Write> w = server->Writes();
    ASSERT_EQ(60u, w.size());
    for (int i = 0; i < 60; ++i) {
      EXPECT_EQ(std::to_string(host) + ":" + std::to_string(i), w[i].bytes);
      EXPECT_EQ(kRelayStreamDatagram, w[i].stream);
    }
  }
}

TEST_F(RelayEventHandleTest, StreamDataMergesUpToTheLimitAndOtherNodesFollow) {
  const uint8_t S = RYL_RELAY_MSG_DATA_STREAM_IND, D = RYL_RELAY_MSG_DATA_GRAM_IND,
                C = RYL_RELAY_MSG_CONTROL_INDICATIION;
  struct In {
    uint8_t type;
    size_t length;
    // Zero means the host the list is made for, as in Node.
    uint32_t message_target = 0;
  };
  struct Out {
    int32_t stream;
    size_t length;
  };
  struct Row {
    const char* name;
    std::vector<In> in;
    std::vector<Out> out;
  } rows[] = {
      {"limit", {{S, 10000}, {S, 15000}, {S, 10000}}, {{4, 25000}, {4, 10000}}},
      {"datagram between", {{S, 100}, {D, 50}, {S, 200}}, {{4, 300}, {8, 50}}},
      {"indication first", {{C, 20}, {S, 5}, {S, 6}}, {{2, 31}, {4, 5}, {4, 6}}},
      // The relay addressed the master and its uplink slave: one list, one write.
      {"master and uplink slave", {{S, 10, 7}, {S, 20, 0x10000007}}, {{4, 30}}},
  };
  // The uplink slave id of host 7, so the last row can address both the master and the slave.
  uint32_t host = 0x10000007;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerDouble s(a_.message_loop());
    ASSERT_TRUE(Bind(a_.message_loop(), host, &s));
    std::vector<std::unique_ptr<RelayDataNode>> nodes;
    std::string stream_bytes;
    char fill = 'a';
    // Each node is filled with a letter of its own, so data merged in the wrong order would differ
    // even where the lengths agree.
    for (const In& in : row.in) {
      std::string data(in.length, fill++);
      if (in.type == S) stream_bytes += data;
      nodes.push_back(Node(in.type, host, data, in.message_target));
    }
    Add(host, List(std::move(nodes)));
    // No wait is needed, since Add returns only after the pass has run on the server's thread.
    std::vector<ServerDouble::Write> w = s.Writes();
    ASSERT_EQ(row.out.size(), w.size());
    std::string written_stream;
    for (size_t i = 0; i < w.size(); ++i) {
      EXPECT_EQ(row.out[i].stream, w[i].stream) << i;
      EXPECT_EQ(row.out[i].length, w[i].bytes.size()) << i;
      if (w[i].stream == kRelayStreamData) written_stream += w[i].bytes;
    }
    EXPECT_EQ(stream_bytes, written_stream) << "byte for byte, in order";
    // The server double dies at the end of each row, so the binding that points to it has to go
    // first.
    RunOn(a_.message_loop(), [&] { handle_->UnBindHostId_ConnectionID(0, host); });
  }
}

TEST_F(RelayEventHandleTest, AConnectionThatTakesNothingIsParkedUntilItCanWrite) {
  ServerDouble s(a_.message_loop()), t(a_.message_loop());
  ASSERT_TRUE(Bind(a_.message_loop(), 1, &s));
  ASSERT_TRUE(Bind(a_.message_loop(), 2, &t));
  const uint64_t c1 = uint64_t{1} << 32, c2 = uint64_t{2} << 32;
  s.budget = 0;
  t.budget = 0;
  Add(1, List(Numbered(1, 3)));
  Add(2, List(Numbered(2, 2)));
  RunOn(a_.message_loop(), [&] {
    // Both connections refused their data, so their lists have left the pool and wait aside until
    // a can-write signal.
    EXPECT_TRUE(handle_->parked_for_test(0, c1));
    EXPECT_EQ(0u, handle_->pool_size_for_test(0));
  });
  // New data joins the parked list and waits with it.
  Add(1, List(Numbered(1, 2)));
  EXPECT_EQ(0u, s.WriteCount());
  s.budget = -1;
  RunOn(a_.message_loop(), [&] { handle_->processRelayDataCanWrite(c1, a_.message_loop()); });
  std::vector<ServerDouble::Write> w = s.Writes();
  ASSERT_EQ(5u, w.size());
  // The joined list is 1:0, 1:1, 1:2 followed by the later 1:0, 1:1, so index 2 ends the first
  // batch and index 4 the second.
  EXPECT_EQ("1:0", w[0].bytes);
  EXPECT_EQ("1:2", w[2].bytes);
  EXPECT_EQ("1:1", w[4].bytes);
  // Dropping a parked host's data leaves nothing parked.
  RunOn(a_.message_loop(), [&] {
    EXPECT_TRUE(handle_->parked_for_test(0, c2));
    handle_->DeleteRelayBufferData(2);
    EXPECT_FALSE(handle_->parked_for_test(0, c2));
  });
  // The server would now take everything, so a list that survived the deletion would show up as a
  // write.
  t.budget = -1;
  RunOn(a_.message_loop(), [&] { handle_->processRelayDataCanWrite(c2, a_.message_loop()); });
  EXPECT_EQ(0u, t.WriteCount());
  // The signal needs a loop.
  handle_->processRelayDataCanWrite(c1, nullptr);
  EXPECT_EQ(1u, LogCapture::Get().Count("without a message loop"));
}

TEST_F(RelayEventHandleTest, PartialWritesResumeAtTheirOffset) {
  ServerDouble s(a_.message_loop());
  ASSERT_TRUE(Bind(a_.message_loop(), 1, &s));
  s.budget = 4;
  std::vector<std::unique_ptr<RelayDataNode>> nodes;
  nodes.push_back(Node(RYL_RELAY_MSG_DATA_GRAM_IND, 1, "0123456789"));
  // Nothing is taken at first, so the datagram is parked and the pass with four bytes per call
  // starts from the can-write signal.
  s.budget = 0;
  Add(1, List(std::move(nodes)));
  s.budget = 4;
  RunOn(a_.message_loop(), [&] { handle_->processRelayDataCanWrite(uint64_t{1} << 32, a_.message_loop()); });
  std::vector<ServerDouble::Write> w = s.Writes();
  // The ten bytes go out as 0123, 4567 and 89. Joining the pieces shows that nothing is repeated
  // or skipped at the offsets.
  std::string all;
  for (auto& x : w) all += x.bytes;
  EXPECT_EQ("0123456789", all);
}

// The whole receive road: the relay test peer's messages through the
// control connection, the host table and the event handling to the
// connection's streams.
TEST_F(RelayEventHandleTest, RelayedMessagesReachTheBoundConnectionsStreams) {
  oxa::StartModuleThreads();
  epoll_test::SizePool(0, 0, 2);
  relay_test::Peer peer(relay_test::PeerOptions());
  relay_test::PointAt(peer.port());
  RylQuicSocketSystem system(RYL_FGW);
  RylRelayCtrl ctrl(&system);
  // Set before Connect, so the handle is in place when the first message arrives.
  ctrl.SetRelayEventHandle(handle_.get());
  ASSERT_EQ(0, ctrl.Connect());
  ASSERT_TRUE(LogCapture::Get().WaitFor("RylRelayCtrl::OnGateWayRegisterResp"));
  ServerDouble s(a_.message_loop());
  ASSERT_TRUE(Bind(a_.message_loop(), 5001, &s));
  // The host table belongs to the control thread, so hosts are added there.
  RunOn(ctrl.GetCtrlThreadMain(), [&] {
    ctrl.AddHost(5001);
    ctrl.AddHost(5002);  // known to the relay, not bound here
  });
  // The message for the unbound host goes first on the same link; once the three later ones have
  // arrived, its warning must already be logged.
  peer.Command("stream 9 5002 6e6f");
  peer.Command("stream 9 5001 616263");
  peer.Command("gram 9 5001 1 78797a");
  peer.Command("ctrl 3 9 5001 6162");
  ASSERT_TRUE(s.WaitForWrites(3));
  std::vector<ServerDouble::Write> w = s.Writes();
  ASSERT_EQ(3u, w.size());
  EXPECT_EQ(kRelayStreamData, w[0].stream);
  EXPECT_EQ("abc", w[0].bytes);
  EXPECT_EQ(kRelayStreamDatagram, w[1].stream);
  EXPECT_EQ("xyz", w[1].bytes);
  EXPECT_EQ(kRelayStreamControl, w[2].stream);
  // The indication frame in host order: length 11, target, origin, 65, data.
  ASSERT_EQ(13u, w[2].bytes.size());
  uint16_t length;
  uint32_t target, origin;
  memcpy(&length, w[2].bytes.data(), 2);
  memcpy(&target, w[2].bytes.data() + 2, 4);
  memcpy(&origin, w[2].bytes.data() + 6, 4);
  EXPECT_EQ(11, length);
  EXPECT_EQ(5001u, target);
  EXPECT_EQ(9u, origin);
  EXPECT_EQ(65, w[2].bytes[10]);
  EXPECT_EQ("ab", w[2].bytes.substr(11));
  EXPECT_EQ(1u, LogCapture::Get().Count("RylRelayCtrl::OnRelayDataInd warning,host not found send"));
  // Lets work already queued on thread a finish before the server double and the control
  // connection are destroyed at the end of the test.
  RunOn(a_.message_loop(), [] {});
}

}  // namespace
}  // namespace net
