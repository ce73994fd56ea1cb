#include "appsocket/tolm_socket_agent_calls.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "engine/util/tolm_socket_calls.h"

namespace net {
namespace {

class TolmSocketAgentCallsTest : public testing::Test {
 protected:
  void TearDown() override { oxa::RegisterTolmSocketCalls(nullptr); }
};

TEST_F(TolmSocketAgentCallsTest, RegisteredCallsReachTheAgentAndTheRestStayUnavailable) {
  ASSERT_TRUE(RegisterTolmSocketAgentCalls());
  int epoll_fd = tolm_socket(oxa::kTolmAfEpoll, 0, 0);
  ASSERT_GT(epoll_fd, 0);
  EXPECT_EQ(tolm_close(epoll_fd), 0);
  errno = 0;
  EXPECT_EQ(tolm_close(epoll_fd), -1);
  EXPECT_EQ(errno, EBADF);
  // No socket maker in this program: stream and datagram sockets fail.
  errno = 0;
  EXPECT_EQ(tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockDgram, 0), -1);
  EXPECT_EQ(errno, ENOSYS);
  errno = 0;
  EXPECT_EQ(tolm_epoll_create(1), -1);
  EXPECT_EQ(errno, ENOSYS);
}

int FakeClose(int) {
  errno = EIO;
  return -1;
}

TEST_F(TolmSocketAgentCallsTest, KeepsATableRegisteredBeforeIt) {
  oxa::TolmSocketCalls fake{};
  fake.close = &FakeClose;
  oxa::RegisterTolmSocketCalls(&fake);
  EXPECT_FALSE(RegisterTolmSocketAgentCalls());
  errno = 0;
  EXPECT_EQ(tolm_close(1), -1);
  EXPECT_EQ(errno, EIO);
  errno = 0;
  EXPECT_EQ(tolm_socket(oxa::kTolmAfEpoll, 0, 0), -1);  // the fake has no socket entry
  EXPECT_EQ(errno, ENOSYS);
}

}  // namespace
}  // namespace net
