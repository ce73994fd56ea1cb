// RylQuicServer: the multi-host bookkeeping of a back gateway's masters and
// slaves, the multi-host answer, the by-pass stop and the waiting removals.
#include <cstring>
#include <memory>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "engine/log_item.h"
#include "server/ryl_quic_server.h"
#include "quic/session/quic_connection.h"
#include "quic/session/ryl_quic_session.h"
#include "server/ryl_quic_sever_end_point.h"
#include "tolm/tolm_socket_base.h"
#include "tolm/tolm_socket_node.h"
#include "transport/layer_one_by_pass_low_port_if.h"
#include "transport/quic_engine.h"

namespace net {
namespace {

// The item is created on first use, which C++ makes thread-safe, and is never deleted, so logging
// through it still works while other static objects are destroyed at exit.
oxa::LogItem& NatHoleChannel() {
  static oxa::LogItem* item = new oxa::LogItem(4, "NAT_HOLE", "Infor", 1);
  return *item;
}

}  // namespace

// Eight directions are read whatever slave_count says, because the array parameter is really a
// plain pointer; the caller must supply all eight bytes.
void RylQuicServer::SetSlaveInfo(uint32_t slave_count, const uint8_t directions[8]) {
  slave_count_.store(slave_count);
  for (size_t i = 0; i < 8; ++i) slave_directions_[i].store(directions[i]);
}

// Bits 28 to 30 of the host id pick the slot, so the index stays within 0 to 7: host id 0x20000005
// marks slot 2. A repeated call leaves the flag at 1.
void RylQuicServer::SetSlaveConnected(uint32_t host_id) {
  slave_connected_[(host_id >> 28) & 7].store(1);
}

// Gate for HandleStartHostRegisterToRelay: a nonzero slave index is refused at once, and a server
// that is not a multi-host master passes without a look at the flags.
bool RylQuicServer::IsCanStartHostRegister() const {
  if (SlaveIndex() != 0) return false;
  if (!multi_host_master_.load()) return true;
  const uint32_t count = slave_count_.load();
  uint32_t ok = 0;
  // Slots 0 to count are tallied, capped at the eight that exist. With count 2 and only slots 1
  // and 2 set, ok becomes 2 and the test below passes; a count of 0 never passes.
  for (uint32_t i = 0; i <= count && i < 8; ++i) ok += slave_connected_[i].load() != 0 ? 1 : 0;
  if (ok != 0 && ok == count) {
    LOG(INFO) << "RylQuicServer::IsCanStartHostRegister" << " Host slaves all connected"
              << " tag_host_id=" << tag_host_id() << " ok_count=" << ok
              << " slave_count=" << count;
    return true;
  }
  return false;
}

void RylQuicServer::SendAddMultiHostResp(int32_t code) {
  base::MessageLoop* loop = GetMessageLoopByQuicFd();
  if (loop == nullptr) return;
  loop->PostTask(FROM_HERE, base::BindOnce(
                                [](base::WeakPtr<RylQuicServer> server, int32_t c) {
                                  // The weak pointer is tested when the task runs, since the
                                  // server may be gone by then; the answer is then dropped.
                                  if (server) server->HandleAddMultiHostResp(c);
                                },
                                GetWeakPtr(), code));
}

void RylQuicServer::HandleAddMultiHostResp(int32_t code) {
  LOG(INFO) << "RylQuicServer::HandleAddMultiHostResp" << " conn_id=" << conn_id_
            << " tag_host_id_=" << tag_host_id() << " err_code=" << code;
  char body[8];
  // The eight-byte body holds the host id at offset 0 and the code at offset 4, both in the
  // machine's own byte order.
  const uint32_t host = tag_host_id();
  std::memcpy(body, &host, 4);
  std::memcpy(body + 4, &code, 4);
  SendCtrlInidication(RYL_CONTROL_ADD_MULTIHOST_RSP, 0, body, sizeof(body));
}

void RylQuicServer::SendCtrlInidication(uint8_t type, uint32_t target_host_id, const char* body,
                                        int32_t length) {
  tolmSocketBase* base = engine()->node_base();
  tolmSocketNode* node =
      base != nullptr && node_id_ != 0 ? base->getTolmSocketNodebyId(node_id_) : nullptr;
  // The length is handed on as 16 bits, so 65535 is the largest accepted; without this check 65536
  // would be cast to 0.
  if (node == nullptr || length < 0 || length > 0xFFFF) {
    // A multi-host request can race the close: logged, not fatal.
    LOG(ERROR) << "RylQuicServer::SendCtrlInidication conn_id=" << conn_id_
               << " type=" << static_cast<int>(type) << " target=" << target_host_id
               << " len=" << length << (node == nullptr ? " no node, dropped" : " too long, dropped");
    return;
  }
  node->SendCtrlIndication(tag_host_id(), target_host_id, type, body, static_cast<uint16_t>(length));
}

void RylQuicServer::SendStopLayerOneByPassReq() {
  if (NatHoleChannel().IsEnabled())
    NatHoleChannel().Printf(__FILE__, __LINE__, "RylQuicServer::SendStopLayerOneByPassReq");
  base::MessageLoop* loop = GetMessageLoopByQuicFd();
  if (loop == nullptr) return;
  loop->PostTask(FROM_HERE, base::BindOnce(
                                [](base::WeakPtr<RylQuicServer> server) {
                                  if (!server) return;
                                  // By-pass mode ends before the resend, so that the packets do
                                  // not go out into the direct path again.
                                  server->StopLayerOneByPassMode();
                                  // As the device does on its restart: what the
                                  // silent direct path lost goes again at once,
                                  // on the relay path.
                                  if (RylQuicSession* session = server->session())
                                    session->connection()->RetransmitUnackedPackets(
                                        ALL_UNACKED_RETRANSMISSION);
                                },
                                GetWeakPtr()));
}

void RylQuicServer::StopLayerOneByPassMode() {
  if (NatHoleChannel().IsEnabled())
    NatHoleChannel().Printf(__FILE__, __LINE__, "RylQuicServer::StopLayerOneByPassMode");
  LOG(INFO) << "RylQuicServer::StopLayerOneByPassMode" << ModeName() << " connection_id:"
            << conn_id_ << " RylQuicServer::StopLayerOneByPassMode ";
  // The direct path exists only between layer-two ends; on layer one there
  // is no low-port step.
  if (layer() != 2) return;
  if (LayerOneByPassLowPortIf* low_port = GetTolmSocketLowPort())
    low_port->StopLayerOneDirectConnect(GetByPassVisitor());
  by_pass_help_->Reset();
}

// Waiters collect here until ReleaseSyncWaiting takes the whole list; name only goes to the log
// and does not select who is released.
void RylQuicServer::StartSyncWaiting(const char* name, std::shared_ptr<oxa::SyncWaiter> waiter) {
  LOG(INFO) << "RylQuicServer::StartSyncWaiting " << name;
  std::lock_guard<std::mutex> lock(waiters_mu_);
  waiters_.push_back(std::move(waiter));
}

void RylQuicServer::ReleaseSyncWaiting(const char* name) {
  LOG(INFO) << "RylQuicServer::ReleaseSyncWaiting " << name;
  std::vector<std::shared_ptr<oxa::SyncWaiter>> waiters;
  {
    std::lock_guard<std::mutex> lock(waiters_mu_);
    // The swap empties the shared list under the lock and the releases then run without it, so a
    // waiter's Release cannot deadlock on waiters_mu_. A waiter added after the swap stays until
    // the next call.
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) waiter->Release();
}

}  // namespace net
