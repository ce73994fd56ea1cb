// TolmSocketLowPortIf: the low port of layer-two pseudo descriptors as the
// socket system and the layer engines reach it. The Tolm area implements it.
#ifndef TRANSPORT_TOLM_SOCKET_LOW_PORT_IF_H_
#define TRANSPORT_TOLM_SOCKET_LOW_PORT_IF_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "quic/core/ip_endpoint.h"

namespace net {

class KorvaneLayerOneDirectConnectionIf;
class QuicEngine;
class SocketLowPort;
class tolmSocketBase;
struct udpPacket;

class TolmSocketLowPortIf {
 public:
  virtual ~TolmSocketLowPortIf() = default;

  // Set-up links of the socket system's init: the layer-one node base that
  // carries layer-two packets, and the layer-two engine.
  virtual void SetCarrier(tolmSocketBase* layer_one_base) = 0;
  virtual void SetQuicEngine(QuicEngine* layer_two_engine) = 0;

  // The low port the layer-two engine's sockets live on.
  virtual SocketLowPort* AsSocketLowPort() = 0;

  virtual void SetLayerOneDirectConnection(
      std::shared_ptr<KorvaneLayerOneDirectConnectionIf> connection) = 0;
  virtual void ResetSTUNClient() = 0;
  virtual void CreateUdpDevice(uint64_t node_id) = 0;
  virtual void DisabledUdpDevice(int32_t host_id) = 0;
  virtual void OnEventUp(int32_t slave_index) = 0;
  virtual void OnEventDown(int32_t slave_index) = 0;
  virtual void SetLayerOneByPassHostIp(const IPEndPoint& address) = 0;

  // Layer-two packets cut out of a layer-one data stream (4 or 8), taken
  // over and routed by their connection id; on the loop that parsed them.
  virtual void NotifyUdpDataIn(std::vector<std::unique_ptr<udpPacket>> packets) = 0;
  // Drops the packets queued for |connection_id|'s descriptor on the
  // calling thread.
  virtual void ResetUdpDataQueue(uint64_t connection_id) = 0;
};

}  // namespace net

#endif  // TRANSPORT_TOLM_SOCKET_LOW_PORT_IF_H_
