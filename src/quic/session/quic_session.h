// The stream layer above one QuicConnection. The session owns the
// connection and its dynamic streams, allocates outgoing stream ids and
// creates incoming streams on their first frame (never more than it promised
// the peer), remembers which ids are closed, keeps the connection-level flow
// controller with the bytes closed streams still owe it, and schedules
// writing streams by priority. The concrete sessions of the endpoints derive
// from it and supply the crypto stream and the data streams.
//
// Lifetime: a session is never deleted from inside a visitor slot, a stream
// callback or a crypto-framer callback; owners post the deletion to the
// connection's loop. Everything runs on that loop and nothing is locked.
#ifndef QUIC_SESSION_QUIC_SESSION_H_
#define QUIC_SESSION_QUIC_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quic/congestion/quic_ack_notifier.h"
#include "quic/core/quic_config.h"
#include "quic/core/quic_packet_creator.h"
#include "quic/core/quic_protocol.h"
#include "quic/core/quic_tag.h"
#include "quic/session/quic_connection_visitor_interface.h"
#include "quic/session/quic_flow_controller.h"
#include "quic/session/quic_packet_generator.h"
#include "quic/session/quic_write_blocked_list.h"

namespace net {

class CryptoHandshakeMessage;
class QuicConnection;
class QuicCryptoStream;
class ReliableQuicStream;

// Client connection options for receive windows: auto-tuning, and the
// initial stream window it starts from.
constexpr QuicTag kAFCW = MakeQuicTag('A', 'F', 'C', 'W');
constexpr QuicTag kIFW5 = MakeQuicTag('I', 'F', 'W', '5');
constexpr QuicTag kIFW6 = MakeQuicTag('I', 'F', 'W', '6');
constexpr QuicTag kIFW7 = MakeQuicTag('I', 'F', 'W', '7');

class QuicSession : public QuicConnectionVisitorInterface {
 public:
  enum CryptoHandshakeEvent : int32_t {
    ENCRYPTION_FIRST_ESTABLISHED = 0,
    ENCRYPTION_REESTABLISHED = 1,
    HANDSHAKE_CONFIRMED = 2,
  };

  // The liveness word: ALIVE from construction until destruction begins.
  static constexpr uint32_t kAlive = 0xCA11AB13;
  static constexpr uint32_t kDead = 0xDEADBEEF;
  static constexpr QuicStreamId kConnectionLevelId = 0;

  // Takes over |connection|.
  QuicSession(QuicConnection* connection, const QuicConfig& config);
  ~QuicSession() override;
  QuicSession(const QuicSession&) = delete;
  QuicSession& operator=(const QuicSession&) = delete;

  // --- QuicConnectionVisitorInterface (reached through the shim) ---
  void OnStreamFrame(const QuicStreamFrame& frame) override;
  void OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) override;
  void OnBlockedFrame(const QuicBlockedFrame& frame) override;
  void OnRstStream(const QuicRstStreamFrame& frame) override;
  void OnGoAway(const QuicGoAwayFrame& frame) override;
  void OnConnectionClosed(QuicErrorCode error, bool from_peer) override;
  void OnWriteBlocked() override {}
  void OnSuccessfulVersionNegotiation(const QuicVersion& /*version*/) override {}
  void OnCanWrite() override;
  void OnCongestionWindowChange(QuicByteCount /*congestion_window*/) override {}
  void OnCongestionWindowChange(QuicTime /*now*/) override {}
  void OnConnectionMigration() override {}
  bool WillingAndAbleToWrite() const override;
  bool HasPendingHandshake() const override { return has_pending_handshake_; }
  bool HasOpenDynamicStreams() const override { return GetNumOpenStreams() > 0; }
  void OnConnectionTimeout(QuicErrorCode /*error*/) override {}
  // The connection stays open.
  bool OnPublicReset(const QuicPublicResetPacket& /*packet*/) override { return false; }
  void OnPacketHopReceived(QuicPacketNumber /*new_packet_number*/,
                           QuicPacketNumber /*last_packet_number*/) override {}
  void OnAlternativeDecrypterSuccess() override {}
  void OnUnableProcessPacket(QuicErrorCode /*error*/, const QuicEncryptedPacket& /*packet*/) override {}
  // The subclass maps it.
  void OnSaveDBError(int32_t /*code*/) override {}

  // --- The session's own operations ---
  // Called by the owner after construction: installs the shim as the
  // connection's visitor, applies the configuration and registers the
  // crypto stream.
  virtual void Initialize();
  virtual QuicConsumedData WritevData(QuicStreamId id, const QuicIOVector& iov,
                                      QuicStreamOffset offset, bool fin,
                                      FecProtection fec_protection,
                                      QuicAckNotifier::DelegateInterface* ack_notifier_delegate,
                                      uint8_t data_flag);
  virtual void SendRstStream(QuicStreamId id, QuicRstStreamErrorCode error,
                             QuicStreamOffset bytes_written);
  virtual void CloseStream(QuicStreamId id);
  virtual bool IsEncryptionEstablished();
  virtual bool IsCryptoHandshakeConfirmed();
  virtual void OnConfigNegotiated();
  virtual void OnCryptoHandshakeEvent(CryptoHandshakeEvent event);
  virtual void OnCryptoHandshakeMessageSent(const CryptoHandshakeMessage& /*message*/) {}
  virtual void OnCryptoHandshakeMessageReceived(const CryptoHandshakeMessage& /*message*/) {}
  // Dynamic streams plus peer-created ids minus draining streams; it decides
  // pings.
  virtual size_t GetNumOpenStreams() const;
  // Null refuses the stream. The session activates what it gets.
  virtual ReliableQuicStream* CreateIncomingDynamicStream(QuicStreamId id) = 0;
  virtual ReliableQuicStream* CreateOutgoingDynamicStream() = 0;
  virtual QuicCryptoStream* GetCryptoStream() = 0;
  // Takes |stream| into the dynamic map.
  virtual void ActivateStream(ReliableQuicStream* stream);
  // After every frame and write event the shim passes on.
  virtual void PostProcessAfterData();

  // Ends the process when the session was destroyed; for components that
  // keep a session pointer.
  void CrashIfInvalid() const;
  void EnableAutoTuneReceiveWindows();
  // Skips ids a peer has already opened or closed, so our own streams never
  // collide with them.
  QuicStreamId GetNextOutgoingStreamId();
  // The static stream, else the dynamic one, creating an incoming stream for
  // an id never seen.
  ReliableQuicStream* GetStream(QuicStreamId id);
  ReliableQuicStream* GetOrCreateDynamicStream(QuicStreamId id);
  bool IsClosedStream(QuicStreamId id) const;
  void MarkConnectionLevelWriteBlocked(QuicStreamId id, QuicPriority priority);
  // The stream has sent and received its FIN but still exists.
  void StreamDraining(QuicStreamId id);
  void UpdateFlowControlOnFinalReceivedByteOffset(QuicStreamId id, QuicStreamOffset final_offset);
  void OnNewStreamFlowControlWindow(QuicStreamOffset new_window);
  void OnNewSessionFlowControlWindow(QuicStreamOffset new_window);
  void AdjustInitialFlowControlWindows(size_t stream_window);
  void set_max_open_streams(size_t max_open_streams);

  QuicConnection* connection() { return connection_.get(); }
  const QuicConnection* connection() const { return connection_.get(); }
  QuicConfig* config() { return &config_; }
  QuicFlowController* flow_controller() { return &flow_controller_; }
  const QuicFlowController* flow_controller() const { return &flow_controller_; }
  Perspective perspective() const;
  QuicErrorCode error() const { return error_; }
  void set_error(QuicErrorCode error) { error_ = error; }
  size_t max_open_streams() const { return max_open_streams_; }
  QuicStreamId next_outgoing_stream_id() const { return next_stream_id_; }
  size_t num_incoming_open_streams() const { return incoming_open_streams_.size(); }
  size_t num_locally_closed_incoming_streams_highest_offset() const {
    return locally_closed_streams_highest_offset_.size();
  }
  const QuicWriteBlockedList& write_blocked_list() const { return write_blocked_list_; }
  uint32_t liveness() const { return liveness_; }

  using StreamMap = std::unordered_map<QuicStreamId, ReliableQuicStream*>;
  const StreamMap& dynamic_streams() const { return dynamic_stream_map_; }
  const StreamMap& static_streams() const { return static_stream_map_; }

 protected:
  StreamMap& static_stream_map() { return static_stream_map_; }
  StreamMap& dynamic_stream_map() { return dynamic_stream_map_; }
  // Closed but not deleted; the subclass deletes them one by one.
  std::vector<ReliableQuicStream*>* closed_streams() { return &closed_streams_; }
  void CloseStreamInner(QuicStreamId id, bool locally_reset);
  const char* Endpoint() const;

 private:
  class VisitorShim;
  static constexpr int kMaxStackFrames = 32;

  void CaptureStackTrace();
  // False (and the connection closes) for a window below the floor.
  bool PeerWindowIsValid(QuicStreamOffset window, const char* kind);

  // Streams closed here before the peer's final offset arrived, with the
  // highest offset they had received.
  std::map<QuicStreamId, QuicStreamOffset> locally_closed_streams_highest_offset_;
  std::unique_ptr<QuicConnection> connection_;
  std::unique_ptr<VisitorShim> visitor_shim_;
  std::vector<ReliableQuicStream*> closed_streams_;
  QuicConfig config_;
  size_t max_open_streams_;
  StreamMap static_stream_map_;
  // Owned.
  StreamMap dynamic_stream_map_;
  QuicStreamId next_stream_id_;
  // Grows with every peer stream the connection sees, as the ids of closed
  // streams do.
  std::unordered_set<QuicStreamId> available_peer_stream_ids_;
  std::unordered_set<QuicStreamId> draining_streams_;
  // Streams created for the peer that are still in the dynamic map; they are
  // what the incoming-stream limit counts.
  std::unordered_set<QuicStreamId> incoming_open_streams_;
  QuicWriteBlockedList write_blocked_list_;
  QuicStreamId largest_peer_created_stream_id_;
  QuicErrorCode error_ = QUIC_NO_ERROR;
  QuicFlowController flow_controller_;
  bool has_pending_handshake_ = false;
  std::unordered_set<QuicStreamId> closed_stream_ids_;
  uint32_t liveness_ = kDead;
  // Return addresses only; symbolised when crashing.
  void* stack_trace_[kMaxStackFrames];
  int stack_trace_size_ = 0;
};

}  // namespace net

#endif  // QUIC_SESSION_QUIC_SESSION_H_
