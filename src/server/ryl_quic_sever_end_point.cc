/*
 * Listens on one UDP socket for first packets and gives each accepted connection id a server with
 * a socket of its own. A datagram passes size, duplicate and address checks, then the dispatcher;
 * HanderNewConnection creates the server, binds it, enters it in both maps and hands it the
 * packet. The maps belong to the endpoint's message loop and take no lock, so closing a connection
 * from elsewhere goes through a posted task that ends in RemoveClient. Counts and statistics are
 * atomics, while the listening address and the closed-host set have locks. createEndpoint has to
 * succeed before datagrams are processed.
 */
#include "server/ryl_quic_sever_end_point.h"

#include "client/ryl_relay.h"
#include "server/ryl_quic_relay_event_handle.h"
#include "server/ryl_relay_ctrl.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "base/waitable_event.h"
#include "client/ryl_quic_connection_helper.h"
#include "epoll/epoll_module.h"
#include "epoll/epoll_socket_low_port.h"
#include "quic/session/quic_session.h"
#include "server/ryl_quic_dispatcher.h"
#include "server/ryl_quic_server.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"

namespace net {
namespace {

// Steady clock, so a change of the wall clock cannot upset the intervals; the values mean
// something only as differences.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

oxa::LogItem& InterfaceChannel() {
  static oxa::LogItem* item = new oxa::LogItem(0, "global", "interface", 1);
  return *item;
}

}  // namespace

// Sets up what depends on the layer: layer 2 reports user count and RTT, another layer outside
// APP_MODE reports user count and the server counters, and APP_MODE registers no reporter. Servers
// are created through server_maker_, which builds a RylQuicServer by default.
RylQuicSeverEndPoint::RylQuicSeverEndPoint(QuicEngine* engine)
    : engine_(engine),
      helper_(std::make_unique<RylQuicConnectionHelper>(engine)),
      log_item_(4, "system", "RylQuicSeverEndPoint", 0) {
  if (engine_->layer() == 1) config_.SetInitialReceivedConnectionOptions(QuicTagVector{kAFCW});
  // The relay's answers reach the servers through this endpoint.
  if (RylQuicRelayEventHandle* events = RylQuicRelayEventHandle::Of(engine_)) {
    events->AttachEndpoint(this);
  }
  if (engine_->layer() == 2) {
    const int32_t types[] = {oxa::STATISTIC_USER_COUNT, oxa::STATISTIC_RTT};
    oxa::ReportControl::GetInstance()->RegisterReporter(this, 2, types);
  } else if (work_mode() != APP_MODE) {
    const int32_t types[] = {oxa::STATISTIC_USER_COUNT, STATISTIC_SERVER_COUNTERS};
    oxa::ReportControl::GetInstance()->RegisterReporter(this, 2, types);
  }
  server_maker_ = [](RylQuicSeverEndPoint* endpoint, int32_t fd, uint64_t id) {
    return std::make_unique<RylQuicServer>(endpoint, fd, id);
  };
}

// The relay event handling lets go of this endpoint first, so no answer is passed to servers being
// destroyed. The fd map holds raw pointers and is cleared before the id map, which owns the
// servers.
RylQuicSeverEndPoint::~RylQuicSeverEndPoint() {
  if (RylQuicRelayEventHandle* events = RylQuicRelayEventHandle::Of(engine_)) {
    events->AttachEndpoint(nullptr);
  }
  // Servers still held are the endpoint's last owners at teardown.
  servers_by_fd_.clear();
  servers_by_id_.clear();
}

int32_t RylQuicSeverEndPoint::layer() const { return engine_->layer(); }
int32_t RylQuicSeverEndPoint::work_mode() const { return engine_->container()->WorkMode(); }
const char* RylQuicSeverEndPoint::ModeName() const { return engine_->container()->GetModeName(); }

// Guards the maps that have no lock: a call from another thread stops the process instead of
// racing on them.
void RylQuicSeverEndPoint::CheckOnMsgLoop() const {
  CHECK(msg_loop() == base::MessageLoop::current());
}

// Returns the new endpoint count, or 0 on failure. An endpoint listens once: an existing loop or
// descriptor makes a further call fail without touching the first socket.
uint32_t RylQuicSeverEndPoint::createEndpoint(IPEndPoint local) {
  if (msg_loop() != nullptr || listen_fd_ != 0) {
    LOG(ERROR) << "RylQuicSeverEndPoint::createEndpoint " << local.ToString()
               << " refused: this endpoint already listens";
    return 0;
  }
  RylEpollProxy* proxy = engine_->proxy();
  if (proxy == nullptr) {
    LOG(ERROR) << "RylQuicSeverEndPoint::createEndpoint no epoll proxy";
    return 0;
  }
  const int32_t fd = proxy->CreateUdpSocket(0, kDirectionDUL);
  if (fd <= 0) {
    LOG(ERROR) << "RylQuicSeverEndPoint createEndpoint no descriptor for " << local.ToString();
    return 0;
  }
  uint16_t port = 0;
  if (proxy->bindLocalAddr(fd, this, local, &port) != 0) {
    LOG(ERROR) << "RylQuicSeverEndPoint bind local addr error " << local.ToString();
    // The descriptor stays open: on a gateway it is the engine's real
    // socket, which the low port never closes in a server work mode.
    return 0;
  }
  const uint32_t number = ++endpoint_count_;
  const IPEndPoint bound(local.address(), port);
  // The key holds the port that was really bound, which differs from local when the caller asked
  // for port 0. processSocketDataIn looks up the datagram's own address as the same kind of
  // string, so both must be formatted alike.
  dispatchers_[bound.ToString()] =
      std::make_unique<RylQuicDispatcher>(this, QuicSupportedVersions());
  VLOG(1) << "RylQuicSeverEndPoint createEndpoint ok ,fd = " << fd << " on ip:"
          << bound.ToString();
  listen_fd_ = fd;
  {
    std::lock_guard<std::mutex> lock(listening_mu_);
    listening_address_ = bound;
  }
  base::MessageLoop* loop = engine_->low_port()->get_runtime_loop(fd);
  LOG(INFO) << "RylQuicSeverEndPoint::dispatch msg_loop="
            << (loop ? loop->thread_name() : std::string("none")) << " on layer=" << layer();
  // Published last, with release ordering: a thread that reads the loop with acquire ordering also
  // sees the descriptor and dispatcher stored above. Until then processSocketDataIn drops what
  // arrives.
  msg_loop_.store(loop, std::memory_order_release);
  return number;
}

IPEndPoint RylQuicSeverEndPoint::GetListeningAddress() const {
  std::lock_guard<std::mutex> lock(listening_mu_);
  return listening_address_;
}

// Turns off the listening socket's events on its own loop and signals after that, so a waiter
// knows that no handler of that loop is still in the middle of a datagram. Waiting for done on the
// loop itself would deadlock, and done must outlive the posted task. Without a loop there is
// nothing to stop and the signal comes at once.
void RylQuicSeverEndPoint::StopIntake(base::WaitableEvent* done) {
  base::MessageLoop* loop = msg_loop();
  if (loop == nullptr) {
    done->Signal();
    return;
  }
  loop->PostTask(FROM_HERE, base::BindOnce(
                                [](RylEpollProxy* proxy, int32_t fd, base::WaitableEvent* d) {
                                  proxy->DisabledUdpEvent(fd);
                                  d->Signal();
                                },
                                engine_->proxy(), listen_fd_, done));
}

std::vector<uint64_t> RylQuicSeverEndPoint::ConnectionIdsForTest() const {
  std::vector<uint64_t> ids;
  for (const auto& entry : servers_by_id_) ids.push_back(entry.first);
  return ids;
}

RylQuicDispatcher* RylQuicSeverEndPoint::dispatcher_for_test() const {
  return dispatchers_.empty() ? nullptr : dispatchers_.begin()->second.get();
}

// Returns true on each path, dropped datagrams included. The minimum size is tested before the
// header is read, since the connection id takes the 8 bytes after the first one.
bool RylQuicSeverEndPoint::processSocketDataIn(int32_t fd, IPEndPoint self, IPEndPoint peer,
                                               char* data, int32_t length) {
  if (msg_loop() == nullptr) {
    LOG(WARNING) << "warning: RylQuicSeverEndPoint has no endpoint process data";
    return true;
  }
  datagrams_in_.fetch_add(1, std::memory_order_relaxed);
  if (length < kMinServerDatagramSize) {
    VLOG(1) << "RylQuicSeverEndPoint dropped a datagram of " << length << " bytes from "
            << peer.ToString();
    return true;
  }
  uint64_t id = 0;
  std::memcpy(&id, data + 1, 8);
  // Clears the two top bits in the buffer itself, so the reset test and the dispatcher see the
  // reduced value: 0xC2 becomes 0x02.
  data[0] = static_cast<char>(static_cast<uint8_t>(data[0]) & 0x3F);
  CheckOnMsgLoop();
  if (length > kMaxServerDatagramSize) {
    VLOG(1) << "RylQuicSeverEndPoint dropped a datagram of " << length << " bytes from "
            << peer.ToString();
    AddCounterOnCurrentLoop(kCounterOtherFailure);
    return true;
  }
  // An accepted connection has its own socket, so a packet for a known id on the listening socket
  // is dropped here and cannot create a second server.
  if (servers_by_id_.count(id) != 0) {
    LOG(WARNING) << "warning: RylQuicSeverEndPoint QuicServer process packet: " << self.ToString()
                 << " fd= " << fd;
    return true;
  }
  auto it = dispatchers_.find(self.ToString());
  if (it == dispatchers_.end()) {
    LOG(ERROR) << "RylQuicSeverEndPoint Data in error from ip " << peer.ToString();
    return true;
  }
  // A reset for an id without a server never reaches the dispatcher; the low port is told that the
  // connection is closed.
  if ((static_cast<uint8_t>(data[0]) & 0x02) != 0) {
    LOG(INFO) << "RylQuicSeverEndPoint::processSocketDataIn reset packet found";
    processInvalidQuicPacket(id);
    return true;
  }
  VLOG(2) << "RylQuicSeverEndPoint self process packet: " << self.ToString() << " On "
          << ModeName() << " Layer " << layer();
  QuicEncryptedPacket packet(data, static_cast<size_t>(length));
  it->second->ProcessPacket(self, peer, packet);
  // Read after ProcessPacket, because that call decides whether the packet opened a connection. If
  // not, the id is reported closed in the same way as for a reset.
  if (!it->second->new_connection()) processInvalidQuicPacket(id);
  return true;
}

// Acts on layer 1 only, and only if the low port is an EpollSocketLowPort; with another kind the
// cast gives null and nothing is sent.
void RylQuicSeverEndPoint::processInvalidQuicPacket(uint64_t connection_id) {
  if (layer() != 1) return;
  LOG(INFO) << "net::RylQuicSeverEndPoint::processInvalidQuicPacket"
          << " connectionId=" << connection_id;
  if (auto* port = dynamic_cast<EpollSocketLowPort*>(engine_->low_port()))
    port->NotifyConnectionClosed(connection_id);
}

// Limits the refusal log to one line a second while counting each refusal. After a line at 10000
// ms, refusals at 10200 and 10900 are just counted, and one at 11000 logs a total of 3.
void RylQuicSeverEndPoint::NoteRefusedForPending() {
  ++refused_since_log_;
  const int64_t now = NowMs();
  if (now - last_refusal_log_ms_ < 1000) return;
  LOG(ERROR) << "RylQuicSeverEndPoint refused " << refused_since_log_
             << " first packets: " << kMaxPendingServers << " connections wait for their handshake";
  refused_since_log_ = 0;
  last_refusal_log_ms_ = now;
}

// Builds the server for a first packet, on the endpoint's loop. The pending limit is tested before
// a descriptor or server exists, so a refusal under load costs little and has nothing to undo.
void RylQuicSeverEndPoint::HanderNewConnection(const IPEndPoint& local, const IPEndPoint& peer,
                                               std::unique_ptr<QuicEncryptedPacket> packet) {
  CheckOnMsgLoop();
  uint64_t c = 0;
  std::memcpy(&c, packet->data() + 1, 8);
  if (pending_count_.load() >= kMaxPendingServers) {
    AddCounterOnCurrentLoop(kCounterOtherFailure);
    NoteRefusedForPending();
    return;
  }
  int32_t direction = kDirectionDUL;
  uint32_t h = 0;
  uint32_t slave = 0;
  if (layer() == 1) {
    // The host id is the upper half of the connection id. On RYL_BGW it is in network order, and
    // bits 28 to 30 hold the slave index: after ntohl, 0x20000005 gives slave 2 and 0x00000005
    // gives 0, the master. A slave whose direction comes out as 0 is dropped before a socket is
    // made.
    h = static_cast<uint32_t>(c >> 32);
    if (work_mode() == RYL_BGW) {
      h = ntohl(h);
      slave = (h >> 28) & 0x7;
      if (slave != 0) {
        direction = SlaveDirection(c, h, slave);
        if (direction == 0) return;
      }
    }
  }
  const bool exists = servers_by_id_.count(c) != 0;
  RylEpollProxy* proxy = engine_->proxy();
  const int32_t fd = proxy->CreateUdpSocket(0, direction);
  LOG(INFO) << " accessLog=" << "net::RylQuicSeverEndPoint::HanderNewConnection" << " id=" << c
            << " IsMaster=" << (((h >> 28) & 0x7) == 0 ? "True" : "False")
            << " SlaveIndex=" << slave << " direction=" << RylEpollProxy::DirectionName(direction)
            << " fd=" << fd << " has_exist_quic_server=" << exists << " On=" << ModeName();
  if (fd <= 0) {
    LOG(ERROR) << "net::RylQuicSeverEndPoint::HanderNewConnection no descriptor for conn_id="
               << c << ", packet dropped";
    return;
  }
  // The socket was created before this test, so it has to be closed here or the descriptor would
  // leak.
  if (exists) {
    proxy->CloseEndpoint(fd);
    LOG(ERROR) << " error: accessLog connectionId new connection in exist quic server "
                  "connectionId="
               << c;
    return;
  }
  std::unique_ptr<RylQuicServer> server = server_maker_(this, fd, c);
  server->EnterPending();
  uint16_t port = 0;
  const IPEndPoint any(local.address(), 0);
  // The server is registered as the socket's receiver, so it must exist before the bind. Port 0
  // lets the system choose, and port returns the choice. On failure the pending mark and the
  // socket are released while the server is still alive; it is destroyed on return.
  if (proxy->bindLocalAddr(fd, server.get(), any, &port) != 0) {
    LOG(ERROR) << "net::RylQuicSeverEndPoint::HanderNewConnection bind failed for conn_id=" << c
               << ", packet dropped";
    server->LeavePending();
    proxy->CloseEndpoint(fd);
    return;
  }
  IPEndPoint bound(local.address(), port);
  engine_->low_port()->bind_fd_ConnectionID(fd, c, &bound);
  RylQuicServer* raw = server.get();
  servers_by_id_[c] = std::move(server);
  servers_by_fd_[fd] = raw;
  active_count_.store(static_cast<uint32_t>(servers_by_fd_.size()));
  RememberAcceptedId(c);
  LOG(INFO) << "net::RylQuicSeverEndPoint::HanderNewConnection" << " add new client in map,conn_id="
            << c << " client=" << peer.ToString() << " fd_=" << fd << "from Layer=" << layer()
            << " mapsize=" << servers_by_fd_.size();
  InterfaceChannel().PrintfFromTo(
      __FILE__, __LINE__, "NetWorkEngine", "QuicProtocol",
      "accessLog RylQuicSeverEndPoint add new quic server,conn_id=%llu total quic server count %d",
      static_cast<unsigned long long>(c), static_cast<int>(servers_by_id_.size()));
  // Comes last, when the server is in both maps and its descriptor is tied to the id, so a close
  // during this call finds a complete entry to remove.
  raw->SendVerifyHostReq(bound, peer, c, std::move(packet));
}

void RylQuicSeverEndPoint::OnServerEnteredPending() { pending_count_.fetch_add(1); }

void RylQuicSeverEndPoint::OnServerLeftPending() { pending_count_.fetch_sub(1); }

// Counts an id once as long as it is remembered. The set answers the duplicate test and the queue
// keeps arrival order, so going over the limit evicts the oldest id; if that one returns, it is
// counted again. A repeat does not renew its place in the queue.
void RylQuicSeverEndPoint::RememberAcceptedId(uint64_t connection_id) {
  if (!remembered_ids_.insert(connection_id).second) return;
  total_count_.fetch_add(1);
  remembered_order_.push_back(connection_id);
  if (remembered_order_.size() > kMaxRememberedConnectionIds) {
    remembered_ids_.erase(remembered_order_.front());
    remembered_order_.pop_front();
  }
}

// The pointer is borrowed: the map keeps ownership, and RemoveClient ends its validity.
RylQuicServer* RylQuicSeverEndPoint::GetQuicServer(uint64_t connection_id) {
  auto it = servers_by_id_.find(connection_id);
  if (it == servers_by_id_.end()) {
    LOG(INFO) << "RylQuicSeverEndPoint::GetQuicServer error,connection id not found "
              << connection_id;
    return nullptr;
  }
  return it->second.get();
}

// Socket events stop at once, but removal is posted even when the caller is already on the
// endpoint's loop, so a server is not deleted inside its own call. The weak pointer turns the task
// into nothing if the endpoint has gone.
void RylQuicSeverEndPoint::SendEvtClosed(uint64_t connection_id, int32_t reason, int32_t fd) {
  LOG(INFO) << "accessLog RylQuicSeverEndPoint QuicServer Closed connectionId =" << connection_id
            << " reason=" << reason;
  if (engine_->proxy() != nullptr) engine_->proxy()->DisabledUdpEvent(fd);
  base::MessageLoop* loop = msg_loop();
  CHECK(loop);
  loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("net::RylQuicSeverEndPoint::SendEvtClosed"),
                 base::BindOnce(
                     [](base::WeakPtr<RylQuicSeverEndPoint> endpoint, uint64_t id) {
                       if (endpoint) endpoint->RemoveClient(id);
                     },
                     weak_factory_.GetWeakPtr(), connection_id));
}

void RylQuicSeverEndPoint::RemoveClient(uint64_t connection_id) {
  LOG(INFO) << "accessLog RylQuicSeverEndPoint::RemoveClient id=" << connection_id
            << " on layer " << layer();
  CheckOnMsgLoop();
  auto it = servers_by_id_.find(connection_id);
  if (it == servers_by_id_.end()) {
    LOG(INFO) << "accessLog RylQuicSeverEndPoint::RemoveClient error,connection id not found "
              << connection_id;
    return;
  }
  RylQuicServer* server = it->second.get();
  const int32_t fd = server->GetSockFd();
  auto by_fd = servers_by_fd_.find(fd);
  if (by_fd == servers_by_fd_.end()) {
    LOG(INFO) << "accessLog RylQuicSeverEndPoint::RemoveClient error,client ip not found "
              << server->peer_address().ToString();
    server->ReleaseSyncWaiting("net::RylQuicSeverEndPoint::RemoveClient");
    return;
  }
  server->ReleaseSyncWaiting("net::RylQuicSeverEndPoint::RemoveClient");
  // The loop, host id and answered flag are read before the socket is closed and the server given
  // away, because the steps below still need them.
  base::MessageLoop* server_loop = engine_->low_port()->get_runtime_loop(fd);
  const uint32_t host = server->tag_host_id();
  const bool answered = server->shlo_sent();
  if (engine_->proxy() != nullptr) engine_->proxy()->CloseEndpoint(fd);
  // Ownership is taken out of the map before the erase, which would otherwise delete the server on
  // this loop.
  std::unique_ptr<RylQuicServer> owned = std::move(it->second);
  servers_by_id_.erase(it);
  servers_by_fd_.erase(by_fd);
  active_count_.store(static_cast<uint32_t>(servers_by_fd_.size()));
  RemoveClosedHost(host);
  owned->LeavePending();
  // Tasks posted to the server wait on its own loop: it is deleted there,
  // after them (they hold weak references and find it gone).
  if (server_loop != nullptr && server_loop != base::MessageLoop::current()) {
    // The callback body is empty because the work lies in its argument: destroying the unique_ptr
    // deletes the server on that loop.
    server_loop->PostTask(FROM_HERE, base::BindOnce([](std::unique_ptr<RylQuicServer>) {},
                                                    std::move(owned)));
  } else {
    owned.reset();
  }
  if (layer() == 1 && work_mode() == RYL_BGW && answered) {
    // Clears the slave bits, then looks for any connection left among the eight indexes of this
    // host. Host 0x30000005 gives master 0x00000005, and i = 3 rebuilds 0x30000005; htonl and the
    // shift put it in the form of a connection id's upper half. One survivor ends the search, so
    // the relay hears that the host is offline only after the last one has gone, and only if the
    // closing server had sent its SHLO.
    const uint32_t master = host & 0x8FFFFFFFu;
    for (uint32_t i = 0; i < 8; ++i) {
      const uint64_t id = static_cast<uint64_t>(htonl(master | (i << 28))) << 32;
      for (const auto& entry : servers_by_id_) {
        if ((entry.first & 0xFFFFFFFF00000000ULL) == id) {
          VLOG(1) << "accessLog RylQuicSeverEndPoint::RemoveClient id=" << connection_id
                  << " check slave is on " << i;
          return;
        }
      }
    }
    TellRelayHostOffline(master);
  }
}

void RylQuicSeverEndPoint::TellRelayHostOffline(uint32_t master_host_id) {
  RylRelay* relay = engine_->relay();
  if (relay == nullptr) return;
  if (auto* ctrl = dynamic_cast<RylRelayCtrl*>(relay->ctrl())) ctrl->SendHostOffLineReq(master_host_id);
}

// Does nothing outside layer 2. The event data is the 8 bytes of a local copy, valid until the
// call returns.
void RylQuicSeverEndPoint::ReportConnectionEvent(uint64_t connection_id) {
  if (layer() != 2) return;
  uint64_t id = connection_id;
  engine_->CoordinateEngineEvent(1, 8, &id);
}

void RylQuicSeverEndPoint::ReportUnknownConnection(const IPEndPoint&, const IPEndPoint&,
                                                   uint64_t connection_id) {
  ReportConnectionEvent(connection_id);
}

void RylQuicSeverEndPoint::AddCounter(int32_t row, int32_t counter, uint32_t value) {
  // The unsigned comparison also catches negative rows: -1 becomes 4294967295 and fails the range
  // test. A bad index is logged and nothing is counted.
  if (static_cast<uint32_t>(row) >= static_cast<uint32_t>(kEndpointCounterRows) ||
      counter < 0 || counter >= kEndpointCounterCount) {
    LOG(ERROR) << "net::RylQuicSeverEndPoint::AddCounter" << ", error, invalid thread index="
               << row << ", counter_index=" << counter;
    return;
  }
  counters_[static_cast<size_t>(row)][static_cast<size_t>(counter)].fetch_add(
      value, std::memory_order_relaxed);
}

void RylQuicSeverEndPoint::AddCounterOnCurrentLoop(int32_t counter) {
  AddCounter(oxa::GetEpollLoopIndexByMessageLoop(base::MessageLoop::current()), counter);
}

void RylQuicSeverEndPoint::CountFramerError(QuicErrorCode error) {
  AddCounterOnCurrentLoop(layer() == 1 && error == QUIC_DECRYPTION_FAILURE
                              ? kCounterDispatcherDecryptFailure
                              : kCounterOtherFailure);
}

uint32_t RylQuicSeverEndPoint::counter_for_test(int32_t row, int32_t counter) const {
  return counters_[static_cast<size_t>(row)][static_cast<size_t>(counter)].load();
}

// Adds the rows in 64 bits, so the 32-bit counters cannot overflow the sum. Rows are read one
// after another, so counts made meanwhile may or may not be included. DoReport uses it too.
uint64_t RylQuicSeverEndPoint::counter_sum_for_test(int32_t counter) const {
  uint64_t sum = 0;
  for (const auto& row : counters_) sum += row[static_cast<size_t>(counter)].load();
  return sum;
}

void RylQuicSeverEndPoint::AddClosedHost(uint32_t host_id) {
  std::unique_lock<std::shared_mutex> lock(closed_host_lock_);
  closed_hosts_.insert(host_id);
}

void RylQuicSeverEndPoint::RemoveClosedHost(uint32_t host_id) {
  std::unique_lock<std::shared_mutex> lock(closed_host_lock_);
  closed_hosts_.erase(host_id);
}

// Takes the lock shared, so lookups do not block one another; adding and removing take it
// exclusively.
bool RylQuicSeverEndPoint::IsHostConnectionClosed(uint32_t host_id) {
  std::shared_lock<std::shared_mutex> lock(closed_host_lock_);
  return closed_hosts_.count(host_id) != 0;
}

// The builder captures a plain this, so the posted task tests the weak pointer before running it.
// It runs on the endpoint's loop because the RTT report walks the server map; with no loop yet, it
// runs directly. Values are written in host byte order.
void RylQuicSeverEndPoint::DoReport(int32_t type) {
  auto build = [this, type]() {
    std::unique_ptr<uint8_t[]> data;
    int32_t length = 0;
    if (type == oxa::STATISTIC_USER_COUNT) {
      length = 8;
      data = std::make_unique<uint8_t[]>(8);
      const uint32_t active = active_count_.load();
      const uint32_t total = static_cast<uint32_t>(total_count_.load());
      std::memcpy(data.get(), &active, 4);
      std::memcpy(data.get() + 4, &total, 4);
    } else if (type == STATISTIC_SERVER_COUNTERS) {
      // Room for eight 64-bit sums, so kEndpointCounterCount must not exceed 8. make_unique zeroes
      // the array, which leaves unused slots at 0.
      length = 64;
      data = std::make_unique<uint8_t[]>(64);
      for (int32_t k = 0; k < kEndpointCounterCount; ++k) {
        const uint64_t sum = counter_sum_for_test(k);
        std::memcpy(data.get() + 8 * k, &sum, 8);
      }
    } else if (type == oxa::STATISTIC_RTT) {
      // Each server takes 16 bytes, the host id widened to 8 and then the smoothed RTT, so three
      // servers give 48 bytes and the second starts at 16. No servers means no report. The
      // snapshot is read before RequestStats() is called.
      if (servers_by_fd_.empty()) return;
      length = static_cast<int32_t>(16 * servers_by_fd_.size());
      data = std::make_unique<uint8_t[]>(static_cast<size_t>(length));
      size_t at = 0;
      for (const auto& entry : servers_by_fd_) {
        const uint64_t host = entry.second->tag_host_id();
        const int64_t rtt = entry.second->StatsSnapshot().srtt_us;
        entry.second->RequestStats();
        std::memcpy(data.get() + at, &host, 8);
        std::memcpy(data.get() + at + 8, &rtt, 8);
        at += 16;
      }
    } else {
      CHECK(false && "Statistic type mismatch");
    }
    oxa::ReportControl::GetInstance()->ReportStatistic(this, type, length, std::move(data));
  };
  base::MessageLoop* loop = msg_loop();
  if (loop == nullptr) {
    build();
    return;
  }
  loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("net::RylQuicSeverEndPoint::DoReport"),
                 base::BindOnce(
                     [](base::WeakPtr<RylQuicSeverEndPoint> endpoint, std::function<void()> run) {
                       if (endpoint) run();
                     },
                     weak_factory_.GetWeakPtr(), std::function<void()>(build)));
}

std::unique_ptr<RylQuicSeverEndPointIf> MakeRylQuicSeverEndPoint(QuicEngine* engine) {
  return std::make_unique<RylQuicSeverEndPoint>(engine);
}

}  // namespace net
