// The layer-one direct connection as the Tolm low port drives it: NAT hole
// detection, hole tests and direct UDP data for layer-two descriptors, with
// the visitor through which it reports results and the requester that asked
// for them. The by-pass area implements the connection and the requesters;
// the low port implements the visitor.
#ifndef TRANSPORT_KORVANE_LAYER_ONE_DIRECT_CONNECTION_IF_H_
#define TRANSPORT_KORVANE_LAYER_ONE_DIRECT_CONNECTION_IF_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/weak_ptr.h"
#include "client/layer_one_direct_connect_cfg.h"
#include "epoll/socket_low_port.h"
#include "quic/core/ip_endpoint.h"
#include "transport/udp_packet.h"

namespace net {

// One hole test's result; 16 bytes on the wire of the transfer messages.
struct HoleTestResult {
  uint8_t success = 0;
  int32_t real_socket = 0;
  int32_t probes_sent = 0;
  int32_t datagrams_received = 0;
};
static_assert(sizeof(HoleTestResult) == 16);

// The object of a by-pass helper or connection that asked for a result. It
// reports its layer-two descriptor and takes the results on that
// descriptor's loop; the weak handle lets a posted result skip a requester
// that is gone.
class LayerOneByPassRequesterIf {
 public:
  virtual ~LayerOneByPassRequesterIf() = default;
  virtual int32_t GetSocketFd() = 0;
  virtual void OnNATNewHoleDone(const LayerOneDirectConnectCfg& config) = 0;
  virtual void OnHoleTestDone(const HoleTestResult& result) = 0;
  virtual base::WeakPtr<LayerOneByPassRequesterIf> GetWeakRequester() = 0;
};

// What the direct connection reports, on its own threads.
class LayerOneDirectConnectionVisitorIf {
 public:
  virtual ~LayerOneDirectConnectionVisitorIf() = default;
  virtual void OnNATNewHoleDone(int32_t fd, LayerOneByPassRequesterIf* requester,
                                const LayerOneDirectConnectCfg& config) = 0;
  virtual void OnHoleTestDone(int32_t fd, LayerOneByPassRequesterIf* requester,
                              const HoleTestResult& result) = 0;
  virtual void OnL2ByPassDataIn(int32_t fd, std::vector<std::unique_ptr<udpPacket>> packets) = 0;
};

class KorvaneLayerOneDirectConnectionIf {
 public:
  virtual ~KorvaneLayerOneDirectConnectionIf() = default;

  // Null stops the reports.
  virtual void SetVisitor(LayerOneDirectConnectionVisitorIf* visitor) = 0;
  // The local IPv4 address (text, no port) the STUN tests bind to.
  virtual void SetHostIp(const std::string& host_ip) = 0;
  virtual void ResetSTUNClient() = 0;
  virtual void StartNewHoleDetect(int32_t stun_index, int32_t fd,
                                  LayerOneByPassRequesterIf* requester) = 0;
  virtual bool StartHoleTest(int32_t fd, LayerOneByPassRequesterIf* requester,
                             int32_t test_seconds, const LayerOneDirectConnectCfg& self,
                             const LayerOneDirectConnectCfg& remote) = 0;
  // The connection id goes along unused.
  virtual void EnableSocketRx(int32_t fd, uint64_t connection_id) = 0;
  virtual void EnableSocketTx(int32_t fd, uint64_t connection_id) = 0;
  virtual void StopSocket(int32_t fd) = 0;
  virtual bool CanTxData(int32_t fd) = 0;
  // The full length even after a send error; never calls |completion|.
  virtual int32_t SendData(int32_t fd, int32_t level, const char* data, int32_t length,
                           const IPEndPoint* self, const IPEndPoint* peer,
                           const WriteCompletionCallback* completion) = 0;
};

// The process-wide hook that takes a destroyed low port's direct connection
// for reuse; unset until the by-pass area installs one, when the
// connection is simply released.
using PendingDeleteDirectConnectionHook =
    void (*)(std::shared_ptr<KorvaneLayerOneDirectConnectionIf> connection);
void SetPushPendingDeleteDirectConnectionHook(PendingDeleteDirectConnectionHook hook);
void PushPendingDeleteDirectConnection(std::shared_ptr<KorvaneLayerOneDirectConnectionIf> connection);

}  // namespace net

#endif  // TRANSPORT_KORVANE_LAYER_ONE_DIRECT_CONNECTION_IF_H_
