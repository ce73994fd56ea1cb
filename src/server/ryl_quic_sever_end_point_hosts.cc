// net::RylQuicSeverEndPoint: the host-level tables (host bindings,
// multi-host records) and the requests on them, all run on msg_loop_.
#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "server/ryl_quic_server.h"
#include "server/ryl_quic_sever_end_point.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"

namespace net {

// Tracks which connection serves each host, and uses that binding to join a multi-host master with
// its slaves, look up slave directions and delete connections by host id. A connect event writes
// the binding and an unbind request erases it, while an accepted multi-host record is stored apart
// and outlives the unbind. On a layer 1 back gateway master and slaves may connect in either
// order: the later event finds the other side through the host id, whose bits 28 to 30 hold the
// slave index and are zero for a master. PostToMsgLoop brings requests to the loop that owns the
// tables and aborts if that loop is not set yet.
void RylQuicSeverEndPoint::PostToMsgLoop(const char* from,
                                         std::function<void(RylQuicSeverEndPoint*)> task) {
  base::MessageLoop* loop = msg_loop();
  CHECK(loop);
  loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION(from),
                 base::BindOnce(
                     [](base::WeakPtr<RylQuicSeverEndPoint> endpoint,
                        std::function<void(RylQuicSeverEndPoint*)> run) {
                       // The weak reference is tested when the task runs, not when it is posted,
                       // so a task still queued when the endpoint goes away is dropped.
                       if (endpoint) run(endpoint.get());
                     },
                     weak_factory_.GetWeakPtr(), std::move(task)));
}

// 0 stands for "not bound", so callers test for it before they look up a server.
uint64_t RylQuicSeverEndPoint::BoundConnection(uint32_t host_id) const {
  auto it = host_bindings_.find(host_id);
  return it == host_bindings_.end() ? 0 : it->second;
}

// Works from the master's state: the slave's host id leads to the master's binding, that to the
// master's server, and the server answers with the direction of the slave index. Without a bound
// master that still has a server the result is 0.
int32_t RylQuicSeverEndPoint::SlaveDirection(uint64_t c, uint32_t h, uint32_t slave) {
  // Clears bits 28 to 30 and keeps bit 31: slave 2 with host id 0xA0000005 belongs to master
  // 0x80000005.
  const uint32_t master_host = h & 0x8FFFFFFFu;
  auto bound = host_bindings_.find(master_host);
  RylQuicServer* master = bound == host_bindings_.end() ? nullptr : GetQuicServer(bound->second);
  if (master == nullptr) {
    LOG(ERROR) << "net::RylQuicSeverEndPoint::HanderNewConnection"
               << " error master not found conn_id=" << c << " master_host_id=" << master_host;
    return 0;
  }
  auto record = multi_host_records_.find(master_host);
  // A slave count of 0 means this master server has no slave information yet, for example after
  // the master came back on a new connection. The stored record fills it in before the direction
  // is read; information already set is left alone.
  if (record != multi_host_records_.end() && master->slave_count() == 0) {
    LOG(INFO) << "net::RylQuicSeverEndPoint::HanderNewConnection"
              << " reset fd direction to master" << c << " master_host_id=" << master_host;
    master->SetSlaveInfo(record->second.slave_count, record->second.directions);
  }
  const int32_t direction = master->slave_direction(slave);
  if (direction == 0) {
    LOG(ERROR) << "net::RylQuicSeverEndPoint::HanderNewConnection"
               << " error get fd direction from master" << c << " master_host_id=" << master_host;
    // The failure is reported on the master's connection; the slave's own refusal is the returned
    // 0.
    master->SendAddMultiHostResp(kCauseMultiHostFailed);
  }
  return direction;
}

void RylQuicSeverEndPoint::SendOnEvtConnected(uint32_t host_id, uint64_t connection_id) {
  PostToMsgLoop("net::RylQuicSeverEndPoint::SendOnEvtConnected",
                [host_id, connection_id](RylQuicSeverEndPoint* e) {
                  e->HandleOnEvtConnected(host_id, connection_id);
                });
}

void RylQuicSeverEndPoint::HandleOnEvtConnected(uint32_t h, uint64_t c) {
  // The newest connection wins, replacing an earlier binding of the same host. This comes before
  // the mode checks, so the binding is kept even when the rest of the handler has nothing to do.
  host_bindings_[h] = c;
  const int32_t mode = work_mode();
  if (mode == APP_MODE) return;
  const uint32_t slave = (h >> 28) & 7;
  if (mode == RYL_FGW) {
    if (RylQuicServer* server = GetQuicServer(c)) server->SetSlaveConnected(h);
    return;
  }
  if (layer() != 1) return;
  if (slave != 0) {
    const uint64_t master_id = BoundConnection(h & 0x8FFFFFFFu);
    RylQuicServer* master = master_id == 0 ? nullptr : GetQuicServer(master_id);
    // The slave's binding stays in place here, which lets a back-gateway master that connects
    // later find it in the loop below.
    if (master == nullptr) {
      LOG(WARNING) << "warning:" << "net::RylQuicSeverEndPoint::HandleOnEvtConnected"
                   << " slave host id can't get master host " << h;
      return;
    }
    master->SetSlaveConnected(h);
    master->TryStartHostRegisterToRelay(h);
    return;
  }
  if (mode != RYL_BGW) return;
  // A master connected: it picks up the slaves already bound. A disconnect
  // may race the posted event, so a missing master is logged, not fatal.
  RylQuicServer* master = GetQuicServer(c);
  if (master == nullptr) {
    LOG(ERROR) << "net::RylQuicSeverEndPoint::HandleOnEvtConnected master " << h
               << " has no server, skipped";
    return;
  }
  LOG(INFO) << "net::RylQuicSeverEndPoint::HandleOnEvtConnected"
            << " ReCheck all slave online status host_id=" << h;
  auto record = multi_host_records_.find(h);
  // This must come before the slaves are marked as connected, so that the master knows its slave
  // count and directions when its readiness is checked.
  if (master->multi_host_master() && master->slave_count() == 0 &&
      record != multi_host_records_.end()) {
    LOG(INFO) << "net::RylQuicSeverEndPoint::HandleOnEvtConnected"
              << " reset fd direction to master " << c << " master_host_id=" << h << " slave cnt "
              << record->second.slave_count;
    master->SetSlaveInfo(record->second.slave_count, record->second.directions);
  }
  for (uint32_t i = 1; i <= 7; ++i) {
    // The slave bits of h are zero at this point, so OR-ing in the index gives the slave's host
    // id: h = 0x00000005 with i = 2 gives 0x20000005.
    const uint32_t g = h | (i << 28);
    const uint64_t slave_id = BoundConnection(g);
    if (slave_id == 0) continue;
    const bool before = master->IsCanStartHostRegister();
    master->SetSlaveConnected(g);
    const bool after = master->IsCanStartHostRegister();
    LOG(INFO) << "net::RylQuicSeverEndPoint::HandleOnEvtConnected"
              << " ReCheck all slave online status,host=" << g << " check slave index " << i
              << " old_register_status=" << before << " now_register_status=" << after;
    // Registration is tried just for the slave that changes the master's readiness; slaves that
    // leave the answer as it was do not trigger it again.
    if (before != after) {
      LOG(INFO) << "net::RylQuicSeverEndPoint::HandleOnEvtConnected" << " master host " << h
                << " connect event ";
      master->TryStartHostRegisterToRelay(h);
    }
  }
}

void RylQuicSeverEndPoint::SendUnbindHostID2ConnectionIDReq(uint32_t host_id) {
  PostToMsgLoop("net::RylQuicSeverEndPoint::SendUnbindHostID2ConnectionIDReq",
                [host_id](RylQuicSeverEndPoint* e) {
                  e->HandleUnbindHostID2ConnectionIDReq(host_id);
                });
}

// Erasing a host that is not bound does nothing. The host's multi-host record is kept for its next
// connection.
void RylQuicSeverEndPoint::HandleUnbindHostID2ConnectionIDReq(uint32_t host_id) {
  host_bindings_.erase(host_id);
}

void RylQuicSeverEndPoint::SendAddMultiHost(uint64_t connection_id,
                                            std::unique_ptr<MultiHostInfo> record) {
  // std::function needs a copyable callable and a unique_ptr capture is not, so the owner is
  // wrapped in a shared_ptr and moved out when the task runs.
  auto shared = std::make_shared<std::unique_ptr<MultiHostInfo>>(std::move(record));
  PostToMsgLoop("net::RylQuicSeverEndPoint::SendAddMultiHost",
                [connection_id, shared](RylQuicSeverEndPoint* e) {
                  e->HandleAddMultiHostReq(connection_id, std::move(*shared));
                });
}

void RylQuicSeverEndPoint::SendAddMultiHost(uint64_t connection_id, const uint8_t* record16) {
  auto record = std::make_unique<MultiHostInfo>();
  // The bytes are copied before the call returns, so the caller may reuse its buffer at once. It
  // must hold at least sizeof(MultiHostInfo) bytes, and the fields are taken as they lie, without
  // byte order conversion.
  std::memcpy(record.get(), record16, sizeof(MultiHostInfo));
  SendAddMultiHost(connection_id, std::move(record));
}

void RylQuicSeverEndPoint::HandleAddMultiHostReq(uint64_t c,
                                                 std::unique_ptr<MultiHostInfo> record) {
  LOG(INFO) << "net::RylQuicSeverEndPoint::HandleAddMultiHostReq" << " host_id="
            << record->host_id << " conn_id=" << c << " slave_count=" << record->slave_count;
  RylQuicServer* server = GetQuicServer(c);
  if (server == nullptr) {
    LOG(ERROR) << "error not found quic server conn_id=" << c;
    return;
  }
  // The record comes from the device: it may only describe the connection's
  // own host, with at most seven slaves.
  if (record->slave_count > kMaxSlaveCount || record->host_id != server->tag_host_id()) {
    LOG(ERROR) << "net::RylQuicSeverEndPoint::HandleAddMultiHostReq refused: host_id="
               << record->host_id << " slave_count=" << record->slave_count
               << " on the connection of host " << server->tag_host_id();
    server->SendAddMultiHostResp(kCauseMultiHostFailed);
    return;
  }
  server->SetSlaveInfo(record->slave_count, record->directions);
  server->SendAddMultiHostResp(0);
  // Reached by accepted records alone; a newer one replaces the older. SlaveDirection and
  // HandleOnEvtConnected read it back when a master server has no slave information.
  multi_host_records_[record->host_id] = *record;
}

void RylQuicSeverEndPoint::SendRemoveClientByHostIDReq(uint32_t host_id, int32_t cause,
                                                       bool need_wait) {
  LOG(INFO) << "accessLog " << "net::RylQuicSeverEndPoint::SendRemoveClientByHostIDReq"
            << " host_id=" << host_id << " errcause=" << cause << " need_wait=" << need_wait;
  base::MessageLoop* loop = msg_loop();
  CHECK(loop);
  std::shared_ptr<oxa::SyncWaiter> waiter;
  if (need_wait) {
    // Waiting on msg_loop_ itself would block the loop that has to run the posted task, so the
    // wait would never end.
    CHECK(loop != base::MessageLoop::current());
    waiter = std::make_shared<oxa::SyncWaiter>();
  }
  if (loop == base::MessageLoop::current()) {
    HandleRemoveClientByHostID(host_id, cause, nullptr);
    return;
  }
  loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION(
                     "net::RylQuicSeverEndPoint::SendRemoveClientByHostIDReq"),
                 base::BindOnce(
                     [](base::WeakPtr<RylQuicSeverEndPoint> endpoint, uint32_t h, int32_t e,
                        std::shared_ptr<oxa::SyncWaiter> w) {
                       if (endpoint) {
                         endpoint->HandleRemoveClientByHostID(h, e, w);
                       } else if (w) {
                         // With the endpoint gone nobody else would release the waiter, and the
                         // calling thread would stay blocked.
                         w->Release();
                       }
                     },
                     weak_factory_.GetWeakPtr(), host_id, cause, waiter));
  if (waiter) waiter->Wait();
}

void RylQuicSeverEndPoint::HandleRemoveClientByHostID(uint32_t h, int32_t cause,
                                                      std::shared_ptr<oxa::SyncWaiter> waiter) {
  CheckOnMsgLoop();
  uint64_t c = 0;
  // For this cause the connection id is built from the host id instead of the binding, with the
  // host id in the upper 32 bits. Host 5 gives 0x0000000500000000 in RYL_FGW mode; in other modes
  // htonl swaps it first, giving 0x0500000000000000 on a little-endian machine.
  if (cause == 10006) {
    c = static_cast<uint64_t>(work_mode() == RYL_FGW ? h : htonl(h)) << 32;
  } else {
    c = BoundConnection(h);
  }
  if (c != 0) {
    LOG(INFO) << "accessLog " << "net::RylQuicSeverEndPoint::HandleRemoveClientByHostID"
              << " connection_id=" << c << " host_id=" << h << " errcause=" << cause;
    if (RylQuicServer* server = GetQuicServer(c)) {
      // The waiter is handed over before the delete request is sent, so it is in place when the
      // deletion proceeds.
      if (waiter) {
        server->StartSyncWaiting("net::RylQuicSeverEndPoint::HandleRemoveClientByHostID",
                                 std::move(waiter));
      }
      server->SendDeleteRequest(cause);
    }
  }
  // Moving the waiter to a server leaves this pointer null, so the release happens here just when
  // no server took it: the host is unbound or its server is gone. The caller then wakes without a
  // deletion.
  if (waiter) waiter->Release();
}

void RylQuicSeverEndPoint::ForwardProtocolMessage(uint64_t connection_id,
                                                  std::unique_ptr<RelayResponseEvent> event) {
  // The server table belongs to msg_loop_, so a call from another thread posts itself there and
  // runs again from the top. The closed-host test is thus made at delivery time, not when the
  // message was sent.
  if (msg_loop() != base::MessageLoop::current()) {
    auto shared = std::make_shared<std::unique_ptr<RelayResponseEvent>>(std::move(event));
    PostToMsgLoop("net::RylQuicSeverEndPoint::ForwardProtocolMessage",
                  [connection_id, shared](RylQuicSeverEndPoint* e) {
                    e->ForwardProtocolMessage(connection_id, std::move(*shared));
                  });
    return;
  }
  RylQuicServer* server = GetQuicServer(connection_id);
  // The event is still owned here, so returning destroys it undelivered.
  if (server == nullptr) return;
  if (IsHostConnectionClosed(server->tag_host_id())) {
    LOG(INFO) << "net::RylQuicSeverEndPoint::ForwardProtocolMessage connection_id="
              << connection_id << " host " << server->tag_host_id() << " closed, dropped";
    return;
  }
  server->SendProtocolMessage(std::move(event));
}

void RylQuicSeverEndPoint::SendStopL1ByPassCtrlIndication(int32_t a, uint64_t connection_id,
                                                          int32_t b) {
  if (msg_loop() != base::MessageLoop::current()) {
    PostToMsgLoop("net::RylQuicSeverEndPoint::SendStopL1ByPassCtrlIndication",
                  [a, connection_id, b](RylQuicSeverEndPoint* e) {
                    e->SendStopL1ByPassCtrlIndication(a, connection_id, b);
                  });
    return;
  }
  if (RylQuicServer* server = GetQuicServer(connection_id)) server->SendStopLayerOneByPassReq();
}

void RylQuicSeverEndPoint::SendEvtL2Timeout(uint32_t host_id) {
  PostToMsgLoop("net::RylQuicSeverEndPoint::SendEvtL2Timeout", [host_id](RylQuicSeverEndPoint*) {
    LOG(INFO) << "net::RylQuicSeverEndPoint::HandleEvtL2Timeout host_id=" << host_id;
  });
}

}  // namespace net
