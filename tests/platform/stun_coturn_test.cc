// The STUN test against a second, independent server: Debian's coturn in
// stun-only mode, on two addresses of this test's own network namespace,
// must give what tools/stun_test_server gives on the same addresses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/stun_behavior_test.h"
#include "platform/stun_test_server_process.h"

namespace platform {
namespace {

// Must match the listening ports given to both servers below.
constexpr uint16_t kPrimaryPort = 3478;
// Fixed, so that both runs send from the same endpoint and their mapped addresses can be compared.
constexpr uint16_t kLocalPort = 40000;

class TurnServerProcess {
 public:
  // Waits for the exit, so the ports are free again when the next server binds them. The check
  // matters: kill with -1 would signal every process it may reach.
  ~TurnServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // True means only that the fork worked. Whether turnserver started and listens shows when
  // RunUntilAnswered gets an answer.
  bool Start() {
    std::vector<std::string> args = {
        "turnserver", "-c", "/dev/null", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
        "--listening-ip", "127.0.0.2", "--listening-ip", "127.0.0.3",
        "--listening-port", "3478", "--alt-listening-port", "3479",
        "--log-file", "stdout", "--simple-log"};
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // The pointers refer into args, which must outlive them, and execvp needs the closing null.
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    return pid_ > 0;
  }

 private:
  pid_t pid_ = -1;
};

// Runs the test from 127.0.0.1:kLocalPort until a binding passes (the
// server is up) or 10 s have gone.
StunResultRecord RunUntilAnswered() {
  StunResultRecord result{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    StunRequestRecord request;
    StunPrepareRequest(&request);
    request.server_host = "127.0.0.2";
    request.server_port = kPrimaryPort;
    request.local_address = "127.0.0.1";
    request.local_port = kLocalPort;
    // On a timeout the last result is returned as it is, so the caller has to check
    // binding_success.
    if (StunRunTest(&request, &result) == kStunTestRan && result.binding_success) break;
  } while (std::chrono::steady_clock::now() < deadline);
  return result;
}

TEST(StunCoturnTest, TwoServersAgree) {
  if (!std::getenv("OXA_NETNS")) GTEST_SKIP() << "needs tests/netns_wrapper.sh";
  if (std::system("command -v turnserver > /dev/null") != 0) {
    std::printf("SKIPPED: turnserver (Debian's coturn) is not installed\n");
    // _Exit does not flush stdio, so the message would be lost without this.
    std::fflush(stdout);
    std::_Exit(77);
  }
  SetStunTimeDivisorForTesting(5);
  StunResultRecord from_coturn;
  {
    // The scope stops turnserver before the second server binds the same two addresses.
    TurnServerProcess turn;
    ASSERT_TRUE(turn.Start());
    from_coturn = RunUntilAnswered();
  }
  StunResultRecord from_ours;
  {
    oxa_test::StunTestServerProcess ours;
    ASSERT_TRUE(ours.Start({}, "127.0.0.2:3478", "127.0.0.3:3479"));
    from_ours = RunUntilAnswered();
  }
  SetStunTimeDivisorForTesting(1);
  // Fatal and first, because two failed runs would also agree with each other.
  ASSERT_EQ(from_coturn.binding_success, 1);
  EXPECT_EQ(from_coturn.nat_type, from_ours.nat_type);
  EXPECT_EQ(from_coturn.behavior_success, from_ours.behavior_success);
  EXPECT_EQ(oxa_test::EndpointText(from_coturn.mapped), oxa_test::EndpointText(from_ours.mapped));
  // Nothing on loopback rewrites the source, so the server must see the bound endpoint itself.
  EXPECT_EQ(oxa_test::EndpointText(from_coturn.mapped), "127.0.0.1:" + std::to_string(kLocalPort));
}

}  // namespace
}  // namespace platform
