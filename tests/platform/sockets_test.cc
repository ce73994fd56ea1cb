/*
 * Runs the Winsock-style calls and platform::WakeupEvent against real UDP sockets on loopback.
 * UdpSocket binds and reads back its own port, which lets one object send to another. The wake-up
 * tests put the event's descriptor into WSAPoll. Where a second thread waits there without limit,
 * the event must be signalled before that thread is joined, or the test would hang. Results the
 * thread leaves in plain variables are read only after the join.
 */
#include "platform/sockets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>

#include <cstring>
#include <string>
#include <thread>

#include "platform/wakeup_event.h"

namespace {

// A UDP socket bound to 127.0.0.1 on a free port.
class UdpSocket {
 public:
  // A constructor cannot use the ASSERT macros, so a failed bind is recorded with ADD_FAILURE and
  // address_ stays zeroed.
  UdpSocket() : s_(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s_ == INVALID_SOCKET ||
        ::bind(s_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ADD_FAILURE() << "bind: " << std::strerror(WSAGetLastError());
      return;
    }
    // The bind asked for port 0, so the port picked by the kernel must be read back before a peer
    // can send here.
    socklen_t len = sizeof(address_);
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&address_), &len);
  }
  ~UdpSocket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  SOCKET get() const { return s_; }
  const sockaddr_in& address() const { return address_; }

  // ASSERT_EQ needs a void function, and a failure leaves only SendTo: the calling test goes on.
  void SendTo(const UdpSocket& peer, const std::string& data) const {
    ASSERT_EQ(::sendto(s_, data.data(), data.size(), 0,
                       reinterpret_cast<const sockaddr*>(&peer.address()),
                       sizeof(sockaddr_in)),
              static_cast<ssize_t>(data.size()));
  }

 private:
  SOCKET s_;
  sockaddr_in address_{};
};

TEST(SocketsTest, StartUpIsANoOpReportingVersion22) {
  WSADATA data{};
  EXPECT_EQ(WSAStartup(kWinsockVersion22, &data), 0);
  EXPECT_EQ(data.wVersion, kWinsockVersion22);
  // A second start without a cleanup in between must succeed as well.
  EXPECT_EQ(WSAStartup(kWinsockVersion22, &data), 0);
  EXPECT_EQ(WSACleanup(), 0);
}

TEST(SocketsTest, UdpPairOnLoopbackExchangesDatagrams) {
  UdpSocket a;
  UdpSocket b;
  a.SendTo(b, "ping");
  b.SendTo(a, "pong!");

  char buf[64];
  sockaddr_in from{};
  socklen_t from_len = sizeof(from);
  ssize_t n = ::recvfrom(b.get(), buf, sizeof(buf), 0,
                         reinterpret_cast<sockaddr*>(&from), &from_len);
  // Fatal on a mismatch, since an n of -1 would turn into a huge length in the std::string below.
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(buf, n), "ping");
  // Both ports are in network byte order, so they compare without ntohs.
  EXPECT_EQ(from.sin_port, a.address().sin_port);
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  n = ::recv(a.get(), buf, sizeof(buf), 0);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::string(buf, n), "pong!");
}

TEST(SocketsTest, NonBlockingModeTogglesAndEmptyReceiveWouldBlock) {
  UdpSocket s;
  unsigned long on = 1;
  ASSERT_EQ(ioctlsocket(s.get(), FIONBIO, &on), 0);
  EXPECT_NE(::fcntl(s.get(), F_GETFL) & O_NONBLOCK, 0);

  char buf[16];
  EXPECT_EQ(::recv(s.get(), buf, sizeof(buf), 0), -1);
  // Saved at once, before another call can change errno.
  const int error = WSAGetLastError();
  EXPECT_TRUE(error == EAGAIN || error == EWOULDBLOCK) << error;
  EXPECT_TRUE(platform::IsWouldBlock(error));
  EXPECT_FALSE(platform::IsWouldBlock(ECONNRESET));

  unsigned long off = 0;
  ASSERT_EQ(ioctlsocket(s.get(), FIONBIO, &off), 0);
  EXPECT_EQ(::fcntl(s.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(SocketsTest, FailuresReportSocketErrorAndErrno) {
  UdpSocket s;
  unsigned long arg = 1;
  // Each row has one bad input: an unsupported command, a null argument or an invalid descriptor.
  struct Case {
    SOCKET socket;
    long cmd;
    unsigned long* argp;
    int error;
  } cases[] = {
      {s.get(), static_cast<long>(FIONREAD), &arg, EINVAL},
      {s.get(), static_cast<long>(FIONBIO), nullptr, EFAULT},
      {-1, static_cast<long>(FIONBIO), &arg, EBADF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ioctlsocket(c.socket, c.cmd, c.argp), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), c.error);
  }
  SOCKET extra = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(extra, INVALID_SOCKET);
  EXPECT_EQ(closesocket(extra), 0);
  // The descriptor number is already released, and nothing here opens another in between, so the
  // second close must fail.
  EXPECT_EQ(closesocket(extra), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), EBADF);
}

TEST(SocketsTest, PollReportsReadabilityAfterASend) {
  UdpSocket sender;
  UdpSocket receiver;
  WSAPOLLFD fd{receiver.get(), POLLIN, 0};
  // A timeout of 0 only looks: no datagram has been sent yet, so no entry is ready.
  EXPECT_EQ(WSAPoll(&fd, 1, 0), 0);
  EXPECT_EQ(fd.revents, 0);

  sender.SendTo(receiver, "x");
  fd.revents = 0;
  // The 10 s are an upper limit; the poll returns as soon as the datagram arrives.
  ASSERT_EQ(WSAPoll(&fd, 1, 10000), 1);
  EXPECT_NE(fd.revents & POLLIN, 0);

  // An idle UDP socket is writable at once.
  WSAPOLLFD out{sender.get(), POLLOUT, 0};
  ASSERT_EQ(WSAPoll(&out, 1, 0), 1);
  EXPECT_NE(out.revents & POLLOUT, 0);
}

TEST(WakeupEventTest, SignalWakesABlockedPoll) {
  platform::WakeupEvent wakeup;
  ASSERT_TRUE(wakeup.valid());
  UdpSocket idle;
  int result = 0;
  short wakeup_revents = 0;
  short socket_revents = 0;
  std::thread poller([&] {
    WSAPOLLFD fds[2] = {{idle.get(), POLLIN, 0}, {wakeup.fd(), POLLIN, 0}};
    // Without limit: only the wake-up can end this wait.
    result = WSAPoll(fds, 2, -1);
    socket_revents = fds[0].revents;
    wakeup_revents = fds[1].revents;
  });
  // May run before or after the thread enters the poll: the event stays signalled until Reset, so
  // neither order loses it.
  ASSERT_TRUE(wakeup.Signal());
  poller.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(socket_revents, 0);
  EXPECT_NE(wakeup_revents & POLLIN, 0);
}

TEST(WakeupEventTest, SignalsPileUpIntoOneUntilReset) {
  platform::WakeupEvent wakeup;
  ASSERT_TRUE(wakeup.valid());
  // Reset tells whether a signal was pending; a new event has none.
  EXPECT_FALSE(wakeup.Reset());
  ASSERT_TRUE(wakeup.Signal());
  ASSERT_TRUE(wakeup.Signal());
  EXPECT_TRUE(wakeup.Reset());
  EXPECT_FALSE(wakeup.Reset());
  WSAPOLLFD fd{wakeup.fd(), POLLIN, 0};
  EXPECT_EQ(WSAPoll(&fd, 1, 0), 0);
}

// Atomic because the handler adds on the poller thread while the test thread reads.
std::atomic<int> signals_handled{0};
void CountSignal(int) { signals_handled.fetch_add(1); }

// The system call a thread is blocked in, from /proc (-1 when unknown).
long CurrentSyscall(pid_t tid) {
  // The first field is the call number; a running thread shows a word there instead, so callers
  // have to ask repeatedly.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;
  return number;
}

// A signal that interrupts the wait does not end it: only the wake-up does.
TEST(WakeupEventTest, PollWaitSurvivesAnInterruptingSignal) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = &CountSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  signals_handled = 0;

  platform::WakeupEvent wakeup;
  ASSERT_TRUE(wakeup.valid());
  std::atomic<pid_t> poller_tid{0};
  int result = 0;
  std::thread poller([&] {
    // The kernel's thread id, not the pthread_t, names the directory under /proc/self/task.
    poller_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    WSAPOLLFD fd{wakeup.fd(), POLLIN, 0};
    result = WSAPoll(&fd, 1, -1);
  });
  // Whatever fails below, the poller is woken and joined before leaving.
  struct Finish {
    platform::WakeupEvent& wakeup;
    std::thread& poller;
    // Signals first, because a join before it would wait forever on the unlimited poll. After a
    // normal end the thread is already joined and joinable() is false.
    ~Finish() {
      wakeup.Signal();
      if (poller.joinable()) poller.join();
    }
  } finish{wakeup, poller};
  // Wait until the thread sits inside poll, so that the signal interrupts it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto in_poll = [&] {
    const pid_t tid = poller_tid.load();
    if (tid == 0) return false;
    const long n = CurrentSyscall(tid);
    // The C library may enter the kernel through either call.
    return n == SYS_poll || n == SYS_ppoll;
  };
  while (!in_poll() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(in_poll());
  // Aimed at the poller alone; a signal to the whole process could be handled by another thread.
  ASSERT_EQ(pthread_kill(poller.native_handle(), SIGUSR1), 0);
  while (signals_handled.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(signals_handled.load(), 1);

  ASSERT_TRUE(wakeup.Signal());
  poller.join();
  // A plain poll fails with EINTR once a handler has run, so -1 here would mean that the signal
  // ended the wait.
  EXPECT_EQ(result, 1);
  sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
