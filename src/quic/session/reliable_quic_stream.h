// The base of every stream of a session: hands received frames to its
// sequencer after the stream and connection receive windows accept them,
// writes through the session within both send windows and queues what the
// connection cannot take yet, keeps the FIN and RST_STREAM state of both
// directions, and asks the session to close it once both sides are done.
// Subclasses read in OnDataAvailable and give their write priority.
#ifndef QUIC_SESSION_RELIABLE_QUIC_STREAM_H_
#define QUIC_SESSION_RELIABLE_QUIC_STREAM_H_

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>

#include "quic/congestion/quic_ack_notifier.h"
#include "quic/core/quic_protocol.h"
#include "quic/core/quic_tag.h"
#include "quic/session/quic_flow_controller.h"
#include "quic/session/quic_packet_generator.h"
#include "quic/session/quic_stream_sequencer.h"
#include "quic/session/quic_write_blocked_list.h"

namespace net {

class QuicSession;

// The client option asking for FEC on every stream write.
constexpr QuicTag kFSTR = MakeQuicTag('F', 'S', 'T', 'R');

enum FecPolicy : int32_t {
  FEC_PROTECT_ALWAYS = 0,
  FEC_PROTECT_OPTIONAL = 1,
};

class ReliableQuicStream : public QuicStreamSequencer::StreamInterface {
 public:
  ReliableQuicStream(QuicStreamId id, QuicSession* session);
  ~ReliableQuicStream() override;
  ReliableQuicStream(const ReliableQuicStream&) = delete;
  ReliableQuicStream& operator=(const ReliableQuicStream&) = delete;

  // Every STREAM frame of this stream. The session has checked that
  // offset + length does not wrap.
  virtual void OnStreamFrame(const QuicStreamFrame& frame);
  // The session gives the stream a turn: writes what is queued.
  virtual void OnCanWrite();
  // Called by the session when it closes the stream: closes both sides,
  // sends RST_STREAM when neither FIN nor RST went out, and counts the bytes
  // received but never read as consumed.
  virtual void OnClose();
  virtual void OnStreamReset(const QuicRstStreamFrame& frame);
  virtual void OnConnectionClosed(QuicErrorCode error, bool from_peer);
  void OnDataAvailable() override = 0;
  void Reset(QuicRstStreamErrorCode error) override;
  virtual void CloseConnection(QuicErrorCode error);
  void CloseConnectionWithDetails(QuicErrorCode error, const std::string& details) override;
  // 0 (highest) to 7.
  virtual QuicPriority EffectivePriority() const = 0;
  virtual void OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame);
  virtual void CloseReadSide();

  void CloseWriteSide();
  // Writes |data| or queues what cannot leave yet (a private copy). With a
  // delegate, it hears once, after every packet carrying any of the data is
  // acked.
  void WriteOrBufferData(std::string_view data, bool fin,
                         QuicAckNotifier::DelegateInterface* ack_notifier_delegate);
  // Writes what the stream and connection send windows allow, without
  // queueing; a write that cannot finish marks the stream write-blocked.
  QuicConsumedData WritevData(const struct iovec* iov, int iov_count, bool fin,
                              QuicAckNotifier::DelegateInterface* ack_notifier_delegate);
  void MaybeSendBlocked();
  void AddBytesSent(QuicByteCount bytes);
  void AddBytesConsumed(QuicByteCount bytes) override;
  void AddBytesReceivedForConnection(QuicByteCount bytes) override;
  // Raises the highest received offset of the stream and, by the same
  // increment, of the connection; false when it did not rise.
  bool MaybeIncreaseHighestReceivedOffset(QuicStreamOffset new_offset);
  void UpdateSendWindowOffset(QuicStreamOffset new_offset);
  // The smaller of the stream's and (when it counts) the connection's send
  // window, saturated at 32 bits: a peer's offset can put it above 4 GiB.
  uint32_t GetSendWindowSize() const;
  FecProtection GetFecProtection() const;
  QuicVersion version() const;

  QuicStreamId id() const override { return id_; }
  QuicByteCount ReceiveWindowSize() const override { return flow_controller_.receive_window_size(); }
  QuicSession* session() const { return session_; }
  QuicFlowController* flow_controller() { return &flow_controller_; }
  const QuicFlowController* flow_controller() const { return &flow_controller_; }
  QuicStreamSequencer* sequencer() { return &sequencer_; }
  const QuicStreamSequencer* sequencer() const { return &sequencer_; }
  QuicRstStreamErrorCode stream_error() const { return stream_error_; }
  QuicErrorCode connection_error() const { return connection_error_; }
  bool read_side_closed() const { return read_side_closed_; }
  bool write_side_closed() const { return write_side_closed_; }
  bool fin_buffered() const { return fin_buffered_; }
  bool fin_sent() const { return fin_sent_; }
  bool fin_received() const { return fin_received_; }
  bool rst_sent() const { return rst_sent_; }
  bool rst_received() const { return rst_received_; }
  void set_rst_sent(bool rst_sent) { rst_sent_ = rst_sent; }
  QuicStreamOffset stream_bytes_read() const { return stream_bytes_read_; }
  QuicStreamOffset stream_bytes_written() const { return stream_bytes_written_; }
  size_t queued_data_count() const { return queued_data_.size(); }
  bool stream_contributes_to_connection_flow_control() const {
    return stream_contributes_to_connection_flow_control_;
  }
  FecPolicy fec_policy() const { return fec_policy_; }
  uint8_t data_flag() const { return data_flag_; }
  Perspective perspective() const { return perspective_; }

 protected:
  void set_stream_contributes_to_connection_flow_control(bool contributes) {
    stream_contributes_to_connection_flow_control_ = contributes;
  }
  void set_data_flag(uint8_t flag) { data_flag_ = flag; }
  const char* Endpoint() const { return perspective_ == IS_SERVER ? "Server: " : "Client: "; }

 private:
  class ProxyAckNotifierDelegate;
  struct PendingData {
    PendingData(std::string data, ProxyAckNotifierDelegate* delegate);
    PendingData(PendingData&& other) noexcept;
    PendingData& operator=(PendingData&&) = delete;
    PendingData(const PendingData&) = delete;
    ~PendingData();

    std::string data;
    // Bytes of |data| already written.
    size_t offset = 0;
    // One reference held; may be null.
    ProxyAckNotifierDelegate* delegate;
  };

  // Fails the final-offset rows: a peer's final offset that moves a FIN or
  // lies below what it already sent closes the connection.
  bool FinalOffsetIsValid(QuicStreamOffset final_offset);
  // The stream's or the connection's receive window was passed.
  bool ReceiveWindowViolated();
  // The smaller of the stream's send window and, when the stream counts
  // toward it, the connection's.
  QuicByteCount SendWindow() const;

  std::list<PendingData> queued_data_;
  QuicStreamSequencer sequencer_;
  QuicStreamId id_;
  QuicSession* session_;
  // Payload bytes of every STREAM frame, duplicates included.
  QuicStreamOffset stream_bytes_read_ = 0;
  // The offset of the next write.
  QuicStreamOffset stream_bytes_written_ = 0;
  QuicRstStreamErrorCode stream_error_ = QUIC_STREAM_NO_ERROR;
  QuicErrorCode connection_error_ = QUIC_NO_ERROR;
  bool read_side_closed_ = false;
  bool write_side_closed_ = false;
  bool fin_buffered_ = false;
  bool fin_sent_ = false;
  bool fin_received_ = false;
  bool rst_sent_ = false;
  bool rst_received_ = false;
  FecPolicy fec_policy_;
  Perspective perspective_;
  QuicFlowController flow_controller_;
  QuicFlowController* connection_flow_controller_;
  // The crypto stream does not count toward connection flow control.
  bool stream_contributes_to_connection_flow_control_ = true;
  // Copied into every STREAM frame this stream writes.
  uint8_t data_flag_ = 0;
};

}  // namespace net

#endif  // QUIC_SESSION_RELIABLE_QUIC_STREAM_H_
