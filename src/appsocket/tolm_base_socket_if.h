// TolmBaseSocketIf: a stream or datagram socket as the socket agent reaches
// it. The socket classes implement it; the agent names nothing else of them.
#ifndef APPSOCKET_TOLM_BASE_SOCKET_IF_H_
#define APPSOCKET_TOLM_BASE_SOCKET_IF_H_

#include <cstdint>
#include <memory>

#include "transport/tolm_socket_info.h"
#include "transport/tolm_socket_manager_if.h"

namespace net {

class TolmBaseSocketIf : public TolmSocketInfo {
 public:
  using TolmSocketInfo::TolmSocketInfo;

  virtual void SetFd(int fd) = 0;
  virtual int GetFd() const = 0;
  // The manager the socket was bound to; null while it is not bound.
  virtual std::shared_ptr<TolmSocketManagerIf> GetSocketManager() = 0;
};

}  // namespace net

#endif  // APPSOCKET_TOLM_BASE_SOCKET_IF_H_
