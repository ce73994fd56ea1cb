// CtrlIndicationHandleDispatchIf: the control-request socket of a node
// (stream 2), as the layer engines register their handlers with it and send
// their indications through it. The Tolm control-indication code implements
// it; every node has one.
#ifndef TRANSPORT_CTRL_INDICATION_HANDLE_DISPATCH_IF_H_
#define TRANSPORT_CTRL_INDICATION_HANDLE_DISPATCH_IF_H_

#include <cstdint>
#include <memory>

#include "transport/ue_ctrl_indication_handler.h"

namespace net {

class CtrlIndicationHandleDispatchIf {
 public:
  virtual ~CtrlIndicationHandleDispatchIf() = default;

  // A second handler for a type replaces the first (with a warning). The
  // dispatcher keeps a reference, so a handler replaced or unregistered
  // during its call lives until the call returns. Any thread.
  virtual void RegisterIndicationHandle(int32_t type,
                                        std::shared_ptr<UeCtrlIndicationHandler> handler) = 0;
  // Removes the entry of |type| only while |handler| holds it, so that an
  // engine going away never removes its successor's handler. Any thread.
  virtual void UnregisterIndicationHandle(int32_t type, const UeCtrlIndicationHandler* handler) = 0;
  // Writes one frame on stream 2; on the connection's loop. A length
  // outside 0..65526 is refused and nothing is sent; without a stream 2
  // the frame is logged and dropped.
  virtual void SendCtrlIndication(uint32_t host_id, uint32_t target_host_id, uint8_t type,
                                  const char* data, int32_t length) = 0;
};

}  // namespace net

#endif  // TRANSPORT_CTRL_INDICATION_HANDLE_DISPATCH_IF_H_
