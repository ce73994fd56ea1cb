// A fake of the Tolm stream socket calls over local socket pairs: each
// connect hands the other end to a scripted peer running on its own thread.
// Time-out options become the real socket's SO_SNDTIMEO/SO_RCVTIMEO.
#ifndef TESTS_DEVICE_PROVISION_FAKE_TOLM_STREAM_H_
#define TESTS_DEVICE_PROVISION_FAKE_TOLM_STREAM_H_

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace oxa_test {

struct TolmConnectRecord {
  uint32_t local_host_id = 0;
  uint32_t peer_host_id = 0;
  uint16_t peer_port = 0;
  int32_t snd_timeout_sec = -1;
  int32_t rcv_timeout_sec = -1;
};

class FakeTolmStream {
 public:
  // Runs on a thread of its own with the peer's end, which it must close.
  using Peer = std::function<void(int fd)>;

  // Installs the calls; the destructor joins the peers and restores the
  // failing table.
  explicit FakeTolmStream(Peer peer);
  ~FakeTolmStream();

  std::vector<TolmConnectRecord> connects();
  // Sockets opened and not yet closed.
  int open_sockets();
  // Joins every peer started so far.
  void JoinPeers();

 private:
  static int Socket(int domain, int type, int protocol);
  static int SetSockOpt(int fd, int level, int option, const void* value, int length);
  static int Bind(int fd, const struct sockaddr* addr, int length);
  static int Connect(int fd, const struct sockaddr* addr, int length);
  static int Read(int fd, void* buffer, int length);
  static int Write(int fd, const void* data, int length);
  static int Close(int fd);

  struct Socket_ {
    int fd = -1;
    int peer_fd = -1;
    TolmConnectRecord record;
  };

  Peer peer_;
  std::mutex mutex_;
  std::vector<Socket_> sockets_;
  std::vector<TolmConnectRecord> connects_;
  std::vector<std::thread> peers_;
  int open_ = 0;
};

}  // namespace oxa_test

#endif  // TESTS_DEVICE_PROVISION_FAKE_TOLM_STREAM_H_
