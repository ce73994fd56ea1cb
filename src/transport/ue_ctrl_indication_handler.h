// UeCtrlIndicationHandler: the receiver of the layer-one control indications
// addressed to the device. The dispatcher of a node calls it on the layer-one
// connection's loop.
#ifndef TRANSPORT_UE_CTRL_INDICATION_HANDLER_H_
#define TRANSPORT_UE_CTRL_INDICATION_HANDLER_H_

#include <cstdint>

namespace net {

class UeCtrlIndicationHandler {
 public:
  // |head|: the target host id in the low half, the sender in the high half.
  virtual void Handle(int32_t type, uint64_t head, const char* payload, int32_t length) = 0;
  virtual ~UeCtrlIndicationHandler() = default;
};

}  // namespace net

#endif  // TRANSPORT_UE_CTRL_INDICATION_HANDLER_H_
