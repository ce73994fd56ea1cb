// Opens Tolm sockets that reach their destination through the service's
// proxy: proxy-domain sockets bound to the device's host id and carrying the
// proxy's address (the application server's host id, port 1080 for TCP and
// 1081 for UDP). The proxy and the destination travel in the layer-two
// connect request; nothing is negotiated on the stream.
#ifndef APPSOCKET_KORVANE_SOCKET5_PROXY_CLIENT_H_
#define APPSOCKET_KORVANE_SOCKET5_PROXY_CLIENT_H_

#include <string>

namespace net {

class KorvaneSocket5ProxyClient {
 public:
  // Both texts are dotted IPv4 host ids.
  KorvaneSocket5ProxyClient(const std::string& bind_local_ip, const std::string& s5_server_ip);

  // A bound proxy-domain descriptor carrying its proxy (stream when |tcp|,
  // else datagram), left blocking; -1 (nothing left open) on failure.
  int CreateSocket(bool tcp) const;

  const std::string& bind_local_ip() const { return bind_local_ip_; }
  const std::string& s5_server_ip() const { return s5_server_ip_; }
  int tcp_proxy_port() const { return tcp_proxy_port_; }
  int udp_proxy_port() const { return udp_proxy_port_; }

 private:
  const std::string bind_local_ip_;
  const std::string s5_server_ip_;
  const int tcp_proxy_port_;
  const int udp_proxy_port_;
};

}  // namespace net

#endif  // APPSOCKET_KORVANE_SOCKET5_PROXY_CLIENT_H_
