/*
 * Runs the client end of one QUIC connection on one descriptor, from building the session to
 * reporting its result and its end to the endpoint. A connection request loads the stored hop
 * numbers and keys, restarts both packet number sequences at a hop and sends a client hello
 * carrying a fresh magic. Incoming packets pass the flag, reserve-bit and hop filters before the
 * connection sees them. Its callbacks come back through the observer adapter and move
 * quic_session_state_, which the packet path reads again after each packet. A session must exist
 * before a request can connect, and the work on it belongs to the descriptor's own message loop.
 */
#include "client/ryl_quic_client.h"

#include <openssl/crypto.h>

#include <ios>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "client/ryl_packet_number_hop.h"
#include "client/ryl_quic_client_end_point.h"
#include "client/ryl_quic_connection_helper.h"
#include "client/ryl_quic_key_exchange_manager.h"
#include "client/ryl_quic_packet_writer.h"
#include "client/ryl_quic_packet_writer_factory.h"
#include "engine/registered_parameters.h"
#include "epoll/ryl_epoll_proxy.h"
#include "epoll/socket_low_port.h"
#include "quic/core/quic_config.h"
#include "quic/core/ryl_connection_option.h"
#include "quic/crypto/quic_random.h"
#include "quic/session/quic_connection.h"
#include "quic/session/ryl_crypto_stream.h"
#include "quic/session/ryl_quic_data_stream.h"
#include "quic/session/ryl_quic_session.h"
#include "tolm/tolm_socket_base.h"
#include "tolm/tolm_socket_node.h"
#include "transport/quic_engine.h"

namespace net {

namespace {

// 16 KiB for the streams and for the session; layer two takes the 128 KiB value below when the
// large-window switch is on.
constexpr uint32_t kDefaultFlowControlWindow = 16384;
constexpr uint32_t kLargeFlowControlWindow = 131072;
// Tested in the first byte of a packet.
constexpr uint8_t kPublicResetFlag = 0x02;
// The top two bits of that same first byte; the other six stay out of the comparison and out of
// what the writer is given.
constexpr uint8_t kReserveBitsMask = 0xC0;
// The streams a client opens on its node right after its handshake.
constexpr QuicStreamId kReservedStreams[] = {2, 3, 5, 7, 9, 10};
// Bits 28 to 30 of a host id: the slave index of a multi-link host.
constexpr int kSlaveIndexShift = 28;
// Three bits wide, so bit 31 of the host id does not count: 0x20000005 and 0xA0000005 both give
// slave index 2.
constexpr uint32_t kSlaveIndexMask = 0x7;
// The layer-two idle time-out while by-pass waits to restart.
constexpr int64_t kByPassWaitIdleSeconds = 2;

// Yields 0 in UE_MODE whatever the host id holds, and 0 to 7 in the other modes.
// SetConnectionTimeout uses the result to spread time-outs.
int32_t SlaveIndex(int32_t work_mode, uint32_t host_id) {
  if (work_mode == UE_MODE) return 0;
  return static_cast<int32_t>((host_id >> kSlaveIndexShift) & kSlaveIndexMask);
}

}  // namespace

// --- Observer adapter ---

RylQuicClientObserver::~RylQuicClientObserver() = default;
void RylQuicClientObserver::onEvtConnected(bool ok, int error) { client_->onEvtConnected(ok, error); }
void RylQuicClientObserver::OnDataStreamCreated(RylQuicDataStream* stream) {
  client_->OnDataStreamCreated(stream);
}
void RylQuicClientObserver::OnSessionClosed(int error, bool from_peer) {
  LOG(INFO) << "RylQuicClientObserver::OnSessionClosed error=" << error
            << " from_peer=" << from_peer;
  client_->OnSessionClosed(error, from_peer);
}
void RylQuicClientObserver::OnConnectionTimeoutEvt(int error) {
  client_->OnConnectionTimeoutEvt(error);
}
// Resets and closes take the same path in the client; the text is the one difference, and it goes
// to the log.
void RylQuicClientObserver::OnStreamReset(int stream_id) {
  client_->OnStreamClosedOrReset(stream_id, "Stream is reseted smid=");
}
void RylQuicClientObserver::OnStreamClosed(int stream_id) {
  client_->OnStreamClosedOrReset(stream_id, "Stream is closed smid=");
}
// Nothing to do here: processSocketDataIn discards public resets before the connection sees them.
bool RylQuicClientObserver::OnPublicReset(const QuicPublicResetPacket&) { return false; }
// Client hellos are for a server to receive, so one arriving here breaks a basic assumption and
// aborts the process.
void RylQuicClientObserver::evtCHLOMessageIn() {
  CHECK(false) << "RylQuicClientObserver::evtCHLOMessageIn reached a client";
}
void RylQuicClientObserver::OnPacketHopReceived(QuicPacketNumber new_number,
                                                QuicPacketNumber last_number) {
  client_->OnPacketHopReceived(new_number, last_number);
}
void RylQuicClientObserver::OnAlternativeDecrypterSuccess() {
  client_->OnAlternativeDecrypterSuccess();
}
void RylQuicClientObserver::OnUnableProcessPacket(int, const QuicEncryptedPacket&) {
  client_->OnUnableProcessPacket();
}
void RylQuicClientObserver::OnCongestionWindowChange(QuicByteCount bytes) {
  client_->OnCongestionWindowChange(bytes);
}
void RylQuicClientObserver::OnKeyExchangeEvent(int code) { client_->OnKeyExchangeEvent(code); }

// --- Construction and lifetime ---

RylQuicClient::RylQuicClient(uint64_t connection_id, int32_t fd, RylQuicClientEndPoint* endpoint,
                             const QuicClock* clock)
    : endpoint_(endpoint), clock_(clock), fd_(fd), connection_id_(connection_id) {
  // The transport's initial key when its creator set one; empty keys
  // otherwise, and then only stored keys let the client connect.
  const RylQuicSocketSystem* system = engine()->container();
  const std::string initial = system ? system->initial_key() : std::string();
  key_manager_ = std::make_unique<RylQuicKeyExchangeManager>(clock_, initial, initial, initial);
}

// Teardown goes from what can call into this client to what it owns: alarms first, then the
// session, then the message handler registration, which names this object and must end before the
// transfer object is freed.
RylQuicClient::~RylQuicClient() {
  // The alarms' delegates name this client.
  CancelByPassAlarms();
  // The node must forget the session's streams before they go.
  if (session_) resetSession();
  if (protocol_transfer_) protocol_transfer_->UnregisterMessageHandler(this);
  protocol_transfer_.reset();
  key_manager_.reset();
  SaveConnectionKey(std::string());
}

QuicEngine* RylQuicClient::engine() const { return endpoint_->engine(); }
int32_t RylQuicClient::layer() const { return engine()->layer(); }

QuicConnection* RylQuicClient::connection() const {
  return session_ ? session_->connection() : nullptr;
}

// Looked up by fd_ on each call, so the loop that counts as the right one follows any change of
// fd_.
base::MessageLoop* RylQuicClient::RuntimeLoop() const {
  return engine()->low_port()->get_runtime_loop(fd_);
}

// Null without a session, so callers that can run after a reset must test it. The cast relies on
// the session having been built as IS_CLIENT.
RylCryptoClientStream* RylQuicClient::crypto_stream() const {
  return session_ ? static_cast<RylCryptoClientStream*>(session_->GetCryptoStream()) : nullptr;
}

// The answer depends on host_id_, so it has meaning once a connection request has set that field.
bool RylQuicClient::KeepsHops() const { return KeepsPacketNumberHops(layer(), host_id_); }

// Guards the unsynchronised state of this class: on a loop mismatch it logs both thread names,
// then aborts.
void RylQuicClient::CheckOnLoop(const char* where) const {
  base::MessageLoop* current = base::MessageLoop::current();
  base::MessageLoop* expected = RuntimeLoop();
  if (current != expected) {
    LOG(ERROR) << "RylQuicClient check running thread error ,connectionId =" << connection_id_
               << " fd=" << fd_ << " current=" << (current ? current->thread_name() : "(none)")
               << " expected=" << (expected ? expected->thread_name() : "(none)") << " in "
               << where;
    CHECK(false) << "RylQuicClient runs off its descriptor's loop";
  }
}

void RylQuicClient::RefreshEndpointCopy() {
  endpoint_->UpdateClientCopy(connection_id_, this, fd_, self_address_);
}

// The descriptor must be stored before the connection is created, because the loop check there
// looks up the loop through fd_.
void RylQuicClient::SendEventCreateQuicConnection(const IPEndPoint& self, const IPEndPoint& peer,
                                                  int32_t fd, bool /*signal*/) {
  self_address_ = self;
  peer_address_ = peer;
  fd_ = fd;
  CreateNewQuicConnection();
}

// Builds helper, connection, writer and session in that order, since each needs the one before it,
// then attaches the observer. It sends no hello; that waits for a connection request. Calling it
// again replaces the whole set while the hop numbers and keys kept in this client stay.
void RylQuicClient::CreateNewQuicConnection() {
  CheckOnLoop("CreateNewQuicConnection");
  traffic_on_ = false;
  QuicEngine* quic_engine = engine();
  RylQuicPacketWriterFactory factory(quic_engine, self_address_, peer_address_);
  QuicConfig config;
  uint32_t window = kDefaultFlowControlWindow;
  if (layer() == 2 && ::IsLargeFlowControlWindowEnabled()) {
    window = kLargeFlowControlWindow;
    LOG(INFO) << "initial_flowcontrol_window = 128 k";
  }
  config.SetInitialStreamFlowControlWindowToSend(window);
  config.SetInitialSessionFlowControlWindowToSend(window);

  // The old connection, its writer and its helper go together.
  if (session_) resetSession();
  helper_ = std::make_unique<RylQuicConnectionHelper>(quic_engine, clock_);
  auto* connection = new QuicConnection(connection_id_, peer_address_, helper_.get(), factory,
                                        false, IS_CLIENT, false, QuicSupportedVersions());
  // The connection is created without ownership of its writer (the false after the factory), so
  // this client holds it and must keep it alive as long as the connection.
  writer_.reset(static_cast<RylQuicPacketWriter*>(connection->writer()));
  const RylQuicSocketSystem* system = quic_engine->container();
  const int32_t mode = system ? system->WorkMode() : UE_MODE;
  connection->set_work_mode(mode);
  connection->set_layer(layer());
  // Needed before SetConnectionTimeout below, which reads these bits. They are set again when a
  // request brings the host id.
  connection->set_owner_host_bits(SlaveIndex(mode, host_id_));
  session_ = std::make_unique<RylQuicSession>(connection, config);
  session_->Initialize();
  session_->OnConfigNegotiated();
  session_->EnableAutoTuneReceiveWindows();
  // This is the time-out for the handshake phase; onEvtConnected replaces it. It has no effect
  // before session_ is set, because connection() is null until then.
  SetConnectionTimeout(oxa::param::system_quic_chelo_timeout().value());
  observer_ = std::make_unique<RylQuicClientObserver>(this);
  session_->AddObserver(observer_.get());
  writer_->set_socket_fd(fd_);
  writer_->set_next_send_hop(hops_.next_send_hop);
  writer_->set_host_id(host_id_);
  // The new writer records its own completion at its first send.
  quic_engine->proxy()->ResetUdpEvent(fd_);
}

// Takes the session apart while its parts can still be reached: the node and the listeners let go
// of the streams first, then the observer is removed, then the session goes. Writer and helper
// follow the session because the connection inside it uses both. It may be called without a
// session, as CloseAndReport does not test for one.
void RylQuicClient::resetSession() {
  LOG(INFO) << "RylQuicClient::resetSession begin";
  if (tolmSocketBase* base = engine()->node_base()) {
    if (tolmSocketNode* node = base->getTolmSocketbyQuicConnectionID(connection_id_))
      node->resetWithAddress(self_address_, peer_address_);
  }
  // The map holds plain pointers to streams of the session, so they must be used and dropped
  // before session_.reset().
  for (auto& [id, stream] : data_streams_) {
    stream->SetDataAvailableListener(nullptr);
    stream->SetCanWriteListener(nullptr);
  }
  data_streams_.clear();
  if (session_ && observer_) session_->RemoveObserver(observer_.get());
  session_.reset();
  writer_.reset();
  observer_.reset();
  helper_.reset();
  LOG(INFO) << "RylQuicClient::resetSession end";
}

// --- Connection request and handshake ---

void RylQuicClient::SendEventConnectionRequest(const ClientConnectRequest& request) {
  // Kept as a member because the handler reads its input from request_, not from an argument.
  request_ = request;
  HandleEventConnectionRequest();
}

// Prepares everything connect() relies on, in order: the host id, which decides whether hops are
// kept and which slave index applies, then the hops, then the keys. The session must have been
// created before; without one the request is logged and dropped, and nothing is reported to the
// endpoint from here.
void RylQuicClient::HandleEventConnectionRequest() {
  CheckOnLoop("HandleEventConnectionRequest");
  if (layer() == 1) mtu_ = request_.mtu;
  CHECK(request_.options && request_.options->IsSetting(RYL_TAG_HOST_ID))
      << "RylQuicClient connection request without a host id";
  // A private copy, so the magic, authentication and feature values added later do not alter the
  // caller's option set.
  chlo_options_ = std::make_unique<RylConnectionOption>(*request_.options);
  host_id_ = chlo_options_->GetValue32(RYL_TAG_HOST_ID);
  if (!session_) {
    LOG(ERROR) << "RylQuicClient::HandleEventConnectionRequest without a session, connection_id="
               << connection_id_;
    return;
  }
  writer_->set_host_id(host_id_);
  writer_->SetMtu(layer() == 1 ? mtu_ : 0);
  // A request marked active goes on with the hop numbers already in memory. Others load the stored
  // ones, so that numbering resumes at a hop both ends can recognise.
  if (!chlo_options_->IsSetting(RYL_CONNECTION_ACTIVE_REQ) && KeepsHops())
    ReadHopFromDb(connection_id_);
  // Stored keys must be read before the transport key is asked for, or the manager would answer
  // from what it held earlier.
  ReadKeyFromDb(connection_id_);
  std::string key;
  key_manager_->GetTransportKey(&key);
  SaveConnectionKey(key);
  // Destroying a string does not clear its bytes, so this local copy of the key is wiped
  // explicitly.
  OPENSSL_cleanse(key.data(), key.size());
  const RylQuicSocketSystem* system = engine()->container();
  connection()->set_owner_host_bits(SlaveIndex(system ? system->WorkMode() : UE_MODE, host_id_));
  connect();
}

// Starts the handshake: restarts the packet numbers, fills the options, installs the key and sends
// the hello. Each early return comes before CryptoConnect, so a refused attempt sends no hello;
// the refusal is logged and not reported to the endpoint.
void RylQuicClient::connect() {
  // Port 0 means that the socket has no bound local port yet.
  if (self_address_.port() == 0) {
    LOG(ERROR) << "error: self addr is error ,no port is available";
    return;
  }
  RylConnectionOption* options = chlo_options_.get();
  QuicConnection* conn = connection();
  if (layer() == 2 && (host_id_ & kRestorableHostBit) != 0) {
    LOG(ERROR) << "RylQuicClient::connect no reconnection for restorable host, host_id="
               << host_id_;
    return;
  }
  // Sending has to restart at the hop before the hello is built, since the hello takes its packet
  // number from this sequence.
  if (!conn->ResetSendPacketNumber(hops_.next_send_hop)) {
    LOG(ERROR) << "RylQuicClient::connect could not restart the send numbers at "
               << hops_.next_send_hop << ", connection_id=" << connection_id_;
    return;
  }
  conn->ResetRecvPacketNumber(hops_.next_recv_hop);
  // From here until the reply is accepted, processSocketDataIn drops packets whose number is not a
  // hop after next_recv_hop. Late packets of the previous connection are kept out this way.
  quic_session_state_ = SESSION_WAIT_HOP;
  if (layer() == 2) {
    if (oxa::param::system_enable_l2_large_window().value() != 0) {
      options->SetValue32(RYL_TAG_L2_LARGE_WINDOW, 1);
      LOG(INFO) << "RylQuicClient::connect" << ", set RYL_TAG_L2_LARGE_WINDOW=" << 1;
    }
    StopLayerOneByPassMode(true);
  }
  // A failure here is logged and the hello still goes out, without the device authentication.
  if (!key_manager_->AddDeviceCommonAuthInfo(options))
    LOG(ERROR) << "RylQuicClient::connect no device authentication in the CHLO, connection_id="
               << connection_id_;
  GenerateNextCHLOMagic(options);
  if (oxa::param::system_add_quic_reserve_bits_in_packet().value() != 0)
    options->SetValue32(RYL_TAG_RESERVE_BITS, hops_.expected_reserve_bits);
  if (oxa::param::system_enable_bypass().value() != 0 && layer() == 2)
    options->SetValue32(RYL_TAG_BYPASS_ALLOWED, 1);
  // Never a CHLO under the null cipher unless the switch asks for it.
  if (!::IsNullEncryptDisabled()) {
    // The length is tested first, so a missing or short key ends the attempt before any cipher is
    // touched.
    if (transport_key_.size() < RylQuicSession::kKeySize) {
      LOG(ERROR) << "no connection key for connection_id=" << connection_id_;
      return;
    }
    if (!ResetKeys()) {
      LOG(ERROR) << "RylQuicClient::connect could not install the connection key, no CHLO for "
                    "connection_id="
                 << connection_id_;
      return;
    }
  }
  // The own bits have to be added before the report calls copy the capabilities into the options,
  // and both reports must precede CryptoConnect, which takes the finished set.
  own_capbility_.AddFeatureBits(kOwnFeatureBits);
  own_capbility_.ReportVersionToPeer(options);
  own_capbility_.ReportFeatureToPeer(options);
  crypto_stream()->CryptoConnect(*options);
}

// Draws a new random value for each connect. The server echoes it, and onEvtConnected compares the
// echo with chlo_magic_, so a reply to an earlier hello does not complete this one.
void RylQuicClient::GenerateNextCHLOMagic(RylConnectionOption* options) {
  chlo_magic_ = QuicRandom::GetInstance()->RandUint64();
  LOG(INFO) << " GenerateNextCHLOMagic is " << chlo_magic_;
  options->SetValue64(RYL_TAG_CHLO_MAGIC, chlo_magic_);
}

// Handles the handshake result in stages. A reply whose magic does not match is dropped and the
// client waits on. A matching one may set reserve bits and the large window, opens the reserved
// streams on success, and is then reported. If the server's proof fails, the report is held back
// and a key exchange event is raised instead; OnKeyExchangeCommitted delivers the report later.
void RylQuicClient::onEvtConnected(bool result, int cause) {
  // Dropped before the time-out is set, because SetConnectionTimeout picks a much shorter idle
  // time while bypass_alarm_armed() holds.
  if (layer() == 2 && bypass_alarm_) {
    bypass_alarm_->Cancel();
    bypass_alarm_.reset();
  }
  SetConnectionTimeout(oxa::param::system_quic_connection_timeout_ue().value());
  LOG(INFO) << " RylQuicClient::onEvtConnected result=" << result << " cause=" << cause;
  RylConnectionOption* options = crypto_stream() ? crypto_stream()->GetConnectionOption() : nullptr;
  CHECK(options) << "RylQuicClient handshake result without a received option set";

  peer_capbility_.UpdateVersionCapbilityInfor(options);
  SavePeerSoftwareVersion(layer() == 1, peer_capbility_.GetGroupString(1));

  // Both parts are needed: a reply without the tag counts as a mismatch, whatever the value of
  // chlo_magic_.
  const bool magic_ok = options->IsSetting(RYL_TAG_CHLO_MAGIC) &&
                        options->GetValue64(RYL_TAG_CHLO_MAGIC) == chlo_magic_;
  if (!magic_ok) {
    LOG(ERROR) << " warning: quic_session_state:" << quic_session_state_
               << " next_send_hop from database:" << hops_.next_send_hop
               << " magic in client is " << chlo_magic_ << " magic in shlo :"
               << (options->IsSetting(RYL_TAG_CHLO_MAGIC) ? options->GetValue64(RYL_TAG_CHLO_MAGIC)
                                                          : 0);
    // Nothing is reported in this case; the session stays and the reply to the current hello can
    // still arrive.
    quic_session_state_ = SESSION_WAIT_HOP;
    return;
  }
  LOG(INFO) << " recv SHLO, magic:" << chlo_magic_;
  // Only a server hello carries the server's proof.
  const bool proof_ok = !result || key_manager_->VerifyServerCommonAuthInfo(options);

  if (oxa::param::system_add_quic_reserve_bits_in_packet().value() != 0) {
    if (options->IsSetting(RYL_TAG_RESERVE_BITS)) {
      const uint8_t bits =
          static_cast<uint8_t>(options->GetValue32(RYL_TAG_RESERVE_BITS) & kReserveBitsMask);
      // The mask keeps the top two bits of the low byte, so an option value of 0x1C5 gives the
      // writer 0xC0.
      writer_->set_reserve_bits(bits);
      LOG(INFO) << " reserve bits in SHLO:0x" << std::hex << int{bits} << std::dec;
    } else {
      LOG(INFO) << " no reserve bits in SHLO.";
    }
  }
  // The large window needs agreement: the local switch must be on and the server must have sent
  // the tag back.
  if (layer() == 2 && oxa::param::system_enable_l2_large_window().value() != 0 &&
      options->IsSetting(RYL_TAG_L2_LARGE_WINDOW)) {
    session_->EnableLargeConnectionWindow();
    LOG(INFO) << "RylQuicClient::onEvtConnected" << ", get RYL_TAG_L2_LARGE_WINDOW="
              << options->GetValue32(RYL_TAG_L2_LARGE_WINDOW);
  }
  if (result) {
    // The streams must be on the node before the endpoint hears of the connection, so that users
    // can find them at once.
    reserveDataStream();
    quic_session_state_ = SESSION_GOOD;
  } else if (options->IsSetting(RYL_TAG_ERR_TYPE)) {
    // On a failed handshake the peer's own error type says more than the local cause and replaces
    // it.
    cause = static_cast<int>(options->GetValue32(RYL_TAG_ERR_TYPE));
  }
  if (!proof_ok) {
    // The gateway did not prove that it holds our key: the connection is
    // not reported up until a key renewal on it has committed new keys.
    LOG(ERROR) << " RylQuicClient::onEvtConnected server authentication failed, report withheld"
               << " connection_id=" << connection_id_;
    report_withheld_ = true;
    // Copied now because the received option set may be gone or replaced when the report is
    // finally made.
    withheld_resume_ = options->IsSetting(RYL_CONNECTION_RESUME_REQ)
                           ? static_cast<int32_t>(options->GetValue32(RYL_CONNECTION_RESUME_REQ))
                           : 0;
    OnKeyExchangeEvent(kKeyEventAuthFailed);
    return;
  }
  ReportConnected(result, cause, options);
  // By-pass starts after the report and on the server's consent, shown by the tag in its reply.
  if (result && layer() == 2 && options->IsSetting(RYL_TAG_BYPASS_ALLOWED))
    StartLayerOneByPassMode();
}

// Tells the endpoint the result together with the resume value. Zero stands for a connection that
// is not resumed; if both tags are present, the resume tag wins.
void RylQuicClient::ReportConnected(bool result, int32_t cause, RylConnectionOption* options) {
  uint32_t resume = 0;
  if (options->IsSetting(RYL_CONNECTION_RESUME_REQ)) {
    resume = options->GetValue32(RYL_CONNECTION_RESUME_REQ);
  } else if (!options->IsSetting(RYL_CONNECTION_ACTIVE_REQ)) {
    LOG(ERROR) << " RylQuicClient::onEvtConnected neither an active nor a resume request echoed";
  }
  endpoint_->onEvtConnected(connection_id_, host_id_, fd_, resume, result, cause);
}

// Delivers a report that a failed server proof held back. Without one it returns at once, so
// ordinary key renewals do not report the connection again.
void RylQuicClient::OnKeyExchangeCommitted() {
  if (!report_withheld_) return;
  report_withheld_ = false;
  LOG(INFO) << " RylQuicClient::OnKeyExchangeCommitted, connection_id=" << connection_id_;
  // Success with cause 0 is right here: the proof is checked for successful handshakes alone, so a
  // withheld report was one of success.
  endpoint_->onEvtConnected(connection_id_, host_id_, fd_, static_cast<uint32_t>(withheld_resume_),
                            true, 0);
}

// Opens the fixed streams on the node and sets up the message transfer over it. It can run after
// each handshake: ids that the node or the session already has are skipped, and the transfer
// object is created once and then kept. The node must exist, or the process aborts.
void RylQuicClient::reserveDataStream() {
  tolmSocketBase* base = engine()->node_base();
  tolmSocketNode* node = base ? base->getTolmSocketbyQuicConnectionID(connection_id_) : nullptr;
  CHECK(node) << "RylQuicClient::reserveDataStream without a node for connection_id="
              << connection_id_;
  const RylQuicSocketSystem* system = engine()->container();
  for (QuicStreamId id : kReservedStreams) {
    if (node->GetStream(id) != nullptr || session_->dynamic_streams().contains(id)) continue;
    RylQuicDataStream* stream = session_->CreateStreamWithId(id);
    if (stream == nullptr) continue;
    LOG(INFO) << "RylQuicClient::reserveDataStream reserved stream ID " << id << " "
              << self_address_.ToString() << " connection_id=" << connection_id_
              << " slave=" << connection()->owner_host_bits() << " on "
              << (system ? system->GetModeName() : "ERROR SYSTEM");
    data_streams_[id] = stream;
  }
  if (!protocol_transfer_) {
    protocol_transfer_ = std::make_unique<ProtocolMessageTransfer>(node);
    protocol_transfer_->RegisterMessageHandler(this);
  }
}

// --- Time-outs and closing ---

void RylQuicClient::SetConnectionTimeout(int32_t idle_seconds) {
  // Sets two limits. The overall one follows the remaining life of the key, so that its expiry
  // starts a key rotation; the idle one depends on the layer and the by-pass state. Call it again
  // whenever traffic_on_ or the by-pass alarm changes, because both are read just once per call.
  QuicConnection* conn = connection();
  if (conn == nullptr) return;
  const int64_t slave = conn->owner_host_bits();
  int64_t remain = key_manager_->GetRemainValidTime();
  if (remain > 0) {
    // Each slave index adds a minute, so the links of one multi-link host do not expire together:
    // 3600 s left on slave 2 becomes 3720 s.
    remain += 60 * slave;
  } else {
    // With no lifetime left the key gets a short one, stored back in the manager: 10 s for slave
    // 0, 20 s for slave 2.
    remain = 5 * slave + 10;
    key_manager_->SetRemainValidTime(remain);
  }
  QuicTime::Delta idle = QuicTime::Delta::FromSeconds(idle_seconds);
  if (layer() == 2) {
    // At layer two, idle time-outs are off unless the switch enables them. With by-pass traffic
    // on, idle_seconds applies as given. Otherwise it is 2 s while the alarm is armed, or ten
    // times the value plus two: 30 becomes 302 s.
    if (!::IsUeL2TimeoutEnabled()) idle = QuicTime::Delta::Infinite();
    else if (!traffic_on_)
      idle = QuicTime::Delta::FromSeconds(bypass_alarm_armed() ? kByPassWaitIdleSeconds
                                                               : 10 * int64_t{idle_seconds} + 2);
  }
  const QuicTime now = clock_->Now();
  const QuicTime::Delta since_creation = now.Subtract(conn->creation_time());
  LOG(INFO) << " RylQuicClient::SetConnectionTimeout overall=" << remain << "s idle="
            << (idle.IsInfinite() ? -1 : idle.ToSeconds()) << "s layer=" << layer();
  LOG(INFO) << " key remain time:" << key_manager_->GetRemainValidTime()
            << " now(us)=" << now.ToDebuggingValue();
  // The overall limit is measured from the connection's creation, so its age is added. With 3720 s
  // to go on a connection 100 s old, the limit is 3820 s.
  conn->SetNetworkTimeouts(QuicTime::Delta::FromSeconds(remain).Add(since_creation), idle);
  const RylQuicSocketSystem* system = engine()->container();
  const int32_t mode = system ? system->WorkMode() : UE_MODE;
  // In these modes the client decides what an idle time-out means, in OnConnectionTimeoutEvt,
  // rather than letting the connection close itself.
  if (mode == UE_MODE || mode == APP_MODE) conn->set_close_on_idle(false);
}

// An idle time-out either restarts by-pass or is passed up to the engine's observer; an overall
// time-out means that the key has reached its end and raises the expiry event. Other codes are
// ignored.
void RylQuicClient::OnConnectionTimeoutEvt(int error) {
  QuicEngineObserver* layer_engine = engine()->observer();
  if (error == kIdleTimeout) {
    if (layer() == 1) {
      LOG(INFO) << "RylQuicClient::OnConnectionTimeoutEvt in L1";
    } else {
      LOG(INFO) << "RylQuicClient::OnConnectionTimeoutEvt in L2 layer2_bypass_traffic_on="
                << traffic_on_;
    }
    // While by-pass carries the traffic, silence on this connection is expected, so it is not
    // reported. By-pass is restarted first because the new time-out depends on the state that
    // leaves behind.
    if (layer() == 2 && traffic_on_) {
      RestartLayerOneByPassMode();
      SetConnectionTimeout(oxa::param::system_quic_connection_timeout_ue().value());
      return;
    }
    if (layer_engine)
      layer_engine->OnConnectionTimeoutNotify(
          layer_engine->GetUeIdByConnectionID(layer(), connection_id_));
  } else if (error == kOverallTimeout) {
    LOG(INFO) << " Timeout for encrypt key, trigger key rotation.";
    OnKeyExchangeEvent(kKeyEventKeyExpiry);
  }
}

void RylQuicClient::OnSessionClosed(int error, bool from_peer) {
  const RylQuicSocketSystem* system = engine()->container();
  // In this mode a closed session is treated as an idle time-out: the endpoint gets no close event
  // and the state does not become SESSION_CLOSED.
  if (system && system->WorkMode() == APP_MODE) {
    OnConnectionTimeoutEvt(kIdleTimeout);
    return;
  }
  OnClosed(error, from_peer);
}

// Reports a real close to the endpoint, preferring the error type the peer sent in its options.
// Key expiry is not such a close: if the peer signalled it a key exchange event is raised, if it
// is local nothing more happens, and in both cases the state is left as it was.
void RylQuicClient::OnClosed(int error, bool from_peer) {
  RylCryptoClientStream* stream = crypto_stream();
  if (stream && stream->GetConnectionOption() &&
      stream->GetConnectionOption()->IsSetting(RYL_TAG_ERR_TYPE)) {
    error = static_cast<int>(stream->GetConnectionOption()->GetValue32(RYL_TAG_ERR_TYPE));
  }
  if (error == kQuicKeyExpiry) {
    if (from_peer) OnKeyExchangeEvent(kKeyEventKeyExpiry);
    return;
  }
  quic_session_state_ = SESSION_CLOSED;
  endpoint_->onEvtClosed(connection_id_, error, fd_, host_id_);
}

// By-pass stops at once, but the session is destroyed in a later turn of the loop, so the caller
// may still be inside one of its callbacks. The weak pointer turns the task into nothing if the
// client goes first.
void RylQuicClient::SendDeleteRequest(int32_t reason) {
  if (layer() == 2) StopLayerOneByPassMode(false);
  RuntimeLoop()->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RylQuicClient::HandleDeleteRequest"),
                          base::BindOnce(&RylQuicClient::CloseAndReport, GetWeakPtr(), reason));
}

// Alarms are cancelled before the session they act on disappears, and the endpoint is told last,
// when nothing of the session is left.
void RylQuicClient::CloseAndReport(int32_t reason) {
  CancelByPassAlarms();
  resetSession();
  endpoint_->onEvtClosed(connection_id_, reason, fd_, host_id_);
}

// Tells the peer and keeps the local session; CloseAndReport is what tears it down.
void RylQuicClient::SendConnectionClose() {
  LOG(INFO) << "connection closed is sending ,connection id=" << connection_id_;
  if (QuicConnection* conn = connection()) conn->SendConnectionClose(QUIC_NO_ERROR);
}

// --- Observer operations ---

void RylQuicClient::OnDataStreamCreated(RylQuicDataStream* stream) {
  if (tolmSocketBase* base = engine()->node_base())
    base->bindTolmSocketDataStream(connection_id_, stream);
}

void RylQuicClient::OnStreamClosedOrReset(int stream_id, const char* what) {
  LOG(INFO) << what << stream_id << " connection_id=" << connection_id_;
  // The entry must go now, because resetSession calls into each stream the map still holds.
  data_streams_.erase(static_cast<uint32_t>(stream_id));
  tolmSocketBase* base = engine()->node_base();
  tolmSocketNode* node = base ? base->getTolmSocketbyQuicConnectionID(connection_id_) : nullptr;
  if (node) node->OnStreamClosed(static_cast<QuicStreamId>(stream_id));
}

void RylQuicClient::OnAlternativeDecrypterSuccess() {
  LOG(INFO) << "RylQuicClient::OnAlternativeDecrypterSuccess connection_id=" << connection_id_;
  OnKeyExchangeEvent(kKeyEventAlternativeKeySucceed);
}

// Marks the packet just in a good session. Waiting, hop-received and closed states are kept, since
// overwriting them would lose what they say. processSocketDataIn then returns to SESSION_GOOD
// without recording a receive hop for that packet.
void RylQuicClient::OnUnableProcessPacket() {
  if (quic_session_state_ == SESSION_GOOD) quic_session_state_ = PACKET_UNPROCESSED;
}

void RylQuicClient::OnCongestionWindowChange(QuicByteCount bytes) {
  tolmSocketBase* base = engine()->node_base();
  tolmSocketNode* node = base ? base->getTolmSocketbyQuicConnectionID(connection_id_) : nullptr;
  if (node) node->OnCongestionWindowChange(bytes);
}

// For events without a message body; those that come with a peer message go through
// ProcessTransferMessage, which passes the bytes along.
void RylQuicClient::OnKeyExchangeEvent(int code) {
  key_manager_->HandleClientEvent(code, this, nullptr, 0);
}

oxa::DatabaseServiceIf* RylQuicClient::GetDatabase() const { return engine()->db(); }

// --- Transfer messages ---

void RylQuicClient::HandleTransferMessage(uint8_t type, const char* payload, uint32_t length) {
  const RylQuicSocketSystem* system = engine()->container();
  LOG(INFO) << "RylQuicClient::HandleTransferMessage "
            << (system ? system->GetModeName() : "ERROR SYSTEM")
            << " connection_id:" << connection_id_ << " msg_type=" << int{type}
            << " msg_len=" << length;
  CheckOnLoop("HandleTransferMessage");
  // The payload lives only during this call.
  std::string body(payload, length);
  // Handled in a later turn so that a key exchange step does not change the session underneath the
  // stream that is delivering this message.
  RuntimeLoop()->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("RylQuicClient::ProcessTransferMessage"),
      base::BindOnce(&RylQuicClient::ProcessTransferMessage, GetWeakPtr(), type,
                     std::move(body)));
}

void RylQuicClient::ProcessTransferMessage(uint8_t type, const std::string& body) {
  // The session may have been reset between the posting of the message and this call.
  if (!session_) {
    LOG(ERROR) << "RylQuicClient::ProcessTransferMessage connection_id:" << connection_id_
               << " session is null!";
    return;
  }
  LOG(INFO) << "RylQuicClient::ProcessTransferMessage connection_id:" << connection_id_
            << " msg_type=" << int{type} << " msg_len=" << body.size();
  // Zero means that the type is no key exchange message; such types go on to the by-pass check.
  if (const int event = ClientKeyExchangeEventOf(type); event != 0) {
    key_manager_->HandleClientEvent(event, this, body.data(), body.size());
    return;
  }
  if (type == kNatCheckRsp || type == kNatHoleTestRsp) {
    // The length is checked against the type first, so the handler does not read past a short
    // body.
    if (CheckByPassMessageLength(type, body.size())) HandleByPassMessage(type, body);
    return;
  }
  // The client takes no other type.
}

// Filtered types return before the loop check and leave no log line. The others need the transfer
// object, which exists after the first successful handshake.
void RylQuicClient::SendTransferMessage(uint8_t type, const char* body, int32_t length) {
  if (msg_filter_.Drops(type)) return;
  LOG(INFO) << "RylQuicClient::SendTransferMessage connection_id:" << connection_id_
            << " msg_type=" << int{type} << " msg_len=" << length;
  CheckOnLoop("SendTransferMessage");
  // A negative length has to stop here: the cast below would turn -1 into 4294967295.
  if (!protocol_transfer_ || length < 0) {
    LOG(ERROR) << "RylQuicClient::SendTransferMessage connection_id:" << connection_id_
               << " msg_type=" << int{type} << " msg_len=" << length << " failed";
    return;
  }
  protocol_transfer_->SendMessageW(type, body, static_cast<uint32_t>(length));
}

// --- Incoming packets and hops ---

bool RylQuicClient::processSocketDataIn(int32_t fd, IPEndPoint /*self*/, IPEndPoint peer,
                                        char* data, int32_t length) {
  // A packet for another descriptor means that the routing to clients is broken, so the process
  // stops rather than feed it to this connection.
  CHECK(fd == fd_) << "RylQuicClient::OnSocketDataIn for fd " << fd << ", ours is " << fd_;
  if (session_ && length > 0) {
    uint8_t* flags = reinterpret_cast<uint8_t*>(data);
    if (*flags & kPublicResetFlag) {
      LOG(INFO) << "RylQuicClient::processSocketDataIn recv public reset, discard it!";
      // The result tells the caller whether the client is still open. Dropped packets do not
      // change it.
      return quic_session_state_ != SESSION_CLOSED;
    }
    // Copied for the log before the filter gets the byte through a writable pointer.
    const uint8_t incoming = *flags & kReserveBitsMask;
    if (FilterReserveBits(oxa::param::system_add_quic_reserve_bits_in_packet().value() != 0,
                          hops_.expected_reserve_bits, flags) == ReserveBitsVerdict::kDrop) {
      LOG(INFO) << " drop packet with mismatch reserve bits." << " expected:0x" << std::hex
                << int{hops_.expected_reserve_bits} << " incoming:0x" << int{incoming} << std::dec;
      return true;
    }
    // While waiting for a hop, a packet whose number cannot be read or is not a valid hop is
    // dropped before decryption. That leaves the waiting state as it was, and the expected reply
    // can still come.
    if (quic_session_state_ == SESSION_WAIT_HOP) {
      QuicPacketNumber number = 0;
      if (!PeekPacketNumber(data, static_cast<size_t>(length), &number) ||
          !IsPacketNumberHop(number, hops_.next_recv_hop)) {
        LOG(INFO) << " drop recv_packet_number:" << number << " last_recv_packet_number="
                  << connection()->largest_received_packet_number();
        return true;
      }
      LOG(INFO) << " recv_packet_number:" << number << " next_recv_hop_=" << hops_.next_recv_hop;
    }
    // The observer callbacks can run inside this call and change the state or drop the session,
    // which is why both are read again below.
    connection()->ProcessUdpPacket(self_address_, peer,
                                   QuicEncryptedPacket(data, static_cast<size_t>(length)));
    if (session_) {
      switch (quic_session_state_) {
        case SESSION_GOOD: ProcessingForUpdateRecvHop(length); break;
        case PACKET_HOP_RECVED:
          // Set before the packet is processed again, so that a state set by a callback during
          // that second pass is not overwritten afterwards.
          quic_session_state_ = SESSION_GOOD;
          ProcessingForPacketHop(peer, data, length);
          break;
        case PACKET_UNPROCESSED: quic_session_state_ = SESSION_GOOD; break;
        default: break;
      }
    }
  }
  return quic_session_state_ != SESSION_CLOSED;
}

// Just notes the hop. The packet is still being processed at this point, so the restart of the
// receive numbers waits until processSocketDataIn has control again.
void RylQuicClient::OnPacketHopReceived(QuicPacketNumber new_number,
                                        QuicPacketNumber last_number) {
  LOG(INFO) << " RylQuicClient::OnPacketHopReceived recv_packet_number: " << new_number
            << " last_recv_packet_number:" << last_number;
  quic_session_state_ = PACKET_HOP_RECVED;
  hop_packet_number_ = new_number;
}

// Moves the receive sequence to the hop and feeds the same packet in once more, now that its
// number fits. The data must therefore still be intact after the first pass.
void RylQuicClient::ProcessingForPacketHop(const IPEndPoint& peer, const char* data,
                                           int32_t length) {
  if (!KeepsHops()) return;
  QuicConnection* conn = connection();
  LOG(INFO) << "RylQuicClient::ProcessingForPacketHop, quic_session_state_= PACKET_HOP_RECVED"
            << " hop_packet_number=" << hop_packet_number_
            << " largest_received=" << conn->largest_received_packet_number();
  // Rounds down to a multiple of the step. If the step were 1000, packet 5001 would give 5000 and
  // be the first number after its hop; 5003 would give the same base and just add a log line.
  const QuicPacketNumber base = (hop_packet_number_ / kHopStep) * kHopStep;
  if (hop_packet_number_ != base + 1)
    LOG(INFO) << " Packet number of SHLO is not a initial hop number!";
  conn->ResetRecvPacketNumber(base);
  conn->ProcessUdpPacket(self_address_, peer,
                         QuicEncryptedPacket(data, static_cast<size_t>(length)));
  // The second pass can end the session too, so it is tested before the new largest number is
  // recorded.
  if (session_) ProcessingForUpdateRecvHop(length);
}

// Hands the largest received number to UpdateRecvHop, which works on hops_ and the database
// together. Without a database neither is touched.
void RylQuicClient::ProcessingForUpdateRecvHop(int32_t length) {
  if (!KeepsHops() || !session_) return;
  const QuicPacketNumber largest = connection()->largest_received_packet_number();
  VLOG(1) << "RylQuicClient::ProcessingForUpdateRecvHop largest=" << largest
          << " length=" << length;
  if (!engine()->has_db()) return;
  if (UpdateRecvHop(engine()->db(), connection_id_, largest, &hops_) ==
      RecvHopUpdate::kSaveFailed)
    OnSaveDBError();
}

// Without a database hops_ keeps its present values, and connect() starts from those.
void RylQuicClient::ReadHopFromDb(uint64_t connection_id) {
  if (!engine()->has_db()) {
    LOG(ERROR) << " GetNextHopInfo failed. no database, connection_id=" << connection_id;
    return;
  }
  // The qualifier is needed: inside the class the plain name finds this member, not the free
  // function.
  if (net::ReadHopFromDb(engine()->db(), connection_id, layer(), &hops_).save_failed)
    OnSaveDBError();
}

// Passes a failed hop save up by host id. The connection itself goes on; nothing here closes it.
void RylQuicClient::OnSaveDBError() {
  LOG(ERROR) << "RylQuicClient::OnSaveDBError in L" << layer() << " connection_id="
             << connection_id_;
  if (QuicEngineObserver* layer_engine = engine()->observer())
    layer_engine->OnSaveDBError(static_cast<int32_t>(host_id_));
}

}  // namespace net
