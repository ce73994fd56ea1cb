#include "appsocket/tolm_socket_agent_calls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "engine/util/tolm_socket_calls.h"

namespace net {
namespace {

class TolmSocketAgentCallsTest : public testing::Test {
 protected:
  void TearDown() override { oxa::RegisterTolmSocketCalls(nullptr); }
};

TEST_F(TolmSocketAgentCallsTest, TheAgentFillsEveryEntryOfTheTable) {
  // The table is 32 function pointers; none may stay empty.
  oxa::TolmSocketCalls calls = TolmSocketAgentCalls();
  static_assert(sizeof(calls) == 32 * sizeof(void*), "32 entries");
  uintptr_t entries[32];
  std::memcpy(entries, &calls, sizeof(entries));
  for (int i = 0; i < 32; ++i) EXPECT_NE(entries[i], 0u) << "entry " << i;
}

TEST_F(TolmSocketAgentCallsTest, RegisteredCallsReachTheAgent) {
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
  // An epoll instance answers a wait at once.
  int epfd = tolm_epoll_create(1);
  ASSERT_GT(epfd, 0);
  oxa::TolmEpollEvent events[4];
  EXPECT_EQ(tolm_epoll_wait(epfd, events, 4, 0), 0);
  EXPECT_EQ(tolm_close(epfd), 0);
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
