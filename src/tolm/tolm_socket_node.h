// tolmSocketNode: one QUIC connection that carries Tolm traffic, on either
// layer. It knows the connection (id, endpoints, engine), keeps the
// connection's data streams by id and hands arriving data to the object
// that owns the stream id. Data on a stream no object owns is read and
// dropped, with one log line per stream, so that it cannot fill the
// connection's window.
//
// Socket objects by stream: 2 control indications (every node), 4 and 8 the
// layer-two data listen sockets (gateway nodes and the low port's UDP
// device), 5 the layer-two control stream and 256 and up the socket driver
// (layer-two nodes), 9 padding and 10 protocol messages (every node).
//
// Connection work (binding, arrival, closing, reset) runs on the node's
// protocol run time; other threads read the stream table under its lock.
#ifndef TOLM_TOLM_SOCKET_NODE_H_
#define TOLM_TOLM_SOCKET_NODE_H_

#include <cstdint>
#include <memory>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "quic/core/ip_endpoint.h"
#include "quic/core/quic_protocol.h"
#include "quic/session/ryl_quic_data_stream.h"
#include "tolm/ctrl_indication_dispatch.h"
#include "tolm/l2_control_stream_socket.h"
#include "tolm/l2_data_listen_socket.h"
#include "tolm/padding_stream.h"
#include "tolm/protocol_message_transfer.h"
#include "tolm/ryl_l2_socket_driver.h"
#include "transport/tolm_socket_node_if.h"

namespace base {
class MessageLoop;
}

namespace net {

class L2DataReqSocket;
class QuicEngine;
class RylQuicSession;

class tolmSocketNode : public RylQuicDataStream::DataAvailableListener, public tolmSocketNodeIf {
 public:
  // Fixed stream ids of a node.
  static constexpr QuicStreamId kCtrlIndicationStream = 2;
  static constexpr QuicStreamId kDataReqStream = 3;
  static constexpr QuicStreamId kDataListenStream = 4;
  static constexpr QuicStreamId kControlStream = 5;
  static constexpr QuicStreamId kDataReqStream2 = 7;
  static constexpr QuicStreamId kDataListenStream2 = 8;
  static constexpr QuicStreamId kPaddingStream = 9;
  static constexpr QuicStreamId kProtocolMessageStream = 10;
  // Application sockets from here up.
  static constexpr QuicStreamId kFirstSocketStream = 256;

  tolmSocketNode(uint64_t node_id, uint64_t connection_id, const IPEndPoint& self_address,
                 const IPEndPoint& peer_address, QuicEngine* engine);
  ~tolmSocketNode() override;
  tolmSocketNode(const tolmSocketNode&) = delete;
  tolmSocketNode& operator=(const tolmSocketNode&) = delete;

  // Data arrived on a bound stream.
  void dataArrivedCb(QuicStreamId stream_id, int available) override;

  uint64_t id() const { return node_id_; }
  uint64_t connection_id() const { return connection_id_; }
  const IPEndPoint& self_address() const { return self_address_; }
  const IPEndPoint& peer_address() const { return peer_address_; }
  QuicEngine* quic_engine() const { return quic_engine_; }
  base::MessageLoop* GetProtocolRunTime() const override { return protocol_run_time_; }
  void SetProtocolRunTime(base::MessageLoop* loop) override { protocol_run_time_ = loop; }
  // Every node has one.
  CtrlIndicationHandleDispatchIf* GetCtrlReqSocket() override { return ctrl_req_socket_.get(); }
  CtrlIndicationHandleDispatch* ctrl_req_socket() { return ctrl_req_socket_.get(); }
  // Through the control-indication socket.
  void SendCtrlIndication(uint32_t host_id, uint32_t target_host_id, uint8_t type,
                          const char* data, uint16_t length) override;

  // The host a gateway verified for this connection (0 on client nodes):
  // the only sender its control indications may name.
  uint32_t verified_host_id() const { return verified_host_id_; }
  void set_verified_host_id(uint32_t host_id) { verified_host_id_ = host_id; }

  // Creation steps; each creates its object only when it is absent.
  void createL2DataListenSocket();
  void createControlStreamSocket();
  void createSocketDriver();
  // Level 1 is stream 4, level 2 stream 8; null while the node has none.
  // Any other level is an internal error.
  L2DataListenSocket* GetDataListenSocket(int32_t level);
  L2ControlStreamSocket* control_stream_socket() { return control_stream_socket_.get(); }
  RylL2SocketDriver* socket_driver() { return socket_driver_.get(); }
  PaddingStream* padding_stream() { return padding_stream_.get(); }

  // Stores the stream under its id (replacing an earlier one) and makes the
  // node its data listener.
  void bindQuicDataStream(RylQuicDataStream* stream);
  // A stream with that id, or a new outgoing one; null without a session.
  RylQuicDataStream* CreateStream(QuicStreamId stream_id);
  RylQuicDataStream* CreateStream();
  // The session of any bound stream; null while none is bound.
  RylQuicSession* GetSession();
  RylQuicDataStream* GetStream(QuicStreamId stream_id);
  int GetAvailableDataCount(QuicStreamId stream_id);
  uint32_t GetSendWindowSize(QuicStreamId stream_id);
  // Drops the stream's buffered bytes and closes it.
  void CloseStream(QuicStreamId stream_id);
  // The session closed the stream.
  void OnStreamClosed(QuicStreamId stream_id);
  // Has the session delete the closed stream and forgets it; false when
  // the node or the session does not hold it.
  bool DeleteClosedStream(QuicStreamId stream_id);
  // To the socket driver, when the node has one.
  void OnCongestionWindowChange(QuicByteCount bytes);
  // Forgets every stream; the node and its ids stay.
  void reset() override;
  void resetWithAddress(const IPEndPoint& self_address, const IPEndPoint& peer_address);

  // Makes the data request sockets of streams 3 (level 1) and 7 (level 2)
  // where they are missing.
  void CreateDataReqSockets();
  // Level 1 or 2; null before CreateDataReqSockets.
  L2DataReqSocket* GetDataReqSocket(int32_t level);

  // The stream-10 reader; every node has one.
  ProtocolMessageSequence* protocol_message_sequence() { return protocol_msg_stream_.get(); }

 private:
  RylQuicSession* SessionLocked() const;
  // The session, with CreateStream's log line either way.
  RylQuicSession* SessionToCreateIn();

  uint64_t connection_id_;
  IPEndPoint self_address_;
  IPEndPoint peer_address_;
  uint64_t node_id_;
  std::shared_mutex stream_lock_;
  std::unordered_map<QuicStreamId, RylQuicDataStream*> stream_map_;
  QuicEngine* quic_engine_;
  base::MessageLoop* protocol_run_time_ = nullptr;
  uint32_t verified_host_id_ = 0;
  std::unique_ptr<CtrlIndicationHandleDispatch> ctrl_req_socket_;
  std::unique_ptr<L2DataListenSocket> data_listen_socket_;
  std::unique_ptr<L2DataListenSocket> data_listen_socket2_;
  std::unique_ptr<L2ControlStreamSocket> control_stream_socket_;
  // Shared: its delayed start task holds it by weak reference.
  std::shared_ptr<PaddingStream> padding_stream_;
  std::unique_ptr<ProtocolMessageSequence> protocol_msg_stream_;
  std::unique_ptr<L2DataReqSocket> data_req_socket_;
  std::unique_ptr<L2DataReqSocket> data_req_socket2_;
  std::unique_ptr<RylL2SocketDriver> socket_driver_;
  // Streams whose dropped data was already logged.
  std::set<QuicStreamId> logged_unowned_;
};

}  // namespace net

#endif  // TOLM_TOLM_SOCKET_NODE_H_
