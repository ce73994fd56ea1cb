/*
 * Sorts the device's UDP packets into sessions. ProcessPacketIn queues packets under a lock and
 * posts a single drain task; on the tunnel loop each packet is parsed, matched to a session by its
 * flow description, or given a new one, and passed on. Sessions report back through HandleClose
 * when their connection is gone and leave the map after a delay. The map is used without a lock,
 * so only the queue side may be entered from other threads.
 */
#include "vpn/udp/udp_session_manager.h"

#include <atomic>
#include <vector>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "vpn/connection/nw_tcp_connection_manager.h"
#include "vpn/tunnel/tunnel_log.h"
#include "vpn/udp/udp_header.h"
#include "vpn/udp/udp_session.h"
#include "vpn/vpn_data.h"
#include "vpn/vpn_handoffs.h"

namespace net {

namespace {

// Read when a timer or removal is scheduled, so a change does not affect those already running.
std::atomic<int64_t> g_idle_period_ms{kUdpIdlePeriodMs};
std::atomic<int64_t> g_removal_delay_ms{kUdpRemovalDelayMs};

}  // namespace

void UdpSessionManager::SetIdlePeriodForTesting(base::TimeDelta period) {
  g_idle_period_ms.store(period.InMilliseconds());
}

base::TimeDelta UdpSessionManager::idle_period() {
  return base::TimeDelta::FromMilliseconds(g_idle_period_ms.load());
}

void UdpSessionManager::SetRemovalDelayForTesting(base::TimeDelta delay) {
  g_removal_delay_ms.store(delay.InMilliseconds());
}

UdpSessionManager::UdpSessionManager(NWTCPConnectionManager* connections)
    : connections_(connections ? connections : NWTCPConnectionManager::GetInstance()) {}

UdpSessionManager::~UdpSessionManager() = default;

void UdpSessionManager::SetRuntimeLoop(base::MessageLoop* loop) { run_time_.store(loop); }

void UdpSessionManager::ProcessPacketIn(std::shared_ptr<VpnData> packet) {
  std::lock_guard<std::mutex> hold(list_lock_);
  pending_.push_back(std::move(packet));
  // One posted task serves all packets queued before it runs: three quick arrivals cause one post,
  // and the last two return here.
  if (drain_pending_) return;
  base::MessageLoop* loop = run_time_.load();
  if (!loop) {
    // Without a loop nothing could drain the queue, so packets are discarded instead of piling up.
    pending_.clear();
    return;
  }
  drain_pending_ = true;
  // Counts posted drain tasks, not packets.
  GetVpnHandoffs().reader_to_stack.fetch_add(1, std::memory_order_relaxed);
  loop->PostTask(FROM_HERE, base::BindOnce(&UdpSessionManager::HandleProcessPacketIn,
                                           weak_factory_.GetWeakPtr()));
}

void UdpSessionManager::HandleProcessPacketIn() {
  std::deque<std::shared_ptr<VpnData>> packets;
  {
    std::lock_guard<std::mutex> hold(list_lock_);
    // Cleared in the same locked section as the swap. A packet queued afterwards therefore posts a
    // new task, and none can be left behind without one. Handling happens outside the lock so the
    // queuing thread is not held up.
    drain_pending_ = false;
    packets.swap(pending_);
  }
  for (const auto& packet : packets) HandlePacket(packet);
}

void UdpSessionManager::HandlePacket(const std::shared_ptr<VpnData>& packet) {
  base::MessageLoop* loop = run_time_.load();
  CHECK_TUNNEL_LOOP(loop);
  UdpDatagramView view;
  if (!ReadUdpDatagram(packet->data(), packet->length(), &view)) {
    // fetch_add returns the previous value, so one is added to include this packet.
    const uint64_t dropped = dropped_.fetch_add(1) + 1;
    LOGITEM_PRINTF(oxa::channel::vpn_Infor(),
                   "UdpSessionManager::HandlePacket dropped a malformed datagram of %u bytes "
                   "(%llu so far)",
                   packet->length(), static_cast<unsigned long long>(dropped));
    return;
  }
  // The remote end comes first: the session connects to the key's destination. Ports are part of
  // the key, so two local ports talking to the same remote endpoint get separate sessions.
  const FlowSession key(DottedAddress(view.destination), view.destination_port,
                        DottedAddress(view.source), view.source_port);
  std::shared_ptr<UdpSession> session = Find(key.description());
  if (!session) {
    session = std::make_shared<UdpSession>(key, this, loop, connections_);
    const int32_t fd = session->CreateKorvaneSocket();
    // Zero counts as failure too. The session has not been stored yet, so it is freed on return,
    // this packet is lost and the flow's next packet tries again.
    if (fd <= 0) {
      VPN_INFOR_LOG("UdpSessionManager::HandlePacket", " create korvane fd failed");
      return;
    }
    CHECK(session->CreateStackUdpSocket(fd));
    // Registered only after both ends exist, so Find never returns a half-built session.
    sessions_[key.description()] = session;
  }
  session->PutStackDataIn(packet);
}

void UdpSessionManager::CloseAll() {
  // Strong references are gathered first, so closing does not depend on the map staying unchanged.
  // Sessions whose stack side is already closed are skipped.
  std::vector<std::shared_ptr<UdpSession>> open;
  for (auto& [key, session] : sessions_) {
    if (!session->stack_socket_closed()) open.push_back(session);
  }
  // The idle cause is used because it takes the branch that destroys the connection; removal then
  // follows from the connection's report.
  for (auto& session : open) session->disConnect(UdpSession::kCauseIdle);
}

void UdpSessionManager::HandleClose(const FlowSession& key) {
  base::MessageLoop* loop = base::MessageLoop::current();
  if (!loop) return;
  // The key is bound as a string of its own, independent of the session. The weak pointer turns
  // the task into a no-op if the manager is gone first.
  loop->PostDelayedTask(FROM_HERE,
                        base::BindOnce(&UdpSessionManager::RemoveSession,
                                       weak_factory_.GetWeakPtr(), key.description()),
                        base::TimeDelta::FromMilliseconds(g_removal_delay_ms.load()));
}

// Erasing an absent key does nothing, so a second removal for the same flow has no effect.
void UdpSessionManager::RemoveSession(const std::string& key) { sessions_.erase(key); }

std::shared_ptr<UdpSession> UdpSessionManager::Find(const std::string& key) const {
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

std::unique_ptr<UdpSessionManagerIf> MakeUdpSessionManager() {
  return std::make_unique<UdpSessionManager>();
}

}  // namespace net
