// What the socket system and the layer engines call on a Tolm socket node
// (the object of one QUIC connection that carries Tolm traffic). The Tolm
// area, above the transport, implements it.
#ifndef TRANSPORT_TOLM_SOCKET_NODE_IF_H_
#define TRANSPORT_TOLM_SOCKET_NODE_IF_H_

#include <cstdint>

namespace base {
class MessageLoop;
}

namespace net {

class CtrlIndicationHandleDispatchIf;

class tolmSocketNodeIf {
 public:
  virtual ~tolmSocketNodeIf() = default;

  // The loop of the thread that serves the node's connection; null until
  // the node's creator sets it.
  virtual base::MessageLoop* GetProtocolRunTime() const = 0;
  virtual void SetProtocolRunTime(base::MessageLoop* loop) = 0;
  // The control-indication socket of stream 2; every node has one.
  virtual CtrlIndicationHandleDispatchIf* GetCtrlReqSocket() = 0;
  // Writes one control indication on stream 2; logs and drops it when the
  // node has no stream 2.
  virtual void SendCtrlIndication(uint32_t host_id, uint32_t target_host_id, uint8_t type,
                                  const char* data, uint16_t length) = 0;
  // Forgets the connection's streams and resets the node's socket objects;
  // the node and its table entries stay.
  virtual void reset() = 0;
};

}  // namespace net

#endif  // TRANSPORT_TOLM_SOCKET_NODE_IF_H_
