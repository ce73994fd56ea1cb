// The far end of a device's VPN tunnels in the application-server test
// peer: a TCP proxy on S:1080 whose accepted Tolm stream sockets each name
// their target in the connect request, and a UDP proxy on S:1081 whose
// datagrams each carry their target. Both reach the targets through kernel
// sockets, and only targets inside the allow-list: a peer that connects
// wherever a device asks would be an open proxy.
//
// Threads: the TCP service accepts on one thread and gives each relay two
// (one per direction, blocking, so that a slow reader holds its writer
// back); the UDP service reads the Tolm socket on one thread and the kernel
// sockets of its pairs on another, which also closes idle pairs. The
// services are never destroyed while the process runs.
#ifndef TOOLS_APP_SERVER_PEER_PROXY_SERVICE_H_
#define TOOLS_APP_SERVER_PEER_PROXY_SERVICE_H_

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace app_server_peer {

// IPv4 blocks "A.B.C.D/N" (or a single "A.B.C.D").
class ProxyAllowList {
 public:
  // False when |text| is not a dotted quad with an optional /0../32.
  bool Add(const std::string& text);
  // |address| in network order.
  bool Allows(uint32_t address) const;
  bool empty() const { return blocks_.empty(); }

 private:
  std::vector<std::pair<uint32_t, uint32_t>> blocks_;  // (network, mask), host order
};

// A line for standard output (whole, flushed).
using PeerSay = std::function<void(const std::string& line)>;
// The proxy target the connect request of an accepted Tolm stream socket
// carried; false when it carried none.
using ProxyTargetOf = std::function<bool(int fd, sockaddr_in* target)>;

// The errno's name ("ENOSYS"), or its number when it has none.
std::string ErrnoName(int error);
// "A.B.C.D:P" of a sockaddr_in.
std::string EndpointText(const sockaddr_in& address);

struct ProxySettings {
  uint32_t host = 0;  // S, host order
  uint16_t tcp_port = 1080;
  uint16_t udp_port = 1081;
  ProxyAllowList allow;
  int64_t udp_idle_ms = 300000;
  int connect_timeout_ms = 10000;
  // Relays (TCP) and pairs (UDP) each device may hold.
  size_t max_per_device = 1024;
  ProxyTargetOf target_of;
  PeerSay say;
};

class ProxyTcpService : public std::enable_shared_from_this<ProxyTcpService> {
 public:
  explicit ProxyTcpService(ProxySettings settings);
  // Binds S:tcp_port, listens and starts accepting; false with errno set
  // when the socket layer refuses.
  bool Start();
  size_t open_relays() const;

 private:
  struct Relay;
  void AcceptLoop();
  void Serve(int fd, uint32_t device);
  void RunUp(const std::shared_ptr<Relay>& relay);
  void RunDown(const std::shared_ptr<Relay>& relay);
  // The direction that ends last closes both sockets.
  void Finish(const std::shared_ptr<Relay>& relay);
  void Release(uint32_t device);

  const ProxySettings settings_;
  int listen_fd_ = -1;
  mutable std::mutex lock_;
  std::map<uint32_t, size_t> relays_;  // per device, under lock_
};

class ProxyUdpService : public std::enable_shared_from_this<ProxyUdpService> {
 public:
  explicit ProxyUdpService(ProxySettings settings);
  // Binds S:udp_port and starts both threads; false with errno set when the
  // socket layer refuses.
  bool Start();
  size_t open_pairs() const;

 private:
  struct Pair;
  // (device, source port, target address, target port)
  using Key = std::tuple<uint32_t, uint16_t, uint32_t, uint16_t>;
  void ReadTolm();
  void ReadKernel();
  // Sends one datagram toward |target| for |source|, making the pair first.
  void Forward(const sockaddr_in& source, const sockaddr_in& target, const char* data, int length);
  // Under lock_.
  void ClosePair(const std::shared_ptr<Pair>& pair);

  const ProxySettings settings_;
  int tolm_fd_ = -1;
  int epoll_fd_ = -1;
  mutable std::mutex lock_;
  // Under lock_.
  std::map<Key, std::shared_ptr<Pair>> pairs_;
  std::map<uint64_t, std::shared_ptr<Pair>> by_id_;
  std::map<uint32_t, size_t> per_device_;
  uint64_t next_id_ = 1;
};

}  // namespace app_server_peer

#endif  // TOOLS_APP_SERVER_PEER_PROXY_SERVICE_H_
