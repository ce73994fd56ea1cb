// RylQuicRelayEventHandleIf: what the lower areas need of a gateway's relay
// event handling (the relay-control area builds it): the Tolm data listen
// socket tells it that a layer-one connection's data stream can take data
// again, so that relayed data parked for that connection is written.
#ifndef TRANSPORT_RYL_QUIC_RELAY_EVENT_HANDLE_IF_H_
#define TRANSPORT_RYL_QUIC_RELAY_EVENT_HANDLE_IF_H_

#include <cstdint>

namespace base {
class MessageLoop;
}

namespace net {

class RylQuicRelayEventHandleIf {
 public:
  virtual ~RylQuicRelayEventHandleIf() = default;

  // Runs on |loop|, the protocol thread that serves |connection_id| (posted
  // there by the caller); a null loop is refused with a log line.
  virtual void processRelayDataCanWrite(uint64_t connection_id, base::MessageLoop* loop) = 0;
};

}  // namespace net

#endif  // TRANSPORT_RYL_QUIC_RELAY_EVENT_HANDLE_IF_H_
