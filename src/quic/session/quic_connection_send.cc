// The connection's send path: when it may write, writing and queueing
// serialized packets, retransmissions, acknowledgements, control frames for
// the session, version negotiation, closing and going away.
#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "quic/core/net_errors.h"
#include "quic/core/quic_clock.h"
#include "quic/core/quic_utils.h"
#include "quic/session/quic_connection.h"

namespace net {

namespace {

// Past this many packets outstanding in either direction the bookkeeping
// would grow without bound: the connection closes.
constexpr QuicPacketCount kMaxTrackedPackets = 5000;
// Retransmission alarm deadlines further out than this are logged.
constexpr int32_t kRetransmissionAlarmWarningMs = 5000;

// The tolerance, 1 ms, that goes with both the send alarm and the retransmission alarm whenever
// their deadlines are updated.
const QuicTime::Delta kAlarmGranularity = QuicTime::Delta::FromMicroseconds(1000);

// A packet without retransmittable frames gives false, so an ack-only packet is never taken for a
// close. One close frame among others is enough for true.
bool HasConnectionClose(const RetransmittableFrames* frames) {
  if (frames == nullptr) return false;
  return std::any_of(frames->frames().begin(), frames->frames().end(), [](const QuicFrame& f) {
    return f.type == CONNECTION_CLOSE_FRAME;
  });
}

}  // namespace

// Scopes nest. The first one on a connection starts batch mode and its destructor ends it; an
// inner one finds batch mode on and leaves it running, so frames added by nested calls can share
// packets. A null connection makes both constructor and destructor do nothing.
QuicConnection::ScopedPacketBundler::ScopedPacketBundler(QuicConnection* connection,
                                                         AckBundling send_ack)
    : connection_(connection),
      already_in_batch_mode_(connection != nullptr &&
                             connection->packet_generator_.InBatchMode()) {
  if (connection_ == nullptr) return;
  if (!already_in_batch_mode_) {
    VLOG(1) << connection_->log_prefix_ << "Entering Batch Mode.";
    connection_->packet_generator_.StartBatchOperations();
  }
  // An ack counts as pending when its alarm is set or when the stop-waiting count is at least 2; a
  // count of 1 alone does not bring an ack along.
  const bool ack_pending =
      connection_->ack_alarm_->IsSet() || connection_->stop_waiting_count_ > 1;
  // This runs after batch mode has started, so the ack is gathered with the frames the caller is
  // about to add. With NO_ACK neither condition holds and nothing is added.
  if (send_ack == SEND_ACK || (send_ack == SEND_ACK_IF_PENDING && ack_pending)) {
    VLOG(1) << connection_->log_prefix_ << "Bundling ack with outgoing packet.";
    connection_->SendAck();
  }
}

QuicConnection::ScopedPacketBundler::~ScopedPacketBundler() {
  // Only the scope that started batch mode may end it. An inner scope that finished it would flush
  // the outer scope's frames too early.
  if (connection_ == nullptr || already_in_batch_mode_) return;
  VLOG(1) << connection_->log_prefix_ << "Leaving Batch Mode.";
  connection_->packet_generator_.FinishBatchOperations();
}

// --- When the connection may write ---

bool QuicConnection::CanWrite(HasRetransmittableData retransmittable) {
  // The checks go from cheapest to most specific: closed, writer blocked, then the sent packet
  // manager's delay. The answer also has side effects, as it can notify the visitor and sets or
  // cancels the send alarm.
  if (!connected_) return false;
  if (writer_->IsWriteBlocked()) {
    visitor_->OnWriteBlocked();
    return false;
  }
  const QuicTime now = clock_->Now();
  const QuicTime::Delta delay = sent_packet_manager_.TimeUntilSend(now, retransmittable);
  // An infinite delay means no point in time will make sending possible, so a timer would be
  // useless. Some other event has to start the next attempt.
  if (delay.IsInfinite()) {
    send_alarm_->Cancel();
    return false;
  }
  if (delay.IsZero()) {
    send_alarm_->Cancel();
    return true;
  }
  // For a finite delay the alarm marks when sending may resume: with a delay of 3 ms the deadline
  // is now plus 3 ms and the caller is refused until then.
  send_alarm_->Update(now.Add(delay), kAlarmGranularity);
  VLOG(1) << log_prefix_ << "Delaying sending " << delay.ToMilliseconds() << "ms";
  return false;
}

// A handshake packet skips CanWrite altogether, including the send delay. If the writer is
// blocked, WritePacket refuses it and SendOrQueuePacket keeps it in the queue.
bool QuicConnection::ShouldGeneratePacket(HasRetransmittableData retransmittable,
                                          IsHandshake handshake) {
  // Handshake packets are serialized at once to keep their encryption level.
  if (handshake == IS_HANDSHAKE) return true;
  return CanWrite(retransmittable);
}

bool QuicConnection::CanWriteStreamData() {
  // While older output waits, new stream data would only be serialized to join the queue behind
  // it, so it is refused here even for a handshake.
  if (pending_version_negotiation_packet_ || !queued_packets_.empty()) return false;
  const IsHandshake handshake = visitor_->HasPendingHandshake() ? IS_HANDSHAKE : NOT_HANDSHAKE;
  return ShouldGeneratePacket(HAS_RETRANSMITTABLE_DATA, handshake);
}

// Covers three places where output can wait: the version negotiation flag, the queue of serialized
// packets, and frames the generator has not yet put in a packet.
bool QuicConnection::HasQueuedData() const {
  return pending_version_negotiation_packet_ || !queued_packets_.empty() ||
         packet_generator_.HasQueuedFrames();
}

void QuicConnection::OnCanWrite() {
  // Callers must make sure the writer is not blocked; WriteIfNotBlocked does that test for those
  // who cannot know.
  CHECK(!writer_->IsWriteBlocked());
  // Oldest work goes first: packets already numbered, then retransmissions, then new data from the
  // visitor. Queued packets must lead because WritePacket closes the connection when a lower
  // number follows a higher one.
  WriteQueuedPackets();
  WritePendingRetransmissions();
  if (!CanWrite(HAS_RETRANSMITTABLE_DATA)) return;
  {
    // The inner block ends the bundler before the checks below, so the visitor's frames are
    // flushed first and CanWrite then judges the state after those sends.
    ScopedPacketBundler bundler(this, NO_ACK);
    visitor_->OnCanWrite();
  }
  // More to write: let the other connections of this loop have a turn first.
  if (visitor_->WillingAndAbleToWrite() && !resume_writes_alarm_->IsSet() &&
      CanWrite(HAS_RETRANSMITTABLE_DATA)) {
    // The alarm is set for the current time, so writing resumes from the event loop rather than by
    // recursion. It is set only if CanWrite still agrees; otherwise the send alarm or an unblocked
    // writer brings the next turn.
    resume_writes_alarm_->Set(clock_->ApproximateNow());
  }
}

void QuicConnection::WriteIfNotBlocked() {
  if (!writer_->IsWriteBlocked()) OnCanWrite();
}

void QuicConnection::OnWriteError(int error_code) {
  VLOG(1) << log_prefix_ << "Write failed with error: " << error_code << " ("
          << NetErrorToShortString(error_code) << ")";
  // The close is local only. No CONNECTION_CLOSE is built, since it would have to go through the
  // writer that just failed.
  CloseConnection(QUIC_PACKET_WRITE_ERROR, /*from_peer=*/false);
}

// --- Writing and queueing ---

void QuicConnection::WriteQueuedPackets() {
  CHECK(!writer_->IsWriteBlocked());
  // Version negotiation goes ahead of the queue. It may block the writer, in which case the first
  // WritePacket below returns false and the loop stops, unless that packet is to be discarded.
  if (pending_version_negotiation_packet_) SendVersionNegotiationPacket();
  // Each packet is taken out while it is written: the write can reach the
  // visitor, and a close from there empties the queue.
  while (!queued_packets_.empty()) {
    QueuedPacket packet = std::move(queued_packets_.front());
    queued_packets_.pop_front();
    if (!WritePacket(&packet)) {
      // Back to the front, not the end, so packet numbers stay in ascending order for the next
      // attempt.
      queued_packets_.push_front(std::move(packet));
      break;
    }
  }
}

void QuicConnection::WritePendingRetransmissions() {
  // Permission is asked again for each packet, because every send can use up the congestion window
  // or block the writer. What is left stays pending in the manager.
  while (sent_packet_manager_.HasPendingRetransmissions()) {
    if (!CanWrite(HAS_RETRANSMITTABLE_DATA)) break;
    const QuicSentPacketManager::PendingRetransmission pending =
        sent_packet_manager_.NextPendingRetransmission();
    // Frames already gathered go out in a packet of their own before the retransmission is built.
    // That flush can write, fail and close the connection, hence the check that follows.
    packet_generator_.FlushAllQueuedFrames();
    if (!connected_) break;
    // This buffer lives for one pass of the loop only. If the packet has to be queued,
    // SendOrQueuePacket must copy the bytes out of it.
    char buffer[kMaxPacketSize];
    // The frames get a new packet number but keep the number length of the earlier transmission.
    const SerializedPacket serialized = packet_generator_.ReserializeAllFrames(
        pending.retransmittable_frames, pending.packet_number_length, buffer, kMaxPacketSize);
    if (serialized.packet == nullptr) {
      CloseConnection(QUIC_ENCRYPTION_FAILURE, /*from_peer=*/false);
      return;
    }
    VLOG(1) << log_prefix_ << "Retransmitting " << pending.packet_number << " as "
            << serialized.packet_number;
    // The old packet number travels along so that ShouldDiscardPacket can drop this copy if the
    // earlier one is acked while it waits. The encryption level is that of the frames, not the
    // connection's current one.
    SendOrQueuePacket(QueuedPacket(serialized,
                                   pending.retransmittable_frames.encryption_level(),
                                   pending.transmission_type, pending.packet_number));
  }
}

void QuicConnection::OnSerializedPacket(SerializedPacket* serialized_packet) {
  if (serialized_packet->packet == nullptr) {
    // What came with it is freed; no CONNECTION_CLOSE, so this cannot loop.
    QueuedPacket dropped(*serialized_packet, encryption_level_);
    CloseConnection(QUIC_ENCRYPTION_FAILURE, /*from_peer=*/false);
    return;
  }
  // The manager hears of the packet before it is sent or queued, so this step must stay ahead of
  // SendOrQueuePacket.
  sent_packet_manager_.OnPacketSerialized(serialized_packet);
  // The FEC packet the alarm was waiting to force out now exists, so the alarm has nothing left to
  // do.
  if (serialized_packet->is_fec_packet && fec_alarm_->IsSet()) fec_alarm_->Cancel();
  SendOrQueuePacket(QueuedPacket(*serialized_packet, encryption_level_));
}

// Takes ownership of the packet. It is written at once if nothing is queued and the writer accepts
// it; otherwise it moves to the end of the queue. The entropy hash is recorded in both cases, as
// the number is already used.
void QuicConnection::SendOrQueuePacket(QueuedPacket packet) {
  if (packet.serialized_packet.packet == nullptr) {
    LOG(ERROR) << log_prefix_
               << "packet.serialized_packet.packet == nullptr in to SendOrQueuePacket";
    return;
  }
  const QuicPacketNumber packet_number = packet.serialized_packet.packet_number;
  sent_entropy_manager_.RecordPacketEntropyHash(packet_number,
                                                packet.serialized_packet.entropy_hash);
  // Behind a queued packet a new one waits too, so packets keep their order.
  if (!queued_packets_.empty() || !WritePacket(&packet)) {
    QuicEncryptedPacket*& encrypted = packet.serialized_packet.packet;
    // A clone is needed only for borrowed bytes; a packet that owns its buffer can be moved into
    // the queue as it is.
    if (!encrypted->owns_buffer()) {
      // The bytes live in the generator's buffer, which is reused.
      std::unique_ptr<QuicEncryptedPacket> borrowed(encrypted);
      encrypted = borrowed->Clone();
    }
    queued_packets_.push_back(std::move(packet));
  }
  // The switch happens one packet early so that the first required packet is already built at the
  // new level. If that packet is 101, handling number 100 gives 100 + 1 >= 101 and the next one is
  // forward secure.
  if (encryption_level_ != ENCRYPTION_FORWARD_SECURE && has_forward_secure_encrypter_ &&
      packet_number + 1 >= first_forward_secure_packet_) {
    encryption_level_ = ENCRYPTION_FORWARD_SECURE;
    packet_generator_.set_encryption_level(ENCRYPTION_FORWARD_SECURE);
  }
}

// Decides whether a packet has become pointless since it was serialized, which matters most for
// those that waited in the queue. WritePacket reports a discarded packet as handled, so it is not
// queued again.
bool QuicConnection::ShouldDiscardPacket(const QueuedPacket& packet) {
  const QuicPacketNumber packet_number = packet.serialized_packet.packet_number;
  if (!connected_) {
    VLOG(1) << log_prefix_ << "Not sending packet as connection is disconnected.";
    return true;
  }
  if (encryption_level_ == ENCRYPTION_FORWARD_SECURE &&
      packet.encryption_level == ENCRYPTION_NONE) {
    VLOG(1) << log_prefix_ << "Dropping NULL encrypted packet: " << packet_number
            << " since the connection is forward secure.";
    return true;
  }
  // A retransmission is worth sending only while the earlier packet is still unacked and still has
  // frames to resend. A stream reset can take those frames away as well as an ack can.
  if (packet.transmission_type != NOT_RETRANSMISSION &&
      (!sent_packet_manager_.IsUnacked(packet.old_packet_number) ||
       !sent_packet_manager_.HasRetransmittableFrames(packet.old_packet_number))) {
    VLOG(1) << log_prefix_ << "Dropping unacked packet: " << packet_number
            << " A previous transmission was acked while write blocked.";
    return true;
  }
  return false;
}

// True means the packet needs no further attempt: it was sent, kept by the writer, discarded, or
// ended in a close. False leaves it with the caller, which puts it in the queue.
bool QuicConnection::WritePacket(QueuedPacket* packet) {
  SerializedPacket& serialized = packet->serialized_packet;
  const QuicPacketNumber packet_number = serialized.packet_number;
  // With 12 as the largest number sent, packet 11 closes the connection while 13 goes on.
  if (packet_number < sent_packet_manager_.largest_sent_packet()) {
    LOG(ERROR) << log_prefix_ << "Attempt to write packet:" << packet_number
               << " after:" << sent_packet_manager_.largest_sent_packet();
    SendConnectionCloseWithDetails(QUIC_INTERNAL_ERROR, "Packet written out of order.");
    return true;
  }
  if (ShouldDiscardPacket(*packet)) {
    ++stats_.packets_discarded;
    return true;
  }
  const bool is_connection_close = HasConnectionClose(serialized.retransmittable_frames);
  // Returning before any sending state changes lets the same packet be tried again later. A close
  // passes this point so that a copy is kept even when it cannot be written now.
  if (writer_->IsWriteBlocked() && !is_connection_close) return false;

  last_sent_packet_number_ = packet_number;
  if (is_connection_close) {
    // Kept so the close can be answered again; only one close leaves.
    CHECK(connection_close_packet_ == nullptr);
    // A clone is stored because the packet's own bytes may sit in a borrowed buffer and end with
    // this call.
    connection_close_packet_.reset(serialized.packet->Clone());
    if (writer_->IsWriteBlocked()) {
      visitor_->OnWriteBlocked();
      return true;
    }
  }

  const QuicEncryptedPacket& encrypted = *serialized.packet;
  // A retransmission counts as carrying data by its type alone; a new packet counts only if it has
  // retransmittable frames.
  const bool has_retransmittable_data = packet->transmission_type != NOT_RETRANSMISSION ||
                                        serialized.retransmittable_frames != nullptr;
  if (IsPacketHistoryEnabled()) {
    LOG(INFO) << log_prefix_ << "Sending packet " << packet_number << " : "
              << (serialized.is_fec_packet
                      ? "FEC "
                      : (has_retransmittable_data ? "data bearing " : " ack only "))
              << ", encryption level: "
              << QuicUtils::EncryptionLevelToString(packet->encryption_level)
              << ", encrypted length:" << encrypted.length();
  }
  VLOG(2) << log_prefix_ << "packet(" << packet_number << "): " << std::endl
          << QuicUtils::StringToHexASCIIDump(encrypted.AsStringPiece());

  // The time is taken before the write, so a slow write adds to the measured round trip instead of
  // making it look too short.
  const QuicTime send_time = clock_->Now();
  const WriteResult result = writer_->WritePacket(encrypted.data(), encrypted.length(),
                                                  self_address_, peer_address_,
                                                  serialized.sent_packet_info);
  if (result.status == WRITE_STATUS_BLOCKED) {
    visitor_->OnWriteBlocked();
    // A writer that did not take the packet gets it again later.
    if (!writer_->IsWriteBlockedDataBuffered()) return false;
  }
  // Retransmissions leave this time alone, so resending old data does not pass for new activity.
  if (packet->transmission_type == NOT_RETRANSMISSION) time_of_last_sent_new_packet_ = send_time;
  SetPingAlarm();
  MaybeSetFecAlarm(packet_number);
  MaybeSetMtuAlarm();
  if (!timeout_alarm_->IsSet()) SetTimeoutAlarm();
  VLOG(1) << log_prefix_ << "time we began writing last sent packet: "
          << send_time.ToDebuggingValue();

  // The current packet is already serialized, so a new number length can affect only later ones.
  packet_generator_.UpdatePacketNumberLength(
      sent_packet_manager_.least_packet_awaited_by_peer(),
      sent_packet_manager_.GetCongestionWindowInPackets(max_packet_length()));
  // The manager gets the old number and the transmission type, which let it tie a retransmission
  // to the packet it replaces.
  const bool reset_retransmission_alarm = sent_packet_manager_.OnPacketSent(
      &serialized, packet->old_packet_number, send_time, encrypted.length(),
      packet->transmission_type,
      has_retransmittable_data ? HAS_RETRANSMITTABLE_DATA : NO_RETRANSMITTABLE_DATA);
  // An alarm that is not running is armed even when the manager asks for no reset.
  if (reset_retransmission_alarm || !retransmission_alarm_->IsSet()) SetRetransmissionAlarm();

  // A blocked write the writer kept went out whole; an error sent nothing.
  const uint64_t bytes = result.status == WRITE_STATUS_OK      ? result.bytes_written
                         : result.status == WRITE_STATUS_BLOCKED ? encrypted.length()
                                                                 : 0;
  stats_.bytes_sent += bytes;
  ++stats_.packets_sent;
  if (packet->transmission_type != NOT_RETRANSMISSION) {
    stats_.bytes_retransmitted += bytes;
    ++stats_.packets_retransmitted;
  }

  if (result.status == WRITE_STATUS_ERROR) {
    // The error is reported after the alarms above are set, so that the close it causes cancels
    // them too.
    OnWriteError(result.error_code);
    LOG(ERROR) << log_prefix_ << "failed writing " << encrypted.length() << " bytes "
               << " from host " << self_address_.ToStringWithoutPort() << " to address "
               << peer_address_.ToString();
    return false;
  }
  return true;
}

// --- Retransmissions and acknowledgements ---

void QuicConnection::SetRetransmissionAlarm() {
  // A closed connection arms nothing, even from a hold released after the
  // close.
  if (retransmission_alarm_disabled_ || !connected_) return;
  // During a hold only the wish is recorded. Many packets sent under one
  // ScopedRetransmissionScheduler then need one alarm update at its end rather than one each.
  if (delay_setting_retransmission_alarm_) {
    pending_retransmission_alarm_ = true;
    return;
  }
  const QuicTime deadline = sent_packet_manager_.GetRetransmissionAlarmTime();
  if (deadline.IsInitialized()) {
    // Modular conversion: only this log line reads the value.
    const int32_t ms =
        static_cast<int32_t>(deadline.Subtract(clock_->Now()).ToMilliseconds());
    // Exactly 5000 ms is not logged, 5001 ms is. The alarm gets the deadline either way.
    if (ms > kRetransmissionAlarmWarningMs) {
      VLOG(1) << "net::QuicConnection::SetRetransmissionAlarm"
              << " warning: " << ms << " ms is overflow";
    }
  }
  retransmission_alarm_->Update(deadline, kAlarmGranularity);
}

void QuicConnection::OnRetransmissionTimeout() {
  // With nothing unacked there is nothing to retransmit, so a late alarm is ignored.
  if (!sent_packet_manager_.HasUnackedPackets()) return;
  sent_packet_manager_.OnRetransmissionTimeout();
  WriteIfNotBlocked();
  // A write error may have closed the connection.
  if (!connected_) return;
  // The write above gives queued and new data the first chance; only then is the oldest packet
  // offered for resending.
  if (sent_packet_manager_.RetransmitOldestPacket()) WriteIfNotBlocked();
  // Sends normally re-arm the alarm in WritePacket. This covers the case where nothing was sent
  // and nothing waits, which would otherwise leave no timer running.
  if (!HasQueuedData() && !retransmission_alarm_->IsSet()) SetRetransmissionAlarm();
}

void QuicConnection::RetransmitUnackedPackets(TransmissionType retransmission_type) {
  sent_packet_manager_.RetransmitUnackedPackets(retransmission_type);
  WriteIfNotBlocked();
}

void QuicConnection::NeuterUnencryptedPackets() {
  sent_packet_manager_.DropUnencryptedPackets();
  // The dropped packets may have been the ones that set the deadline, so it is worked out again.
  SetRetransmissionAlarm();
}

// Writes nothing itself: it clears the bookkeeping that would trigger another ack and asks the
// generator to include one, with a stop-waiting frame. Inside a bundler it shares a packet with
// other frames where it can.
void QuicConnection::SendAck() {
  ack_alarm_->Cancel();
  ack_queued_ = false;
  stop_waiting_count_ = 0;
  packets_since_last_ack_ = 0;
  packet_generator_.SetShouldSendAck(/*also_send_stop_waiting=*/true);
}

void QuicConnection::PopulateAckFrame(QuicAckFrame* ack) {
  received_packet_manager_.FillAckFrame(ack, clock_->ApproximateNow());
}

bool QuicConnection::PopulateStopWaitingFrame(QuicStopWaitingFrame* stop_waiting) {
  const QuicPacketNumber least_unacked = sent_packet_manager_.GetLeastUnacked();
  // The hash must cover everything before the least unacked packet. If that is packet 8, entropy
  // up to 7 is needed; when it cannot be computed, false is returned and the frame stays
  // untouched.
  if (!sent_entropy_manager_.CanUpdateCumulativeEntropy(least_unacked - 1)) return false;
  stop_waiting->least_unacked = least_unacked;
  stop_waiting->entropy_hash = sent_entropy_manager_.GetCumulativeEntropy(least_unacked - 1);
  return true;
}

// --- Sending for the session ---

QuicConsumedData QuicConnection::SendStreamData(QuicStreamId id, const QuicIOVector& iov,
                                                QuicStreamOffset offset, bool fin,
                                                FecProtection fec_protection,
                                                QuicAckNotifier::DelegateInterface* delegate,
                                                uint8_t data_flag) {
  // An empty write is valid only when it carries the fin, which ends the stream without more data.
  // Otherwise nothing is consumed and no frame is made.
  if (iov.total_length == 0 && !fin) {
    LOG(ERROR) << log_prefix_ << "Attempt to send empty stream frame";
    return QuicConsumedData(0, false);
  }
  // The hold ends after the bundler, so the alarm sees every packet sent.
  ScopedRetransmissionScheduler alarm_delayer(this);
  ScopedPacketBundler bundler(this, SEND_ACK_IF_PENDING);
  return packet_generator_.ConsumeData(id, iov, offset, fin, fec_protection, delegate,
                                       data_flag);
}

void QuicConnection::SendRstStream(QuicStreamId id, QuicRstStreamErrorCode error,
                                   QuicStreamOffset bytes_written) {
  ScopedPacketBundler bundler(this, SEND_ACK_IF_PENDING);
  packet_generator_.AddControlFrame(QuicFrame(new QuicRstStreamFrame(id, error, bytes_written)));
  // Data of a reset stream is no longer worth resending. This handles packets already sent; the
  // loop below handles those still queued.
  sent_packet_manager_.CancelRetransmissionsForStream(id);
  // Nothing in this loop reaches the writer or the visitor.
  for (auto it = queued_packets_.begin(); it != queued_packets_.end();) {
    RetransmittableFrames* frames = it->serialized_packet.retransmittable_frames;
    // Packets without retransmittable frames, such as pure acks, hold nothing of the stream and
    // must stay in the queue.
    if (frames == nullptr) {
      ++it;
      continue;
    }
    frames->RemoveFramesForStream(id);
    // A packet that also carries frames of other streams stays. Its encrypted bytes are not
    // rebuilt here; only its list of frames to resend gets shorter.
    if (!frames->frames().empty()) {
      ++it;
      continue;
    }
    VLOG(1) << log_prefix_ << "Dropping queued packet " << it->serialized_packet.packet_number
            << " of reset stream " << id;
    it = queued_packets_.erase(it);
  }
}

void QuicConnection::SendWindowUpdate(QuicStreamId id, QuicStreamOffset byte_offset) {
  // The bundler lets a pending ack travel with this small frame instead of needing a packet of its
  // own.
  ScopedPacketBundler bundler(this, SEND_ACK_IF_PENDING);
  packet_generator_.AddControlFrame(QuicFrame(new QuicWindowUpdateFrame(id, byte_offset)));
}

void QuicConnection::SendBlocked(QuicStreamId id) {
  ScopedPacketBundler bundler(this, SEND_ACK_IF_PENDING);
  packet_generator_.AddControlFrame(QuicFrame(new QuicBlockedFrame(id)));
}

void QuicConnection::SendGoAway(QuicErrorCode error, QuicStreamId last_good_stream_id,
                                const std::string& reason) {
  // Only the first call sends a frame. Later calls are ignored even if their error, stream id or
  // reason differ.
  if (goaway_sent_) return;
  goaway_sent_ = true;
  VLOG(1) << log_prefix_ << "Going away with error " << QuicUtils::ErrorToString(error) << " ("
          << error << ")";
  ScopedPacketBundler bundler(this, SEND_ACK_IF_PENDING);
  packet_generator_.AddControlFrame(
      QuicFrame(new QuicGoAwayFrame(error, last_good_stream_id, reason)));
}

// --- Version negotiation ---

void QuicConnection::SendVersionNegotiationPacket() {
  // Set before the blocked check, so that an early return leaves the request standing.
  // WriteQueuedPackets tries again, and CanWriteStreamData holds back stream data until the flag
  // clears.
  pending_version_negotiation_packet_ = true;
  if (writer_->IsWriteBlocked()) {
    visitor_->OnWriteBlocked();
    return;
  }
  VLOG(1) << log_prefix_ << "Sending version negotiation packet: {"
          << QuicVersionVectorToString(framer_.supported_versions()) << "}";
  std::unique_ptr<QuicEncryptedPacket> version_packet(
      packet_generator_.SerializeVersionNegotiation(framer_.supported_versions()));
  if (version_packet == nullptr) {
    LOG(ERROR) << log_prefix_ << "Failed to build the version negotiation packet";
    // Without this reset, a packet that cannot be built would hold back stream data for good.
    pending_version_negotiation_packet_ = false;
    return;
  }
  const WriteResult result =
      writer_->WritePacket(version_packet->data(), version_packet->length(), self_address_,
                           peer_address_, /*sent_packet_info=*/nullptr);
  if (result.status == WRITE_STATUS_ERROR) {
    CloseConnection(QUIC_PACKET_WRITE_ERROR, /*from_peer=*/false);
    return;
  }
  if (result.status == WRITE_STATUS_BLOCKED) {
    visitor_->OnWriteBlocked();
    // A writer that buffered the packet will deliver it itself, so sending it again would be a
    // duplicate. If it did not, the flag stays set for the next attempt.
    if (writer_->IsWriteBlockedDataBuffered()) pending_version_negotiation_packet_ = false;
    return;
  }
  pending_version_negotiation_packet_ = false;
}

// --- Closing ---

void QuicConnection::SendConnectionClose(QuicErrorCode error) {
  SendConnectionCloseWithDetails(error, std::string());
}

void QuicConnection::SendConnectionCloseWithDetails(QuicErrorCode error,
                                                    const std::string& details) {
  // An invalid ACK is not answered: the peer's state is not to be trusted.
  if (error != QUIC_INVALID_ACK_DATA) SendConnectionClosePacket(error, details);
  // Must come after the close packet is sent: once connected_ is false, ShouldDiscardPacket would
  // drop that packet.
  CloseConnection(error, /*from_peer=*/false);
}

void QuicConnection::SendConnectionClosePacket(QuicErrorCode error, const std::string& details) {
  LOG(INFO) << log_prefix_ << "Force closing " << connection_id_ << " with error "
            << QuicUtils::ErrorToString(error) << " (" << error << ") " << details
            << " silent_close_enabled_ " << (silent_close_enabled_ ? 1 : 0);
  // With silent close enabled, a timed-out connection ends without a packet to the peer. The
  // caller still closes the local side.
  if (silent_close_enabled_ && error == QUIC_CONNECTION_TIMED_OUT) return;
  // SendOrQueuePacket puts a new packet behind whatever is queued, so leftovers would keep the
  // close from being written at once.
  ClearQueuedPackets();
  ScopedPacketBundler bundler(this, SEND_ACK);
  QuicConnectionCloseFrame* frame = new QuicConnectionCloseFrame();
  frame->error_code = error;
  frame->error_details = details;
  packet_generator_.AddControlFrame(QuicFrame(frame));
  // Flushed explicitly, because this function may run inside an outer bundler whose batch mode
  // would otherwise hold the close frame back.
  packet_generator_.FlushAllQueuedFrames();
}

// Ends the local state and sends nothing. Only the first call has an effect, so the visitor is
// told of the close once, with the first error.
void QuicConnection::CloseConnection(QuicErrorCode error, bool from_peer) {
  if (!connected_) {
    VLOG(1) << log_prefix_ << "Connection is already closed.";
    return;
  }
  // Cleared before the visitor is called, so a close or write attempted from its callback finds
  // the connection already closed.
  connected_ = false;
  CHECK(visitor_ != nullptr);
  CancelAllAlarmsButOverall();
  // A closed connection reports no overall time-out either: its owner may
  // already be deleting it.
  overall_alarm_->Cancel();
  // The visitor comes last, when state and alarms are settled, as it may react by tearing things
  // down.
  visitor_->OnConnectionClosed(error, from_peer);
}

// Leaves the overall alarm running; CloseConnection cancels that one separately.
void QuicConnection::CancelAllAlarmsButOverall() {
  ack_alarm_->Cancel();
  ping_alarm_->Cancel();
  fec_alarm_->Cancel();
  resume_writes_alarm_->Cancel();
  retransmission_alarm_->Cancel();
  send_alarm_->Cancel();
  timeout_alarm_->Cancel();
  mtu_discovery_alarm_->Cancel();
}

void QuicConnection::ClearQueuedPackets() { queued_packets_.clear(); }

void QuicConnection::MaybeCloseIfTooManyOutstandingPackets() {
  // Never destroyed: a connection thread may still close at process exit.
  static const std::string& kDetails =
      *new std::string("More than " + std::to_string(kMaxTrackedPackets) + " outstanding.");
  // With packet 10 as the least unacked, a largest observed of 5010 is still accepted and 5011
  // closes the connection.
  if (sent_packet_manager_.largest_observed() >
      sent_packet_manager_.GetLeastUnacked() + kMaxTrackedPackets) {
    SendConnectionCloseWithDetails(QUIC_TOO_MANY_OUTSTANDING_SENT_PACKETS, kDetails);
  }
  // The receiving side is limited by a count instead of a distance: 5000 tracked packets are
  // allowed, 5001 are not.
  if (received_packet_manager_.NumTrackedPackets() > kMaxTrackedPackets) {
    SendConnectionCloseWithDetails(QUIC_TOO_MANY_OUTSTANDING_RECEIVED_PACKETS, kDetails);
  }
}

}  // namespace net
