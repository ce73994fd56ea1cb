// One UDP flow of the device: a stack UDP socket in the user-space stack
// paired with a UDP connection over a proxy-domain Tolm datagram socket.
// Tunnel loop only, except the two connection callbacks, which copy and
// post with a weak reference to the session.
#ifndef VPN_UDP_UDP_SESSION_H_
#define VPN_UDP_UDP_SESSION_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/timer.h"
#include "vpn/flow_session.h"
#include "vpn/stack/stack_udp_socket.h"

namespace base {
class MessageLoop;
}  // namespace base

namespace net {

class NWTCPConnectionManager;
class UdpSessionManager;

class UdpSession : public StackUdpSocketDelegate, public std::enable_shared_from_this<UdpSession> {
 public:
  // Close causes.
  static constexpr int32_t kCauseIdle = 1;
  static constexpr int32_t kCauseConnectionGone = 2;

  UdpSession(const FlowSession& key, UdpSessionManager* manager, base::MessageLoop* loop,
             NWTCPConnectionManager* connections);
  ~UdpSession() override;

  // The connection's descriptor, or -1.
  int32_t CreateKorvaneSocket();
  // False when the stack has no control block for it.
  bool CreateStackUdpSocket(int32_t fd);
  void PutStackDataIn(const std::shared_ptr<VpnData>& packet);
  void ReadStackSocket(int32_t id, std::shared_ptr<VpnData> data,
                       const std::string& source_address, uint16_t source_port) override;
  void StartIdleCheckTimer();
  void CheckIdleTimer();
  void didReadHandle(std::shared_ptr<VpnData> payload);
  void disConnect(int32_t cause);

  // The connection manager's two UDP entries (its threads).
  static void didUdpReceiveImpl(int fd, const char* data, int length,
                                const std::shared_ptr<void>& context);
  static void didUdpDisconnectImpl(int fd, const std::shared_ptr<void>& context);

  int32_t korvane_fd() const { return korvane_fd_; }
  const FlowSession& key() const { return key_; }
  bool stack_socket_closed() const { return stack_socket_closed_; }
  bool has_idle_timer() const { return idle_timer_ != nullptr; }
  uint32_t tx_count() const { return tx_cnt_; }
  uint32_t rx_count() const { return rx_cnt_; }

 private:
  std::unique_ptr<StackUdpSocket> stack_socket_;
  int32_t korvane_fd_ = -1;
  const FlowSession key_;
  UdpSessionManager* const manager_;
  base::MessageLoop* const loop_;
  NWTCPConnectionManager* const connections_;
  std::unique_ptr<base::RepeatingTimer> idle_timer_;
  uint32_t tx_cnt_ = 0;
  uint32_t rx_cnt_ = 0;
  bool closed_by_connection_ = false;
  bool stack_socket_closed_ = false;
};

}  // namespace net

#endif  // VPN_UDP_UDP_SESSION_H_
