// TolmSocketManagerIf and TolmSocketAgentIf: the application-socket table of
// a socket system and the process-wide agent, as the socket system and the
// layer engines reach them. The application-socket area implements them.
#ifndef TRANSPORT_TOLM_SOCKET_MANAGER_IF_H_
#define TRANSPORT_TOLM_SOCKET_MANAGER_IF_H_

#include <cstdint>

#include "quic/core/ip_endpoint.h"

namespace net {

class TolmSocketManagerIf {
 public:
  virtual ~TolmSocketManagerIf() = default;

  virtual void SetHostIp(const IPEndPoint& address) = 0;
  virtual void SocketIFUPNotify(uint64_t connection_id) = 0;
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
