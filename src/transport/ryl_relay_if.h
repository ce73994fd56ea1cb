// RylRelayIf: the relay send helper of a gateway's layer-one engine, as the
// socket system calls it. The client library implements it.
#ifndef TRANSPORT_RYL_RELAY_IF_H_
#define TRANSPORT_RYL_RELAY_IF_H_

#include <cstdint>

#include "transport/ryl_quic_relay_event_handle_if.h"

namespace net {

class RylRelayIf {
 public:
  virtual ~RylRelayIf() = default;

  // Opens the relay control connection; -1 on failure.
  virtual int32_t Connect() = 0;
  // The relay event handling (not owned), or null while none is built.
  virtual RylQuicRelayEventHandleIf* relay_event_handle() const { return nullptr; }
};

}  // namespace net

#endif  // TRANSPORT_RYL_RELAY_IF_H_
