// CtrlIndicationHandleDispatchIf: the control-request socket of a layer-one
// node (stream 2), as the layer-one engine registers handlers with it. The
// Tolm control-indication code implements it; until then a node has none.
#ifndef TRANSPORT_CTRL_INDICATION_HANDLE_DISPATCH_IF_H_
#define TRANSPORT_CTRL_INDICATION_HANDLE_DISPATCH_IF_H_

#include <cstdint>
#include <memory>

#include "transport/ue_ctrl_indication_handler.h"

namespace net {

class CtrlIndicationHandleDispatchIf {
 public:
  virtual ~CtrlIndicationHandleDispatchIf() = default;

  // A second handler for a type replaces the first (with a warning).
  virtual void RegisterIndicationHandle(int32_t type,
                                        std::shared_ptr<UeCtrlIndicationHandler> handler) = 0;
};

}  // namespace net

#endif  // TRANSPORT_CTRL_INDICATION_HANDLE_DISPATCH_IF_H_
