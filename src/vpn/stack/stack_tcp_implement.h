// The stack's protocol object: initialises the stack, opens the one
// listener that accepts every TCP flow of the device, feeds the device's
// packets in, hands the stack's packets to the tunnel writer and turns each
// accepted connection into a flow socket.
#ifndef VPN_STACK_STACK_TCP_IMPLEMENT_H_
#define VPN_STACK_STACK_TCP_IMPLEMENT_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "vpn/tcpip/core/err.h"
#include "vpn/tcpip/core/ip_addr.h"

namespace net {
namespace tcpip {
struct netif;
struct pbuf;
struct tcp_pcb;
}  // namespace tcpip

class VpnData;
class VpnPacketOutputIf;
class TSTCPSocket;
class TSTCPSocketDelegate;

// Makes the object that becomes an accepted socket's delegate (the tunnel's
// TUN TCP socket); null refuses the connection.
using FlowSocketMaker =
    std::function<std::shared_ptr<TSTCPSocketDelegate>(const std::shared_ptr<TSTCPSocket>&)>;

// The module interface's new-connection handler.
class NewConnectionHandlerIf {
 public:
  virtual ~NewConnectionHandlerIf() = default;
  // On the stack thread, inside the stack's accept callback. |socket| is the
  // flow socket |flow| is the delegate of.
  virtual void HandleNewConnection(const std::shared_ptr<TSTCPSocketDelegate>& flow,
                                   const std::shared_ptr<TSTCPSocket>& socket) = 0;
};

class StackInterface {
 public:
  virtual ~StackInterface() = default;
  virtual void Start() = 0;
  virtual void init_local_protocol(NewConnectionHandlerIf* handler, VpnPacketOutputIf* writer) = 0;
  // The bytes handed to the stack; 0 when it took nothing now (offer it
  // again), negative when the packet was dropped.
  virtual int32_t WritePacket(const std::shared_ptr<VpnData>& packet) = 0;
};

class stack_tcp_implement : public StackInterface {
 public:
  stack_tcp_implement();
  ~stack_tcp_implement() override;

  void Start() override;
  void init_local_protocol(NewConnectionHandlerIf* handler, VpnPacketOutputIf* writer) override;
  int32_t WritePacket(const std::shared_ptr<VpnData>& packet) override;

  VpnPacketOutputIf* GetWriter() const { return writer_; }
  void SetFlowSocketMaker(FlowSocketMaker maker) { flow_socket_maker_ = std::move(maker); }
  tcpip::tcp_pcb* listener() const { return listener_; }

  // The interface's output function.
  static tcpip::err_t outputPCB(tcpip::netif* nif, tcpip::pbuf* chain,
                                const tcpip::ip_addr_t* dest);
  // The listener's accept function.
  static tcpip::err_t tcpAcceptFn(void* arg, tcpip::tcp_pcb* newpcb, tcpip::err_t err);

  // The one instance (checked by the callbacks); null once it is gone,
  // when the output drops what a connection left behind still sends.
  static stack_tcp_implement* _call_param;

 private:
  tcpip::err_t Refuse();

  tcpip::tcp_pcb* listener_ = nullptr;
  NewConnectionHandlerIf* handler_ = nullptr;
  int32_t next_id_ = 1;
  VpnPacketOutputIf* writer_ = nullptr;
  FlowSocketMaker flow_socket_maker_;
  uint64_t refused_ = 0;
};

}  // namespace net

#endif  // VPN_STACK_STACK_TCP_IMPLEMENT_H_
