// tolmSocketBase: the Tolm nodes of one QUIC engine, indexed by node id, by
// QUIC connection id and by the text of the node's self address, and made
// for the three situations that need one. Client nodes stay for the life of
// the base (a later node for the same keys replaces the entries); only the
// gateway work modes remove nodes.
#ifndef TOLM_TOLM_SOCKET_BASE_H_
#define TOLM_TOLM_SOCKET_BASE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/named_lock.h"
#include "quic/core/ip_endpoint.h"
#include "tolm/tolm_socket_node.h"
#include "transport/tolm_socket_base_if.h"
#include "transport/transport_makers.h"

namespace net {

class QuicEngine;
class RylQuicDataStream;

class tolmSocketBase : public tolmSocketBaseIf {
 public:
  // The only layer-two socket port type.
  static constexpr int32_t L2_DATA_NORMAL_PRI_TYPE = 3;

  explicit tolmSocketBase(int32_t work_mode);
  ~tolmSocketBase() override;
  tolmSocketBase(const tolmSocketBase&) = delete;
  tolmSocketBase& operator=(const tolmSocketBase&) = delete;

  void set_quic_engine(QuicEngine* engine) override { quic_engine_ = engine; }
  QuicEngine* quic_engine() const { return quic_engine_; }

  // A layer-two client connection's node; its id is the connection id.
  uint64_t createUeClientTolmNode(uint64_t connection_id, const IPEndPoint& self_address,
                                  const IPEndPoint& peer_address) override;
  // A connection a gateway accepted: the host id, plus 2^32 on layer one.
  uint64_t createSeverTolmNode(uint64_t connection_id, uint32_t host_id,
                               const IPEndPoint& address, const IPEndPoint& unused);
  // The layer-one client connection's node: the host id plus 2^32.
  uint64_t reservedL2DataSocket(uint64_t connection_id, const IPEndPoint& peer_address,
                                uint32_t host_id) override;
  // Gives an existing node the socket objects of its layer-two data path;
  // |type| must be L2_DATA_NORMAL_PRI_TYPE.
  uint64_t createL2SocketPort(uint64_t node_id, int32_t type);

  tolmSocketNode* getTolmSocketNodebyId(uint64_t node_id) override;
  tolmSocketNode* getTolmSocketbyQuicConnectionID(uint64_t connection_id) override;
  tolmSocketNode* getTolmSocketNodebySelfAddr(const IPEndPoint& address);

  // Binds a stream the session has just made to its connection's node.
  void bindTolmSocketDataStream(uint64_t connection_id, RylQuicDataStream* stream);
  // Gateway work modes only: 0 after removing and deleting the node, -1
  // otherwise.
  int removeTolmSocketNodebyId(uint64_t node_id);

 private:
  // Indexes |node| under the keys given (self address only when |by_address|)
  // and keeps it; a node an entry no longer names stays alive, since other
  // threads may still hold it.
  tolmSocketNode* Keep(std::unique_ptr<tolmSocketNode> node, bool by_address);
  bool OnLayerTwo() const;
  // The driver and the control stream socket, on layer two only.
  void AddLayerTwoSockets(tolmSocketNode* node);

  QuicEngine* quic_engine_ = nullptr;
  std::unordered_map<uint64_t, tolmSocketNode*> node_map_;
  std::unordered_map<uint64_t, tolmSocketNode*> connectionId_node_map;
  std::unordered_map<std::string, tolmSocketNode*> self_address_map_;
  // Every node made and not removed; client nodes live as long as the base.
  std::vector<std::unique_ptr<tolmSocketNode>> nodes_;
  int32_t work_mode_;
  oxa::NamedLock lock_{"tolmSocketBase", 5};
};

// The node-base maker of a socket system's makers table.
MadeNodeBase MakeTolmSocketBase(int32_t work_mode);

}  // namespace net

#endif  // TOLM_TOLM_SOCKET_BASE_H_
