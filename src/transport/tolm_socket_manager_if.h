// TolmSocketManagerIf and TolmSocketAgentIf: the application-socket table of
// a socket system and the process-wide agent, as the socket system and the
// layer engines reach them. The application-socket area implements them.
#ifndef TRANSPORT_TOLM_SOCKET_MANAGER_IF_H_
#define TRANSPORT_TOLM_SOCKET_MANAGER_IF_H_

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <set>

#include "quic/core/ip_endpoint.h"
#include "transport/tolm_socket_info.h"

namespace base {
class MessageLoop;
}

namespace net {

class ConnectInfoHelper;
class RylQuicDataStream;
class tolmSocketNode;
// One select call as the agent hands it to the manager of its first
// descriptor. The sets are the caller's (any may be null); on return each
// holds only its ready descriptors.
struct TolmSelectRequest {
  base::MessageLoop* loop = nullptr;  // the caller's loop, may be null
  std::set<int>* read = nullptr;
  std::set<int>* write = nullptr;
  std::set<int>* except = nullptr;
  int timeout_ms = -1;  // -1 without limit, 0 no wait
};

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
  // Sockets are passed as their root type (this layer names nothing above
  // it); every socket given here is an application socket. A manager that
  // does not serve sockets refuses them honestly.
  // Attaches the socket to this manager and its loop; 0 or -1 with errno.
  virtual int Bind(const std::shared_ptr<TolmSocketInfo>& socket, const struct sockaddr* address,
                   int length) {
    (void)socket;
    (void)address;
    (void)length;
    errno = ENOSYS;
    return -1;
  }
  // The ready count, or -1 with errno.
  virtual int DoSelect(TolmSelectRequest* request) {
    (void)request;
    errno = ENOSYS;
    return -1;
  }
  virtual void RemoveSocket(const std::shared_ptr<TolmSocketInfo>& socket) { (void)socket; }
};

class TolmSocketAgentIf {
 public:
  virtual ~TolmSocketAgentIf() = default;

  // The agent keeps a weak reference: a manager freed by a restart counts as
  // unregistered.
  virtual void SocketManagerRegister(int32_t host_id,
                                     std::shared_ptr<TolmSocketManagerIf> manager) = 0;
  virtual void SetMaxTcpConnectionNum(int32_t count) = 0;
  virtual void DisabledMaxTcpConnectionNum() = 0;
};

}  // namespace net

#endif  // TRANSPORT_TOLM_SOCKET_MANAGER_IF_H_
