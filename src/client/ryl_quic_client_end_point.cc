/*
 * Keeps a table of client connections by id and carries work on a client to the loop that serves
 * its descriptor. createEndpoint makes the socket, the client and the table entry, so it comes
 * before connect, the resets and a delete, which look the entry up and post tasks bound to the
 * client's weak pointer. A socket reset blocks until the client's loop has swapped the descriptor,
 * then passes the protocol reset on. A closing client reports through onEvtClosed, which tells the
 * layer engine or, for a program reason, posts RemoveClient. Stops by the user sit in a second
 * table, from which either the delete task or the removal takes and reports them.
 */
#include "client/ryl_quic_client_end_point.h"

#include <set>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "base/sync_waiter.h"
#include "client/ryl_quic_client.h"
#include "client/scoped_waiter_release.h"
#include "epoll/epoll_socket_low_port.h"
#include "epoll/ryl_epoll_proxy.h"
#include "transport/quic_engine.h"

namespace net {

namespace {

// Closes a client's program reasons from its QUIC errors: from here up the
// client is removed instead of left for the layer engine to reset.
constexpr int32_t kFirstProgramReason = 80;
// Stopped by the user: after the removal the socket system hears engine
// event 7.
constexpr int32_t kReasonStoppedByUser = 10014;
constexpr int32_t kEngineEventStoppedByUser = 7;

}  // namespace

// Without a |clock| the clients get the address of the member own_clock_, so none of them may
// outlive the endpoint; the destructor waits for their deletion.
RylQuicClientEndPoint::RylQuicClientEndPoint(QuicEngine* engine, const QuicClock* clock)
    : engine_(engine),
      clock_(clock ? clock : &own_clock_),
      creation_loop_(base::MessageLoop::current()) {}

// Works in two passes: it deletes the remaining clients one by one, then waits for the tasks still
// queued on their loops. It blocks, so no loop it waits for may itself be waiting for the calling
// thread.
RylQuicClientEndPoint::~RylQuicClientEndPoint() {
  std::unordered_map<uint64_t, Entry> clients;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap empties the table under the lock and lets the waits below run without it. A close
    // that arrives meanwhile finds no entry, and onEvtClosed then posts no removal.
    clients.swap(clients_);
  }
  for (auto& [id, entry] : clients) {
    // The descriptor is closed, and the client (its alarms and connection)
    // deleted, on the client's loop; a loop that has quit drops the task and
    // the client with it.
    auto close_and_delete = [](RylEpollProxy* proxy, int32_t fd,
                               std::unique_ptr<RylQuicClient> client) {
      // Descriptor 0 stands for no socket, as in createEndpoint. The close comes before the
      // client's deletion because the proxy may still hold the client as the descriptor's user.
      if (fd > 0 && proxy != nullptr) proxy->CloseEndpoint(fd);
      client.reset();
    };
    base::MessageLoop* loop = entry.loop;
    // On the client's own loop the work runs inline: a posted task would sit behind this call, and
    // the wait for it would never end.
    if (loop == nullptr || loop == base::MessageLoop::current()) {
      close_and_delete(engine_->proxy(), entry.fd, std::move(entry.client));
      continue;
    }
    auto waiter = std::make_shared<oxa::SyncWaiter>();
    loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RylQuicClientEndPoint::~RylQuicClientEndPoint"),
                   base::BindOnce(
                       [](decltype(close_and_delete) body, RylEpollProxy* proxy, int32_t fd,
                          std::unique_ptr<RylQuicClient> client, ScopedWaiterRelease) {
                         body(proxy, fd, std::move(client));
                       },
                       close_and_delete, engine_->proxy(), entry.fd, std::move(entry.client),
                       ScopedWaiterRelease(waiter)));
    waiter->Wait();
  }
  // A removal posted by a client's close may still be queued (its client
  // already out of the table): each loop a client ran on finishes its
  // earlier tasks before the endpoint goes.
  std::set<base::MessageLoop*> loops;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A set, so a loop that served several clients is drained once.
    loops.swap(client_loops_);
  }
  for (base::MessageLoop* loop : loops) {
    if (loop == base::MessageLoop::current()) continue;
    auto waiter = std::make_shared<oxa::SyncWaiter>();
    // The empty task is a marker. RemoveClient and the delete tasks hold a bare pointer to this
    // endpoint, and those posted earlier have run once the marker is reached.
    loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RylQuicClientEndPoint::~RylQuicClientEndPoint"),
                   base::BindOnce([](ScopedWaiterRelease) {}, ScopedWaiterRelease(waiter)));
    waiter->Wait();
  }
}

// Blocks until the descriptor is closed, so callers must not hold mutex_: a task on that loop may
// be waiting for it, and neither side would move on.
void RylQuicClientEndPoint::CloseOnItsLoop(int32_t fd) {
  RylEpollProxy* proxy = engine_->proxy();
  // The epoll low port closes a descriptor on the loop of the real socket
  // beneath it, which for a second descriptor of the client's endpoint
  // index is the first one's.
  base::MessageLoop* loop = nullptr;
  // The cast gives null for another kind of low port. Then, as when there is no default loop, the
  // lookup by descriptor decides.
  if (auto* epoll_port = dynamic_cast<EpollSocketLowPort*>(engine_->low_port()))
    loop = epoll_port->GetDefaultRuntimeLoop();
  if (loop == nullptr) loop = engine_->low_port()->get_runtime_loop(fd);
  if (loop == nullptr || loop == base::MessageLoop::current()) {
    proxy->CloseEndpoint(fd);
    return;
  }
  auto waiter = std::make_shared<oxa::SyncWaiter>();
  loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RylQuicClientEndPoint::CloseOnItsLoop"),
                 base::BindOnce([](RylEpollProxy* p, int32_t d,
                                   ScopedWaiterRelease) { p->CloseEndpoint(d); },
                                proxy, fd, ScopedWaiterRelease(waiter)));
  waiter->Wait();
}

const char* RylQuicClientEndPoint::ModeName() const {
  return engine_->container() ? engine_->container()->GetModeName() : "ERROR SYSTEM";
}

// Copies the entry under the lock so that callers can post and wait without it. The copy can be
// out of date at once, which is why later steps go through the weak pointer or compare the
// client's identity. On false |handle| is left as it was.
bool RylQuicClientEndPoint::Lookup(uint64_t connection_id, Handle* handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = clients_.find(connection_id);
  if (it == clients_.end()) return false;
  handle->weak = it->second.weak;
  handle->client = it->second.client.get();
  handle->host_id = it->second.host_id;
  handle->loop = it->second.loop;
  handle->fd = it->second.fd;
  handle->self = it->second.self;
  return true;
}

// True means that the task was posted, not that it ran. The weak pointer is resolved on the
// client's loop, where the client is also deleted, so the client cannot vanish between the check
// and the call. If it is already gone, the task does nothing.
template <typename Task>
bool RylQuicClientEndPoint::PostToClient(uint64_t connection_id, const char* from, Task task) {
  Handle handle;
  if (!Lookup(connection_id, &handle) || handle.loop == nullptr) return false;
  handle.loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION(from),
                        base::BindOnce(
                            [](base::WeakPtr<RylQuicClient> weak, Task body) {
                              if (RylQuicClient* client = weak.get()) body(client);
                            },
                            handle.weak, std::move(task)));
  return true;
}

// Returns |connection_id| on success and 0 on failure, so 0 cannot serve as a usable id. The order
// is socket, duplicate check, client, bind, registration, first task; a failure after the socket
// exists closes the descriptor before returning.
uint64_t RylQuicClientEndPoint::createEndpoint(uint64_t connection_id, const IPEndPoint& local,
                                               const IPEndPoint& peer, int32_t direction,
                                               int32_t index) {
  RylEpollProxy* proxy = engine_->proxy();
  CHECK(proxy) << "RylQuicClientEndPoint::createEndpoint before the engine has its epoll proxy";
  const int32_t fd = proxy->CreateUdpSocket(index, direction);
  if (fd == 0) {
    LOG(ERROR) << "RylQuicClientEndPoint create udp socket error " << local.ToString();
    return 0;
  }
  LOG(INFO) << "RylQuicClientEndPoint::createEndpoint fd= " << fd << " layer: " << engine_->layer()
            << " endpoint_index: " << index << " on " << ModeName();
  bool closing = false;
  {
    // This early check spares making and binding a client for a known id. It does not settle the
    // matter, since the lock is released before the bind, and the test is repeated at the
    // insertion.
    std::lock_guard<std::mutex> lock(mutex_);
    if (clients_.contains(connection_id)) {
      // A host can bring this about (a second activate without a stop): the
      // registered client stays as it is.
      LOG(ERROR) << "conneciont id exist and not be removed, connection_id=" << connection_id;
      // Only noted here, because CloseOnItsLoop blocks and has to run after the lock is released.
      closing = true;
    }
  }
  if (closing) {
    CloseOnItsLoop(fd);
    return 0;
  }
  auto client = std::make_unique<RylQuicClient>(connection_id, fd, this, clock_);
  uint16_t port = 0;
  const int32_t bound = proxy->bindLocalAddr(fd, client.get(), local, &port);
  // The port comes from the bind, not from |local|: a |local| with port 0 bound to port 41000
  // gives a self endpoint with port 41000.
  IPEndPoint self(local.address(), port);
  // Layer two registers the pair with or without a container, while another layer does so only
  // when its container works in APP_MODE. A failed bind registers nothing.
  if (bound == 0 && (engine_->layer() == 2 || (engine_->container() != nullptr &&
                                              engine_->container()->WorkMode() == APP_MODE))) {
    engine_->low_port()->bind_fd_ConnectionID(fd, connection_id, &self);
  }
  // Both are set before the entry is registered, so tasks posted for the client find them in
  // place.
  client->set_self_address(self);
  client->set_endpoint_index(index);
  if (bound != 0) {
    LOG(ERROR) << "RylQuicClientEndPoint bind local addr error " << local.ToString();
    // Closed while |client| is still alive, since the proxy was given its pointer in the bind; the
    // client is destroyed at the return.
    CloseOnItsLoop(fd);
    return 0;
  }
  base::MessageLoop* loop = engine_->low_port()->get_runtime_loop(fd);
  // Taken before the move into the table, which leaves |client| null.
  base::WeakPtr<RylQuicClient> weak = client->GetWeakPtr();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!clients_.contains(connection_id)) {
      clients_[connection_id] = Entry{std::move(client), weak, loop, fd, self};
      // A stop still kept under this id was asked of an earlier client. Identity is compared by
      // address, which a new client may reuse, so the old record could otherwise be taken for a
      // stop of this one.
      pending_stops_.erase(connection_id);
      // The loop stays in the set after the client is removed, because tasks naming this endpoint
      // may still be queued there.
      if (loop != nullptr) client_loops_.insert(loop);
    } else {
      // Another thread registered the id meanwhile.
      LOG(ERROR) << "conneciont id exist and not be removed, connection_id=" << connection_id;
      closing = true;
    }
  }
  if (closing) {
    // The proxy may hold the client as the descriptor's user until the
    // descriptor is closed on its loop.
    CloseOnItsLoop(fd);
    return 0;
  }
  // Has to follow the registration: PostToClient finds the loop and the weak pointer through the
  // table.
  if (!PostToClient(connection_id, "RylQuicClient::SendEventCreateQuicConnection",
                    [self, peer, fd](RylQuicClient* c) {
                      c->SendEventCreateQuicConnection(self, peer, fd, false);
                    })) {
    LOG(ERROR) << "RylQuicClientEndPoint::createEndpoint no loop serves fd=" << fd
               << ", connection_id=" << connection_id;
  }
  VLOG(1) << "createEndpoint ok,ret id " << connection_id;
  return connection_id;
}

// A return of 0 says only that the id was known. The outcome of the connection arrives later
// through onEvtConnected.
int32_t RylQuicClientEndPoint::connect(uint64_t connection_id,
                                       const ClientConnectRequest& request) {
  Handle handle;
  if (!Lookup(connection_id, &handle)) {
    LOG(ERROR) << "RylQuicClientEndPoint::connect connection id error";
    return kClientNotFound;
  }
  LOG(INFO) << " RylQuicClientEndPoint: begin connect connection_id=" << connection_id
            << " fd=" << handle.fd;
  if (request.options && request.options->IsSetting(RYL_TAG_HOST_ID)) {
    // The client reads the same option; the copy lets a stop be reported
    // for a client that is gone before its delete request runs.
    const uint32_t host_id = request.options->GetValue32(RYL_TAG_HOST_ID);
    std::lock_guard<std::mutex> lock(mutex_);
    // Looked up again because the lock was released since Lookup. The identity test keeps the host
    // id off a new client created under the same id.
    auto it = clients_.find(connection_id);
    if (it != clients_.end() && it->second.client.get() == handle.client)
      it->second.host_id = host_id;
  }
  // A copy by value; the option set stays shared.
  ClientConnectRequest copy = request;
  PostToClient(connection_id, "RylQuicClient::SendEventConnectionRequest",
               [copy](RylQuicClient* c) { c->SendEventConnectionRequest(copy); });
  return 0;
}

// |local| may be null when only the existence matters. It receives the self endpoint of the
// table's copy, which UpdateClientCopy renews after a reset.
bool RylQuicClientEndPoint::FindClient(uint64_t connection_id, IPEndPoint* local) {
  Handle handle;
  if (!Lookup(connection_id, &handle)) return false;
  if (local != nullptr) *local = handle.self;
  return true;
}

base::MessageLoop* RylQuicClientEndPoint::GetClientRuntimeLoop(uint64_t connection_id) {
  Handle handle;
  return Lookup(connection_id, &handle) ? handle.loop : nullptr;
}

base::MessageLoop* RylQuicClientEndPoint::GetMessageLoopByConnectionId(uint64_t connection_id) {
  return GetClientRuntimeLoop(connection_id);
}

// Has the client replace its socket on its own loop and waits for the new descriptor and port. If
// the client is gone by then, the result keeps its initial zeros and the caller sees descriptor 0,
// a failure. The caller must be on another loop, as the wait would otherwise block the very task
// it waits for.
int32_t RylQuicClientEndPoint::HandleResetUdp(const Handle& handle, const IPEndPoint& local,
                                              uint16_t* port) {
  CHECK(base::MessageLoop::current() != handle.loop) << "pCurrent != pClientSelf";
  struct Result {
    int32_t fd = 0;
    uint16_t port = 0;
  };
  // Shared between this call and the task, so the storage lasts until both have let go of it.
  auto result = std::make_shared<Result>();
  auto waiter = std::make_shared<oxa::SyncWaiter>();
  handle.loop->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("RylQuicClientEndPoint::HandleResetUdp"),
      base::BindOnce(
          [](base::WeakPtr<RylQuicClient> weak, IPEndPoint local, std::shared_ptr<Result> out,
             ScopedWaiterRelease) {
            if (RylQuicClient* client = weak.get())
              out->fd = client->ReplaceClientSocket(local, &out->port);
          },
          handle.weak, local, result, ScopedWaiterRelease(waiter)));
  waiter->Wait();
  *port = result->port;
  return result->fd;
}

// The order is fixed: the protocol reset needs the descriptor and port that the replacement
// yields. With |local| at port 5000 and the new socket at 41000, the reset gets the same address
// with port 41000. Descriptor 0 ends it before any protocol reset is sent.
bool RylQuicClientEndPoint::ResetOnNewSocket(const Handle& handle, int32_t kind,
                                             uint64_t connection_id, const IPEndPoint& local,
                                             const IPEndPoint& remote) {
  uint16_t port = 0;
  const int32_t fd = HandleResetUdp(handle, local, &port);
  if (fd == 0) {
    LOG(ERROR) << "RylQuicClientEndPoint::ResetClientUdp error, reset connection_id="
               << connection_id;
    return false;
  }
  // Takes the weak pointer and the loop instead of a client pointer, since this runs off the
  // client's loop. The descriptor and self endpoint in |handle| predate the replacement, so the
  // new ones are passed.
  if (!RylQuicClient::SendEventResetQuicConnection(handle.weak, handle.loop, kind,
                                                   IPEndPoint(local.address(), port), remote, fd))
    return false;
  LOG(INFO) << "RylQuicClientEndPoint::resetClient end";
  return true;
}

// Follows the same path as ResetClientUdp; apart from the logging, only the kind handed to the
// client differs.
bool RylQuicClientEndPoint::ResetProtocolAndUdp(uint64_t connection_id, const IPEndPoint& local,
                                                const IPEndPoint& remote) {
  Handle handle;
  if (!Lookup(connection_id, &handle)) return false;
  LOG(INFO) << "RylQuicClientEndPoint::resetClient begin";
  return ResetOnNewSocket(handle, kResetProtocolAndUdp, connection_id, local, remote);
}

bool RylQuicClientEndPoint::ResetClientUdp(uint64_t connection_id, const IPEndPoint& local,
                                           const IPEndPoint& remote) {
  LOG(INFO) << "RylQuicClientEndPoint::resetClient begin connection_id=" << connection_id;
  Handle handle;
  if (!Lookup(connection_id, &handle)) {
    LOG(ERROR) << "RylQuicClientEndPoint::ResetClientUdp, can't find client, reset connection_id="
               << connection_id;
    return false;
  }
  return ResetOnNewSocket(handle, kResetUdp, connection_id, local, remote);
}

// Keeps the socket: descriptor and self endpoint come from the table's copy, and the local address
// argument is ignored.
bool RylQuicClientEndPoint::ResetProtocolOnly(uint64_t connection_id, const IPEndPoint& /*local*/,
                                              const IPEndPoint& remote) {
  Handle handle;
  if (!Lookup(connection_id, &handle)) {
    LOG(ERROR) << "RylQuicClientEndPoint::ResetProtocolOnly, can't find client, reset procedure "
                  "is broken!";
    return false;
  }
  // HandleResetUdp makes this check for the other two resets; this one does not pass through it.
  CHECK(base::MessageLoop::current() != handle.loop) << "pCurrent != pClientSelf";
  if (!RylQuicClient::SendEventResetQuicConnection(handle.weak, handle.loop, kResetProtocol,
                                                   handle.self, remote, handle.fd))
    return false;
  LOG(INFO) << "RylQuicClientEndPoint::ResetProtocol, reset finished connection_id="
            << connection_id;
  return true;
}

void RylQuicClientEndPoint::SendProbeKeepAliveRequest(uint64_t connection_id) {
  PostToClient(connection_id, "RylQuicClient::SendProbeKeepAliveRequest",
               [](RylQuicClient* c) { c->SendProbeKeepAliveRequest(); });
}

void RylQuicClientEndPoint::RestartLayerOneByPassMode(uint64_t connection_id) {
  PostToClient(connection_id, "RylQuicClient::RestartLayerOneByPassMode",
               [](RylQuicClient* c) { c->RestartLayerOneByPassMode(); });
}

// An id that is unknown or has no loop is ignored, and no stop is recorded or reported for it.
void RylQuicClientEndPoint::SendDeleteClientRequest(uint64_t connection_id, int32_t reason) {
  Handle handle;
  if (!Lookup(connection_id, &handle) || handle.loop == nullptr) return;
  // Recorded before the post, so whichever runs later finds it. If the client closes with reason
  // 90 and RemoveClient runs after this, the removal reports the stop and the delete task finds no
  // record. If the removal ran just before this, the delete task finds the record and reports it.
  if (reason == kReasonStoppedByUser) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_stops_[connection_id] = PendingStop{handle.client, handle.host_id};
  }
  // Not bound to the client alone: one that closed for another reason (a
  // gateway's reject) may be removed before this runs, and the stop it was
  // asked for must still be reported. The endpoint drains this loop before
  // it goes.
  handle.loop->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("RylQuicClient::SendDeleteRequest"),
      base::BindOnce(
          [](RylQuicClientEndPoint* self, uint64_t id, base::WeakPtr<RylQuicClient> weak,
             const RylQuicClient* identity, int32_t why) {
            // A live client handles the request itself, and the record is left for RemoveClient to
            // take.
            if (RylQuicClient* client = weak.get()) {
              client->SendDeleteRequest(why);
              return;
            }
            uint32_t host = 0;
            // |identity| may point to a deleted client; it is only compared, never followed. False
            // means that the stop was already taken or that none was recorded, so nothing is
            // reported.
            if (!self->TakePendingStop(id, identity, &host)) return;
            LOG(INFO) << "RylQuicClientEndPoint::SendDeleteClientRequest connection id " << id
                      << " gone before its delete request, stop reported";
            self->engine_->CoordinateEngineEvent(self->engine_->layer(),
                                                 kEngineEventStoppedByUser, &host);
          },
          base::Unretained(this), connection_id, handle.weak, handle.client, reason));
}

// Finding and erasing under one lock lets only one of two competing callers get true. |host_id| is
// untouched on false, which RemoveClient relies on for its preset value.
bool RylQuicClientEndPoint::TakePendingStop(uint64_t connection_id, const RylQuicClient* client,
                                            uint32_t* host_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pending_stops_.find(connection_id);
  if (it == pending_stops_.end() || it->second.client != client) return false;
  *host_id = it->second.host_id;
  pending_stops_.erase(it);
  return true;
}

void RylQuicClientEndPoint::SendL1ConnectionClose(uint64_t connection_id) {
  PostToClient(connection_id, "RylQuicClient::SendConnectionClose",
               [](RylQuicClient* c) { c->SendConnectionClose(); });
}

// Carries failures as well as successes, told apart by |result|. The table is not changed here, so
// a client whose connection failed stays registered. Without an observer the result is only
// logged.
void RylQuicClientEndPoint::onEvtConnected(uint64_t connection_id, uint32_t host_id, int32_t fd,
                                           uint32_t resume, bool result, int32_t cause) {
  LOG(INFO) << "RylQuicClientEndPoint::onEvtConnected connection id is: " << connection_id
            << " result=" << result << " cause=" << cause;
  if (QuicEngineObserver* layer_engine = engine_->observer()) {
    layer_engine->OnConnectionResultNotify(static_cast<int32_t>(host_id),
                                           static_cast<int32_t>(resume), fd, result, cause);
  }
}

// The reason picks the path: 79 goes to the layer engine and leaves the client in the table for a
// reset, while 80 or 10014 leads to removal without a closed notice to the observer. The
// descriptor is closed on both paths.
void RylQuicClientEndPoint::onEvtClosed(uint64_t connection_id, int32_t reason, int32_t fd,
                                        uint32_t host_id) {
  LOG(INFO) << "RylQuicClientEndPoint::onEvtClosed connection id is: " << connection_id
            << " hostId=" << host_id << " reason=" << reason;
  // Called directly, without a post, because clients call this on their own loops. Events are
  // switched off before the descriptor is given up.
  if (fd > 0) {
    engine_->proxy()->DisabledUdpEvent(fd);
    engine_->proxy()->CloseEndpoint(fd);
  }
  if (reason >= kFirstProgramReason) {
    // The client is deep in its own (or its session's) call stack: it goes
    // in a task of its own on its loop.
    const RylQuicClient* client = nullptr;
    base::MessageLoop* loop = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = clients_.find(connection_id);
      if (it != clients_.end()) {
        // Kept as an identity, so that the later removal can tell this client from a new one under
        // the same id.
        client = it->second.client.get();
        loop = it->second.loop;
      }
    }
    // The entry is already gone, for instance because the destructor has taken the table, and
    // whoever took it deletes the client.
    if (loop == nullptr) return;
    loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RylQuicClientEndPoint::RemoveClient"),
                   base::BindOnce(&RylQuicClientEndPoint::RemoveClient, base::Unretained(this),
                                  connection_id, client, reason, host_id));
    return;
  }
  if (QuicEngineObserver* layer_engine = engine_->observer())
    layer_engine->OnConnectionClosedNotify(static_cast<int32_t>(host_id), reason);
}

void RylQuicClientEndPoint::RemoveClient(uint64_t connection_id, const RylQuicClient* client,
                                         int32_t reason, uint32_t host_id) {
  LOG(INFO) << "RylQuicClientEndPoint::RemoveClient connection id is: " << connection_id;
  // Moved out under the lock and destroyed after it. The mutex is not recursive, so a client whose
  // destruction called back into the endpoint would otherwise block itself.
  std::unique_ptr<RylQuicClient> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = clients_.find(connection_id);
    // Only the client that closed: the id may have been created again.
    if (it != clients_.end() && it->second.client.get() == client) {
      removed = std::move(it->second.client);
      clients_.erase(it);
    }
  }
  const bool was_removed = removed != nullptr;
  // Deleted before the event below goes out, so the engine hears of the stop when the client is
  // gone. From here |client| is only compared.
  removed.reset();
  // A removal for another reason reports a stop that was asked of the
  // client meanwhile: its own delete request finds it gone. A second
  // removal of a client already removed reports nothing again.
  uint32_t host = host_id;
  const bool pending = TakePendingStop(connection_id, client, &host);
  // Reason 90 with a recorded stop is reported, and so is a first removal with 10014 even when no
  // record exists. A second removal with 10014 finds neither client nor record and stays silent.
  if (pending || (reason == kReasonStoppedByUser && was_removed)) {
    if (reason != kReasonStoppedByUser)
      LOG(INFO) << "RylQuicClientEndPoint::RemoveClient connection id " << connection_id
                << " closed with " << reason << " before its stop, stop reported";
    engine_->CoordinateEngineEvent(engine_->layer(), kEngineEventStoppedByUser, &host);
  }
}

// Without this update ResetProtocolOnly would pass on the descriptor and self endpoint from before
// the last reset. A client that no longer owns the entry changes nothing.
void RylQuicClientEndPoint::UpdateClientCopy(uint64_t connection_id, const RylQuicClient* client,
                                             int32_t fd, const IPEndPoint& self) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = clients_.find(connection_id);
  if (it == clients_.end() || it->second.client.get() != client) return;
  it->second.fd = fd;
  it->second.self = self;
}

size_t RylQuicClientEndPoint::ClientCountForTest() {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_.size();
}

RylQuicClient* RylQuicClientEndPoint::GetClientForTest(uint64_t connection_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = clients_.find(connection_id);
  return it == clients_.end() ? nullptr : it->second.client.get();
}

// Passes no clock, so the clients run on the endpoint's own QuicClock.
std::unique_ptr<RylQuicClientEndPointIf> MakeRylQuicClientEndPoint(QuicEngine* engine) {
  return std::make_unique<RylQuicClientEndPoint>(engine);
}

}  // namespace net
