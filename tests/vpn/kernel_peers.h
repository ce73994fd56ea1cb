// Kernel-socket servers on 127.0.0.1 for the tunnel tests: a TCP echo, a TCP
// server that sends a fixed number of bytes and closes, a TCP server that
// accepts and never reads, and a UDP echo. Each stops and joins its threads
// in its destructor.
#ifndef TESTS_VPN_KERNEL_PEERS_H_
#define TESTS_VPN_KERNEL_PEERS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace net {
namespace testing_fake {

class KernelTcpServer {
 public:
  enum Mode { kEcho, kSendThenClose, kNeverRead, kDiscard };
  explicit KernelTcpServer(Mode mode, size_t send_bytes = 0);
  ~KernelTcpServer();
  uint16_t port() const { return port_; }
  size_t accepted() const { return accepted_.load(); }
  // Bytes a discarding server has read.
  size_t received() const { return received_.load(); }
  // The byte the sender writes at |offset| (a seeded pattern).
  static char PatternByte(size_t offset) { return static_cast<char>((offset * 131 + 7) & 0xFF); }

 private:
  void AcceptLoop();
  void Serve(int fd);

  const Mode mode_;
  const size_t send_bytes_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> received_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::thread> servers_;
  std::vector<int> fds_;
};

class KernelUdpEcho {
 public:
  KernelUdpEcho();
  ~KernelUdpEcho();
  uint16_t port() const { return port_; }
  size_t datagrams() const { return datagrams_.load(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> datagrams_{0};
  std::thread thread_;
};

}  // namespace testing_fake
}  // namespace net

#endif  // TESTS_VPN_KERNEL_PEERS_H_
