// The debug log server (built with OXA_VPN_LOG_SERVER): token file,
// authentication, streaming, commands, bounds and deadlines, and the ring
// when writers lap the reader.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "base/logging.h"
#include "engine/parameter_item.h"
#include "gtest/gtest.h"
#include "vpn/debug/packet_capture.h"
#include "vpn/debug/tcp_log_server.h"
#include "vpn/korvane_vpn_service.h"

namespace oxa {
namespace param {
// Tests the log ring directly and the log server over real loopback sockets. The fixture writes a
// token file, runs RunTcpLogServer on its own thread and learns the chosen port through a promise.
// Tests then act as clients: they connect, send framed commands built by Message, and watch either
// for streamed text or for the server's close. The server thread ends through the shared stop
// flag, which has to be set before the thread is joined.
OXA_DECLARE_PARAMETER_INT32(nwtcp_DebugLog);
OXA_DECLARE_PARAMETER_INT32(system_null_encrypt_disabled);
}  // namespace param
}  // namespace oxa

namespace net {
namespace {

// Builds a 12-byte header of three network-order words (length, 0, kind) followed by the payload.
// A nonzero length_field replaces the real size, so a header can claim 2000 bytes while none
// follow; 0 means the payload's own size.
std::string Message(uint32_t kind, const std::string& payload, uint32_t length_field = 0) {
  uint32_t fields[3] = {htonl(length_field ? length_field : static_cast<uint32_t>(payload.size())),
                        0, htonl(kind)};
  std::string out(reinterpret_cast<const char*>(fields), 12);
  return out + payload;
}

// Before any server test: no sender thread takes from the ring yet.
TEST(LogRingTest, LappedWritersLeaveWholeMessagesAndACount) {
  SetLogClientPresent(true);
  for (uint32_t i = 0; i < 1500; ++i) {
    const std::string text = "message " + std::to_string(i);
    PutLogMessage(kLogKindLine, text.data(), text.size());
  }
  LogSlot slot;
  uint64_t dropped = 0;
  ASSERT_TRUE(TakeLogSlot(&slot, &dropped, 100));
  // The ring keeps the newest messages. With 1000 slots, for example, 500 of the 1500 would be
  // lost, and since numbering starts at 0 the first one left would be "message 500".
  EXPECT_EQ(dropped, 1500u - kLogRingSlots);
  // The text starts after the 12-byte header, which slot.size includes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(slot.bytes) + 12, slot.size - 12),
            "message " + std::to_string(1500 - kLogRingSlots));
  SetLogClientPresent(false);
}

class LogServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from sharing one file.
    token_path_ = std::filesystem::temp_directory_path() / ("log_token_" + std::to_string(getpid()));
    // The temporary stream closes at the end of this statement, so the token is written out before
    // the server reads it. Clients send the token without the trailing newline.
    std::ofstream(token_path_) << "s3cret-token\n";
    chmod(token_path_.c_str(), 0600);
  }
  void TearDown() override {
    // The flag comes first, or the join would wait for a server nobody told to stop. A test that
    // never started the server, or joined it itself, leaves nothing joinable.
    stop_.store(true);
    if (server_.joinable()) server_.join();
    std::filesystem::remove(token_path_);
  }
  void Start() {
    std::promise<uint16_t> port;
    auto ready = port.get_future();
    TcpLogServerOptions options;
    // Port 0 lets the system choose a free port, which the listening callback reports.
    options.port = 0;
    options.receive_deadline_ms = 300;
    options.stop = &stop_;
    options.listening = [&port](uint16_t p) { port.set_value(p); };
    server_ = std::thread([this, options] { result_ = RunTcpLogServer(token_path_.string(), options); });
    // A failed ASSERT returns only from Start, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(ready.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    port_ = ready.get();
  }
  int Connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return fd;
  }
  static void Send(int fd, const std::string& bytes) {
    // MSG_NOSIGNAL turns a send to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // True when the server closed |fd| within 3 s.
  // Log messages may still be streaming to an authorised client: they are
  // read past until the server's close (or reset) shows, within 3 s.
  static bool ClosedByServer(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // The 100 ms poll keeps a quiet connection from blocking past the deadline.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      // 0 is an orderly close and a negative result covers a reset; both count as closed.
      if (n <= 0) return true;
    }
    return false;
  }
  // Reads messages until one of kind 2 holds |marker|, within 3 s.
  static bool Streams(int fd, const std::string& marker) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        // After 100 ms of silence the marker is logged again, so a client whose authentication was
        // still under way for one line can receive a later one.
        LOG(INFO) << marker;
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return false;
      // TCP may split the marker between two reads, so the search runs over everything received so
      // far.
      seen.append(buffer, n);
      if (seen.find(marker) != std::string::npos) return true;
    }
    return false;
  }

  std::filesystem::path token_path_;
  // Set by the test thread while the server thread reads it through options.stop, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread server_;
  // Written by the server thread as it ends; read it only after the join.
  int result_ = 0;
  uint16_t port_ = 0;
};

TEST_F(LogServerTest, ATokenFileReadableByOthersRefusesTheStart) {
  chmod(token_path_.c_str(), 0644);
  TcpLogServerOptions options;
  options.port = 0;
  // Runs on the test thread itself, since a refused start returns -1 instead of serving.
  EXPECT_EQ(RunTcpLogServer(token_path_.string(), options), -1);
  EXPECT_EQ(RunTcpLogServer("/nonexistent/token", options), -1);
}

TEST_F(LogServerTest, TheTunCaptureHookIsSetOnlyWhileTheServerRuns) {
  EXPECT_EQ(GetVpnPacketCaptureHook(), nullptr);
  ASSERT_NO_FATAL_FAILURE(Start());
  // Start returns once listening is reported, with no further wait, so the hook must already be
  // set by then.
  EXPECT_NE(GetVpnPacketCaptureHook(), nullptr);
  stop_.store(true);
  // The join makes result_ readable and ensures that the server has returned before the hook is
  // checked again.
  server_.join();
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(GetVpnPacketCaptureHook(), nullptr);
}

TEST_F(LogServerTest, OnlyTheRightTokenStreamsAndCommandsAreLimited) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const int wrong = Connect();
  Send(wrong, Message(kLogKindCommand, "auth not-it"));
  EXPECT_TRUE(ClosedByServer(wrong));
  ::close(wrong);

  const int right = Connect();
  Send(right, Message(kLogKindCommand, "auth s3cret-token"));
  EXPECT_TRUE(Streams(right, "log server test marker"));
  // Spaces around the name, colon and equals sign and the trailing # text are accepted; this sets
  // nwtcp_DebugLog to 1.
  Send(right, Message(kLogKindCommand, "param. nwtcp : DebugLog = 1   # trace on"));
  Send(right, Message(kLogKindCommand, "param.system:null_encrypt_disabled=1"));
  EXPECT_TRUE(Streams(right, "refused"));
  EXPECT_EQ(oxa::param::nwtcp_DebugLog().value(), 1);
  EXPECT_EQ(oxa::param::system_null_encrypt_disabled().value(), 0);
  // The parameter outlives this test's server, so it is put back for whatever runs next.
  oxa::param::nwtcp_DebugLog().set_value(0);

  // A 2000-byte header closes the client; the next is taken.
  Send(right, Message(kLogKindCommand, "", 2000));
  EXPECT_TRUE(ClosedByServer(right));
  ::close(right);
  const int next = Connect();
  // Authentication belongs to a connection, so the new client sends the token again.
  Send(next, Message(kLogKindCommand, "auth s3cret-token"));
  EXPECT_TRUE(Streams(next, "next client marker"));
  ::close(next);

  // A silent client is dropped at the deadline.
  const int silent = Connect();
  // Start sets the receive deadline to 300 ms, well inside the 3 s allowed here.
  EXPECT_TRUE(ClosedByServer(silent));
  ::close(silent);
}

}  // namespace
}  // namespace net
