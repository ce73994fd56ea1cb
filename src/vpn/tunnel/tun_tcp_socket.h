// The stack side of a tunnel: the stream socket over one TCP flow the
// user-space stack accepted. It queues what the stack receives, hands it on
// only when asked (at most 262144 bytes at a time, whole chunks), opens the
// stack's receive window only by what it handed on, counts written bytes
// until the application acknowledged them and decides when the flow
// closes. Every stack notification becomes a task on the tunnel loop that
// holds a weak reference to this socket.
//
// A half-closed flow stays open while the service side lives (the
// application is still reading); it closes once the tunnel asked for the
// close and everything written was acknowledged, or after
// kHalfClosedIdleMs without a byte either way.
#ifndef VPN_TUNNEL_TUN_TCP_SOCKET_H_
#define VPN_TUNNEL_TUN_TCP_SOCKET_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "base/time.h"
#include "vpn/stack/ts_tcp_socket.h"
#include "vpn/tunnel/tcp_stream_socket.h"

namespace net {

constexpr uint32_t kMaxHandOnBytes = 0x40000;
constexpr int64_t kHalfClosedIdleMs = 120000;

class TUNTCPSocket : public TCPStreamSocket, public TSTCPSocketDelegate {
 public:
  // Made on the tunnel loop (the stack's thread); becomes |stack|'s
  // delegate.
  static std::shared_ptr<TUNTCPSocket> Create(std::shared_ptr<TSTCPSocket> stack);
  ~TUNTCPSocket() override;

  bool isConnected() override;
  std::string sourceIPAddress() override;
  uint16_t sourcePort() override;
  std::string destinationIPAddress() override;
  uint16_t destinationPort() override;
  void connectTo(const std::string& host, uint16_t port) override;
  void disconnect() override;
  void forceDisconnect() override;
  int32_t write(std::shared_ptr<VpnData> data) override;
  void readData() override;

  void localDidClose(TSTCPSocket* socket) override;
  void socketDidReset(TSTCPSocket* socket) override;
  void socketDidAbort(TSTCPSocket* socket) override;
  void socketDidClose(TSTCPSocket* socket) override;
  void didReadData(std::shared_ptr<VpnData> data, TSTCPSocket* socket) override;
  void didWriteData(uint32_t length, TSTCPSocket* socket) override;

  int32_t remain_write_length() const { return remain_write_length_; }
  size_t pending_chunks() const { return pending_read_data_.size(); }
  static void SetHalfClosedIdleForTesting(base::TimeDelta idle);

 private:
  TUNTCPSocket(std::shared_ptr<TSTCPSocket> stack, base::MessageLoop* loop);
  std::weak_ptr<TUNTCPSocket> weak() {
    return std::static_pointer_cast<TUNTCPSocket>(shared_from_this());
  }
  void HandleDidReadData();
  void HandleDidWriteData();
  void HandlelocalDidClose();
  void HandleSocketDidClose();
  void CheckHalfClosedIdle();
  void checkReadData();
  void checkStatus();

  base::MessageLoop* const loop_;
  std::shared_ptr<TSTCPSocket> stack_;
  std::deque<std::shared_ptr<VpnData>> pending_read_data_;
  int32_t remain_write_length_ = 0;
  bool close_after_writing_ = false;
  std::atomic<bool> read_scheduled_{false};
  std::atomic<bool> read_requested_{true};
  int32_t total_need_read_data_size_ = 0;
  bool local_ready_to_close_ = false;
  bool idle_check_posted_ = false;
  base::TimeTicks last_activity_;
};

}  // namespace net

#endif  // VPN_TUNNEL_TUN_TCP_SOCKET_H_
