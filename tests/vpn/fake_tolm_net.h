// A double of the Tolm socket-call table over the kernel's own sockets on
// loopback: a proxy-domain socket is a kernel socket that connects straight
// to the target it names, and the Tolm epoll is a kernel epoll that, like
// the real one, reports no hang-up bits (a peer's close shows as readable
// and writable). Every socket's calls are recorded, and the open descriptors
// are counted, so tests see what the code asked of the socket layer.
//
// A device-info double comes with it: the device's host id, its
// application servers and whether it is Running.
#ifndef TESTS_VPN_FAKE_TOLM_NET_H_
#define TESTS_VPN_FAKE_TOLM_NET_H_

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/util/tolm_socket_calls.h"
#include "vpn/connection/vpn_device_info.h"

namespace net {
namespace testing_fake {

struct SocketRecord {
  int domain = 0;
  int type = 0;
  uint32_t bound_host = 0;  // host order
  uint16_t bound_port = 0xFFFF;
  uint32_t proxy_host = 0;
  uint16_t proxy_port = 0;
  sockaddr_in target{};
  bool connected = false;
  bool non_blocking = false;
  bool closed = false;
};

class FakeTolmNet {
 public:
  // Installs itself as the process's socket-call table; the destructor
  // restores the failing table.
  FakeTolmNet();
  ~FakeTolmNet();
  static FakeTolmNet* Get();

  // Descriptors made by tolm_socket and not closed yet.
  size_t open_sockets() const;
  SocketRecord record(int fd) const;
  std::vector<int> sockets_made() const;
  // Every epoll_ctl call: (operation, fd, Tolm mask).
  struct CtlCall {
    int operation;
    int fd;
    uint32_t mask;
  };
  std::vector<CtlCall> ctl_calls() const;
  void clear_ctl_calls();
  int64_t wait_calls() const { return wait_calls_.load(); }

  // Failures to inject.
  void fail_epoll_create(bool fail) { fail_epoll_create_ = fail; }
  // The next waits fail with |error| (0: waits work again).
  void fail_waits_with(int error) { wait_error_ = error; }
  void fail_bind(bool fail) { fail_bind_ = fail; }
  // Sends on a datagram socket return EAGAIN while set.
  void datagram_send_eagain(bool on) { dgram_eagain_ = on; }
  // While held, a wait that has events keeps them until released.
  void hold_events(bool hold);
  // The next wait reports exactly this event (and wakes to do so).
  void inject_event(int fd, uint32_t mask);
  // The next event reported for |fd| also carries EPOLLERR.
  void force_error(int fd);
  // Stream sends take at most this many bytes per call (0: no limit).
  void limit_stream_send(int bytes) { stream_send_limit_ = bytes; }

  // The table's functions.
  int Socket(int domain, int type, int protocol);
  int Bind(int fd, const sockaddr* addr, int length);
  int Connect(int fd, const sockaddr* addr, int length);
  int Send(int fd, const void* data, int length, int flags);
  int Recv(int fd, void* buffer, int length, int flags);
  int RecvFrom(int fd, void* buffer, int length, int flags, sockaddr* from, int* from_length);
  int SendTo(int fd, const void* data, int length, int flags, const sockaddr* to, int to_length);
  int Close(int fd);
  int Fcntl(int fd, int command, int argument);
  int SetProxy(int fd, const sockaddr* addr, int length);
  int EpollCreate(int size);
  int EpollCtl(int epfd, int operation, int fd, oxa::TolmEpollEvent* event);
  int EpollWait(int epfd, oxa::TolmEpollEvent* events, int max, int timeout_ms);
  int EpollClose(int epfd);
  int EpollCancelWait(int epfd);
  void RegisterEvtCallback(int fd, oxa::TolmSocketEvtCallback callback);
  void CancelEvtCallback(int fd);
  // Runs |fd|'s event callback as the socket layer would.
  bool FireEvtCallback(int fd, int event, int flag);

  // Datagrams sent to |host_id|:|port| go to 127.0.0.1:|loopback_port|, and
  // what comes from there is reported as from |host_id|:|port|.
  void map_destination(uint32_t host_id, uint16_t port, uint16_t loopback_port);

  // The server side (the application server's services): while set, a
  // socket bound through the table is also bound in the kernel to
  // 127.0.0.1 on a port of its own (loopback_port), listen and accept work,
  // and loopback peers that are not mapped show as |peer_host_id| with
  // their kernel port (sends to that host go back to the port). A datagram
  // read with tolm_recvfrom_with_proxy carries its target in its first
  // kProxyTargetPrefix bytes: address and port, network order.
  static constexpr int kProxyTargetPrefix = 6;
  void serve_on_loopback(uint32_t peer_host_id) { serve_peer_host_id_ = peer_host_id; }
  uint16_t loopback_port(int fd) const;
  int Listen(int fd, int backlog);
  int Accept(int fd, sockaddr* addr, int* length);
  int RecvFromWithProxy(int fd, void* buffer, int length, int flags, sockaddr* from,
                        int* from_length, sockaddr* target, int* target_length);
  // The send and receive time-outs.
  int SetSockOpt(int fd, int level, int option, const void* value, int length);

  // The device seen through the table's bind check.
  uint32_t device_host_id() const { return device_host_id_; }
  void set_device_host_id(uint32_t id) { device_host_id_ = id; }

 private:
  struct EpollRecord {
    int kernel_fd;
    int cancel_fd;
    std::map<int, uint32_t> masks;  // Tolm masks, 0 kept registered
  };
  bool IsSocket(int fd) const;
  void Rearm(EpollRecord* record, int fd, uint32_t old_mask, uint32_t new_mask);

  mutable std::mutex lock_;
  std::map<int, SocketRecord> sockets_;
  std::vector<int> made_;
  std::map<int, EpollRecord> epolls_;
  std::vector<CtlCall> ctl_calls_;
  std::map<int, oxa::TolmSocketEvtCallback> callbacks_;
  std::atomic<int64_t> wait_calls_{0};
  std::condition_variable hold_cv_;
  bool hold_ = false;           // guarded by lock_
  std::set<int> forced_error_;  // guarded by lock_
  std::vector<std::pair<int, uint32_t>> injected_;  // guarded by lock_
  // (host id, port) <-> loopback port, guarded by lock_.
  std::map<std::pair<uint32_t, uint16_t>, uint16_t> mapped_;
  std::atomic<bool> fail_epoll_create_{false};
  std::atomic<int> wait_error_{0};
  std::atomic<bool> fail_bind_{false};
  std::atomic<bool> dgram_eagain_{false};
  std::atomic<int> stream_send_limit_{0};
  uint32_t device_host_id_ = 0x0A0B0C0D;
  std::atomic<uint32_t> serve_peer_host_id_{0};
};

class FakeDeviceInfo : public VpnDeviceInfo {
 public:
  FakeDeviceInfo();  // installs itself
  ~FakeDeviceInfo() override;
  bool GetDeviceInfo(uint32_t* host_id, std::vector<uint32_t>* app_servers) override;
  bool IsDeviceRunning() override { return running_.load(); }

  void set_running(bool running) { running_ = running; }
  void set_servers(std::vector<uint32_t> servers);
  uint32_t host_id = 0x0A0B0C0D;

 private:
  std::atomic<bool> running_{true};
  std::mutex lock_;
  std::vector<uint32_t> servers_{0x0A0B0C01};
};

// The sockaddr of 127.0.0.1:|port|.
sockaddr_in Loopback(uint16_t port);

}  // namespace testing_fake
}  // namespace net

#endif  // TESTS_VPN_FAKE_TOLM_NET_H_
