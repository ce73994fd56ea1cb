/*
 * Runs a real client stack against a scripted server over loopback UDP. Datagrams pass through a
 * forwarder that records them and can drop them, then reach the server's loop, which feeds a QUIC
 * connection and answers the client's hello as its script says. Sessions and keys are touched on
 * the server's own thread, while results for the test are copied under a mutex and announced by a
 * condition variable. Protocol time is fake and moves when a test advances it; the waiting
 * functions measure real time. The server must be started before the forwarder, which needs its
 * port.
 */
#include "client_test_support.h"

#include <netinet/in.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "client/ryl_quic_connection_helper.h"
#include "client/ryl_transfer_messages.h"
#include "engine/registered_parameters.h"
#include "epoll/ryl_quic_timer_queue.h"
#include "epoll_doubles.h"
#include "epoll_test_support.h"
#include "quic/core/crypto_handshake_message.h"
#include "quic/core/crypto_protocol.h"
#include "quic/core/quic_config.h"
#include "quic/core/ryl_connection_option.h"
#include "quic/session/quic_connection.h"
#include "quic/session/quic_packet_writer.h"
#include "quic/session/quic_packet_writer_factory.h"
#include "quic/session/ryl_crypto_stream.h"
#include "quic/session/ryl_quic_data_stream.h"
#include "quic/session/ryl_quic_session.h"
#include "transport/connection_params.h"
#include "tolm/tolm_socket_node.h"

namespace client_test {

namespace {

// Fake time in microseconds, starting at 1000 seconds. It is atomic because the loop threads read
// it while the test moves it.
std::atomic<int64_t> g_fake_us{1000LL * 1000 * 1000};
// Real time is read once, at startup. From then on wall time follows the fake counter, so at the
// outset WallNow is this value plus 1000 seconds.
const int64_t g_wall_start = static_cast<int64_t>(time(nullptr));

// The timer queue's view of the same counter: 1000123456 microseconds become 1000 seconds and
// 123000 microseconds.
tez::TimerTimeval FakeTimerNow() {
  const int64_t us = g_fake_us.load();
  // Whole milliseconds, as the queue keeps them.
  return tez::TimerTimeval{static_cast<int32_t>(us / 1000000),
                           static_cast<int32_t>((us % 1000000) / 1000 * 1000)};
}

// The top two bits of a datagram's first byte, 0x80 and 0x40.
constexpr uint8_t kReserveBitsMask = 0xC0;

// Opens a non-blocking UDP socket on a port the kernel picks, and reads the port back with
// getsockname. On failure it returns -1, leaves the port unset and closes what it had opened; on
// success the caller owns the descriptor.
int OpenLoopbackSocket(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(a);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// True just when the whole datagram was handed to the kernel. Nothing is retried, so a failed send
// looks like a lost packet.
bool SendTo(int fd, uint16_t port, const std::string& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                sizeof(to)) == static_cast<ssize_t>(bytes.size());
}

}  // namespace

// --- FakeClock ---

FakeClock::FakeClock() = default;

// Built on the counter behind FakeTimerNow, so connections and timers share one time, apart from
// the timers' rounding down to milliseconds.
net::QuicTime FakeClock::Now() const {
  return net::QuicTime::Zero().Add(net::QuicTime::Delta::FromMicroseconds(g_fake_us.load()));
}

net::QuicWallTime FakeClock::WallNow() const {
  return net::QuicWallTime::FromUNIXSeconds(
      static_cast<uint64_t>(g_wall_start + g_fake_us.load() / 1000000));
}

// Moves the number and nothing else: no loop is woken from here, so a test has to give the loops
// real time to run what has become due.
void FakeClock::Advance(int64_t microseconds) { g_fake_us.fetch_add(microseconds); }
int64_t FakeClock::NowMicros() const { return g_fake_us.load(); }
void FakeClock::Install() { tez::SetTimerQueueClock(&FakeTimerNow); }
// The counter keeps its value, so a later test in the same process continues from there and not
// from 1000 seconds.
void FakeClock::Uninstall() { tez::SetTimerQueueClock(nullptr); }

FakeClock& Clock() {
  // Allocated once and not destroyed, so threads that are still running at process exit can go on
  // reading the time.
  static FakeClock* clock = new FakeClock();
  return *clock;
}

// --- Events ---

void EventLog::Add(Event event) {
  // The time stamp is set here, over whatever the caller put there, so events from different
  // threads are dated by the same fake clock.
  event.at_us = Clock().NowMicros();
  {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(event));
  }
  cv_.notify_all();
}

// Hands out a copy, because other threads may append while the test walks the list.
std::vector<Event> EventLog::Events() {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

size_t EventLog::Count(const std::string& what) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const Event& e : events_) n += e.what == what;
  return n;
}

// Waits until the log holds at least count events of this name, counted from its beginning: events
// recorded before the call count too, and to wait for a second one a test passes 2. The deadline
// is in real milliseconds, whatever the fake clock shows.
bool EventLog::WaitFor(const std::string& what, size_t count, int deadline_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(deadline_ms), [&] {
    size_t n = 0;
    for (const Event& e : events_) n += e.what == what;
    return n >= count;
  });
}

// Engine events share one name, so they are told apart by their code, which the recorder keeps in
// the cause field.
bool EventLog::WaitForEngine(int32_t code, size_t count, int deadline_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(deadline_ms), [&] {
    size_t n = 0;
    for (const Event& e : events_) n += e.what == "engine" && e.cause == code;
    return n >= count;
  });
}

void RecordingLayerEngine::OnSaveDBError(int32_t ue_id) {
  log_->Add(Event{.what = "save_error", .host = ue_id});
}
void RecordingLayerEngine::OnConnectionTimeoutNotify(int32_t ue_id) {
  log_->Add(Event{.what = "timeout", .host = ue_id});
}
void RecordingLayerEngine::OnConnectionResultNotify(int32_t ue_id, int32_t resume, int32_t fd,
                                                    bool success, int32_t error) {
  log_->Add(Event{.what = "result", .host = ue_id, .resume = resume, .fd = fd,
                  .success = success, .cause = error});
}
void RecordingLayerEngine::OnConnectionClosedNotify(int32_t ue_id, int32_t reason) {
  log_->Add(Event{.what = "closed", .host = ue_id, .cause = reason});
}
// On layer one the host id is the upper half of the connection id, on other layers the lower half:
// 0x123400000000 on layer one gives 0x1234.
int32_t RecordingLayerEngine::GetUeIdByConnectionID(int32_t layer, uint64_t connection_id) {
  return layer == 1 ? static_cast<int32_t>(connection_id >> 32)
                    : static_cast<int32_t>(connection_id);
}
// The inverse mapping. Going through uint32_t keeps a negative id from filling the upper half by
// sign extension: on layer two, -1 becomes 0x00000000FFFFFFFF.
uint64_t RecordingLayerEngine::GetConnectionIdByUeId(int32_t layer, int32_t ue_id) {
  return layer == 1 ? static_cast<uint64_t>(static_cast<uint32_t>(ue_id)) << 32
                    : static_cast<uint32_t>(ue_id);
}

void RecordingSocketSystem::CoordinateEngineEvent(int32_t layer, int32_t kind, int32_t code,
                                                  void* data) {
  // The event type is shared with the other recorders, so the layer travels in fd and the code in
  // cause. What data points to depends on the code, and the branches below copy what they need,
  // since the pointer itself is not kept.
  Event event{.what = "engine", .fd = layer, .cause = code, .kind = kind};
  if (code == net::IF_L2_RELAY_NOTIFY && data != nullptr) {
    // The handler owns the message.
    auto* payload = static_cast<net::RelayNotifyPayload*>(data);
    event.host = payload->host_id;
    // Copied by length, so zero bytes inside the message survive.
    event.data.assign(payload->message, static_cast<size_t>(payload->length));
    free(payload->message);
  } else if (code == net::IF_L1_BYPASS_RESULT && data != nullptr) {
    // This payload is just read; nothing in it is freed here, unlike the relay message above.
    auto* payload = static_cast<const net::BypassResultPayload*>(data);
    event.host = payload->host_id;
    event.words = {payload->host_id, payload->bypass, payload->nat_type, payload->unused};
  } else if (code == net::IF_L1_BYPASS_SERVER_IP && data != nullptr) {
    auto* payload = static_cast<const net::BypassServerIpPayload*>(data);
    event.host = payload->host_id;
    event.words = {payload->host_id, payload->nat_type};
    event.data = payload->server_address;
  } else if (data != nullptr) {
    // For the remaining codes the data is taken to begin with a 32-bit host id, so at least four
    // bytes must be behind the pointer. memcpy reads them whatever their alignment.
    uint32_t host = 0;
    memcpy(&host, data, sizeof(host));
    event.host = static_cast<int32_t>(host);
  }
  log_->Add(std::move(event));
}

// Counts and records the attempt before deciding whether to write, so a test that makes saves fail
// can still see which hop was tried.
bool TestDatabase::SaveNextSendHopInfo(uint64_t id, uint64_t hop) {
  ++send_saves;
  {
    std::lock_guard<std::mutex> lock(mu_);
    saved_send_hops_.push_back(hop);
  }
  // With fail_saves set the real database is not touched, and the caller sees an ordinary failed
  // save.
  return !fail_saves && oxa::DatabaseService::SaveNextSendHopInfo(id, hop);
}
std::vector<uint64_t> TestDatabase::SavedSendHops() {
  std::lock_guard<std::mutex> lock(mu_);
  return saved_send_hops_;
}

// Receive hops are counted but their values are not kept.
bool TestDatabase::SaveNextRecvHopInfo(uint64_t id, uint64_t hop) {
  ++recv_saves;
  return !fail_saves && oxa::DatabaseService::SaveNextRecvHopInfo(id, hop);
}

ClientStack::ClientStack(int32_t mode, int32_t layer, const std::string& db_file)
    : system(mode, &log),
      engine(&system, layer,
             layer == 2 ? static_cast<net::SocketLowPort*>(&layer_two_port) : &port),
      proxy(&engine),
      nodes(mode),
      layer_engine(&log, &system),
      db(db_file) {
  // The members refer to each other in a circle, so the remaining pointers are set here, once all
  // of them exist.
  port.set_quic_engine(&engine);
  engine.set_proxy(&proxy);
  nodes.set_quic_engine(&engine);
  engine.set_node_base(&nodes);
  engine.set_observer(&layer_engine);
  engine.set_db(&db);
  // The endpoint comes last, when the engine already has its nodes, observer and database. It runs
  // on the shared fake clock, so advancing that clock moves the client and the test server
  // together.
  engine.set_client_endpoint(std::make_unique<net::RylQuicClientEndPoint>(&engine, &Clock()));
}

// Returns a borrowed pointer: the stack is handed to Keep, and the loopback fixture deletes the
// endpoint at the end of a test but not the stack.
ClientStack* MakeClientStack(const std::string& db_file, int32_t mode, int32_t layer) {
  return epoll_test::Keep(new ClientStack(mode, layer, db_file));
}

// --- Public header ---

PublicHeader DecodePublicHeader(const std::string& datagram) {
  // Reads flags, connection id, optional version and packet number in wire order. Input that ends
  // too early returns before ok is set, with the fields read so far filled in. With flags 0x3C the
  // id takes 8 bytes and the number 6, a header of 1 + 8 + 6 = 15 bytes; flag 0x01 adds 4 for the
  // version.
  PublicHeader h;
  if (datagram.empty()) return h;
  const auto* p = reinterpret_cast<const uint8_t*>(datagram.data());
  h.flags = p[0];
  size_t at = 1;
  static constexpr int kIdLengths[] = {0, 1, 4, 8};
  static constexpr int kNumberLengths[] = {1, 2, 4, 6};
  // Bits 2 and 3 index the table of id lengths: 0x0C gives entry 3, 8 bytes, and 0x00 means that
  // no id is sent.
  const int id_length = kIdLengths[(h.flags >> 2) & 0x3];
  if (datagram.size() < at + id_length) return h;
  // The id is little-endian, so the loop goes from the last byte down and shifts the earlier ones
  // in below.
  for (int i = id_length - 1; i >= 0; --i) h.connection_id = (h.connection_id << 8) | p[at + i];
  at += id_length;
  if (h.flags & 0x02) {  // a public reset carries no number
    h.ok = true;
    return h;
  }
  h.has_version = (h.flags & 0x01) != 0;
  if (h.has_version) {
    if (datagram.size() < at + 4) return h;
    h.version.assign(datagram, at, 4);
    at += 4;
  }
  // Bits 4 and 5 give the number's length: 0x10 stands for 2 bytes, 0x30 for 6. Just these
  // low-order bytes are on the wire, so packet_number may be a truncated number.
  h.number_length = kNumberLengths[(h.flags >> 4) & 0x3];
  if (datagram.size() < at + h.number_length) return h;
  for (int i = h.number_length - 1; i >= 0; --i)
    h.packet_number = (h.packet_number << 8) | p[at + i];
  h.ok = true;
  return h;
}

// --- Forwarder ---

Forwarder::Forwarder(uint16_t server_port) : server_port_(server_port) {}

// The stop flag is set before the wake-up write, so the thread finds it set when poll returns;
// without the write, poll would wait forever. Joining comes before closing, so no descriptor is
// closed while the thread still polls it.
Forwarder::~Forwarder() {
  stop_ = true;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {client_fd_, server_fd_, wake_fd_})
    if (fd >= 0) close(fd);
}

// When a descriptor cannot be opened no thread is started, and the destructor closes those that
// did open. The thread starts last because it uses all three.
bool Forwarder::Start() {
  client_fd_ = OpenLoopbackSocket(&client_side_port_);
  server_fd_ = OpenLoopbackSocket(&server_side_port_);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (client_fd_ < 0 || server_fd_ < 0 || wake_fd_ < 0) return false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

// The next datagram to the client that matches is lost, once; a later call replaces a predicate
// that has not matched yet. The predicate runs on the forwarder's thread with the mutex held, so
// it must not call back into Captured or WaitForCount.
void Forwarder::DropOnceToClient(std::function<bool(const std::string&)> predicate) {
  std::lock_guard<std::mutex> lock(mu_);
  drop_once_ = std::move(predicate);
}

std::vector<Forwarder::Datagram> Forwarder::Captured() {
  std::lock_guard<std::mutex> lock(mu_);
  return captured_;
}

// Dropped datagrams count as well, since the forwarder records them before it decides to skip the
// send.
bool Forwarder::WaitForCount(Direction direction, size_t count, int deadline_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(deadline_ms), [&] {
    size_t n = 0;
    for (const Datagram& d : captured_) n += d.direction == direction;
    return n >= count;
  });
}

void Forwarder::Run() {
  // The client's port is learned from its own datagrams, the latest one winning. Until the first
  // arrives, traffic towards the client is recorded but has nowhere to go.
  uint16_t client_port = 0;
  char buffer[4096];
  while (!stop_) {
    pollfd fds[3] = {{client_fd_, POLLIN, 0}, {server_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // An interrupted poll is simply tried again, after the stop flag has been looked at.
    if (poll(fds, 3, -1) < 0) continue;
    // Only the two sockets are read. The wake-up descriptor needs no reading, as the loop ends
    // once it has fired. Each pass takes one datagram per socket; poll reports the rest on the
    // next pass.
    for (int side = 0; side < 2; ++side) {
      if (!(fds[side].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t from_length = sizeof(from);
      ssize_t n = recvfrom(fds[side].fd, buffer, sizeof(buffer), 0,
                           reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n <= 0) continue;
      std::string bytes(buffer, static_cast<size_t>(n));
      const Direction direction = side == 0 ? kToServer : kToClient;
      if (direction == kToServer) client_port = ntohs(from.sin_port);
      bool drop = drop_all_;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // While everything is being dropped the one-time predicate is not consulted, so it stays
        // armed for later.
        if (!drop && direction == kToClient && drop_once_ && drop_once_(bytes)) {
          drop = true;
          drop_once_ = nullptr;
        }
        // Recorded before forwarding and whether or not it is dropped, so a test can examine the
        // very datagram the client missed.
        captured_.push_back(Datagram{direction, bytes});
      }
      cv_.notify_all();
      if (drop) continue;
      if (direction == kToServer) SendTo(server_fd_, server_port_, bytes);
      else if (client_port != 0) SendTo(client_fd_, client_port, bytes);
    }
  }
}

// --- Requests ---

net::ClientConnectRequest ResumeRequest(uint32_t host) {
  net::ClientConnectRequest request;
  request.options = std::make_shared<net::RylConnectionOption>();
  // Apart from the host id the values are fixed, so requests made for the same host are equal.
  request.options->SetValue32(net::RYL_CONNECTION_RESUME_REQ, 1);
  request.options->SetValue32(net::RYL_TAG_UE_ID, 1);
  request.options->SetValue32(net::RYL_TAG_HOST_ID, host);
  request.options->SetValue32(net::RYL_TAG_SLAVE_HOST_FLAG, 0);
  request.mtu = 1400;
  return request;
}

// --- Proofs ---

std::string HexDecode(const std::string& hex) {
  // Looser than the facade's decoder: a trailing odd digit is ignored, so "abc" gives the one byte
  // 0xAB, and a pair that does not start like a hex number makes stoi throw.
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The handshake proof as lowercase hex: HMAC-SHA-256 over host id, nonce and tag. The tag names
// the direction, "CHLO" for the device and "SHLO" for the server, so one side's proof cannot stand
// in for the other's.
std::string ProofHex(const std::string& key, uint32_t host_id, const std::string& nonce,
                     const char* tag) {
  std::string message;
  // Host id, low byte first: 0x1234 goes in as 34 12 00 00.
  for (int i = 0; i < 4; ++i) message.push_back(static_cast<char>((host_id >> (8 * i)) & 0xFF));
  message += nonce;
  message += tag;
  // Room for the largest digest OpenSSL has; SHA-256 fills 32 bytes of it, which become 64 hex
  // digits.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &mac_length);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < mac_length; ++i) {
    hex.push_back(kDigits[mac[i] >> 4]);
    hex.push_back(kDigits[mac[i] & 0xF]);
  }
  return hex;
}

// --- Test server ---

// sendto on the server's socket, ORing in the reserve bits the CHLO asked
// for.
class LoopbackTestServer::Writer : public net::QuicPacketWriter {
 public:
  // Keeps a pointer to the server's marker and not its value: the writer is created before the
  // client's hello has been read, and has to pick up the bits that hello asks for.
  Writer(int fd, const uint8_t* marker) : fd_(fd), marker_(marker) {}
  net::WriteResult WritePacket(const char* buffer, size_t length, const net::IPEndPoint&,
                               const net::IPEndPoint& peer, const net::SentPacketInfo*) override {
    std::string datagram(buffer, length);
    if (!datagram.empty()) datagram[0] = static_cast<char>(datagram[0] | *marker_);
    sockaddr_storage to;
    socklen_t to_length = sizeof(to);
    peer.ToSockAddr(reinterpret_cast<sockaddr*>(&to), &to_length);
    ssize_t n = sendto(fd_, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<sockaddr*>(&to), to_length);
    if (n < 0) return net::WriteResult(net::WRITE_STATUS_ERROR, -errno);
    return net::WriteResult(net::WRITE_STATUS_OK, static_cast<int32_t>(n));
  }
  // The writer never reports itself blocked, so the connection does not wait for a writable signal
  // that nothing here would send.
  bool IsWriteBlockedDataBuffered() const override { return false; }
  bool IsWriteBlocked() const override { return false; }
  void SetWriteBlocked() override {}
  void SetWritable() override {}
  net::QuicByteCount GetMaxPacketSize(const net::IPEndPoint&) const override { return 1352; }

 private:
  int fd_;
  const uint8_t* marker_;
};

namespace {

// Builds the writer while the connection is being constructed. Process keeps the factory on its
// stack, so the writer takes copies of the descriptor and the marker pointer and does not refer
// back to the factory.
class ServerWriterFactory : public net::QuicPacketWriterFactory {
 public:
  ServerWriterFactory(int fd, const uint8_t* marker) : fd_(fd), marker_(marker) {}
  net::QuicPacketWriter* Create(net::QuicConnection*) const override {
    return new LoopbackTestServer::Writer(fd_, marker_);
  }

 private:
  int fd_;
  const uint8_t* marker_;
};

}  // namespace

LoopbackTestServer::LoopbackTestServer(ServerScript script) : script_(std::move(script)) {}

LoopbackTestServer::~LoopbackTestServer() {
  if (thread_.IsRunning()) {
    // Teardown runs on the thread that used these objects, in order of dependence. Reading stops
    // first, the transfer lets go of its handler before it is destroyed, and the node is reset
    // while the session whose streams were bound to it still exists. The session goes before the
    // helper its connection was built with.
    epoll_test::RunOn(thread_.message_loop(), [this] {
      read_watch_.StopWatching();
      if (transfer_) transfer_->UnregisterMessageHandler(this);
      transfer_.reset();
      manager_.reset();
      if (session_ && nodes_) {
        if (net::tolmSocketNode* node =
                nodes_->getTolmSocketbyQuicConnectionID(session_->connection()->connection_id()))
          node->reset();
      }
      session_.reset();
      helper_.reset();
    });
    // The thread has ended before the descriptor is closed below, so nothing can still be reading
    // from it.
    thread_.Stop();
  }
  if (fd_ >= 0) close(fd_);
}

bool LoopbackTestServer::Start() {
  fd_ = OpenLoopbackSocket(&port_);
  if (fd_ < 0) return false;
  // Watching a descriptor needs an IO loop.
  if (!thread_.StartWithOptions(base::Thread::Options(base::MessageLoop::TYPE_IO, 256 * 1024)))
    return false;
  epoll_test::RunOn(thread_.message_loop(), [this] {
    helper_ = std::make_unique<RylQuicConnectionHelper>(&engine_, &Clock());
    // A key database in the script switches the server from hand-computed proofs to the production
    // key exchange manager, which in turn needs a node base.
    if (script_.key_db != nullptr) {
      nodes_ = std::make_unique<net::tolmSocketBase>(net::RYL_FGW);
      nodes_->set_quic_engine(&engine_);
      manager_ = std::make_unique<net::RylQuicKeyExchangeManager>(
          &Clock(), script_.master_key, script_.auth_key, script_.transport_key);
      // A layer-one gateway holds the keys its relay gave it, with the
      // committed keys equal to the current ones.
      const std::string keys = script_.master_key + script_.transport_key +
                               script_.transport_key + script_.auth_key + script_.auth_key;
      // The block is master, transport twice, authentication twice, with nothing between them; the
      // three lengths tell where to cut. With 16-byte keys it is 80 bytes long.
      manager_->SaveKeyFromRelay(keys.data(), script_.master_key.size(),
                                 script_.transport_key.size(), script_.auth_key.size(),
                                 oxa::param::system_key_exchange_interval().value());
    }
    base::MessageLoop::current()->WatchFileDescriptor(
        fd_, base::MessageLoop::WATCH_READ, &read_watch_,
        base::BindRepeating([](LoopbackTestServer* s, int, unsigned) { s->OnReadable(); }, this));
  });
  return true;
}

void LoopbackTestServer::OnReadable() {
  char buffer[4096];
  // At most 64 datagrams per call, so a busy client cannot keep the loop from its timers and
  // posted tasks. The socket is non-blocking, and recvfrom returns -1 once it is drained.
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage from;
    socklen_t from_length = sizeof(from);
    ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from),
                         &from_length);
    if (n <= 0) return;
    net::IPEndPoint peer;
    peer.FromSockAddr(reinterpret_cast<sockaddr*>(&from), from_length);
    Process(peer, buffer, static_cast<size_t>(n));
  }
}

void LoopbackTestServer::Process(const net::IPEndPoint& peer, char* data, size_t length) {
  // Nine bytes are the flag byte plus the 8-byte connection id read below.
  if (length < 9) return;
  // The client may mark the top two bits of the first byte. They are cleared before the QUIC code
  // sees the packet, as they are not part of the flags it parses.
  data[0] = static_cast<char>(static_cast<uint8_t>(data[0]) & ~kReserveBitsMask);
  // The first datagram brings the session into being, with the connection id the client chose.
  if (!session_) {
    // Lets a test supply the keys at the last moment, for instance after the client has stored its
    // own. It has to run before the transport key is installed below.
    if (script_.load_keys) script_.load_keys(&script_.transport_key, &script_.auth_key);
    uint64_t id = 0;
    memcpy(&id, data + 1, sizeof(id));
    ServerWriterFactory factory(fd_, &marker_);
    auto* connection = new net::QuicConnection(id, peer, helper_.get(), factory, true,
                                               net::IS_SERVER, false, net::QuicSupportedVersions());
    connection->set_work_mode(net::RYL_FGW);
    connection->set_layer(1);
    connection->ResetSendPacketNumber(script_.first_send_hop);
    // Tests move fake time by many seconds; without limits on this side, a connection that ends
    // does so because of the client.
    connection->SetNetworkTimeouts(net::QuicTime::Delta::Infinite(),
                                   net::QuicTime::Delta::Infinite());
    session_ = std::make_unique<net::RylQuicSession>(connection, net::QuicConfig());
    session_->Initialize();
    session_->AddObserver(this);
    // An empty transport key means that the connection is left without one, the setting for
    // unencrypted runs.
    if (!script_.transport_key.empty()) session_->ResetConnectionKey(script_.transport_key);
  }
  net::QuicConnection* connection = session_->connection();
  // A packet that opens a new hop is processed twice. The first pass works on the caller's buffer,
  // so an untouched copy, with the marker bits already cleared, is kept for the second.
  const std::string copy(data, length);
  // Cleared first, so a value found after processing belongs to this datagram.
  pending_hop_ = 0;
  connection->ProcessUdpPacket(epoll_test::Loopback(port_), peer,
                               net::QuicEncryptedPacket(data, length));
  // The gateway's hop rule: a number just above a hop step beyond its
  // next receive hop starts a hop.
  const net::QuicPacketNumber hop = pending_hop_;
  // Hops are 200000 numbers apart and the first 30 numbers of a hop may open it. 400007 leaves 7,
  // so the receive number is reset to 400000 and the packet is tried again; 400000 itself and
  // 400031 do not qualify.
  if (session_ && hop != 0 && hop % 200000 >= 1 && hop % 200000 <= 30 && hop > next_recv_hop_) {
    pending_hop_ = 0;
    connection->ResetRecvPacketNumber(hop / 200000 * 200000);
    std::string again = copy;
    connection->ProcessUdpPacket(epoll_test::Loopback(port_), peer,
                                 net::QuicEncryptedPacket(again.data(), again.size()));
  }
}

// Checks the device's proof, publishes what was seen, then answers as the script says. The
// stream's option object holds the request and is reused for the answer, so nonce and proof must
// be read out before the server's proof is written over them.
void LoopbackTestServer::evtCHLOMessageIn() {
  auto* stream = static_cast<net::RylCryptoServerStream*>(session_->GetCryptoStream());
  net::RylConnectionOption* options = stream->GetConnectionOption();
  char text[256] = {};
  const uint32_t host = options->IsSetting(net::RYL_TAG_HOST_ID)
                            ? options->GetValue32(net::RYL_TAG_HOST_ID)
                            : 0;
  std::string nonce_hex, proof;
  if (options->GetStringPiece(net::RYL_TAG_AUTH_NONCE, text, sizeof(text))) nonce_hex = text;
  if (options->GetStringPiece(net::RYL_TAG_AUTH_DATA, text, sizeof(text))) proof = text;
  const std::string nonce = HexDecode(nonce_hex);
  host_id_ = host;
  // The manager's side must be ready before the proof is checked, because on key layer two this is
  // where the keys are loaded.
  if (manager_) StartKeyExchangeSide();
  // With the production manager, its own check (which installs the key
  // the device holds).
  const bool proof_ok = manager_ ? manager_->VerifyDeviceAuthInfo(this)
                                 : !nonce.empty() &&
                                       proof == ProofHex(script_.auth_key, host, nonce, "CHLO");
  // -1 means that the hello carried no reserve bits, which a test can tell apart from an explicit
  // 0.
  int32_t bits = -1;
  if (options->IsSetting(net::RYL_TAG_RESERVE_BITS))
    bits = static_cast<int32_t>(options->GetValue32(net::RYL_TAG_RESERVE_BITS));
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++chlos_;
    device_proof_ok_ = proof_ok;
    chlo_reserve_bits_ = bits;
    device_proof_ = proof;
    device_nonce_ = nonce_hex;
  }
  cv_.notify_all();
  // Set before the answer is sent, so the answer already carries the mark. A request of 0x41
  // leaves 0x40; 0 or no request turns the mark off.
  marker_ = bits > 0 ? static_cast<uint8_t>(bits & kReserveBitsMask) : 0;

  std::string server_proof;
  if (manager_) {
    // The manager writes its proof into the options; it is read back so that the test can compare
    // it.
    manager_->AddServerAuthInfo(this);
    if (options->GetStringPiece(net::RYL_TAG_AUTH_DATA, text, sizeof(text))) server_proof = text;
    if (script_.wrong_proof) {
      // A proof that is well formed but made under another key, so the client has to reject it for
      // its value and not for its shape.
      server_proof = ProofHex(script_.auth_key + "x", host, nonce, "SHLO");
      options->SetString(net::RYL_TAG_AUTH_DATA, server_proof);
    }
  } else {
    server_proof = ProofHex(script_.wrong_proof ? script_.auth_key + "x" : script_.auth_key,
                            host, nonce, "SHLO");
    options->SetString(net::RYL_TAG_AUTH_DATA, server_proof);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    server_proof_ = server_proof;
  }
  // A negative script value leaves the client's own reserve bits in the answer, echoed back.
  if (script_.shlo_reserve_bits >= 0)
    options->SetValue32(net::RYL_TAG_RESERVE_BITS, static_cast<uint32_t>(script_.shlo_reserve_bits));
  if (script_.wrong_magic)
    options->SetValue64(net::RYL_TAG_CHLO_MAGIC, options->GetValue64(net::RYL_TAG_CHLO_MAGIC) + 1);
  if (script_.oversize_bytes > 0) {
    // A block whose declared length is above what the client's crypto
    // stream takes, written raw (our own stream refuses to frame it).
    std::string block;
    // The length comes first, as two bytes with the low one leading: 0x1234 is sent as 34 12. No
    // regular answer follows this block.
    block.push_back(static_cast<char>(script_.oversize_bytes & 0xFF));
    block.push_back(static_cast<char>((script_.oversize_bytes >> 8) & 0xFF));
    block.append(script_.oversize_bytes, 'x');
    stream->WriteOrBufferData(block, false, nullptr);
    return;
  }
  if (script_.omit_magic || script_.reject_without_reason) {
    // A message of our own: the stream's answer always echoes slot 17, and
    // a REJ from sendCHLOResponse always carries slot 6.
    net::RylConnectionOption reply;
    for (int slot : {1, 3, 8, 17, 18}) {
      // Slots the client did not send are left out of the reply as well. Slot 17 is a 64-bit value
      // and slot 8 a string holding the server's proof; the others are 32-bit.
      if (!options->IsSetting(slot) || (slot == 17 && script_.omit_magic)) continue;
      if (slot == 17) reply.SetValue64(slot, options->GetValue64(slot));
      else if (slot == 8) reply.SetString(slot, server_proof);
      else reply.SetValue32(slot, options->GetValue32(slot));
    }
    net::CryptoHandshakeMessage message;
    message.SetTag(script_.reject_without_reason ? net::kREJ : net::kSHLO);
    reply.ToHandshakeMessage(&message);
    stream->SendHandshakeMessage(message);
    return;
  }
  stream->sendCHLOResponse(script_.reject_reason);
}

void LoopbackTestServer::StartKeyExchangeSide() {
  net::QuicConnection* connection = session_->connection();
  const uint64_t id = connection->connection_id();
  // A repeated hello finds the node in place and changes nothing, so the transfer and the loaded
  // keys last for the life of the connection.
  if (nodes_->getTolmSocketbyQuicConnectionID(id) == nullptr) {
    const uint64_t node_id = nodes_->createSeverTolmNode(id, host_id_, epoll_test::Loopback(port_),
                                                        connection->peer_address());
    net::tolmSocketNode* node = nodes_->getTolmSocketNodebyId(node_id);
    // The node's work is bound to the server's loop, the thread this runs on.
    node->SetProtocolRunTime(base::MessageLoop::current());
    transfer_ = std::make_unique<net::ProtocolMessageTransfer>(node);
    transfer_->RegisterMessageHandler(this);
    if (script_.key_layer == 2) manager_->LoadAllKey(id, script_.key_db);
  }
}

// Reads and drops one data stream's bytes as they arrive.
class LoopbackTestServer::StreamReader : public net::RylQuicDataStream::DataAvailableListener {
 public:
  StreamReader(net::RylQuicDataStream* stream, LoopbackTestServer* server)
      : stream_(stream), server_(server) {}
  void dataArrivedCb(net::QuicStreamId, int) override {
    char buffer[4096];
    iovec iov{buffer, sizeof(buffer)};
    // Drains the stream at each notification, and stops on a read that returns nothing so that it
    // cannot spin.
    while (stream_->GetAvailableCount() > 0) {
      const int n = stream_->readData(&iov, 1);
      if (n <= 0) break;
      server_->Consumed(static_cast<uint64_t>(n));
    }
  }

 private:
  net::RylQuicDataStream* stream_;
  LoopbackTestServer* server_;
};

void LoopbackTestServer::Consumed(uint64_t bytes) {
  // The counter is atomic, yet it is raised under the mutex: otherwise a waiter could check it,
  // miss this notification and then go to sleep.
  std::lock_guard<std::mutex> lock(mu_);
  consumed_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  cv_.notify_all();
}

// Waits for a total since the server started, not for new bytes. It wakes on progress or after
// idle_ms without any, and calls on_wake each time. The deadline is checked between waits, so a
// call can overrun it by one idle period plus the time on_wake takes.
bool LoopbackTestServer::WaitForConsumed(uint64_t bytes, int deadline_ms, int idle_ms,
                                         const std::function<void()>& on_wake) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  std::unique_lock<std::mutex> lock(mu_);
  while (consumed_bytes_.load(std::memory_order_relaxed) < bytes) {
    const uint64_t before = consumed_bytes_.load(std::memory_order_relaxed);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv_.wait_for(lock, std::chrono::milliseconds(idle_ms),
                 [&] { return consumed_bytes_.load(std::memory_order_relaxed) != before; });
    if (on_wake) {
      // The callback runs without the lock, so it may advance the clock or call accessors that
      // take the same mutex.
      lock.unlock();
      on_wake();
      lock.lock();
    }
  }
  return true;
}

// With the manager, streams belong to the node, which carries the key exchange messages. Otherwise
// a reader is attached if the script wants the data consumed; the server owns the readers.
void LoopbackTestServer::OnDataStreamCreated(net::RylQuicDataStream* stream) {
  if (manager_) {
    nodes_->bindTolmSocketDataStream(session_->connection()->connection_id(), stream);
  } else if (script_.consume_streams) {
    readers_.push_back(std::make_unique<StreamReader>(stream, this));
    stream->SetDataAvailableListener(readers_.back().get());
  }
}

void LoopbackTestServer::OnAlternativeDecrypterSuccess() {
  ServerEvent(net::RylQuicKeyExchangeManager::KE_EVT_ALTERNATIVE_KEY_SUCCEED, std::string());
}

void LoopbackTestServer::HandleTransferMessage(uint8_t type, const char* payload,
                                               uint32_t length) {
  // Zero means that the type has no server event; such a message is logged and dropped.
  const int event = net::ServerKeyExchangeEventOf(type);
  if (event == 0) {
    LOG(ERROR) << "LoopbackTestServer unsupported msg_type=" << int{type};
    return;
  }
  // As the production connections do: out of the stream's read.
  std::string body(payload, length);
  // The task owns a copy of the body, since the payload pointer need not outlive this callback.
  base::MessageLoop::current()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](LoopbackTestServer* server, int e, const std::string& b) {
                       server->ServerEvent(e, b);
                     },
                     this, event, std::move(body)));
}

void LoopbackTestServer::ServerEvent(int event, const std::string& body) {
  if (!manager_) return;
  // An empty body is passed as a null pointer with length 0.
  manager_->HandleServerEvent(event, this, body.empty() ? nullptr : body.data(), body.size());
}

void LoopbackTestServer::SendTransferMessage(uint8_t type, const char* body, int32_t length) {
  if (!transfer_ || length < 0) {
    LOG(ERROR) << "LoopbackTestServer::SendTransferMessage msg_type=" << int{type} << " failed";
    return;
  }
  // Before the device wrote on stream 10 the server has none: open it from
  // this end (both ends then use the one stream id).
  net::tolmSocketNode* node =
      nodes_->getTolmSocketbyQuicConnectionID(session_->connection()->connection_id());
  // Without a stream under this id the transfer has nothing to write on, so it is created before
  // the message is sent.
  if (node->GetStream(net::tolmSocketNode::kProtocolMessageStream) == nullptr)
    session_->CreateStreamWithId(net::tolmSocketNode::kProtocolMessageStream);
  transfer_->SendMessageW(type, body, static_cast<uint32_t>(length));
}

bool LoopbackTestServer::ResetEncrypter(std::string_view key) {
  // In an unencrypted run there is nothing to switch, and success is reported so that the key
  // exchange carries on. Otherwise a missing session counts as failure.
  if (script_.transport_key.empty()) return true;
  return session_ && session_->ResetEncrypter(key);
}

bool LoopbackTestServer::ResetAlternativeDecrypter(std::string_view key) {
  if (script_.transport_key.empty()) return true;
  return session_ && session_->ResetAlternativeDecrypter(key);
}

uint64_t LoopbackTestServer::GetConnectionId() const {
  return session_ ? session_->connection()->connection_id() : 0;
}

const net::QuicClock* LoopbackTestServer::GetClock() const { return &Clock(); }

void LoopbackTestServer::TrySendAddNewKeyToRelay(uint32_t transport_key_length,
                                                 uint32_t auth_key_length,
                                                 const char* transport_key,
                                                 const char* auth_key) {
  // Stands in for the relay: it records the request and copies both keys by their given lengths,
  // so a test can compare them later through RunOnManager.
  relay_.requests.push_back("add-new-key");
  relay_.transport_key.assign(transport_key, transport_key_length);
  relay_.auth_key.assign(auth_key, auth_key_length);
  // The relay's acceptance arrives as a later task.
  base::MessageLoop::current()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](LoopbackTestServer* server) {
                       server->ServerEvent(
                           net::RylQuicKeyExchangeManager::KE_EVT_RELAY_ADD_NEW_KEY_RESP,
                           std::string());
                     },
                     this));
}

net::RylConnectionOption* LoopbackTestServer::GetConnectionOption() {
  if (!session_) return nullptr;
  return static_cast<net::RylCryptoServerStream*>(session_->GetCryptoStream())
      ->GetConnectionOption();
}

void LoopbackTestServer::RunOnManager(
    const std::function<void(net::RylQuicKeyExchangeManager*, const RelayRecord&)>& task) {
  // Runs on the server's thread, where manager and relay record are used without a lock. The
  // manager is null when the script has no key database.
  epoll_test::RunOn(thread_.message_loop(), [&] { task(manager_.get(), relay_); });
}

void LoopbackTestServer::RaiseServerKeyEvent(int event) {
  epoll_test::RunOn(thread_.message_loop(), [&] { ServerEvent(event, std::string()); });
}

void LoopbackTestServer::RunOnSession(const std::function<void(net::RylQuicSession*)>& task) {
  // The session is null until the first datagram has arrived, so a task must allow for that.
  epoll_test::RunOn(thread_.message_loop(), [&] { task(session_.get()); });
}

int LoopbackTestServer::chlo_count() {
  std::lock_guard<std::mutex> lock(mu_);
  return chlos_;
}

bool LoopbackTestServer::device_proof_ok() {
  std::lock_guard<std::mutex> lock(mu_);
  return device_proof_ok_;
}

std::string LoopbackTestServer::device_proof() {
  std::lock_guard<std::mutex> lock(mu_);
  return device_proof_;
}

std::string LoopbackTestServer::device_nonce() {
  std::lock_guard<std::mutex> lock(mu_);
  return device_nonce_;
}

std::string LoopbackTestServer::server_proof() {
  std::lock_guard<std::mutex> lock(mu_);
  return server_proof_;
}

int32_t LoopbackTestServer::chlo_reserve_bits() {
  std::lock_guard<std::mutex> lock(mu_);
  return chlo_reserve_bits_;
}

bool LoopbackTestServer::WaitForChlo(int deadline_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // Satisfied by a hello that arrived before the call; it does not wait for a new one.
  return cv_.wait_for(lock, std::chrono::milliseconds(deadline_ms), [&] { return chlos_ > 0; });
}

void LoopbackTestServer::RunOnServer(const std::function<void(net::QuicConnection*)>& task) {
  // Passes a null connection while no client has been heard from.
  epoll_test::RunOn(thread_.message_loop(),
                    [&] { task(session_ ? session_->connection() : nullptr); });
}

}  // namespace client_test
