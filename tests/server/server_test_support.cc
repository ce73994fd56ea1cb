/*
 * Builds gateway stacks for tests, drives them from the client side and closes their servers
 * before the process exits. Each gateway is made on the heap and entered in a process-wide list,
 * which a global test environment walks at the end of the run. Packets can reach an endpoint in
 * two ways: Feed hands bytes straight to its socket handler, while ScriptedClient runs a real
 * client session whose captured packets then go out over UDP. The recording doubles guard their
 * records with a mutex, so a test can read them while another thread is still adding to them.
 */
#include "server/server_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "client/ryl_relay.h"
#include "engine/module_thread_manager.h"
#include "epoll_doubles.h"
#include "epoll_test_support.h"
#include "quic/core/quic_framer.h"
#include "quic/core/quic_framer_test_util.h"
#include "quic/session/quic_connection.h"
#include "quic/session/ryl_crypto_stream.h"
#include "quic/session/ryl_quic_data_stream.h"
#include "server/gateway_relay_config.h"
#include "server/ryl_quic_relay_event_handle.h"
#include "server/ryl_relay_ctrl.h"
#include "client/ryl_quic_key_exchange_manager.h"
#include "tolm/tolm_socket_base.h"

namespace server_test {

void RecordingSystem::CoordinateEngineEvent(int32_t layer, int32_t kind, int32_t code,
                                            void* data) {
  uint64_t id = 0;
  // Eight bytes are read whatever the event kind, so non-null data must point to at least that
  // many; null data is recorded as id 0.
  if (data != nullptr) std::memcpy(&id, data, 8);
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(Event{layer, kind, code, id});
}

// Returns a copy made under the lock, so the caller can walk it while more events arrive.
std::vector<RecordingSystem::Event> RecordingSystem::events() {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

// Members are built in the order the struct declares them: the engine needs the addresses of
// system and port, and the proxy needs the engine. The links that point back to the engine or the
// proxy are set in the body, once both exist.
Gateway::Gateway(int32_t mode, int32_t layer)
    : system(mode), engine(&system, layer, &port), proxy(&engine) {
  port.set_quic_engine(&engine);
  engine.set_proxy(&proxy);
  endpoint = new net::RylQuicSeverEndPoint(&engine);
}

namespace {

// The vector is reached through a pointer and never freed, so no static destructor can remove it
// while loop threads or exit code still run.
std::vector<Gateway*>& Gateways() {
  static std::vector<Gateway*>* const kept = new std::vector<Gateway*>;
  return *kept;
}

// Closes every server the gateways still hold before the process exits, so
// that no connection is still sending (and using OpenSSL or the database)
// while the exit handlers run.
class QuiesceEnvironment : public testing::Environment {
 public:
  // The test framework calls this after the last test but before RUN_ALL_TESTS returns, while the
  // loops can still take work. The gateways themselves stay allocated.
  void TearDown() override {
    for (Gateway* g : Gateways()) CloseAllServers(g->endpoint);
  }
};

// The initializer runs during static initialization, since an environment must be registered
// before RUN_ALL_TESTS starts. The framework takes ownership of the object.
const bool kQuiesceInstalled = [] {
  testing::AddGlobalTestEnvironment(new QuiesceEnvironment);
  return true;
}();

}  // namespace

// Each step runs after the last on the loop it posted to, so no wait needs a
// clock.
void CloseAllServers(net::RylQuicSeverEndPoint* endpoint) {
  base::MessageLoop* msg_loop = endpoint->msg_loop();
  if (msg_loop == nullptr) return;
  // Weak references, used only on each server's own loop, where a
  // server that closes by itself meanwhile is deleted.
  std::vector<base::WeakPtr<net::RylQuicServer>> servers;
  std::vector<base::MessageLoop*> loops;
  // The closure fills locals by reference, which relies on RunOn returning only after it has run.
  // Listing and lookup share one task, so no other task on this loop can remove a server between
  // them.
  epoll_test::RunOn(msg_loop, [&] {
    for (uint64_t id : endpoint->ConnectionIdsForTest()) {
      net::RylQuicServer* s = endpoint->GetQuicServer(id);
      servers.push_back(s->GetWeakPtr());
      loops.push_back(s->GetMessageLoopByQuicFd());
    }
  });
  // The close runs on each server's loop and asks msg_loop_ for the
  // removal, which deletes the server on its own loop again.
  for (size_t i = 0; i < servers.size(); ++i) {
    base::WeakPtr<net::RylQuicServer> s = servers[i];
    epoll_test::RunOn(loops[i], [s] {
      if (s) s->SendDeleteRequest(0);
    });
  }
  // These three empty rounds are fences. The first waits behind the work on the server loops, the
  // second behind the removals asked of the endpoint's loop, and the third behind the deletions
  // posted back to the server loops. Without them the function could return while a server is
  // still being taken down.
  for (base::MessageLoop* loop : loops) epoll_test::RunOn(loop, [] {});
  epoll_test::RunOn(msg_loop, [] {});
  for (base::MessageLoop* loop : loops) epoll_test::RunOn(loop, [] {});
}

// The list keeps the gateway for the rest of the process, so callers must not delete the returned
// pointer: the final teardown still uses it.
Gateway* MakeGateway(int32_t mode, int32_t layer) {
  (void)kQuiesceInstalled;
  epoll_test::SizePool(0, 0, 2);
  Gateways().push_back(new Gateway(mode, layer));
  return Gateways().back();
}

Gateway* MakeRelayGateway(uint16_t relay_port, int32_t mode) {
  // Capture starts before the relay is connected, because the wait below looks for a log line that
  // would otherwise be missed.
  epoll_test::LogCapture::Get().Install();
  oxa::StartModuleThreads();
  Gateway* g = MakeGateway(mode, 1);
  // The third field is the relay port minus 20000: port 31234 is passed as 11234, and port 19000
  // as -1000. Both this and the control maker are set before the relay is made and connected.
  net::SetGatewayRelayConfig(
      net::GatewayRelayConfig{"127.0.0.1", 1, static_cast<int32_t>(relay_port) - 20000});
  net::SetRylRelayCtrlMaker(&net::MakeRylRelayControl);
  net::MadeRelay made = net::MakeRylRelay(&g->engine);
  // The owner moves into the engine here, so later steps reach the relay through engine.relay().
  g->engine.set_relay(std::move(made.owner), made.relay);
  net::RylQuicRelayEventHandle::Of(&g->engine)->AttachEndpoint(g->endpoint);
  // The checks are EXPECT because ASSERT cannot be used in a function that returns a value. A
  // failed step is recorded, yet the gateway is still returned.
  EXPECT_EQ(0, g->engine.relay()->Connect());
  EXPECT_TRUE(epoll_test::LogCapture::Get().WaitFor("RylRelayCtrl::OnGateWayRegisterResp"));
  EXPECT_EQ(1u, g->endpoint->createEndpoint(epoll_test::Loopback(0)));
  return g;
}

// Call this at most once for a gateway: a second call would wrap the same endpoint pointer in
// another unique_ptr and give it two owners. The plain gateway->endpoint pointer stays in use
// afterwards.
net::tolmSocketBase* AddNodeBase(Gateway* gateway) {
  auto* nodes = epoll_test::Keep(new net::tolmSocketBase(gateway->system.WorkMode()));
  nodes->set_quic_engine(&gateway->engine);
  gateway->engine.set_node_base(nodes);
  // The nodes reach the endpoint through the engine, which owns it as a
  // gateway system's engine does (gateways are never destroyed).
  gateway->engine.set_server_endpoint(std::unique_ptr<net::RylQuicSeverEndPointIf>(gateway->endpoint));
  return nodes;
}

net::RylConnectionOption DeviceRequest(uint32_t host, net::RylQuicKeyExchangeManager* device) {
  net::RylConnectionOption options;
  options.SetValue32(net::RYL_CONNECTION_ACTIVE_REQ, 1);
  options.SetValue32(net::RYL_TAG_HOST_ID, host);
  options.SetValue32(net::RYL_TAG_SLAVE_HOST_FLAG, 0);
  // A failure here only marks the test as failed; the caller still gets the options.
  EXPECT_TRUE(device->AddDeviceCommonAuthInfo(&options));
  return options;
}

void RecordingServer::SendVerifyHostReq(const net::IPEndPoint& self, const net::IPEndPoint&,
                                        uint64_t,
                                        std::unique_ptr<net::QuicEncryptedPacket> packet) {
  std::lock_guard<std::mutex> lock(mu_);
  // The bytes are copied because the packet is freed when this method returns. Assigning with a
  // length keeps zero bytes inside the packet, and a later call replaces what an earlier one
  // stored.
  first_packet_.assign(packet->data(), packet->length());
  self_ = self;
}

void RecordingServer::SendAddMultiHostResp(int32_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_.push_back(code);
}

void RecordingServer::TryStartHostRegisterToRelay(uint32_t host_id) {
  std::lock_guard<std::mutex> lock(mu_);
  tries_.push_back(host_id);
}

std::vector<int32_t> RecordingServer::multi_host_answers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return answers_;
}

std::vector<uint32_t> RecordingServer::register_tries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tries_;
}

std::string RecordingServer::first_packet() const {
  std::lock_guard<std::mutex> lock(mu_);
  return first_packet_;
}

net::IPEndPoint RecordingServer::self_address() const {
  std::lock_guard<std::mutex> lock(mu_);
  return self_;
}

// The maker runs when the endpoint creates a server, so install it before feeding the packet that
// opens a connection.
void UseRecordingServers(net::RylQuicSeverEndPoint* endpoint) {
  endpoint->set_server_maker_for_test([](net::RylQuicSeverEndPoint* e, int32_t fd,
                                         uint64_t id) -> std::unique_ptr<net::RylQuicServer> {
    return std::make_unique<RecordingServer>(e, fd, id);
  });
}

// The framer builds a regular client packet first, and the remaining options are then applied to
// the finished bytes. Nothing the framer computed over those bytes is redone.
std::string BuildFirstPacket(const FirstPacket& options) {
  net::QuicFramer framer(net::QuicSupportedVersions(), net::QuicTime::Zero(),
                         net::Perspective::IS_CLIENT);
  net::QuicPacketHeader header =
      net::test::MakeHeader(options.packet_number_, net::PACKET_6BYTE_PACKET_NUMBER);
  header.public_header.connection_id = options.connection_id_;
  header.public_header.version_flag = options.version_flag_;
  if (options.version_flag_) header.public_header.versions = {net::QUIC_VERSION_25};
  net::QuicFrames frames;
  static net::QuicPingFrame ping;
  frames.push_back(net::QuicFrame(&ping));
  std::string bytes = net::test::BuildEncryptedPacket(&framer, header, frames);
  // The version tag follows one flags byte and the eight-byte connection id, hence offset 9.
  // Without the version flag no tag is there to replace. Exactly four bytes are copied, so a
  // non-empty tag needs at least four characters.
  if (!options.version_tag_.empty() && options.version_flag_)
    std::memcpy(&bytes[9], options.version_tag_.data(), 4);
  // OR can set flag bits but not clear ones the framer set. Going through uint8_t avoids sign
  // extension of the char.
  bytes[0] = static_cast<char>(static_cast<uint8_t>(bytes[0]) | options.extra_flags_);
  // Padding only lengthens: a 40-byte packet with padded_length 1200 gains 1160 zero bytes, while
  // the default of 0 changes nothing.
  if (options.padded_length_ > bytes.size()) bytes.resize(options.padded_length_, '\0');
  return bytes;
}

ScriptedClient::ScriptedClient(uint64_t connection_id, const net::IPEndPoint& gateway,
                               std::string_view key, net::QuicPacketNumber first_send,
                               net::QuicPacketNumber gateway_send)
    : gateway_(gateway), sealed_(!key.empty()) {
  // SendChlo checks its datagrams against this same 1252, so change both together.
  writer_.set_max_packet_size(1252);
  auto* connection = new net::QuicConnection(
      connection_id, gateway, &helper_, net::test::TestPacketWriterFactory(&writer_), false,
      net::Perspective::IS_CLIENT, false, net::QuicSupportedVersions());
  session_ = std::make_unique<net::RylQuicSession>(connection, net::QuicConfig());
  session_->Initialize();
  connection->ResetSendPacketNumber(first_send);
  // The device knows the gateway's send hop from its stored hops.
  connection->ResetRecvPacketNumber(gateway_send);
  if (sealed_) {
    EXPECT_TRUE(session_->ResetEncrypter(key));
    // A REJ comes unsealed, a SHLO sealed with the key the gateway found
    // the device's proof under: the key opens what the null decrypter
    // cannot.
    EXPECT_TRUE(session_->ResetAlternativeDecrypter(key));
  }
}

// Members are destroyed in reverse order of declaration, so session_ goes before the writer,
// helper, scheduler and clock its connection was built on. Keep that order in the class.
ScriptedClient::~ScriptedClient() = default;

void ScriptedClient::SendChlo(const net::RylConnectionOption& options) {
  static_cast<net::RylCryptoClientStream*>(session_->GetCryptoStream())->CryptoConnect(options);
  // sent_ is shared with SendOnStream, so each captured packet leaves once. The receiving methods
  // do not flush the writer; whatever the connection writes while processing answers waits here
  // for the next send.
  for (; sent_ < writer_.written().size(); ++sent_) {
    EXPECT_LE(writer_.written()[sent_].size(), 1252u);
    if (sealed_) {
      EXPECT_EQ(std::string::npos, writer_.written()[sent_].find("CHLO"));
    }
    udp_.SendTo(gateway_, writer_.written()[sent_]);
  }
}

// Bypasses the session, so its packet numbers and the writer's record stay as they were.
void ScriptedClient::SendRaw(const std::string& datagram) { udp_.SendTo(gateway_, datagram); }

void ScriptedClient::SendOnStream(net::QuicStreamId id, const std::string& bytes) {
  auto* stream = static_cast<net::RylQuicDataStream*>(session_->GetStream(id));
  if (stream == nullptr) stream = session_->CreateStreamWithId(id);
  stream->WriteOrBufferData(bytes.data(), bytes.size());
  for (; sent_ < writer_.written().size(); ++sent_) udp_.SendTo(gateway_, writer_.written()[sent_]);
}

std::string ScriptedClient::ReadStream(net::QuicStreamId id, size_t count, int deadline_ms) {
  // Counts unread bytes without consuming them; a stream that does not exist yet counts as 0.
  auto readable = [&] {
    net::ReliableQuicStream* stream = session_->GetStream(id);
    if (stream == nullptr) return size_t{0};
    struct iovec regions[8];
    const int n = stream->sequencer()->GetReadableRegions(regions, 8);
    size_t total = 0;
    for (int i = 0; i < n; ++i) total += regions[i].iov_len;
    return total;
  };
  while (readable() < count) {
    net::IPEndPoint from;
    // Each wait gets the full deadline_ms again, so a steady trickle of datagrams can keep the
    // call going for longer than that in total.
    const std::string datagram = udp_.Receive(deadline_ms, &from);
    if (datagram.empty()) break;
    net::QuicEncryptedPacket packet(datagram.data(), datagram.size());
    session_->connection()->ProcessUdpPacket(udp_.address(), from, packet);
  }
  // With count 100 and 60 bytes readable this yields 60; with 150 readable it yields 100 and
  // leaves 50 for a later call. An absent stream gives an empty string, so the GetStream result
  // below is not dereferenced.
  std::string out(std::min(count, readable()), '\0');
  if (!out.empty()) {
    struct iovec into = {&out[0], out.size()};
    session_->GetStream(id)->sequencer()->Readv(&into, 1);
  }
  return out;
}

// If the stream already holds an option set, it is returned at once without reading the socket.
// from_ ends up as the source of the last datagram taken here.
net::RylConnectionOption* ScriptedClient::ReceiveAnswer(int deadline_ms) {
  auto* stream = static_cast<net::RylCryptoClientStream*>(session_->GetCryptoStream());
  while (stream->GetConnectionOption() == nullptr) {
    net::IPEndPoint from;
    const std::string datagram = udp_.Receive(deadline_ms, &from);
    if (datagram.empty()) return nullptr;
    from_ = from;
    net::QuicEncryptedPacket packet(datagram.data(), datagram.size());
    session_->connection()->ProcessUdpPacket(udp_.address(), from, packet);
  }
  return stream->GetConnectionOption();
}

void Feed(net::RylQuicSeverEndPoint* endpoint, std::string* bytes, const net::IPEndPoint& peer) {
  const net::IPEndPoint self = endpoint->GetListeningAddress();
  base::MessageLoop* loop = endpoint->msg_loop();
  auto run = [&] {
    // The handler gets a pointer into the caller's string, or null with length 0 when it is empty.
    // Without a loop it runs on the calling thread.
    endpoint->processSocketDataIn(0, self, peer, bytes->empty() ? nullptr : &(*bytes)[0],
                                  static_cast<int32_t>(bytes->size()));
  };
  if (loop == nullptr) {
    run();
  } else {
    epoll_test::RunOn(loop, run);
  }
}

}  // namespace server_test
