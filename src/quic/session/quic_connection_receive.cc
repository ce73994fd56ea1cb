// The connection's receive path: from a datagram to the frames its visitor
// gets, the checks of the peer's ACK and STOP_WAITING frames, when to
// acknowledge, packets that arrive before their keys, FEC revival and
// version negotiation on receipt.
#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "quic/core/quic_clock.h"
#include "quic/core/quic_utils.h"
#include "quic/session/quic_connection.h"

namespace net {

namespace {

// Numbers this close to the last accepted one are in the window.
constexpr QuicPacketNumber kMaxPacketGap = 5000;
// An ACK goes out at once after this many received packets.
constexpr uint64_t kMaxPacketsReceivedBeforeAckSend = 50;
// A packet asks for an ACK at the latest after this many.
constexpr uint64_t kPacketsBeforeAckRequested = 20;
// Received FEC groups kept at once.
constexpr size_t kMaxFecGroups = 2;

}  // namespace

// The framer calls back into this object as it parses: OnPacket, the header callbacks,
// OnDecryptedPacket, OnPacketHeader, the frame callbacks and OnPacketComplete. What one callback
// learns reaches the next through the last_* members, so a packet must be finished before another
// is given to the framer.
void QuicConnection::ProcessUdpPacket(const IPEndPoint& self_address,
                                      const IPEndPoint& peer_address,
                                      const QuicEncryptedPacket& packet) {
  if (!connected_) return;
  // Set before the framer runs, because ProcessValidatedPacket and OnPacketComplete need the size
  // and are not passed the datagram.
  last_size_ = packet.length();
  CheckForAddressChange(self_address, peer_address);
  stats_.bytes_received += packet.length();
  ++stats_.packets_received;

  ScopedRetransmissionScheduler alarm_delayer(this);
  const bool processed = framer_.ProcessPacket(packet);
  // A packet the framer or a frame check stopped leaves its frames behind.
  ClearLastFrames();
  if (!processed) {
    if (framer_.error() == QUIC_DECRYPTION_FAILURE) {
      ++stats_.undecryptable_packets_received;
      // The packet may have overtaken the handshake message that yields its key, so it is kept for
      // a retry. At the forward-secure level no further key is to come, and keeping it would be of
      // no use.
      if (encryption_level_ != ENCRYPTION_FORWARD_SECURE &&
          undecryptable_packets_.size() < max_undecryptable_packets_) {
        QueueUndecryptablePacket(packet);
      }
    }
    VLOG(1) << log_prefix_ << "Unable to process packet.  Last packet processed: "
            << last_header_.packet_number;
    visitor_->OnUnableProcessPacket(framer_.error(), packet);
    return;
  }
  ++stats_.packets_processed;
  // The packet just processed may have brought a key, so the waiting packets are tried before the
  // response is sent. One ACK can then cover them as well as this packet.
  MaybeProcessUndecryptablePackets();
  MaybeProcessRevivedPacket();
  SendInResponse();
  SetPingAlarm();
}

void QuicConnection::SendInResponse() {
  if (!connected_) return;
  // ack_queued_ is read here, after all packets of this datagram were handled. The bundler lives
  // until the function returns, so the ACK and what OnCanWrite sends can share packets.
  ScopedPacketBundler bundler(this, ack_queued_ ? SEND_ACK : NO_ACK);
  if (!writer_->IsWriteBlocked()) OnCanWrite();
}

void QuicConnection::CheckForAddressChange(const IPEndPoint& self_address,
                                           const IPEndPoint& peer_address) {
  // Cleared for each datagram, so that a change seen on a packet that was later refused is not
  // applied by the next one.
  peer_ip_changed_ = false;
  peer_port_changed_ = false;
  // The first datagram supplies the address, and the comparison below then finds no change. Later
  // differences only set the flags, as nothing in the packet has been authenticated yet.
  if (peer_address_.address().empty()) peer_address_ = peer_address;
  if (self_address_.address().empty()) self_address_ = self_address;
  if (!peer_address.address().empty() && !peer_address_.address().empty()) {
    peer_ip_changed_ = peer_address.address() != peer_address_.address();
    peer_port_changed_ = peer_address.port() != peer_address_.port();
    migrating_peer_address_ = peer_address;
  }
}

void QuicConnection::ApplyPeerAddressChange() {
  const IPEndPoint old_address = peer_address_;
  // Address and port are replaced separately: if only the port went from 4000 to 5000, the old
  // address is kept with port 5000.
  peer_address_ = IPEndPoint(
      peer_ip_changed_ ? migrating_peer_address_.address() : old_address.address(),
      peer_port_changed_ ? migrating_peer_address_.port() : old_address.port());
  // Cleared so that a queued or revived packet handled during the same datagram does not migrate
  // the connection again.
  peer_ip_changed_ = false;
  peer_port_changed_ = false;
  VLOG(1) << log_prefix_ << "Peer's ip:port changed from " << old_address.ToString() << " to "
          << peer_address_.ToString() << ", migrating connection.";
  visitor_->OnConnectionMigration();
}

bool QuicConnection::ProcessValidatedPacket() {
  // The peer-address change waits for the header checks (OnPacketHeader):
  // a late or replayed packet from an address the peer has left must not
  // move the connection back to it.
  time_of_last_received_packet_ = clock_->Now();
  if (IsPacketHistoryEnabled()) {
    LOG(INFO) << log_prefix_ << "time of last received packet: "
              << time_of_last_received_packet_.ToDebuggingValue();
  }
  largest_received_packet_size_ = std::max<QuicByteCount>(largest_received_packet_size_, last_size_);
  // Until the server leaves the unencrypted level it follows the client's packet size upwards.
  // With a limit of 1200, a datagram of 1350 bytes raises it to 1350, or to less if
  // LimitMaxPacketSize says so; a smaller datagram changes nothing.
  if (perspective_ == IS_SERVER && encryption_level_ == ENCRYPTION_NONE &&
      packet_generator_.GetMaxPacketLength() < last_size_) {
    packet_generator_.SetMaxPacketLength(LimitMaxPacketSize(last_size_), /*force=*/false);
  }
  return true;
}

// --- Framer callbacks ---

bool QuicConnection::OnUnauthenticatedPublicHeader(const QuicPacketPublicHeader& header) {
  // The id is read before decryption and proves nothing about the sender, so a mismatch drops the
  // packet and leaves the connection open.
  if (header.connection_id == connection_id_) return true;
  ++stats_.packets_dropped;
  VLOG(1) << log_prefix_ << "Ignoring packet from unexpected ConnectionId: "
          << header.connection_id << " instead of " << connection_id_;
  return false;
}

bool QuicConnection::OnUnauthenticatedHeader(const QuicPacketHeader& /*header*/) { return true; }

void QuicConnection::OnPacket() {
  // Stays false until OnDecryptedPacket runs for this packet. OnError relies on it to tell a bad
  // packet of the peer's from one that anybody could have sent.
  last_packet_decrypted_ = false;
  last_packet_revived_ = false;
  // Each call of the framer is followed by ClearLastFrames, even when it failed. A frame left over
  // here would be applied under the wrong packet number.
  CHECK(last_stop_waiting_frames_.empty());
}

void QuicConnection::OnDecryptedPacket(EncryptionLevel level, bool by_alternative_decrypter) {
  last_decrypted_level_ = level;
  last_packet_decrypted_ = true;
  // A forward-secure packet from the peer shows that it holds those keys, so sending at that level
  // need not wait for the mark made in SetEncrypter. Our own encrypter is checked too, because the
  // decrypter may be installed first.
  if (encryption_level_ != ENCRYPTION_FORWARD_SECURE && has_forward_secure_encrypter_ &&
      level == ENCRYPTION_FORWARD_SECURE) {
    encryption_level_ = ENCRYPTION_FORWARD_SECURE;
    packet_generator_.set_encryption_level(ENCRYPTION_FORWARD_SECURE);
  }
  if (by_alternative_decrypter) visitor_->OnAlternativeDecrypterSuccess();
}

bool QuicConnection::OnPacketHeader(const QuicPacketHeader& header) {
  // A visitor call earlier in this packet may have closed the connection.
  if (!connected_) return false;
  // From here to the end of the method a false result stops the framer before it reads any frame.
  // last_header_ is written only after all the checks, since the window is measured from it and
  // the frame handlers take the packet number from it.
  if (!ProcessValidatedPacket()) return false;

  // Counted as dropped until every check below has passed.
  ++stats_.packets_dropped;
  const QuicPacketNumber packet_number = header.packet_number;
  const QuicPacketNumber last = last_header_.packet_number;
  // Packet numbers are unsigned, so the smaller is taken from the larger to avoid wrapping. With
  // 6000 accepted last, packet 900 has a gap of 5100 and is refused, while packet 1000, with a gap
  // of exactly 5000, goes on to the next check.
  const QuicPacketNumber gap = packet_number > last ? packet_number - last : last - packet_number;
  if (gap > kMaxPacketGap) {
    OnFarPacketNumber(packet_number);
    return false;
  }
  // Stops duplicates before their frames can reach the visitor a second time.
  if (!received_packet_manager_.IsAwaitingPacket(packet_number)) {
    LOG(INFO) << log_prefix_ << "Packet " << packet_number
              << " no longer being waited for.  Discarding.";
    return false;
  }
  if (version_negotiation_state_ != NEGOTIATED_VERSION) {
    if (perspective_ == IS_SERVER) {
      // A version other than the framer's is dealt with in OnProtocolVersionMismatch. A packet
      // that arrives here with the flag set therefore already matches, and the version counts as
      // settled.
      if (!header.public_header.version_flag) {
        LOG(WARNING) << log_prefix_ << "Packet " << packet_number
                     << " without version flag before version negotiated.";
        CloseConnection(QUIC_INVALID_VERSION, /*from_peer=*/false);
        return false;
      }
    } else {
      // A client's framer parses every packet with the version flag as a
      // version negotiation packet.
      CHECK(!header.public_header.version_flag);
      // A server packet without the version flag shows that the server accepted our version, so it
      // need not be sent any longer.
      if (packet_generator_.packet_creator().send_version_in_packet()) {
        packet_generator_.StopSendingVersion();
      }
    }
    version_negotiation_state_ = NEGOTIATED_VERSION;
    visitor_->OnSuccessfulVersionNegotiation(version());
    if (!connected_) return false;
  }

  --stats_.packets_dropped;
  VLOG(1) << log_prefix_ << "Received packet header: " << header;
  // Only a packet newer than every one seen moves the peer's address.
  const bool migrate = (peer_ip_changed_ || peer_port_changed_) &&
                       packet_number > received_packet_manager_.ack_frame().largest_observed;
  // The test above has to come before OnPacketComplete records this packet, which raises
  // largest_observed to its number; no packet would then look newer.
  last_header_ = header;
  if (migrate) ApplyPeerAddressChange();
  return connected_;
}

void QuicConnection::OnFecProtectedPayload(std::string_view payload) {
  // Null when the packet belongs to no group or to one already given up; the payload is then
  // simply not collected for revival.
  QuicFecGroup* group = GetFecGroup();
  if (group != nullptr) group->Update(last_decrypted_level_, last_header_, payload);
}

bool QuicConnection::OnStreamFrame(const QuicStreamFrame& frame) {
  CHECK(connected_);
  visitor_->OnStreamFrame(frame);
  stats_.stream_bytes_received += frame.data.size();
  last_packet_needs_ack_ = true;
  // The visitor may have closed the connection. False keeps the framer from going on to the next
  // frame, whose handler would fail its CHECK on connected_.
  return connected_;
}

bool QuicConnection::OnAckFrame(const QuicAckFrame& incoming_ack) {
  CHECK(connected_);
  if (IsPacketHistoryEnabled()) LOG(INFO) << log_prefix_ << "OnAckFrame: " << incoming_ack;
  // Reordering can deliver an older ACK after a newer one. Its smaller largest_observed would fail
  // the validation below and close a healthy connection, so it is skipped, and true lets the rest
  // of the packet be read.
  if (last_header_.packet_number <= largest_seen_packet_with_ack_) {
    VLOG(1) << log_prefix_ << "Received an old ack frame: ignoring";
    return true;
  }
  if (!ValidateAckFrame(incoming_ack)) {
    SendConnectionClose(QUIC_INVALID_ACK_DATA);
    return false;
  }
  ProcessAckFrame(incoming_ack);
  // An ACK frame does not normally ask for an ACK in return; a truncated one does.
  if (incoming_ack.is_truncated) last_packet_needs_ack_ = true;
  // Counts ACKs in a row in which the peer still waits for a packet that is no longer unacked on
  // this side. With a least unacked of 12 and a lowest missing packet of 9 the count goes up; the
  // first ACK without such a packet sets it back to zero.
  if (!incoming_ack.missing_packets.Empty() &&
      sent_packet_manager_.GetLeastUnacked() > incoming_ack.missing_packets.Min()) {
    ++stop_waiting_count_;
  } else {
    stop_waiting_count_ = 0;
  }
  return connected_;
}

void QuicConnection::ProcessAckFrame(const QuicAckFrame& incoming_ack) {
  largest_seen_packet_with_ack_ = last_header_.packet_number;
  sent_packet_manager_.OnAckFrame(incoming_ack, time_of_last_received_packet_, connection_id_,
                                  layer_);
  // ValidateAckFrame refuses missing packets below the least one awaited, so older entropy is not
  // needed again. If the peer awaits 40, the history before 39 goes.
  sent_entropy_manager_.ClearEntropyBefore(sent_packet_manager_.least_packet_awaited_by_peer() -
                                           1);
  // The RTT estimate has changed.
  SetRetransmissionAlarm();
}

// Runs before anything is changed, so a refused ACK leaves the managers as they were. The range
// checks come first, which means that the entropy is worked out only over packets that were really
// sent.
bool QuicConnection::ValidateAckFrame(const QuicAckFrame& incoming_ack) {
  if (incoming_ack.largest_observed > packet_generator_.packet_number()) {
    LOG(ERROR) << log_prefix_ << "Peer's observed unsent packet:"
               << incoming_ack.largest_observed << " vs " << packet_generator_.packet_number();
    return false;
  }
  // An equal value is accepted: a new ACK may report a filled gap without any newer packet.
  if (incoming_ack.largest_observed < sent_packet_manager_.largest_observed()) {
    LOG(ERROR) << log_prefix_ << "Peer's largest_observed packet decreased:"
               << incoming_ack.largest_observed << " vs "
               << sent_packet_manager_.largest_observed();
    return false;
  }
  const PacketNumberQueue& missing = incoming_ack.missing_packets;
  if (!missing.Empty() && missing.Max() > incoming_ack.largest_observed) {
    LOG(ERROR) << log_prefix_ << "Peer sent missing packet: " << missing.Max()
               << " which is greater than largest observed: " << incoming_ack.largest_observed;
    return false;
  }
  if (!missing.Empty() && missing.Min() < sent_packet_manager_.least_packet_awaited_by_peer()) {
    LOG(ERROR) << log_prefix_ << "Peer sent missing packet: " << missing.Min()
               << " which is smaller than least_packet_awaited_by_peer_: "
               << sent_packet_manager_.least_packet_awaited_by_peer();
    return false;
  }
  // The hash is compared with one derived from the packets the ACK claims as received, so a peer
  // cannot simply acknowledge packets that never reached it.
  if (!sent_entropy_manager_.IsValidEntropy(incoming_ack.largest_observed, missing,
                                            incoming_ack.entropy_hash)) {
    LOG(ERROR) << log_prefix_ << "Peer sent invalid entropy.";
    return false;
  }
  for (QuicPacketNumber revived : incoming_ack.revived_packets) {
    // A packet rebuilt through FEC was still lost on the way, so it must be listed as missing too.
    // With 5 and 8 missing, 5 may be given as revived but 6 may not.
    if (!missing.Contains(revived)) {
      LOG(ERROR) << log_prefix_ << "Peer specified revived packet which was not missing.";
      return false;
    }
  }
  return true;
}

bool QuicConnection::OnStopWaitingFrame(const QuicStopWaitingFrame& frame) {
  CHECK(connected_);
  if (last_header_.packet_number <= largest_seen_packet_with_stop_waiting_) {
    VLOG(1) << log_prefix_ << "Received an old stop waiting frame: ignoring";
    return true;
  }
  if (!ValidateStopWaitingFrame(frame)) {
    SendConnectionClose(QUIC_INVALID_STOP_WAITING_DATA);
    return false;
  }
  // Checked now but applied in OnPacketComplete, once the enclosing packet has been recorded as
  // received.
  last_stop_waiting_frames_.push_back(frame);
  return connected_;
}

bool QuicConnection::ValidateStopWaitingFrame(const QuicStopWaitingFrame& stop_waiting) {
  // The value may not go backwards, nor pass the packet that carries it. If 30 is already known
  // and the frame comes in packet 50, values from 30 to 50 are accepted; 29 or 51 closes the
  // connection.
  if (stop_waiting.least_unacked < received_packet_manager_.peer_least_packet_awaiting_ack()) {
    LOG(ERROR) << log_prefix_ << "Peer's sent low least_unacked: " << stop_waiting.least_unacked
               << " vs " << received_packet_manager_.peer_least_packet_awaiting_ack();
    return false;
  }
  if (stop_waiting.least_unacked > last_header_.packet_number) {
    LOG(ERROR) << log_prefix_ << "Peer sent least_unacked:" << stop_waiting.least_unacked
               << " greater than the enclosing packet number:" << last_header_.packet_number;
    return false;
  }
  return true;
}

bool QuicConnection::OnPingFrame(const QuicPingFrame& /*frame*/) {
  CHECK(connected_);
  // A ping has no content to deliver; drawing an ACK is its whole purpose.
  last_packet_needs_ack_ = true;
  VLOG(1) << "QuicConnection::OnPingFrame ,connectionId=" << connection_id_;
  return true;
}

bool QuicConnection::OnRstStreamFrame(const QuicRstStreamFrame& frame) {
  CHECK(connected_);
  VLOG(1) << log_prefix_ << "RST_STREAM_FRAME received for stream: " << frame.stream_id
          << " with error: " << QuicUtils::StreamErrorToString(frame.error_code);
  visitor_->OnRstStream(frame);
  last_packet_needs_ack_ = true;
  return connected_;
}

bool QuicConnection::OnConnectionCloseFrame(const QuicConnectionCloseFrame& frame) {
  CHECK(connected_);
  VLOG(1) << log_prefix_ << "CONNECTION_CLOSE_FRAME received for connection: " << connection_id_
          << " with error: " << QuicUtils::ErrorToString(frame.error_code) << " "
          << frame.error_details;
  // The visitor's frame callbacks are not used here, and no ACK is asked for, as the connection
  // ends with this frame.
  CloseConnection(frame.error_code, /*from_peer=*/true);
  return connected_;
}

bool QuicConnection::OnGoAwayFrame(const QuicGoAwayFrame& frame) {
  CHECK(connected_);
  VLOG(1) << log_prefix_ << "GOAWAY_FRAME received with last good stream: "
          << frame.last_good_stream_id
          << " and error: " << QuicUtils::ErrorToString(frame.error_code)
          << " and reason: " << frame.reason_phrase;
  goaway_received_ = true;
  visitor_->OnGoAway(frame);
  last_packet_needs_ack_ = true;
  return connected_;
}

bool QuicConnection::OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) {
  CHECK(connected_);
  if (IsPacketHistoryEnabled()) {
    LOG(INFO) << log_prefix_ << "WINDOW_UPDATE_FRAME received for stream: " << frame.stream_id
              << " with byte offset: " << frame.byte_offset;
  }
  visitor_->OnWindowUpdateFrame(frame);
  last_packet_needs_ack_ = true;
  return connected_;
}

bool QuicConnection::OnBlockedFrame(const QuicBlockedFrame& frame) {
  CHECK(connected_);
  VLOG(1) << log_prefix_ << "BLOCKED_FRAME received for stream: " << frame.stream_id;
  visitor_->OnBlockedFrame(frame);
  last_packet_needs_ack_ = true;
  return connected_;
}

void QuicConnection::OnFecData(const QuicFecData& fec) {
  // Like a payload, the FEC data may be the last piece the group needs. Revival itself waits for
  // MaybeProcessRevivedPacket, when the framer has finished this packet.
  QuicFecGroup* group = GetFecGroup();
  if (group != nullptr) group->UpdateFec(last_decrypted_level_, last_header_.packet_number, fec);
}

void QuicConnection::OnRevivedPacket() {}

void QuicConnection::OnPacketComplete() {
  // A frame handler may have closed the connection; the packet is then neither recorded nor
  // acknowledged.
  if (!connected_) {
    ClearLastFrames();
    return;
  }
  const QuicPacketNumber packet_number = last_header_.packet_number;
  if (IsPacketHistoryEnabled()) {
    // Only STOP_WAITING frames are collected; the others were acted on as
    // they were parsed.
    LOG(INFO) << log_prefix_ << (last_packet_revived_ ? "Revived" : "Got") << " packet "
              << packet_number << " with " << 0 << " stream frames, " << 0 << " acks, "
              << last_stop_waiting_frames_.size() << " stop_waiting, " << 0 << " rsts, " << 0
              << " goaways, " << 0 << " window updates, " << 0 << " blocked, " << 0
              << " pings, " << 0 << " closes "
              << "for " << last_header_.public_header.connection_id;
  }
  // Must come before the packet is recorded. MaybeQueueAck asks whether its number is missing, and
  // recording it takes it off that list, so a filled gap would go unnoticed.
  MaybeQueueAck();
  if (last_packet_revived_) {
    // Recorded apart from received packets, since the peer has to learn that this one was lost
    // even though its content was recovered.
    received_packet_manager_.RecordRevivedPacket(packet_number);
  } else {
    received_packet_manager_.RecordReceivedPacket(last_size_, last_header_,
                                                  time_of_last_received_packet_);
  }
  for (size_t i = 0; i < last_stop_waiting_frames_.size() && connected_; ++i) {
    const QuicStopWaitingFrame& stop_waiting = last_stop_waiting_frames_[i];
    largest_seen_packet_with_stop_waiting_ = packet_number;
    received_packet_manager_.UpdatePeerLeastUnacked(stop_waiting);
    CloseFecGroupsBefore(stop_waiting.least_unacked + 1);
  }
  // Checked after recording, so that a gap opened by this very packet counts. If 9 follows 7 and
  // the manager treats 8 as recently missing, the ACK leaves with the response instead of waiting
  // for the alarm.
  if (ShouldLastPacketInstigateAck() && received_packet_manager_.HasRecentMissingPackets()) {
    ack_queued_ = true;
    ack_alarm_->Cancel();
  }
  ClearLastFrames();
  MaybeCloseIfTooManyOutstandingPackets();
}

void QuicConnection::ClearLastFrames() {
  last_packet_needs_ack_ = false;
  last_stop_waiting_frames_.clear();
}

bool QuicConnection::ShouldLastPacketInstigateAck() const {
  // Packets that carry only ACK or STOP_WAITING frames do not set the flag, otherwise two idle
  // endpoints would acknowledge each other's ACKs without end. The packet count still gets them
  // acknowledged now and then.
  return last_packet_needs_ack_ || packets_since_last_ack_ >= kPacketsBeforeAckRequested;
}

void QuicConnection::MaybeQueueAck() {
  // Counts packets whatever they carry. In a run of packets that ask for nothing, the 20th starts
  // the alarm through ShouldLastPacketInstigateAck, and the 50th queues the ACK at once if none
  // has been sent by then.
  ++packets_since_last_ack_;
  // Only ever raised here: an ACK queued by an earlier packet of the same
  // datagram still leaves with the response.
  if (packets_since_last_ack_ >= kMaxPacketsReceivedBeforeAckSend) ack_queued_ = true;
  // A packet that fills a gap is acknowledged at once.
  if (!ack_queued_ && received_packet_manager_.IsMissing(last_header_.packet_number)) {
    ack_queued_ = true;
  }
  if (ShouldLastPacketInstigateAck() && !ack_queued_) {
    // A running alarm is left alone: the first packet waiting for an ACK sets the deadline, and
    // steady traffic cannot put it off.
    if (ack_alarm_->IsSet()) {
      VLOG(1) << log_prefix_ << " check ack timer is on ";
    } else {
      VLOG(1) << log_prefix_ << " check ack timer is off, start ack timer ";
      const QuicTime::Delta delay = layer_ == 2 ? sent_packet_manager_.DelayedAckTimeLayerTwo()
                                                : sent_packet_manager_.DelayedAckTime();
      ack_alarm_->Set(clock_->ApproximateNow().Add(delay));
    }
  }
  if (ack_queued_) {
    // The queued ACK covers what the alarm was set for; left running, it would cause a second one.
    ack_alarm_->Cancel();
    VLOG(1) << log_prefix_ << " disable ack timer ";
  }
}

// --- Packets before their keys ---

void QuicConnection::QueueUndecryptablePacket(const QuicEncryptedPacket& packet) {
  VLOG(1) << log_prefix_ << "Queueing undecryptable packet.";
  // A copy is stored because the queue outlives the call to ProcessUdpPacket, and the datagram is
  // only lent to it.
  undecryptable_packets_.emplace_back(packet.Clone());
}

void QuicConnection::MaybeProcessUndecryptablePackets() {
  // At the unencrypted level no better key is in use yet, so a retry is put off.
  if (undecryptable_packets_.empty() || encryption_level_ == ENCRYPTION_NONE) return;
  // Only ProcessUdpPacket adds to the queue, and it is not re-entered from
  // the framer's callbacks, so the front stays put while it is processed.
  while (connected_ && !undecryptable_packets_.empty()) {
    VLOG(1) << log_prefix_ << "Attempting to process undecryptable packet";
    const bool processed = framer_.ProcessPacket(*undecryptable_packets_.front());
    ClearLastFrames();
    // A decryption failure means that the key is still missing, so the packet stays at the front
    // and the order of arrival is kept for the next try. After any other error, waiting would not
    // help, and the packet is removed like a processed one.
    if (!processed && framer_.error() == QUIC_DECRYPTION_FAILURE) {
      VLOG(1) << log_prefix_ << "Unable to process undecryptable packet...";
      break;
    }
    VLOG(1) << log_prefix_ << "Processed undecryptable packet!";
    ++stats_.packets_processed;
    undecryptable_packets_.pop_front();
  }
  // No later key can open what is left.
  if (encryption_level_ == ENCRYPTION_FORWARD_SECURE) undecryptable_packets_.clear();
}

// --- FEC groups of received packets ---

QuicFecGroup* QuicConnection::GetFecGroup() {
  // Zero means that the packet is in no group. Otherwise the group is found or made, with at most
  // two kept. With groups 10 and 20 present, a packet of group 5 gets null, while one of group 30
  // pushes out group 10.
  const QuicFecGroupNumber fec_group_num = last_header_.fec_group;
  if (fec_group_num == 0) return nullptr;
  auto it = fec_groups_.find(fec_group_num);
  if (it != fec_groups_.end()) return it->second.get();
  if (fec_groups_.size() >= kMaxFecGroups) {
    // A group that was dropped is not made again.
    if (fec_group_num < fec_groups_.begin()->first) return nullptr;
    fec_groups_.erase(fec_groups_.begin());
  }
  std::unique_ptr<QuicFecGroup>& group = fec_groups_[fec_group_num];
  group = std::make_unique<QuicFecGroup>();
  return group.get();
}

void QuicConnection::MaybeProcessRevivedPacket() {
  QuicFecGroup* group = GetFecGroup();
  // A frame of the packet may have closed the connection, and a group short of more than one
  // packet cannot be rebuilt.
  if (!connected_ || group == nullptr || !group->CanRevive()) return;
  QuicPacketHeader revived_header;
  char revived_payload[kMaxPacketSize];
  const size_t length = group->Revive(&revived_header, revived_payload, kMaxPacketSize);
  // Read before the erase below, which destroys the group and leaves the pointer dangling. Erasing
  // it ahead of the framer call also ensures that the callbacks do not find a group that has
  // already been used.
  const EncryptionLevel level = group->effective_encryption_level();
  fec_groups_.erase(last_header_.fec_group);
  if (length == 0) return;
  // The group does not supply the public header, so its fields are filled in from the connection
  // and from the packet that completed the group.
  revived_header.public_header.connection_id = connection_id_;
  revived_header.public_header.connection_id_length =
      last_header_.public_header.connection_id_length;
  revived_header.public_header.version_flag = false;
  revived_header.public_header.reset_flag = false;
  revived_header.public_header.packet_number_length =
      last_header_.public_header.packet_number_length;
  revived_header.fec_flag = false;
  revived_header.is_in_fec_group = NOT_IN_FEC_GROUP;
  // Keeps the revived packet out of FEC handling: GetFecGroup returns null for it, so its payload
  // is not fed into a group again.
  revived_header.fec_group = 0;
  // Set by hand because the revived payload is not decrypted and OnDecryptedPacket does not run
  // for it. The level is the one the group worked out from its packets.
  last_decrypted_level_ = level;
  last_packet_revived_ = true;
  ++stats_.packets_revived;
  framer_.ProcessRevivedPacket(&revived_header, std::string_view(revived_payload, length));
  ClearLastFrames();
}

void QuicConnection::CloseFecGroupsBefore(QuicPacketNumber packet_number) {
  for (auto it = fec_groups_.begin(); it != fec_groups_.end();) {
    // The current packet's own group is spared, because MaybeProcessRevivedPacket still looks at
    // it after the framer returns.
    if (it->first == last_header_.fec_group || !it->second->ProtectsPacketsBefore(packet_number)) {
      ++it;
      continue;
    }
    // A group that could revive was revived with the packet that completed
    // it.
    CHECK(!it->second->CanRevive());
    it = fec_groups_.erase(it);
  }
}

// --- Errors and version negotiation ---

void QuicConnection::OnError(QuicFramer* framer) {
  // Before decryption the packet may not be the peer's: it is only reported.
  // An encryption failure is one of an outgoing packet.
  if (!connected_ || !last_packet_decrypted_ || framer->error() == QUIC_ENCRYPTION_FAILURE) {
    return;
  }
  SendConnectionCloseWithDetails(framer->error(), framer->detailed_error());
}

// True tells the framer to go on with this packet in the received version, false to drop it. On a
// server an unsupported version is answered with the list of supported ones, as often as such
// packets come, until a supported version arrives and settles the matter.
bool QuicConnection::OnProtocolVersionMismatch(QuicVersion received_version) {
  VLOG(1) << log_prefix_ << "Received packet with mismatched version " << received_version;
  if (perspective_ == IS_CLIENT) {
    LOG(ERROR) << log_prefix_ << "Framer called OnProtocolVersionMismatch. "
               << "Closing connection.";
    CloseConnection(QUIC_INTERNAL_ERROR, /*from_peer=*/false);
    return false;
  }
  switch (version_negotiation_state_) {
    case START_NEGOTIATION:
      if (!framer_.IsSupportedVersion(received_version)) {
        SendVersionNegotiationPacket();
        version_negotiation_state_ = NEGOTIATION_IN_PROGRESS;
        return false;
      }
      break;
    case NEGOTIATION_IN_PROGRESS:
      if (!framer_.IsSupportedVersion(received_version)) {
        SendVersionNegotiationPacket();
        return false;
      }
      break;
    case NEGOTIATED_VERSION:
      // A packet of another version after the version was settled.
      return false;
  }
  version_negotiation_state_ = NEGOTIATED_VERSION;
  visitor_->OnSuccessfulVersionNegotiation(received_version);
  VLOG(1) << log_prefix_ << "version negotiated " << received_version;
  // Switched before returning true, because the framer reads the rest of this packet in the new
  // version.
  framer_.set_version(received_version);
  return connected_;
}

void QuicConnection::OnVersionNegotiationPacket(const QuicPacketPublicHeader& packet) {
  if (perspective_ == IS_SERVER) {
    LOG(ERROR) << log_prefix_ << "Framer parsed VersionNegotiationPacket."
               << " Closing connection.";
    CloseConnection(QUIC_INTERNAL_ERROR, /*from_peer=*/false);
    return;
  }
  if (version_negotiation_state_ != START_NEGOTIATION) return;  // a duplicate
  const QuicVersionVector& offered = packet.versions;
  auto offers = [&offered](QuicVersion v) {
    return std::find(offered.begin(), offered.end(), v) != offered.end();
  };
  // A server that supports our version had no reason to refuse it, and trying the same version
  // again would lead nowhere.
  if (offers(version())) {
    LOG(WARNING) << log_prefix_ << "The server already supports our version. "
                 << "It should have accepted our connection.";
    CloseConnection(QUIC_INVALID_VERSION_NEGOTIATION_PACKET, /*from_peer=*/false);
    return;
  }
  const QuicVersionVector& ours = framer_.supported_versions();
  // Searches our list in its own order, so our preference decides and not the server's. If ours is
  // A, B, C and the server offers C, B, the result is B.
  auto common = std::find_if(ours.begin(), ours.end(), offers);
  if (common == ours.end()) {
    SendConnectionCloseWithDetails(QUIC_INVALID_VERSION, "no common version found");
    return;
  }
  framer_.set_version(*common);
  VLOG(1) << log_prefix_ << "Negotiated version: " << QuicVersionToString(version());
  server_supported_versions_ = offered;
  // Not settled yet: OnPacketHeader does that when the first ordinary packet arrives from the
  // server. Leaving START_NEGOTIATION also makes the check above ignore further copies of this
  // packet.
  version_negotiation_state_ = NEGOTIATION_IN_PROGRESS;
  // The server refused what was sent in the old version, so all of it goes out again. This has to
  // follow set_version, or the packets would carry the refused version once more.
  RetransmitUnackedPackets(ALL_UNACKED_RETRANSMISSION);
}

void QuicConnection::OnPublicResetPacket(const QuicPublicResetPacket& packet) {
  // The owner decides whether a reset may close the connection.
  if (!visitor_->OnPublicReset(packet)) return;
  CloseConnection(QUIC_PUBLIC_RESET, /*from_peer=*/true);
  VLOG(1) << log_prefix_ << "Connection " << connection_id_
          << " closed via QUIC_PUBLIC_RESET from peer.";
}

}  // namespace net
