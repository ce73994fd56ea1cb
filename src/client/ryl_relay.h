// RylRelay: the relay send helper that a gateway's layer-one engine keeps
// (in the client work mode none exists). It owns the relay control
// connection and the relay event handling, links them, and forwards its
// sends to the control connection with a log line.
#ifndef CLIENT_RYL_RELAY_H_
#define CLIENT_RYL_RELAY_H_

#include <cstddef>
#include <cstdint>

#include "client/ryl_relay_ctrl_if.h"
#include "transport/ryl_relay_if.h"
#include "transport/transport_makers.h"

namespace net {

// The sendData kind of a gateway connection's new next send hop: a record of
// a uint32 host id then the uint64 hop, packed, in host order.
inline constexpr int32_t kRelayNextSendHopKind = 4;
inline constexpr size_t kRelayNextSendHopRecordSize = 12;

class RylRelay : public RylRelayIf {
 public:
  explicit RylRelay(QuicEngine* engine);
  ~RylRelay() override;
  RylRelay(const RylRelay&) = delete;
  RylRelay& operator=(const RylRelay&) = delete;

  int32_t Connect() override;
  // Sent as the control-indication request: the stream-2 frame itself
  // (length, target, origin, type, data), in host order.
  int32_t SendCtrlIndication(uint32_t origin_host_id, uint32_t target_host_id, uint8_t type,
                             const char* data, size_t length) override;
  // The control connection carries no notify sender yet: refused.
  int32_t SendRelayNotifyMsg(const char* data, size_t length) override;
  RylQuicRelayEventHandleIf* relay_event_handle() const override { return control_.events.get(); }
  RylRelayCtrlIf* ctrl() const { return control_.ctrl.get(); }
  int32_t sendStream(uint32_t source_host_id, uint32_t target_host_id, const char* data,
                     size_t length) override;
  int32_t sendDatagram(uint32_t source_host_id, uint32_t target_host_id, const char* data,
                       size_t length) override;
  // A typed layer-one message (kRelayNextSendHopKind: a gateway's send hop).
  int32_t sendData(int32_t type, const char* data, size_t length);

 private:
  const char* ModeName() const;

  RylQuicSocketSystem* system_;
  RelayControl control_;
};

// The transport's relay maker.
MadeRelay MakeRylRelay(QuicEngine* engine);

}  // namespace net

#endif  // CLIENT_RYL_RELAY_H_
