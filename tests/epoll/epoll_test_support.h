// Shared helpers of the epoll tests: log capture with waits, loopback peer
// sockets, running a task on a loop and waiting for it.
#ifndef TESTS_EPOLL_EPOLL_TEST_SUPPORT_H_
#define TESTS_EPOLL_EPOLL_TEST_SUPPORT_H_

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/message_loop.h"
#include "quic/core/ip_endpoint.h"

namespace epoll_test {

constexpr int kDeadlineMs = 5000;

// Captures every log line from Install() on; lines still reach debug.log.
class LogCapture {
 public:
  static LogCapture& Get();
  void Install();
  size_t Count(const std::string& needle);
  // Waits until |count| lines contain |needle|; false at the deadline.
  bool WaitFor(const std::string& needle, size_t count = 1, int deadline_ms = kDeadlineMs);
  std::vector<std::string> Lines(const std::string& needle);
  void Clear();
  void Add(const std::string& line);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Sizes the pool once per process (each test case runs in its own process).
void SizePool(int32_t ul, int32_t dl, int32_t total);

// The open sockets and anonymous-inode descriptors (eventfd wake-ups), as
// /proc/self/fd names them (socket:[inode]), sorted: what the loops create.
// Files and pipes are left out: starting threads and the sanitizer runtime
// open them for a moment (thread names, stack maps, its memory probes), which
// would make a snapshot differ without any leak.
std::vector<std::string> OpenSocketsAndEvents();

// Runs |task| on |loop| and waits for it.
void RunOn(base::MessageLoop* loop, std::function<void()> task);

net::IPEndPoint Loopback(uint16_t port, uint8_t last = 1);

// A plain UDP socket on loopback, for the test's side of the traffic.
class UdpPeer {
 public:
  explicit UdpPeer(uint8_t last = 1, uint16_t port = 0);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  net::IPEndPoint address() const;
  bool SendTo(const net::IPEndPoint& to, const std::string& bytes);
  // One datagram, waiting up to the deadline; empty on time-out. |from|, when
  // given, gets the sender.
  std::string Receive(int deadline_ms = kDeadlineMs, net::IPEndPoint* from = nullptr);

 private:
  int fd_;
  uint16_t port_ = 0;
  uint8_t last_;
};

// sendto through the socket-call seam, refusing on demand: the next |count|
// sends fail with |error|, and while |every| is above 0 so does each send
// whose running number (from 0) is a multiple of it. Install puts it into the
// table; the settings apply to every socket of the process.
void InstallRefusingSendto();
void RefuseNextSends(int count, int error = EAGAIN);
void RefuseEverySend(int every, int error = EAGAIN);
// Sends refused so far.
int RefusedSendCount();

// A datagram whose connection id (bytes 1 to 8, little-endian) is |id|.
std::string Datagram(uint64_t id, size_t length, uint8_t flags = 0x0C, char fill = 'x');

// A counting event: Notify adds one, WaitFor waits for a total.
class Counter {
 public:
  void Notify(int n = 1);
  bool WaitFor(int total, int deadline_ms = kDeadlineMs);
  int value();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int value_ = 0;
};

}  // namespace epoll_test

#endif  // TESTS_EPOLL_EPOLL_TEST_SUPPORT_H_
