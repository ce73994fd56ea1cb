// The service side of one UDP session: a proxy-domain Tolm datagram socket
// naming the service's UDP proxy and connected to the flow's destination.
// Each datagram written is one datagram on the socket; each one read is
// handed up whole.
#ifndef VPN_CONNECTION_NW_UDP_CONNECTION_PLUS_H_
#define VPN_CONNECTION_NW_UDP_CONNECTION_PLUS_H_

#include <sys/socket.h>

#include <atomic>

#include "vpn/connection/nw_connection_poller.h"

namespace net {

// Datagrams read per readable report.
constexpr int kUdpReadsPerReport = 32;
// One receive takes a whole datagram.
constexpr int kUdpReadBufferSize = 65535;

class NWUDPConnectionPlus : public NWConnection {
 public:
  NWUDPConnectionPlus(NWTCPConnectionManager* manager, NWConnectionPoller* poller);
  ~NWUDPConnectionPlus() override;

  // Tunnel loop: opens the socket, connects it and observes both ways.
  bool Initialize(const sockaddr* destination, int length);
  // "io_thread": one datagram; |block| (malloc'ed) is freed on every path.
  void Write(char* block, int length);
  void DisConnect();
  bool IsWritable() const { return writable_.load(); }

  void OnCanRead() override;
  void OnCanWrite() override;
  void OnDisConnected() override;

 private:
  // The first datagram of a flow goes out at once; a would-block send
  // clears this until the next writable report.
  std::atomic<bool> writable_{true};
  std::atomic<bool> ended_{false};
};

}  // namespace net

#endif  // VPN_CONNECTION_NW_UDP_CONNECTION_PLUS_H_
