/*
 * Runs a client and a server QUIC connection in one process over UDP on the loopback address and
 * moves bulk stream data both ways, directly or through an impairment relay. The client uses the
 * socket stack and its loop; the server has a plain socket on a thread of its own. Both ends get
 * their keys installed directly instead of by a handshake. A connection is touched on its own
 * loop, where its visitor copies the state into a progress record under a mutex for the test
 * thread to wait on or read. Start() has to succeed before StartTransfer() and the calls that
 * reach into a connection.
 */
#include "support/loopback_pair.h"
#include "support/lean_bulk.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/bind.h"
#include "base/message_loop.h"
#include "base/thread.h"
#include "base/waitable_event.h"
#include "client/ryl_quic_connection_helper.h"
#include "client/ryl_quic_packet_writer.h"
#include "client/ryl_quic_packet_writer_factory.h"
#include "epoll_doubles.h"
#include "epoll_test_support.h"
#include "quic/core/net_errors.h"
#include "quic/session/quic_connection.h"
#include "quic/crypto/quic_decrypter.h"
#include "quic/crypto/quic_encrypter.h"
#include "quic/session/quic_session_test_tools.h"
#include "quic/session/quic_packet_writer.h"
#include "quic/session/quic_packet_writer_factory.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"

namespace test_support {

namespace {

// Indexes into the pair's progress_ array, one slot for each end.
constexpr int kClient = 0;
constexpr int kServer = 1;
// The stream the client sends on and the server receives on; kServerStream is the same for the
// other direction.
constexpr net::QuicStreamId kClientStream = 5;
constexpr net::QuicStreamId kServerStream = 2;
// Public flags: the public-reset bit, and the two reserve bits of the marker.
constexpr uint8_t kPublicResetFlag = 0x02;
constexpr uint8_t kReserveBitsMask = 0xC0;
constexpr int kServerSocketBuffer = 4 << 20;
// Datagrams a server read callback takes before the loop runs other work.
constexpr int kServerReadsPerWake = 64;

// Both ends install the same makers at the initial encryption level, so packets decrypt from the
// first one on without a key exchange.
void InstallAesGcm(net::QuicConnection* connection) {
  connection->SetEncrypter(net::ENCRYPTION_NONE, net::test::MakeAesgEncrypter());
  connection->SetDecrypter(net::ENCRYPTION_NONE, net::test::MakeAesgDecrypter());
}

// RUSAGE_THREAD covers the calling thread alone, so this has to run on the loop being measured.
// User and system time are added: 1 s and 500 us give 1,000,500,000 ns.
int64_t ThreadCpuNs() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  auto ns = [](const timeval& t) { return t.tv_sec * 1000000000LL + t.tv_usec * 1000LL; };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// Callers capture locals by reference and read the results right afterwards, so they depend on the
// task having finished when this returns.
void RunOnLoop(base::MessageLoop* loop, const std::function<void()>& task) {
  epoll_test::RunOn(loop, task);
}

}  // namespace

// One end's visitor: the recording visitor as bulk sender and receiver,
// copying its state into the pair's progress after every packet, write
// round and report.
class LoopbackPair::TransferEndpoint : public net::test::RecordingVisitor {
 public:
  // |receive_stream| and |expected| describe what the other end sends. |verify| picks the
  // recording visitor's pattern and hash; otherwise LeanBulk just sends zeros and counts.
  TransferEndpoint(LoopbackPair* pair, int side, net::QuicStreamId receive_stream,
                   uint64_t expected, bool verify)
      : pair_(pair),
        side_(side),
        receive_stream_(receive_stream),
        expected_(expected),
        verify_(verify) {
    // Report() needs the byte count and the hash, not the bytes themselves, so a large transfer
    // need not stay in memory.
    set_keep_stream_data(false);
    open_streams = true;
  }

  // Runs on the end's loop once the connection exists. The first entry of peer_ports is the peer
  // the connection was built with; Report() appends later changes to it.
  void Attach(net::QuicConnection* connection, net::QuicStreamId send_stream, uint64_t bytes) {
    connection_ = connection;
    if (verify_) StartBulkSend(connection, send_stream, bytes);
    else lean_.Start(connection, send_stream, bytes, receive_stream_);
    last_peer_port_ = connection->peer_address().port();
    std::lock_guard<std::mutex> lock(pair_->mu_);
    pair_->progress_[side_].peer_ports.push_back(last_peer_port_);
  }

  // Serves both as the connection's callback and as the first push from StartTransfer(). The
  // sending state lives in either the base class or lean_, so this, WillingAndAbleToWrite(),
  // OnStreamFrame() and Report() must all branch on the same flag.
  void OnCanWrite() override {
    if (verify_) RecordingVisitor::OnCanWrite();
    else lean_.Send();
    Report();
  }
  bool WillingAndAbleToWrite() const override {
    return verify_ ? RecordingVisitor::WillingAndAbleToWrite() : lean_.willing();
  }
  void OnStreamFrame(const net::QuicStreamFrame& frame) override {
    if (verify_) RecordingVisitor::OnStreamFrame(frame);
    else lean_.OnStreamFrame(frame);
  }
  // The base class records the close first, so that the report after it already finds it in
  // closes.
  void OnConnectionClosed(net::QuicErrorCode error, bool from_peer) override {
    RecordingVisitor::OnConnectionClosed(error, from_peer);
    Report();
  }
  void OnConnectionMigration() override {
    RecordingVisitor::OnConnectionMigration();
    Report();
  }
  void OnConnectionTimeout(net::QuicErrorCode error) override {
    RecordingVisitor::OnConnectionTimeout(error);
    Report();
  }

  // Copies the connection's state into the pair's progress and wakes waiters.
  void Report() {
    // Before Attach() there is no connection whose state could be copied.
    if (connection_ == nullptr) return;
    const uint64_t received = verify_ ? StreamBytes(receive_stream_) : lean_.received();
    // Latched, so the hash is taken once, at the first report that has all expected bytes, and not
    // again after later packets. With nothing expected, the first report sets it. Without
    // verification the hash stays empty.
    if (!received_all_ && received >= expected_) {
      received_all_ = true;
      if (verify_) sha256_ = StreamSha256(receive_stream_);
    }
    const uint16_t port = connection_->peer_address().port();
    {
      // The loop thread writes the progress here while the test thread reads it in WaitUntil().
      // The endpoint's own fields need no lock because they stay on the loop.
      std::lock_guard<std::mutex> lock(pair_->mu_);
      EndpointProgress& p = pair_->progress_[side_];
      p.connected = connection_->connected();
      p.closes = static_cast<int>(closes.size());
      // The first close gives the error and its origin; further ones just raise the count.
      if (!closes.empty()) {
        p.close_error = closes.front().first;
        p.close_from_peer = closes.front().second;
      }
      p.bytes_in_flight = connection_->sent_packet_manager().bytes_in_flight();
      // Says that all bytes were handed to the connection, not that the peer has them, which is
      // why WaitForCompletion() checks bytes_in_flight too.
      p.sent_all = (verify_ ? bulk_bytes_left() : lean_.left()) == 0;
      p.bytes_received = received;
      p.received_all = received_all_;
      p.received_sha256 = sha256_;
      p.timeouts = timeouts;
      p.migrations = migrations;
      // Appends on a change, not per report: ports seen as 5000, 5000, 6000, 5000 are listed as
      // 5000, 6000, 5000.
      if (port != last_peer_port_) p.peer_ports.push_back(port);
    }
    last_peer_port_ = port;
    pair_->Notify();
  }

  void CountDroppedInput() {
    std::lock_guard<std::mutex> lock(pair_->mu_);
    pair_->progress_[side_].dropped_inputs++;
  }

 private:
  // Not owned; the endpoint itself belongs to the pair's Client or Server.
  LoopbackPair* pair_;
  const int side_;
  const net::QuicStreamId receive_stream_;
  const uint64_t expected_;
  const bool verify_;
  LeanBulk lean_;
  net::QuicConnection* connection_ = nullptr;
  bool received_all_ = false;
  std::string sha256_;
  uint16_t last_peer_port_ = 0;
};

namespace {

// The QUIC client's checks before its connection parses a datagram.
class ClientInput : public net::SocketDataInHandler {
 public:
  // Each path returns true, dropped datagrams included. Whatever passes the checks goes to the
  // connection with its marker bits cleared.
  bool processSocketDataIn(int32_t /*fd*/, net::IPEndPoint self, net::IPEndPoint peer, char* data,
                           int32_t length) override {
    // After Detach() late datagrams are swallowed here. The length test protects the read of
    // data[0] below.
    if (connection_ == nullptr || length <= 0) return true;
    uint8_t flags = static_cast<uint8_t>(data[0]);
    // Tested before the marker, so a public reset counts as a drop whatever its upper bits are,
    // and does not reach the connection.
    if (flags & kPublicResetFlag) {
      drop_();
      return true;
    }
    // With marker 0x40, a first byte of 0x4C is passed on as 0x0C and 0x8C is dropped. A byte with
    // both bits clear, such as 0x0C, skips the check and passes unchanged.
    if (flags & kReserveBitsMask) {
      if ((flags & kReserveBitsMask) != marker_) {
        drop_();
        return true;
      }
      // The bits are not part of the packet the connection parses, so they are cleared in the
      // caller's buffer first.
      data[0] = static_cast<char>(flags & ~kReserveBitsMask);
    }
    connection_->ProcessUdpPacket(self, peer,
                                  net::QuicEncryptedPacket(data, static_cast<size_t>(length)));
    // An acknowledgement can change bytes_in_flight without a visitor call that reports, so the
    // state is copied after each processed datagram.
    report_();
    return true;
  }
  void Attach(net::QuicConnection* connection, uint8_t marker, std::function<void()> report,
              std::function<void()> drop) {
    connection_ = connection;
    marker_ = marker;
    report_ = std::move(report);
    drop_ = std::move(drop);
  }
  // Has to run on the loop before the connection is freed, because this object outlives it.
  void Detach() { connection_ = nullptr; }

 private:
  net::QuicConnection* connection_ = nullptr;
  uint8_t marker_ = 0;
  std::function<void()> report_;
  std::function<void()> drop_;
};

// The server's writer: sendto on its plain socket; a refusal waits for the
// socket to become writable.
class ServerWriter : public net::QuicPacketWriter {
 public:
  ServerWriter(net::QuicConnection* connection, int fd, uint8_t marker)
      : connection_(connection), fd_(fd), marker_(marker) {}

  // Sends a marked copy, since the connection's buffer is const. The size check comes before the
  // copy into the fixed array, and an empty packet has no first byte to mark.
  net::WriteResult WritePacket(const char* buffer, size_t buf_len, const net::IPEndPoint&,
                               const net::IPEndPoint& peer_address,
                               const net::SentPacketInfo*) override {
    char datagram[net::kMaxPacketSize];
    if (buf_len > sizeof(datagram)) return net::WriteResult(net::WRITE_STATUS_ERROR, net::ERR_MSG_TOO_BIG);
    memcpy(datagram, buffer, buf_len);
    if (buf_len > 0) datagram[0] = static_cast<char>(datagram[0] | marker_);
    sockaddr_storage to;
    socklen_t to_length = sizeof(to);
    peer_address.ToSockAddr(reinterpret_cast<sockaddr*>(&to), &to_length);
    ssize_t n = sendto(fd_, datagram, buf_len, 0, reinterpret_cast<sockaddr*>(&to), to_length);
    if (n >= 0) return net::WriteResult(net::WRITE_STATUS_OK, static_cast<int32_t>(n));
    // The packet is not kept here: BLOCKED, with IsWriteBlockedDataBuffered() false, leaves it to
    // the connection to send again. The watch is set on the current loop, so writes have to happen
    // on the server's loop.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      SetWriteBlocked();
      base::MessageLoop::current()->WatchFileDescriptor(
          fd_, base::MessageLoop::WATCH_WRITE, &write_watch_,
          base::BindRepeating([](ServerWriter* w, int, unsigned) { w->OnWritable(); }, this));
      return net::WriteResult(net::WRITE_STATUS_BLOCKED, -1);
    }
    return net::WriteResult(net::WRITE_STATUS_ERROR, -errno);
  }
  bool IsWriteBlockedDataBuffered() const override { return false; }
  bool IsWriteBlocked() const override { return blocked_; }
  void SetWriteBlocked() override { blocked_ = true; }
  void SetWritable() override { blocked_ = false; }
  // The same size as the array in WritePacket(), so a packet within this limit fits.
  net::QuicByteCount GetMaxPacketSize(const net::IPEndPoint&) const override {
    return net::kMaxPacketSize;
  }

 private:
  // The order matters. The connection may not write while blocked_ is set, and its OnCanWrite()
  // may be refused again and set a new watch, which a StopWatching() after it would cancel.
  void OnWritable() {
    write_watch_.StopWatching();
    blocked_ = false;
    connection_->OnCanWrite();
  }

  net::QuicConnection* connection_;
  int fd_;
  uint8_t marker_;
  bool blocked_ = false;
  base::MessageLoop::FdWatchController write_watch_;
};

class ServerWriterFactory : public net::QuicPacketWriterFactory {
 public:
  ServerWriterFactory(int fd, uint8_t marker) : fd_(fd), marker_(marker) {}
  // Ownership goes to the server's connection, which is constructed as the owner of its writer.
  net::QuicPacketWriter* Create(net::QuicConnection* connection) const override {
    return new ServerWriter(connection, fd_, marker_);
  }

 private:
  int fd_;
  uint8_t marker_;
};

}  // namespace

// The destructor takes the connection, writer and endpoint apart on |loop|; the stack and the
// input are raw pointers that the pair does not free.
struct LoopbackPair::Client {
  epoll_test::Stack* stack = nullptr;
  ClientInput* input = nullptr;  // kept: the proxy's tables may name it
  // 0 means no socket here, unlike the server's -1.
  int32_t fd = 0;
  uint16_t port = 0;
  base::MessageLoop* loop = nullptr;
  // Has to outlive the connection, which is built on it.
  std::unique_ptr<RylQuicConnectionHelper> helper;
  std::unique_ptr<net::QuicConnection> connection;
  // A client connection does not own its writer.
  std::unique_ptr<net::QuicPacketWriter> writer;
  std::unique_ptr<TransferEndpoint> endpoint;
};

struct LoopbackPair::Server {
  base::Thread thread{"loopback_server"};
  int fd = -1;
  uint16_t port = 0;
  net::RylQuicSocketSystem system{net::RYL_FGW};
  // Takes the address of |system|, so it must be declared after it.
  net::QuicEngine engine{&system, 1, nullptr};
  std::unique_ptr<RylQuicConnectionHelper> helper;
  std::unique_ptr<net::QuicConnection> connection;  // owns its writer
  std::unique_ptr<TransferEndpoint> endpoint;
  base::MessageLoop::FdWatchController read_watch;
  char buffer[2 * net::kMaxPacketSize];

  // Takes up to 64 datagrams per wake and leaves the rest for the next one, so that a flood cannot
  // starve alarms and posted tasks. A refusal by the empty socket ends the round early.
  void OnReadable() {
    for (int i = 0; i < kServerReadsPerWake && connection; ++i) {
      sockaddr_storage from;
      socklen_t from_length = sizeof(from);
      ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from),
                           &from_length);
      if (n <= 0) return;
      net::IPEndPoint peer;
      peer.FromSockAddr(reinterpret_cast<sockaddr*>(&from), from_length);
      // Clears the marker without comparing it, unlike ClientInput: 0x4C and 0x8C both become
      // 0x0C.
      buffer[0] = static_cast<char>(static_cast<uint8_t>(buffer[0]) & ~kReserveBitsMask);
      connection->ProcessUdpPacket(epoll_test::Loopback(port), peer,
                                   net::QuicEncryptedPacket(buffer, static_cast<size_t>(n)));
      endpoint->Report();
    }
  }
};

// The hashes are those of what each end sends, so the server's received_sha256 is to be compared
// with client_sha256_ and the client's with server_sha256_.
LoopbackPair::LoopbackPair(const LoopbackPairOptions& options)
    : options_(options),
      client_sha256_(net::test::RecordingVisitor::PatternSha256(options.client_bytes)),
      server_sha256_(net::test::RecordingVisitor::PatternSha256(options.server_bytes)) {}

// Also runs after a Start() that failed halfway, hence the tests before each part. The relay goes
// last, once both ends that use it are gone.
LoopbackPair::~LoopbackPair() {
  if (client_ && client_->loop) {
    Client* c = client_.get();
    RunOnLoop(c->loop, [c] {
      // The input stays registered beyond this task, so it must let go of the connection before
      // that is freed.
      c->input->Detach();
      // The connection and its writer go in one task.
      c->connection.reset();
      c->writer.reset();
      c->endpoint.reset();
      if (c->fd > 0) c->stack->proxy.CloseEndpoint(c->fd);
    });
  }
  if (server_ && server_->thread.IsRunning()) {
    Server* s = server_.get();
    // The read watch, the connection and its writer's write watch belong to this loop, so they are
    // taken down on it before the thread stops.
    RunOnLoop(s->thread.message_loop(), [s] {
      s->read_watch.StopWatching();
      s->connection.reset();
      s->endpoint.reset();
    });
    s->thread.Stop();
  }
  // Closed after the thread has ended, when nothing can read or send on it; this also covers a
  // failure before the thread started.
  if (server_ && server_->fd >= 0) close(server_->fd);
  relay_.reset();
}

// Called without mu_ held, so that a woken waiter can take it at once. The state was written under
// mu_ beforehand, so no change is missed.
void LoopbackPair::Notify() { changed_.notify_all(); }

// Builds from the server outwards, because the relay needs the server's port and the client needs
// the port of whichever it talks to. On failure error_ names the step and the destructor clears
// what exists.
bool LoopbackPair::Start() {
  epoll_test::SizePool(0, 0, 2);
  epoll_test::InstallRefusingSendto();

  server_ = std::make_unique<Server>();
  // Non-blocking, so that OnReadable() can read until the socket is empty and a full send buffer
  // shows up as EAGAIN in the writer.
  server_->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(a);
  // The port in |a| is 0, so the kernel picks a free one and getsockname() reads it back. The
  // chain stops at the first failing call, whose errno goes into the message.
  if (server_->fd < 0 || bind(server_->fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(server_->fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    error_ = "server socket: " + std::string(strerror(errno));
    return false;
  }
  server_->port = ntohs(a.sin_port);
  // Room for a burst, as the relay's sockets have.
  for (int option : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    // The FORCE options go beyond the system's limit but need a privilege. Without it the plain
    // option is used, which the kernel caps; a smaller buffer is no failure.
    if (setsockopt(server_->fd, SOL_SOCKET, option, &kServerSocketBuffer,
                   sizeof(kServerSocketBuffer)) != 0)
      setsockopt(server_->fd, SOL_SOCKET, option == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF,
                 &kServerSocketBuffer, sizeof(kServerSocketBuffer));
  }
  // An IO loop is needed for watching the socket's descriptor.
  if (!server_->thread.StartWithOptions(
          base::Thread::Options(base::MessageLoop::TYPE_IO, 256 * 1024))) {
    error_ = "server thread";
    return false;
  }

  if (options_.through_relay) {
    relay_ = std::make_unique<ImpairmentRelay>(server_->port, options_.relay_seed,
                                               options_.to_server, options_.to_client);
    if (!relay_->Start()) {
      error_ = "relay sockets";
      return false;
    }
  }

  client_ = std::make_unique<Client>();
  Client* c = client_.get();
  c->stack = epoll_test::MakeStack(net::UE_MODE, options_.client_layer);
  c->input = epoll_test::Keep(new ClientInput);
  c->fd = c->stack->proxy.CreateUdpSocket(0, net::kDirectionDUL);
  // Binds to port 0 as well; the port chosen comes back in c->port.
  if (c->fd == 0 ||
      c->stack->proxy.bindLocalAddr(c->fd, c->input, epoll_test::Loopback(0), &c->port) != 0) {
    error_ = "client socket";
    return false;
  }
  c->loop = c->stack->port.get_runtime_loop(c->fd);

  // With the relay, neither end addresses the other. If its client side is port 41000 and its
  // server side 42000, the client's peer is 41000 and the server's peer 42000; without it they are
  // each other's ports.
  const net::IPEndPoint client_self = epoll_test::Loopback(c->port);
  const net::IPEndPoint client_peer =
      epoll_test::Loopback(relay_ ? relay_->client_side_port() : server_->port);
  const net::IPEndPoint server_peer =
      epoll_test::Loopback(relay_ ? relay_->server_side_port() : c->port);

  RunOnLoop(c->loop, [&, c] {
    c->helper = std::make_unique<RylQuicConnectionHelper>(&c->stack->engine);
    RylQuicPacketWriterFactory factory(&c->stack->engine, client_self, client_peer);
    c->connection = std::make_unique<net::QuicConnection>(
        options_.connection_id, client_peer, c->helper.get(), factory, false, net::IS_CLIENT,
        false, net::QuicSupportedVersions());
    // The connection made its writer through the factory and was told not to own it, so the pair
    // takes it over. The cast holds because this factory was the one used.
    auto* writer = static_cast<net::RylQuicPacketWriter*>(c->connection->writer());
    c->writer.reset(writer);
    writer->set_socket_fd(c->fd);
    writer->set_reserve_bits(options_.reserve_bits);
    c->connection->set_work_mode(net::UE_MODE);
    c->connection->set_layer(options_.client_layer);
    // 0 keeps the connection's default, here and at the server.
    if (options_.max_packet_length != 0) c->connection->SetMaxPacketLength(options_.max_packet_length);
    InstallAesGcm(c->connection.get());
    // No handshake runs here, so the first limit is left infinite and the idle time-out is the one
    // that counts.
    c->connection->SetNetworkTimeouts(net::QuicTime::Delta::Infinite(),
                                      options_.client_idle_timeout);
    c->connection->set_close_on_idle(options_.client_close_on_idle);
    c->endpoint = std::make_unique<TransferEndpoint>(this, kClient, kServerStream,
                                                     options_.server_bytes, options_.verify_content);
    c->connection->set_visitor(c->endpoint.get());
    c->endpoint->Attach(c->connection.get(), kClientStream, options_.client_bytes);
    TransferEndpoint* endpoint = c->endpoint.get();
    // Comes last: from here on datagrams reach the connection, which needs its keys and visitor by
    // then. The raw endpoint pointer stays valid because the destructor detaches the input before
    // freeing the endpoint.
    c->input->Attach(c->connection.get(), options_.reserve_bits,
                     [endpoint] { endpoint->Report(); },
                     [endpoint] { endpoint->CountDroppedInput(); });
  });

  Server* s = server_.get();
  RunOnLoop(s->thread.message_loop(), [&, s] {
    s->helper = std::make_unique<RylQuicConnectionHelper>(&s->engine);
    ServerWriterFactory factory(s->fd, options_.reserve_bits);
    s->connection = std::make_unique<net::QuicConnection>(
        options_.connection_id, server_peer, s->helper.get(), factory, true, net::IS_SERVER,
        false, net::QuicSupportedVersions());
    s->connection->set_work_mode(net::RYL_FGW);
    s->connection->set_layer(1);
    if (options_.max_packet_length != 0) s->connection->SetMaxPacketLength(options_.max_packet_length);
    InstallAesGcm(s->connection.get());
    s->endpoint = std::make_unique<TransferEndpoint>(this, kServer, kClientStream,
                                                     options_.client_bytes, options_.verify_content);
    s->connection->set_visitor(s->endpoint.get());
    s->endpoint->Attach(s->connection.get(), kServerStream, options_.server_bytes);
    // Watching starts once keys, visitor and endpoint are in place; a datagram that comes earlier
    // waits in the socket buffer.
    base::MessageLoop::current()->WatchFileDescriptor(
        s->fd, base::MessageLoop::WATCH_READ, &s->read_watch,
        base::BindRepeating([](Server* server, int, unsigned) { server->OnReadable(); }, s));
  });
  return true;
}

// Gives each end its first push on its own loop; after that the connections' can-write calls keep
// the data moving.
void LoopbackPair::StartTransfer() {
  Client* c = client_.get();
  Server* s = server_.get();
  RunOnLoop(c->loop, [c] { c->endpoint->OnCanWrite(); });
  RunOnLoop(s->thread.message_loop(), [s] { s->endpoint->OnCanWrite(); });
}

// |done| runs with mu_ held, so it must judge by its arguments alone: client_progress() would
// deadlock on mu_, and RunOnClient() could wait for a loop that is itself waiting for mu_ in
// Report(). At the deadline the result is its last answer.
bool LoopbackPair::WaitUntil(const std::function<bool(const EndpointProgress& client,
                                                      const EndpointProgress& server)>& done,
                             int deadline_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(deadline_ms),
                           [&] { return done(progress_[kClient], progress_[kServer]); });
}

// A direction without bytes is not waited for. With 1000 bytes up and 0 down, it takes the
// server's received_all, plus sent_all and nothing in flight at both ends, so the acknowledgements
// are in as well.
bool LoopbackPair::WaitForCompletion(int deadline_ms) {
  const bool client_receives = options_.server_bytes > 0;
  const bool server_receives = options_.client_bytes > 0;
  return WaitUntil(
      [&](const EndpointProgress& client, const EndpointProgress& server) {
        return (!client_receives || client.received_all) &&
               (!server_receives || server.received_all) && client.sent_all && server.sent_all &&
               client.bytes_in_flight == 0 && server.bytes_in_flight == 0;
      },
      deadline_ms);
}

// Returns a copy, which stays consistent while the loop goes on reporting.
EndpointProgress LoopbackPair::client_progress() {
  std::lock_guard<std::mutex> lock(mu_);
  return progress_[kClient];
}

EndpointProgress LoopbackPair::server_progress() {
  std::lock_guard<std::mutex> lock(mu_);
  return progress_[kServer];
}

// The connection pointer is meant for use inside |task|, on the loop that also runs the
// connection's alarms and input.
void LoopbackPair::RunOnClient(const std::function<void(net::QuicConnection*)>& task) {
  Client* c = client_.get();
  RunOnLoop(c->loop, [&, c] { task(c->connection.get()); });
}

void LoopbackPair::RunOnServer(const std::function<void(net::QuicConnection*)>& task) {
  Server* s = server_.get();
  RunOnLoop(s->thread.message_loop(), [&, s] { task(s->connection.get()); });
}

// Copied on the loop, since the connection updates its counters there.
net::QuicConnectionStats LoopbackPair::ClientStats() {
  net::QuicConnectionStats stats;
  RunOnClient([&](net::QuicConnection* connection) { stats = connection->GetStats(); });
  return stats;
}

net::QuicConnectionStats LoopbackPair::ServerStats() {
  net::QuicConnectionStats stats;
  RunOnServer([&](net::QuicConnection* connection) { stats = connection->GetStats(); });
  return stats;
}

// 0 until the client exists. With a relay this is still the client's own port, not the one the
// server sees.
uint16_t LoopbackPair::client_port() const { return client_ ? client_->port : 0; }
uint16_t LoopbackPair::server_port() const { return server_ ? server_->port : 0; }

// The thread's total since it started, including other work on that loop, so a measurement is the
// difference of two readings.
int64_t LoopbackPair::ClientThreadCpuNs() {
  int64_t ns = 0;
  RunOnLoop(client_->loop, [&] { ns = ThreadCpuNs(); });
  return ns;
}

int64_t LoopbackPair::ServerThreadCpuNs() {
  int64_t ns = 0;
  RunOnLoop(server_->thread.message_loop(), [&] { ns = ThreadCpuNs(); });
  return ns;
}

}  // namespace test_support
