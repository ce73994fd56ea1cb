/*
 * Plays the local service's far side on loopback and checks what the client sends it and how the
 * client judges the answer. Each networked case points the client at a port with
 * SetLocalServiceForTest and then opens a ServiceSocket, in that order, because the socket
 * connects to whatever was set last. ScriptedService records the request on its own thread before
 * its script answers, so a case joins that thread before it looks at the recorded bytes. The first
 * suite covers replies, time-outs and authorisation; the second compares the route, DNS and
 * address requests with their exact wire bytes.
 */
#include "vpn/local_service_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "base/time.h"
#include "engine/log_capture.h"
#include "platform/local_service_protocol.h"
#include "vpn/tun_service_requests.h"

namespace net {
namespace {

// A service on a loopback port of its own that reads one request and then
// runs the row's script on the accepted socket.
class ScriptedService {
 public:
  // Listening starts before the thread does, so a client may connect as soon as the constructor
  // returns: the backlog holds the connection until accept runs.
  explicit ScriptedService(std::function<void(int)> script) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still zero, so the kernel picks a free one; getsockname below
    // reads back which.
    bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof(at));
    listen(listener_, 1);
    socklen_t len = sizeof(at);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    // The script is captured by value because the thread outlives the constructor's argument.
    thread_ = std::thread([this, script] {
      const int fd = accept(listener_, nullptr, nullptr);
      // This is the way out when the destructor shuts the listener down before a client has come.
      if (fd < 0) return;
      uint8_t buffer[4096];
      // One recv takes at most 4096 bytes. The largest request here is a 4-byte header and 255
      // records of 16 bytes, 4084 in all. A client that closes without sending gives 0 and leaves
      // the record empty.
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n > 0) received_.assign(buffer, buffer + n);
      script(fd);
      close(fd);
    });
  }
  // The shutdown wakes an accept that is still blocked, so the join can finish. The descriptor is
  // closed after the join, while no thread can be using its number.
  ~ScriptedService() {
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  // Waits until the script has run on the client's connection (the client
  // has connected and closed); what it received is readable afterwards.
  void Join() { thread_.join(); }
  uint16_t port() const { return port_; }
  // Written by the service thread without a lock; the join is what makes reading it from the test
  // thread valid.
  std::vector<uint8_t> received_;

 private:
  int listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

void SendAll(int fd, std::vector<uint8_t> bytes) { send(fd, bytes.data(), bytes.size(), 0); }

// Sends an empty request of the given type and returns the client's verdict on an 8-byte reply of
// the same type. The socket is released on return, and that close ends a script still blocked in
// recv.
bool Exchange(uint16_t port, uint8_t type, int short_ms = 300, int long_ms = 600) {
  SetLocalServiceForTest(port, short_ms, long_ms);
  std::shared_ptr<ServiceSocket> s = CreateServiceSocket();
  if (!s) return false;
  const std::vector<uint8_t> request = platform::BuildRequest(type, {});
  return SendRequestAndWaitResponse(*s, request.data(), request.size(), type, ServiceReplyTimeoutMs(type), 8);
}

TEST(LocalServiceClientTest, RepliesAreJudgedWhole) {
  struct Row {
    const char* name;
    std::function<void(int)> script;
    bool ok;
  } rows[] = {
      {"reply sent as 3 then 5 bytes",
       [](int fd) {
         // The reply is 8 bytes. Cut after the third, it ends inside the header, so the client has
         // to keep reading instead of judging the first piece.
         const std::vector<uint8_t> r = platform::BuildReply(7, 1);
         SendAll(fd, {r.begin(), r.begin() + 3});
         SendAll(fd, {r.begin() + 3, r.end()});
       },
       true},
      {"another type", [](int fd) { SendAll(fd, platform::BuildReply(6, 1)); }, false},
      {"result 0", [](int fd) { SendAll(fd, platform::BuildReply(7, 0)); }, false},
  };
  for (const Row& row : rows) {
    ScriptedService service(row.script);
    EXPECT_EQ(Exchange(service.port(), 7), row.ok) << row.name;
    service.Join();
    // A request without a payload is just the header: 1, the type, and a two-byte length with the
    // low byte first.
    EXPECT_EQ(service.received_, (std::vector<uint8_t>{1, 7, 0, 0})) << row.name;
  }
}

TEST(LocalServiceClientTest, ACloseMidReplyFailsAtOnceWithBothLines) {
  oxa_test::LogCapture capture;
  // The script returns after 3 bytes and the service then closes the socket, so the client meets
  // the end of the stream in mid-reply.
  ScriptedService service([](int fd) { SendAll(fd, {1, 7, 0}); });
  // "At once": far inside a 10 s time-out, however loaded the machine.
  const base::TimeTicks start = base::TimeTicks::Now();
  EXPECT_FALSE(Exchange(service.port(), 7, 10000, 10000));
  EXPECT_LT((base::TimeTicks::Now() - start).InMilliseconds(), 5000);
  EXPECT_EQ(capture.Count("error: type=TYPE_RESTORE_DEFAULT_ROUTE recv_bytes == 0, connect reset by peer!"), 1);
  // 8 bytes expected less the 3 sent leaves 5. This line is logged after the early close too, not
  // just when time has run out.
  EXPECT_EQ(capture.Count("error: type=TYPE_RESTORE_DEFAULT_ROUTE wait response time out, remain_read_bytes=5"), 1);
}

TEST(LocalServiceClientTest, SilenceFailsAfterTheTimeOutOnTheMonotonicClock) {
  for (uint8_t type : {platform::TYPE_SET_DEFAULT_ROUTE, platform::TYPE_SET_TUNNEL_DNS}) {
    ScriptedService service([&](int fd) {
      // Holds the connection open without a word until the client gives up.
      char c;
      // The request has already been taken off the socket, so this recv returns when the client
      // closes.
      recv(fd, &c, 1, 0);
    });
    const base::TimeTicks start = base::TimeTicks::Now();
    EXPECT_FALSE(Exchange(service.port(), type));
    const int64_t waited = (base::TimeTicks::Now() - start).InMilliseconds();
    // The DNS request gets the long time-out and the route request the short one.
    const int64_t want = type == platform::TYPE_SET_TUNNEL_DNS ? 600 : 300;
    // One millisecond of slack below allows for rounding; two seconds above allow for a busy
    // machine.
    EXPECT_GE(waited, want - 1) << static_cast<int>(type);
    EXPECT_LT(waited, want + 2000) << static_cast<int>(type);
  }
}

TEST(LocalServiceClientTest, AuthorisationIsThirteenBytesAndTheWordIsWiped) {
  // The empty script sends no answer, yet authorisation succeeds: the client does not wait for a
  // reply to it.
  ScriptedService service([](int) {});
  SetLocalServiceForTest(service.port(), 300, 600);
  std::shared_ptr<ServiceSocket> s = CreateServiceSocket();
  ASSERT_NE(s, nullptr);
  std::string word = "abcdefghi";
  EXPECT_TRUE(AuthorizeServiceSocket(*s, &word));
  // The word is overwritten in place, so the caller's string keeps its length of 9.
  EXPECT_EQ(word, std::string(9, '\0'));
  s.reset();
  service.Join();
  // Four header bytes with length 9, then the nine letters: 13.
  EXPECT_EQ(service.received_, (std::vector<uint8_t>{1, 2, 9, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}));
}

TEST(LocalServiceClientTest, NothingListeningGivesNoSocket) {
  oxa_test::LogCapture capture;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at));
  socklen_t len = sizeof(at);
  getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  close(fd);  // a port nobody listens on
  SetLocalServiceForTest(ntohs(at.sin_port), 300, 600);
  EXPECT_EQ(CreateServiceSocket(), nullptr);
  EXPECT_EQ(capture.Count("error: connect korvane service error: ECONNREFUSED"), 1);
}

// Gives the address in network byte order. LocalSubnet holds host order, hence the ntohl around
// its fields below, while the other builders take the value as it is.
uint32_t Ip(const char* t) { return inet_addr(t); }

TEST(TunServiceRequestsTest, BuildersPutTheirRecordsOnTheWire) {
  struct Row {
    const char* name;
    std::function<bool(const ServiceSocketRef&)> send;
    std::vector<uint8_t> want;
  } rows[] = {
      {"default route", [](const ServiceSocketRef& s) { return SetDefaultRoute(s, Ip("10.8.1.5"), 30); },
       {1, 6, 32, 0, 0, 0, 0, 0, 128, 0, 0, 0, 10, 8, 1, 5, 30, 0, 0, 0,
        128, 0, 0, 0, 128, 0, 0, 0, 10, 8, 1, 5, 30, 0, 0, 0}},
      {"local subnet",
       [](const ServiceSocketRef& s) {
         return RedirectLocalSubnetToVpn(s, {{ntohl(Ip("192.168.1.7")), ntohl(Ip("255.255.255.0")),
                                             ntohl(Ip("192.168.1.1")), 12}},
                                         Ip("10.8.1.5"), 30);
       },
       {1, 8, 48, 0, 192, 168, 1, 1, 255, 255, 255, 255, 192, 168, 1, 1, 12, 0, 0, 0,
        192, 168, 1, 0, 255, 255, 255, 128, 10, 8, 1, 5, 30, 0, 0, 0,
        192, 168, 1, 128, 255, 255, 255, 128, 10, 8, 1, 5, 30, 0, 0, 0}},
      {"/32 only: an empty request",
       [](const ServiceSocketRef& s) {
         // A /32 has no halves to redirect, so it adds no record, but the request still goes out
         // with length 0. An empty list, by contrast, sends nothing.
         return RedirectLocalSubnetToVpn(s, {{ntohl(Ip("203.0.113.9")), 0xffffffffu, 0, 5}}, Ip("10.8.1.5"), 30);
       },
       {1, 8, 0, 0}},
      {"tunnel address",
       [](const ServiceSocketRef& s) {
         return SetTunnelAddress(s, {30, Ip("192.168.6.6"), Ip("192.168.6.5"), Ip("255.255.255.252")});
       },
       {1, 13, 16, 0, 30, 0, 0, 0, 192, 168, 6, 6, 192, 168, 6, 5, 255, 255, 255, 252}},
      {"flush arp", [](const ServiceSocketRef& s) { return FlushArp(s, 0xFFFFFFFFu); },
       {1, 10, 4, 0, 0xff, 0xff, 0xff, 0xff}},
      {"other networks' dns", [](const ServiceSocketRef& s) { return SetOtherNetDnsToLocal(s, "oxatun0"); },
       {1, 4, 11, 0, 7, 0, 0, 0, 'o', 'x', 'a', 't', 'u', 'n', '0'}},
  };
  for (const Row& row : rows) {
    // The second byte of a request is its type, and the reply must carry the same one to be
    // accepted.
    const uint8_t type = row.want[1];
    ScriptedService service([type](int fd) { SendAll(fd, platform::BuildReply(type, 1)); });
    SetLocalServiceForTest(service.port(), 300, 600);
    ServiceSocketRef s = CreateServiceSocket();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(row.send(s)) << row.name;
    s.reset();
    service.Join();
    EXPECT_EQ(service.received_, row.want) << row.name;
  }
}

TEST(TunServiceRequestsTest, NothingIsSentWithoutAConnectionOrWithNothingToSend) {
  EXPECT_FALSE(SetDefaultRoute(nullptr, Ip("10.8.1.5"), 30));
  EXPECT_FALSE(RestoreDefaultRoute(nullptr));
  EXPECT_FALSE(SetTunnelDns(nullptr, "oxatun0", "oxatun0", "198.51.100.53"));
  EXPECT_FALSE(RedirectLocalSubnetToVpn(nullptr, {}, Ip("10.8.1.5"), 30));
  oxa_test::LogCapture capture;
  ScriptedService service([](int) {});
  SetLocalServiceForTest(service.port(), 300, 600);
  ServiceSocketRef s = CreateServiceSocket();
  ASSERT_NE(s, nullptr);
  // Having nothing to redirect counts as success, with a warning and no request.
  EXPECT_TRUE(RedirectLocalSubnetToVpn(s, {}, Ip("10.8.1.5"), 30));
  EXPECT_EQ(capture.Count("warn: set_local_subnet_to_vpn find no subnet can be redirect!"), 1);
  EXPECT_TRUE(SetBypassAppServerIp(s, {}));
  // Nothing was sent, so the service is still blocked in recv. Without this close the Join below
  // would not return.
  s.reset();
  service.Join();
  EXPECT_TRUE(service.received_.empty());
}

TEST(TunServiceRequestsTest, SubnetsBeyond255RecordsAreLeftOutAndTheRestGoes) {
  oxa_test::LogCapture capture;
  std::vector<LocalSubnet> subnets;
  for (uint32_t i = 0; i < 90; ++i) {
    subnets.push_back({ntohl(Ip("10.0.0.2")) + (i << 8), ntohl(Ip("255.255.255.0")), ntohl(Ip("10.0.0.1")) + (i << 8), 2});
  }
  ScriptedService service([](int fd) { SendAll(fd, platform::BuildReply(8, 1)); });
  SetLocalServiceForTest(service.port(), 300, 600);
  ServiceSocketRef s = CreateServiceSocket();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(RedirectLocalSubnetToVpn(s, subnets, Ip("10.8.1.5"), 30));
  s.reset();
  service.Join();
  // Three records a subnet make 270 for 90 subnets. 255 records hold 85 subnets, so 5 are left
  // out.
  EXPECT_EQ(capture.Count("warn: local subnets left out of the tunnel: 5"), 1);
  ASSERT_GE(service.received_.size(), 4u);
  EXPECT_EQ(platform::ParseRequestHeader(service.received_.data()).length, 255 * 16);
}

}  // namespace
}  // namespace net
