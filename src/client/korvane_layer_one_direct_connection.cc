/*
 * Matches asynchronous NAT detection and hole test results with the requests that asked for them,
 * and passes socket work through to a helper. A request is recorded under the lock before its work
 * starts; the result takes the entry out again and goes to the visitor with the saved requester.
 * Detections are found by ticket, hole tests by socket descriptor, and a result whose entry is
 * gone is only logged. ResetSTUNClient must set up the STUN clients before a detection can start.
 * Connections from the maker function circulate: the last reference cleans one and queues it for
 * reuse.
 */
#include "client/korvane_layer_one_direct_connection.h"

#include <mutex>
#include <utility>

#include "base/logging.h"
#include "client/korvane_stun_client_factory.h"
#include "client/nat_hole_log.h"
#include "engine/module_thread_manager.h"

namespace net {
namespace {

constexpr const char kNotWaiting[] = " error with no visitor or not waiting ";

// Idle connections, appended at the back and taken from the front, so the one that has waited
// longest is reused first.
struct SpareList {
  std::mutex mutex;
  std::deque<std::shared_ptr<KorvaneLayerOneDirectConnection>> spares;
};

// Never destroyed: the spares' driver threads run until the process ends.
SpareList& Spares() {
  static SpareList* list = new SpareList;
  return *list;
}

// Declared ahead because the deleter calls it and it makes a new pointer with that same deleter.
void PushSpare(KorvaneLayerOneDirectConnection* connection);

// Instead of deleting: the connection is cleaned and kept for the next
// low port.
struct RecyclingDeleter {
  void operator()(KorvaneLayerOneDirectConnection* connection) const { PushSpare(connection); }
};

void PushSpare(KorvaneLayerOneDirectConnection* connection) {
  // Cleaning comes before the list is locked, so no other thread can take a connection that is
  // still stopping its sockets, and the list's mutex is not held meanwhile.
  connection->Recycle();
  // The old reference count is finished, so the raw pointer gets a new one. Carrying the same
  // deleter, it comes back here after the next use as well.
  std::shared_ptr<KorvaneLayerOneDirectConnection> spare(connection, RecyclingDeleter{});
  SpareList& list = Spares();
  std::lock_guard<std::mutex> guard(list.mutex);
  list.spares.push_back(std::move(spare));
  NatHoleLog("KorvaneLayerOneDirectConnection moved in pending delete list, spares=" +
             std::to_string(list.spares.size()));
}

}  // namespace

KorvaneLayerOneDirectConnection::KorvaneLayerOneDirectConnection(
    std::shared_ptr<base::SingleThreadTaskRunner> monitor_loop)
    : helper_(std::make_unique<LayerOneDirectSocketHelper>(this, std::move(monitor_loop))) {}

KorvaneLayerOneDirectConnection::~KorvaneLayerOneDirectConnection() = default;

void KorvaneLayerOneDirectConnection::SetHostIp(const std::string& host_ip) {
  NatHoleLog("KorvaneLayerOneDirectConnection::SetHostIp hostIp= " + host_ip);
  oxa::NamedAutoLock guard(lock_, __func__, __FILE__);
  host_ip_ = host_ip;
}

void KorvaneLayerOneDirectConnection::SetVisitor(LayerOneDirectConnectionVisitorIf* visitor) {
  visitor_ = visitor;
}

void KorvaneLayerOneDirectConnection::EnableSocketRx(int32_t fd, uint64_t) {
  helper_->EnableSocketRx(fd);
}

void KorvaneLayerOneDirectConnection::EnableSocketTx(int32_t fd, uint64_t) {
  helper_->EnableSocketTx(fd);
}

void KorvaneLayerOneDirectConnection::StopSocket(int32_t fd) {
  // The entries go under the lock, the sockets after it: the helper
  // reports under no lock of its own, but into this lock.
  {
    oxa::NamedAutoLock guard(lock_, __func__, __FILE__);
    // With the entries gone first, a result that arrives while the socket is being stopped finds
    // no request and does not reach the visitor.
    hole_tests_.erase(fd);
    std::erase_if(detections_, [fd](const Detection& detection) { return detection.fd == fd; });
  }
  helper_->StopSocket(fd);
  NatHoleLog("KorvaneLayerOneDirectConnection::StopSocket end fd=" + std::to_string(fd));
}

// The level, the addresses and the completion callback are not used; the helper's return value is
// passed back as it is.
int32_t KorvaneLayerOneDirectConnection::SendData(int32_t fd, int32_t, const char* data,
                                                  int32_t length, const IPEndPoint*,
                                                  const IPEndPoint*,
                                                  const WriteCompletionCallback*) {
  return helper_->SendSocketData(fd, data, length);
}

void KorvaneLayerOneDirectConnection::StartNewHoleDetect(int32_t stun_index, int32_t fd,
                                                         LayerOneByPassRequesterIf* requester) {
  std::shared_ptr<KorvaneSTUNClient> client;
  std::string host_ip;
  uint64_t ticket = 0;
  {
    oxa::NamedAutoLock guard(lock_, __func__, __FILE__);
    host_ip = host_ip_;
    NatHoleLog("KorvaneLayerOneDirectConnection::StartNewHoleDetect fd=" + std::to_string(fd) +
               " index=" + std::to_string(stun_index) + " hostIp=" + host_ip);
    // Signed, so a negative index keeps its sign: -1 % 2 is -1, which selects the second client.
    // With three servers, index 3 gives 0 and the first client, while 4 and 5 give 1 and 2 and
    // share the second.
    const int64_t servers = static_cast<int64_t>(stun_servers_.size());
    if (servers == 0) return;
    // Only two clients exist: every index but a multiple of the server
    // count takes the second.
    const int64_t remainder = stun_index % servers;
    client = remainder == 0 ? stun_client_1_ : stun_client_2_;
    if (client == nullptr) return;
    ticket = next_ticket_++;
    // Recorded before the client is started, since the result comes on another thread and may
    // arrive at once.
    detections_.push_back(Detection{ticket, fd, requester});
  }
  // The local reference keeps the client alive if ResetSTUNClient swaps it out in the meantime.
  client->StartGetNewHole(ticket, host_ip);
}

bool KorvaneLayerOneDirectConnection::StartHoleTest(int32_t fd,
                                                    LayerOneByPassRequesterIf* requester,
                                                    int32_t test_seconds,
                                                    const LayerOneDirectConnectCfg& self,
                                                    const LayerOneDirectConnectCfg& remote) {
  NatHoleLog("KorvaneLayerOneDirectConnection::StartHoleTest fd=" + std::to_string(fd) +
             " self real=" + self.self_real_address.ToString() +
             " self local=" + self.self_local_address.ToString() +
             " remote real=" + remote.self_real_address.ToString());
  {
    oxa::NamedAutoLock guard(lock_, __func__, __FILE__);
    // A second test on the same fd replaces the waiting request, so the next result goes to the
    // newer requester.
    hole_tests_[fd] = HoleTest{requester, self, remote};
  }
  helper_->StartHoleTest(fd, test_seconds, self, remote);
  return true;
}

bool KorvaneLayerOneDirectConnection::CanTxData(int32_t fd) { return helper_->CanTxData(fd); }

bool KorvaneLayerOneDirectConnection::CanRxData(int32_t fd) { return helper_->CanRxData(fd); }

void KorvaneLayerOneDirectConnection::ResetSTUNClient() {
  // Everything is built in these locals first. They are declared before the guard, so after the
  // swap the old clients are released once the lock is already free. Without a factory they stay
  // empty, and the swap leaves the connection with no servers and no clients.
  std::shared_ptr<KorvaneSTUNClient> first;
  std::shared_ptr<KorvaneSTUNClient> second;
  std::vector<std::string> servers;
  if (std::shared_ptr<KorvaneSTUNClientFactory> factory = GetSTUNClientFactory()) {
    servers = factory->GetServerList();
    if (servers.empty()) {
      NatHoleLog("KorvaneLayerOneDirectConnection::ResetSTUNClient error for stun host list size is empty");
    }
    if (servers.size() >= 1) first = factory->CreateClient(servers[0]);
    if (servers.size() >= 2) second = factory->CreateClient(servers[1]);
    // The visitor is set before the client is published, because each detection copies it when it
    // starts.
    if (first != nullptr) first->SetVisitor(this);
    if (second != nullptr) second->SetVisitor(this);
  }
  // The old clients go outside the lock; a detection they still run
  // reports to this connection, which is never freed.
  oxa::NamedAutoLock guard(lock_, __func__, __FILE__);
  stun_client_1_.swap(first);
  stun_client_2_.swap(second);
  stun_servers_ = std::move(servers);
}

void KorvaneLayerOneDirectConnection::OnNATNewHoleDone(uint64_t ticket,
                                                       const LayerOneDirectConnectCfg& result) {
  LayerOneDirectConnectCfg config = result;
  if (config.nat_type < 0 || config.nat_type >= kNatTypeCount) {
    LOG(ERROR) << "KorvaneLayerOneDirectConnection::OnNATNewHoleDone nat type " << config.nat_type
               << " out of range, taken as " << NatTypeName(NatType_Unknown);
    config.nat_type = NatType_Unknown;
  }
  NatHoleLog("KorvaneLayerOneDirectConnection::OnNATNewHoleDone can bypass=" +
             std::to_string(config.can_bypass) + " type=" + std::to_string(config.nat_type) + " " +
             NatTypeName(config.nat_type) + " real=" + config.self_real_address.ToString() +
             " local=" + config.self_local_address.ToString());
  bool found = false;
  Detection detection{};
  {
    oxa::NamedAutoLock guard(lock_, __func__, __FILE__);
    for (auto it = detections_.begin(); it != detections_.end(); ++it) {
      if (it->ticket != ticket) continue;
      detection = *it;
      detections_.erase(it);
      found = true;
      break;
    }
  }
  // Loaded once, so the null test and the call use the same pointer even if SetVisitor runs in
  // between.
  LayerOneDirectConnectionVisitorIf* visitor = visitor_;
  if (visitor == nullptr || !found) {
    NatHoleLog(std::string("KorvaneLayerOneDirectConnection::OnNATNewHoleDone") + kNotWaiting);
    return;
  }
  visitor->OnNATNewHoleDone(detection.fd, detection.requester, config);
}

void KorvaneLayerOneDirectConnection::OnHoleTestDone(int32_t fd, const HoleTestResult& result) {
  bool found = false;
  HoleTest test{};
  {
    oxa::NamedAutoLock guard(lock_, __func__, __FILE__);
    auto it = hole_tests_.find(fd);
    if (it != hole_tests_.end()) {
      test = it->second;
      // Taken out on the first report, so one request is answered at most once.
      hole_tests_.erase(it);
      found = true;
    }
  }
  LayerOneDirectConnectionVisitorIf* visitor = visitor_;
  if (visitor == nullptr || !found) {
    NatHoleLog(std::string("KorvaneLayerOneDirectConnection::OnHoleTestDone") + kNotWaiting);
    return;
  }
  NatHoleLog("KorvaneLayerOneDirectConnection::OnHoleTestDone self real=" +
             test.self.self_real_address.ToString() +
             " remote real=" + test.remote.self_real_address.ToString() +
             " success=" + std::to_string(result.success));
  visitor->OnHoleTestDone(fd, test.requester, result);
}

void KorvaneLayerOneDirectConnection::OnHoleTestDataReceived(int32_t fd, const IPEndPoint& peer) {
  helper_->OnHoleTestDataReceived(fd, peer);
}

void KorvaneLayerOneDirectConnection::OnL2ByPassDataIn(
    int32_t fd, std::vector<std::unique_ptr<udpPacket>> packets) {
  // Without a visitor the packets are freed along with |packets|.
  if (LayerOneDirectConnectionVisitorIf* visitor = visitor_)
    visitor->OnL2ByPassDataIn(fd, std::move(packets));
}

// The visitor goes first, so results that arrive during the cleanup are dropped. next_ticket_
// keeps counting, so a late result from before the recycling cannot match a detection started in
// the connection's next use.
void KorvaneLayerOneDirectConnection::Recycle() {
  SetVisitor(nullptr);
  std::shared_ptr<KorvaneSTUNClient> first;
  std::shared_ptr<KorvaneSTUNClient> second;
  {
    oxa::NamedAutoLock guard(lock_, __func__, __FILE__);
    detections_.clear();
    hole_tests_.clear();
    stun_servers_.clear();
    stun_client_1_.swap(first);
    stun_client_2_.swap(second);
  }
  helper_->StopAllSockets();
}

size_t KorvaneLayerOneDirectConnection::pending_detection_count() {
  oxa::NamedAutoLock guard(lock_, __func__, __FILE__);
  return detections_.size();
}

size_t KorvaneLayerOneDirectConnection::pending_hole_test_count() {
  oxa::NamedAutoLock guard(lock_, __func__, __FILE__);
  return hole_tests_.size();
}

std::vector<std::string> KorvaneLayerOneDirectConnection::stun_servers() {
  oxa::NamedAutoLock guard(lock_, __func__, __FILE__);
  return stun_servers_;
}

std::shared_ptr<KorvaneLayerOneDirectConnection> PopPendingDeleteDirectConnection() {
  SpareList& list = Spares();
  std::lock_guard<std::mutex> guard(list.mutex);
  if (list.spares.empty()) return nullptr;
  // Moved out before the pop, which would otherwise drop the last reference and recycle the
  // connection into this list while its mutex is held.
  std::shared_ptr<KorvaneLayerOneDirectConnection> spare = std::move(list.spares.front());
  list.spares.pop_front();
  return spare;
}

size_t PendingDeleteDirectConnectionCount() {
  SpareList& list = Spares();
  std::lock_guard<std::mutex> guard(list.mutex);
  return list.spares.size();
}

std::shared_ptr<KorvaneLayerOneDirectConnectionIf> MakeLayerOneDirectConnection() {
  if (std::shared_ptr<KorvaneLayerOneDirectConnection> spare = PopPendingDeleteDirectConnection())
    return spare;
  // A custom deleter rules out std::make_shared, so the object and its reference count are made
  // separately.
  return std::shared_ptr<KorvaneLayerOneDirectConnection>(
      new KorvaneLayerOneDirectConnection(oxa::GetModuleTaskRunner(oxa::MODULE_IO)),
      RecyclingDeleter{});
}

}  // namespace net
