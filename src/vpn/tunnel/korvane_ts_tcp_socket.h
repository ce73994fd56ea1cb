// The outbound side of a tunnel: the stream socket whose connection the
// connection manager makes through a proxy-domain Tolm socket, named by its
// descriptor. Requests go to the manager; the manager's callbacks, on its
// threads, are posted on to the tunnel loop.
//
// The socket is held by shared reference (its tunnel owns it). The context
// it gives the manager holds a weak reference, so a callback that arrives
// after the socket is gone touches nothing.
#ifndef VPN_TUNNEL_KORVANE_TS_TCP_SOCKET_H_
#define VPN_TUNNEL_KORVANE_TS_TCP_SOCKET_H_

#include <cstdint>
#include <memory>
#include <string>

#include "vpn/tunnel/tcp_stream_socket.h"

namespace net {

class NWTCPConnectionManager;

class KorvaneTSTcpSocket : public TCPStreamSocket {
 public:
  // |manager| null: the process-wide one. |loop|: the tunnel loop.
  static std::shared_ptr<KorvaneTSTcpSocket> Create(base::MessageLoop* loop,
                                                    NWTCPConnectionManager* manager = nullptr);
  ~KorvaneTSTcpSocket() override;

  bool isConnected() override { return fd_ != -1; }
  std::string sourceIPAddress() override { return std::string(); }
  uint16_t sourcePort() override { return static_cast<uint16_t>(fd_ & 0xFFFF); }
  std::string destinationIPAddress() override { return host_; }
  uint16_t destinationPort() override { return port_; }
  void connectTo(const std::string& host, uint16_t port) override;
  void disconnect() override;
  void forceDisconnect() override;
  int32_t write(std::shared_ptr<VpnData> data) override;
  void readData() override;

  int fd() const { return fd_; }

  // Tunnel-loop handlers of the manager's callbacks.
  void didConnectWith();
  void didDisConnectWith();
  void didRead(std::shared_ptr<VpnData> data);
  void didWrite();

  // The manager's TCP callbacks (any thread).
  static void didConnecteWithImpl(int fd, const std::shared_ptr<void>& context);
  static void didDisConnectWithImpl(int fd, const std::shared_ptr<void>& context);
  static void didReadImpl(int fd, const char* data, int length,
                          const std::shared_ptr<void>& context);
  static void didWriteImpl(int fd, const std::shared_ptr<void>& context);

 private:
  KorvaneTSTcpSocket(base::MessageLoop* loop, NWTCPConnectionManager* manager);
  NWTCPConnectionManager* manager() const;

  base::MessageLoop* const loop_;
  NWTCPConnectionManager* const manager_;
  int fd_ = 0;
  std::string host_;
  uint16_t port_ = 0;
};

// Fills the connection manager's callback table: the four TCP entries with
// KorvaneTSTcpSocket's, the two UDP entries with the UDP sessions'.
void RegisterConnectionCallbacks();

// Makes the outbound stream socket of each tunnel.
class AdaptSocketFactory {
 public:
  virtual ~AdaptSocketFactory() = default;
  // The caller owns the socket.
  virtual std::shared_ptr<TCPStreamSocket> Create(base::MessageLoop* loop);
};

// Null until SetDefaultAdaptSocketFactory.
AdaptSocketFactory* GetDefaultAdaptSocketFactory();
// Once, at start-up (InitTunnelInterface); tests may install their own.
void SetDefaultAdaptSocketFactory(AdaptSocketFactory* factory);

}  // namespace net

#endif  // VPN_TUNNEL_KORVANE_TS_TCP_SOCKET_H_
