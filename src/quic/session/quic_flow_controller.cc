/*
 * Keeps both directions of flow control as absolute byte offsets that only grow, so each check is
 * a comparison of a running total with a limit. On the receive side the caller records arrivals,
 * asks FlowControlViolation() about them, and reports what was read through AddBytesConsumed(),
 * which can enlarge the window and announce a new offset in the same call. On the send side
 * AddBytesSent() uses up the peer's limit, MaybeSendBlocked() reports that it is used up, and
 * UpdateSendWindowOffset() raises it. The two sides share the connection, the stream id and the
 * role, but no counters.
 */
#include "quic/session/quic_flow_controller.h"

#include <algorithm>
#include <limits>

#include "base/logging.h"
#include "quic/congestion/rtt_stats.h"
#include "quic/core/quic_clock.h"
#include "quic/session/quic_connection.h"

namespace net {

namespace {

// Auto-tuning is a fixed setting that is on; each controller's flag decides.
constexpr bool kAutoTuneReceiveWindows = true;

}  // namespace

// The receive window's size and offset start out equal, and UpdateReceiveWindowSize() later relies
// on that. The size limit caps growth by auto-tuning alone; the initial window is not checked
// against it.
QuicFlowController::QuicFlowController(QuicConnection* connection, QuicStreamId id,
                                       Perspective perspective,
                                       QuicStreamOffset send_window_offset,
                                       QuicStreamOffset receive_window_offset,
                                       bool should_auto_tune_receive_window)
    : connection_(connection),
      id_(id),
      perspective_(perspective),
      send_window_offset_(send_window_offset),
      receive_window_offset_(receive_window_offset),
      receive_window_size_(receive_window_offset),
      receive_window_size_limit_(id == 0 ? kSessionReceiveWindowLimit : kStreamReceiveWindowLimit),
      auto_tune_receive_window_(should_auto_tune_receive_window) {
  VLOG(1) << Endpoint() << "\t" << connection_->connection_id() << "\t L" << connection_->layer()
          << " Created flow controller for stream " << id_
          << ", setting initial receive window offset to: " << receive_window_offset_
          << ", max receive window to: " << receive_window_size_
          << ", max receive window limit to: " << receive_window_size_limit_
          << ", setting send window offset to: " << send_window_offset_;
}

QuicFlowController::~QuicFlowController() = default;

void QuicFlowController::AddBytesConsumed(QuicByteCount bytes) {
  bytes_consumed_ += bytes;
  VLOG(1) << Endpoint() << "Stream " << id_ << " consumed: " << bytes_consumed_;
  // Runs after the total is raised, so the window check already counts these bytes.
  MaybeSendWindowUpdate();
}

bool QuicFlowController::UpdateHighestReceivedOffset(QuicStreamOffset offset) {
  // Duplicate or reordered data ends at or below the mark and changes nothing. The mark may pass
  // the receive window here; FlowControlViolation() is the separate check for that.
  if (offset <= highest_received_byte_offset_) return false;
  VLOG(1) << Endpoint() << "Stream " << id_ << " highest byte offset increased from: "
          << highest_received_byte_offset_ << " to " << offset;
  highest_received_byte_offset_ = offset;
  return true;
}

bool QuicFlowController::IncreaseHighestReceivedOffsetBy(QuicByteCount increment) {
  // With the mark 10 below the maximum, an increment of 25 is cut to 10. At the maximum the room
  // is 0, so the mark stays and the result is false.
  const QuicStreamOffset room = std::numeric_limits<QuicStreamOffset>::max() - highest_received_byte_offset_;
  return UpdateHighestReceivedOffset(highest_received_byte_offset_ + std::min(increment, room));
}

void QuicFlowController::AddBytesSent(QuicByteCount bytes) {
  // Compares with the room left instead of adding to bytes_sent_, because that sum could wrap.
  // With a limit of 1000 and 900 sent, 100 more bytes pass and 101 close the connection.
  if (bytes > send_window_offset_ - std::min(bytes_sent_, send_window_offset_)) {
    LOG(ERROR) << Endpoint() << "Stream " << id_ << " Trying to send an extra " << bytes
               << " bytes, when bytes_sent = " << bytes_sent_
               << ", and send_window_offset_ = " << send_window_offset_;
    bytes_sent_ = send_window_offset_;
    connection_->SendConnectionClose(QUIC_FLOW_CONTROL_SENT_TOO_MUCH_DATA);
    return;
  }
  bytes_sent_ += bytes;
  VLOG(1) << Endpoint() << "Stream " << id_ << " sent: " << bytes_sent_;
}

bool QuicFlowController::FlowControlViolation() {
  // Reaching the limit exactly is allowed: with an offset of 1000 the peer may send 1000 bytes,
  // and 1001 is a violation.
  if (highest_received_byte_offset_ <= receive_window_offset_) return false;
  LOG(ERROR) << Endpoint() << "Flow control violation on stream " << id_
             << ", receive window offset: " << receive_window_offset_
             << ", highest received byte offset: " << highest_received_byte_offset_;
  return true;
}

void QuicFlowController::MaybeIncreaseMaxWindowSize() {
  if (!kAutoTuneReceiveWindows) return;
  const QuicTime now = connection_->clock()->ApproximateNow();
  const QuicTime previous = prev_window_update_time_;
  // Stored before the remaining early returns, so the time stays current while auto-tuning is off
  // or the RTT is zero, and a later update measures from the one just before it.
  prev_window_update_time_ = now;
  if (!previous.IsInitialized()) {
    VLOG(1) << Endpoint() << "first window update for stream " << id_;
    return;
  }
  if (!auto_tune_receive_window_) return;
  const QuicTime::Delta rtt = connection_->sent_packet_manager().GetRttStats()->smoothed_rtt();
  // A zero RTT would make the two-RTT bound zero as well, leaving nothing to compare the interval
  // with.
  if (rtt.IsZero()) {
    VLOG(1) << Endpoint() << "rtt zero for stream " << id_;
    return;
  }
  const QuicTime::Delta since_last = now.Subtract(previous);
  const QuicTime::Delta two_rtt = rtt.Multiply(2);
  // With an RTT of 50 ms the bound is 100 ms: updates 80 ms apart double the window, updates
  // exactly 100 ms apart do not.
  const bool adjust = since_last < two_rtt;
  VLOG(1) << connection_->connection_id() << "\t L" << connection_->layer()
          << "\t FlowControl(us): since_last= " << since_last.ToMicroseconds() << "\t two_rtt= "
          << two_rtt.ToMicroseconds() << "\t Adjust= " << (adjust ? 1 : 0)
          << "\t WorkMode= " << connection_->work_mode();
  // Updates slower than two RTTs mean the window is not what limits us.
  if (!adjust) return;
  const QuicByteCount old_size = receive_window_size_;
  // The inner min caps the doubling: 10 MB under a 16 MB limit becomes 16 MB, not 20. The outer
  // max keeps a window already above the limit, say 20 MB, from shrinking to it.
  receive_window_size_ = std::max(old_size, std::min(2 * old_size, receive_window_size_limit_));
  if (receive_window_size_ > old_size) {
    VLOG(1) << Endpoint() << " FlowControl Connection Id = " << connection_->connection_id()
            << " L" << connection_->layer() << " New max window increase for stream " << id_
            << " after " << since_last.ToMicroseconds() << " us, and RTT is "
            << rtt.ToMicroseconds() << "us. max wndw: " << receive_window_size_;
  } else {
    VLOG(1) << Endpoint() << " FlowControl Max window at limit for stream " << id_ << " after "
            << since_last.ToMicroseconds() << " us, and RTT is " << rtt.ToMicroseconds()
            << "us. Limit size: " << receive_window_size_;
  }
}

void QuicFlowController::MaybeSendWindowUpdate() {
  // The stream checks the peer against the window before counting, so
  // consumption never passes the offset; the guard keeps the arithmetic
  // unsigned-safe whatever a caller does.
  const QuicByteCount available =
      receive_window_offset_ - std::min(bytes_consumed_, receive_window_offset_);
  const QuicByteCount threshold = receive_window_size_ / 2;
  if (available >= threshold) {
    if (IsPacketHistoryEnabled()) {
      VLOG(1) << Endpoint() << connection_->connection_id() << " L" << connection_->layer()
              << " Not sending WindowUpdate for stream " << id_
              << ", available window: " << available << ">= threshold: " << threshold
              << " receive_window_offset_=" << receive_window_offset_
              << " bytes_consumed_=" << bytes_consumed_;
    }
    return;
  }
  // Must come before the offset is raised, so that a doubled window is announced in this update.
  // The threshold above still uses the old size.
  MaybeIncreaseMaxWindowSize();
  // Reopens the full window ahead of the reader. With size 1000, offset 1000 and 600 consumed, 400
  // is available and the offset becomes 1600; had the size just doubled to 2000, it would become
  // 2600.
  receive_window_offset_ += receive_window_size_ - available;
  if (IsPacketHistoryEnabled()) {
    VLOG(1) << Endpoint() << "Sending WindowUpdate frame for stream on"
            << connection_->connection_id() << " " << id_ << ", consumed bytes: " << bytes_consumed_
            << ", available window: " << available << ", and threshold: " << threshold
            << ", and receive window size: " << receive_window_size_
            << ". New receive window offset is: " << receive_window_offset_;
  }
  connection_->SendWindowUpdate(id_, receive_window_offset_);
}

QuicByteCount QuicFlowController::SendWindowSize() const {
  // The comparison comes first because an unsigned subtraction would wrap to a huge window.
  return bytes_sent_ >= send_window_offset_ ? 0 : send_window_offset_ - bytes_sent_;
}

void QuicFlowController::MaybeSendBlocked() {
  if (SendWindowSize() != 0 || last_blocked_send_window_offset_ >= send_window_offset_) return;
  VLOG(1) << Endpoint() << connection_->work_mode() << " Stream " << id_
          << " is flow control blocked. " << "Send window: " << SendWindowSize()
          << ", bytes sent: " << bytes_sent_ << ", send limit: " << send_window_offset_;
  connection_->SendBlocked(id_);
  // UpdateSendWindowOffset() only raises the limit, so a new limit lies above this mark and
  // permits one more BLOCKED frame.
  last_blocked_send_window_offset_ = send_window_offset_;
}

bool QuicFlowController::UpdateSendWindowOffset(QuicStreamOffset new_send_window_offset) {
  if (new_send_window_offset <= send_window_offset_) return false;
  VLOG(1) << Endpoint() << connection_->work_mode() << " UpdateSendWindowOffset for stream "
          << id_ << " with new offset " << new_send_window_offset
          << " current offset: " << send_window_offset_ << " bytes_sent: " << bytes_sent_;
  // Taken before the limit changes. With 1000 bytes sent against a limit of 1000, a raise to 1500
  // gives true; with 999 sent it gives false.
  const bool blocked = bytes_sent_ >= send_window_offset_;
  send_window_offset_ = new_send_window_offset;
  return blocked;
}

void QuicFlowController::UpdateReceiveWindowSize(QuicStreamOffset size) {
  VLOG(1) << Endpoint() << "UpdateReceiveWindowSize for stream " << id_ << ": " << size;
  // Equality stands for "no update sent yet": the first WINDOW_UPDATE moves the offset to the
  // consumed bytes plus the size, which is past the size.
  if (receive_window_size_ != receive_window_offset_) {
    LOG(ERROR) << "receive_window_size_:" << receive_window_size_
               << " != receive_window_offset:" << receive_window_offset_;
    return;
  }
  receive_window_size_ = size;
  receive_window_offset_ = size;
}

}  // namespace net
