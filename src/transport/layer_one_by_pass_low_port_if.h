// The by-pass operations of the Tolm low port as the by-pass helpers of a
// layer-two connection call them: NAT detection, hole test, and the direct
// path switched on or off for one requester's descriptor.
#ifndef TRANSPORT_LAYER_ONE_BY_PASS_LOW_PORT_IF_H_
#define TRANSPORT_LAYER_ONE_BY_PASS_LOW_PORT_IF_H_

#include <cstdint>

#include "client/layer_one_direct_connect_cfg.h"

namespace net {

class LayerOneByPassRequesterIf;

class LayerOneByPassLowPortIf {
 public:
  virtual ~LayerOneByPassLowPortIf() = default;
  // The gateway form: STUN index 0, bound to no host address.
  virtual void StartLayerOneNATNewHole(LayerOneByPassRequesterIf* requester) = 0;
  virtual void StartLayerOneNATNewHole(LayerOneByPassRequesterIf* requester,
                                       int32_t stun_index) = 0;
  virtual void StartNATHoleTest(LayerOneByPassRequesterIf* requester, int32_t delay_ms,
                                int32_t test_time, const LayerOneDirectConnectCfg& self,
                                const LayerOneDirectConnectCfg& target) = 0;
  virtual void StartPrepareLayerOneDirectDataRx(LayerOneByPassRequesterIf* requester) = 0;
  virtual void StartPrepareLayerOneDirectDataTx(LayerOneByPassRequesterIf* requester) = 0;
  virtual void StopLayerOneDirectConnect(LayerOneByPassRequesterIf* requester) = 0;
};

}  // namespace net

#endif  // TRANSPORT_LAYER_ONE_BY_PASS_LOW_PORT_IF_H_
