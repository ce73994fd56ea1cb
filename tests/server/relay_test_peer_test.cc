// The relay test peer: its answers from the host table, its routing, its
// event lines, and its program's start and stop. The requests come from the
// gateway's writers and the answers go through the gateway's readers, so the
// two readings of the layouts meet here as they do on the wire.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay_peer.h"
#include "server/relay_message.h"

// Handed to posix_spawn so that the child inherits the environment. It must be declared outside
// the namespaces to name the C library's variable.
extern char** environ;

namespace net {
namespace {

using Bytes = std::vector<uint8_t>;
// Limits each single wait, so a peer that stays silent fails the test instead of hanging it.
constexpr int kDeadlineMs = 10000;

// Each key is one letter repeated 16 times, so an answer shows which key stands where. Host 5002
// has a result but no keys, and any other id is unknown to the peer.
const char* kHostsJson =
    R"({"hosts": [{"host": 5001, "result": 0, "next_send_hop": 400000, "next_recv_hop": 1099512000000,
        "remain_valid_time": 86400, "master_key": "MMMMMMMMMMMMMMMM",
        "transport_key": "TTTTTTTTTTTTTTTT", "old_transport_key": "tttttttttttttttt",
        "auth_key": "AAAAAAAAAAAAAAAA", "old_auth_key": "aaaaaaaaaaaaaaaa"},
       {"host": 5002, "result": 2}]})";

// One gateway link, spoken to with raw bytes.
class Link {
 public:
  explicit Link(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(0, connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  }
  ~Link() { close(fd_); }
  // Expects one send call to take the whole message. A failed ASSERT leaves only this function,
  // and the calling test goes on.
  void Send(const Bytes& b) { ASSERT_EQ(static_cast<ssize_t>(b.size()), send(fd_, b.data(), b.size(), 0)); }
  // The next message as the gateway's reassembler would hand it on; null at
  // the deadline.
  std::unique_ptr<RelayMessage> Next(int deadline_ms = kDeadlineMs) {
    // The length bytes are read only once the header's four bytes are there, which the order of
    // the two conditions ensures.
    while (buffer_.size() < 4 || buffer_.size() < 4u + ((buffer_[2] << 8) | buffer_[3])) {
      pollfd p{fd_, POLLIN, 0};
      // The deadline starts anew for each read, so a message arriving in pieces may take longer
      // overall.
      if (poll(&p, 1, deadline_ms) != 1) return nullptr;
      uint8_t chunk[65536];
      ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      // Zero means that the peer closed the link and a negative value an error; both end in null,
      // like the deadline.
      if (n <= 0) return nullptr;
      buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
    uint16_t length = static_cast<uint16_t>((buffer_[2] << 8) | buffer_[3]);
    auto m = std::make_unique<RelayMessage>(buffer_[0], buffer_[1], length);
    memcpy(m->payload(), buffer_.data() + 4, length);
    // Keeps the message as it came over the wire, for byte comparisons. The next successful call
    // replaces it.
    raw_.assign(buffer_.begin(), buffer_.begin() + 4 + length);
    // One recv may bring several messages, so only this one is removed and the rest waits for the
    // next call.
    buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + length);
    return m;
  }
  const Bytes& raw() const { return raw_; }

 private:
  int fd_;
  Bytes buffer_;
  Bytes raw_;
};

class RelayTestPeerTest : public testing::Test {
 protected:
  void Start(relay_peer::Options options = {}) {
    std::string error;
    ASSERT_TRUE(relay_peer::ParseHostFile(kHostsJson, &options.hosts, &error)) << error;
    // The callback can run on the peer's thread while the test reads |lines_|, so both sides take
    // |mu_|.
    peer_ = std::make_unique<relay_peer::RelayPeer>(options, [this](const std::string& l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(l);
      changed_.notify_all();
    });
    // Listening comes before the thread starts, so the port is known when Start returns, and a
    // link made before Run accepts it waits in the socket's queue.
    ASSERT_TRUE(peer_->Listen(&error)) << error;
    thread_ = std::thread([this] { peer_->Run(); });
  }
  void TearDown() override {
    if (peer_) {
      // Stop comes first, to let Run return; join alone would wait on a running peer. The thread
      // must be finished before the fixture goes, because the line callback uses its mutex and
      // vector.
      peer_->Stop();
      thread_.join();
    }
  }
  // Runs a peer command and waits until it is done, so that it comes before
  // any request sent after it.
  void Do(const std::string& command) {
    // Called before |mu_| is taken, because the line callback needs that mutex too.
    peer_->Command(command);
    std::unique_lock<std::mutex> lock(mu_);
    bool done = changed_.wait_for(lock, std::chrono::milliseconds(kDeadlineMs), [&] {
      // Searches all lines since the start, so give each command text once per test: a repeat
      // would match the earlier "done" line and not wait.
      for (const auto& l : lines_) {
        if (l == "done " + command) return true;
      }
      return false;
    });
    EXPECT_TRUE(done) << "peer did not run " << command;
  }
  std::string Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }
  // The message is freed on return, so the key bytes are copied to |keys|; do not follow the
  // returned key_material.
  RelayQueryHostResp Query(Link* link, uint32_t host, uint32_t txn, std::string* keys) {
    link->Send(BuildQueryHostReq(host, txn));
    auto m = link->Next();
    RelayQueryHostResp q;
    EXPECT_TRUE(m);
    // ASSERT cannot be used in a function that returns a value, so a missing answer is recorded
    // above and leaves here.
    if (!m) return q;
    EXPECT_EQ(RYL_RELAY_MSG_QUERY_HOST_RESP, m->type());
    EXPECT_EQ(QueryHostRead::kOk, ReadQueryHostResp(*m, &q));
    // An answer without keys may have a null pointer; the payload pointer stands in for it, and
    // with length 0 gives an empty string.
    keys->assign(reinterpret_cast<const char*>(q.key_material ? q.key_material : m->payload()),
                 static_cast<size_t>(q.key_material_length));
    return q;
  }

  std::unique_ptr<relay_peer::RelayPeer> peer_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

TEST_F(RelayTestPeerTest, AnswersFromItsHostTable) {
  Start();
  Link link(peer_->port());
  link.Send(BuildGwRegiReq());
  auto gw = link.Next();
  ASSERT_TRUE(gw);
  RelayGwRegiResp g;
  ASSERT_TRUE(ReadGwRegiResp(*gw, &g));
  EXPECT_EQ(0u, g.result);
  EXPECT_EQ(2, g.capability[4]);
  // The gateway's own request has 0 from entry 42 on, so entries 45 and 254 show that the peer
  // sends its own list and does not echo the request.
  EXPECT_EQ(1, g.capability[45]);
  EXPECT_EQ(1, g.capability[254]);

  std::string keys;
  RelayQueryHostResp q = Query(&link, 5001, 7, &keys);
  EXPECT_EQ(5001u, q.host_id);
  EXPECT_EQ(7u, q.transaction_id);
  EXPECT_EQ(0u, q.result);
  EXPECT_EQ(400000u, q.next_send_hop);
  EXPECT_EQ(1099512000000ull, q.next_recv_hop);
  EXPECT_EQ(86400u, q.remain_valid_time);
  EXPECT_EQ(16u, q.master_key_length);
  EXPECT_EQ(16u, q.transport_key_length);
  EXPECT_EQ(16u, q.auth_key_length);
  EXPECT_EQ(std::string(16, 'M') + std::string(16, 'T') + std::string(16, 't') +
                std::string(16, 'A') + std::string(16, 'a'),
            keys)
      << "master, transport, old transport, auth, old auth";

  q = Query(&link, 5002, 8, &keys);
  // The host's own result from the table, unlike the 1 given for a host that is not in it.
  EXPECT_EQ(2u, q.result);
  q = Query(&link, 6000, 9, &keys);
  EXPECT_EQ(1u, q.result) << "an unknown host";
  EXPECT_EQ(0u, q.key_material_length);

  // Hop updates and new keys are stored and returned by later answers.
  link.Send(BuildUpdateSendHopReq(5001, 600001));
  auto hop = link.Next();
  ASSERT_TRUE(hop);
  EXPECT_EQ(RYL_RELAY_MSG_UPDATE_SEND_HOP_RESP, hop->type());
  // The request carries the transport key first and the auth key after it, 16 bytes each, so N
  // becomes transport and B auth.
  std::string fresh = std::string(16, 'N') + std::string(16, 'B');
  link.Send(BuildAddNewKeyReq(5001, 31, 16, 16, reinterpret_cast<const uint8_t*>(fresh.data())));
  auto added = link.Next();
  ASSERT_TRUE(added);
  RelayAnswer a;
  ASSERT_TRUE(ReadRelayAnswer(*added, &a));
  EXPECT_EQ(RYL_RELAY_MSG_ADD_NEW_KEY_RESP, added->type());
  EXPECT_EQ(31u, a.transaction_id);
  EXPECT_EQ(0u, a.result);
  link.Send(BuildSetCurrentKeyReq(5001));
  auto set = link.Next();
  ASSERT_TRUE(set);
  ASSERT_TRUE(ReadRelayAnswer(*set, &a));
  EXPECT_EQ(0u, a.result);
  q = Query(&link, 5001, 10, &keys);
  EXPECT_EQ(600001u, q.next_send_hop);
  // After adding and setting the keys, the new ones are current and the former current ones old: T
  // and A moved back, while t and a are gone.
  EXPECT_EQ(std::string(16, 'M') + std::string(16, 'N') + std::string(16, 'T') +
                std::string(16, 'B') + std::string(16, 'A'),
            keys);

  // The event lines name key lengths, never key bytes.
  std::string lines = Lines();
  EXPECT_NE(std::string::npos, lines.find("recv RYL_RELAY_MSG_ADD_NEW_KEY_REQ link=1 host=5001 txn=31 tlen=16 alen=16"));
  // Four equal letters are enough to spot a key, while single letters also occur in the message
  // names.
  for (const char* key : {"MMMM", "TTTT", "tttt", "AAAA", "aaaa", "NNNN", "BBBB"}) {
    EXPECT_EQ(std::string::npos, lines.find(key)) << key;
  }
}

TEST_F(RelayTestPeerTest, CommandsChangeTheNextAnswers) {
  Start();
  Link link(peer_->port());
  // Do returns once the peer has run the command, so the queries below are sure to meet the
  // changed state.
  Do("query-txn 5001 99");
  Do("refuse-regi");
  Do("ping off");
  std::string keys;
  EXPECT_EQ(99u, Query(&link, 5001, 7, &keys).transaction_id);
  EXPECT_EQ(7u, Query(&link, 5001, 7, &keys).transaction_id) << "only the next answer";
  link.Send(BuildRegiReq(5001));
  auto r = link.Next();
  ASSERT_TRUE(r);
  RelayAnswer a;
  ASSERT_TRUE(ReadRelayAnswer(*r, &a));
  // Registration answers use 1 for accepted and 0 for refused, whereas a query answer has 0 for
  // success.
  EXPECT_EQ(0u, a.result) << "refused once";
  // An unanswered ping: the next answer is the registration's.
  link.Send(BuildPing());
  link.Send(BuildRegiReq(5001));
  r = link.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(RYL_RELAY_MSG_REGI_RESP, r->type());
  ASSERT_TRUE(ReadRelayAnswer(*r, &a));
  EXPECT_EQ(1u, a.result);
  // After the host id come the result, the next send hop, the next receive hop and the remaining
  // valid time.
  Do("host set 7000 0 200000 1099512000000 60");
  RelayQueryHostResp added = Query(&link, 7000, 3, &keys);
  EXPECT_EQ(0u, added.result);
  EXPECT_EQ(200000u, added.next_send_hop);
  EXPECT_EQ(60u, added.remain_valid_time);
  Do("host remove 7000");
  EXPECT_EQ(1u, Query(&link, 7000, 4, &keys).result);
  Do("query-badkeys 5001");
  // Sent by hand because Query expects kOk, and here the reader must refuse the keys.
  link.Send(BuildQueryHostReq(5001, 1));
  auto bad = link.Next();
  ASSERT_TRUE(bad);
  RelayQueryHostResp q;
  EXPECT_EQ(QueryHostRead::kBadKeys, ReadQueryHostResp(*bad, &q));
}

TEST_F(RelayTestPeerTest, RoutesDataByteForByteToTheRegisteredLink) {
  Start();
  Link one(peer_->port());
  Link two(peer_->port());
  two.Send(BuildRegiReq(5002));
  // Nothing orders requests on different links, so the registration's answer is awaited before
  // |one| sends to host 5002.
  ASSERT_TRUE(two.Next());
  const uint8_t data[] = {1, 2, 3, 4, 5};
  // The two data writers take source then target, the control writer target then source, so all
  // three are addressed to 5002.
  std::vector<Bytes> sent = {BuildDataStreamInd(5001, 5002, data, 5),
                             BuildDataGramInd(5001, 5002, 77, data, 3),
                             BuildControlIndication(5002, 5001, 71, data, 2)};
  for (const Bytes& b : sent) one.Send(b);
  for (const Bytes& b : sent) {
    // Next fills raw(), so it has to come first. The messages must also arrive in the order they
    // were sent.
    ASSERT_TRUE(two.Next());
    EXPECT_EQ(b, two.raw());
  }
  one.Send(BuildDataStreamInd(5001, 7777, data, 5));
  one.Send(BuildPing());
  ASSERT_TRUE(one.Next());  // the pong comes after the drop
  EXPECT_NE(std::string::npos, Lines().find("drop RYL_RELAY_MSG_DATA_STREAM_IND target=7777 unknown"));
  // After the unregistration nothing routes to the link any more.
  two.Send(BuildUnregiReq(5002));
  // Waits for the answer so that the route is gone before the other link sends.
  ASSERT_TRUE(two.Next());
  one.Send(BuildDataStreamInd(5001, 5002, data, 5));
  one.Send(BuildPing());
  ASSERT_TRUE(one.Next());
  EXPECT_NE(std::string::npos, Lines().find("drop RYL_RELAY_MSG_DATA_STREAM_IND target=5002 unknown"));
}

// The program: refuses what it cannot serve, reports where it listens, and
// ends when its input closes or on SIGTERM.
struct Child {
  pid_t pid = -1;
  int in = -1;   // our end of its standard input
  int out = -1;  // our end of its standard output
};

Child Spawn(const std::vector<std::string>& args) {
  int in[2], out[2];
  EXPECT_EQ(0, pipe(in));
  EXPECT_EQ(0, pipe(out));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child must not keep the write end of its own input, or it would never see the end when the
  // test closes |in|.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  std::string program = RELAY_TEST_PEER_PROGRAM;
  argv.push_back(program.data());
  // posix_spawn takes pointers to writable characters, so the arguments are copied. The copy is
  // complete before any pointer is taken, and it lives until the call is over.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  EXPECT_EQ(0, posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv.data(), environ));
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies of these ends. Were the output's write end left open here,
  // reading would not reach the end of file after the child is gone.
  close(in[0]);
  close(out[1]);
  c.in = in[1];
  c.out = out[0];
  return c;
}

// Reads single bytes so that nothing after the newline is lost to the next call. At the deadline,
// the end of the output or an error, it returns what it has so far, possibly an empty string.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kDeadlineMs) != 1 || read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

// Also reaps the child. A death by signal is reported as 128 plus its number, so an unhandled
// SIGTERM (15) gives 143 and cannot pass for an ordinary exit with 0. The wait has no deadline.
int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(RelayTestPeerProgramTest, StartAndStop) {
  std::string hosts = testing::TempDir() + "relay_hosts.json";
  // The temporary stream is destroyed at the end of the statement, which writes and closes the
  // file before a child opens it.
  std::ofstream(hosts) << kHostsJson;
  std::string bad = testing::TempDir() + "relay_bad.json";
  std::ofstream(bad) << R"({"hosts": [{"host": "five"}]})";

  struct Refused {
    const char* name;
    std::vector<std::string> args;
  } refused[] = {
      {"not loopback", {"--listen", "10.1.2.3:0", "--hosts", hosts}},
      {"no port", {"--listen", "127.0.0.1", "--hosts", hosts}},
      {"bad host file", {"--listen", "127.0.0.1:0", "--hosts", bad}},
      {"missing host file", {"--listen", "127.0.0.1:0", "--hosts", hosts + ".none"}},
  };
  for (const Refused& r : refused) {
    Child c = Spawn(r.args);
    // Should the program start in spite of bad arguments, the closed input ends it with 0, and the
    // check for 2 fails instead of waiting forever.
    close(c.in);
    EXPECT_EQ(2, WaitExit(c.pid)) << r.name;
    close(c.out);
  }

  for (bool by_signal : {false, true}) {
    Child c = Spawn({"--listen", "127.0.0.1:0", "--hosts", hosts});
    std::string ready = ReadLine(c.out);
    // rfind at position 0 tests for a prefix. Port 0 lets the system choose, so the number that
    // follows is left open.
    EXPECT_EQ(0u, ready.rfind("relay-test-peer listening 127.0.0.1:", 0)) << ready;
    // The answer to "help" shows that the program is already reading commands before it is told to
    // stop.
    ASSERT_EQ(5, write(c.in, "help\n", 5));
    EXPECT_EQ(0u, ReadLine(c.out).rfind("commands: help", 0));
    // The signal goes out before the input is closed, and 0 is still expected, so the program must
    // handle SIGTERM and not be killed by it.
    if (by_signal) kill(c.pid, SIGTERM);
    close(c.in);
    EXPECT_EQ(0, WaitExit(c.pid)) << (by_signal ? "SIGTERM" : "input closed");
    close(c.out);
  }
}

}  // namespace
}  // namespace net
