/*
 * Drives a socket agent through creating, looking up and closing sockets, judging each step by its
 * return value and errno. An agent built over (1, 4) hands out descriptors 1 to 3, the upper end
 * excluded. Socket draws a descriptor from the agent, SocketWithFd uses one the caller names, and
 * Close gives it back. Each test builds its own agent, so neither descriptors nor the stream count
 * carry over.
 */
#include "appsocket/tolm_socket_agent.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "engine/util/tolm_socket_calls.h"
#include "socket_doubles.h"

namespace net {
namespace {

// Without this call the agent has nothing to build a socket from, and creating one fails with
// ENOSYS.
void InstallFakeMaker(TolmSocketAgent& agent) {
  agent.SetSocketMaker([](int domain, int type, int protocol) {
    return std::make_shared<testing_doubles::DoubleSocket>(domain, type, protocol);
  });
}

TEST(TolmSocketAgentTest, WithoutAMakerSocketsFailHonestlyAndKeepTheDescriptor) {
  TolmSocketAgent agent(1, 3);
  for (int type : {oxa::kTolmSockStream, oxa::kTolmSockDgram}) {
    errno = 0;
    EXPECT_EQ(agent.Socket(oxa::kTolmAfInet, type, 0), -1);
    EXPECT_EQ(errno, ENOSYS);
  }
  EXPECT_EQ(agent.stream_socket_count(), 0);
  // Both descriptors are still free: an epoll instance gets the first one.
  EXPECT_EQ(agent.Socket(oxa::kTolmAfEpoll, 0, 0), 1);
  // The range (1, 3) holds just 1 and 2, so getting both here proves that neither failed call
  // above kept one.
  EXPECT_EQ(agent.Socket(oxa::kTolmAfEpoll, 0, 0), 2);
}

TEST(TolmSocketAgentTest, RefusesBadDomainsTypesAndDescriptors) {
  TolmSocketAgent agent(1, 4);
  InstallFakeMaker(agent);
  struct Case {
    int fd;  // 0: through Socket
    int domain;
    int type;
    int expected_errno;
  };
  // Descriptors 4 and 5 lie at and past the end of the range (1, 4), so they give EBADF whatever
  // the domain. Descriptor 2 is in range, so there the unknown domain decides the result.
  for (const Case& c : std::vector<Case>{{0, 3, 1, EAFNOSUPPORT},
                                         {0, oxa::kTolmAfInet, 3, EMFILE},
                                         {5, oxa::kTolmAfInet, 1, EBADF},
                                         {4, oxa::kTolmAfEpoll, 0, EBADF},
                                         {-1, oxa::kTolmAfInet, 1, EBADF},
                                         {2, 10, 1, EAFNOSUPPORT}}) {
    SCOPED_TRACE(testing::Message() << "fd " << c.fd << " domain " << c.domain);
    errno = 0;
    int result = c.fd == 0 ? agent.Socket(c.domain, c.type, 0)
                           : agent.SocketWithFd(c.fd, c.domain, c.type, 0);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, c.expected_errno);
  }
  // The refused type gave descriptor 1 back, to the end of the queue.
  EXPECT_EQ(agent.Socket(oxa::kTolmAfProxy, oxa::kTolmSockDgram, 0), 2);
  // The queue began as 1, 2, 3. The refused type took 1 and returned it, leaving 2, 3, 1. Had the
  // refused domain also drawn a descriptor, the order here would be 3, 1, 2.
  EXPECT_EQ(agent.Socket(oxa::kTolmAfProxy, oxa::kTolmSockDgram, 0), 3);
  EXPECT_EQ(agent.Socket(oxa::kTolmAfProxy, oxa::kTolmSockDgram, 0), 1);
  errno = 0;
  EXPECT_EQ(agent.SocketWithFd(1, oxa::kTolmAfInet, oxa::kTolmSockStream, 0), -1);
  EXPECT_EQ(errno, EEXIST);
}

TEST(TolmSocketAgentTest, TableHandsOutSocketsButNotEpollPlaceholders) {
  TolmSocketAgent agent(1, 4);
  InstallFakeMaker(agent);
  int socket_fd = agent.Socket(oxa::kTolmAfInet, oxa::kTolmSockDgram, 0);
  int epoll_fd = agent.Socket(oxa::kTolmAfEpoll, 0, 0);
  ASSERT_GT(socket_fd, 0);
  ASSERT_GT(epoll_fd, 0);
  std::shared_ptr<TolmBaseSocketIf> socket = agent.GetSocketObj(socket_fd);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->GetFd(), socket_fd);
  EXPECT_EQ(socket->type, oxa::kTolmSockDgram);
  // An epoll entry occupies its slot but is no socket: the socket lookup gives null while the base
  // lookup finds it.
  EXPECT_EQ(agent.GetSocketObj(epoll_fd), nullptr);
  EXPECT_NE(agent.GetSocketBaseObj(epoll_fd), nullptr);
  EXPECT_EQ(agent.Close(epoll_fd), 0);
  EXPECT_EQ(agent.Close(socket_fd), 0);
  errno = 0;
  EXPECT_EQ(agent.Close(socket_fd), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(TolmSocketAgentTest, StreamLimitAllowsExactlyTheLimitAndCountsSymmetrically) {
  TolmSocketAgent agent(1, 10);
  InstallFakeMaker(agent);
  agent.SetMaxTcpConnectionNum(2);
  int a = agent.Socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0);
  int b = agent.Socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  errno = 0;
  EXPECT_EQ(agent.Socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0), -1);
  EXPECT_EQ(errno, EMFILE);
  // Datagram sockets are not limited.
  EXPECT_GT(agent.Socket(oxa::kTolmAfInet, oxa::kTolmSockDgram, 0), 0);

  // A stream socket on a descriptor of the caller's own is never counted, so
  // closing it must not lower the count and loosen the limit.
  int own = agent.AllocateSocketFd();
  ASSERT_EQ(agent.SocketWithFd(own, oxa::kTolmAfInet, oxa::kTolmSockStream, 0), own);
  EXPECT_EQ(agent.stream_socket_count(), 2);
  EXPECT_EQ(agent.Close(own), 0);
  EXPECT_EQ(agent.stream_socket_count(), 2);
  // If closing the uncounted socket had lowered the count to 1, this third stream would get
  // through.
  EXPECT_EQ(agent.Socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0), -1);

  EXPECT_EQ(agent.Close(a), 0);
  EXPECT_EQ(agent.stream_socket_count(), 1);
  EXPECT_GT(agent.Socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0), 0);
  agent.DisabledMaxTcpConnectionNum();
  // Count so far: 2, down to 1 by closing a, up to 2 again. With the limit off the third stream
  // passes, and it is still counted.
  EXPECT_GT(agent.Socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0), 0);
  EXPECT_EQ(agent.stream_socket_count(), 3);
}

}  // namespace
}  // namespace net
