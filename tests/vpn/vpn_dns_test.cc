// DNS proxy records, DNS messages, and the responder with the DNS client
// through the user-space stack and the socket-call double, with a scripted
// DNS side on loopback.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/thread.h"
#include "base/waitable_event.h"
#include "gtest/gtest.h"
#include "vpn/dns/dns_message.h"
#include "vpn/dns/dns_proxy_record.h"
#include "vpn/dns/korvane_dns_client.h"
#include "vpn/dns/vpn_dns_server.h"
#include "vpn/fake_tolm_net.h"
#include "vpn/loop_helpers.h"
#include "vpn/stack/stack_module_interface.h"
#include "vpn/tcpip/core/stack_state.h"
#include "vpn/tcpip_packet.h"
#include "vpn/vpn_data.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using tcpip_test::BuildUdp;
using tcpip_test::Bytes;

// Takes ints so that character literals and values above 127 can stand in one list without
// narrowing errors.
std::vector<uint8_t> Hex(std::initializer_list<int> bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Builds a DNS query: a 12-byte header with a big-endian id and one question, then the name, type
// and class IN. The default flags byte sets only "recursion desired"; 0x81 also sets QR, which
// marks a response. Type 1 is A and 28 is AAAA.
std::string Query(uint16_t id, const std::string& name, uint16_t type = 1, uint8_t flags = 0x01) {
  std::string q;
  q.push_back(static_cast<char>(id >> 8));
  q.push_back(static_cast<char>(id));
  q.push_back(static_cast<char>(flags));
  q.push_back(0);
  q.append({0, 1, 0, 0, 0, 0, 0, 0});
  q += EncodeDnsName(name);
  q.push_back(static_cast<char>(type >> 8));
  q.push_back(static_cast<char>(type));
  q.append({0, 1});
  return q;
}

TEST(DnsRecordTest, GoldenRecordsAndNameLengths) {
  uint8_t buffer[kDnsQuestionBufferSize];
  // 13 bytes: type and length, 8 for the name, its ending zero and 2 for the id. The id is stored
  // low byte first, unlike in a DNS message.
  ASSERT_EQ(WriteDnsRequestRecord(buffer, sizeof(buffer), "a.bc.def", 0x1234), 13u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 13),
            Hex({0x03, 0x0B, 0x61, 0x2E, 0x62, 0x63, 0x2E, 0x64, 0x65, 0x66, 0x00, 0x34, 0x12}));
  uint8_t result[300];
  uint32_t address;
  inet_pton(AF_INET, "10.1.2.3", &address);
  // A result puts the address and the id before the name, 9 bytes besides the name itself.
  ASSERT_EQ(WriteDnsResultRecord(result, sizeof(result), address, 0x1234, "a.bc.def"), 17u);
  EXPECT_EQ(std::vector<uint8_t>(result, result + 17),
            Hex({0x04, 0x10, 0x0A, 0x01, 0x02, 0x03, 0x34, 0x12, 0x61, 0x2E, 0x62, 0x63, 0x2E,
                 0x64, 0x65, 0x66, 0x00}));
  // The records come to 128, 129, 209 and 260 bytes. The last is more than a single byte can
  // count, and it must still read back whole.
  for (size_t length : {119u, 120u, 200u, 251u}) {
    const std::string name(length, 'n');
    const size_t n = WriteDnsResultRecord(result, sizeof(result), address, 7, name);
    DnsResultRecord read;
    ASSERT_TRUE(ReadDnsResultRecord(result, n, &read)) << length;
    EXPECT_EQ(read.name, name);
    EXPECT_EQ(read.transaction, 7);
    EXPECT_EQ(read.address, address);
    // One byte less removes the zero that ends the name, and the reader must refuse rather than
    // run on.
    EXPECT_TRUE(ReadDnsResultRecord(result, n - 1, &read) == false) << "cut: " << length;
  }
  // A request takes 5 bytes besides the name, so 251 characters make 256. One more is refused with
  // 0 instead of being cut short.
  EXPECT_EQ(WriteDnsRequestRecord(buffer, sizeof(buffer), std::string(251, 'n'), 1), 256u);
  EXPECT_EQ(WriteDnsRequestRecord(buffer, sizeof(buffer), std::string(252, 'n'), 1), 0u);
  DnsResultRecord read;
  EXPECT_FALSE(ReadDnsResultRecord(buffer, 13, &read)) << "a type-3 record is no answer";
}

TEST(DnsRecordTest, RequestReaderBounds) {
  uint8_t buffer[700] = {};
  ASSERT_EQ(WriteDnsRequestRecord(buffer, sizeof(buffer), "a.bc.def", 0x1234), 13u);
  DnsRequest ok;
  EXPECT_TRUE(ok.FromBuffer(buffer, 13));
  EXPECT_STREQ(ok.name(), "a.bc.def");
  EXPECT_EQ(ok.transaction(), 0x1234);
  EXPECT_TRUE(ok.IsValid());
  DnsRequest cut;
  EXPECT_FALSE(cut.FromBuffer(buffer, 12)) << "id cut off";
  DnsRequest unended;
  // No zero within the 6 bytes: the search for the end of the name must stop at the given size.
  uint8_t no_zero[6] = {3, 4, 'a', 'b', 'c', 'd'};
  EXPECT_FALSE(unended.FromBuffer(no_zero, sizeof(no_zero)));
  EXPECT_FALSE(unended.IsValid());
  uint8_t long_name[700];
  long_name[0] = 1;
  long_name[1] = 10;
  // A 600-character name, ended by a zero at offset 602. It must be refused as a whole, and
  // IsValid must not report a half-read request.
  memset(long_name + 2, 'x', 600);
  long_name[602] = 0;
  DnsRequest too_long;
  EXPECT_FALSE(too_long.FromBuffer(long_name, 603));
  EXPECT_FALSE(too_long.IsValid());
  DnsRequest wrong;
  // With size 0 the reader must refuse even though a good record lies at that address.
  EXPECT_FALSE(wrong.FromBuffer(buffer + 0, 0));
}

// Three outcomes matter to the responder: a readable query, one to be answered with a format
// error, and one to be ignored. Ignored are messages that are already responses and those shorter
// than the 12-byte header, while a broken question behind a whole header is a format error.
TEST(DnsMessageTest, QueryReaderAndAnswer) {
  struct Row {
    const char* what;
    std::string bytes;
    DnsQueryResult result;
    const char* name;
  };
  std::string pointer = Query(1, "a.b");
  // Byte 12, right after the header, is the length of the first label; its two top bits set mean a
  // compression pointer, which is refused at this place.
  pointer[12] = static_cast<char>(0xC0);
  std::string label64 = Query(1, "x");
  // Labels may be at most 63 bytes, so a length byte of 64 is the first bad value. The last string
  // needs its explicit size because it starts with a zero byte.
  label64 = label64.substr(0, 12) + std::string(1, 64) + std::string(64, 'l') + std::string(1, 0) +
            std::string("\0\1\0\1", 4);
  std::string past = Query(1, "abc.def");
  // Keeps the header and the first label, 12 + 4 bytes, so the message ends exactly where the next
  // length byte should be.
  past.resize(16);
  std::string empty_question = Query(1, "a");
  // Low byte of the question count: the question is still there, but the header says there is
  // none.
  empty_question[5] = 0;
  const Row rows[] = {
      {"a.bc.def", Query(0x1234, "a.bc.def"), DnsQueryResult::kOk, "a.bc.def"},
      {"root", Query(1, "."), DnsQueryResult::kOk, "."},
      {"leading pointer", pointer, DnsQueryResult::kFormErr, nullptr},
      {"64-byte label", label64, DnsQueryResult::kFormErr, nullptr},
      {"name past the message", past, DnsQueryResult::kFormErr, nullptr},
      {"no question", empty_question, DnsQueryResult::kFormErr, nullptr},
      {"QR set", Query(1, "a", 1, 0x81), DnsQueryResult::kDrop, nullptr},
      {"11 bytes", std::string(11, 0), DnsQueryResult::kDrop, nullptr},
  };
  for (const Row& r : rows) {
    // An exactly sized copy, so that a read past the end is a read past the allocation.
    std::vector<uint8_t> exact(r.bytes.begin(), r.bytes.end());
    DnsQuery q;
    EXPECT_EQ(ReadDnsQuery(exact.data(), exact.size(), &q), r.result) << r.what;
    if (r.name) {
      EXPECT_EQ(q.name, r.name) << r.what;
    }
  }
  uint32_t address;
  inet_pton(AF_INET, "10.1.2.3", &address);
  const std::string answer = BuildDnsAnswer(0x1234, "a.bc.def", address);
  // The answer repeats the question and then names it with the pointer C0 0C, offset 12, instead
  // of spelling it again. The record is type A, class IN, with a TTL of 30 seconds and 4 address
  // bytes.
  EXPECT_EQ(std::vector<uint8_t>(answer.begin(), answer.end()),
            Hex({0x12, 0x34, 0x80, 0x00, 0, 1, 0, 1, 0, 0, 0, 0, 1, 'a', 2, 'b', 'c', 3, 'd',
                 'e', 'f', 0, 0, 1, 0, 1, 0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 10, 1, 2,
                 3}));
  // The encoded name takes 10 bytes; the header takes 12, type and class 4, and the answer record
  // 16.
  EXPECT_EQ(answer.size(), 10u + 32u);
}

// The service's DNS side: answers each type-3 record with a type-4 record
// from |answers|, and tells the socket layer the client's socket is
// readable.
class ScriptedDnsSide {
 public:
  explicit ScriptedDnsSide(testing_fake::FakeTolmNet* net) : net_(net) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back for port().
    sockaddr_in a = testing_fake::Loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t l = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    // Started in the constructor body, after all members exist, including those declared below
    // thread_ that Run uses.
    thread_ = std::thread([this] { Run(); });
  }
  // The join must come before the close, because Run polls and reads fd_ until it sees the flag.
  ~ScriptedDnsSide() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // With as_name set, the reply carries that name instead of the one asked for. A name never
  // registered here is recorded but gets no reply.
  void Answer(const std::string& name, const char* address, const std::string& as_name = "") {
    std::lock_guard<std::mutex> hold(lock_);
    answers_[name] = {address, as_name.empty() ? name : as_name};
  }
  // Returns a copy, since the thread may append to the list while the caller looks at it.
  std::vector<DnsRequest> seen() {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
  }

 private:
  void Run() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit is what lets the loop notice stopping_ when no datagram comes.
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buffer[512];
      sockaddr_in from{};
      socklen_t l = sizeof(from);
      const ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &l);
      if (n <= 0) continue;
      DnsRequest request(buffer, n, from);
      std::pair<std::string, std::string> answer;
      {
        std::lock_guard<std::mutex> hold(lock_);
        // Recorded before the lookup, so tests can wait for a question that will stay unanswered.
        seen_.push_back(request);
        auto it = answers_.find(request.name());
        if (it == answers_.end()) continue;
        answer = it->second;
      }
      uint32_t address;
      inet_pton(AF_INET, answer.first.c_str(), &address);
      uint8_t record[300];
      const size_t size = WriteDnsResultRecord(record, sizeof(record), address,
                                               request.transaction(), answer.second);
      ::sendto(fd_, record, size, 0, reinterpret_cast<sockaddr*>(&from), l);
      // Fired after the send, so the client finds the record waiting when it reads.
      net_->FireEvtCallback(DnsClientSocketForTesting(), 1, 1);
    }
  }

  testing_fake::FakeTolmNet* net_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex lock_;
  std::map<std::string, std::pair<std::string, std::string>> answers_;
  std::vector<DnsRequest> seen_;
};

uint32_t Addr(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// Runs the responder on the stack thread and the DNS client on the io thread. A question goes from
// Ask to server_, on as a record to side_, and the answer returns through the client, the
// responder and the stack to writer_, where AnswersTo finds it.
class DnsResponderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(io_.Start());
    ASSERT_TRUE(stack_thread_.Start());
    loop_ = stack_thread_.message_loop();
    // The client's runner and socket outlive a single test, so both are set afresh before anything
    // is asked.
    SetDnsClientIoRunnerForTesting(io_.task_runner());
    ForgetDnsClientSocketForTesting();
    // Datagrams the client sends to that address, port 51, arrive at the scripted side's loopback
    // port instead.
    net_.map_destination(0x0A0B0C01, 51, side_.port());
    OnLoop([this] {
      tcpip::stack_reset_for_testing();
      stack_ = std::make_unique<StackModuleInterface>();
      stack_->SetWriter(&writer_);
      stack_->Start(loop_, nullptr);
    });
    server_.Start(loop_, "10.8.1.1", 53);
    // Lets the start that was just requested take effect on the loop before the test body begins.
    OnLoop([] {});
  }
  // The responder stops before its stack is destroyed, on the loop that runs both. The
  // process-wide runner and callback are cleared last, so nothing later is posted to a thread that
  // has ended.
  void TearDown() override {
    OnLoop([this] {
      server_.Stop();
      stack_.reset();
    });
    io_.Stop();
    stack_thread_.Stop();
    SetDnsClientIoRunnerForTesting(nullptr);
    SetDnsResultCallback(nullptr);
  }
  void OnLoop(std::function<void()> work) { testing_fake::RunOnLoop(loop_, std::move(work)); }
  bool Wait(std::function<bool()> done) {
    return testing_fake::WaitOnLoop(loop_, std::move(done));
  }
  // Sends |message| from 10.8.1.6:|sport| to |to|:53; true when the
  // responder took it.
  bool Ask(uint16_t sport, const std::string& message, const char* to = "10.8.1.1") {
    Bytes packet = BuildUdp({.src = Addr("10.8.1.6"), .dst = Addr(to), .sport = sport,
                             .dport = 53, .payload = Bytes(message.begin(), message.end())});
    // Asks first whether the packet is meant for the responder, so a test can also check that a
    // foreign destination is turned away.
    if (!server_.IsDnsPacket(packet.data(), static_cast<uint32_t>(packet.size()))) return false;
    server_.ProcessPacketIn(std::make_shared<VpnData>(packet.data(), packet.size(), true));
    return true;
  }
  std::vector<std::string> AnswersTo(uint16_t port) {
    std::vector<std::string> out;
    for (const auto& u : writer_.Udp()) {
      if (u.dport == port && u.sport == 53 && u.ip.src == Addr("10.8.1.1")) {
        out.emplace_back(u.payload.begin(), u.payload.end());
      }
    }
    return out;
  }

  testing_fake::FakeTolmNet net_;
  testing_fake::FakeDeviceInfo device_;
  // Must stay below net_: its thread calls into net_, and reverse destruction joins that thread
  // first.
  ScriptedDnsSide side_{&net_};
  base::Thread io_{"io_thread"};
  base::Thread stack_thread_{"stack thread"};
  base::MessageLoop* loop_ = nullptr;
  testing_fake::RecordingWriter writer_;
  std::unique_ptr<StackModuleInterface> stack_;
  VpnDnsServer server_;
};

TEST_F(DnsResponderTest, AnswersComeBackToTheirAskers) {
  side_.Answer("a.bc.def", "10.1.2.3");
  side_.Answer("x.test", "10.4.5.6");
  ASSERT_TRUE(Ask(50001, Query(0x1234, "a.bc.def")));
  ASSERT_TRUE(Wait([&] { return AnswersTo(50001).size() == 1; }));
  uint32_t address;
  inet_pton(AF_INET, "10.1.2.3", &address);
  EXPECT_TRUE(AnswersTo(50001)[0] == BuildDnsAnswer(0x1234, "a.bc.def", address));
  const testing_fake::SocketRecord r = net_.record(DnsClientSocketForTesting());
  EXPECT_EQ(r.domain, oxa::kTolmAfInet);
  EXPECT_EQ(r.bound_host, device_.host_id);

  // Two askers with one id, different names: each gets its own answer, and
  // the service saw two different ids.
  ASSERT_TRUE(Ask(50002, Query(0x77, "a.bc.def")));
  ASSERT_TRUE(Ask(50003, Query(0x77, "x.test")));
  ASSERT_TRUE(Wait([&] { return AnswersTo(50002).size() == 1 && AnswersTo(50003).size() == 1; }));
  DnsQuery q2, q3;
  // Reads only id and name. ReadDnsQuery would drop these messages, because the QR bit is set in
  // an answer.
  ASSERT_TRUE(ReadDnsQueryName(reinterpret_cast<const uint8_t*>(AnswersTo(50002)[0].data()),
                               AnswersTo(50002)[0].size(), &q2));
  ASSERT_TRUE(ReadDnsQueryName(reinterpret_cast<const uint8_t*>(AnswersTo(50003)[0].data()),
                               AnswersTo(50003)[0].size(), &q3));
  EXPECT_EQ(q2.id, 0x77);
  EXPECT_EQ(q2.name, "a.bc.def");
  EXPECT_EQ(q3.id, 0x77);
  EXPECT_EQ(q3.name, "x.test");
  auto seen = side_.seen();
  ASSERT_EQ(seen.size(), 3u);
  // Entry 0 is the first question; 1 and 2 are the two askers who both used 0x77. The responder
  // gives each its own id toward the service and restores 0x77 in the answer.
  EXPECT_NE(seen[1].transaction(), seen[2].transaction());
  OnLoop([&] { EXPECT_EQ(server_.pending_count(), 0u); });
}

TEST_F(DnsResponderTest, LocalAnswersForOtherTypesAndMalformedQueries) {
  const std::string aaaa = Query(0x4242, "v6.test", 28);
  ASSERT_TRUE(Ask(50010, aaaa));
  std::string malformed = Query(0x5151, "a");
  // Leaves a complete header and nothing else, so the id is known and a format error can be sent
  // back; one byte less and the query would be ignored.
  malformed.resize(12);
  malformed[5] = 0;  // no question
  ASSERT_TRUE(Ask(50011, malformed));
  ASSERT_TRUE(Wait([&] { return AnswersTo(50010).size() == 1 && AnswersTo(50011).size() == 1; }));
  const std::string empty = AnswersTo(50010)[0];
  // The id is kept, the flags mark a response without an error, and the counts say one question
  // and no answers.
  EXPECT_EQ(empty.substr(0, 4), std::string("\x42\x42\x80\x00", 4));
  EXPECT_EQ(empty.substr(4, 8), std::string("\0\1\0\0\0\0\0\0", 8));
  EXPECT_EQ(empty.substr(12), aaaa.substr(12)) << "the asker's question copied";
  EXPECT_TRUE(AnswersTo(50011)[0] == BuildDnsFormErr(0x5151));
  EXPECT_TRUE(side_.seen().empty()) << "nothing went to the service";
  // Another server's port 53 is not the responder's.
  EXPECT_FALSE(Ask(50012, Query(1, "a.test"), "10.9.9.9"));
}

TEST_F(DnsResponderTest, StopForgetsPendingQuestionsAndLateAnswersAreDropped) {
  // The scripted side has no entry for this name, so the question stays pending until Stop clears
  // it.
  ASSERT_TRUE(Ask(50020, Query(0x99, "late.test")));
  ASSERT_TRUE(Wait([&] { return side_.seen().size() == 1; }));
  // One task holds the count, the stop and the checks after it, so nothing else on the loop can
  // run between them.
  OnLoop([&] {
    EXPECT_EQ(server_.pending_count(), 1u);
    server_.Stop();
    EXPECT_EQ(server_.pending_count(), 0u);
    EXPECT_FALSE(server_.has_socket());
  });
  // The next start binds again.
  server_.Start(loop_, "10.8.1.1", 53);
  OnLoop([&] { EXPECT_TRUE(server_.has_socket()); });
  side_.Answer("ok.test", "10.7.7.7");
  ASSERT_TRUE(Ask(50021, Query(0x98, "ok.test")));
  ASSERT_TRUE(Wait([&] { return AnswersTo(50021).size() == 1; }));
  // Checked after a full later exchange, so the restarted responder has had its chance to answer
  // the forgotten question.
  EXPECT_TRUE(AnswersTo(50020).empty());
}

TEST_F(DnsResponderTest, AnAnswerForAnotherNameIsDropped) {
  // The reply repeats the right id, so only the comparison of names can reject it.
  side_.Answer("asked.test", "10.1.1.1", "other.test");
  ASSERT_TRUE(Ask(50030, Query(0x31, "asked.test")));
  ASSERT_TRUE(Wait([&] { return side_.seen().size() == 1; }));
  // The client read it (the event fired after the send) and the responder
  // found no match.
  base::WaitableEvent settle;
  // A dropped answer produces nothing to wait for, so the test allows a fixed time before checking
  // that none came.
  settle.TimedWait(base::TimeDelta::FromMilliseconds(200));
  OnLoop([] {});
  EXPECT_TRUE(AnswersTo(50030).empty());
  // The mismatch must not use up the question: it stays pending, open to a proper answer.
  OnLoop([&] { EXPECT_EQ(server_.pending_count(), 1u); });
}

}  // namespace
}  // namespace net
