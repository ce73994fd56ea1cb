// Loop pool: thread sizing and naming, descriptor-to-thread mapping, pool
// sockets on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "engine/registered_parameters.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll/epoll_module.h"
#include "epoll/socket_calls.h"
#include "epoll_test_support.h"

namespace net {
namespace {

using epoll_test::LogCapture;
using epoll_test::RunOn;
using epoll_test::SizePool;

// The pool is a single process-wide instance, so each test sizes it anew before relying on thread
// names or descriptor numbers.
EpollLoopThreadPool* Pool() { return EpollLoopThreadPool::GetInstance(); }

// A missing loop becomes readable text, so a wrong mapping shows up as a failed comparison and not
// as a crash.
std::string LoopName(base::MessageLoop* loop) { return loop ? loop->thread_name() : "(null)"; }

struct ThreadFacts {
  std::string os_name;
  size_t stack_size = 0;
};

// The pthread calls describe the thread that makes them, so they have to run on the loop itself.
// The facts are filled by reference, which means RunOn must not return before the task is done.
ThreadFacts ReadInThread(base::MessageLoop* loop) {
  ThreadFacts facts;
  RunOn(loop, [&facts] {
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    facts.os_name = name;
    pthread_attr_t attr;
    // Reads the attributes of the running thread, not the defaults; the object filled here must be
    // destroyed afterwards.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &facts.stack_size);
    pthread_attr_destroy(&attr);
  });
  return facts;
}

TEST(EpollLoopThreadPoolTest, ClientSizingMapsDescriptorsToThreads) {
  LogCapture::Get().Install();
  SizePool(0, 0, 2);
  struct Case {
    int32_t fd;
    const char* thread;
  } cases[] = {{0, "thread_service_"}, {3, "protocol_1"},          {5, "protocol_1"},
               {100001, "protocol_1"}, {4, "protocol_0"},          {0x20000005, "protocol_1"},
               {-1, "thread_service_"}};
  // With two general threads the index is the descriptor modulo 2: 3, 5 and 100001 go to thread 1,
  // and 4 goes to thread 0. Zero and negative descriptors fall to the service thread.
  for (const Case& c : cases) {
    EXPECT_EQ(c.thread, LoopName(oxa::GetEpollMessageLoop(c.fd))) << "fd " << c.fd;
  }
  // A flagged descriptor without its group is served by the general group,
  // with one error line however often it comes.
  EXPECT_EQ(1u, LogCapture::Get().Count("served by the general threads"));
  // A different flagged descriptor is used, so the single error line is not counted per
  // descriptor.
  oxa::GetEpollMessageLoop(0x20000007);
  EXPECT_EQ(1u, LogCapture::Get().Count("served by the general threads"));

  base::MessageLoop* p1 = Pool()->getMessageLoop(3);
  EXPECT_EQ(1, Pool()->GetLoopIndex(p1));
  EXPECT_EQ(1, oxa::GetEpollLoopIndexByMessageLoop(p1));
  // The service loop is outside the indexed threads, so it has no index and is absent from
  // getMessageLoops.
  EXPECT_EQ(-1, Pool()->GetLoopIndex(Pool()->default_loop()));
  std::vector<base::MessageLoop*> loops = Pool()->getMessageLoops();
  ASSERT_EQ(2u, loops.size());
  for (base::MessageLoop* loop : loops) EXPECT_NE(Pool()->default_loop(), loop);
  // The mask covers the bits of the thread count itself, not of the highest index: 2 is binary 10
  // and gives 3, and the 4 threads of the next test give 7.
  EXPECT_EQ(3, Pool()->thread_num_bit_mask());

#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer enlarges every thread stack.
  EXPECT_GE(ReadInThread(loops[0]).stack_size, 0x40000u);
#else
  // Protocol threads get 256 KiB of stack, the service thread half of that.
  EXPECT_EQ(0x40000u, ReadInThread(loops[0]).stack_size);
#endif
  EXPECT_EQ("protocol_1", ReadInThread(loops[1]).os_name);
  ThreadFacts service = ReadInThread(Pool()->default_loop());
  EXPECT_EQ("thread_service_", service.os_name);
#if defined(__SANITIZE_THREAD__)
  EXPECT_GE(service.stack_size, 0x20000u);
#else
  EXPECT_EQ(0x20000u, service.stack_size);
#endif
  // Linux keeps 15 characters of a thread name, so the system shows a shortened form while the
  // loop still returns the full one.
  EXPECT_EQ("epoll_receive_t", ReadInThread(Pool()->receive_loop()).os_name);
  EXPECT_EQ("epoll_receive_thead", Pool()->receive_loop()->thread_name());
}

TEST(EpollLoopThreadPoolTest, SplitSizingOrderAndGroups) {
  // The total of 4 includes the one ul and the one dl thread, which leaves two general threads
  // placed after them.
  SizePool(1, 1, 4);
  const char* expected[] = {"ul_protocol_0", "dl_protocol_0", "protocol_0", "protocol_1"};
  ASSERT_EQ(4u, Pool()->threads().size());
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(expected[i], Pool()->threads()[i]->thread_name());
    EXPECT_EQ(expected[i], ReadInThread(Pool()->getMessageLoops()[i]).os_name);
  }
  // A flag bit selects the group and so the first index. General descriptors are spread over the
  // remaining two, offset by 2: 7 gives 2 + 1 = 3, and 100000 gives 2 + 0 = 2.
  EXPECT_EQ(0, Pool()->GetThreadIndex(0x40000005));
  EXPECT_EQ(1, Pool()->GetThreadIndex(0x20000005));
  EXPECT_EQ(3, Pool()->GetThreadIndex(7));
  EXPECT_EQ(2, Pool()->GetThreadIndex(100000));
  EXPECT_EQ(7, Pool()->thread_num_bit_mask());
}

// Sizing happens inside the death statement, so the pool without threads exists only in the child
// process.
TEST(EpollLoopThreadPoolDeathTest, NoThreadsIsAnInvariantFailure) {
  EXPECT_DEATH(
      {
        SizePool(0, 0, 0);
        Pool()->getMessageLoop(3);
      },
      "Check failed: index < thread_num_max. ");
}

// Imitates a process that has run out of file descriptors.
int FailingSocket(int, int, int) {
  errno = EMFILE;
  return -1;
}

TEST(EpollLoopThreadPoolTest, PoolDescriptorsCountUpAndSkipFailures) {
  LogCapture::Get().Install();
  SizePool(0, 0, 2);
  EXPECT_EQ(3, Pool()->create_fd());
  EXPECT_EQ(4, Pool()->create_fd());
  // Replaces the socket call for the whole process, so it has to be reset before the next
  // create_fd can succeed.
  GetEpollSocketCalls().socket = &FailingSocket;
  EXPECT_EQ(-1, Pool()->create_fd());
  ResetEpollSocketCalls();
  EXPECT_EQ(1u, LogCapture::Get().Count("CreateSocket() failed: "));
  // The failed attempt used up no number: the next descriptor after 4 is 5.
  EXPECT_EQ(5, Pool()->create_fd());
  // Never bound: the loop has no record and answers -1, yet the pool closes
  // the real socket rather than leak it.
  int sock = Pool()->FindRealSystemSocket(3);
  EXPECT_EQ(-1, Pool()->close_fd(3));
  EXPECT_EQ(-1, Pool()->FindRealSystemSocket(3));
  // Asks the kernel whether the socket is closed. No new socket may be opened before this check,
  // since the kernel could hand out the same number again.
  EXPECT_EQ(-1, fcntl(sock, F_GETFD));
  // The closed 3 is not given out again; numbering goes on upwards.
  EXPECT_EQ(6, Pool()->create_fd());
}

// Returns the port in host byte order; 0 means that the socket has not been bound.
uint16_t BoundPort(int sock) {
  sockaddr_in addr;
  socklen_t len = sizeof(addr);
  getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

TEST(EpollLoopThreadPoolTest, BindOnLoopback) {
  LogCapture::Get().Install();
  SizePool(0, 0, 2);
  // Kernel port: reported, and a peer's datagram arrives on it.
  int32_t fd = Pool()->create_fd();
  uint16_t port = 1;
  ASSERT_EQ(0, Pool()->bind_and_Listen(fd, epoll_test::Loopback(0), &port, nullptr));
  int sock = Pool()->GetRealSystemSocket(fd);
  EXPECT_NE(0, port);
  EXPECT_EQ(BoundPort(sock), port);
  epoll_test::UdpPeer peer;
  ASSERT_TRUE(peer.SendTo(epoll_test::Loopback(port), "hello pool"));
  pollfd p{sock, POLLIN, 0};
  // Waiting with a deadline keeps recv from blocking forever if the datagram never arrives.
  ASSERT_EQ(1, poll(&p, 1, epoll_test::kDeadlineMs));
  char buffer[64];
  EXPECT_EQ(10, recv(sock, buffer, sizeof(buffer), 0));

  // A fixed free port is reported unchanged.
  uint16_t fixed;
  {
    // The probe lives only in this scope: while it held the port, the bind below would fail like
    // the one against the holder.
    epoll_test::UdpPeer probe;
    fixed = probe.port();
  }
  int32_t fd2 = Pool()->create_fd();
  uint16_t out = 0;
  ASSERT_EQ(0, Pool()->bind_and_Listen(fd2, epoll_test::Loopback(fixed), &out, nullptr));
  EXPECT_EQ(fixed, out);

  // A port in use: -1, the pair is gone at once, and the endpoint's later
  // close is answered -1 without ending the process.
  epoll_test::UdpPeer holder;
  int32_t fd3 = Pool()->create_fd();
  EXPECT_EQ(-1, Pool()->bind_and_Listen(fd3, epoll_test::Loopback(holder.port()), &out, nullptr));
  EXPECT_EQ(1u, LogCapture::Get().Count("Bind failed: port is "));
  EXPECT_EQ(-1, Pool()->FindRealSystemSocket(fd3));
  EXPECT_EQ(-1, Pool()->close_fd(fd3));

  // net_closed: refused, the socket stays unbound.
  oxa::param::system_net_closed().set_value(1);
  int32_t fd4 = Pool()->create_fd();
  // The closed setting does not stop create_fd, only the bind.
  EXPECT_EQ(-1, Pool()->bind_and_Listen(fd4, epoll_test::Loopback(0), &out, nullptr));
  EXPECT_EQ(0, BoundPort(Pool()->GetRealSystemSocket(fd4)));
  // The parameter outlives the test, so it is set back or later binds would be refused too.
  oxa::param::system_net_closed().set_value(0);

  // A bound descriptor closes with 0, in contrast to the -1 for one that was never bound or whose
  // bind failed.
  EXPECT_EQ(0, Pool()->close_fd(fd));
  EXPECT_EQ(-1, Pool()->FindRealSystemSocket(fd));
}

}  // namespace
}  // namespace net
