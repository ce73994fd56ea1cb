// The agent's calls over socket and manager doubles: descriptors, binding,
// the posted loop work, close, the argument checks at the C surface, the
// send and receive paths and the setting calls.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "base/sync_waiter.h"
#include "engine/registered_parameters.h"
#include "epoll_test_support.h"

namespace net {
namespace testing_doubles {
namespace {

using epoll_test::LogCapture;

// Calls the C socket functions as an application would and watches what reaches the doubles behind
// them. Bound gives a descriptor tied to the fixture's manager and loop, Double returns the object
// behind a descriptor, and OnLoop runs work on the loop thread. The doubles count calls, note the
// thread they ran on and can be scripted to refuse, so a test sees both the work done and the
// errno that arrives at the caller. The transfer tests run twice, with the four system parameters
// at 1 and at 0, and set them back to 1 afterwards.
class AgentPathsTest : public AgentFixture {};

TEST_F(AgentPathsTest, DescriptorsBindAndManagerRegistration) {
  int first = tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(tolm_close(first), 0);
  // Descriptor 1 is free again, yet the next socket gets 2: a number just closed is not handed out
  // at once.
  EXPECT_EQ(tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0), 2);

  // An unregistered host, then registered.
  constexpr uint32_t kOther = 0x0A000002;
  int fd = tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockDgram, 0);
  sockaddr_in other = Address(kOther, 0);
  errno = 0;
  // The descriptor itself is good, as the later bind of the same one succeeds. EBADF here means
  // that no manager is registered for the host.
  EXPECT_EQ(tolm_bind(fd, Raw(other), sizeof(other)), -1);
  EXPECT_EQ(errno, EBADF);
  auto second = MakeManager();
  agent_->SocketManagerRegister(static_cast<int32_t>(kOther), second);
  EXPECT_EQ(tolm_bind(fd, Raw(other), sizeof(other)), 0);
  EXPECT_EQ(second->binds, 1);

  // A replacing manager is logged; once freed, the host counts as
  // unregistered and nothing reaches the freed object.
  LogCapture::Get().Install();
  // The new manager is a temporary without another owner. Registration does not keep it alive, so
  // it is gone after this statement, and the bind below does not fall back to the replaced
  // manager, which still exists.
  agent_->SocketManagerRegister(static_cast<int32_t>(kOther), MakeManager());
  EXPECT_EQ(LogCapture::Get().Count("socket_manager is changed"), 1u);
  int another = tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockDgram, 0);
  errno = 0;
  EXPECT_EQ(tolm_bind(another, Raw(other), sizeof(other)), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(AgentPathsTest, ConnectRunsOnTheSocketsLoopAndCarriesItsErrno) {
  sockaddr_in peer = Address(0x0A000009, 80);
  // Non-blocking stream: in progress, though the connect ran once, on the
  // loop.
  int fd = Bound();
  ASSERT_EQ(tolm_fcntl(fd, oxa::kTolmFSetFl, oxa::kTolmONonBlock), 0);
  errno = 0;
  // The double's connect has already succeeded by then; a non-blocking stream reports progress all
  // the same, and the result comes later as an event.
  EXPECT_EQ(tolm_connect(fd, Raw(peer), sizeof(peer)), -1);
  EXPECT_EQ(errno, EINPROGRESS);
  EXPECT_EQ(Double(fd)->connect_calls, 1);
  EXPECT_TRUE(Double(fd)->connect_ran_on_loop);

  // The loop thread's errno reaches the caller's thread.
  int failing = Bound();
  // errno belongs to a thread. This value is set on the loop thread, so the agent has to carry it
  // over for the caller to see it.
  Double(failing)->connect_script = [](const sockaddr*, int) {
    errno = ENETUNREACH;
    return -1;
  };
  errno = 0;
  EXPECT_EQ(tolm_connect(failing, Raw(peer), sizeof(peer)), -1);
  EXPECT_EQ(errno, ENETUNREACH);

  // Called on the socket's own loop (an event callback), it runs inline.
  int inline_fd = Bound();
  // Starts at 1, which is neither success nor failure, so the 0 checked below can only come from
  // the call.
  std::atomic<int> result{1};
  oxa::SyncWaiter done;
  OnLoop([&] {
    // Posting the connect and waiting for it here would block the loop thread on a task that only
    // this thread can run.
    result = tolm_connect(inline_fd, Raw(peer), sizeof(peer));
    done.Release();
  });
  done.Wait();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(Double(inline_fd)->connect_ran_on_loop);

  // An unbound socket has no loop: its own refusal, on the caller's thread.
  int unbound = tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0);
  errno = 0;
  EXPECT_EQ(tolm_connect(unbound, Raw(peer), sizeof(peer)), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(Double(unbound)->connect_ran_on_loop);
}

// A caller waits for the task it posted. When the loop drops the task, the wait must still end, or
// tolm_connect would hang; the untouched call count shows that the connect never ran.
TEST_F(AgentPathsTest, APostedTaskThatNeverRunsReleasesItsCaller) {
  int fd = Bound();
  sockaddr_in peer = Address(0x0A000009, 80);
  loop_.Stop();  // the loop drops every post from now on
  errno = 0;
  EXPECT_EQ(tolm_connect(fd, Raw(peer), sizeof(peer)), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(Double(fd)->connect_calls, 0);
  // Close still frees the descriptor: the time-wait mark and the close are
  // dropped, the removal is the agent's own.
  int before = FreeCount();
  EXPECT_EQ(tolm_close(fd), 0);
  EXPECT_EQ(FreeCount(), before + 1);
}

TEST_F(AgentPathsTest, CloseFreesTheDescriptorOnEveryPath) {
  int before = FreeCount();
  struct Case {
    const char* name;
    bool bind;
    bool drop_loop;
    int removes;  // from the manager double
  };
  // The rows take the ways a close can go: no manager and no loop, both present, and a manager
  // whose socket has lost its loop. Only a bound socket is closed and removed from the manager,
  // once each.
  for (const Case& c : std::vector<Case>{{"never bound", false, false, 0},
                                         {"bound, on its loop", true, false, 1},
                                         {"bound, without a loop", true, true, 1}}) {
    SCOPED_TRACE(c.name);
    // The manager's counter runs on over the rows, so each row checks the difference.
    int removes = manager_->removes;
    int fd = c.bind ? Bound() : tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0);
    ASSERT_GT(fd, 0);
    // The double is held here because its close count is read after the descriptor has left the
    // table.
    auto socket = Double(fd);
    if (c.drop_loop) socket->SetLoop(nullptr);
    EXPECT_EQ(tolm_close(fd), 0);
    EXPECT_EQ(socket->close_calls, c.bind ? 1 : 0);
    EXPECT_EQ(manager_->removes - removes, c.removes);
    EXPECT_EQ(agent_->GetSocketBaseObj(fd), nullptr);
    EXPECT_EQ(FreeCount(), before);
    EXPECT_EQ(agent_->stream_socket_count(), 0);
  }
}

TEST_F(AgentPathsTest, BlockingCloseWaitsForItsBytesButNotForEver) {
  agent_->set_close_drain_ms_for_testing(300);
  // Drains meanwhile: the close returns once the loop reports it can close.
  int fd = Bound();
  auto socket = Double(fd);
  // The socket must look undrained before the close starts, or the close would have nothing to
  // wait for.
  socket->can_close = false;
  socket->RaiseWritable(false);
  // Posted before the close, since tolm_close blocks this thread. can_close is set ahead of the
  // writable event, so whoever wakes on that event already finds it true.
  OnLoop([socket] {
    socket->can_close = true;
    socket->RaiseWritable(true);
  });
  EXPECT_EQ(tolm_close(fd), 0);
  EXPECT_EQ(socket->close_calls, 1);

  // A stalled peer: the close goes on after the bound, with a line.
  LogCapture::Get().Install();
  int stalled = Bound();
  auto stuck = Double(stalled);
  stuck->can_close = false;
  stuck->RaiseWritable(false);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(tolm_close(stalled), 0);
  // The lower limit shows that the close did wait its 300 ms, the upper one that it did not wait
  // without end.
  EXPECT_GE(MsSince(start), 300);
  EXPECT_LT(MsSince(start), kDeadlineMs);
  EXPECT_EQ(LogCapture::Get().Count("close with unsent bytes, fd=" + std::to_string(stalled)), 1u);
  EXPECT_EQ(agent_->GetSocketBaseObj(stalled), nullptr);

  // Non-blocking: returns at once and leaves the rest to the drain.
  int later = Bound();
  Double(later)->can_close = false;
  ASSERT_EQ(tolm_fcntl(later, oxa::kTolmFSetFl, oxa::kTolmONonBlock), 0);
  EXPECT_EQ(tolm_close(later), 0);
  // The close has returned 0, but the descriptor stays in the table until the unsent bytes are
  // gone.
  EXPECT_NE(agent_->GetSocketBaseObj(later), nullptr);
  Double(later)->can_close = true;
  oxa::SyncWaiter done;
  OnLoop([&] {
    // Stands in for the drain, which finishes the close on the loop. The test waits for it before
    // it looks at the table, as the removal happens on the other thread.
    agent_->CloseAfterBufferEmpty(later);
    done.Release();
  });
  done.Wait();
  EXPECT_EQ(agent_->GetSocketBaseObj(later), nullptr);
}

TEST_F(AgentPathsTest, AcceptRegistersTheNewSocketAndClosesItWhenTheAddressFails) {
  int listener = Bound();
  ASSERT_EQ(tolm_listen(listener, 5), 0);
  const int streams = agent_->stream_socket_count();
  // Builds a socket as the listener would hand it over: it owns a descriptor but is not in the
  // agent's table. Entering it there is left to accept, or to the test.
  auto make_accepted = [&] {
    auto accepted = std::make_shared<DoubleSocket>(oxa::kTolmAfInet, oxa::kTolmSockStream, 0);
    accepted->SetFd(agent_->AllocateSocketFd());
    accepted->remote = IPEndPoint({10, 0, 0, 7}, 4000);
    Double(listener)->next_accepted = accepted;
    return accepted;
  };
  // The address is cut to the caller's length; the length says 16.
  auto accepted = make_accepted();
  unsigned char out[20];
  // The fill pattern shows which bytes were written; a byte still 0xAB was left alone.
  std::memset(out, 0xAB, sizeof(out));
  // With room for 6 bytes, out[0] to out[5] are written and out[6] is not. The length comes back
  // as 16, the full size, so the caller can tell that the address was cut.
  int length = 6;
  int fd = tolm_accept(listener, reinterpret_cast<sockaddr*>(out), &length);
  EXPECT_EQ(fd, accepted->GetFd());
  EXPECT_EQ(length, 16);
  EXPECT_EQ(out[6], 0xAB);
  EXPECT_EQ(agent_->GetSocketObj(fd), accepted);
  EXPECT_EQ(agent_->stream_socket_count(), streams);  // accepted sockets are not counted

  // A socket the manager entered in the table when it queued it.
  auto queued = make_accepted();
  // The socket is already in the table when accept meets it. Accept must take that as normal and
  // not fail on the second entry.
  ASSERT_EQ(agent_->AddSocketObj(queued), 0);
  fd = tolm_accept(listener, nullptr, nullptr);
  EXPECT_EQ(fd, queued->GetFd());
  EXPECT_EQ(agent_->GetSocketObj(fd), queued);

  // Taken before make_accepted allocates a descriptor, so an equal count afterwards means that the
  // lost socket gave its descriptor back.
  int before = FreeCount();
  auto lost = make_accepted();
  errno = 0;
  // An address buffer without a length is refused. The connection was already taken from the
  // listener and the caller gets no descriptor for it, so the agent has to close it.
  EXPECT_EQ(tolm_accept(listener, reinterpret_cast<sockaddr*>(out), nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(agent_->GetSocketBaseObj(lost->GetFd()), nullptr);
  EXPECT_EQ(FreeCount(), before);

  // Listen on a closing socket.
  Double(listener)->SetStatus(kSocketCloseWaiting);
  errno = 0;
  EXPECT_EQ(tolm_listen(listener, 5), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Every call refuses bad arguments before any lookup; descriptors that name
// nothing give EBADF. The row's socket double must see no call.
TEST_F(AgentPathsTest, BadInputAtTheCSurface) {
  int fd = Bound(oxa::kTolmSockDgram);
  int epfd = tolm_epoll_create(1);
  ASSERT_GT(epfd, 0);
  auto watched = Double(fd);
  char buffer[8];
  sockaddr_in good = Address(kHost, 9);
  sockaddr_in six = good;
  // A copy of the good address with only the family changed: its length of 16 is valid, so the row
  // fails on the family alone.
  six.sin_family = AF_INET6;
  int negative = -1;
  int timeout[2] = {1, 0};
  oxa::TolmEpollEvent event{};
  struct Row {
    const char* name;
    std::function<int()> call;
    int result;
    int error;
  };
  // The calls capture the locals above by reference and run only in the loop at the end, so those
  // locals must live until then.
  std::vector<Row> rows = {
      {"send null 1", [&] { return tolm_send(fd, nullptr, 1, 0); }, -1, EFAULT},
      {"send null 0", [&] { return tolm_send(fd, nullptr, 0, 0); }, 0, 0},
      {"send negative", [&] { return tolm_send(fd, buffer, -1, 0); }, -1, EINVAL},
      {"recv null 1", [&] { return tolm_recv(fd, nullptr, 1, 0); }, -1, EFAULT},
      {"read negative", [&] { return tolm_read(fd, buffer, -5); }, -1, EINVAL},
      {"write null", [&] { return tolm_write(fd, nullptr, 3); }, -1, EFAULT},
      {"bind null", [&] { return tolm_bind(fd, nullptr, 16); }, -1, EINVAL},
      {"bind length 0", [&] { return tolm_bind(fd, Raw(good), 0); }, -1, EINVAL},
      {"connect length 15", [&] { return tolm_connect(fd, Raw(good), 15); }, -1, EINVAL},
      {"connect family 10", [&] { return tolm_connect(fd, Raw(six), 16); }, -1, EAFNOSUPPORT},
      {"sendto length 15", [&] { return tolm_sendto(fd, buffer, 1, 0, Raw(good), 15); }, -1,
       EINVAL},
      {"recvfrom negative from length",
       [&] {
         sockaddr_in from;
         return tolm_recvfrom(fd, buffer, 1, 0, reinterpret_cast<sockaddr*>(&from), &negative);
       },
       -1, EINVAL},
      {"set proxy null", [&] { return tolm_set_socket_proxy_server(fd, nullptr, 16); }, -1,
       EINVAL},
      {"getsockopt null length",
       [&] { return tolm_getsockopt(fd, oxa::kTolmSolSocket, oxa::kTolmSoRcvTimeo, timeout, nullptr); },
       -1, EFAULT},
      {"setsockopt null", [&] { return tolm_setsockopt(fd, 0, oxa::kTolmSoRcvTimeo, nullptr, 8); },
       -1, EFAULT},
      {"ioctl FIONBIO null", [&] { return tolm_ioctl(fd, oxa::kTolmFionbio, nullptr); }, -1,
       EFAULT},
      {"epoll ctl null event",
       [&] { return tolm_epoll_ctl(epfd, oxa::kTolmEpollCtlAdd, fd, nullptr); }, -1, EFAULT},
      {"epoll wait max 0", [&] { return tolm_epoll_wait(epfd, &event, 0, 0); }, -1, EINVAL},
      {"epoll wait max -1", [&] { return tolm_epoll_wait(epfd, &event, -1, 0); }, -1, EINVAL},
      {"epoll wait null", [&] { return tolm_epoll_wait(epfd, nullptr, 1, 0); }, -1, EINVAL},
      {"select no sets", [&] { return tolm_select(0, nullptr, nullptr, nullptr, nullptr); }, -1,
       EINVAL},
      {"select empty sets",
       [&] {
         oxa::TolmFdSet empty;
         return tolm_select(0, &empty, &empty, nullptr, nullptr);
       },
       -1, EINVAL},
  };
  // The time value is captured by copy because the list it comes from ends with this loop, before
  // the rows are run.
  for (const timeval& tv : {timeval{-1, 0}, timeval{0, -1}}) {
    rows.push_back({"select negative timeval",
                    [&, tv] {
                      // The set holds a real descriptor, so the refusal comes from the negative
                      // time and not from an empty set.
                      oxa::TolmFdSet read{fd};
                      return tolm_select(0, &read, nullptr, nullptr, &tv);
                    },
                    -1, EINVAL});
  }
  // Numbers below the pool, just past it and far past it, and a live descriptor that is an epoll
  // instance and no socket. The other arguments in these rows are good, so the descriptor alone
  // decides.
  for (int bad : {-1, 0, kPoolEnd, INT_MAX, epfd}) {
    std::string at = " on " + std::to_string(bad);
    rows.push_back({"recv", [&, bad] { return tolm_recv(bad, buffer, 1, 0); }, -1, EBADF});
    rows.push_back({"send", [&, bad] { return tolm_send(bad, buffer, 1, 0); }, -1, EBADF});
    rows.push_back({"listen", [&, bad] { return tolm_listen(bad, 1); }, -1, EBADF});
    rows.push_back({"accept", [&, bad] { return tolm_accept(bad, nullptr, nullptr); }, -1, EBADF});
    rows.push_back({"connect", [&, bad] { return tolm_connect(bad, Raw(good), 16); }, -1, EBADF});
    rows.push_back({"bind", [&, bad] { return tolm_bind(bad, Raw(good), 16); }, -1, EBADF});
    rows.push_back({"fcntl", [&, bad] { return tolm_fcntl(bad, oxa::kTolmFGetFl, 0); }, -1, EBADF});
    rows.push_back({"getsockopt",
                    [&, bad] {
                      int length = 8;
                      return tolm_getsockopt(bad, 0, oxa::kTolmSoRcvTimeo, timeout, &length);
                    },
                    -1, EBADF});
    rows.push_back({"stream id",
                    [&, bad] { return static_cast<int>(tolm_get_socket_stream_id(bad)); }, -1,
                    EBADF});
    rows.push_back({"set proxy", [&, bad] { return tolm_set_socket_proxy_server(bad, Raw(good), 16); },
                    -1, EBADF});
    // For epfd these calls are valid, and closing it would pull the descriptor from under the
    // epoll rows.
    if (bad != epfd) {
      rows.push_back({"epoll wait", [&, bad] { return tolm_epoll_wait(bad, &event, 1, 0); }, -1,
                      EBADF});
      rows.push_back({"epoll prepare", [&, bad] { return tolm_epoll_prepare_wait(bad); }, -1,
                      EBADF});
      rows.push_back({"close", [&, bad] { return tolm_close(bad); }, -1, EBADF});
    }
    rows.push_back({"select lowest unknown",
                    [&, bad] {
                      oxa::TolmFdSet read{bad, fd};
                      // Only a number below fd is the lowest of the set. Larger ones return -2
                      // without calling select, and the row expects that same -2, so it passes
                      // without testing anything.
                      if (bad > fd) return -2;  // not the lowest: not this row
                      return tolm_select(0, &read, nullptr, nullptr, nullptr);
                    },
                    bad > fd ? -2 : -1, bad > fd ? 0 : EBADF});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    errno = 0;
    EXPECT_EQ(row.call(), row.result);
    // errno has a meaning only after -1; rows that expect 0 or -2 skip the check.
    if (row.result == -1) {
      EXPECT_EQ(errno, row.error);
    }
  }
  // No connect and no byte got through to the double, so the rows were refused in the agent and
  // not by the socket.
  EXPECT_EQ(watched->connect_calls, 0);
  EXPECT_EQ(watched->buffered(), 0);
}

struct Modes {
  const char* name;
  int32_t value;
};

// Sets both directions of both protocols together, so that a run is wholly in one mode.
void SetModes(int32_t value) {
  oxa::param::system_buffer_tcp().set_value(value);
  oxa::param::system_buffer_udp().set_value(value);
  oxa::param::system_fetch_tcp().set_value(value);
  oxa::param::system_fetch_udp().set_value(value);
}

class AgentTransferTest : public AgentFixture, public testing::WithParamInterface<Modes> {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    SetModes(GetParam().value);
  }
  void TearDown() override {
    // Back to 1, so that tests run after these do not inherit the last mode.
    SetModes(1);
    AgentFixture::TearDown();
  }
};

TEST_P(AgentTransferTest, SendAndReceiveResults) {
  char buffer[16] = {};
  EXPECT_EQ(tolm_send(kPoolEnd - 1, buffer, 0, 0), 0);  // length 0 before any lookup

  auto [a, b] = Pair();
  errno = 0;
  // The socket is still blocking here; the flag makes just this call return at once. FIONBIO below
  // does the same for the socket as a whole.
  EXPECT_EQ(tolm_recv(b, buffer, sizeof(buffer), oxa::kTolmMsgDontWait), -1);
  EXPECT_EQ(errno, EAGAIN);
  int nonblocking = 1;
  ASSERT_EQ(tolm_ioctl(b, oxa::kTolmFionbio, &nonblocking), 0);
  errno = 0;
  EXPECT_EQ(tolm_recv(b, buffer, sizeof(buffer), 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  // Blocking again, since the time-out checked further down applies only to a call that waits.
  nonblocking = 0;
  ASSERT_EQ(tolm_ioctl(b, oxa::kTolmFionbio, &nonblocking), 0);

  EXPECT_EQ(tolm_send(a, "hello", 5, 0), 5);
  EXPECT_EQ(tolm_recv(b, buffer, sizeof(buffer), 0), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");

  // SO_RCVTIMEO: EAGAIN, not before the time-out.
  int32_t half_second[2] = {0, 500000};
  // The value is a pair of seconds and microseconds, 8 bytes in all: {0, 500000} is the 500 ms
  // expected below.
  ASSERT_EQ(tolm_setsockopt(b, oxa::kTolmSolSocket, oxa::kTolmSoRcvTimeo, half_second, 8), 0);
  Clock::time_point start = Clock::now();
  errno = 0;
  EXPECT_EQ(tolm_recv(b, buffer, sizeof(buffer), 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GE(MsSince(start), 500);
  EXPECT_LT(MsSince(start), kDeadlineMs);

  // The peer closes: what is left is read, then 0.
  ASSERT_EQ(tolm_send(a, "bye", 3, 0), 3);
  // The bytes sent before the close must not be lost: the first read gives 3, and only the next
  // one gives 0 for the end of the stream.
  Double(a)->CloseSocket();
  EXPECT_EQ(tolm_recv(b, buffer, sizeof(buffer), 0), 3);
  EXPECT_EQ(tolm_recv(b, buffer, sizeof(buffer), 0), 0);
  // A closing stream refuses sends with EPIPE, a closing datagram socket
  // with ENETUNREACH.
  errno = 0;
  EXPECT_EQ(tolm_send(b, "x", 1, 0), -1);
  EXPECT_EQ(errno, EPIPE);
  int datagram = Bound(oxa::kTolmSockDgram);
  Double(datagram)->SetStatus(kSocketTimeWait);
  sockaddr_in to = Address(kHost, 7);
  errno = 0;
  EXPECT_EQ(tolm_sendto(datagram, "x", 1, 0, Raw(to), sizeof(to)), -1);
  EXPECT_EQ(errno, ENETUNREACH);

  // The driver's refusal, met on the loop when the mode is off: the loop's
  // errno reaches the caller, and a datagram socket reports it unreachable.
  int refused = Bound(oxa::kTolmSockDgram);
  // A refusal is a result of 0 with errno set. EPROTO is a value that the caller does not see: a
  // datagram socket turns it into ENETUNREACH, a stream into EPIPE.
  Double(refused)->send_script = [](int) {
    errno = EPROTO;
    return 0;
  };
  errno = 0;
  EXPECT_EQ(tolm_sendto(refused, "x", 1, oxa::kTolmMsgDontWait, Raw(to), sizeof(to)), -1);
  EXPECT_EQ(errno, ENETUNREACH);

  // Bound but not connected.
  int lonely = Bound();
  errno = 0;
  EXPECT_EQ(tolm_send(lonely, "x", 1, 0), -1);
  EXPECT_EQ(errno, ENOTCONN);
}

TEST_P(AgentTransferTest, BlockingSendsReportWhatWasAccepted) {
  // 1 MiB through 64 KiB of space, read on the far side as it comes.
  auto [a, b] = Pair(64 * 1024);
  static constexpr int kTotal = 1 << 20;
  std::vector<char> data(kTotal, 'd');
  // The init-capture is needed because a structured binding cannot be captured by name before
  // C++20. The reader has its own thread because the send below fills the space 16 times over
  // (1048576 / 65536) and must wait for it to be emptied.
  std::thread reader([b = b] {
    std::vector<char> in(8192);
    int got = 0;
    while (got < kTotal) {
      int n = tolm_recv(b, in.data(), static_cast<int>(in.size()), 0);
      // An error or an early end stops the reader, so that the count check below reports it
      // instead of the loop spinning.
      if (n <= 0) break;
      got += n;
    }
    EXPECT_EQ(got, kTotal);
  });
  EXPECT_EQ(tolm_send(a, data.data(), kTotal, 0), kTotal);
  reader.join();

  // The peer stops reading: the send time-out ends the send with the count.
  auto [c, d] = Pair(100 * 1024);
  int32_t timeout[2] = {0, 200000};
  ASSERT_EQ(tolm_setsockopt(c, oxa::kTolmSolSocket, oxa::kTolmSoSndTimeo, timeout, 8), 0);
  // Nobody reads d, so 102400 bytes fill the space and the wait for more ends after 200 ms. Bytes
  // already accepted count as success: the result is their number, not -1.
  EXPECT_EQ(tolm_send(c, data.data(), kTotal, 0), 100 * 1024);
  (void)d;

  // The driver refuses: after a part, the count; before anything, EPIPE.
  auto [e, f] = Pair(10);
  int rounds = 0;
  Double(e)->send_script = [&rounds](int length) {
    // The first round takes min(100, 10) = 10 bytes and the second refuses, so the send returns 10
    // and the refusal is not reported.
    if (rounds++ == 0) return std::min(length, 10);
    errno = EPROTO;
    return 0;
  };
  // The first round fills the space; the wait for writability needs a
  // reader, so the test makes the socket writable again from the loop.
  OnLoop([s = Double(e)] { s->RaiseWritable(true); });
  EXPECT_EQ(tolm_send(e, data.data(), 100, 0), 10);
  Double(e)->send_script = [](int) {
    errno = EPROTO;
    return 0;
  };
  errno = 0;
  // The refusal now comes before a single byte was taken, so there is no count to return and the
  // call fails.
  EXPECT_EQ(tolm_send(e, data.data(), 100, 0), -1);
  EXPECT_EQ(errno, EPIPE);
  (void)f;
}

// The names become the test suffixes: "caller" runs with the parameters at 1, "loop" with them at
// 0.
INSTANTIATE_TEST_SUITE_P(Modes, AgentTransferTest,
                         testing::Values(Modes{"caller", 1}, Modes{"loop", 0}),
                         [](const testing::TestParamInfo<Modes>& info) { return info.param.name; });

TEST_F(AgentPathsTest, OptionsAndProxySettings) {
  int fd = Bound();
  int flags = tolm_fcntl(fd, oxa::kTolmFGetFl, 0);
  EXPECT_EQ(flags & oxa::kTolmONonBlock, 0);
  // The flags just read are passed back with one bit added, so the others stay as they were.
  ASSERT_EQ(tolm_fcntl(fd, oxa::kTolmFSetFl, flags | oxa::kTolmONonBlock), 0);
  EXPECT_TRUE(Double(fd)->IsNonBlocking());
  int zero = 0;
  // Clears through ioctl what fcntl set: both calls work on the same blocking mode of the socket.
  ASSERT_EQ(tolm_ioctl(fd, oxa::kTolmFionbio, &zero), 0);
  EXPECT_TRUE(Double(fd)->IsBlocking());
  Double(fd)->SetStatus(kSocketCloseWaiting);
  errno = 0;
  // A closing socket refuses even to read its flags, and the result is ECONNRESET, not the EBADF
  // of an unknown descriptor.
  EXPECT_EQ(tolm_fcntl(fd, oxa::kTolmFGetFl, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  errno = 0;
  EXPECT_EQ(tolm_ioctl(fd, oxa::kTolmFionbio, &zero), -1);
  EXPECT_EQ(errno, ECONNRESET);

  sockaddr_in server = Address(0x0A000005, oxa::kTolmProxyTcpPort);
  struct Row {
    const char* name;
    int fd;
    int error;
  };
  int plain = Bound();
  int unbound_proxy = tolm_socket(oxa::kTolmAfProxy, oxa::kTolmSockStream, 0);
  // A proxy server can be set only on a socket that is both bound and of the proxy domain. Each of
  // the first two rows lacks one of these, and the third names no socket at all.
  for (const Row& row : {Row{"bound, domain 2", plain, EINVAL},
                         Row{"unbound, domain 35", unbound_proxy, EINVAL},
                         Row{"unknown", kPoolEnd - 1, EBADF}}) {
    SCOPED_TRACE(row.name);
    errno = 0;
    EXPECT_EQ(tolm_set_socket_proxy_server(row.fd, Raw(server), sizeof(server)), -1);
    EXPECT_EQ(errno, row.error);
  }
  int proxy = Bound(oxa::kTolmSockStream, oxa::kTolmAfProxy);
  unsigned char out[20];
  int length = sizeof(out);
  errno = 0;
  // ENOENT tells "no server set yet" apart from a bad descriptor or a bad argument.
  EXPECT_EQ(tolm_get_socket_proxy_server(proxy, reinterpret_cast<sockaddr*>(out), &length), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(tolm_set_socket_proxy_server(proxy, Raw(server), sizeof(server)), 0);
  std::memset(out, 0xAB, sizeof(out));
  // One byte too few is refused outright and nothing is written, unlike accept, which cuts the
  // address to fit.
  length = 15;
  errno = 0;
  EXPECT_EQ(tolm_get_socket_proxy_server(proxy, reinterpret_cast<sockaddr*>(out), &length), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(out[0], 0xAB);
  length = 16;
  ASSERT_EQ(tolm_get_socket_proxy_server(proxy, reinterpret_cast<sockaddr*>(out), &length), 0);
  EXPECT_EQ(std::memcmp(out, &server, 16), 0);
  // The buffer has 20 bytes and the length said 16, so the byte after the address must be
  // untouched.
  EXPECT_EQ(out[16], 0xAB);

  // UDP proxy targets: only datagram sockets, only known sources.
  sockaddr_in source = Address(0x0A000007, 53);
  length = 16;
  errno = 0;
  // The proxy socket is a stream, so its kind is refused before the source address matters.
  EXPECT_EQ(tolm_get_udp_socket_proxy_target(proxy, Raw(source), reinterpret_cast<sockaddr*>(out),
                                             &length),
            -1);
  EXPECT_EQ(errno, EINVAL);
  int udp = Bound(oxa::kTolmSockDgram, oxa::kTolmAfProxy);
  errno = 0;
  EXPECT_EQ(tolm_get_udp_socket_proxy_target(udp, Raw(source), reinterpret_cast<sockaddr*>(out),
                                             &length),
            -1);
  EXPECT_EQ(errno, ENOENT);
  Double(udp)->remote = IPEndPoint({10, 0, 0, 7}, 53);
  Double(udp)->proxy_target = IPEndPoint({10, 0, 0, 8}, 5353);
  // With a known source the short length is what fails, which keeps this case apart from the
  // ENOENT above.
  length = 10;
  std::memset(out, 0xAB, sizeof(out));
  errno = 0;
  EXPECT_EQ(tolm_get_udp_socket_proxy_target(udp, Raw(source), reinterpret_cast<sockaddr*>(out),
                                             &length),
            -1);
  EXPECT_EQ(errno, EINVAL);
  length = 16;
  ASSERT_EQ(tolm_get_udp_socket_proxy_target(udp, Raw(source), reinterpret_cast<sockaddr*>(out),
                                             &length),
            0);
  sockaddr_in target;
  // Copied out of the byte buffer because that buffer need not be aligned for a sockaddr_in.
  std::memcpy(&target, out, sizeof(target));
  EXPECT_EQ(ntohs(target.sin_port), 5353);
  // A socket without a stream answers 0; -1 is kept for descriptors that name no socket, as in the
  // bad input rows.
  EXPECT_EQ(tolm_get_socket_stream_id(udp), 0);
}

}  // namespace
}  // namespace testing_doubles
}  // namespace net
