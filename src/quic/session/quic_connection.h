// QuicConnection: one end of one QUIC connection (Q024/Q025) on one loop
// thread. It turns received datagrams into checked frames for its visitor,
// decides when to acknowledge, keeps the packet-number bookkeeping (with
// this system's packet-number hops), writes, queues and retransmits what its
// packet generator builds, and runs its nine alarms, its idle and overall
// time-outs, pings and MTU probes.
//
// Everything here runs on the connection's loop and nothing is locked. A
// connection is never deleted from inside one of its own callbacks (see
// QuicConnectionVisitorInterface).
#ifndef QUIC_SESSION_QUIC_CONNECTION_H_
#define QUIC_SESSION_QUIC_CONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quic/congestion/cached_network_parameters.h"
#include "quic/congestion/quic_ack_notifier.h"
#include "quic/congestion/quic_received_packet_manager.h"
#include "quic/congestion/quic_sent_entropy_manager.h"
#include "quic/congestion/quic_sent_packet_manager.h"
#include "quic/core/ip_endpoint.h"
#include "quic/core/quic_alarm.h"
#include "quic/core/quic_connection_stats.h"
#include "quic/core/quic_fec_group.h"
#include "quic/core/quic_framer.h"
#include "quic/core/quic_protocol.h"
#include "quic/core/quic_time.h"
#include "quic/session/quic_blocked_writer_interface.h"
#include "quic/session/quic_connection_helper_interface.h"
#include "quic/session/quic_connection_visitor_interface.h"
#include "quic/session/quic_packet_generator.h"
#include "quic/session/quic_packet_writer.h"
#include "quic/session/quic_packet_writer_factory.h"

namespace net {

class QuicClock;
class QuicConfig;
class QuicDecrypter;
class QuicEncrypter;
class QuicRandom;

namespace test {
class QuicConnectionPeer;
}  // namespace test

// Connection options the connection reads from its configuration.
constexpr QuicTag kFSPA = MakeQuicTag('F', 'S', 'P', 'A');  // FEC packets only on the alarm
constexpr QuicTag kFRTT = MakeQuicTag('F', 'R', 'T', 'T');  // FEC time-out at a quarter RTT
constexpr QuicTag kMTUH = MakeQuicTag('M', 'T', 'U', 'H');  // probe the path MTU at 1450
constexpr QuicTag kMTUL = MakeQuicTag('M', 'T', 'U', 'L');  // probe the path MTU at 1430

// The process-wide packet-history switch (system:enable_packet_history):
// while on, the connection logs every sent packet and received frames.
// Relaxed: a late view of a change costs only a few log lines.
void SetPacketHistoryEnabled(bool enabled);
bool IsPacketHistoryEnabled();

// Reads the packet number of a raw received packet from its public header,
// without the framer. Reads nothing at or past |length|: false, with
// |*packet_number| untouched, when the header does not fit. Bits 0x40 and
// 0x80 (the hop marker) and 0x02 do not change the layout read.
bool PeekPacketNumber(const char* data, size_t length, QuicPacketNumber* packet_number);
// True when |packet_number| lands on a hop point (mod 200000 in 1..30) and
// lies above |last|; a backward jump is never a hop.
bool IsPacketNumberHop(QuicPacketNumber packet_number, QuicPacketNumber last);

// A serialized packet waiting for the writer, or being handed to it. It owns
// its encrypted packet, its retransmittable frames and its sent packet info
// until they are written, taken by the sent packet manager or freed with it.
struct QueuedPacket {
  QueuedPacket(const SerializedPacket& packet, EncryptionLevel level,
               TransmissionType transmission_type = NOT_RETRANSMISSION,
               QuicPacketNumber old_packet_number = 0);
  QueuedPacket(QueuedPacket&& other) noexcept;
  QueuedPacket& operator=(QueuedPacket&& other) noexcept;
  QueuedPacket(const QueuedPacket&) = delete;
  QueuedPacket& operator=(const QueuedPacket&) = delete;
  ~QueuedPacket();

  // Its notifier list is always empty: the sent packet manager took the
  // notifiers when the packet was serialized.
  SerializedPacket serialized_packet;
  EncryptionLevel encryption_level;
  TransmissionType transmission_type;
  // The transmission this one repeats; 0 for a first transmission.
  QuicPacketNumber old_packet_number;

 private:
  void Free();
};

class QuicConnection : public QuicFramerVisitorInterface,
                       public QuicBlockedWriterInterface,
                       public QuicPacketGenerator::DelegateInterface,
                       public QuicSentPacketManager::NetworkChangeVisitor {
 public:
  enum AckBundling : int32_t {
    NO_ACK = 0,
    SEND_ACK = 1,
    SEND_ACK_IF_PENDING = 2,
  };

  // The generator's maximum before the writer's limit is applied.
  static constexpr QuicByteCount kDefaultClientMaxPacketLength = 1350;
  static constexpr QuicByteCount kDefaultServerMaxPacketLength = 1000;

  enum VersionNegotiationState : int32_t {
    START_NEGOTIATION = 0,
    NEGOTIATION_IN_PROGRESS = 1,
    NEGOTIATED_VERSION = 2,
  };

  // Batches every frame sent in its scope into as few packets as possible;
  // scopes nest and only the outermost one ends the batch. A null
  // connection makes it do nothing.
  class ScopedPacketBundler {
   public:
    ScopedPacketBundler(QuicConnection* connection, AckBundling send_ack);
    ~ScopedPacketBundler();
    ScopedPacketBundler(const ScopedPacketBundler&) = delete;
    ScopedPacketBundler& operator=(const ScopedPacketBundler&) = delete;

   private:
    QuicConnection* connection_;
    bool already_in_batch_mode_;
  };

  // |helper| is not owned and outlives the connection. |writer_factory| is
  // used in the constructor only; with |owns_writer| the connection deletes
  // the writer it made.
  QuicConnection(QuicConnectionId connection_id, IPEndPoint address,
                 QuicConnectionHelperInterface* helper,
                 const QuicPacketWriterFactory& writer_factory, bool owns_writer,
                 Perspective perspective, bool is_large_initial_window,
                 const QuicVersionVector& supported_versions);
  ~QuicConnection() override;
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // --- QuicFramerVisitorInterface (called by the framer while a received
  // packet is processed) ---
  void OnError(QuicFramer* framer) override;
  bool OnProtocolVersionMismatch(QuicVersion received_version) override;
  void OnPacket() override;
  void OnPublicResetPacket(const QuicPublicResetPacket& packet) override;
  void OnVersionNegotiationPacket(const QuicPacketPublicHeader& packet) override;
  void OnRevivedPacket() override;
  bool OnUnauthenticatedPublicHeader(const QuicPacketPublicHeader& header) override;
  bool OnUnauthenticatedHeader(const QuicPacketHeader& header) override;
  void OnDecryptedPacket(EncryptionLevel level, bool by_alternative_decrypter) override;
  bool OnPacketHeader(const QuicPacketHeader& header) override;
  void OnFecProtectedPayload(std::string_view payload) override;
  bool OnStreamFrame(const QuicStreamFrame& frame) override;
  bool OnAckFrame(const QuicAckFrame& frame) override;
  bool OnStopWaitingFrame(const QuicStopWaitingFrame& frame) override;
  bool OnPingFrame(const QuicPingFrame& frame) override;
  bool OnRstStreamFrame(const QuicRstStreamFrame& frame) override;
  bool OnConnectionCloseFrame(const QuicConnectionCloseFrame& frame) override;
  bool OnGoAwayFrame(const QuicGoAwayFrame& frame) override;
  bool OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) override;
  bool OnBlockedFrame(const QuicBlockedFrame& frame) override;
  void OnFecData(const QuicFecData& fec) override;
  void OnPacketComplete() override;

  // --- The connection's own virtual operations ---
  virtual void OnSendConnectionState(const CachedNetworkParameters& cached_network_params);
  virtual bool ResumeConnectionState(const CachedNetworkParameters& cached_network_params,
                                     bool max_bandwidth_resumption);
  virtual void SendRstStream(QuicStreamId id, QuicRstStreamErrorCode error,
                             QuicStreamOffset bytes_written);
  virtual void SendBlocked(QuicStreamId id);
  virtual void SendWindowUpdate(QuicStreamId id, QuicStreamOffset byte_offset);
  virtual void SendConnectionClosePacket(QuicErrorCode error, const std::string& details);
  virtual void SendConnectionClose(QuicErrorCode error);
  // QUIC_INVALID_ACK_DATA closes without telling the peer.
  virtual void SendConnectionCloseWithDetails(QuicErrorCode error, const std::string& details);
  // Once per connection.
  virtual void SendGoAway(QuicErrorCode error, QuicStreamId last_good_stream_id,
                          const std::string& reason);
  // Every received datagram of this connection. |packet| is the owner's and
  // valid only during the call; the connection never writes into it.
  virtual void ProcessUdpPacket(const IPEndPoint& self_address, const IPEndPoint& peer_address,
                                const QuicEncryptedPacket& packet);
  virtual bool ProcessValidatedPacket();
  virtual void SendOrQueuePacket(QueuedPacket packet);

  // --- Sending for the session ---
  // Stream data without bytes and without fin is refused (nothing consumed).
  QuicConsumedData SendStreamData(QuicStreamId id, const QuicIOVector& iov,
                                  QuicStreamOffset offset, bool fin,
                                  FecProtection fec_protection,
                                  QuicAckNotifier::DelegateInterface* delegate,
                                  uint8_t data_flag = 0);
  bool CanWriteStreamData();
  bool HasQueuedData() const;
  void RetransmitUnackedPackets(TransmissionType retransmission_type);
  void NeuterUnencryptedPackets();

  // --- QuicBlockedWriterInterface: the writer became writable ---
  void OnCanWrite() override;
  // An asynchronous send of the writer failed with |error_code| (a net
  // error): closed with QUIC_PACKET_WRITE_ERROR.
  void OnWriteError(int error_code);
  void WriteIfNotBlocked();

  // --- QuicPacketGenerator::DelegateInterface ---
  bool ShouldGeneratePacket(HasRetransmittableData retransmittable,
                            IsHandshake handshake) override;
  void PopulateAckFrame(QuicAckFrame* ack) override;
  bool PopulateStopWaitingFrame(QuicStopWaitingFrame* stop_waiting) override;
  void OnSerializedPacket(SerializedPacket* packet) override;
  // Closes without sending anything; the first close wins.
  void CloseConnection(QuicErrorCode error, bool from_peer) override;
  void OnResetFecGroup() override;

  // --- QuicSentPacketManager::NetworkChangeVisitor ---
  void OnCongestionWindowChange() override;
  void OnRttChange() override;

  // --- Time-outs, pings and packet-number hops ---
  // Infinite switches one off. The overall time-out counts from the
  // creation time (restarted at each expiry).
  void SetNetworkTimeouts(QuicTime::Delta overall_timeout, QuicTime::Delta idle_timeout);
  // The next idle check, |delay| from now, expires unless a packet arrives.
  void SetOneShotIdleTimer(QuicTime::Delta delay);
  void SendPingAtOnce();
  // |packet_number| becomes the last received number; the next packets are
  // accepted near it.
  void ResetRecvPacketNumber(QuicPacketNumber packet_number);
  // The next packet sent carries |packet_number| + 1. Refused (false, with
  // an error line and nothing changed) when |packet_number| is below the
  // last number serialized or frames wait in the packet creator: sealing a
  // number twice under one key would repeat an AES-GCM nonce.
  bool ResetSendPacketNumber(QuicPacketNumber packet_number);

  // --- Keys, packet size and configuration ---
  void SetEncrypter(EncryptionLevel level, std::unique_ptr<QuicEncrypter> encrypter);
  void SetDecrypter(EncryptionLevel level, std::unique_ptr<QuicDecrypter> decrypter);
  void SetAlternativeDecrypter(EncryptionLevel level, std::unique_ptr<QuicDecrypter> decrypter,
                               bool latch_once_used);
  void SetDefaultEncryptionLevel(EncryptionLevel level);
  void OnHandshakeComplete();
  void SetFromConfig(const QuicConfig& config);
  // Refreshed on every call.
  const QuicConnectionStats& GetStats();
  void SetNumOpenStreams(size_t num_streams);
  // Passed to the visitor: 2 from the crypto stream, 3 from the writer.
  void OnSaveDBError(int32_t code);
  QuicByteCount max_packet_length() const;
  void SetMaxPacketLength(QuicByteCount length);
  void SetMtuDiscoveryTarget(QuicByteCount target);
  // min(length, the writer's limit for the peer, kMaxPacketSize).
  QuicByteCount LimitMaxPacketSize(QuicByteCount suggested_max_packet_size);

  // --- Owner's settings and accessors ---
  void set_visitor(QuicConnectionVisitorInterface* visitor) { visitor_ = visitor; }
  QuicConnectionVisitorInterface* visitor() const { return visitor_; }
  // 1 or 2; printed in every log line. 0 until the owner sets it.
  int32_t layer() const { return layer_; }
  void set_layer(int32_t layer);
  int32_t work_mode() const { return work_mode_; }
  void set_work_mode(int32_t work_mode) { work_mode_ = work_mode; }
  // Bits 28 to 30 of the owner's host id; the connection does not use it.
  int32_t owner_host_bits() const { return owner_host_bits_; }
  void set_owner_host_bits(int32_t bits) { owner_host_bits_ = bits; }
  bool close_on_idle() const { return close_on_idle_; }
  void set_close_on_idle(bool close_on_idle) { close_on_idle_ = close_on_idle; }
  bool silent_close_enabled() const { return silent_close_enabled_; }
  void set_silent_close_enabled(bool enabled) { silent_close_enabled_ = enabled; }
  bool retransmission_alarm_disabled() const { return retransmission_alarm_disabled_; }
  void set_retransmission_alarm_disabled(bool disabled) {
    retransmission_alarm_disabled_ = disabled;
  }

  QuicConnectionId connection_id() const { return connection_id_; }
  Perspective perspective() const { return perspective_; }
  const IPEndPoint& self_address() const { return self_address_; }
  const IPEndPoint& peer_address() const { return peer_address_; }
  bool connected() const { return connected_; }
  QuicVersion version() const { return framer_.version(); }
  const QuicVersionVector& supported_versions() const { return framer_.supported_versions(); }
  const QuicVersionVector& server_supported_versions() const {
    return server_supported_versions_;
  }
  VersionNegotiationState version_negotiation_state() const { return version_negotiation_state_; }
  void set_version_negotiation_state(VersionNegotiationState state) {
    version_negotiation_state_ = state;
  }
  EncryptionLevel encryption_level() const { return encryption_level_; }
  QuicPacketWriter* writer() const { return writer_; }
  QuicConnectionHelperInterface* helper() const { return helper_; }
  const QuicClock* clock() const { return clock_; }
  QuicTime::Delta idle_network_timeout() const { return idle_network_timeout_; }
  QuicTime::Delta overall_connection_timeout() const { return overall_connection_timeout_; }
  // The start of the current overall period.
  QuicTime creation_time() const { return stats_.connection_creation_time; }
  QuicTime time_of_last_received_packet() const { return time_of_last_received_packet_; }
  // The number of the last accepted packet: the base of the window test.
  QuicPacketNumber last_received_packet_number() const { return last_header_.packet_number; }
  // The largest number the received packet manager has observed.
  QuicPacketNumber largest_received_packet_number() const {
    return received_packet_manager_.ack_frame().largest_observed;
  }
  QuicPacketNumber last_sent_packet_number() const { return last_sent_packet_number_; }
  bool goaway_sent() const { return goaway_sent_; }
  bool goaway_received() const { return goaway_received_; }
  const QuicSentPacketManager& sent_packet_manager() const { return sent_packet_manager_; }
  const QuicReceivedPacketManager& received_packet_manager() const {
    return received_packet_manager_;
  }
  const QuicPacketGenerator& packet_generator() const { return packet_generator_; }
  size_t NumQueuedPackets() const { return queued_packets_.size(); }
  size_t NumUndecryptablePackets() const { return undecryptable_packets_.size(); }
  // "Client: <id> L<layer> " or "Server: ...".
  const std::string& log_prefix() const { return log_prefix_; }

 private:
  friend class test::QuicConnectionPeer;
  class MtuDiscoveryAckListener;
  // Holds the retransmission alarm while a received packet or a stream
  // write is processed, so that it is computed once at the end.
  class ScopedRetransmissionScheduler {
   public:
    explicit ScopedRetransmissionScheduler(QuicConnection* connection)
        : connection_(connection),
          already_delayed_(connection->delay_setting_retransmission_alarm_) {
      connection_->delay_setting_retransmission_alarm_ = true;
    }
    ~ScopedRetransmissionScheduler() {
      if (already_delayed_) return;
      connection_->delay_setting_retransmission_alarm_ = false;
      if (connection_->pending_retransmission_alarm_) {
        connection_->pending_retransmission_alarm_ = false;
        connection_->SetRetransmissionAlarm();
      }
    }
    ScopedRetransmissionScheduler(const ScopedRetransmissionScheduler&) = delete;
    ScopedRetransmissionScheduler& operator=(const ScopedRetransmissionScheduler&) = delete;

   private:
    QuicConnection* connection_;
    const bool already_delayed_;
  };

  // Send path.
  bool CanWrite(HasRetransmittableData retransmittable);
  void WriteQueuedPackets();
  void WritePendingRetransmissions();
  // True when the packet was consumed (written, kept as the close packet,
  // or discarded); false keeps it queued.
  bool WritePacket(QueuedPacket* packet);
  bool ShouldDiscardPacket(const QueuedPacket& packet);
  void SendVersionNegotiationPacket();
  void SendAck();
  void SetRetransmissionAlarm();
  void OnRetransmissionTimeout();
  void CancelAllAlarmsButOverall();
  void ClearQueuedPackets();
  void MaybeCloseIfTooManyOutstandingPackets();

  // Receive path.
  void CheckForAddressChange(const IPEndPoint& self_address, const IPEndPoint& peer_address);
  void ApplyPeerAddressChange();
  bool ValidateAckFrame(const QuicAckFrame& incoming_ack);
  bool ValidateStopWaitingFrame(const QuicStopWaitingFrame& stop_waiting);
  void ProcessAckFrame(const QuicAckFrame& incoming_ack);
  void MaybeQueueAck();
  bool ShouldLastPacketInstigateAck() const;
  void ClearLastFrames();
  void QueueUndecryptablePacket(const QuicEncryptedPacket& packet);
  void MaybeProcessUndecryptablePackets();
  void MaybeProcessRevivedPacket();
  QuicFecGroup* GetFecGroup();
  void CloseFecGroupsBefore(QuicPacketNumber packet_number);
  void SendInResponse();

  // Time-outs, pings and hops.
  void SetTimeoutAlarm();
  void SetOverallTimeoutAlarm();
  void CheckForIdleTimeout();
  void CheckForOverallTimeout();
  void SetPingAlarm();
  void SendPing();
  // Step 3 of the header checks for a number far from the last one.
  void OnFarPacketNumber(QuicPacketNumber packet_number);

  // Keys and size.
  void MaybeSetMtuAlarm();
  void DiscoverMtu();
  void SendMtuDiscoveryPacket(QuicByteCount target_mtu);
  void OnMtuProbeAcked(QuicByteCount probe_size);
  void MaybeSetFecAlarm(QuicPacketNumber packet_number);

  void UpdateLogPrefix();
  void OnAckAlarm();
  // The send and resume-writes alarms.
  void OnSendAlarm();
  QuicAlarm* MakeAlarm(const char* name, QuicAlarm::Delegate* delegate);

  // Requests to arm the retransmission alarm are ignored while set (the
  // gateway's server session sets it on a layer-two idle time-out).
  bool retransmission_alarm_disabled_ = false;
  QuicFramer framer_;
  QuicConnectionHelperInterface* helper_;
  QuicPacketWriter* writer_;
  bool owns_writer_;
  EncryptionLevel encryption_level_ = ENCRYPTION_NONE;
  bool has_forward_secure_encrypter_ = false;
  // The first number that must go out forward secure.
  QuicPacketNumber first_forward_secure_packet_ = 0;
  const QuicClock* clock_;
  QuicRandom* random_generator_;
  const QuicConnectionId connection_id_;
  IPEndPoint self_address_;
  IPEndPoint peer_address_;
  // The peer address of the packet being processed.
  IPEndPoint migrating_peer_address_;
  bool last_packet_decrypted_ = false;
  bool last_packet_revived_ = false;
  size_t last_size_ = 0;
  EncryptionLevel last_decrypted_level_ = ENCRYPTION_NONE;
  QuicPacketHeader last_header_;
  std::vector<QuicStopWaitingFrame> last_stop_waiting_frames_;
  bool last_packet_needs_ack_ = false;
  QuicPacketNumber largest_seen_packet_with_ack_ = 0;
  QuicPacketNumber largest_seen_packet_with_stop_waiting_ = 0;
  std::deque<std::unique_ptr<QuicEncryptedPacket>> undecryptable_packets_;
  size_t max_undecryptable_packets_ = 0;
  bool pending_version_negotiation_packet_ = false;
  std::list<QueuedPacket> queued_packets_;
  std::unique_ptr<QuicEncryptedPacket> connection_close_packet_;
  bool silent_close_enabled_ = false;
  std::map<QuicFecGroupNumber, std::unique_ptr<QuicFecGroup>> fec_groups_;
  QuicConnectionStats stats_;
  QuicReceivedPacketManager received_packet_manager_;
  QuicSentEntropyManager sent_entropy_manager_;
  bool ack_queued_ = false;
  uint64_t packets_since_last_ack_ = 0;
  // Consecutive ACKs showing the peer waits for packets this side no longer
  // sends.
  uint32_t stop_waiting_count_ = 0;
  bool delay_setting_retransmission_alarm_ = false;
  bool pending_retransmission_alarm_ = false;
  std::unique_ptr<QuicAlarm> ack_alarm_;
  std::unique_ptr<QuicAlarm> retransmission_alarm_;
  std::unique_ptr<QuicAlarm> send_alarm_;
  std::unique_ptr<QuicAlarm> resume_writes_alarm_;
  std::unique_ptr<QuicAlarm> timeout_alarm_;
  std::unique_ptr<QuicAlarm> overall_alarm_;
  std::unique_ptr<QuicAlarm> ping_alarm_;
  std::unique_ptr<QuicAlarm> mtu_discovery_alarm_;
  QuicConnectionVisitorInterface* visitor_ = nullptr;
  QuicPacketGenerator packet_generator_;
  std::unique_ptr<QuicAlarm> fec_alarm_;
  QuicTime::Delta idle_network_timeout_;
  QuicTime::Delta overall_connection_timeout_;
  QuicTime time_of_last_received_packet_;
  QuicTime time_of_last_sent_new_packet_;
  QuicPacketNumber last_sent_packet_number_ = 0;
  QuicSentPacketManager sent_packet_manager_;
  VersionNegotiationState version_negotiation_state_ = START_NEGOTIATION;
  const Perspective perspective_;
  bool connected_ = true;
  bool peer_ip_changed_ = false;
  bool peer_port_changed_ = false;
  bool can_truncate_connection_ids_ = true;
  QuicVersionVector server_supported_versions_;
  QuicByteCount mtu_discovery_target_ = 0;
  QuicPacketCount mtu_probe_count_ = 0;
  QuicPacketCount packets_between_mtu_probes_ = 100;
  QuicPacketNumber next_mtu_probe_at_ = 100;
  QuicByteCount largest_received_packet_size_ = 0;
  bool goaway_sent_ = false;
  bool goaway_received_ = false;
  // Chooses between closing and reporting on an idle time-out.
  bool close_on_idle_ = true;
  int32_t work_mode_ = 0;
  int32_t layer_ = 0;
  int32_t owner_host_bits_ = 0;
  std::string log_prefix_;
};

}  // namespace net

#endif  // QUIC_SESSION_QUIC_CONNECTION_H_
