// StopByPassIndicationHandler: control indication 80 as an application
// server's layer-one client receives it. A device whose layer-two idle
// time-out restarted its by-pass asks the target of that layer-two
// connection, through the gateways and the relay, to stop its own by-pass
// too; without it the target keeps sending on a direct path that no longer
// carries anything, and the device's layer-two connection times out.
//
// Payload (little-endian): the layer-two connection id (8 bytes), the
// device's host id (4 bytes), 4 bytes more.
#ifndef SERVER_STOP_BY_PASS_INDICATION_H_
#define SERVER_STOP_BY_PASS_INDICATION_H_

#include <cstdint>
#include <functional>

#include "transport/ue_ctrl_indication_handler.h"

namespace net {

class StopByPassIndicationHandler : public UeCtrlIndicationHandler {
 public:
  static constexpr int32_t kType = 80;
  static constexpr int32_t kPayloadLength = 16;

  // |stop| (device host id, layer-two connection id) reaches the layer-two
  // server endpoint (`RylQuicSeverEndPoint::SendStopL1ByPassCtrlIndication`).
  explicit StopByPassIndicationHandler(std::function<void(uint32_t, uint64_t)> stop)
      : stop_(std::move(stop)) {}

  // Only a connection between the sender and this host is stopped: the
  // connection id's high half must be the sender, its low half the target,
  // and the named host the sender. Anything else is logged and dropped.
  void Handle(int32_t type, uint64_t head, const char* payload, int32_t length) override;

 private:
  std::function<void(uint32_t, uint64_t)> stop_;
};

}  // namespace net

#endif  // SERVER_STOP_BY_PASS_INDICATION_H_
