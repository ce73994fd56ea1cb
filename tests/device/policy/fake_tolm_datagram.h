// A fake of the Tolm datagram and epoll calls, in memory: bound sockets
// with datagram queues that remember each sender's host id and port, peek
// and don't-wait receives, and epoll sets that report one edge-triggered
// readable event per datagram queued on a registered socket.
#ifndef TESTS_DEVICE_POLICY_FAKE_TOLM_DATAGRAM_H_
#define TESTS_DEVICE_POLICY_FAKE_TOLM_DATAGRAM_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/util/tolm_socket_calls.h"

namespace oxa_test {

struct FakeEndpoint {
  uint32_t host_id = 0;
  uint16_t port = 0;
  bool operator==(const FakeEndpoint&) const = default;
};

struct FakeDatagram {
  FakeEndpoint from;
  FakeEndpoint to;
  std::vector<uint8_t> bytes;
};

class FakeTolmDatagram {
 public:
  // Installs the calls; the destructor restores the failing table.
  FakeTolmDatagram();
  ~FakeTolmDatagram();

  // Failure switches: the call returns -1 with errno EACCES (socket, bind,
  // epoll add) or EINTR (every wait).
  void set_fail_socket(bool fail) { Set(&fail_socket_, fail); }
  void set_fail_bind(bool fail) { Set(&fail_bind_, fail); }
  void set_fail_epoll_add(bool fail) { Set(&fail_epoll_add_, fail); }
  void set_fail_wait(bool fail) { Set(&fail_wait_, fail); }

  // Queues the datagrams, in order and at once, on the socket bound to
  // |to|; false when none is bound there.
  bool Deliver(const FakeEndpoint& from, const FakeEndpoint& to,
               const std::vector<std::vector<uint8_t>>& datagrams);
  // The same with a sender per datagram.
  bool Deliver(const FakeEndpoint& to,
               const std::vector<std::pair<FakeEndpoint, std::vector<uint8_t>>>& datagrams);
  // Queues a raw event record for |fd| on the epoll set |epfd|, whether
  // |fd| is in it or not.
  void InjectEvent(int epfd, int fd, uint32_t events);
  // A socket of the fake with a datagram queue, bound to |at| (for tests
  // that drive the poller without a synchroniser).
  int OpenBound(const FakeEndpoint& at);

  // Waits until at least |count| datagrams were sent; returns them all.
  std::vector<FakeDatagram> WaitSent(size_t count, std::chrono::milliseconds deadline);
  std::vector<FakeDatagram> sent();
  // Waits until at least |count| datagrams were sent to |to|; returns
  // those sent to |to|.
  std::vector<FakeDatagram> WaitSentTo(const FakeEndpoint& to, size_t count,
                                       std::chrono::milliseconds deadline);
  // Waits until the socket bound to |at| has no datagram queued (or none
  // is bound there).
  bool WaitQueueEmpty(const FakeEndpoint& at, std::chrono::milliseconds deadline);
  // Waits until no datagram socket is open (epoll sets do not count).
  bool WaitNoOpenSockets(std::chrono::milliseconds deadline);
  // Waits until |count| epoll waits started; returns their start times.
  std::vector<std::chrono::steady_clock::time_point> WaitWaits(
      size_t count, std::chrono::milliseconds deadline);
  // Waits until an epoll delete of |fd| was made.
  bool WaitEpollDel(int fd, std::chrono::milliseconds deadline);
  // Waits until |fd| was closed.
  bool WaitClosed(int fd, std::chrono::milliseconds deadline);

  int open_sockets();
  std::vector<FakeEndpoint> binds();

 private:
  struct Queued {
    FakeEndpoint from;
    std::vector<uint8_t> bytes;
  };
  struct Sock {
    bool epoll = false;
    bool bound = false;
    FakeEndpoint local;
    std::deque<Queued> queue;
    std::map<int, uint32_t> interest;  // epoll sets: fd to mask
    std::deque<oxa::TolmEpollEvent> ready;
  };

  void Set(bool* flag, bool value);
  void NotifyReadable(int fd);

  static int Socket(int domain, int type, int protocol);
  static int Bind(int fd, const struct sockaddr* addr, int length);
  static int RecvFrom(int fd, void* buffer, int length, int flags, struct sockaddr* from,
                      int* from_length);
  static int SendTo(int fd, const void* data, int length, int flags, const struct sockaddr* to,
                    int to_length);
  static int Close(int fd);
  static int EpollCreate(int size);
  static int EpollCtl(int epfd, int operation, int fd, oxa::TolmEpollEvent* event);
  static int EpollPrepareWait(int epfd);
  static int EpollWait(int epfd, oxa::TolmEpollEvent* events, int max_events, int timeout_ms);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, Sock> socks_;
  int next_fd_ = 10;
  std::vector<FakeDatagram> sent_;
  std::vector<FakeEndpoint> binds_;
  std::vector<std::chrono::steady_clock::time_point> waits_;
  std::vector<int> epoll_dels_;
  bool fail_socket_ = false;
  bool fail_bind_ = false;
  bool fail_epoll_add_ = false;
  bool fail_wait_ = false;
};

std::vector<uint8_t> PolicyDatagram(uint32_t total, uint32_t host_id, int32_t set_id,
                                    int64_t version, const std::string& content);

}  // namespace oxa_test

#endif  // TESTS_DEVICE_POLICY_FAKE_TOLM_DATAGRAM_H_
