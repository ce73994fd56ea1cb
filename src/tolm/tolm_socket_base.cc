/*
 * Makes nodes, owns them in one list and finds them through three maps of plain pointers. Each
 * create method builds the node, gives it the sockets its layer needs and passes it to Keep, which
 * enters it in the maps and takes ownership. The public lookups, creation and removal take the
 * same lock, but a returned node pointer is used after the lock is released. Removal clears the
 * map entries before it destroys the node.
 */
#include "tolm/tolm_socket_base.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "tolm/tolm_socket_node.h"
#include "transport/quic_engine.h"

namespace net {
namespace {

// Bit 32 lies just above a 32-bit host id, so a layer-one node id cannot equal a plain host id:
// host 5 becomes 4294967301.
constexpr uint64_t kLayerOneNodeBit = 1ULL << 32;

}  // namespace

tolmSocketBase::tolmSocketBase(int32_t work_mode) : work_mode_(work_mode) {}

tolmSocketBase::~tolmSocketBase() = default;

// Called with the lock held. Assigning through the maps replaces an entry with the same key, and
// the node it named stays in nodes_. The raw pointer is taken first because the move empties the
// unique_ptr.
tolmSocketNode* tolmSocketBase::Keep(std::unique_ptr<tolmSocketNode> node, bool by_address) {
  tolmSocketNode* raw = node.get();
  // Id 0 is refused because callers use 0 to mean that there is no node.
  CHECK(raw->id() != 0);
  connectionId_node_map[raw->connection_id()] = raw;
  if (by_address) self_address_map_[raw->self_address().ToString()] = raw;
  node_map_[raw->id()] = raw;
  nodes_.push_back(std::move(node));
  return raw;
}

uint64_t tolmSocketBase::createUeClientTolmNode(uint64_t connection_id,
                                                const IPEndPoint& self_address,
                                                const IPEndPoint& peer_address) {
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  auto node = std::make_unique<tolmSocketNode>(connection_id, connection_id, self_address,
                                               peer_address, quic_engine_);
  // The sockets are made before Keep enters the node in the maps, so a lookup cannot find it half
  // built.
  node->CreateDataReqSockets();
  AddLayerTwoSockets(node.get());
  return Keep(std::move(node), true)->id();
}

// Without an engine the answer is false, so set_quic_engine must come before the node is made or
// it gets neither driver nor control stream socket.
bool tolmSocketBase::OnLayerTwo() const {
  return quic_engine_ != nullptr && quic_engine_->layer() == 2;
}

void tolmSocketBase::AddLayerTwoSockets(tolmSocketNode* node) {
  if (!OnLayerTwo()) return;
  node->createSocketDriver();
  node->createControlStreamSocket();
}

uint64_t tolmSocketBase::createSeverTolmNode(uint64_t connection_id, uint32_t host_id,
                                             const IPEndPoint& address,
                                             const IPEndPoint& /*unused*/) {
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  const bool layer_one = quic_engine_ != nullptr && quic_engine_->layer() == 1;
  // The sum is taken in 64 bits, so the added bit cannot overflow: host 7 gives id 7 on layer two
  // and 4294967303 on layer one.
  const uint64_t node_id = host_id + (layer_one ? kLayerOneNodeBit : 0);
  auto node = std::make_unique<tolmSocketNode>(node_id, connection_id, address, IPEndPoint(),
                                               quic_engine_);
  // The gateway verified the host before it made the node.
  node->set_verified_host_id(host_id);
  node->createL2DataListenSocket();
  node->CreateDataReqSockets();
  AddLayerTwoSockets(node.get());
  return Keep(std::move(node), true)->id();
}

uint64_t tolmSocketBase::reservedL2DataSocket(uint64_t connection_id,
                                              const IPEndPoint& peer_address, uint32_t host_id) {
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  CHECK(quic_engine_ != nullptr && quic_engine_->layer() == 1);
  // The node is kept without data sockets and without a self address entry, so only the id and
  // connection id lookups find it. createL2SocketPort adds the sockets later.
  return Keep(std::make_unique<tolmSocketNode>(host_id + kLayerOneNodeBit, connection_id,
                                               peer_address, IPEndPoint(), quic_engine_),
              false)
      ->id();
}

tolmSocketNode* tolmSocketBase::getTolmSocketNodebyId(uint64_t node_id) {
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  auto it = node_map_.find(node_id);
  return it == node_map_.end() ? nullptr : it->second;
}

tolmSocketNode* tolmSocketBase::getTolmSocketbyQuicConnectionID(uint64_t connection_id) {
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  auto it = connectionId_node_map.find(connection_id);
  return it == connectionId_node_map.end() ? nullptr : it->second;
}

tolmSocketNode* tolmSocketBase::getTolmSocketNodebySelfAddr(const IPEndPoint& address) {
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  auto it = self_address_map_.find(address.ToString());
  return it == self_address_map_.end() ? nullptr : it->second;
}

// The lookup takes and releases the lock itself, so the node binds the stream without the lock
// held.
void tolmSocketBase::bindTolmSocketDataStream(uint64_t connection_id, RylQuicDataStream* stream) {
  tolmSocketNode* node = getTolmSocketbyQuicConnectionID(connection_id);
  if (node == nullptr) {
    LOG(ERROR) << "tolmSocketBase::bindTolmSocketDataStream error,not found connectionID  "
               << connection_id;
    return;
  }
  node->bindQuicDataStream(stream);
}

uint64_t tolmSocketBase::createL2SocketPort(uint64_t node_id, int32_t type) {
  CHECK(type == L2_DATA_NORMAL_PRI_TYPE);
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  auto it = node_map_.find(node_id);
  if (it == node_map_.end()) {
    LOG(ERROR) << "tolmSocketBase::createL2SocketPort node " << node_id << " not found";
    return node_id;
  }
  it->second->createL2DataListenSocket();
  it->second->CreateDataReqSockets();
  AddLayerTwoSockets(it->second);
  return node_id;
}

int tolmSocketBase::removeTolmSocketNodebyId(uint64_t node_id) {
  // Client nodes stay for the life of the base.
  if (work_mode_ != 2 && work_mode_ != 3) return -1;
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  auto it = node_map_.find(node_id);
  if (it == node_map_.end()) {
    LOG(WARNING) << "warning: tolmSocketBase::removeTolmSocketNodebyId node " << node_id
                 << " not found.\n";
    return -1;
  }
  tolmSocketNode* node = it->second;
  node_map_.erase(it);
  // A later node may have taken over the same connection id, so the entry goes only if it still
  // names this node.
  auto by_connection = connectionId_node_map.find(node->connection_id());
  if (by_connection != connectionId_node_map.end() && by_connection->second == node) {
    connectionId_node_map.erase(by_connection);
    LOG(INFO) << "tolmSocketBase::removeTolmSocketNodebyId erase " << node->connection_id()
              << " in connectionId_node_map";
  }
  // The address map is searched by pointer, not by key, so an entry that now belongs to another
  // node with the same address text stays.
  for (auto entry = self_address_map_.begin(); entry != self_address_map_.end();) {
    entry = entry->second == node ? self_address_map_.erase(entry) : std::next(entry);
  }
  // This destroys the node, so it comes after the maps have let go of it. The search finds it
  // because Keep puts each node of node_map_ into nodes_ as well.
  nodes_.erase(std::find_if(nodes_.begin(), nodes_.end(),
                            [node](const std::unique_ptr<tolmSocketNode>& n) {
                              return n.get() == node;
                            }));
  return 0;
}

MadeNodeBase MakeTolmSocketBase(int32_t work_mode) {
  auto base = std::make_unique<tolmSocketBase>(work_mode);
  // The raw pointer is read before the move, as the result needs both the owner and the plain
  // pointer.
  tolmSocketBase* raw = base.get();
  return MadeNodeBase{std::move(base), raw};
}

}  // namespace net
