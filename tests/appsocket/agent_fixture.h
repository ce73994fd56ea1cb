// A fresh socket agent over doubles: its table registered as the tolm_*
// calls, a socket maker of DoubleSockets, and a manager double on a loop
// thread registered for kHost.
#ifndef TESTS_APPSOCKET_AGENT_FIXTURE_H_
#define TESTS_APPSOCKET_AGENT_FIXTURE_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "appsocket/tolm_socket_agent.h"
#include "appsocket/tolm_socket_agent_calls.h"
#include "base/bind.h"
#include "base/thread.h"
#include "socket_doubles.h"

namespace net {
namespace testing_doubles {

constexpr uint32_t kHost = 0x0A000001;  // 10.0.0.1
constexpr int kPoolEnd = 200;           // descriptors 1 .. 199
constexpr int kDeadlineMs = 5000;

inline sockaddr_in Address(uint32_t host, uint16_t port) {
  sockaddr_in record{};
  record.sin_family = AF_INET;
  record.sin_port = htons(port);
  record.sin_addr.s_addr = htonl(host);
  return record;
}

inline const sockaddr* Raw(const sockaddr_in& record) {
  return reinterpret_cast<const sockaddr*>(&record);
}

class AgentFixture : public testing::Test {
 protected:
  void SetUp() override {
    agent_ = TolmSocketAgent::ResetInstanceForTesting(1, kPoolEnd);
    calls_ = TolmSocketAgentCalls();
    oxa::RegisterTolmSocketCalls(&calls_);
    agent_->SetSocketMaker(
        [this](int domain, int type, int protocol) { return maker_.Make(domain, type, protocol); });
    ASSERT_TRUE(loop_.Start());
    manager_ = MakeManager();
    agent_->SocketManagerRegister(static_cast<int32_t>(kHost), manager_);
  }

  void TearDown() override {
    loop_.Stop();
    oxa::RegisterTolmSocketCalls(nullptr);
  }

  std::shared_ptr<DoubleManager> MakeManager() {
    auto manager = std::make_shared<DoubleManager>(loop_.task_runner());
    manager->self = manager;
    return manager;
  }

  // A socket bound to kHost, -1 on failure.
  int Bound(int type = oxa::kTolmSockStream, int domain = oxa::kTolmAfInet) {
    int fd = tolm_socket(domain, type, 0);
    if (fd < 0) return -1;
    sockaddr_in local = Address(kHost, 0);
    return tolm_bind(fd, Raw(local), sizeof(local)) == 0 ? fd : -1;
  }

  std::shared_ptr<DoubleSocket> Double(int fd) {
    return std::dynamic_pointer_cast<DoubleSocket>(agent_->GetSocketObj(fd));
  }

  // Two bound stream sockets joined as a loopback pair.
  std::pair<int, int> Pair(int send_space = 1 << 20) {
    int a = Bound();
    int b = Bound();
    if (a > 0 && b > 0) DoubleSocket::Join(Double(a), Double(b), send_space);
    return {a, b};
  }

  // Runs |task| on the sockets' loop, as a socket's own event would.
  void OnLoop(std::function<void()> task) {
    loop_.task_runner()->PostTask(FROM_HERE, base::BindOnce(
                                                 [](std::function<void()> t) { t(); },
                                                 std::move(task)));
  }

  int FreeCount() { return agent_->free_descriptors(); }

  TolmSocketAgent* agent_ = nullptr;
  oxa::TolmSocketCalls calls_{};
  DoubleMaker maker_;
  base::Thread loop_{"socket loop"};
  std::shared_ptr<DoubleManager> manager_;
};

using Clock = std::chrono::steady_clock;

inline int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace testing_doubles
}  // namespace net

#endif  // TESTS_APPSOCKET_AGENT_FIXTURE_H_
