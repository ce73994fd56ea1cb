// TolmSocketInfo: the root of every Tolm socket object; a bare one stands
// for an epoll instance descriptor.
#ifndef TRANSPORT_TOLM_SOCKET_INFO_H_
#define TRANSPORT_TOLM_SOCKET_INFO_H_

#include <cstdint>

namespace net {

struct TolmSocketInfo {
  TolmSocketInfo() = default;
  TolmSocketInfo(int32_t d, int32_t t, int32_t p) : domain(d), type(t), protocol(p) {}
  virtual ~TolmSocketInfo() = default;

  int32_t domain = 0;
  int32_t type = 0;
  int32_t protocol = 0;
};

}  // namespace net

#endif  // TRANSPORT_TOLM_SOCKET_INFO_H_
