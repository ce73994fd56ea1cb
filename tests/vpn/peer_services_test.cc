// The application-server peer's proxy and DNS services over the socket-call
// double on its server side: the peer's Tolm sockets are kernel sockets on
// loopback, a test client plays the device, and kernel servers (and
// dnsmasq) are the targets and the upstream resolver.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dns_service.h"
#include "gtest/gtest.h"
#include "proxy_service.h"
#include "vpn/dns/dns_proxy_record.h"
#include "vpn/fake_tolm_net.h"
#include "vpn/kernel_peers.h"

// Runs the TCP relay, the UDP relay and the DNS forwarder inside the test process over one
// process-wide socket double, and starts the peer program as a child for its argument checks. A
// fixture test starts a service, looks up the loopback port of its listener and then plays the
// device with plain sockets. The services work on their own threads, so results come back in two
// ways: bytes on the client socket, and log lines that Lines collects and the tests wait for by
// prefix. The allow-list and answer-reader tables call their code directly, without sockets.
extern char** environ;

namespace app_server_peer {
namespace {

using net::testing_fake::FakeTolmNet;
using net::testing_fake::KernelTcpServer;
using net::testing_fake::KernelUdpEcho;
using net::testing_fake::Loopback;
using namespace std::chrono_literals;

constexpr uint32_t kServer = 7;      // S
constexpr uint32_t kDevice = 5001;   // the device the double shows
// An upper bound, not a delay: waits return as soon as their condition holds, so only a failing
// test takes the full time.
constexpr auto kWait = 10s;

// The services' detached threads use the table until the process ends, so
// the double lives as long.
FakeTolmNet& Net() {
  // The local static is built once, even with several threads calling, and is fully configured
  // before a caller sees it. It is never deleted, so no destructor runs at exit while service
  // threads still use it.
  static FakeTolmNet* net = [] {
    auto* made = new FakeTolmNet;
    made->set_device_host_id(kServer);
    made->serve_on_loopback(kDevice);
    return made;
  }();
  return *net;
}

// Collects the log lines of services for the test thread. Lines are kept for good and never
// consumed, so a second Wait with the same prefix finds the same line again; tests tell
// connections apart by putting ports into the prefix.
class Lines {
 public:
  PeerSay sink() {
    // The sink holds a bare |this|, so the object must outlive each service that was given the
    // sink. Kept() sees to that.
    return [this](const std::string& line) {
      // Services call the sink from their own threads while the test thread reads the list.
      std::lock_guard<std::mutex> hold(lock_);
      lines_.push_back(line);
      cv_.notify_all();
    };
  }
  // The first line starting with |prefix|, waited for; empty at the deadline.
  std::string Wait(const std::string& prefix) {
    std::unique_lock<std::mutex> hold(lock_);
    std::string found;
    // The condition is checked before the first sleep and goes through the whole history, so a
    // line that arrived before the call is found at once.
    cv_.wait_for(hold, kWait, [&] {
      for (const std::string& line : lines_) {
        // rfind with position 0 can match only at the start of the line.
        if (line.rfind(prefix, 0) == 0) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Takes a snapshot without waiting. A count of 0 means something only after the test has waited
  // for the event that would have come after such a line.
  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(lock_);
    size_t n = 0;
    for (const std::string& line : lines_) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Uses the byte function of KernelTcpServer, so the result can be compared directly with what a
// kSendThenClose server sends.
std::string Pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = KernelTcpServer::PatternByte(i);
  return s;
}

int ConnectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = Loopback(port);
  // A function that returns a value can't use ASSERT. A failed connect is recorded and the
  // descriptor is returned all the same.
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 0);
  return fd;
}

// Everything until the end of the stream, within the deadline.
std::string ReadToEnd(int fd) {
  std::string all;
  char buffer[65536];
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd watch{fd, POLLIN, 0};
    // Polling in slices of one second lets the loop check the deadline again even when the peer
    // sends nothing.
    if (::poll(&watch, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    // An error such as a reset ends the read just as an orderly end does, so callers judge by the
    // bytes they get.
    if (n <= 0) return all;
    all.append(buffer, static_cast<size_t>(n));
  }
  ADD_FAILURE() << "no end of stream after " << all.size() << " bytes";
  return all;
}

// A datagram from the device (the client socket) through the UDP proxy to
// |target|, its target in the double's prefix.
void SendVia(int client, uint16_t proxy_port, const sockaddr_in& target, const std::string& data) {
  // The prefix starts as zeros; the address goes into bytes 0 to 3 and the port into 4 and 5. Both
  // are already in network order in |target|, so they are copied without conversion.
  std::string datagram(FakeTolmNet::kProxyTargetPrefix, 0);
  memcpy(&datagram[0], &target.sin_addr.s_addr, 4);
  memcpy(&datagram[4], &target.sin_port, 2);
  datagram += data;
  const sockaddr_in to = Loopback(proxy_port);
  ASSERT_EQ(::sendto(client, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(datagram.size()));
}

// An empty string stands for a timeout, an error or an empty datagram alike. Tests therefore send
// non-empty payloads and read "" as no answer.
std::string ReceiveDatagram(int fd, int timeout_ms = 5000) {
  pollfd watch{fd, POLLIN, 0};
  if (::poll(&watch, 1, timeout_ms) != 1) return std::string();
  // Larger than the biggest UDP payload over IPv4, so a datagram is never cut short here.
  char buffer[65536];
  const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

int UdpClient() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose. Binding now, and not at the first send, means PortOf() can name
  // the source port at any time.
  const sockaddr_in local = Loopback(0);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
  return fd;
}

// Returns the port in host order, as it appears in the log lines. The zeroed address makes the
// result 0 if the lookup fails.
uint16_t PortOf(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

class PeerServicesTest : public ::testing::Test {
 protected:
  // Makes sure the double is built and configured before a test starts a service.
  void SetUp() override { Net(); }

  // A TCP proxy whose every accepted socket names |target_| (none while
  // |has_target_| is false).
  std::shared_ptr<ProxyTcpService> StartTcp(const std::string& allow) {
    ProxySettings settings;
    settings.host = kServer;
    EXPECT_TRUE(settings.allow.Add(allow));
    // The capture takes the address of the kept object, not |this|: a service thread may call this
    // after the fixture is gone. The target is filled in even when the result is false, which is
    // why the refused line of an unnamed request can still show an address.
    settings.target_of = [choice = &choice_](int, sockaddr_in* target) {
      std::lock_guard<std::mutex> hold(choice->lock);
      *target = choice->target;
      return choice->named;
    };
    settings.say = lines_.sink();
    auto service = std::make_shared<ProxyTcpService>(settings);
    EXPECT_TRUE(service->Start());
    return service;
  }
  // The choice is read when the proxy asks for a socket's target, so set it before connecting. The
  // lock is needed because that happens on a service thread.
  void Target(const sockaddr_in& target, bool named = true) {
    std::lock_guard<std::mutex> hold(choice_.lock);
    choice_.target = target;
    choice_.named = named;
  }
  // The listener's loopback port: the one socket the service made last.
  uint16_t ListenPort() { return Net().loopback_port(Net().sockets_made().back()); }

  // The services outlive the test (their threads run until the process
  // ends), so what they call back into does too.
  struct TargetChoice {
    std::mutex lock;
    sockaddr_in target{};
    bool named = true;
  };
  template <typename T>
  static T& Kept() {
    // There is one such list for each T, and it is never freed, so the objects survive static
    // destruction at exit. shared_ptr<void> still remembers how to delete the real type.
    static auto* kept = new std::vector<std::shared_ptr<void>>;
    auto made = std::make_shared<T>();
    kept->push_back(made);
    return *made;
  }
  // Each fixture makes a new object, so late lines from an earlier test's services land in that
  // test's own list and can't satisfy a wait here.
  Lines& lines_ = Kept<Lines>();
  TargetChoice& choice_ = Kept<TargetChoice>();
};

TEST(ProxyAllowListTest, BlocksParseAndMatch) {
  struct Row {
    const char* text;
    bool parses;
    const char* inside;
    const char* outside;
  };
  const Row rows[] = {
      {"10.99.0.0/24", true, "10.99.0.2", "10.99.1.2"},
      {"10.99.0.3", true, "10.99.0.3", "10.99.0.4"},
      {"10.99.0.77/24", true, "10.99.0.200", "10.98.0.77"},  // host bits ignored
      {"0.0.0.0/0", true, "192.0.2.1", nullptr},
      {"10.99.0.0/33", false, nullptr, nullptr},
      {"10.99.0/24", false, nullptr, nullptr},
      {"10.99.0.0/", false, nullptr, nullptr},
      {"10.99.0.0/-1", false, nullptr, nullptr},
      {"name.test", false, nullptr, nullptr},
      {"", false, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    ProxyAllowList list;
    EXPECT_EQ(list.Add(row.text), row.parses);
    // A block that fails to parse must leave the list empty, not add a partial or match-all entry.
    EXPECT_EQ(list.empty(), !row.parses);
    for (const auto& [address, allowed] : {std::pair{row.inside, true}, {row.outside, false}}) {
      // Rows that don't parse, and the /0 row, have null probes, which are skipped.
      if (!address) continue;
      in_addr parsed{};
      ASSERT_EQ(inet_pton(AF_INET, address, &parsed), 1);
      EXPECT_EQ(list.Allows(parsed.s_addr), allowed) << address;
    }
  }
}

TEST_F(PeerServicesTest, TcpRelayCarriesBothWaysAndCountsTheBytes) {
  KernelTcpServer echo(KernelTcpServer::kEcho);
  KernelTcpServer sender(KernelTcpServer::kSendThenClose, 500000);
  auto service = StartTcp("127.0.0.0/8");
  const uint16_t port = ListenPort();
  // The listener's port is not part of the line; the target port added later is what tells the
  // echo relay from the sender relay.
  const std::string name = "device=" + std::to_string(kDevice) + " target=127.0.0.1:";

  // The device sends 1 MiB and ends its side; the echo's answer comes back
  // whole, then the end.
  Target(Loopback(echo.port()));
  // 1 << 20 is 1048576, the figure expected for both up and down in the closed line.
  const std::string sent = Pattern(1 << 20);
  int client = ConnectTo(port);
  // Sending needs its own thread because the echo comes back while the upload is still running. On
  // one thread, both directions could fill their socket buffers and each side would wait for the
  // other.
  std::thread writer([&] {
    size_t done = 0;
    while (done < sent.size()) {
      // A send may take only part of the data, so the loop goes on from |done|. MSG_NOSIGNAL turns
      // a closed peer into an error result where SIGPIPE would end the test process.
      const ssize_t n = ::send(client, sent.data() + done, sent.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
  });
  EXPECT_EQ(ReadToEnd(client), sent);
  // The join comes before the close, so the writer can't touch a closed descriptor number.
  writer.join();
  ::close(client);
  const std::string echo_name = name + std::to_string(echo.port());
  // Wait matches a prefix, and the equality then proves that nothing follows it.
  EXPECT_EQ(lines_.Wait("app-server-peer proxy tcp open " + echo_name),
            "app-server-peer proxy tcp open " + echo_name);
  // The wait leaves the counters out, so wrong counts show up at once as a text difference and not
  // as a timeout.
  EXPECT_EQ(lines_.Wait("app-server-peer proxy tcp closed " + echo_name),
            "app-server-peer proxy tcp closed " + echo_name + " up=1048576 down=1048576");

  // The target ends first: its bytes reach the device, then the end.
  Target(Loopback(sender.port()));
  client = ConnectTo(port);
  // The client neither sends nor ends its side, so up stays 0 and the target's end alone has to
  // close the relay.
  EXPECT_EQ(ReadToEnd(client), Pattern(500000));
  ::close(client);
  const std::string sender_name = name + std::to_string(sender.port());
  EXPECT_EQ(lines_.Wait("app-server-peer proxy tcp closed " + sender_name),
            "app-server-peer proxy tcp closed " + sender_name + " up=0 down=500000");
  // Relays end on service threads, so the count is read only after both closed lines have been
  // seen.
  EXPECT_EQ(service->open_relays(), 0u);
}

TEST_F(PeerServicesTest, AStreamWithoutAUsableTargetIsClosedWithoutARelay) {
  KernelTcpServer echo(KernelTcpServer::kEcho);
  // A port nobody listens on: bound, then closed.
  const int unused = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in any = Loopback(0);
  ::bind(unused, reinterpret_cast<const sockaddr*>(&any), sizeof(any));
  // The number has to be read while the socket is still open; after the close there is nothing
  // left to ask.
  const uint16_t dead_port = PortOf(unused);
  ::close(unused);
  auto service = StartTcp("127.0.0.0/8");
  const uint16_t port = ListenPort();
  sockaddr_in outside = Loopback(80);
  inet_pton(AF_INET, "10.99.0.9", &outside.sin_addr);
  struct Row {
    const char* name;
    sockaddr_in target;
    bool named;
    const char* line;  // null: no refused line
  };
  // The unnamed row points at the running echo server, which the allow-list accepts, so the
  // missing name is the only ground for refusal. The dead port passes the allow-list too and fails
  // only at the connect, so no refused line is expected for it.
  const Row rows[] = {
      {"outside the allow-list", outside, true,
       "app-server-peer proxy refused device=5001 target=10.99.0.9:80"},
      {"no target in the request", Loopback(echo.port()), false,
       "app-server-peer proxy refused device=5001 target=127.0.0.1:"},
      {"nobody listens", Loopback(dead_port), true, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Target(row.target, row.named);
    const int client = ConnectTo(port);
    ::send(client, "x", 1, MSG_NOSIGNAL);
    // Passing takes both an empty result and an actual end of stream, since ReadToEnd records a
    // failure if the stream stays open.
    EXPECT_EQ(ReadToEnd(client), "");
    ::close(client);
    if (row.line) {
      // The prefix is compared, not the whole line, because the second row's text stops before the
      // port. After a timeout Wait gives "", where rfind returns npos and the check fails.
      EXPECT_EQ(lines_.Wait(row.line).rfind(row.line, 0), 0u);
    }
  }
  EXPECT_EQ(lines_.Count("app-server-peer proxy tcp open"), 0u);
  // The second row names this server's port, so a count of 0 shows that the proxy didn't connect
  // to it.
  EXPECT_EQ(echo.accepted(), 0u);
  EXPECT_EQ(service->open_relays(), 0u);
}

TEST_F(PeerServicesTest, UdpPairsPerSourceAnswerTheirSourceAndCloseWhenIdle) {
  KernelUdpEcho echo;
  ProxySettings settings;
  settings.host = kServer;
  ASSERT_TRUE(settings.allow.Add("127.0.0.1"));
  // Short enough for the idle close to come well within kWait, yet long enough for the exchanges
  // up to the open_pairs() check to finish first.
  settings.udp_idle_ms = 1000;
  settings.say = lines_.sink();
  auto service = std::make_shared<ProxyUdpService>(settings);
  ASSERT_TRUE(service->Start());
  const uint16_t port = ListenPort();
  // Two sockets mean two source ports. With the same target for both, only the source can tell the
  // pairs apart.
  const int first = UdpClient();
  const int second = UdpClient();

  // The first datagram of each pair is answered, each to its own source.
  SendVia(first, port, Loopback(echo.port()), "one");
  SendVia(second, port, Loopback(echo.port()), "two");
  EXPECT_EQ(ReceiveDatagram(first), "one");
  EXPECT_EQ(ReceiveDatagram(second), "two");
  // The relay has to carry 4000 bytes as one datagram, since a single receive must return all of
  // them.
  const std::string big(4000, 'b');
  SendVia(first, port, Loopback(echo.port()), big);
  EXPECT_EQ(ReceiveDatagram(first), big);
  // Three datagrams made two pairs: the big one reused the pair of "one". This has to be checked
  // before the idle time runs out.
  EXPECT_EQ(service->open_pairs(), 2u);

  // A target outside the allow-list gets nothing and no pair.
  sockaddr_in outside = Loopback(echo.port());
  inet_pton(AF_INET, "127.0.0.2", &outside.sin_addr);
  SendVia(first, port, outside, "no");
  EXPECT_FALSE(lines_.Wait("app-server-peer proxy refused device=5001 source=" +
                           std::to_string(PortOf(first)))
                   .empty());

  const std::string target = " target=127.0.0.1:" + std::to_string(echo.port());
  // The counters are in datagrams, not bytes. |first| sent "one" and the big one, which makes 2;
  // its refused "no" isn't counted. |second| sent one.
  for (const auto& [fd, count] : {std::pair{first, 2}, {second, 1}}) {
    const std::string pair = "device=5001 source=" + std::to_string(PortOf(fd)) + target;
    EXPECT_EQ(lines_.Wait("app-server-peer proxy udp open " + pair),
              "app-server-peer proxy udp open " + pair);
    // This wait spans the idle time: nothing is sent any more, and the pair has to close by
    // itself.
    EXPECT_EQ(lines_.Wait("app-server-peer proxy udp closed " + pair),
              "app-server-peer proxy udp closed " + pair + " up=" + std::to_string(count) +
                  " down=" + std::to_string(count));
  }
  EXPECT_EQ(service->open_pairs(), 0u);
  // After the close a datagram makes a new pair.
  SendVia(second, port, Loopback(echo.port()), "again");
  // The old pair is gone by now, so an answer is possible only if the proxy made a new one for the
  // same source and target.
  EXPECT_EQ(ReceiveDatagram(second), "again");
  ::close(first);
  ::close(second);
}

// Builds an upstream answer for the reader table: the question of |name|,
// then |answers| records pointing back at it.
std::string Answer(uint16_t id, const std::string& name, uint8_t rcode,
                   const std::vector<std::pair<uint16_t, std::string>>& answers) {
  // Starting from the query gives the answer the same id and question section, laid out as the
  // reader expects; only header bytes are changed after that.
  std::string m = BuildUpstreamQuery(id, name);
  // 0x81 sets the response bit and keeps recursion desired. The next byte is 0x80 for recursion
  // available, with the response code in the low four bits: 0x83 for NXDOMAIN.
  m[2] = static_cast<char>(0x81);
  m[3] = static_cast<char>(0x80 | rcode);
  // The low byte of the two-byte answer count, which limits this helper to 255 records.
  m[7] = static_cast<char>(answers.size());
  for (const auto& [type, data] : answers) {
    // A compression pointer to offset 12, where the question's name begins right after the 12-byte
    // header.
    m += std::string("\xC0\x0C", 2);
    // In order: type, class 1 (IN), a TTL of 30 and the data length, all big-endian. The length
    // fills one byte here, so |data| has to stay below 256 bytes.
    m += std::string{static_cast<char>(type >> 8), static_cast<char>(type), 0, 1, 0, 0, 0, 30,
                     0, static_cast<char>(data.size())};
    m += data;
  }
  return m;
}

TEST(UpstreamAnswerTest, TheFirstARecordOfTheRightAnswerIsTaken) {
  // The explicit length is needed because the third byte is zero and a plain C string would end
  // there. The bytes spell 10.99.0.2.
  const std::string addr("\x0A\x63\x00\x02", 4);
  // The literal is split because 'c' and 'd' are hex digits and would otherwise be read into the
  // \x03 escape. Length byte, three letters and a two-byte pointer give 6 bytes: "cdn" followed by
  // the question's name.
  const std::string cname("\x03" "cdn" "\xC0\x0C", 6);
  struct Row {
    const char* name;
    std::string message;
    bool found;
  };
  const std::string whole = Answer(9, "files.vpn.test", 0, {{1, addr}});
  // Each failing row breaks one thing in an otherwise usable message. The cut row drops the last
  // byte, so the record claims 4 bytes of address while 3 remain. The row in other case passes
  // because DNS names compare without regard to case.
  const Row rows[] = {
      {"one A", whole, true},
      {"after a CNAME", Answer(9, "files.vpn.test", 0, {{5, cname}, {1, addr}}), true},
      {"name in other case", Answer(9, "FILES.vpn.TEST", 0, {{1, addr}}), true},
      {"another id", Answer(10, "files.vpn.test", 0, {{1, addr}}), false},
      {"another name", Answer(9, "other.vpn.test", 0, {{1, addr}}), false},
      {"NXDOMAIN", Answer(9, "files.vpn.test", 3, {}), false},
      {"no A record", Answer(9, "files.vpn.test", 0, {{5, cname}}), false},
      {"cut in the address", whole.substr(0, whole.size() - 1), false},
      {"a query, not an answer", BuildUpstreamQuery(9, "files.vpn.test"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint32_t address = 0;
    EXPECT_EQ(ReadUpstreamAnswer(reinterpret_cast<const uint8_t*>(row.message.data()),
                                 row.message.size(), 9, "files.vpn.test", &address),
              row.found);
    if (row.found) {
      // The address comes back in network order, hence htonl around 0x0A630002, which is
      // 10.99.0.2.
      EXPECT_EQ(address, htonl(0x0A630002));
    }
  }
  // A DNS label holds at most 63 bytes, so one of 64 can't be encoded and the builder returns an
  // empty string.
  EXPECT_EQ(BuildUpstreamQuery(1, std::string(64, 'a') + ".test"), "");
}

// dnsmasq on loopback as the upstream resolver, answering files.vpn.test
// only; stopped at the end.
class Dnsmasq {
 public:
  Dnsmasq() {
    // dnsmasq serves TCP on its port too: a port free for both.
    for (int tries = 0; tries < 20 && port_ == 0; ++tries) {
      // The UDP socket finds a free port, and the bind below tests the same number for TCP. Both
      // are closed before dnsmasq starts, because it has to bind them itself. If all 20 tries
      // fail, |port_| stays 0.
      const int udp = UdpClient();
      const uint16_t candidate = PortOf(udp);
      const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in at = Loopback(candidate);
      if (::bind(tcp, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0) port_ = candidate;
      ::close(tcp);
      ::close(udp);
    }
    // Kept in a named string because argv holds only a pointer to its characters, which must stay
    // valid through the spawn.
    const std::string port = "--port=" + std::to_string(port_);
    // --no-daemon keeps dnsmasq in the foreground, so |pid_| is the server itself and the
    // destructor can stop it. The empty configuration, --no-resolv and --no-hosts keep the
    // machine's own settings from changing the answers.
    const char* argv[] = {"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                          "--conf-file=/dev/null", "--pid-file", "--listen-address=127.0.0.1",
                          "--bind-interfaces", port.c_str(),
                          "--address=/files.vpn.test/10.99.0.2", nullptr};
    if (posix_spawnp(&pid_, "dnsmasq", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
  }
  // Asks until dnsmasq answers, within the deadline.
  bool WaitReady() {
    const int probe = UdpClient();
    const sockaddr_in to = Loopback(port_);
    const std::string query = BuildUpstreamQuery(1, "files.vpn.test");
    bool ready = false;
    // A query sent before dnsmasq has bound its port is simply lost, so it is repeated. 25 tries
    // of 200 ms each wait about 5 seconds at most.
    for (int attempt = 0; attempt < 25 && !ready; ++attempt) {
      ::sendto(probe, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof(to));
      ready = !ReceiveDatagram(probe, 200).empty();
    }
    ::close(probe);
    return ready;
  }
  ~Dnsmasq() {
    // The guard matters: kill() with -1 would signal every process this user may signal. The wait
    // after the kill reaps the child so that no zombie is left.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

TEST_F(PeerServicesTest, DnsQuestionsGetTheUpstreamsAddressOrNoRecord) {
  Dnsmasq upstream;
  ASSERT_TRUE(upstream.started()) << "dnsmasq (dnsmasq-base) is not installed";
  ASSERT_TRUE(upstream.WaitReady());
  DnsSettings settings;
  settings.host = kServer;
  // The service's port on the Tolm side. The test reaches it through the loopback port from
  // ListenPort(), not through this number.
  settings.port = 51;
  settings.upstream = Loopback(upstream.port());
  // Limits how long an unresolved name stays pending; well below kWait, so the unanswered line
  // comes in time.
  settings.deadline_ms = 500;
  settings.say = lines_.sink();
  auto service = std::make_shared<DnsService>(settings);
  ASSERT_TRUE(service->Start());
  const uint16_t port = ListenPort();
  const int device = UdpClient();
  const sockaddr_in to = Loopback(port);
  auto ask = [&](const std::string& name, uint16_t id) {
    uint8_t record[300];
    const size_t n = net::WriteDnsRequestRecord(record, sizeof(record), name, id);
    // The writer's result is the record length, and 0 means nothing was written. ASSERT leaves
    // only the lambda here, so the test would carry on and fail at the next receive.
    ASSERT_GT(n, 0u);
    ::sendto(device, record, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  };

  ask("files.vpn.test", 0x1234);
  const std::string answer = ReceiveDatagram(device);
  net::DnsResultRecord result;
  // A timeout above gives an empty string, which can't be read as a record, so a missing answer
  // fails here as well.
  ASSERT_TRUE(net::ReadDnsResultRecord(reinterpret_cast<const uint8_t*>(answer.data()),
                                       answer.size(), &result));
  EXPECT_EQ(result.address, htonl(0x0A630002));
  // The id chosen by the device has to come back unchanged, since it is what ties a result to its
  // question.
  EXPECT_EQ(result.transaction, 0x1234);
  EXPECT_EQ(result.name, "files.vpn.test");
  EXPECT_EQ(lines_.Wait("app-server-peer dns device=5001 name=files.vpn.test"),
            "app-server-peer dns device=5001 name=files.vpn.test addr=10.99.0.2");

  // A name without an address gets no record, only the line.
  ask("unknown.vpn.test", 0x4321);
  // Waiting for the line first makes sure the service has given up on the name, so the short
  // silence checked next does mean that no record is sent.
  EXPECT_EQ(lines_.Wait("app-server-peer dns unanswered"),
            "app-server-peer dns unanswered device=5001 name=unknown.vpn.test");
  EXPECT_EQ(ReceiveDatagram(device, 200), "");
  EXPECT_EQ(service->pending(), 0u);
  ::close(device);
}

// The peer's own argument checks: exit status 2 and the reason.
TEST(AppServerPeerArgumentsTest, BadServiceOptionsExitWithStatusTwo) {
  struct Row {
    std::vector<std::string> extra;
    const char* reason;
  };
  // Each row is appended to the same base arguments, so the reason in the row is the only new
  // thing about that start.
  const Row rows[] = {
      {{"--proxy"}, "--proxy needs at least one --proxy-allow"},
      {{"--proxy", "--proxy-allow", "10.99.0.0/33"}, "--proxy-allow needs an IPv4 CIDR block"},
      {{"--proxy", "--proxy-allow", "files.vpn.test"}, "--proxy-allow needs an IPv4 CIDR block"},
      {{"--dns-upstream", "10.99.0.3"}, "--dns-upstream needs a dotted IPv4 address and a port"},
      {{"--proxy-udp-idle-seconds", "0"}, "--proxy-udp-idle-seconds is 1 to 999999"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    // The key and pin paths don't exist, so a row passes only if the option error is what gets
    // reported. The first entry is the program's path, which also serves as argv[0].
    std::vector<std::string> args = {OXA_APP_SERVER_PEER, "--host", "7", "--bgw", "127.0.0.1:9",
                                     "--keys", "/nonexistent", "--listen-port", "9",
                                     "--eap-peer", "/dev/null", "--pin-file", "/nonexistent"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of |args|, so that vector must not change from here until
    // the spawn. The null added after the loop ends the list for posix_spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int err[2];
    // With close-on-exec the child doesn't inherit the pipe's own descriptors; the copy made on
    // descriptor 2 lacks the flag and stays open as its stderr.
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    // The parent closed its write end just above. Otherwise the read loop would never see the end
    // of the pipe, even after the child exits.
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(err[0], buffer, sizeof(buffer))) > 0) text.append(buffer, n);
    ::close(err[0]);
    int status = 0;
    // Reaped only after the pipe is drained, so a child with much to say can't block on a full
    // pipe while the parent waits for it.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only after a normal exit, so a child ended by a signal fails here
    // first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(text.find(row.reason), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace app_server_peer
