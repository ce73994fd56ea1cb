// TolmSocketManagerIf and TolmSocketAgentIf: the application-socket table of
// a socket system and the process-wide agent, as the socket system and the
// layer engines reach them. The application-socket area implements them.
#ifndef TRANSPORT_TOLM_SOCKET_MANAGER_IF_H_
#define TRANSPORT_TOLM_SOCKET_MANAGER_IF_H_

#include <cstdint>
#include <memory>

#include "quic/core/ip_endpoint.h"

namespace net {

class ConnectInfoHelper;
class RylQuicDataStream;
class tolmSocketNode;

class TolmSocketManagerIf {
 public:
  virtual ~TolmSocketManagerIf() = default;

  virtual void SetHostIp(const IPEndPoint& address) = 0;
  virtual void SocketIFUPNotify(uint64_t connection_id) = 0;

  // From a layer-two node's socket driver, keyed by the node's connection
  // id. Data arrived on an application stream (id 256 and up); the
  // manager reads it or finds the socket it is for.
  virtual void onDataIn(tolmSocketNode* node, RylQuicDataStream* stream, int available) = 0;
  // The stream can take data again.
  virtual void dataSendCanWrite(uint64_t connection_id, uint32_t stream_id) = 0;
  // The session closed the stream.
  virtual void OnClosedStream(uint64_t connection_id, uint32_t stream_id) = 0;
  // The socket buffer scheduler's notices, from any thread.
  virtual void BlockSocketWrite(uint64_t connection_id, uint32_t stream_id) = 0;
  virtual void SocketCanWrite(uint64_t connection_id, uint32_t stream_id, int32_t fd) = 0;
  virtual void SocketBufferSendDone(uint64_t connection_id, uint32_t stream_id) = 0;
  // The connection was reset: once per application stream it carried, in
  // ascending order, then once for the connect requests no socket took.
  virtual void ConnectionReset(uint64_t connection_id, uint32_t stream_id) = 0;
  virtual void ClearConnectionCtrlInforWithoutStream(uint64_t connection_id) = 0;
  // From the node's control stream (5): a connect request that passed its
  // checks (its connection id is the node's, its stream id 256 or more,
  // its protocol 6 or 17).
  virtual void AddSocketConnectionCtrlInfor(tolmSocketNode* node,
                                            std::shared_ptr<ConnectInfoHelper> info) = 0;
  // A datagram stream's connect request came: data that reached the
  // stream before it can now be delivered.
  virtual void OnSocketDataAvailable(tolmSocketNode* node, uint32_t stream_id) = 0;
};

class TolmSocketAgentIf {
 public:
  virtual ~TolmSocketAgentIf() = default;

  virtual void SocketManagerRegister(int32_t host_id, TolmSocketManagerIf* manager) = 0;
  virtual void SetMaxTcpConnectionNum(int32_t count) = 0;
  virtual void DisabledMaxTcpConnectionNum() = 0;
};

}  // namespace net

#endif  // TRANSPORT_TOLM_SOCKET_MANAGER_IF_H_
