// QUIC flow control for one stream or, with stream id 0, for a whole
// connection. The send side holds the peer's limit and says when it is
// reached (one BLOCKED frame per limit); the receive side holds our limit,
// spots a peer that goes beyond it, and announces a larger one (WINDOW_UPDATE)
// once the reader has used half of the window. With auto-tuning the window
// doubles, up to a limit, while updates follow each other faster than two
// smoothed RTTs.
#ifndef QUIC_SESSION_QUIC_FLOW_CONTROLLER_H_
#define QUIC_SESSION_QUIC_FLOW_CONTROLLER_H_

#include <cstdint>

#include "quic/core/quic_protocol.h"
#include "quic/core/quic_time.h"

namespace net {

class QuicConnection;

class QuicFlowController {
 public:
  // The largest receive window auto-tuning may reach.
  static constexpr QuicByteCount kStreamReceiveWindowLimit = 16 * 1024 * 1024;
  static constexpr QuicByteCount kSessionReceiveWindowLimit = 24 * 1024 * 1024;
  // The connection-level limit of the endpoints' large-window mode.
  static constexpr QuicByteCount kLargeSessionReceiveWindowLimit = 1024 * 1024 * 1024;

  // |connection| is not owned and outlives the controller; it sends the
  // frames and supplies the clock and the RTT.
  QuicFlowController(QuicConnection* connection, QuicStreamId id, Perspective perspective,
                     QuicStreamOffset send_window_offset,
                     QuicStreamOffset receive_window_offset,
                     bool should_auto_tune_receive_window);
  ~QuicFlowController();
  QuicFlowController(const QuicFlowController&) = delete;
  QuicFlowController& operator=(const QuicFlowController&) = delete;

  // The reader consumed |bytes| (or, in consume-on-receipt mode, they
  // arrived); may send a WINDOW_UPDATE.
  void AddBytesConsumed(QuicByteCount bytes);
  // Sending beyond the peer's limit is our own fault: logged, clamped to the
  // limit, and the connection closes with QUIC_FLOW_CONTROL_SENT_TOO_MUCH_DATA.
  void AddBytesSent(QuicByteCount bytes);
  // True when |offset| raised the highest received offset.
  bool UpdateHighestReceivedOffset(QuicStreamOffset offset);
  // Raises the highest received offset by |increment|, saturated so that a
  // wrapped sum can never pass the window check.
  bool IncreaseHighestReceivedOffsetBy(QuicByteCount increment);
  // The peer went beyond our announced limit.
  bool FlowControlViolation();

  bool IsBlocked() const { return SendWindowSize() == 0; }
  QuicByteCount SendWindowSize() const;
  void MaybeSendBlocked();
  // Raises the peer's limit; true when we were blocked before. A lower or
  // equal offset changes nothing and gives false.
  bool UpdateSendWindowOffset(QuicStreamOffset new_send_window_offset);
  // Only before the first WINDOW_UPDATE; later calls are logged and ignored.
  void UpdateReceiveWindowSize(QuicStreamOffset size);

  QuicStreamId id() const { return id_; }
  QuicByteCount bytes_sent() const { return bytes_sent_; }
  QuicByteCount bytes_consumed() const { return bytes_consumed_; }
  QuicStreamOffset highest_received_byte_offset() const { return highest_received_byte_offset_; }
  QuicStreamOffset send_window_offset() const { return send_window_offset_; }
  QuicStreamOffset receive_window_offset() const { return receive_window_offset_; }
  QuicByteCount receive_window_size() const { return receive_window_size_; }
  QuicByteCount receive_window_size_limit() const { return receive_window_size_limit_; }
  bool auto_tune_receive_window() const { return auto_tune_receive_window_; }
  bool consume_on_receipt() const { return consume_on_receipt_; }

  void set_auto_tune_receive_window(bool enabled) { auto_tune_receive_window_ = enabled; }
  void set_receive_window_size_limit(QuicByteCount limit) { receive_window_size_limit_ = limit; }
  // Connection level only: stream data counts as consumed when a stream
  // buffers it, not when the reader takes it.
  void set_consume_on_receipt(bool enabled) { consume_on_receipt_ = enabled; }

 private:
  void MaybeSendWindowUpdate();
  // Run just before each WINDOW_UPDATE.
  void MaybeIncreaseMaxWindowSize();
  const char* Endpoint() const { return perspective_ == IS_SERVER ? "Server: " : "Client: "; }

  QuicConnection* connection_;
  QuicStreamId id_;
  Perspective perspective_;
  QuicByteCount bytes_sent_ = 0;
  QuicStreamOffset send_window_offset_;
  QuicByteCount bytes_consumed_ = 0;
  QuicStreamOffset highest_received_byte_offset_ = 0;
  QuicStreamOffset receive_window_offset_;
  // Kept open ahead of bytes_consumed_.
  QuicByteCount receive_window_size_;
  QuicByteCount receive_window_size_limit_;
  bool auto_tune_receive_window_;
  // The send window offset at which the last BLOCKED frame went out.
  QuicStreamOffset last_blocked_send_window_offset_ = 0;
  // Zero until the first WINDOW_UPDATE.
  QuicTime prev_window_update_time_ = QuicTime::Zero();
  bool consume_on_receipt_ = false;
};

}  // namespace net

#endif  // QUIC_SESSION_QUIC_FLOW_CONTROLLER_H_
