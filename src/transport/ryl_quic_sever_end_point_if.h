// RylQuicSeverEndPointIf: the server endpoint of a QUIC engine as the code
// below the server library reaches it (the gateway socket systems open
// listening addresses through it; the key exchange reports renewals). The
// server library implements it and supplies its maker.
#ifndef TRANSPORT_RYL_QUIC_SEVER_END_POINT_IF_H_
#define TRANSPORT_RYL_QUIC_SEVER_END_POINT_IF_H_

#include <cstdint>

#include "quic/core/ip_endpoint.h"

namespace net {

class RylQuicSeverEndPointIf {
 public:
  virtual ~RylQuicSeverEndPointIf() = default;

  // Binds and listens on |local| (port 0: any); the new endpoint number
  // (from 1), or 0 when nothing listens (refused bind, no descriptor, or an
  // address is already listening).
  virtual uint32_t createEndpoint(IPEndPoint local) = 0;
  // The bound listening address (with the port the bind reported); empty
  // before a successful createEndpoint.
  virtual IPEndPoint GetListeningAddress() const = 0;
  // After a key renewal of |connection_id|: on layer two the socket system
  // hears engine event 8 (the device is made to reconnect); nothing on
  // layer one.
  virtual void ReportConnectionEvent(uint64_t connection_id) = 0;
  // A master's add-multi-host control indication on |connection_id|: the
  // 16-byte record (host id, slave count, eight slave directions) is copied
  // and handled on the endpoint's loop. Any thread.
  virtual void SendAddMultiHost(uint64_t connection_id, const uint8_t* record16) = 0;
};

}  // namespace net

#endif  // TRANSPORT_RYL_QUIC_SEVER_END_POINT_IF_H_
