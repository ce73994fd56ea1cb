// RylL2StreamDriverAdapter: what the application sockets call on a layer-two
// connection (its streams of id 256 and up and the connect request on stream
// 5), over the node's RylL2SocketDriver and the node itself.
// NodeBaseConnectionLookup: the shipped lookup of the socket manager, finding
// a connection's node, driver and loop in the layer-two node base.
//
// The sockets and the scheduler compare driver pointers to tell a connection
// whose node was replaced (a reset node, a restart): a queued write for the
// old driver is dropped, never sent to the new one. So each (node, driver)
// pair gets an adapter of its own, and an adapter is never freed while the
// manager lives: an address compared later cannot stand for a newer node.
#ifndef APPSOCKET_RYL_L2_STREAM_DRIVER_ADAPTER_H_
#define APPSOCKET_RYL_L2_STREAM_DRIVER_ADAPTER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "transport/ryl_l2_socket_driver_if.h"

namespace net {

class RylL2SocketDriver;
class tolmSocketBase;
class tolmSocketNode;

class RylL2StreamDriverAdapter : public RylL2StreamDriverIf {
 public:
  // |node| owns |driver|; both are used only while the node is the
  // connection's (the lookup hands the adapter out only then).
  RylL2StreamDriverAdapter(tolmSocketNode* node, RylL2SocketDriver* driver);
  RylL2StreamDriverAdapter(const RylL2StreamDriverAdapter&) = delete;
  RylL2StreamDriverAdapter& operator=(const RylL2StreamDriverAdapter&) = delete;

  int writev(int32_t fd, uint32_t stream_id, const struct iovec* iov, int count) override;
  void BlockSocketWrite(uint32_t stream_id) override;
  void SocketCanWrite(uint32_t stream_id, int32_t fd) override;
  void SocketBufferSendDone(uint32_t stream_id) override;
  uint32_t CreateStream(int protocol) override;
  bool AttachIncomingStream(uint32_t stream_id, int protocol) override;
  bool OpenRefusedStream(uint32_t stream_id, int protocol) override;
  void CloseStream(uint32_t stream_id) override;
  bool DeleteClosedStream(uint32_t stream_id) override;
  int GetAvailableDataCount(uint32_t stream_id) override;
  int GetWholeDatagramLength(uint32_t stream_id) override;
  uint32_t GetSendWindowSize(uint32_t stream_id) override;
  bool HasUnacknowledgedData(uint32_t stream_id) override;
  int readv(int32_t fd, uint32_t stream_id, const struct iovec* iov, int count) override;
  int peek(uint32_t stream_id, const struct iovec* iov, int count) override;
  void onRead(uint32_t stream_id, int count) override;
  bool WriteConnectRequest(const SocketConnectRequest& request) override;

  tolmSocketNode* node() const { return node_; }
  RylL2SocketDriver* driver() const { return driver_; }

 private:
  tolmSocketNode* const node_;
  RylL2SocketDriver* const driver_;
};

class NodeBaseConnectionLookup : public RylL2ConnectionLookupIf {
 public:
  // |base| may be null (a manager without layer two): nothing is found.
  explicit NodeBaseConnectionLookup(tolmSocketBase* base);
  ~NodeBaseConnectionLookup() override;
  NodeBaseConnectionLookup(const NodeBaseConnectionLookup&) = delete;
  NodeBaseConnectionLookup& operator=(const NodeBaseConnectionLookup&) = delete;

  RylL2SocketDriverIf* GetSocketDriver(uint64_t connection_id) override;
  // Null, with a line, while the connection has no node or its node no
  // socket driver.
  RylL2StreamDriverIf* GetStreamDriver(uint64_t connection_id) override;
  base::MessageLoop* GetConnectionLoop(uint64_t connection_id) override;
  uint64_t GetConnectionBySelfAddr(const IPEndPoint& address) override;

 private:
  tolmSocketBase* const base_;
  std::mutex lock_;
  // The adapter of each connection's current (node, driver).
  std::unordered_map<uint64_t, std::unique_ptr<RylL2StreamDriverAdapter>> current_;
  // Adapters of replaced nodes: kept, as explained above. One small object
  // per node replacement, freed with the manager at the next restart.
  std::vector<std::unique_ptr<RylL2StreamDriverAdapter>> retired_;
};

}  // namespace net

#endif  // APPSOCKET_RYL_L2_STREAM_DRIVER_ADAPTER_H_
