/*
 * Builds a socket system around recording doubles and binds nodes to test sessions. The
 * constructor installs makers whose lambdas hand each double to the system and keep a raw pointer
 * to it, so tests inspect objects they don't own. The doubles write into the world's log and
 * vectors, which therefore have to outlive them. BoundNode then feeds stream bytes in through its
 * own session and reads back what that session wrote.
 */
#include "tolm/tolm_test_world.h"

#include <sys/uio.h>

#include <cstring>
#include <utility>

#include "transport/ryl_quic_sever_end_point_if.h"

namespace net {
namespace test {
namespace {

class RecordingServerEndpoint : public RylQuicSeverEndPointIf {
 public:
  explicit RecordingServerEndpoint(TolmTestWorld* world) : world_(world) {}
  uint32_t createEndpoint(IPEndPoint) override { return 0; }
  IPEndPoint GetListeningAddress() const override { return IPEndPoint(); }
  void ReportConnectionEvent(uint64_t) override {}
  // Copies exactly 16 bytes by length, so zero bytes inside the record are kept; |record16| must
  // point to at least that many.
  void SendAddMultiHost(uint64_t connection_id, const uint8_t* record16) override {
    world_->add_multi_host.emplace_back(connection_id,
                                        std::string(reinterpret_cast<const char*>(record16), 16));
  }

 private:
  TolmTestWorld* world_;
};

IPEndPoint Loopback(uint16_t port) {
  IPAddressNumber address;
  ParseIPLiteralToNumber("127.0.0.1", &address);
  return IPEndPoint(address, port);
}

}  // namespace

// The buffer is sized from the sequencer, while |available| is only logged. An empty or failed
// read still adds an empty string, keeping one entry per call.
void RecordingSocketManager::onDataIn(tolmSocketNode*, RylQuicDataStream* stream, int available) {
  log_->push_back("onDataIn " + std::to_string(stream->id()) + " " + std::to_string(available));
  std::string bytes(static_cast<size_t>(stream->sequencer()->NumBytesCanRead()), '\0');
  struct iovec iov = {bytes.data(), bytes.size()};
  const int n = bytes.empty() ? 0 : stream->readData(&iov, 1);
  data_in.push_back(bytes.substr(0, n > 0 ? static_cast<size_t>(n) : 0));
}

// A batch of three packets adds one hand-over but three payloads and three sequences.
void RecordingTolmLowPort::NotifyUdpDataIn(std::vector<std::unique_ptr<udpPacket>> packets) {
  ++hand_overs;
  for (const auto& packet : packets) {
    payloads.emplace_back(packet->payload, static_cast<size_t>(packet->length));
    sequences.push_back(packet->seq);
  }
}

TolmTestWorld::TolmTestWorld(int32_t mode, bool with_manager, ManagerMaker manager_maker)
    : saved_(GetTransportMakers()) {
  TransportMakers makers;
  makers.node_base = MakeTolmSocketBase;
  makers.tolm_low_port = [this](RylQuicSocketSystem*) {
    auto port = std::make_unique<RecordingTolmLowPort>(&log);
    low_port = port.get();
    return port;
  };
  // A supplied maker wins over |with_manager|, and |manager| then stays null.
  if (manager_maker) {
    makers.socket_manager = std::move(manager_maker);
  } else if (with_manager) {
    makers.socket_manager = [this](const char*, tolmSocketBase*) {
      auto made = std::make_unique<RecordingSocketManager>(&log);
      manager = made.get();
      return made;
    };
  }
  makers.server_endpoint = [this](QuicEngine*) {
    return std::make_unique<RecordingServerEndpoint>(this);
  };
  makers.relay = [this](QuicEngine*) {
    auto made = std::make_unique<RecordingRelay>(&log);
    relay = made.get();
    return MadeRelay{std::move(made), nullptr};
  };
  SetTransportMakers(makers);
  system = std::make_shared<RylQuicSocketSystem>(mode);
  system->init(mode);
}

TolmTestWorld::~TolmTestWorld() {
  // Done before the members go, since the server endpoint double writes to |add_multi_host|, which
  // is destroyed ahead of |system|.
  system.reset();
  SetTransportMakers(saved_);
}

BoundNode::BoundNode(TolmTestWorld* world, int32_t layer, uint64_t connection_id,
                     bool server_node, uint32_t host_id, const QuicConfig& config)
    : h(IS_CLIENT, config, connection_id), base(world->base(layer)) {
  const uint64_t id =
      server_node ? base->createSeverTolmNode(connection_id, host_id, Loopback(4000), IPEndPoint())
                  : base->createUeClientTolmNode(connection_id, Loopback(4000), Loopback(5000));
  // Looks up by the returned id, which can differ from the connection id: host 9 on layer one
  // gives 9 + 2^32.
  node = base->getTolmSocketNodebyId(id);
  node->SetProtocolRunTime(base::MessageLoop::current());
}

RylQuicDataStream* BoundNode::Bind(QuicStreamId id) {
  RylQuicDataStream* stream = h.session->CreateStreamWithId(id);
  base->bindTolmSocketDataStream(h.connection->connection_id(), stream);
  return stream;
}

// Offsets start at 0 per stream: "abc" then "de" arrive at 0 and 3, leaving 5.
void BoundNode::Deliver(QuicStreamId id, std::string_view bytes) {
  h.Deliver(id, offsets[id], bytes);
  offsets[id] += bytes.size();
}

std::string BoundNode::Written(QuicStreamId id) const {
  auto it = h.session->writes.find(id);
  return it == h.session->writes.end() ? std::string() : it->second;
}

}  // namespace test
}  // namespace net
