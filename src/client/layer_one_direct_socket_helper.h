// The real UDP sockets of the by-pass, one per layer-two descriptor that
// tries it: the hole test on that socket (probes to the peer's public
// address, echoes of the probes received, a verdict after the test time),
// then the descriptor's layer-two packets in both directions once the
// by-pass helpers enable them.
//
// Only the peer its own layer-two connection named is answered: a datagram
// from another sender is dropped before the echo, before confirmation and
// before delivery, so no host that reaches the public port can make the
// socket reflect datagrams or take the direct path over.
#ifndef CLIENT_LAYER_ONE_DIRECT_SOCKET_HELPER_H_
#define CLIENT_LAYER_ONE_DIRECT_SOCKET_HELPER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/time.h"
#include "base/timer.h"
#include "base/weak_ptr.h"
#include "client/direct_socket_driver.h"
#include "client/layer_one_direct_connect_cfg.h"
#include "transport/korvane_layer_one_direct_connection_if.h"

namespace base {
class WaitableEvent;
}

namespace net {

// What the helper reports, always without its own lock held.
class LayerOneDirectSocketHelperOwnerIf {
 public:
  virtual ~LayerOneDirectSocketHelperOwnerIf() = default;
  virtual void OnHoleTestDone(int32_t fd, const HoleTestResult& result) = 0;
  // The first datagram of the named peer; the owner passes it straight
  // back to OnHoleTestDataReceived.
  virtual void OnHoleTestDataReceived(int32_t fd, const IPEndPoint& peer) = 0;
  virtual void OnL2ByPassDataIn(int32_t fd, std::vector<std::unique_ptr<udpPacket>> packets) = 0;
};

class LayerOneDirectSocketHelper : public DirectSocketDriverCallbackIf {
 public:
  static constexpr int kMonitorPeriodMs = 200;
  // Probes beyond the named port when the peer's NAT maps per destination.
  static constexpr int kProbePortSpan = 20;
  // Probes of the peer that are echoed back, at most.
  static constexpr int32_t kMaxEchoes = 10;
  // Datagrams read for one readiness report, so one flooded socket cannot
  // hold "L1ByPass".
  static constexpr int kMaxReadsPerReport = 64;

  // |owner| is not owned and outlives the helper. |monitor_loop| runs the
  // hole-test monitor (module 3's "io_thread" loop); without one no test
  // can run.
  LayerOneDirectSocketHelper(LayerOneDirectSocketHelperOwnerIf* owner,
                             std::shared_ptr<base::SingleThreadTaskRunner> monitor_loop);
  ~LayerOneDirectSocketHelper() override;
  LayerOneDirectSocketHelper(const LayerOneDirectSocketHelper&) = delete;
  LayerOneDirectSocketHelper& operator=(const LayerOneDirectSocketHelper&) = delete;

  // A socket for |fd| bound to |local|, with no named peer yet (it takes
  // nothing until a test names one); false when it cannot be bound.
  bool CreateUdpSocket(int32_t fd, const IPEndPoint& local);
  void EnableSocketRx(int32_t fd);
  void EnableSocketTx(int32_t fd);
  bool CanRxData(int32_t fd);
  // Sending needs a confirmed remote: the one the named peer sent from.
  bool CanTxData(int32_t fd);
  // To the confirmed remote; -1 without a record or a confirmed remote, else
  // the full length (a lost datagram is not retried here).
  int32_t SendSocketData(int32_t fd, const char* data, int32_t length);
  // Opens the test socket and starts probing; a socket that cannot be bound
  // is reported failed at once, as is a test without the monitor's loop.
  void StartHoleTest(int32_t fd, int32_t test_seconds, const LayerOneDirectConnectCfg& self,
                     const LayerOneDirectConnectCfg& remote);
  void StopSocket(int32_t fd);
  // Every descriptor's socket (the connection is recycled).
  void StopAllSockets();
  // Takes |peer| as the in-use remote when none is confirmed yet.
  void OnHoleTestDataReceived(int32_t fd, const IPEndPoint& peer);

  // DirectSocketDriverCallbackIf
  void OnUdpDataIn(int32_t socket) override;
  void OnUdpWritable(int32_t) override {}

  DirectSocketDriverImplement& driver() { return *driver_; }
  size_t socket_count();
  // Datagrams refused: from strangers, and too long to carry.
  uint64_t strangers_dropped() const { return strangers_dropped_; }
  uint64_t oversized_dropped() const { return oversized_dropped_; }

 private:
  struct Record;
  std::shared_ptr<Record> Find(int32_t fd);
  std::shared_ptr<Record> FindBySocket(int32_t socket);
  std::shared_ptr<Record> MakeRecord(int32_t fd, const IPEndPoint& local);
  void Enter(const std::shared_ptr<Record>& record);
  // Takes |fd| out of every map and closes its socket.
  void Remove(int32_t fd);
  void SendProbeBurst(Record& record);
  void HandleUdpDataIn(Record& record);
  // Whether the datagram's sender is the named peer (or, once confirmed,
  // the in-use remote).
  bool IsNamedPeer(Record& record, const IPEndPoint& sender);
  void DropStranger(Record& record, const IPEndPoint& sender);
  // On the monitor's loop: makes the timer exist exactly while tests run.
  void SyncMonitor();
  void HoleTestingMonitorTimerExpired();
  // On the monitor's loop, at destruction.
  void StopMonitor(base::WaitableEvent* done);

  LayerOneDirectSocketHelperOwnerIf* const owner_;
  const std::shared_ptr<base::SingleThreadTaskRunner> monitor_loop_;
  std::shared_mutex lock_;
  std::map<int32_t, std::shared_ptr<Record>> by_fd_;
  std::map<int32_t, std::shared_ptr<Record>> by_socket_;
  std::map<int32_t, std::shared_ptr<Record>> running_;
  bool monitor_running_ = false;
  std::atomic<uint64_t> strangers_dropped_{0};
  std::atomic<uint64_t> oversized_dropped_{0};
  // Lives on the monitor's loop only.
  std::unique_ptr<base::RepeatingTimer> monitor_;
  std::unique_ptr<DirectSocketDriverImplement> driver_;
  // Dereferenced and invalidated on the monitor's loop only.
  base::WeakPtrFactory<LayerOneDirectSocketHelper> monitor_weak_{this};
};

}  // namespace net

#endif  // CLIENT_LAYER_ONE_DIRECT_SOCKET_HELPER_H_
