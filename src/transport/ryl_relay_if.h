// RylRelayIf: the relay send helper of a gateway's layer-one engine, as the
// socket system calls it. The client library implements it.
#ifndef TRANSPORT_RYL_RELAY_IF_H_
#define TRANSPORT_RYL_RELAY_IF_H_

#include <cstddef>
#include <cstdint>

namespace net {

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
};

}  // namespace net

#endif  // TRANSPORT_RYL_RELAY_IF_H_
