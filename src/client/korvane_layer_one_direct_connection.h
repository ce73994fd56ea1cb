// The layer-one direct connection of one Tolm low port: NAT detections on
// two STUN clients, hole tests and direct UDP data through its socket
// helper, and the requests waiting for each result.
//
// A direct connection is never destroyed (its driver's thread runs for the
// process): MakeLayerOneDirectConnection is the only place that makes one,
// and when its last reference goes it is cleaned and put on the process's
// spare list, from which the next maker call takes it.
#ifndef CLIENT_KORVANE_LAYER_ONE_DIRECT_CONNECTION_H_
#define CLIENT_KORVANE_LAYER_ONE_DIRECT_CONNECTION_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/message_loop.h"
#include "base/named_lock.h"
#include "client/korvane_stun_client.h"
#include "client/layer_one_direct_socket_helper.h"
#include "transport/korvane_layer_one_direct_connection_if.h"

class KorvaneSTUNClientFactory;

namespace net {

class KorvaneLayerOneDirectConnection : public KorvaneLayerOneDirectConnectionIf,
                                        public KorvaneSTUNClientVisitorIf,
                                        public LayerOneDirectSocketHelperOwnerIf {
 public:
  // |monitor_loop| runs the hole-test monitor (module 3's loop in the
  // engine).
  explicit KorvaneLayerOneDirectConnection(
      std::shared_ptr<base::SingleThreadTaskRunner> monitor_loop);
  ~KorvaneLayerOneDirectConnection() override;

  // KorvaneLayerOneDirectConnectionIf
  void SetHostIp(const std::string& host_ip) override;
  void SetVisitor(LayerOneDirectConnectionVisitorIf* visitor) override;
  void EnableSocketRx(int32_t fd, uint64_t connection_id) override;
  void EnableSocketTx(int32_t fd, uint64_t connection_id) override;
  void StopSocket(int32_t fd) override;
  int32_t SendData(int32_t fd, int32_t level, const char* data, int32_t length,
                   const IPEndPoint* self, const IPEndPoint* peer,
                   const WriteCompletionCallback* completion) override;
  // Index mod the server count picks the client: 0 the first, else the
  // second. Without servers or that client nothing starts and the
  // requester is never answered.
  void StartNewHoleDetect(int32_t stun_index, int32_t fd,
                          LayerOneByPassRequesterIf* requester) override;
  bool StartHoleTest(int32_t fd, LayerOneByPassRequesterIf* requester, int32_t test_seconds,
                     const LayerOneDirectConnectCfg& self,
                     const LayerOneDirectConnectCfg& remote) override;
  bool CanTxData(int32_t fd) override;
  bool CanRxData(int32_t fd);
  // New clients from the process's factory for its first two servers.
  void ResetSTUNClient() override;

  // KorvaneSTUNClientVisitorIf, on a "stunclient" thread.
  void OnNATNewHoleDone(uint64_t ticket, const LayerOneDirectConnectCfg& config) override;

  // LayerOneDirectSocketHelperOwnerIf
  void OnHoleTestDone(int32_t fd, const HoleTestResult& result) override;
  void OnHoleTestDataReceived(int32_t fd, const IPEndPoint& peer) override;
  void OnL2ByPassDataIn(int32_t fd, std::vector<std::unique_ptr<udpPacket>> packets) override;

  // What the recycling deleter does before the connection goes on the
  // spare list: no visitor, no request, no socket, no STUN client.
  void Recycle();

  LayerOneDirectSocketHelper& socket_helper() { return *helper_; }
  size_t pending_detection_count();
  size_t pending_hole_test_count();
  LayerOneDirectConnectionVisitorIf* visitor() const { return visitor_; }
  std::vector<std::string> stun_servers();

 private:
  struct Detection {
    uint64_t ticket;
    int32_t fd;
    LayerOneByPassRequesterIf* requester;
  };
  struct HoleTest {
    LayerOneByPassRequesterIf* requester;
    LayerOneDirectConnectCfg self;
    LayerOneDirectConnectCfg remote;
  };

  // Read on every result thread; the low port sets it from its loops.
  std::atomic<LayerOneDirectConnectionVisitorIf*> visitor_{nullptr};
  // Guards everything below (level 5). Never held while the visitor, a
  // STUN client or the socket helper is called.
  oxa::NamedLock lock_{"KorvaneLayerOneDirectConnection", 5};
  std::shared_ptr<KorvaneSTUNClient> stun_client_1_;
  std::shared_ptr<KorvaneSTUNClient> stun_client_2_;
  std::vector<std::string> stun_servers_;
  // Requests in arrival order, each with the ticket its result comes back
  // with.
  std::deque<Detection> detections_;
  std::map<int32_t, HoleTest> hole_tests_;
  uint64_t next_ticket_ = 1;
  std::string host_ip_ = "0.0.0.0";
  std::unique_ptr<LayerOneDirectSocketHelper> helper_;
};

// A spare direct connection, or a new one whose last reference recycles it
// instead of deleting it. The makers table's direct-connection supply.
std::shared_ptr<KorvaneLayerOneDirectConnectionIf> MakeLayerOneDirectConnection();
// The first spare, or null. The list is process-wide and never destroyed.
std::shared_ptr<KorvaneLayerOneDirectConnection> PopPendingDeleteDirectConnection();
size_t PendingDeleteDirectConnectionCount();

}  // namespace net

#endif  // CLIENT_KORVANE_LAYER_ONE_DIRECT_CONNECTION_H_
