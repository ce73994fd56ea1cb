// A socket system of a chosen work mode built with the real node bases and
// recording doubles for what sits around the Tolm sockets: the socket
// manager, the Tolm low port, the relay with its event handling and the
// server endpoint. Nodes are bound to Ryl sessions whose connections record
// what they send.
#ifndef TESTS_TOLM_TOLM_TEST_WORLD_H_
#define TESTS_TOLM_TOLM_TEST_WORLD_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/message_loop.h"
#include "quic/session/ryl_session_test_util.h"
#include "tolm/connect_info_helper.h"
#include "tolm/tolm_socket_base.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_relay_event_handle_if.h"
#include "transport/ryl_relay_if.h"
#include "transport/tolm_socket_low_port_if.h"
#include "transport/tolm_socket_manager_if.h"
#include "transport/transport_makers.h"
#include "transport/udp_packet.h"

namespace net {
namespace test {

// Every call, as one line.
using CallLog = std::vector<std::string>;

class RecordingSocketManager : public TolmSocketManagerIf {
 public:
  explicit RecordingSocketManager(CallLog* log) : log_(log) {}
  void SetHostIp(const IPEndPoint&) override {}
  void SocketIFUPNotify(uint64_t) override {}
  void onDataIn(tolmSocketNode*, RylQuicDataStream* stream, int available) override;
  void dataSendCanWrite(uint64_t c, uint32_t s) override { Add("dataSendCanWrite", c, s); }
  void OnClosedStream(uint64_t c, uint32_t s) override { Add("OnClosedStream", c, s); }
  void BlockSocketWrite(uint64_t c, uint32_t s) override { Add("BlockSocketWrite", c, s); }
  void SocketCanWrite(uint64_t c, uint32_t s, int32_t fd) override {
    Add("SocketCanWrite", c, s, std::to_string(fd));
  }
  void SocketBufferSendDone(uint64_t c, uint32_t s) override { Add("SocketBufferSendDone", c, s); }
  void ConnectionReset(uint64_t c, uint32_t s) override { Add("ConnectionReset", c, s); }
  void ClearConnectionCtrlInforWithoutStream(uint64_t c) override {
    log_->push_back("ClearConnectionCtrlInforWithoutStream " + std::to_string(c));
  }
  void AddSocketConnectionCtrlInfor(tolmSocketNode*,
                                    std::shared_ptr<ConnectInfoHelper> info) override {
    infos.push_back(*info);
    Add("AddSocketConnectionCtrlInfor", info->connection_id, info->stream_id,
        std::to_string(info->protocol));
  }
  void OnSocketDataAvailable(tolmSocketNode*, uint32_t s) override {
    log_->push_back("OnSocketDataAvailable " + std::to_string(s));
  }

  std::vector<ConnectInfoHelper> infos;
  // Bytes read off each application stream by onDataIn.
  std::vector<std::string> data_in;

 private:
  void Add(const char* name, uint64_t c, uint32_t s, const std::string& more = "") {
    log_->push_back(std::string(name) + " " + std::to_string(c) + " " + std::to_string(s) +
                    (more.empty() ? "" : " " + more));
  }
  CallLog* log_;
};

class RecordingTolmLowPort : public TolmSocketLowPortIf {
 public:
  explicit RecordingTolmLowPort(CallLog* log) : log_(log) {}
  void SetCarrier(tolmSocketBase*) override {}
  void SetQuicEngine(QuicEngine*) override {}
  SocketLowPort* AsSocketLowPort() override { return nullptr; }
  void SetLayerOneDirectConnection(std::shared_ptr<KorvaneLayerOneDirectConnectionIf>) override {}
  void ResetSTUNClient() override {}
  void CreateUdpDevice(uint64_t) override {}
  void DisabledUdpDevice(int32_t) override {}
  void OnEventUp(int32_t) override {}
  void OnEventDown(int32_t) override {}
  void SetLayerOneByPassHostIp(const IPEndPoint&) override {}
  void NotifyUdpDataIn(std::vector<std::unique_ptr<udpPacket>> packets) override;
  void ResetUdpDataQueue(uint64_t c) override {
    log_->push_back("ResetUdpDataQueue " + std::to_string(c));
  }

  // Each packet's payload and sequence, in arrival order.
  std::vector<std::string> payloads;
  std::vector<int32_t> sequences;
  size_t hand_overs = 0;

 private:
  CallLog* log_;
};

class RecordingRelay : public RylRelayIf, public RylQuicRelayEventHandleIf {
 public:
  explicit RecordingRelay(CallLog* log) : log_(log) {}
  int32_t Connect() override { return -1; }
  int32_t sendStream(uint32_t source, uint32_t target, const char* /*data*/, size_t length) override {
    log_->push_back("relay stream " + std::to_string(source) + "->" + std::to_string(target) +
                    " " + std::to_string(length));
    return 0;
  }
  int32_t sendDatagram(uint32_t source, uint32_t target, const char* /*data*/,
                       size_t length) override {
    log_->push_back("relay datagram " + std::to_string(source) + "->" + std::to_string(target) +
                    " " + std::to_string(length));
    return 0;
  }
  int32_t SendCtrlIndication(uint32_t origin, uint32_t target, uint8_t type, const char* data,
                             size_t length) override {
    log_->push_back("relay ctrl " + std::to_string(origin) + "->" + std::to_string(target) +
                    " type " + std::to_string(type) + " " + std::string(data, length));
    return 0;
  }
  int32_t SendRelayNotifyMsg(const char* data, size_t length) override {
    log_->push_back("relay notify " + std::string(data, length));
    return 0;
  }
  RylQuicRelayEventHandleIf* relay_event_handle() const override {
    return const_cast<RecordingRelay*>(this);
  }
  void processRelayDataCanWrite(uint64_t c, base::MessageLoop*) override {
    log_->push_back("processRelayDataCanWrite " + std::to_string(c));
  }

 private:
  CallLog* log_;
};

// The system of |mode| with its engines, node bases and doubles; the
// makers are restored when it goes.
class TolmTestWorld {
 public:
  explicit TolmTestWorld(int32_t mode, bool with_manager = true);
  ~TolmTestWorld();

  QuicEngine* engine(int32_t layer) const {
    return layer == 1 ? system->L1QuicEngine() : system->L2QuicEngine();
  }
  tolmSocketBase* base(int32_t layer) const { return engine(layer)->node_base(); }

  CallLog log;
  std::shared_ptr<RylQuicSocketSystem> system;
  RecordingSocketManager* manager = nullptr;
  RecordingTolmLowPort* low_port = nullptr;
  RecordingRelay* relay = nullptr;
  // (connection id, the 16 record bytes) of each SendAddMultiHost.
  std::vector<std::pair<uint64_t, std::string>> add_multi_host;

 private:
  TransportMakers saved_;
};

// A node of |world|'s engine on |layer| bound to a session of its own.
struct BoundNode {
  BoundNode(TolmTestWorld* world, int32_t layer, uint64_t connection_id, bool server_node = false,
            uint32_t host_id = 0, const QuicConfig& config = QuicConfig());
  // A stream the session made, bound as the session observers bind it.
  RylQuicDataStream* Bind(QuicStreamId id);
  void Deliver(QuicStreamId id, std::string_view bytes);
  std::string Written(QuicStreamId id) const;

  RylSessionHarness h;
  tolmSocketNode* node = nullptr;
  tolmSocketBase* base = nullptr;
  std::map<QuicStreamId, QuicStreamOffset> offsets;
};

}  // namespace test
}  // namespace net

#endif  // TESTS_TOLM_TOLM_TEST_WORLD_H_
