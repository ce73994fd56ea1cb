/*
 * Runs one server-side QUIC connection, from the check of its first packet through session
 * creation, packet input, stream writes and teardown. A first packet is posted to the loop of the
 * socket, where the connection id yields the host; layer 1 then starts a host query, while layer 2
 * checks the packet number or goes straight on to build the session. Session callbacks mostly just
 * record a value in quic_session_state_, and the code acts on it after the packet has been
 * processed. That state, the next send and receive hops and the reserved stream pointers are
 * shared by nearly all steps. Packet input and stream writes must run on the loop that belongs to
 * sock_fd_, and CheckRunningThread aborts otherwise.
 */
#include "server/ryl_quic_server.h"

#include "server/ryl_quic_relay_event_handle.h"

#include <arpa/inet.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "client/ryl_packet_number_hop.h"
#include "client/ryl_quic_connection_helper.h"
#include "client/ryl_quic_key_exchange_manager.h"
#include "client/ryl_quic_packet_writer.h"
#include "client/ryl_quic_packet_writer_factory.h"
#include "client/ryl_relay.h"
#include "device/db/database_service_if.h"
#include "engine/registered_parameters.h"
#include "epoll/epoll_module.h"
#include "quic/core/ryl_connection_option.h"
#include "quic/session/quic_connection.h"
#include "quic/session/ryl_crypto_stream.h"
#include "quic/session/ryl_quic_data_stream.h"
#include "quic/session/ryl_quic_session.h"
#include "server/ryl_quic_server_observer.h"
#include "server/ryl_quic_sever_end_point.h"
#include "tolm/tolm_socket_base.h"
#include "tolm/tolm_socket_node.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"

namespace net {
namespace {
// The public-reset bit of the public flags.
constexpr uint8_t kPublicResetFlag = 0x02;
}  // namespace

// Returns the larger of the two hops, so a stored value can never move the send hop backwards.
// With both below kClientSendHopBase, current 4000 and stored 3000 give 4000, and stored 6000
// gives 6000. A stored value equal to the base is already refused, because the numbers from there
// on belong to the devices.
uint64_t AcceptGatewaySendHop(uint64_t current, uint64_t stored, const char* source) {
  if (stored >= kClientSendHopBase) {
    LOG(ERROR) << "RylQuicServer refused a next send hop " << stored << " from " << source
               << ": the devices' packet numbers start at " << kClientSendHopBase
               << ", keeping " << current;
    return current;
  }
  return std::max(current, stored);
}

// The endpoint is kept as a raw pointer and is used right up to the destructor, so it must outlive
// the server. The descriptor must be nonzero, since looking up its loop below goes through a
// CHECK.
RylQuicServer::RylQuicServer(RylQuicSeverEndPoint* endpoint, int32_t sock_fd,
                             uint64_t connection_id)
    : endpoint_(endpoint), sock_fd_(sock_fd), conn_id_(connection_id) {
  InitQuicServerState();
  InitByPass();
  // The socket system's initial key when its creator set one, else empty
  // keys: nothing compiled in, and a connection whose keys stay empty never
  // passes the device verification.
  const std::string& initial = engine()->container()->initial_key();
  key_manager_ = std::make_unique<RylQuicKeyExchangeManager>(&clock_, initial, initial, initial);
  // Remembered once because the endpoint's failure counters are kept by loop index; see
  // OnUnableProcessPacket.
  loop_index_ = oxa::GetEpollLoopIndexByMessageLoop(GetMessageLoopByQuicFd());
}

// Outside references go first: the message handler, the node and the relay's host binding are
// dropped before the session is destroyed. Reversing that order would leave others able to reach a
// half-destroyed server.
RylQuicServer::~RylQuicServer() {
  // The node's stream-10 reader must never call a server that is gone.
  if (message_transfer_) message_transfer_->UnregisterMessageHandler(this);
  if (node_id_ != 0 && engine()->node_base() != nullptr) {
    LOG(INFO) << "RylQuicServer:: ~RylQuicServer id " << conn_id_ << " self "
              << self_address_.ToString();
    engine()->node_base()->removeTolmSocketNodebyId(node_id_);
  }
  if (layer() == 1 && tag_host_id() != 0) {
    endpoint_->SendUnbindHostID2ConnectionIDReq(tag_host_id());
    // Delivery never reaches a server that is gone.
    if (RylQuicRelayEventHandle* events = RelayEvents()) events->UnBindServer(tag_host_id(), this);
  }
  ReleaseSyncWaiting("RylQuicServer::~RylQuicServer");
  first_packet_.reset();
  // A server destroyed without its close (the endpoint's teardown) still
  // has its session: drop it without callbacks.
  if (session_ && observer_) session_->RemoveObserver(observer_.get());
  session_.reset();
  // Reports to the endpoint only if the server still counts as pending, so its count is not left
  // too high when a connection dies early.
  LeavePending();
}

QuicEngine* RylQuicServer::engine() const { return endpoint_->engine(); }
int32_t RylQuicServer::layer() const { return engine()->layer(); }
int32_t RylQuicServer::WorkMode() const { return engine()->container()->WorkMode(); }
const char* RylQuicServer::ModeName() const { return engine()->container()->GetModeName(); }

oxa::DatabaseServiceIf* RylQuicServer::GetDatabase() const { return engine()->db(); }

base::MessageLoop* RylQuicServer::GetMessageLoopByQuicFd() const {
  CHECK(sock_fd_);
  return engine()->low_port()->get_runtime_loop(sock_fd_);
}

// Aborts the process when called off the socket's loop. The log comes first because it names both
// threads, which the CHECK text does not.
void RylQuicServer::CheckRunningThread() const {
  base::MessageLoop* want = GetMessageLoopByQuicFd();
  base::MessageLoop* now = base::MessageLoop::current();
  if (now == want) return;
  LOG(ERROR) << "RylQuicServer check running thread error ,connectionId =" << conn_id_
             << " socket_fd=" << sock_fd_
             << " current threadName: " << (now ? now->thread_name() : std::string("none"))
             << " it should on " << (want ? want->thread_name() : std::string("none"));
  CHECK(false && "RylQuicServer check running thread error ");
}

// pending_state_ moves from 0 (not counted) to 1 (pending) to 2 (done). The compare-exchange
// succeeds only from 0, so a second call, or one made after LeavePending, does not reach the
// endpoint.
void RylQuicServer::EnterPending() {
  int32_t expected = 0;
  if (pending_state_.compare_exchange_strong(expected, 1)) endpoint_->OnServerEnteredPending();
}

// Always ends in 2, but tells the endpoint only when the old value was 1. Repeated calls are
// therefore harmless, and a server that never entered pending is never subtracted.
void RylQuicServer::LeavePending() {
  if (pending_state_.exchange(2) == 1) endpoint_->OnServerLeftPending();
}

// SESSION_CLOSED is final here: a late callback reporting a hop or a bad packet cannot reopen a
// closed connection.
void RylQuicServer::SetSessionState(int32_t state) {
  if (quic_session_state_ == SESSION_CLOSED && state != SESSION_CLOSED) return;
  quic_session_state_ = state;
}

void RylQuicServer::InitQuicServerState() {
  VLOG(1) << "RylQuicServer::InitQuicServerState";
  setup_state_ = std::make_unique<RylQuicServerStateSetup>(this);
  active_state_ = std::make_unique<RylQuicServerStateActive>(this);
  // The resume state keeps a pointer to the setup state, so the setup state has to be created
  // first.
  resume_state_ = std::make_unique<RylQuicServerStateResume>(this, setup_state_.get());
  current_state_ = setup_state_.get();
  quic_session_state_ = SESSION_GOOD;
}

void RylQuicServer::SetCurrentState(int which) {
  switch (which) {
    case RylQuicServerState::kSetup: current_state_ = setup_state_.get(); break;
    case RylQuicServerState::kActive: current_state_ = active_state_.get(); break;
    // Any value other than kSetup or kActive selects the resume state; an unknown number is not
    // rejected.
    default: current_state_ = resume_state_.get(); break;
  }
}

const std::string& RylQuicServer::current_state_name() const { return current_state_->name(); }

// ---------------------------------------------------------------- new connection

void RylQuicServer::RecordAddresses(const IPEndPoint& self, const IPEndPoint& peer,
                                    uint64_t connection_id) {
  // The local address is stored twice, and self_address_ is the one later handed to the connection
  // with each packet. conn_id_ must be set here before CreateNewQuicConnection, which builds the
  // connection from it.
  server_address_ = self;
  self_address_ = self;
  peer_address_ = peer;
  conn_id_ = connection_id;
}

// Hands the check over to the socket's loop. The task owns the packet and holds the server only
// weakly, so if the server is gone by then the packet is simply freed. Without a loop the request
// is logged and dropped.
void RylQuicServer::SendVerifyHostReq(const IPEndPoint& self, const IPEndPoint& peer,
                                      uint64_t connection_id,
                                      std::unique_ptr<QuicEncryptedPacket> packet) {
  base::MessageLoop* loop = GetMessageLoopByQuicFd();
  if (loop == nullptr) {
    LOG(ERROR) << "RylQuicServer::SendVerifyHostReq no loop for fd " << sock_fd_;
    return;
  }
  loop->PostTask(FROM_HERE,
                 base::BindOnce(
                     [](base::WeakPtr<RylQuicServer> server, IPEndPoint s, IPEndPoint p,
                        uint64_t id, std::unique_ptr<QuicEncryptedPacket> k) {
                       if (server) server->HandleVerifyHostReq(s, p, id, std::move(k));
                     },
                     GetWeakPtr(), self, peer, connection_id, std::move(packet)));
}

// The upper 32 bits of the connection id name the host. Layer 1 stores it and starts a host query
// while first_packet_ keeps the packet. Layer 2 decides at once: it creates the session, or closes
// the connection when the packet number does not fit the expected hop.
void RylQuicServer::HandleVerifyHostReq(const IPEndPoint& self, const IPEndPoint& peer,
                                        uint64_t connection_id,
                                        std::unique_ptr<QuicEncryptedPacket> packet) {
  RecordAddresses(self, peer, connection_id);
  first_packet_ = std::move(packet);
  const uint32_t word = static_cast<uint32_t>(connection_id >> 32);
  if (layer() == 1) {
    // In RYL_BGW mode the word is in network byte order. On a little-endian machine, connection id
    // 0x0100000A00000000 gives the word 0x0100000A and the host 0x0A000001; in other modes the
    // word is used unchanged.
    const uint32_t host = WorkMode() == RYL_BGW ? ntohl(word) : word;
    tag_host_id_.store(host, std::memory_order_release);
    LOG(INFO) << "RylQuicServer::HandleVerifyHostReq" << ModeName() << " connection_id:"
              << connection_id << " host_id: " << host;
    // Both values read the same in either byte order, so this test holds whichever way the host
    // was derived.
    if (host == 0 || host == 0xFFFFFFFFu) {
      LOG(ERROR) << "RylQuicServer::HandleVerifyHostReq connection_id:" << connection_id
                 << " names no host (host id " << host << "), closed";
      CloseOnError(kCauseAuthFailed);
      return;
    }
    StartHostQuery();
    return;
  }
  CHECK(layer() == 2 && "unkown layer");
  tag_host_id_.store(word, std::memory_order_release);
  // An id with its top bit set skips the hop check and the database, so its session starts without
  // preset packet numbers.
  if ((connection_id >> 63) != 0) {
    HanderNewConnectionIn(self, peer, connection_id, std::move(first_packet_));
    return;
  }
  // Must come before the check below, which compares the packet number with the next_recv_hop_
  // loaded here.
  ReadHopFromDb(connection_id);
  QuicPacketNumber n = 0;
  const bool readable =
      PeekPacketNumber(first_packet_->data(), first_packet_->length(), &n);
  LOG(INFO) << " recv_packet_number:" << n << " next_recv_hop from database:" << next_recv_hop_;
  // An unreadable packet number counts as a mismatch, so n is never used as a hop while it still
  // holds its initial 0.
  if (!readable || !IsPacketNumberHop(n, next_recv_hop_)) {
    LOG(ERROR) << " received packet number mismatch with next_recv_hop from relay! "
               << " host_id=" << word << " recv_packet_number=" << n
               << " next_recv_hop=" << next_recv_hop_;
    CloseOnError(kCauseNotPermittedHop);
    return;
  }
  // Rounds down to the start of the hop. If kHopStep were 100, packet number 703 would give hop
  // 700, and only 701 would count as the first packet of that hop. A later number is logged but
  // accepted, since earlier packets may have been lost.
  const uint64_t hop = n - (n % kHopStep);
  if (n != hop + 1) LOG(INFO) << " Packet number of CHLO is not a initial hop number!" << n;
  HanderNewConnectionInWithHopNumber(self, peer, connection_id, std::move(first_packet_),
                                     next_send_hop_, hop);
}

// The packet may be null; then the session is created and waits for the next datagram.
void RylQuicServer::HanderNewConnectionIn(const IPEndPoint& self, const IPEndPoint& peer,
                                          uint64_t connection_id,
                                          std::unique_ptr<QuicEncryptedPacket> packet) {
  RecordAddresses(self, peer, connection_id);
  CreateNewQuicConnection(self, peer);
  LOG(INFO) << "accessLog RylQuicServer HanderNewConnectionIn connection_id=" << connection_id
            << " from : " << peer.ToString() << ", fd_=" << sock_fd_;
  if (packet) session_->connection()->ProcessUdpPacket(self, peer, *packet);
}

void RylQuicServer::HanderNewConnectionInWithHopNumber(const IPEndPoint& self,
                                                       const IPEndPoint& peer,
                                                       uint64_t connection_id,
                                                       std::unique_ptr<QuicEncryptedPacket> packet,
                                                       uint64_t send_number,
                                                       uint64_t recv_number) {
  RecordAddresses(self, peer, connection_id);
  CreateNewQuicConnection(self, peer);
  LOG(INFO) << "accessLog RylQuicServer HanderNewConnectionInWithHopNumber connection_id="
            << connection_id << " IsMaster: " << (SlaveIndex() == 0 ? "True" : "False")
            << " SlaveIndex: " << SlaveIndex() << " from : " << peer.ToString()
            << ", fd_=" << sock_fd_;
  QuicConnection* connection = session_->connection();
  // Both numbers have to be set before the first packet is processed, because that packet already
  // carries a number from the new hop and any reply must be numbered from the send hop.
  connection->ResetSendPacketNumber(send_number);
  connection->ResetRecvPacketNumber(recv_number);
  if (!packet) return;
  connection->ProcessUdpPacket(self, peer, *packet);
  // Looks the connection up again through session_ instead of reusing the local pointer, as
  // processing the packet runs callbacks into this server. Differing counts mean that some
  // received packet was not accepted.
  if (session_ && session_->connection()) {
    const QuicConnectionStats& stats = session_->connection()->GetStats();
    if (stats.packets_processed != stats.packets_received) {
      LOG(WARNING) << " warning: HanderNewConnectionInWithHopNumber access error connection_id="
                   << connection_id;
    }
  }
}

// Replaces any earlier session. The caller must already have set conn_id_, the host id and, where
// hops are used, next_send_hop_, because the connection and its writer copy them here. The
// returned pointer stays owned by session_ and is valid until the next reset.
RylQuicSession* RylQuicServer::CreateNewQuicConnection(const IPEndPoint& self,
                                                       const IPEndPoint& peer) {
  RylQuicPacketWriterFactory factory(engine(), self, peer);
  helper_ = std::make_unique<RylQuicConnectionHelper>(engine(), connection_clock_);
  auto* connection = new QuicConnection(conn_id_, peer, helper_.get(), factory, true,
                                        Perspective::IS_SERVER, false, QuicSupportedVersions());
  QuicConfig config;
  config.SetInitialReceivedConnectionOptions(QuicTagVector{kAFCW});
  // The window is 16 KB by default; on layer 2 the parameter raises it to 128 KB. The same value
  // is applied to the session and to each stream.
  uint32_t window = 16384;
  if (layer() == 2 && oxa::param::test_enable_large_flowcontrol_window().value() != 0) {
    window = 131072;
    LOG(INFO) << "RylQuicServer::CreateNewQuicConnection"
              << ", initial_flowcontrol_window = 128 k";
  }
  config.SetInitialSessionFlowControlWindowToSend(window);
  config.SetInitialStreamFlowControlWindowToSend(window);
  // The reserved stream pointers and the node still refer to the old session, so they are released
  // before it is destroyed. The observer is removed next so that tearing the session down does not
  // call back into this server.
  ReleaseSessionStreams();
  if (session_ && observer_) session_->RemoveObserver(observer_.get());
  session_.reset();
  session_ = std::make_unique<RylQuicSession>(connection, config);
  connection->set_layer(layer());
  connection->set_work_mode(WorkMode());
  session_->Initialize();
  session_->OnConfigNegotiated();
  observer_ = std::make_unique<RylQuicServerObserver>(this);
  session_->AddObserver(observer_.get());
  reserved_streams_.fill(nullptr);
  streams_reserved_.exchange(false);
  CHECK(connection->connection_id() == conn_id_);
  auto* writer = static_cast<RylQuicPacketWriter*>(connection->writer());
  writer->set_socket_fd(sock_fd_);
  writer->set_host_id(tag_host_id());
  writer->set_next_send_hop(next_send_hop_);
  connection_option_ = nullptr;
  if (engine()->proxy() != nullptr) engine()->proxy()->ResetUdpEvent(sock_fd_);
  if (layer() == 2 && engine()->has_db()) {
    key_manager_->LoadAllKey(conn_id_, engine()->db());
    LOG(INFO) << "RylQuicServer::ReadKeyFromDb" << ModeName() << " connection_id:" << conn_id_
              << " finished. key remain time:" << key_manager_->GetRemainValidTime();
  }
  std::string current;
  std::string old;
  key_manager_->GetTransportKey(&current);
  key_manager_->GetOldTransportKey(&old);
  // While a key change is under way, the old key is installed first and the current one as the
  // alternative, so packets under either can be read. SetRemainValidTime(20) then shortens the
  // remaining key time. If the keys are equal or there is no old one, the current key alone is
  // enough, and with both empty no decrypter is set.
  if (current != old && !old.empty()) {
    ResetDecrypter(old);
    ResetAlternativeDecrypter(current);
    key_manager_->SetRemainValidTime(20);
  } else if (!current.empty()) {
    ResetDecrypter(current);
  }
  // Allows setup twice the configured connection timeout: a parameter value of 30 gives 60.
  SetConnectionInitTimeout(2 * oxa::param::system_quic_connection_timeout().value());
  return session_.get();
}

// ---------------------------------------------------------------- packet path

bool RylQuicServer::processSocketDataIn(int32_t fd, IPEndPoint /*self*/, IPEndPoint peer,
                                        char* data, int32_t length) {
  // The return value tells the caller whether the connection is still alive. Ignored and dropped
  // packets return true; false means the session was closed, either before this packet or by it.
  if (fd != sock_fd_) {
    LOG(ERROR) << " RylQuicServer fd check error ,quic server fd=" << sock_fd_ << " fd=" << fd;
    CHECK(fd == sock_fd_);
  }
  if (length <= 0) return true;
  const uint8_t flags = static_cast<uint8_t>(data[0]);
  if (layer() == 1 && (flags & kPublicResetFlag) != 0) {
    LOG(INFO) << " recv public reset, discard it!";
    return true;
  }
  // A hop has been seen and the old session is to be replaced, so further packets are dropped here
  // rather than fed to it.
  if (quic_session_state_ == PACKET_HOP_RECVED) {
    QuicPacketNumber n = 0;
    PeekPacketNumber(data, static_cast<size_t>(length), &n);
    LOG(INFO) << " drop recv_packet_number:" << n;
    return true;
  }
  if (quic_session_state_ == SESSION_CLOSED) return false;
  // Clears the top two flag bits in the caller's buffer, for example 0xCD becomes 0x0D. The
  // session and the later packet number peeks all see the cleaned byte.
  data[0] = static_cast<char>(flags & 0x3F);
  ProcessPacketInner(peer, data, length);
  return quic_session_state_ != SESSION_CLOSED;
}

void RylQuicServer::ProcessPacketInner(const IPEndPoint& peer, char* data, int32_t length) {
  // Connection statistics are only touched on this thread, so another thread raises the flag and
  // the copy is made here. It is taken before the current packet is counted.
  if (stats_requested_.load(std::memory_order_acquire) && session_ && session_->connection()) {
    std::lock_guard<std::mutex> lock(stats_mu_);
    stats_snapshot_ = session_->connection()->GetStats();
    stats_requested_.store(false, std::memory_order_release);
  }
  // Set before processing because OnUnableProcessPacket, called from inside it, logs this address.
  last_source_ = peer;
  CheckRunningThread();
  VLOG(2) << "RylQuicServer::processSocketDataIn process udp packet from:" << peer.ToString()
          << " ,datalen" << length;
  if (session_) {
    QuicEncryptedPacket packet(data, static_cast<size_t>(length));
    session_->connection()->ProcessUdpPacket(self_address_, peer, packet);
  } else {
    LOG(ERROR) << "error: RylQuicServer::processSocketDataIn process udp packet from: "
               << peer.ToString() << " ,datalen " << length
               << " ,but no session hostId=" << tag_host_id();
  }
  PostProcessingOfPacket(peer, data, length);
}

// Returns the last copy taken. A new one is made only when a packet arrives after a request, so on
// an idle connection this can be old, or still the initial value.
QuicConnectionStats RylQuicServer::StatsSnapshot() {
  std::lock_guard<std::mutex> lock(stats_mu_);
  return stats_snapshot_;
}

// Carries out what the session callbacks recorded during processing. Doing it here, after
// ProcessUdpPacket has returned, lets the hop case destroy the session without pulling it from
// under its own call. The reset and bad packet states apply to one packet only and go back to
// SESSION_GOOD.
void RylQuicServer::PostProcessingOfPacket(const IPEndPoint& peer, char* data, int32_t length) {
  switch (quic_session_state_) {
    case SESSION_GOOD:
      PostProcessingForRecvHopUpdate(data, length);
      break;
    case SESSION_RESET:
      quic_session_state_ = SESSION_GOOD;
      PostProcessingForReset(data, length);
      break;
    case PACKET_HOP_RECVED:
      PostProcessingForPacketHop(peer, data, length);
      break;
    case SESSION_BAD_PACKET:
      quic_session_state_ = SESSION_GOOD;
      LOG(INFO) << " receive bad packet!";
      break;
    default:
      break;
  }
}

bool RylQuicServer::HopsKept() const {
  return KeepsPacketNumberHops(layer(), tag_host_id());
}

uint64_t RylQuicServer::IncreaseNextRecvHop(uint64_t packet_number) {
  next_recv_hop_ = RaiseHopAbove(next_recv_hop_, packet_number);
  LOG(INFO) << " increase next_recv_hop: " << next_recv_hop_
            << " current_recv_number: " << packet_number;
  return next_recv_hop_;
}

// Keeps next_recv_hop_ at least kHopMargin ahead of the largest received number and stores it
// whenever it is raised. Storing it ahead of time means a restart does not fall back to a hop
// already in use, and most packets need no write.
void RylQuicServer::PostProcessingForRecvHopUpdate(const char* data, int32_t length) {
  if (!HopsKept() || !session_ || !session_->connection()) return;
  const QuicPacketNumber r = session_->connection()->largest_received_packet_number();
  if (oxa::param::system_enable_packet_history().value() != 0) {
    QuicPacketNumber n = 0;
    PeekPacketNumber(data, static_cast<size_t>(length), &n);
    LOG(INFO) << " recv_packet_number:" << n << " last recv_packet_number:" << r
              << " data_len:" << length;
  }
  // The first test prevents wraparound: for r within kHopMargin of the 64-bit maximum the sum
  // would overflow to a small number and the hop would wrongly look far enough ahead.
  if (r <= std::numeric_limits<uint64_t>::max() - kHopMargin && next_recv_hop_ >= r + kHopMargin)
    return;
  IncreaseNextRecvHop(r);
  if (layer() == 1) {
    if (engine()->relay() == nullptr) return;
    // The record is the 4-byte host id followed directly by the 8-byte hop at offset 4, both in
    // the machine's own byte order.
    char record[kRelayNextRecvHopRecordSize];
    const uint32_t host = tag_host_id();
    std::memcpy(record, &host, 4);
    std::memcpy(record + 4, &next_recv_hop_, 8);
    engine()->relay()->sendData(kRelayRequestNextRecvHop, record, sizeof(record));
  } else if (engine()->has_db()) {
    if (!engine()->db()->SaveNextRecvHopInfo(conn_id_, next_recv_hop_)) OnSaveDBError();
  }
}

void RylQuicServer::PostProcessingForReset(const char* data, int32_t length) {
  LOG(INFO) << " quic_session_state_= SESSION_RESET";
  // One flag byte plus an 8-byte connection id make 9 bytes. Anything shorter is ignored, and the
  // state has already gone back to SESSION_GOOD.
  if (length < 9) return;
  uint64_t id = 0;
  std::memcpy(&id, data + 1, 8);
  evtResetMessageIn(id, tag_host_id());
}

// Restarts the connection on the new hop. Relayed data still queued for the host is dropped, the
// old session is closed and destroyed, and the same packet then goes through the host check as if
// it were the first one.
void RylQuicServer::PostProcessingForPacketHop(const IPEndPoint& peer, const char* data,
                                               int32_t length) {
  if (!HopsKept()) return;
  LOG(INFO) << " quic_session_state_= PACKET_HOP_RECVED";
  DeleteRelayBufferData(tag_host_id());
  resetSession(false);
  session_.reset();
  // This object only wraps the caller's receive buffer. The clone owns its bytes, which matters
  // because layer 1 keeps the packet in first_packet_ beyond this call.
  auto copy = std::make_unique<QuicEncryptedPacket>(data, static_cast<size_t>(length));
  HandleVerifyHostReq(self_address_, peer, conn_id_,
                      std::unique_ptr<QuicEncryptedPacket>(copy->Clone()));
  // Returns at once when no session exists yet, as can happen on layer 1 while the host query is
  // pending.
  PostProcessingForRecvHopUpdate(data, length);
}

// A failed lookup leaves both hops as they were. The send hop passes through AcceptGatewaySendHop
// and so cannot go down, while the receive hop is taken over as stored.
void RylQuicServer::ReadHopFromDb(uint64_t connection_id) {
  oxa::NextHopInfo info;
  if (!engine()->has_db() || engine()->db()->GetNextHopInfo(connection_id, &info) != 0) {
    LOG(INFO) << "L" << layer() << " GetNextHopInfo failed.";
  } else {
    LOG(INFO) << " GetNextHopInfo succeeded." << " next_send_hop:" << info.next_send_hop
              << " next_recv_hop:" << info.next_recv_hop;
    next_send_hop_ = AcceptGatewaySendHop(next_send_hop_, info.next_send_hop, "database");
    next_recv_hop_ = info.next_recv_hop;
  }
  if (oxa::param::system_ignore_recv_number_value().value() != 0) {
    LOG(INFO) << "RylQuicServer::ReadHopFromDb ignore next_recv_hop:" << next_recv_hop_
              << " from database, set it to 0.";
    next_recv_hop_ = 0;
  }
}

// Only records the hop. The session is still on the call stack here, so the replacement waits for
// PostProcessingOfPacket.
void RylQuicServer::OnObservedPacketHop(QuicPacketNumber number, QuicPacketNumber last) {
  LOG(INFO) << "RylQuicServer::OnPacketHopReceived number=" << number << " last=" << last;
  SetSessionState(PACKET_HOP_RECVED);
}

// On layer 2 a packet that cannot be decrypted may be the first of a new hop, encrypted for a
// session that does not exist yet. If its number fits next_recv_hop_ it is treated as a hop;
// everything else is marked as a bad packet and counted.
void RylQuicServer::OnUnableProcessPacket(int error, const QuicEncryptedPacket& packet) {
  if (last_source_.port() != 0) {
    LOG(INFO) << "RylQuicServer::OnUnableProcessPacket" << ModeName()
              << " connection_id:" << conn_id_ << " from " << last_source_.ToString();
  }
  if (layer() == 2 && error == QUIC_DECRYPTION_FAILURE) {
    QuicPacketNumber n = 0;
    if (PeekPacketNumber(packet.data(), packet.length(), &n) &&
        IsPacketNumberHop(n, next_recv_hop_)) {
      LOG(INFO) << " receive a packet with correct hop " << tag_host_id() << " " << n << " "
                << next_recv_hop_;
      if (n % kHopStep != 1) {
        LOG(INFO) << " Packet number is not a initial hop number! packets might be dropped "
                     "before.";
      }
      SetSessionState(PACKET_HOP_RECVED);
      return;
    }
  }
  SetSessionState(SESSION_BAD_PACKET);
  endpoint_->AddCounter(loop_index_, layer() == 1 && error == QUIC_DECRYPTION_FAILURE
                                         ? kCounterServerDecryptFailure
                                         : kCounterOtherFailure);
}

// ---------------------------------------------------------------- streams

void RylQuicServer::reserveDataStream(uint32_t host_id) {
  // Creates the node on first use and keeps it across sessions, while the streams are fetched or
  // created anew for the current one. Without a node base or a session nothing is reserved and
  // writeData keeps returning 0.
  tolmSocketBase* base = engine()->node_base();
  if (base == nullptr || !session_) return;
  if (node_id_ == 0) {
    node_id_ = base->createSeverTolmNode(conn_id_, host_id, peer_address_, self_address_);
    LOG(INFO) << "RylQuicServer::reserveDataStream create tolm hostId=" << host_id
              << ", node_id=" << node_id_;
    if (tolmSocketNode* node = base->getTolmSocketNodebyId(node_id_))
      node->SetProtocolRunTime(GetMessageLoopByQuicFd());
  }
  tolmSocketNode* node = base->getTolmSocketNodebyId(node_id_);
  if (node == nullptr) return;
  // On layer 1 a node that already has stream 2 is left alone, since a reset would lose the
  // streams in use; the loop below then picks them up from the node.
  if (layer() == 1 && node->GetStream(2) != nullptr) {
    LOG(WARNING) << " warning: RylQuicServer::reserveDataStream not do TolmNode reset hostId="
                 << host_id << ", node_id=" << node_id_;
  } else {
    node->reset();
  }
  for (int id : {2, 4, 5, 8, 9, 10}) {
    RylQuicDataStream* stream = node->GetStream(static_cast<QuicStreamId>(id));
    if (stream == nullptr) stream = session_->CreateStreamWithId(static_cast<QuicStreamId>(id));
    LOG(INFO) << "RylQuicServer::reserveDataStream reserved stream ID " << id
              << " for ip: " << self_address_.ToString();
    reserved_streams_[static_cast<size_t>(id)] = stream;
  }
  // Set only after the table is filled, because writeData takes this flag as leave to use the
  // pointers.
  streams_reserved_.exchange(true);
  if (!message_transfer_) {
    message_transfer_ = std::make_unique<ProtocolMessageTransfer>(node);
    message_transfer_->RegisterMessageHandler(this);
  }
  // Relayed data parked while the streams were not reserved resumes now.
  if (RelayEvents() != nullptr) {
    base::MessageLoop* loop = base::MessageLoop::current();
    const uint64_t id = conn_id_;
    if (loop != nullptr) {
      // Posted instead of called directly, so that sending resumes after the current call has
      // finished. The weak pointer and the second RelayEvents lookup cover a server or relay that
      // goes away in between.
      loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RylQuicRelayEventHandle::processRelayDataCanWrite"),
                     base::BindOnce(
                         [](base::WeakPtr<RylQuicServer> server, uint64_t c, base::MessageLoop* l) {
                           if (!server) return;
                           if (RylQuicRelayEventHandle* e = server->RelayEvents()) {
                             e->processRelayDataCanWrite(c, l);
                           }
                         },
                         GetWeakPtr(), id, loop));
    }
  }
}

// Clears the flag and the pointers before resetting the node, so that no write can pick up a
// stream of the session about to go. The node itself stays for the next session.
void RylQuicServer::ReleaseSessionStreams() {
  streams_reserved_.exchange(false);
  reserved_streams_.fill(nullptr);
  if (!session_ || node_id_ == 0) return;
  tolmSocketBase* base = engine()->node_base();
  if (tolmSocketNode* node = base != nullptr ? base->getTolmSocketNodebyId(node_id_) : nullptr)
    node->reset();
}

// Returns the number of bytes the stream took. 0 also covers streams that are not reserved or are
// gone, and callers must then keep their data. A stream id outside the table aborts.
int32_t RylQuicServer::writeData(uint64_t connection_id, int32_t stream_id,
                                 const struct iovec* pieces, int32_t count) {
  VLOG(3) << "RylQuicServer::writeData conn_id=" << connection_id << " streamID=" << stream_id
          << " iov_count= " << count;
  CheckRunningThread();
  if (!streams_reserved_.load()) {
    LOG(INFO) << "RylQuicServer::writeData streams not reserved yet, nothing sent, connectionId="
              << connection_id;
    return 0;
  }
  CHECK(stream_id >= 0 && stream_id <= L1_SOCKET_RESERVER_STREAM_MAX);
  RylQuicDataStream* p = reserved_streams_[static_cast<size_t>(stream_id)];
  if (p == nullptr) {
    LOG(ERROR) << "RylQuicServer::writeData stream " << stream_id
               << " was reset or closed, nothing sent, connectionId=" << connection_id;
    return 0;
  }
  // Control messages must come as a single piece and go through the buffering write; the other
  // streams pass their pieces on together.
  if (stream_id == 2) {
    CHECK(count == 1);
    LOG(INFO) << "Send Ctrl Indication data by channel 1 ,len= " << pieces[0].iov_len << " On "
              << ModeName();
    return static_cast<int32_t>(
        p->WriteOrBufferData(static_cast<const char*>(pieces[0].iov_base), pieces[0].iov_len));
  }
  return static_cast<int32_t>(p->sendData(pieces, count));
}

void RylQuicServer::OnObservedDataStream(RylQuicDataStream* stream) {
  if (tolmSocketBase* base = engine()->node_base())
    base->bindTolmSocketDataStream(conn_id_, stream);
}

void RylQuicServer::OnObservedCongestionWindow(QuicByteCount bytes) {
  LOG(INFO) << "RylQuicServer:OnCongestionWindowChange, max_bytes_in_flight=" << bytes;
  if (node_id_ == 0 || engine()->node_base() == nullptr) return;
  if (tolmSocketNode* node = engine()->node_base()->getTolmSocketNodebyId(node_id_))
    node->OnCongestionWindowChange(bytes);
}

// Clearing the entry makes later writes to this stream return 0 instead of using a dead pointer,
// while the other streams stay usable. Ids outside the table are only passed on to the node.
void RylQuicServer::OnObservedStreamGone(int stream_id, bool reset) {
  LOG(INFO) << (reset ? "OnResetStream message received  " :
                        "OnClosedStream message received  stream_id=")
            << stream_id;
  if (stream_id >= 0 && stream_id <= L1_SOCKET_RESERVER_STREAM_MAX)
    reserved_streams_[static_cast<size_t>(stream_id)] = nullptr;
  if (node_id_ == 0 || engine()->node_base() == nullptr) return;
  if (tolmSocketNode* node = engine()->node_base()->getTolmSocketNodebyId(node_id_))
    node->OnStreamClosed(static_cast<QuicStreamId>(stream_id));
}

}  // namespace net
