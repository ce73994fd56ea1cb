// oxa-route-service against the kernel, in the namespace the wrapper makes:
//
//   veth0 192.0.2.2/24 (default via 192.0.2.1) == veth1 (down to nothing)
//   oxatun0, made by the service, owned by the allowed uid
//   /tmp file standing for the resolver file ("nameserver 192.0.2.53")
//
// The oracles are `ip -4 route`, `ip -4 addr` and the resolver file's bytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_service_protocol.h"
#include "support/tun_netns.h"
#include "vpn/netns_machine.h"

// Runs the route service as a child process and drives it over loopback TCP, judging each step by
// the state of the machine afterwards. A usual case snapshots the machine, starts the service,
// waits for its ready line, authorises one connection and then sends typed requests, reading each
// result before the next. Undoing is checked on several paths: restore requests, a closed socket,
// a killed client and a stopped service. The service undoes a client's changes only after the
// connection ends, so the cases wait for its log line or its exit before they compare snapshots.
extern "C" unsigned int if_nametoindex(const char* ifname);

namespace platform {
namespace {

constexpr const char* kWord = oxa_test::kServiceWord;

using oxa_test::RunTool;
using Service = oxa_test::ChildProcess;

// This case's machine: cases run side by side and share /tmp.
oxa_test::NetnsMachine g_machine;
std::string P(const char* name) { return g_machine.Path(name); }
std::string Snapshot() { return g_machine.Snapshot(); }

// |receive_buffer|: SO_RCVBUF when above 0.
int Connect(int receive_buffer = 0) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The size has to be set before connect, because the window offered in the handshake is worked
  // out from it.
  if (receive_buffer > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kLocalServicePort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    close(s);
    return -1;
  }
  // A reply that never comes ends recv after ten seconds, so Request returns -1 and the case fails
  // instead of hanging.
  timeval t{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
  return s;
}

// Sends one request; the reply's result, or -1 when none came.
int Request(int s, uint8_t type, const std::vector<uint8_t>& payload) {
  const std::vector<uint8_t> bytes = BuildRequest(type, payload);
  if (send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return -1;
  uint8_t reply[kReplySize];
  size_t got = 0;
  // TCP may deliver the reply in pieces. End of stream gives 0 and a timeout gives -1, and both
  // count as no reply.
  while (got < kReplySize) {
    const ssize_t n = recv(s, reply + got, kReplySize - got, 0);
    if (n <= 0) return -1;
    got += static_cast<size_t>(n);
  }
  // Byte 1 echoes the request's type and the result starts at byte 4, low byte first. A different
  // type means replies and requests are out of step.
  return reply[1] == type ? static_cast<int>(ReadU32Le(reply + 4)) : -1;
}

// Reads nothing back, so the cases rely on a successful authorisation having no reply: the next
// Request would take it and fail on its type. The 13 bytes are nine of the word and four that
// BuildRequest adds.
void Authorise(int s) {
  const std::vector<uint8_t> bytes = BuildRequest(TYPE_AUTHORIZE, {kWord, kWord + 9});
  ASSERT_EQ(send(s, bytes.data(), bytes.size(), 0), 13);
}

uint32_t Ip(const char* t) { return inet_addr(t); }

std::vector<uint8_t> Records(const std::vector<RouteRecord>& records) {
  std::vector<uint8_t> out;
  for (const RouteRecord& r : records) AppendRouteRecord(&out, r);
  return out;
}

class RouteServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OXA_REQUIRE_TUN_NAMESPACE();
    g_machine.SetUp();
  }
  void TearDown() override { g_machine.TearDown(); }

  static void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    oxa_test::NetnsMachine::WriteFile(path, text, mode);
  }

  // The arguments are replaced by position: argv[2] is the word file's path, and argv[4], changed
  // in the uid case, is the allowed uid. A new order in ServiceArgs would break both without a
  // compile error.
  static std::vector<std::string> Args(const std::string& auth = P("auth")) {
    std::vector<std::string> argv = g_machine.ServiceArgs(OXA_ROUTE_SERVICE);
    argv[2] = auth;
    return argv;
  }
};

// Each of the four files has one fault: readable by others, owned by another uid, a word of ten
// characters, or a symbolic link. The service must exit with 2, name the path, keep the word out
// of its message, and leave no tunnel interface behind.
TEST_F(RouteServiceTest, StartIsRefusedForAnUnusableWordFile) {
  WriteFile(P("open"), std::string(kWord) + "\n", 0644);
  WriteFile(P("other"), std::string(kWord) + "\n", 0600);
  ASSERT_EQ(chown(P("other").c_str(), 65534, 65534), 0);
  WriteFile(P("long"), "abcdefghij\n", 0600);
  ASSERT_EQ(symlink(P("auth").c_str(), P("link").c_str()), 0);
  for (const std::string& path : {P("open"), P("other"), P("long"), P("link")}) {
    std::vector<std::string> argv = Args(path);
    std::string out;
    EXPECT_EQ(RunTool(argv, &out), 2) << path;
    EXPECT_NE(out.find("oxa-route-service: "), std::string::npos) << path;
    EXPECT_NE(out.find(path), std::string::npos) << out;
    EXPECT_EQ(out.find(kWord), std::string::npos) << out;
    EXPECT_EQ(if_nametoindex("oxatun0"), 0u);
  }
}

// A uid beyond 32 bits must not wrap round to root.
TEST_F(RouteServiceTest, AnAllowedUidOutOfRangeIsRefused) {
  std::vector<std::string> argv = Args();
  argv[4] = "4294967296";
  Service service(argv);
  const bool refused = service.WaitLine("oxa-route-service: --allow-uid needs a uid");
  // Wait suits only a service that is already ending; one that accepted the uid would run on, so
  // it is stopped instead.
  const int status = refused ? service.Wait() : service.Stop();
  EXPECT_TRUE(refused) << service.Output();
  EXPECT_EQ(status, 2);
}

TEST_F(RouteServiceTest, RequestsShowInTheKernelAndEachRestoreTakesItsPieceBack) {
  const std::string before = Snapshot();
  Service service(Args());
  ASSERT_TRUE(service.WaitLine("oxa-route-service ready 127.0.0.1:4100")) << service.Output();
  const uint32_t tun = if_nametoindex("oxatun0");
  ASSERT_NE(tun, 0u);
  const int s = Connect();
  ASSERT_GE(s, 0);
  Authorise(s);
  std::vector<uint8_t> address;
  AppendTunnelAddress(&address, {tun, Ip("10.8.1.6"), Ip("10.8.1.5"), Ip("255.255.255.252")});
  ASSERT_EQ(Request(s, TYPE_SET_TUNNEL_ADDRESS, address), 1) << service.Output();
  std::string out;
  RunTool({"ip", "-4", "addr", "show", "oxatun0"}, &out);
  EXPECT_NE(out.find("inet 10.8.1.6 peer 10.8.1.5/30"), std::string::npos) << out;
  // The address stays until the connection closes, so this and not the first snapshot is what each
  // restore must return to.
  const std::string with_address = Snapshot();

  // Two /1 routes cover all of IPv4 between them. Each is longer than the /0 default, so they win
  // over it without its removal.
  const std::vector<uint8_t> halves = Records({{0, Ip("128.0.0.0"), Ip("10.8.1.5"), tun},
                                               {Ip("128.0.0.0"), Ip("128.0.0.0"), Ip("10.8.1.5"), tun}});
  ASSERT_EQ(Request(s, TYPE_SET_DEFAULT_ROUTE, halves), 1) << service.Output();
  RunTool({"ip", "-4", "route"}, &out);
  EXPECT_NE(out.find("0.0.0.0/1 via 10.8.1.5 dev oxatun0"), std::string::npos) << out;
  EXPECT_NE(out.find("128.0.0.0/1 via 10.8.1.5 dev oxatun0"), std::string::npos) << out;
  EXPECT_EQ(Request(s, TYPE_RESTORE_DEFAULT_ROUTE, {}), 1);
  EXPECT_EQ(Snapshot(), with_address);

  const uint32_t veth = if_nametoindex("veth0");
  ASSERT_EQ(Request(s, TYPE_SET_LOCAL_SUBNET_ROUTE,
                    Records({{Ip("192.0.2.1"), 0xffffffffu, Ip("192.0.2.1"), veth},
                             {Ip("192.0.2.0"), Ip("255.255.255.128"), Ip("10.8.1.5"), tun},
                             {Ip("192.0.2.128"), Ip("255.255.255.128"), Ip("10.8.1.5"), tun}})),
            1)
      << service.Output();
  RunTool({"ip", "-4", "route"}, &out);
  EXPECT_NE(out.find("192.0.2.128/25 via 10.8.1.5 dev oxatun0"), std::string::npos) << out;
  EXPECT_EQ(Request(s, TYPE_RESTORE_LOCAL_SUBNET_ROUTE, {}), 1);
  EXPECT_EQ(Snapshot(), with_address);

  ASSERT_EQ(Request(s, TYPE_SET_BYPASS_APP_SERVER_IP,
                    Records({{Ip("198.51.100.10"), 0xffffffffu, Ip("192.0.2.1"), veth}})),
            1)
      << service.Output();
  RunTool({"ip", "-4", "route"}, &out);
  EXPECT_NE(out.find("198.51.100.10 via 192.0.2.1 dev veth0"), std::string::npos) << out;
  EXPECT_EQ(Request(s, TYPE_RESTORE_BYPASS_APP_SERVER_IP, {}), 1);
  EXPECT_EQ(Snapshot(), with_address);

  std::vector<uint8_t> dns;
  AppendText(&dns, "oxatun0");
  AppendText(&dns, "oxatun0");
  AppendText(&dns, "198.51.100.53");
  ASSERT_EQ(Request(s, TYPE_SET_TUNNEL_DNS, dns), 1);
  std::vector<uint8_t> guid;
  AppendText(&guid, "oxatun0");
  ASSERT_EQ(Request(s, TYPE_SET_OTHER_NET_DNS_TO_LOCAL, guid), 1);
  EXPECT_NE(Snapshot().find("--\nnameserver 198.51.100.53\n"), std::string::npos);
  EXPECT_EQ(Snapshot().find("192.0.2.53"), std::string::npos);
  ASSERT_EQ(Request(s, TYPE_RESTORE_OTHER_NET_DNS, {}), 1);
  // Only the second change is undone here: the machine's own server returns, below the tunnel's,
  // which the first DNS request still holds in place.
  EXPECT_NE(Snapshot().find("nameserver 198.51.100.53\nnameserver 192.0.2.53\n"), std::string::npos);

  // The closing takes back the address, the link and the resolver file.
  close(s);
  // Closing returns at once while the service undoes its work later, so the snapshot has to wait
  // for this line.
  ASSERT_TRUE(service.WaitLine("restored: address 10.8.1.6"));
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(service.Stop(), 0);
  EXPECT_EQ(if_nametoindex("oxatun0"), 0u);
  EXPECT_EQ(service.Output().find(kWord), std::string::npos);
}

TEST_F(RouteServiceTest, AKilledClientLeavesNothingBehind) {
  const std::string before = Snapshot();
  Service service(Args());
  ASSERT_TRUE(service.WaitLine("ready"));
  const uint32_t tun = if_nametoindex("oxatun0");
  // The child leaves through _exit or a signal, so it never runs the destructor of the Service
  // object it inherited.
  const pid_t client = fork();
  if (client == 0) {
    const int s = Connect();
    Authorise(s);
    std::vector<uint8_t> address;
    AppendTunnelAddress(&address, {tun, Ip("10.8.1.6"), Ip("10.8.1.5"), Ip("255.255.255.252")});
    if (Request(s, TYPE_SET_TUNNEL_ADDRESS, address) != 1) _exit(1);
    if (Request(s, TYPE_SET_DEFAULT_ROUTE,
                Records({{0, Ip("128.0.0.0"), Ip("10.8.1.5"), tun},
                         {Ip("128.0.0.0"), Ip("128.0.0.0"), Ip("10.8.1.5"), tun}})) != 1)
      _exit(1);
    // SIGKILL gives the client no chance to send a restore; only the kernel's closing of its
    // socket tells the service.
    raise(SIGKILL);
  }
  int status = 0;
  waitpid(client, &status, 0);
  // A failed request makes the child exit normally with 1, so death by a signal shows that both
  // changes had been made.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the client's requests failed: " << service.Output();
  ASSERT_TRUE(service.WaitLine("restored: address 10.8.1.6")) << service.Output();
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(service.Stop(), 0);
}

TEST_F(RouteServiceTest, AnExistingHalfRouteIsRefusedAndKept) {
  Service service(Args());
  ASSERT_TRUE(service.WaitLine("ready"));
  const uint32_t tun = if_nametoindex("oxatun0");
  ASSERT_EQ(RunTool({"ip", "route", "add", "0.0.0.0/1", "via", "192.0.2.1", "dev", "veth0"}), 0);
  const std::string before = Snapshot();
  const int s = Connect();
  Authorise(s);
  std::vector<uint8_t> address;
  AppendTunnelAddress(&address, {tun, Ip("10.8.1.6"), Ip("10.8.1.5"), Ip("255.255.255.252")});
  ASSERT_EQ(Request(s, TYPE_SET_TUNNEL_ADDRESS, address), 1);
  const std::string held = Snapshot();
  EXPECT_EQ(Request(s, TYPE_SET_DEFAULT_ROUTE,
                    Records({{0, Ip("128.0.0.0"), Ip("10.8.1.5"), tun},
                             {Ip("128.0.0.0"), Ip("128.0.0.0"), Ip("10.8.1.5"), tun}})),
            0);
  // Nothing of the refused request stays, and the machine's own 0/1 is kept.
  EXPECT_EQ(Snapshot(), held);
  close(s);
  ASSERT_TRUE(service.WaitLine("restored: address 10.8.1.6"));
  EXPECT_EQ(Snapshot(), before);
  EXPECT_NE(before.find("0.0.0.0/1 via 192.0.2.1 dev veth0"), std::string::npos) << before;
  EXPECT_EQ(service.Stop(), 0);
}

// A client that sends requests without reading the replies must not stall
// the service: it stays stoppable, and what the client changed is taken back.
TEST_F(RouteServiceTest, AClientThatReadsNoRepliesCannotStallTheService) {
  const std::string before = Snapshot();
  Service service(Args());
  ASSERT_TRUE(service.WaitLine("ready"));
  const uint32_t tun = if_nametoindex("oxatun0");
  const int s = Connect(4096);
  ASSERT_GE(s, 0);
  Authorise(s);
  std::vector<uint8_t> address;
  AppendTunnelAddress(&address, {tun, Ip("10.8.1.6"), Ip("10.8.1.5"), Ip("255.255.255.252")});
  ASSERT_EQ(Request(s, TYPE_SET_TUNNEL_ADDRESS, address), 1);
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  // Refused requests, each answered, until the service takes no more.
  const std::vector<uint8_t> one = BuildRequest(TYPE_STOP_LOOP, {});
  std::vector<uint8_t> burst;
  for (int i = 0; i < 1024; ++i) burst.insert(burst.end(), one.begin(), one.end());
  for (;;) {
    const ssize_t n = send(s, burst.data(), burst.size(), MSG_NOSIGNAL);
    if (n >= 0) continue;
    if (errno != EAGAIN) break;  // the service closed the connection
    // A full socket alone proves little, as the service may just be slow; two seconds without room
    // is taken to mean it has stopped reading.
    pollfd p{s, POLLOUT, 0};
    if (poll(&p, 1, 2000) == 0) break;  // the service reads no more
  }
  // The client is still open and its replies still unread, so the signal must be noticed while the
  // service is held up. Closing first would free it.
  ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
  EXPECT_TRUE(service.WaitLine("oxa-route-service: stopped"));
  close(s);
  EXPECT_EQ(service.Wait(), 0);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(RouteServiceTest, AnotherUidIsClosedBeforeAnythingIsRead) {
  Service service(Args());
  ASSERT_TRUE(service.WaitLine("ready"));
  const pid_t child = fork();
  if (child == 0) {
    // The group goes first: after setuid the process has lost the right to change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    const int s = Connect();
    if (s < 0) _exit(4);
    const std::vector<uint8_t> bytes = BuildRequest(TYPE_AUTHORIZE, {kWord, kWord + 9});
    send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char c;
    // Closed by the service: end of stream (or a reset), never a reply.
    _exit(recv(s, &c, 1, 0) <= 0 ? 0 : 5);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(service.WaitLine("connection refused: peer is not the allowed uid"));
  EXPECT_EQ(service.Output().find("TYPE_AUTHORIZE"), std::string::npos);
  EXPECT_EQ(service.Stop(), 0);
}

// A client of another uid that closes before the service accepts leaves only
// the kernel's time-wait record of its socket, which names no owner (uid 0):
// that must not pass for the allowed uid 0.
TEST_F(RouteServiceTest, AClientGoneBeforeTheCheckIsRefused) {
  const std::string before = Snapshot();
  Service service(Args());
  ASSERT_TRUE(service.WaitLine("ready"));
  const uint32_t tun = if_nametoindex("oxatun0");
  // A stopped process still has a listening socket: the kernel completes the handshake and stores
  // the data, so the client can come and go before accept.
  ASSERT_EQ(kill(service.pid(), SIGSTOP), 0);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    const int s = Connect();
    if (s < 0) _exit(4);
    std::vector<uint8_t> bytes = BuildRequest(TYPE_AUTHORIZE, {kWord, kWord + 9});
    std::vector<uint8_t> address;
    AppendTunnelAddress(&address, {tun, Ip("10.8.1.6"), Ip("10.8.1.5"), Ip("255.255.255.252")});
    const std::vector<uint8_t> request = BuildRequest(TYPE_SET_TUNNEL_ADDRESS, address);
    bytes.insert(bytes.end(), request.begin(), request.end());
    if (send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) _exit(5);
    close(s);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Once the service's kernel acknowledges the FIN, the orphaned client
  // socket becomes a time-wait record.
  bool time_wait = false;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !time_wait && std::chrono::steady_clock::now() < deadline;) {
    std::string sockets;
    // The kernel lists such a record under fin-wait-2, and -o shows its timer as timewait, which
    // tells it from a full socket in the same state. The dport filter picks the client's end.
    RunTool({"ss", "-tanH", "state", "fin-wait-2", "dport", "=", ":4100", "-o"}, &sockets);
    time_wait = sockets.find("timewait") != std::string::npos;
  }
  // Continue comes before the assertion, so a failed wait does not leave the service frozen when
  // the case ends.
  ASSERT_EQ(kill(service.pid(), SIGCONT), 0);
  ASSERT_TRUE(time_wait);
  EXPECT_TRUE(service.WaitLine("connection refused: peer is not the allowed uid")) << service.Output();
  EXPECT_EQ(service.Output().find("TYPE_AUTHORIZE"), std::string::npos);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
}  // namespace platform
