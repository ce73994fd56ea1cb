// Layer-two packets carried on layer-one streams: stream data a device
// wrote, read by a gateway's data request socket, forwarded through a relay
// whose records are handed back as packets to a Tolm low port with a few
// bound descriptors, whose owners read everything queued for them.
//
// Input: byte 0 picks the work mode (bit 0: back gateway, else front) and
// the stream (bit 1: 7, else 3); the rest is the stream's data, delivered
// in pieces of (byte 0 >> 2) * 37 + 1 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/message_loop.h"
#include "quic/core/framed_record.h"
#include "quic/session/ryl_session_test_util.h"
#include "quiet_logging.h"
#include "tolm/l2_data_req_socket.h"
#include "tolm/tolm_socket_base.h"
#include "tolm/tolm_socket_low_port.h"
#include "tolm/tolm_socket_node.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"
#include "transport/ryl_relay_if.h"

namespace {

constexpr uint32_t kHost = 0x00000021;
constexpr uint64_t kConnection = static_cast<uint64_t>(kHost) << 32;

// Hands every forwarded record, as the packet it carries, to the low port.
class LoopbackRelay : public net::RylRelayIf {
 public:
  explicit LoopbackRelay(net::TolmSocketLowPort* port) : port_(port) {}
  int32_t Connect() override { return 0; }
  int32_t sendStream(uint32_t, uint32_t, const char* data, size_t length) override {
    return Forward(data, length);
  }
  int32_t sendDatagram(uint32_t, uint32_t, const char* data, size_t length) override {
    return Forward(data, length);
  }
  int32_t SendCtrlIndication(uint32_t, uint32_t, uint8_t, const char*, size_t) override {
    return -1;
  }
  int32_t SendRelayNotifyMsg(const char*, size_t) override { return -1; }
  net::RylQuicRelayEventHandleIf* relay_event_handle() const override { return nullptr; }

 private:
  int32_t Forward(const char* data, size_t length) {
    net::FramedRecordHead head;
    if (length < net::UDP_PACKET_HEADSIZE ||
        net::DecodeFramedRecordHead(reinterpret_cast<const uint8_t*>(data),
                                    net::kFramedRecordMaxCollectedLength,
                                    &head) != net::FramedRecordStatus::kOk ||
        head.total_length != length) {
      __builtin_trap();
    }
    auto packet = std::make_unique<net::udpPacket>();
    packet->length = static_cast<int32_t>(length - net::UDP_PACKET_HEADSIZE);
    memcpy(packet->data, data + net::UDP_PACKET_HEADSIZE, static_cast<size_t>(packet->length));
    packet->payload = packet->data;
    std::vector<std::unique_ptr<net::udpPacket>> packets;
    packets.push_back(std::move(packet));
    port_->NotifyUdpDataIn(std::move(packets));
    return static_cast<int32_t>(length);
  }

  net::TolmSocketLowPort* port_;
};

struct Reader {
  net::TolmSocketLowPort* port;
  size_t read = 0;
};

void OnEvent(int32_t fd, net::IPEndPoint, int32_t event, void* owner) {
  if (event != net::kSocketEventData) return;
  auto* reader = static_cast<Reader*>(owner);
  std::vector<char> buffer(net::kUdpPacketBufferSize);
  int32_t length = 0;
  net::IPEndPoint from;
  while (reader->port->read_socket_data(fd, buffer.data(), &length, &from) > 0) {
    if (length <= 0 || length > net::kUdpPacketBufferSize) __builtin_trap();
    ++reader->read;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxa_fuzz::QuietLogging();
  if (size < 1) return 0;
  static base::MessageLoop* loop = new base::MessageLoop();
  const int32_t mode = (data[0] & 1) != 0 ? net::RYL_BGW : net::RYL_FGW;
  const net::QuicStreamId stream_id = (data[0] & 2) != 0 ? 7 : 3;
  const size_t piece = static_cast<size_t>(data[0] >> 2) * 37 + 1;

  net::RylQuicSocketSystem system(mode);
  net::QuicEngine engine(&system, 1, nullptr);
  net::tolmSocketBase base(mode);
  base.set_quic_engine(&engine);
  net::test::RylSessionHarness harness(net::IS_SERVER);
  {
    net::TolmSocketLowPort port(&system);
    port.SetRuntimeLoopForTest(loop);
    engine.set_relay(std::make_unique<LoopbackRelay>(&port), nullptr);
    Reader reader{&port};
    // A listen descriptor and two owners of connection ids a device of
    // this host would use.
    for (uint64_t id : {uint64_t{0}, kConnection | 1, kConnection | 2}) {
      const int32_t fd = port.create_udp_socket(0, 0);
      port.bind_and_listen(fd, net::IPEndPoint(), nullptr);
      if (id != 0) port.bind_fd_ConnectionID(fd, id, nullptr);
      port.register_event_callback(fd, &reader, false, &OnEvent);
    }
    net::tolmSocketNode* node =
        base.getTolmSocketNodebyId(base.createSeverTolmNode(kConnection, kHost, {}, {}));
    net::RylQuicDataStream* stream = harness.session->CreateStreamWithId(stream_id);
    base.bindTolmSocketDataStream(kConnection, stream);
    node->GetDataReqSocket(stream_id == 3 ? 1 : 2)->EnableRelayForward();
    // The session refuses more than its receive window: deliver in order
    // until the connection is closed.
    net::QuicStreamOffset offset = 0;
    for (size_t at = 1; at < size && harness.connection->num_closes() == 0; at += piece) {
      const size_t n = std::min(piece, size - at);
      harness.Deliver(stream_id, offset,
                      std::string_view(reinterpret_cast<const char*>(data + at), n));
      offset += n;
    }
    loop->RunUntilIdle();
    engine.set_relay(nullptr, nullptr);
    node->reset();
  }
  loop->RunUntilIdle();
  return 0;
}
