// StackModuleInterface: the VPN service's door to the user-space stack. It
// queues the device's TCP packets from any thread, drains them into the
// stack on the tunnel loop, ticks the stack's timers, and hands each
// accepted flow on.
#ifndef VPN_STACK_STACK_MODULE_INTERFACE_H_
#define VPN_STACK_STACK_MODULE_INTERFACE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>

#include "base/timer.h"
#include "base/weak_ptr.h"
#include "vpn/stack/stack_tcp_implement.h"
#include "vpn/vpn_seams.h"

namespace net {

// Wraps an accepted flow in the tunnel's proxy socket.
using ProxySocketMaker = std::function<std::shared_ptr<DirectProxySocket>(
    const std::shared_ptr<TSTCPSocketDelegate>&)>;

// The pending list's cap: a local program cannot exhaust memory with it.
constexpr size_t kMaxPendingBytes = 16u << 20;
// The stack's tick. The TCP timer is a 250 ms timeout, so each tick runs it
// once and a delayed ACK leaves within RFC 1122's 0.5 s.
constexpr int64_t kStackTickUs = 250000;

class StackModuleInterface : public StackModuleIf, public NewConnectionHandlerIf {
 public:
  StackModuleInterface();
  ~StackModuleInterface() override;

  void SetWriter(VpnPacketOutputIf* writer) override;
  void Start(base::MessageLoop* loop, VpnAcceptorIf* delegate) override;
  // Does nothing: the stack, its listener and its timer stay for a later
  // Start.
  void Stop() override {}
  void ProcessPacketIn(std::shared_ptr<VpnData> packet) override;
  void SetMtu(uint16_t mtu) override;

  void HandleNewConnection(const std::shared_ptr<TSTCPSocketDelegate>& flow,
                           const std::shared_ptr<TSTCPSocket>& socket) override;

  // Set before Start; called on the stack thread.
  void SetFlowSocketMaker(FlowSocketMaker maker);
  void SetProxySocketMaker(ProxySocketMaker maker);

  // Packets refused at the pending list's cap.
  uint64_t dropped_packets() const;
  size_t pending_packets() const;
  stack_tcp_implement* protocol() const { return protocol_.get(); }
  // The timer's task, for tests that tick by hand (stack thread).
  void OnStackTimer();
  // Tests: runs inside a drain after each packet, with the lock released,
  // where a reader's packet can join the list mid-drain.
  void SetDrainStepHookForTesting(std::function<void()> hook) {
    drain_step_hook_ = std::move(hook);
  }

 private:
  void CheckRunTime() const;
  void StartStackTimer();
  void WritePacket();
  void PostDrainLocked();
  void ProcessNewConnection(std::shared_ptr<TSTCPSocketDelegate> flow,
                            std::shared_ptr<TSTCPSocket> socket);

  // Start writes these from the caller's thread on every start while the
  // stack thread reads them; posters also read run_time_ under lock_ so a
  // post and a Start do not interleave.
  std::atomic<base::MessageLoop*> run_time_{nullptr};
  std::unique_ptr<stack_tcp_implement> protocol_;
  VpnPacketOutputIf* writer_ = nullptr;
  std::atomic<VpnAcceptorIf*> delegate_{nullptr};
  FlowSocketMaker flow_socket_maker_;
  ProxySocketMaker proxy_socket_maker_;

  mutable std::mutex lock_;
  std::deque<std::shared_ptr<VpnData>> pending_;  // guarded by lock_
  size_t pending_bytes_ = 0;                      // guarded by lock_
  bool posted_ = false;                           // guarded by lock_
  uint64_t dropped_ = 0;                          // guarded by lock_
  uint16_t mtu_ = 0;                              // guarded by lock_; 0: no fragmenting
  std::function<void()> drain_step_hook_;

  base::RepeatingTimer stack_timer_;
  base::WeakPtrFactory<StackModuleInterface> weak_factory_{this};
};

}  // namespace net

#endif  // VPN_STACK_STACK_MODULE_INTERFACE_H_
