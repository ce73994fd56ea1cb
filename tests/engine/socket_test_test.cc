// The built-in socket test over the real agent and proxy client, with a
// manager double for the device's host id and a loopback double whose far
// end echoes on the sockets' loop.
#include "engine/app/socket_test.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "log_capture.h"

namespace net {
namespace testing_doubles {
namespace {

// Both addresses are in host byte order, with the first octet in the highest byte, so 0x0A is the
// leading 10 of the proxy address checked below. What the socket was given is in network order and
// goes through ntohl before it is compared.
constexpr uint32_t kServer = 0x0A000005;
constexpr int64_t kTarget = 0x7F000001;

// Moves on by one character after a hit, so overlapping matches count as well: "aa" occurs twice
// in "aaa".
int Occurrences(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Echoes every byte the far end receives, on the sockets' loop.
class Echo : public SocketEvtObserver {
 public:
  Echo(std::shared_ptr<DoubleSocket> far, std::shared_ptr<base::SingleThreadTaskRunner> loop)
      : far_(std::move(far)), loop_(std::move(loop)) {}

  void OnSocketEvt(TolmBaseSocketIf*, int event, int flag) override {
    if (event != kSocketEvtReadable || flag != 1) return;
    // The read is posted rather than done inside the callback. The task shares ownership of the
    // far socket but holds the Echo by plain pointer, so the Echo must outlive the tasks it has
    // posted; the fixture keeps it in echo_.
    loop_->PostTask(FROM_HERE, base::BindOnce(
                                   [](std::shared_ptr<DoubleSocket> far, Echo* echo) {
                                     char buffer[4096];
                                     int n;
                                     // One event may stand for more data than the buffer holds, so
                                     // the loop reads until Recv has nothing more or fails. Each
                                     // piece is recorded before it is sent back.
                                     while ((n = far->Recv(buffer, sizeof(buffer), 0)) > 0) {
                                       echo->Record(buffer, n);
                                       far->Send(buffer, n, 0);
                                     }
                                   },
                                   far_, this));
  }

  void Record(const char* data, int n) {
    // Record runs on the sockets' loop while the test thread asks for the bytes.
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.append(data, static_cast<size_t>(n));
  }
  std::string bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

 private:
  std::shared_ptr<DoubleSocket> far_;
  std::shared_ptr<base::SingleThreadTaskRunner> loop_;
  std::mutex mutex_;
  std::string bytes_;
};

class SocketTestTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    // Each socket the agent makes gets a connect script that notes the target and the proxy and
    // then joins the socket to a new echoing far end. Without a connect, far_ and echo_ stay null.
    agent_->SetSocketMaker([this](int domain, int type, int protocol) {
      auto socket = std::make_shared<DoubleSocket>(domain, type, protocol);
      made_ = socket;
      // The script belongs to the socket, so it captures a raw pointer; a shared one would make
      // the socket own itself and never be freed.
      socket->connect_script = [this, raw = socket.get()](const sockaddr* address, int length) {
        std::memcpy(&connected_to_, address, sizeof(connected_to_));
        (void)length;
        IPEndPoint proxy;
        raw->GetProxyServerAddr(&proxy);
        proxy_ = proxy;
        far_ = std::make_shared<DoubleSocket>(oxa::kTolmAfInet, oxa::kTolmSockStream, 0);
        echo_ = std::make_shared<Echo>(far_, loop_.task_runner());
        // The observer is in place before the two ends are joined, so no bytes can arrive
        // unnoticed.
        far_->AddSocketEvtObserver(echo_);
        DoubleSocket::Join(made_.lock(), far_, 1 << 16);
        return 0;
      };
      return socket;
    });
  }

  // Returns what the socket test printed to standard output; its log lines are checked separately
  // through LogCapture.
  std::string Run(int32_t turns) {
    testing::internal::CaptureStdout();
    oxa::RunSocketTest(turns, kHost, {kServer}, kTarget);
    return testing::internal::GetCapturedStdout();
  }

  // Weak, so that the fixture does not keep the socket alive and a test can see that it is gone
  // after the close.
  std::weak_ptr<DoubleSocket> made_;
  sockaddr_in connected_to_{};
  IPEndPoint proxy_;
  std::shared_ptr<DoubleSocket> far_;
  std::shared_ptr<Echo> echo_;
};

TEST_F(SocketTestTest, ThreeTurnsThroughTheProxyToAnEcho) {
  oxa_test::LogCapture log;
  // The same number of free entries before and after the run shows that the socket was given back.
  int before = FreeCount();
  std::string out = Run(3);
  EXPECT_EQ(Occurrences(out, "fd = 1\n\n"), 1) << out;
  EXPECT_EQ(Occurrences(out, "1024 bytes Sent\n\n"), 3) << out;
  EXPECT_EQ(oxa_test::LogCapture::Count("StartTest turn"), 3);
  EXPECT_EQ(oxa_test::LogCapture::Count("sent 1024 received 1024"), 3);
  EXPECT_EQ(oxa_test::LogCapture::Count("StartTest done: 3 turns"), 1);
  EXPECT_EQ(oxa_test::LogCapture::Count("Test Error"), 0);
  EXPECT_EQ(ntohl(connected_to_.sin_addr.s_addr), static_cast<uint32_t>(kTarget));
  EXPECT_EQ(ntohs(connected_to_.sin_port), oxa::kSocketTestTargetPort);
  EXPECT_EQ(proxy_.ToString(), "10.0.0.5:1080");
  // Each turn sends the same buffer of 'a' with 'x' first and 'y' last. The marked ends make a
  // lost, cut or shifted turn visible in the joined bytes.
  std::string expected(oxa::kSocketTestBufferSize, 'a');
  expected.front() = 'x';
  expected.back() = 'y';
  EXPECT_EQ(echo_->bytes(), expected + expected + expected);
  EXPECT_EQ(FreeCount(), before);  // closed
}

TEST_F(SocketTestTest, AWouldBlockGoesOn) {
  oxa_test::LogCapture log;
  // The fixture's maker is wrapped, not replaced, so the connect script and the echo stay in use.
  // The cast below relies on that maker producing DoubleSocket objects.
  auto maker = agent_->socket_maker_for_testing();
  agent_->SetSocketMaker([maker](int domain, int type, int protocol) {
    auto socket = std::static_pointer_cast<DoubleSocket>(maker(domain, type, protocol));
    // Shared so that copies of the script use one flag. The first receive finds it false, sets it
    // and fails with EAGAIN; later calls return false and set no result.
    auto blocked = std::make_shared<std::atomic<bool>>(false);
    socket->recv_script = [blocked](int* result) {
      if (blocked->exchange(true)) return false;
      errno = EAGAIN;
      *result = -1;
      return true;
    };
    return socket;
  });
  Run(3);
  // The turn that would block logs -1 and counts as done, so all three turns are still reached and
  // no error is logged.
  EXPECT_EQ(oxa_test::LogCapture::Count("sent 1024 received -1"), 1);
  EXPECT_EQ(oxa_test::LogCapture::Count("StartTest done: 3 turns"), 1);
  EXPECT_EQ(oxa_test::LogCapture::Count("Test Error"), 0);
}

TEST_F(SocketTestTest, ARefusedSendEndsTheTurns) {
  oxa_test::LogCapture log;
  auto maker = agent_->socket_maker_for_testing();
  agent_->SetSocketMaker([maker](int domain, int type, int protocol) {
    auto socket = std::static_pointer_cast<DoubleSocket>(maker(domain, type, protocol));
    socket->send_script = [](int) {
      errno = ECONNREFUSED;
      return -1;
    };
    return socket;
  });
  std::string out = Run(3);
  EXPECT_EQ(Occurrences(out, "-1 bytes Sent"), 1);
  // The agent reports a refused send as a broken stream; no receive waits
  // for an answer that cannot come.
  EXPECT_EQ(oxa_test::LogCapture::Count("Test Error, nsent=-1, nrecv=-1, errno=" +
                                        std::to_string(EPIPE)),
            1);
  // The failed turn is included in the count, and the other two are never started.
  EXPECT_EQ(oxa_test::LogCapture::Count("StartTest done: 1 turns"), 1);
}

TEST_F(SocketTestTest, NoTurnsOnlyOpensConnectsAndCloses) {
  std::string out = Run(0);
  EXPECT_EQ(Occurrences(out, "fd = 1"), 1);
  EXPECT_EQ(Occurrences(out, "bytes Sent"), 0);
  EXPECT_TRUE(made_.expired());  // closed and gone
  EXPECT_NE(far_, nullptr);      // the connect ran
}

TEST_F(SocketTestTest, WithoutServerOrTargetNothingIsOpened) {
  oxa_test::LogCapture log;
  int before = FreeCount();
  testing::internal::CaptureStdout();
  // The first call has a target but no server, the second a server but a target of 0. The third
  // adds to the server message only, which makes the counts 2 and 1.
  oxa::RunSocketTest(3, kHost, {}, kTarget);
  oxa::RunSocketTest(3, kHost, {kServer}, 0);
  // Without a device endpoint: no application server either.
  oxa::StartSocketTest(3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(oxa_test::LogCapture::Count(
                "StartTest: no application server, the socket test is not run"),
            2);
  EXPECT_EQ(oxa_test::LogCapture::Count(
                "StartTest: test:socket_test_target not set, the socket test is not run"),
            1);
  EXPECT_EQ(FreeCount(), before);
}

}  // namespace
}  // namespace testing_doubles
}  // namespace net
