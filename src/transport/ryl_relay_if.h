// RylRelayIf: the relay send helper of a gateway's layer-one engine, as the
// socket system and the Tolm nodes call it. The client library implements
// it.
#ifndef TRANSPORT_RYL_RELAY_IF_H_
#define TRANSPORT_RYL_RELAY_IF_H_

#include <cstddef>
#include <cstdint>

#include "transport/ryl_quic_relay_event_handle_if.h"

namespace net {

class RylQuicRelayEventHandleIf;

class RylRelayIf {
 public:
  virtual ~RylRelayIf() = default;

  // Opens the relay control connection; -1 on failure.
  virtual int32_t Connect() = 0;
  // One framed record a device wrote on its layer-one stream 3 (or 7, as a
  // datagram), forwarded whole towards |target_host_id|.
  virtual int32_t sendStream(uint32_t source_host_id, uint32_t target_host_id, const char* data,
                             size_t length) = 0;
  virtual int32_t sendDatagram(uint32_t source_host_id, uint32_t target_host_id,
                               const char* data, size_t length) = 0;
  // A control indication a connection sent on its stream 2, forwarded as
  // the relay's control-indication request (kind 3) from |origin_host_id|
  // (the host the connection verified) to |target_host_id|. The data is
  // copied. -1 when it is refused.
  virtual int32_t SendCtrlIndication(uint32_t origin_host_id, uint32_t target_host_id,
                                     uint8_t type, const char* data, size_t length) = 0;
  // The data of a device's relay-notify indication (81), copied; -1 when
  // it is refused.
  virtual int32_t SendRelayNotifyMsg(const char* data, size_t length) = 0;
  // The relay event handling; null when none was made. Not owned.
  virtual RylQuicRelayEventHandleIf* relay_event_handle() const = 0;
};

}  // namespace net

#endif  // TRANSPORT_RYL_RELAY_IF_H_
