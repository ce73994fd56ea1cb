/*
 * Packets cross to the tunnel loop through a locked list and posted tasks. ProcessPacketIn appends
 * and posts a drain if none is waiting, and WritePacket offers the list's head to
 * stack_tcp_implement until the list is empty or the stack refuses. Accepted flows come back
 * through HandleNewConnection, which posts ProcessNewConnection to wrap them and pass them to the
 * acceptor. The writer has to be set before the first Start, which builds the protocol object;
 * later Starts replace just the loop and the delegate.
 */
#include "vpn/stack/stack_module_interface.h"

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "engine/registered_parameters.h"
#include "vpn/stack/ts_tcp_socket.h"
#include "vpn/tcpip/core/netif.h"
#include "vpn/tcpip/core/stack_state.h"
#include "vpn/tcpip/core/timeouts.h"
#include "vpn/vpn_data.h"
#include "vpn/vpn_handoffs.h"

namespace net {

StackModuleInterface::StackModuleInterface() {
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "StackModuleInterface::StackModuleInterface");
}

// The timer holds a plain pointer to this object, so it is stopped before the members go. Posted
// tasks are bound to weak pointers and do nothing once the object is gone.
StackModuleInterface::~StackModuleInterface() { stack_timer_.Stop(); }

void StackModuleInterface::CheckRunTime() const {
  base::MessageLoop* _pRunTime = run_time_.load(std::memory_order_acquire);
  CHECK(base::MessageLoop::current() == _pRunTime);
}

// Only the first Start passes the writer on, so one set later does not reach the protocol object.
void StackModuleInterface::SetWriter(VpnPacketOutputIf* writer) { writer_ = writer; }

void StackModuleInterface::SetFlowSocketMaker(FlowSocketMaker maker) {
  flow_socket_maker_ = std::move(maker);
  // Before the first Start there is no protocol object; Start then hands over the stored maker.
  if (protocol_) protocol_->SetFlowSocketMaker(flow_socket_maker_);
}

void StackModuleInterface::SetProxySocketMaker(ProxySocketMaker maker) {
  proxy_socket_maker_ = std::move(maker);
}

void StackModuleInterface::Start(base::MessageLoop* loop, VpnAcceptorIf* delegate) {
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "StackModuleInterface::Start");
  {
    std::lock_guard<std::mutex> hold(lock_);
    run_time_.store(loop, std::memory_order_release);
  }
  delegate_.store(delegate, std::memory_order_release);
  if (protocol_) return;
  protocol_ = std::make_unique<stack_tcp_implement>();
  protocol_->SetFlowSocketMaker(flow_socket_maker_);
  // Has to precede the protocol's Start and the MTU assignment, as both use netif_list without a
  // null test and this call initialises the stack.
  protocol_->init_local_protocol(this, writer_);
  protocol_->Start();
  uint16_t mtu;
  {
    std::lock_guard<std::mutex> hold(lock_);
    mtu = mtu_;
  }
  tcpip::stack_state().netif_list->mtu = mtu;
  // Posted because StartStackTimer checks that it is on the tunnel loop, while Start runs on its
  // caller's thread.
  loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("StackModuleInterface::Start"),
                 base::BindOnce(&StackModuleInterface::StartStackTimer,
                                weak_factory_.GetWeakPtr()));
}

void StackModuleInterface::SetMtu(uint16_t mtu) {
  auto apply = [](uint16_t value) {
    // With no interface yet this does nothing, and the value waits in mtu_ for Start to apply it.
    if (tcpip::netif* nif = tcpip::stack_state().netif_list) nif->mtu = value;
  };
  base::MessageLoop* loop;
  {
    std::lock_guard<std::mutex> hold(lock_);
    loop = run_time_.load(std::memory_order_acquire);
    mtu_ = mtu;  // for a Start still to come
  }
  // The stack's state belongs to the tunnel loop once it runs.
  if (loop && base::MessageLoop::current() != loop) {
    loop->PostTask(FROM_HERE, base::BindOnce(apply, mtu));
  } else {
    apply(mtu);
  }
}

void StackModuleInterface::StartStackTimer() {
  CheckRunTime();
  stack_timer_.SetTaskRunner(run_time_.load(std::memory_order_acquire)->task_runner());
  stack_timer_.Start(FROM_HERE_WITH_EXPLICIT_FUNCTION("StackModuleInterface::StartStackTimer"),
                     base::TimeDelta::FromMicroseconds(kStackTickUs), this,
                     &StackModuleInterface::OnStackTimer);
}

void StackModuleInterface::OnStackTimer() {
  tcpip::sys_check_timeouts();
  tcpip::sys_restart_timeouts();
  // A packet the stack refused waits at the head; offer it again now
  // rather than when another packet happens to arrive.
  std::lock_guard<std::mutex> hold(lock_);
  // The list can be non-empty with no drain posted in two cases: the last drain stopped at a
  // refused packet, or packets were queued before there was a loop.
  if (!pending_.empty() && !posted_) PostDrainLocked();
}

// The caller holds lock_ and has made sure that run_time_ is set. The flag lets later arrivals
// share the waiting task: a hundred packets queued before the loop gets to it cost one post.
void StackModuleInterface::PostDrainLocked() {
  posted_ = true;
  run_time_.load(std::memory_order_acquire)
      ->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("StackModuleInterface::ProcessPacketIn"),
                      base::BindOnce(&StackModuleInterface::WritePacket,
                                     weak_factory_.GetWeakPtr()));
}

void StackModuleInterface::ProcessPacketIn(std::shared_ptr<VpnData> packet) {
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "StackModuleInterface::ProcessPacketIn packet Count=%u addr=%p",
                 packet->length(), static_cast<const void*>(packet->data()));
  std::lock_guard<std::mutex> hold(lock_);
  // The cap counts bytes, not packets, and may be met exactly. With 16,776,000 bytes waiting out
  // of 16,777,216, a packet of 1,216 bytes still fits and one of 1,500 is refused.
  if (pending_bytes_ + packet->length() > kMaxPendingBytes) {
    // The device's TCP sends it again.
    if (dropped_++ % 1000 == 0) {
      // Logged for the 1st, 1,001st and 2,001st drop and so on, so a flood does not fill the log.
      LOGITEM_PRINTF(oxa::channel::vpn_Debug(),
                     "StackModuleInterface::ProcessPacketIn pending list full, dropped=%llu",
                     static_cast<unsigned long long>(dropped_));
    }
    return;
  }
  pending_bytes_ += packet->length();
  pending_.push_back(std::move(packet));
  // Before the first Start there is no loop to post to, so the packet just waits; the next arrival
  // or timer tick after Start gets it drained.
  if (!posted_ && run_time_.load(std::memory_order_acquire)) {
    GetVpnHandoffs().reader_to_stack.fetch_add(1, std::memory_order_relaxed);
    PostDrainLocked();
  }
}

void StackModuleInterface::WritePacket() {
  CheckRunTime();
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "StackModuleInterface::WritePacket");
  uint64_t total_send = 0;
  std::unique_lock<std::mutex> hold(lock_);
  // Cleared before draining, so that a packet arriving while the lock is released can post again,
  // and so that the timer can post after an early return. A surplus drain finds an empty list and
  // ends.
  posted_ = false;
  while (!pending_.empty()) {
    // The lock stays held while the stack processes the packet: a reader
    // handing in the next one waits that long.
    int32_t taken = protocol_->WritePacket(pending_.front());
    // The refused packet keeps its place and its share of pending_bytes_, which preserves the
    // packet order for the next attempt.
    if (taken == 0) {
      LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "StackModuleInterface::WritePacket total_send=%llu",
                     static_cast<unsigned long long>(total_send));
      return;
    }
    total_send += static_cast<uint64_t>(taken);
    // Also reached when the stack dropped the packet and returned -1: it leaves the list just as a
    // delivered one does.
    pending_bytes_ -= pending_.front()->length();
    pending_.pop_front();
    // Released between packets so that readers can append during a long drain; the loop tests the
    // list again under the lock.
    hold.unlock();
    if (drain_step_hook_) drain_step_hook_();
    hold.lock();
  }
}

// The task carries its own references to |flow| and |socket|, which keep both alive until it has
// run.
void StackModuleInterface::HandleNewConnection(const std::shared_ptr<TSTCPSocketDelegate>& flow,
                                               const std::shared_ptr<TSTCPSocket>& socket) {
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "StackModuleInterface::HandleNewConnection%s",
                 socket->description().c_str());
  // SendEvent: handled once the stack is done with the current segment.
  run_time_.load(std::memory_order_acquire)
      ->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("StackModuleInterface::SendEvent"),
                      base::BindOnce(&StackModuleInterface::ProcessNewConnection,
                                     weak_factory_.GetWeakPtr(), flow, socket));
}

void StackModuleInterface::ProcessNewConnection(std::shared_ptr<TSTCPSocketDelegate> flow,
                                                std::shared_ptr<TSTCPSocket> socket) {
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "StackModuleInterface::ProcessNewConnection%s",
                 socket->description().c_str());
  // Without a maker nobody takes the flow, and the task's references to it are released on return.
  if (!proxy_socket_maker_) return;
  std::shared_ptr<DirectProxySocket> proxy = proxy_socket_maker_(flow);
  VpnAcceptorIf* acceptor = delegate_.load(std::memory_order_acquire);
  if (proxy && acceptor) acceptor->didAcceptProxySocket(std::move(proxy));
}

uint64_t StackModuleInterface::dropped_packets() const {
  std::lock_guard<std::mutex> hold(lock_);
  return dropped_;
}

size_t StackModuleInterface::pending_packets() const {
  std::lock_guard<std::mutex> hold(lock_);
  return pending_.size();
}

}  // namespace net
