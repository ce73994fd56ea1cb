// StackTSTCPSocket: a TSTCPSocket over one connection control block of the
// stack. Data from the device reaches the delegate as copies, and the
// stack's receive window opens again only as the delegate passes data on;
// data for the device waits in a queue until the send buffer has room.
#ifndef VPN_STACK_STACK_TS_TCP_SOCKET_H_
#define VPN_STACK_STACK_TS_TCP_SOCKET_H_

#include <cstdint>
#include <deque>
#include <memory>

#include "vpn/stack/ts_tcp_socket.h"
#include "vpn/tcpip/core/err.h"

namespace net {
namespace tcpip {
struct pbuf;
struct tcp_pcb;
}  // namespace tcpip

class StackTSTCPSocket : public TSTCPSocket {
 public:
  StackTSTCPSocket(tcpip::tcp_pcb* pcb, int32_t id);
  // With the connection still open: detaches from it and closes it as close()
  // does, without any delegate call, so the stack never calls freed memory.
  ~StackTSTCPSocket() override;

  bool isOpen() const override;
  bool isConnected() const override;
  void errored(int8_t error) override;
  void writeData(std::shared_ptr<VpnData> data) override;
  void didSend(uint32_t length) override;
  void close() override;
  void updateRxWindow(uint32_t length) override;

  // Null chain: the device's FIN.
  void recved(tcpip::pbuf* chain);
  void enqueueData(std::shared_ptr<VpnData> data);
  // Writes as much of the queue as the send buffer takes, keeping the order.
  void tryDequeuePendingData();

  int32_t id() const { return id_; }
  tcpip::tcp_pcb* pcb() const { return pcb_; }
  // Bytes waiting in the queue (not yet in the stack).
  size_t pending_bytes() const;
  size_t pending_buffers() const { return pending_.size(); }

  static tcpip::err_t stack_tcp_recv_cb(void* arg, tcpip::tcp_pcb* tpcb, tcpip::pbuf* p,
                                        tcpip::err_t err);
  static tcpip::err_t stack_tcp_sent_cb(void* arg, tcpip::tcp_pcb* tpcb, uint16_t len);
  static void stack_tcp_err_cb(void* arg, tcpip::err_t err);

  // Clears the connection's argument and callbacks and forgets it and the
  // queue, with no delegate call.
  void Detach();

 private:
  tcpip::tcp_pcb* pcb_;
  int32_t id_;
  std::deque<std::shared_ptr<VpnData>> pending_;
  // Bytes of the head buffer already handed to the stack.
  uint32_t head_offset_ = 0;
};

}  // namespace net

#endif  // VPN_STACK_STACK_TS_TCP_SOCKET_H_
