// RylRelayIf: the relay send helper of a gateway's layer-one engine, as the
// socket system calls it. The client library implements it.
#ifndef TRANSPORT_RYL_RELAY_IF_H_
#define TRANSPORT_RYL_RELAY_IF_H_

#include <cstdint>

namespace net {

class RylRelayIf {
 public:
  virtual ~RylRelayIf() = default;

  // Opens the relay control connection; -1 on failure.
  virtual int32_t Connect() = 0;
};

}  // namespace net

#endif  // TRANSPORT_RYL_RELAY_IF_H_
