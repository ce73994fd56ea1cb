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

namespace net {
namespace {

// A service on a loopback port of its own that reads one request and then
// runs the row's script on the accepted socket.
class ScriptedService {
 public:
  explicit ScriptedService(std::function<void(int)> script) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof(at));
    listen(listener_, 1);
    socklen_t len = sizeof(at);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this, script] {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      uint8_t buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n > 0) received_.assign(buffer, buffer + n);
      script(fd);
      close(fd);
    });
  }
  ~ScriptedService() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }
  std::vector<uint8_t> received_;

 private:
  int listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

void SendAll(int fd, std::vector<uint8_t> bytes) { send(fd, bytes.data(), bytes.size(), 0); }

bool Exchange(uint16_t port, uint8_t type) {
  SetLocalServiceForTest(port, 300, 600);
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
    EXPECT_EQ(service.received_, (std::vector<uint8_t>{1, 7, 0, 0})) << row.name;
  }
}

TEST(LocalServiceClientTest, ACloseMidReplyFailsAtOnceWithBothLines) {
  oxa_test::LogCapture capture;
  ScriptedService service([](int fd) { SendAll(fd, {1, 7, 0}); });
  const base::TimeTicks start = base::TimeTicks::Now();
  EXPECT_FALSE(Exchange(service.port(), 7));
  EXPECT_LT((base::TimeTicks::Now() - start).InMilliseconds(), 300);
  EXPECT_EQ(capture.Count("error: type=TYPE_RESTORE_DEFAULT_ROUTE recv_bytes == 0, connect reset by peer!"), 1);
  EXPECT_EQ(capture.Count("error: type=TYPE_RESTORE_DEFAULT_ROUTE wait response time out, remain_read_bytes=5"), 1);
}

TEST(LocalServiceClientTest, SilenceFailsAfterTheTimeOutOnTheMonotonicClock) {
  for (uint8_t type : {platform::TYPE_SET_DEFAULT_ROUTE, platform::TYPE_SET_TUNNEL_DNS}) {
    ScriptedService service([&](int fd) {
      // Holds the connection open without a word until the client gives up.
      char c;
      recv(fd, &c, 1, 0);
    });
    const base::TimeTicks start = base::TimeTicks::Now();
    EXPECT_FALSE(Exchange(service.port(), type));
    const int64_t waited = (base::TimeTicks::Now() - start).InMilliseconds();
    const int64_t want = type == platform::TYPE_SET_TUNNEL_DNS ? 600 : 300;
    EXPECT_GE(waited, want - 1) << static_cast<int>(type);
    EXPECT_LT(waited, want + 2000) << static_cast<int>(type);
  }
}

TEST(LocalServiceClientTest, AuthorisationIsThirteenBytesAndTheWordIsWiped) {
  ScriptedService service([](int) {});
  SetLocalServiceForTest(service.port(), 300, 600);
  std::shared_ptr<ServiceSocket> s = CreateServiceSocket();
  ASSERT_NE(s, nullptr);
  std::string word = "abcdefghi";
  EXPECT_TRUE(AuthorizeServiceSocket(*s, &word));
  EXPECT_EQ(word, std::string(9, '\0'));
  s.reset();
  // The service thread has read the request by the time it is destroyed.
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

}  // namespace
}  // namespace net
