// Doubles of the gateway tests: a socket-system stack of either layer and
// mode whose socket system records engine events, an endpoint on it, a
// server that records the first packet handed to it instead of starting
// its handshake, and first-packet datagrams built with the framer.
#ifndef TESTS_SERVER_SERVER_TEST_SUPPORT_H_
#define TESTS_SERVER_SERVER_TEST_SUPPORT_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/ryl_packet_number_hop.h"
#include "epoll/epoll_socket_low_port.h"
#include "epoll_test_support.h"
#include "epoll/ryl_epoll_proxy.h"
#include "quic/core/quic_protocol.h"
#include "quic/core/ryl_connection_option.h"
#include "quic/session/quic_session_test_tools.h"
#include "quic/session/ryl_quic_session.h"
#include "server/ryl_quic_server.h"
#include "server/ryl_quic_sever_end_point.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"

namespace net {
class RylQuicKeyExchangeManager;
class tolmSocketBase;
}  // namespace net

namespace server_test {

// Records every engine event (layer, kind, code, the 8-byte id).
class RecordingSystem : public net::RylQuicSocketSystem {
 public:
  using net::RylQuicSocketSystem::RylQuicSocketSystem;
  void CoordinateEngineEvent(int32_t layer, int32_t kind, int32_t code, void* data) override;
  struct Event {
    int32_t layer;
    int32_t kind;
    int32_t code;
    uint64_t id;
  };
  std::vector<Event> events();

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

// One engine with its low port and proxy, and an endpoint on it. Never
// destroyed: loop threads may still hold its pointers.
struct Gateway {
  Gateway(int32_t mode, int32_t layer);
  RecordingSystem system;
  net::EpollSocketLowPort port;
  net::QuicEngine engine;
  net::RylEpollProxy proxy;
  net::RylQuicSeverEndPoint* endpoint;
};
Gateway* MakeGateway(int32_t mode, int32_t layer = 1);
// A listening layer-one gateway of |mode| whose engine has the production
// relay (control connection and event handling), linked to the relay on
// loopback port |relay_port| (port mode 1) and registered there.
Gateway* MakeRelayGateway(uint16_t relay_port, int32_t mode = net::RYL_FGW);
// Gives the gateway's engine a Tolm node base (kept), on which its servers
// reserve their data streams and read their control indications, and hands
// the engine its endpoint, which the nodes' indications reach through it.
net::tolmSocketBase* AddNodeBase(Gateway* gateway);
// A device's new-connection CHLO options for |host|, with the device
// authentication data of |device|'s keys.
net::RylConnectionOption DeviceRequest(uint32_t host, net::RylQuicKeyExchangeManager* device);
// Closes every server |endpoint| holds and waits until each is removed.
void CloseAllServers(net::RylQuicSeverEndPoint* endpoint);

// Keeps the first packet it is handed; starts nothing.
class RecordingServer : public net::RylQuicServer {
 public:
  using net::RylQuicServer::RylQuicServer;
  void SendVerifyHostReq(const net::IPEndPoint& self, const net::IPEndPoint& peer,
                         uint64_t connection_id,
                         std::unique_ptr<net::QuicEncryptedPacket> packet) override;
  void SendAddMultiHostResp(int32_t code) override;
  void TryStartHostRegisterToRelay(uint32_t host_id) override;
  std::string first_packet() const;
  net::IPEndPoint self_address() const;
  std::vector<int32_t> multi_host_answers() const;
  std::vector<uint32_t> register_tries() const;

 private:
  mutable std::mutex mu_;
  std::string first_packet_;
  net::IPEndPoint self_;
  std::vector<int32_t> answers_;
  std::vector<uint32_t> tries_;
};
// Makes the endpoint create RecordingServer objects.
void UseRecordingServers(net::RylQuicSeverEndPoint* endpoint);

// The public header of a test first packet; each setter returns the record.
struct FirstPacket {
  FirstPacket& connection_id(uint64_t v) { connection_id_ = v; return *this; }
  FirstPacket& packet_number(net::QuicPacketNumber v) { packet_number_ = v; return *this; }
  FirstPacket& version_flag(bool v) { version_flag_ = v; return *this; }
  // Replaces the version tag on the wire ("Q099").
  FirstPacket& version_tag(std::string v) { version_tag_ = std::move(v); return *this; }
  // ORed into the first byte after building.
  FirstPacket& extra_flags(uint8_t v) { extra_flags_ = v; return *this; }
  FirstPacket& padded_length(size_t v) { padded_length_ = v; return *this; }

  uint64_t connection_id_ = 0x0000138900000001ULL;
  net::QuicPacketNumber packet_number_ = 1;
  bool version_flag_ = true;
  std::string version_tag_;
  uint8_t extra_flags_ = 0;
  size_t padded_length_ = 0;
};
// A data packet with a PING frame, its public header as the options say.
std::string BuildFirstPacket(const FirstPacket& options);

// A device's connection built from the session layer, driven by the test
// on its own thread: its packets leave through a recording writer and a UDP
// socket, the gateway's answers come back through the same socket. With a
// key only the device's direction is sealed (the gateway answers before its
// encrypter is installed); every sealed datagram is checked to hold no
// "CHLO" in the clear and none exceeds 1252 bytes.
class ScriptedClient {
 public:
  ScriptedClient(uint64_t connection_id, const net::IPEndPoint& gateway, std::string_view key,
                 net::QuicPacketNumber first_send = net::kClientSendHopBase,
                 net::QuicPacketNumber gateway_send = net::kServerInitialNextSendHop);
  ~ScriptedClient();

  void SendChlo(const net::RylConnectionOption& options);
  // A datagram of the test's making, from the same socket.
  void SendRaw(const std::string& datagram);
  // Opens the device's stream |id| and sends |bytes| on it at once.
  void SendOnStream(net::QuicStreamId id, const std::string& bytes);
  // Takes the gateway's datagrams until stream |id| holds |count| unread
  // bytes, and reads them; shorter when the deadline passes first.
  std::string ReadStream(net::QuicStreamId id, size_t count, int deadline_ms);
  // The option set of the gateway's answer (which may span datagrams), or
  // null when none came before the deadline.
  net::RylConnectionOption* ReceiveAnswer(int deadline_ms);
  const net::IPEndPoint& answer_source() const { return from_; }

 private:
  net::IPEndPoint gateway_;
  bool sealed_;
  net::test::FakeClock clock_;
  net::test::TestScheduler scheduler_{&clock_};
  net::test::TestConnectionHelper helper_{&scheduler_};
  net::test::TestPacketWriter writer_;
  std::unique_ptr<net::RylQuicSession> session_;
  epoll_test::UdpPeer udp_;
  size_t sent_ = 0;
  net::IPEndPoint from_;
};

// Runs processSocketDataIn on the endpoint's loop with |bytes| (changed in
// place) from |peer| to the listening address.
void Feed(net::RylQuicSeverEndPoint* endpoint, std::string* bytes, const net::IPEndPoint& peer);

}  // namespace server_test

#endif  // TESTS_SERVER_SERVER_TEST_SUPPORT_H_
