/*
 * Turns the connection's frame and write events into calls on streams. An event enters through the
 * shim, is resolved to a static, existing or newly created stream by GetStream, and for frames and
 * write opportunities ends in PostProcessAfterData. Closing moves a stream out of the dynamic map
 * into a list of closed ones and, if the peer has not finished sending, records the offset reached
 * so that a later final offset can settle the connection-level window. Writing runs the other way:
 * a blocked stream queues itself through MarkConnectionLevelWriteBlocked and OnCanWrite wakes it.
 * Initialize has to follow construction before events can arrive.
 */
#include "quic/session/quic_session.h"

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "base/logging.h"
#include "quic/session/quic_connection.h"
#include "quic/session/quic_crypto_stream.h"
#include "quic/session/reliable_quic_stream.h"

namespace net {

namespace {

// The two sides start one apart and GetNextOutgoingStreamId steps by two, so a server hands out
// 256, 258, 260 and a client 257, 259, 261 without the ranges meeting.
constexpr QuicStreamId kFirstServerStreamId = 256;
constexpr QuicStreamId kFirstClientStreamId = 257;

// Initial stream receive windows a client can ask for with AFCW.
constexpr uint32_t kIFW5Bytes = 32768;
constexpr uint32_t kIFW6Bytes = 65536;
constexpr uint32_t kIFW7Bytes = 131072;

}  // namespace

// The connection's visitor: every slot goes to the session, and the frame
// and write slots are followed by PostProcessAfterData.
class QuicSession::VisitorShim : public QuicConnectionVisitorInterface {
 public:
  // The pointer is borrowed. The session owns the shim, so it outlives it.
  explicit VisitorShim(QuicSession* session) : session_(session) {}

  // The session's methods are virtual, so a subclass override runs first. The follow-up check runs
  // even when the handler returned early or closed the connection.
  void OnStreamFrame(const QuicStreamFrame& frame) override {
    session_->OnStreamFrame(frame);
    session_->PostProcessAfterData();
  }
  void OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) override {
    session_->OnWindowUpdateFrame(frame);
    session_->PostProcessAfterData();
  }
  void OnBlockedFrame(const QuicBlockedFrame& frame) override {
    session_->OnBlockedFrame(frame);
    session_->PostProcessAfterData();
  }
  void OnRstStream(const QuicRstStreamFrame& frame) override {
    session_->OnRstStream(frame);
    session_->PostProcessAfterData();
  }
  void OnGoAway(const QuicGoAwayFrame& frame) override {
    session_->OnGoAway(frame);
    session_->PostProcessAfterData();
  }
  // No follow-up check here: the connection is already down, and the unfinished-streams limit is
  // enforced only while it is connected.
  void OnConnectionClosed(QuicErrorCode error, bool from_peer) override {
    session_->OnConnectionClosed(error, from_peer);
  }
  void OnWriteBlocked() override { session_->OnWriteBlocked(); }
  void OnSuccessfulVersionNegotiation(const QuicVersion& version) override {
    session_->OnSuccessfulVersionNegotiation(version);
  }
  // Writing can also close streams whose final offset is still outstanding, so the limit on those
  // is checked after a write as well as after a frame.
  void OnCanWrite() override {
    session_->OnCanWrite();
    session_->PostProcessAfterData();
  }
  void OnCongestionWindowChange(QuicByteCount congestion_window) override {
    session_->OnCongestionWindowChange(congestion_window);
  }
  void OnCongestionWindowChange(QuicTime now) override { session_->OnCongestionWindowChange(now); }
  void OnConnectionMigration() override { session_->OnConnectionMigration(); }
  bool WillingAndAbleToWrite() const override { return session_->WillingAndAbleToWrite(); }
  bool HasPendingHandshake() const override { return session_->HasPendingHandshake(); }
  bool HasOpenDynamicStreams() const override { return session_->HasOpenDynamicStreams(); }
  void OnConnectionTimeout(QuicErrorCode error) override { session_->OnConnectionTimeout(error); }
  bool OnPublicReset(const QuicPublicResetPacket& packet) override {
    return session_->OnPublicReset(packet);
  }
  void OnPacketHopReceived(QuicPacketNumber new_packet_number,
                           QuicPacketNumber last_packet_number) override {
    session_->OnPacketHopReceived(new_packet_number, last_packet_number);
  }
  void OnAlternativeDecrypterSuccess() override { session_->OnAlternativeDecrypterSuccess(); }
  void OnUnableProcessPacket(QuicErrorCode error, const QuicEncryptedPacket& packet) override {
    session_->OnUnableProcessPacket(error, packet);
  }
  void OnSaveDBError(int32_t code) override { session_->OnSaveDBError(code); }

 private:
  QuicSession* session_;
};

// Members are initialised in the order the class declares them: config_ comes before
// max_open_streams_ and flow_controller_, which read it. Moving config_ below either would make
// them read an unconstructed object.
QuicSession::QuicSession(QuicConnection* connection, const QuicConfig& config)
    : connection_(connection),
      visitor_shim_(new VisitorShim(this)),
      config_(config),
      max_open_streams_(config_.MaxStreamsPerConnection()),
      next_stream_id_(connection->perspective() == IS_SERVER ? kFirstServerStreamId
                                                             : kFirstClientStreamId),
      largest_peer_created_stream_id_(connection->perspective() == IS_SERVER ? 1 : 0),
      flow_controller_(connection, kConnectionLevelId, connection->perspective(),
                       config_.GetInitialSessionFlowControlWindowToSend(),
                       config_.GetInitialSessionFlowControlWindowToSend(), false) {
  // The word starts as kDead by its member initialiser and turns alive once all members exist.
  liveness_ = kAlive;
  CaptureStackTrace();
  LOG(INFO) << "QuicSession::QuicSession connection_id= " << connection_->connection_id() << " "
            << static_cast<const void*>(this);
}

// The body runs before any member is destroyed, so the streams are deleted while the connection
// and the flow controller still exist. Static streams are not deleted here and stay with whoever
// created them.
QuicSession::~QuicSession() {
  // Marked first, so that a CrashIfInvalid reached from a stream's destructor already fails, with
  // the trace of this destruction.
  liveness_ = kDead;
  CaptureStackTrace();
  LOG(INFO) << "QuicSession::~QuicSession connection_id= " << connection_->connection_id() << " "
            << static_cast<const void*>(this);
  // A stream is in one of the two containers, because CloseStreamInner adds it to this list and
  // erases it from the map together. That is what keeps the two loops from deleting it twice.
  for (ReliableQuicStream* stream : closed_streams_) delete stream;
  closed_streams_.clear();
  for (auto& entry : dynamic_stream_map_) delete entry.second;
  dynamic_stream_map_.clear();
  if (locally_closed_streams_highest_offset_.size() > max_open_streams_) {
    LOG(WARNING) << "Surprisingly high number of locally closed streams still waiting for final "
                    "byte offset: "
                 << locally_closed_streams_highest_offset_.size();
  }
}

const char* QuicSession::Endpoint() const {
  return connection_->perspective() == IS_SERVER ? "Server: " : " Client: ";
}

Perspective QuicSession::perspective() const { return connection_->perspective(); }

// There is one buffer, so the trace taken in the destructor replaces the one from the constructor.
// backtrace returns at most kMaxStackFrames, which bounds the later copy.
void QuicSession::CaptureStackTrace() { stack_trace_size_ = backtrace(stack_trace_, kMaxStackFrames); }

// Does nothing while the word is kAlive. Any other value, not just kDead, prints the last captured
// trace and then fails the CHECK.
void QuicSession::CrashIfInvalid() const {
  if (liveness_ == kAlive) return;
  // Copies on the stack, so that a crash report shows them.
  volatile uint32_t liveness = liveness_;
  void* trace[kMaxStackFrames];
  const int trace_size = stack_trace_size_;
  std::copy(stack_trace_, stack_trace_ + trace_size, trace);
  LOG(INFO) << "QuicSession::CrashIfInvalid error ,this=" << static_cast<const void*>(this);
  // Writes straight to the descriptor without calling malloc, unlike backtrace_symbols, so it does
  // not depend on the state of the heap.
  backtrace_symbols_fd(trace, trace_size, STDERR_FILENO);
  const uint32_t ALIVE = kAlive;
  CHECK(ALIVE == liveness);
}

// Separate from the constructor because GetCryptoStream is pure virtual and can be called only
// once the subclass has been built.
void QuicSession::Initialize() {
  connection_->set_visitor(visitor_shim_.get());
  connection_->SetFromConfig(config_);
  // From here on GetStream finds the crypto stream in the static map, and a reset of its id closes
  // the connection.
  static_stream_map_[kCryptoStreamId] = GetCryptoStream();
}

void QuicSession::OnStreamFrame(const QuicStreamFrame& frame) {
  if (frame.stream_id == kConnectionLevelId) {
    connection_->SendConnectionCloseWithDetails(QUIC_INVALID_STREAM_ID,
                                                "Stream id 0 carries no data");
    return;
  }
  // A wrapped end would pass every window check below and be buffered far
  // past the window.
  if (frame.data.size() > std::numeric_limits<QuicStreamOffset>::max() - frame.offset) {
    connection_->SendConnectionCloseWithDetails(QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA,
                                                "Stream frame ends beyond the largest offset");
    return;
  }
  // May create the stream if the id is new. Null covers a closed id, a refused one, the stream
  // limit and a connection that is no longer connected.
  ReliableQuicStream* stream = GetStream(frame.stream_id);
  if (stream == nullptr) {
    // The stream is closed (or refused): only its final offset matters.
    if (frame.fin) {
      // The sum cannot wrap after the check above. The data itself is dropped, but its length
      // still counts toward the connection window.
      UpdateFlowControlOnFinalReceivedByteOffset(frame.stream_id,
                                                 frame.offset + frame.data.size());
    }
    return;
  }
  stream->OnStreamFrame(frame);
}

// Id 0 addresses the connection's own send window and must be handled before the lookup, since it
// names no stream. Updates for closed streams are ignored.
void QuicSession::OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) {
  if (frame.stream_id == kConnectionLevelId) {
    VLOG(1) << Endpoint() << "Received connection level flow control window update with "
            << "byte offset: " << frame.byte_offset;
    flow_controller_.UpdateSendWindowOffset(frame.byte_offset);
    return;
  }
  ReliableQuicStream* stream = GetStream(frame.stream_id);
  if (stream != nullptr) stream->OnWindowUpdateFrame(frame);
}

// Logged only; no window or stream state changes.
void QuicSession::OnBlockedFrame(const QuicBlockedFrame& frame) {
  VLOG(1) << Endpoint() << "Received BLOCKED frame with stream id: " << frame.stream_id;
}

void QuicSession::OnRstStream(const QuicRstStreamFrame& frame) {
  VLOG(1) << Endpoint() << frame.stream_id << ", OnRstStream";
  if (frame.stream_id == kConnectionLevelId) {
    connection_->SendConnectionCloseWithDetails(QUIC_INVALID_STREAM_ID,
                                                "Stream id 0 carries no data");
    return;
  }
  // Tested before the dynamic lookup, which would merely log an error and return null for a static
  // id, leaving the connection open.
  if (static_stream_map_.count(frame.stream_id) != 0) {
    CrashIfInvalid();
    connection_->SendConnectionCloseWithDetails(QUIC_INVALID_STREAM_ID,
                                                "Attempt to reset a static stream");
    return;
  }
  // A reset can be the first frame seen for an id. The stream is then created and reset at once,
  // which leaves its id recorded like that of other streams once it closes.
  ReliableQuicStream* stream = GetOrCreateDynamicStream(frame.stream_id);
  if (stream == nullptr) {
    // The reset carries the final offset of a stream already closed here, just as a FIN does in
    // OnStreamFrame.
    UpdateFlowControlOnFinalReceivedByteOffset(frame.stream_id, frame.byte_offset);
    return;
  }
  stream->OnStreamReset(frame);
}

// A GOAWAY ends nothing here, whatever its last good stream id.
void QuicSession::OnGoAway(const QuicGoAwayFrame& /*frame*/) {}

// Runs after the connection has gone down, as the CHECK demands. The first error recorded is kept,
// so one set earlier through set_error survives.
void QuicSession::OnConnectionClosed(QuicErrorCode error, bool from_peer) {
  CHECK(!connection_->connected());
  if (error_ == QUIC_NO_ERROR) error_ = error;
  // Starts again from begin() each round because a stream's callback may erase its own or other
  // entries and invalidate the iterator. The id is copied beforehand for the same reason.
  while (!dynamic_stream_map_.empty()) {
    auto it = dynamic_stream_map_.begin();
    const QuicStreamId id = it->first;
    it->second->OnConnectionClosed(error, from_peer);
    // A stream that did not close itself is closed here; otherwise the map would not shrink and
    // the loop would not end.
    if (dynamic_stream_map_.count(id) != 0) {
      LOG(ERROR) << "Stream failed to close under OnConnectionClosed";
      CloseStream(id);
    }
  }
}

// The crypto stream is asked about first because the connection window does not hold it back. Data
// streams count only while that window has room.
bool QuicSession::WillingAndAbleToWrite() const {
  if (write_blocked_list_.crypto_stream_blocked()) return true;
  if (flow_controller_.IsBlocked()) return false;
  return write_blocked_list_.HasWriteBlockedStreams();
}

void QuicSession::OnCanWrite() {
  const bool crypto_blocked = write_blocked_list_.crypto_stream_blocked();
  // With the connection window exhausted only the crypto stream, which does
  // not count toward it, may write.
  size_t num_writes = flow_controller_.IsBlocked()
                          ? (crypto_blocked ? 1 : 0)
                          : write_blocked_list_.NumBlockedStreams() + (crypto_blocked ? 1 : 0);
  if (num_writes == 0) return;

  // While the bundler is in scope, frames from several streams can share packets instead of each
  // write sending its own.
  QuicConnection::ScopedPacketBundler bundler(connection_.get(), QuicConnection::NO_ACK);
  // Bounded by the count taken above: a stream that blocks again waits for
  // the next write opportunity.
  for (size_t i = 0; i < num_writes; ++i) {
    if (!write_blocked_list_.crypto_stream_blocked() &&
        !write_blocked_list_.HasWriteBlockedStreams()) {
      LOG(ERROR) << "WriteBlockedStream is missing";
      connection_->CloseConnection(QUIC_INTERNAL_ERROR, false);
      return;
    }
    // Checked before an id is taken off the list, so the streams not yet served keep their place
    // for the next call.
    if (!connection_->CanWriteStreamData()) return;
    QuicStreamId id;
    if (write_blocked_list_.crypto_stream_blocked()) {
      write_blocked_list_.set_crypto_stream_blocked(false);
      id = kCryptoStreamId;
    } else {
      id = write_blocked_list_.PopFront(write_blocked_list_.GetHighestPriorityWriteBlockedList());
    }
    // Cleared before the stream writes: if it blocks again it calls
    // MarkConnectionLevelWriteBlocked, whose CHECK would fail on a flag still set.
    if (id == kCryptoStreamId) has_pending_handshake_ = false;
    ReliableQuicStream* stream = GetStream(id);
    // Closing a stream does not take its id off the write list, so a popped id may belong to a
    // closed stream and give null. A stream held by its own window is popped without writing.
    if (stream != nullptr && !stream->flow_controller()->IsBlocked()) stream->OnCanWrite();
  }
}

// Passes the data on and keeps no copy. The return value says how much was taken; queueing for the
// remainder is a separate call to MarkConnectionLevelWriteBlocked.
QuicConsumedData QuicSession::WritevData(QuicStreamId id, const QuicIOVector& iov,
                                         QuicStreamOffset offset, bool fin,
                                         FecProtection fec_protection,
                                         QuicAckNotifier::DelegateInterface* ack_notifier_delegate,
                                         uint8_t data_flag) {
  return connection_->SendStreamData(id, iov, offset, fin, fec_protection, ack_notifier_delegate,
                                     data_flag);
}

void QuicSession::SendRstStream(QuicStreamId id, QuicRstStreamErrorCode error,
                                QuicStreamOffset bytes_written) {
  VLOG(1) << Endpoint() << "QuicSession::SendRstStream, id=" << id;
  if (static_stream_map_.count(id) != 0) {
    LOG(ERROR) << "Cannot send RST for a static stream with ID " << id;
    return;
  }
  CrashIfInvalid();
  // The frame needs a live connection, but the stream is closed either way, so its local state
  // does not linger after a disconnect.
  if (connection_->connected()) connection_->SendRstStream(id, error, bytes_written);
  CloseStreamInner(id, true);
}

void QuicSession::CloseStream(QuicStreamId id) { CloseStreamInner(id, false); }

// Closing an id that is not in the dynamic map is a no-op, which makes repeated and nested closes
// harmless. The stream object is only parked in closed_streams_, since the call often comes from
// one of its own methods.
void QuicSession::CloseStreamInner(QuicStreamId id, bool locally_reset) {
  VLOG(1) << Endpoint() << "Closing stream " << id;
  auto it = dynamic_stream_map_.find(id);
  if (it == dynamic_stream_map_.end()) {
    VLOG(1) << Endpoint() << "Stream is already closed: " << id;
    return;
  }
  ReliableQuicStream* stream = it->second;
  if (locally_reset) stream->set_rst_sent(true);
  closed_streams_.push_back(stream);
  closed_stream_ids_.insert(id);
  // Without a FIN or reset the stream's total length is unknown. If it had received up to offset
  // 1000, that value waits here for the peer's final offset.
  if (!stream->fin_received() && !stream->rst_received()) {
    locally_closed_streams_highest_offset_[id] =
        stream->flow_controller()->highest_received_byte_offset();
    VLOG(2) << "net::QuicSession::CloseStreamInner" << ", add offset, stream_id=" << id
            << ", locally_closed_streams_highest_offset_.size="
            << locally_closed_streams_highest_offset_.size();
  }
  dynamic_stream_map_.erase(it);
  draining_streams_.erase(id);
  incoming_open_streams_.erase(id);
  // Called after all the bookkeeping, so a stream that calls back into CloseStream finds itself
  // gone and does not recurse.
  stream->OnClose();
  connection_->SetNumOpenStreams(dynamic_stream_map_.size());
}

// Settles the connection window for a stream closed before its end was known. Ids without a record
// are ignored, and since the record is erased on success, a repeated final offset is not counted
// twice.
void QuicSession::UpdateFlowControlOnFinalReceivedByteOffset(QuicStreamId id,
                                                             QuicStreamOffset final_offset) {
  auto it = locally_closed_streams_highest_offset_.find(id);
  if (it == locally_closed_streams_highest_offset_.end()) return;
  VLOG(1) << Endpoint() << "Received final byte offset " << final_offset << " for stream " << id;
  // Below the recorded offset the difference would wrap into a near-2^64
  // increment and consumption.
  if (final_offset < it->second) {
    connection_->SendConnectionCloseWithDetails(QUIC_STREAM_DATA_AFTER_TERMINATION,
                                                "Final offset below received data");
    return;
  }
  // With 1000 recorded and a final offset of 1500, the 500 bytes in between are added to what was
  // received and checked against the window.
  const QuicByteCount difference = final_offset - it->second;
  if (flow_controller_.IncreaseHighestReceivedOffsetBy(difference) &&
      flow_controller_.FlowControlViolation()) {
    connection_->SendConnectionClose(QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA);
    return;
  }
  // No stream is left to read these bytes, so they count as consumed at once; otherwise the
  // connection window would shrink for good by that amount.
  flow_controller_.AddBytesConsumed(difference);
  locally_closed_streams_highest_offset_.erase(it);
  VLOG(2) << "net::QuicSession::UpdateFlowControlOnFinalReceivedByteOffset"
          << ", remove offset, stream_id=" << id
          << ", locally_closed_streams_highest_offset_.size="
          << locally_closed_streams_highest_offset_.size();
}

bool QuicSession::IsEncryptionEstablished() { return GetCryptoStream()->encryption_established(); }

bool QuicSession::IsCryptoHandshakeConfirmed() { return GetCryptoStream()->handshake_confirmed(); }

// Applies the negotiated values in place of those from Initialize. Our own receive windows are
// adjusted first, then the peer's limits on what we send are taken over.
void QuicSession::OnConfigNegotiated() {
  connection_->SetFromConfig(config_);
  uint32_t max_streams = config_.MaxStreamsPerConnection();
  if (perspective() == IS_SERVER) {
    // The peer may briefly go beyond the limit while its closes are in
    // flight.
    max_streams = std::max(max_streams + 10,
                           static_cast<uint32_t>(static_cast<float>(max_streams) * 1.1f));
    if (config_.HasReceivedConnectionOptions()) {
      const QuicTagVector options = config_.ReceivedConnectionOptions();
      auto has = [&options](QuicTag tag) {
        return std::find(options.begin(), options.end(), tag) != options.end();
      };
      // The window options have no effect without this one. If several are present they are
      // applied in rising order, so the largest stays.
      if (has(kAFCW)) {
        if (has(kIFW5)) AdjustInitialFlowControlWindows(kIFW5Bytes);
        if (has(kIFW6)) AdjustInitialFlowControlWindows(kIFW6Bytes);
        if (has(kIFW7)) AdjustInitialFlowControlWindows(kIFW7Bytes);
        EnableAutoTuneReceiveWindows();
      }
    }
  }
  set_max_open_streams(max_streams);
  if (config_.HasReceivedInitialStreamFlowControlWindowBytes()) {
    OnNewStreamFlowControlWindow(config_.ReceivedInitialStreamFlowControlWindowBytes());
  }
  if (config_.HasReceivedInitialSessionFlowControlWindowBytes()) {
    OnNewSessionFlowControlWindow(config_.ReceivedInitialSessionFlowControlWindowBytes());
  }
}

// Streams already open are kept even above a lower limit. The value caps both open incoming
// streams and closed ones still awaiting a final offset.
void QuicSession::set_max_open_streams(size_t max_open_streams) {
  VLOG(1) << Endpoint() << "Setting max_open_streams_ to " << max_open_streams;
  max_open_streams_ = max_open_streams;
}

// Sets a new stream window and scales the session window to keep their ratio. A stream window of
// 65536 with a session window of 98304 gives 1.5, so 32768 leads to 49152. Both results are stored
// in config_, so a second call starts from the same ratio.
void QuicSession::AdjustInitialFlowControlWindows(size_t stream_window) {
  const uint32_t stream_to_send = config_.GetInitialStreamFlowControlWindowToSend();
  // A zero stream window would divide by zero; the session window then equals the stream window.
  const float ratio = stream_to_send == 0
                          ? 1.0f
                          : static_cast<float>(config_.GetInitialSessionFlowControlWindowToSend()) /
                                static_cast<float>(stream_to_send);
  LOG(INFO) << Endpoint() << "Set stream receive window to " << stream_window;
  config_.SetInitialStreamFlowControlWindowToSend(static_cast<uint32_t>(stream_window));
  const size_t session_window =
      static_cast<size_t>(static_cast<float>(stream_window) * ratio);
  LOG(INFO) << Endpoint() << "Set session receive window to " << session_window;
  config_.SetInitialSessionFlowControlWindowToSend(static_cast<uint32_t>(session_window));
  flow_controller_.UpdateReceiveWindowSize(session_window);
  for (auto& entry : static_stream_map_) {
    entry.second->flow_controller()->UpdateReceiveWindowSize(stream_window);
  }
  for (auto& entry : dynamic_stream_map_) {
    entry.second->flow_controller()->UpdateReceiveWindowSize(stream_window);
  }
}

// Peers' windows are checked against the configuration's own floor: the
// configured window to send may lie above a valid peer's window.
bool QuicSession::PeerWindowIsValid(QuicStreamOffset window, const char* kind) {
  if (window >= kMinimumFlowControlSendWindow) return true;
  LOG(ERROR) << "Peer sent us an invalid " << kind << " flow control send window: " << window
             << ", below default: " << kMinimumFlowControlSendWindow;
  if (connection_->connected()) connection_->SendConnectionClose(QUIC_FLOW_CONTROL_INVALID_WINDOW);
  return false;
}

// The initial window serves directly as the send offset, since stream offsets count from zero.
// Only streams that exist now are updated.
void QuicSession::OnNewStreamFlowControlWindow(QuicStreamOffset new_window) {
  if (!PeerWindowIsValid(new_window, "stream")) return;
  for (auto& entry : static_stream_map_) entry.second->UpdateSendWindowOffset(new_window);
  for (auto& entry : dynamic_stream_map_) entry.second->UpdateSendWindowOffset(new_window);
}

void QuicSession::OnNewSessionFlowControlWindow(QuicStreamOffset new_window) {
  if (!PeerWindowIsValid(new_window, "session")) return;
  flow_controller_.UpdateSendWindowOffset(new_window);
}

// Covers the connection's controller and the streams present at the time of the call; streams
// added later are not touched here.
void QuicSession::EnableAutoTuneReceiveWindows() {
  VLOG(1) << Endpoint() << "Enable auto tune receive windows";
  flow_controller_.set_auto_tune_receive_window(true);
  for (auto& entry : static_stream_map_) {
    entry.second->flow_controller()->set_auto_tune_receive_window(true);
  }
  for (auto& entry : dynamic_stream_map_) {
    entry.second->flow_controller()->set_auto_tune_receive_window(true);
  }
}

void QuicSession::OnCryptoHandshakeEvent(CryptoHandshakeEvent event) {
  switch (event) {
    case ENCRYPTION_FIRST_ESTABLISHED:
      break;
    case ENCRYPTION_REESTABLISHED:
      // The peer may be unable to decrypt packets sent under the earlier initial keys, so they are
      // sent again under the new ones.
      connection_->RetransmitUnackedPackets(ALL_INITIAL_RETRANSMISSION);
      break;
    case HANDSHAKE_CONFIRMED:
      LOG_IF(ERROR, !config_.negotiated()) << "Handshake confirmed without parameter negotiation.";
      // Once the handshake is confirmed, packets sent unencrypted no longer need to be
      // retransmitted.
      connection_->NeuterUnencryptedPackets();
      break;
    default:
      LOG(ERROR) << Endpoint() << "Got unknown handshake event: " << static_cast<int>(event);
  }
}

// Draining streams are still in the dynamic map: StreamDraining requires it and CloseStreamInner
// erases both entries. This keeps the unsigned subtraction from wrapping. Three dynamic streams,
// two peer ids and one draining stream give 4.
size_t QuicSession::GetNumOpenStreams() const {
  return dynamic_stream_map_.size() + available_peer_stream_ids_.size() - draining_streams_.size();
}

// An id already present aborts, because overwriting the entry would lose the only owning pointer
// to the first stream. Streams activated directly do not count toward the incoming limit.
void QuicSession::ActivateStream(ReliableQuicStream* stream) {
  VLOG(1) << Endpoint() << "num_streams: " << dynamic_stream_map_.size() << ". activating "
          << stream->id();
  CHECK(!dynamic_stream_map_.contains(stream->id()));
  CHECK(!static_stream_map_.contains(stream->id()));
  dynamic_stream_map_[stream->id()] = stream;
  connection_->SetNumOpenStreams(dynamic_stream_map_.size());
}

// If 256 was taken by the peer and 258 is free, a server returns 258 and the counter moves on to
// 260.
QuicStreamId QuicSession::GetNextOutgoingStreamId() {
  // The counter only moves forward, so each id is skipped at most once.
  while (dynamic_stream_map_.count(next_stream_id_) != 0 ||
         closed_stream_ids_.count(next_stream_id_) != 0) {
    VLOG(1) << Endpoint() << "Skipping stream id " << next_stream_id_ << ", the peer used it";
    next_stream_id_ += 2;
  }
  const QuicStreamId id = next_stream_id_;
  next_stream_id_ += 2;
  return id;
}

ReliableQuicStream* QuicSession::GetStream(QuicStreamId id) {
  auto it = static_stream_map_.find(id);
  if (it != static_stream_map_.end()) return it->second;
  return GetOrCreateDynamicStream(id);
}

// The order of the tests matters. A late frame for a closed stream has to be dropped before the
// limit is examined, or it could close a connection that is merely full.
ReliableQuicStream* QuicSession::GetOrCreateDynamicStream(QuicStreamId id) {
  if (static_stream_map_.count(id) != 0) {
    LOG(ERROR) << "Attempt to call GetDynamicStream for a static stream";
    return nullptr;
  }
  auto it = dynamic_stream_map_.find(id);
  if (it != dynamic_stream_map_.end()) return it->second;
  if (IsClosedStream(id)) return nullptr;
  // Frames a closed connection still hands over (the rest of the packet that
  // closed it) open nothing.
  if (!connection_->connected()) return nullptr;
  // Each stream may buffer a whole window: the peer gets no more streams
  // than the configuration promised it.
  if (incoming_open_streams_.size() >= max_open_streams_) {
    LOG(ERROR) << Endpoint() << "Too many open incoming streams: " << incoming_open_streams_.size()
               << ", limit " << max_open_streams_;
    connection_->SendConnectionCloseWithDetails(QUIC_TOO_MANY_OPEN_STREAMS,
                                                "Too many open incoming streams");
    return nullptr;
  }
  available_peer_stream_ids_.insert(id);
  ReliableQuicStream* stream = CreateIncomingDynamicStream(id);
  // A refused id is not marked as closed, so another frame for it asks the subclass again.
  if (stream == nullptr) return nullptr;
  ActivateStream(stream);
  incoming_open_streams_.insert(id);
  return stream;
}

// A live stream is not closed, whatever the sets say. An id is closed if it was recorded by
// CloseStreamInner, or lies at or below the starting mark (1 on a server, 0 on a client) without
// being a known peer id.
bool QuicSession::IsClosedStream(QuicStreamId id) const {
  if (static_stream_map_.count(id) != 0 || dynamic_stream_map_.count(id) != 0) return false;
  if (closed_stream_ids_.count(id) != 0) return true;
  return id <= largest_peer_created_stream_id_ && available_peer_stream_ids_.count(id) == 0;
}

void QuicSession::MarkConnectionLevelWriteBlocked(QuicStreamId id, QuicPriority priority) {
  if (id == kCryptoStreamId) {
    // The crypto stream may register once per write opportunity; OnCanWrite clears the flag before
    // waking it.
    CHECK(!has_pending_handshake_);
    has_pending_handshake_ = true;
    write_blocked_list_.set_crypto_stream_blocked(true);
    return;
  }
  write_blocked_list_.PushBack(id, priority);
}

// The id must still be in the dynamic map. It leaves the set again when the stream is closed.
void QuicSession::StreamDraining(QuicStreamId stream_id) {
  CHECK(dynamic_stream_map_.contains(stream_id));
  draining_streams_.insert(stream_id);
}

void QuicSession::PostProcessAfterData() {
  CrashIfInvalid();
  // Closed streams awaiting a final offset cost memory and window, so their number is capped. With
  // a limit of 100 the connection closes at 101, and the connected test keeps it from being closed
  // a second time.
  if (connection_->connected() &&
      locally_closed_streams_highest_offset_.size() > max_open_streams_) {
    VLOG(2) << "net::QuicSession::PostProcessAfterData"
            << ", QUIC_TOO_MANY_UNFINISHED_STREAMS, locally_closed_streams_highest_offset_.size="
            << locally_closed_streams_highest_offset_.size()
            << ", max_open_streams_=" << max_open_streams_;
    connection_->SendConnectionClose(QUIC_TOO_MANY_UNFINISHED_STREAMS);
  }
}

}  // namespace net
