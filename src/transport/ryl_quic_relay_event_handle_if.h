// RylQuicRelayEventHandleIf: the relay event handling of a gateway engine, as
// the code below the relay-control area reaches it. The relay-control area
// implements it.
#ifndef TRANSPORT_RYL_QUIC_RELAY_EVENT_HANDLE_IF_H_
#define TRANSPORT_RYL_QUIC_RELAY_EVENT_HANDLE_IF_H_

#include <cstdint>

namespace net {

class RylQuicRelayEventHandleIf {
 public:
  virtual ~RylQuicRelayEventHandleIf() = default;

  // A data stream of |connection_id| that carries relayed data can take
  // data again: delivery held back for it may resume. On that loop.
  virtual void processRelayDataCanWrite(uint64_t connection_id) = 0;
};

}  // namespace net

#endif  // TRANSPORT_RYL_QUIC_RELAY_EVENT_HANDLE_IF_H_
