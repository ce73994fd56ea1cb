/*
 * Ties one stream to its session. Incoming frames pass the stream's and the connection's flow
 * controllers before they reach sequencer_, which calls back with the counts of bytes received and
 * consumed. Outgoing data goes from WriteOrBufferData to WritevData, and what is not taken waits
 * in queued_data_ until OnCanWrite sends it in order. The two directions close separately, and the
 * one that closes second asks the session to close the stream.
 * stream_contributes_to_connection_flow_control_ decides whether byte counts are charged to the
 * connection as well.
 */
#include "quic/session/reliable_quic_stream.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/logging.h"
#include "quic/core/quic_config.h"
#include "quic/session/quic_connection.h"
#include "quic/session/quic_session.h"

namespace net {

// Stands between one WriteOrBufferData call and the caller's delegate: every
// WritevData of that data adds one pending ack, and the caller hears once,
// when the last of them is acked after the last byte was written.
class ReliableQuicStream::ProxyAckNotifierDelegate : public QuicAckNotifier::DelegateInterface {
 public:
  // The reference taken here is given back in the destructor, so the caller's delegate lives as
  // long as the proxy.
  explicit ProxyAckNotifierDelegate(QuicAckNotifier::DelegateInterface* delegate)
      : delegate_(delegate) {
    delegate_->AddRef();
  }

  void OnAckNotification(int num_retransmitted_packets, int num_retransmitted_bytes,
                         QuicTime::Delta delta_largest_observed) override {
    --pending_acks_;
    num_retransmitted_packets_ += num_retransmitted_packets;
    num_retransmitted_bytes_ += num_retransmitted_bytes;
    // Both conditions are needed. If 600 of 1000 bytes are written and acked while 400 are still
    // queued, pending_acks_ is back at 0 but wrote_last_data_ is false, so the delegate is not
    // called yet.
    if (wrote_last_data_ && pending_acks_ == 0) {
      delegate_->OnAckNotification(num_retransmitted_packets_, num_retransmitted_bytes_,
                                   delta_largest_observed);
    }
  }

  void WroteData(bool last_data) {
    // Once the last data is written the delegate may already have been notified, so no further
    // write may be counted.
    CHECK(!wrote_last_data_);
    ++pending_acks_;
    wrote_last_data_ = last_data;
  }

 protected:
  // Not public, so the proxy is destroyed through its reference count and not by a plain delete.
  ~ProxyAckNotifierDelegate() override { delegate_->Release(); }

 private:
  QuicAckNotifier::DelegateInterface* delegate_;
  int32_t pending_acks_ = 0;
  bool wrote_last_data_ = false;
  int32_t num_retransmitted_packets_ = 0;
  int32_t num_retransmitted_bytes_ = 0;
};

ReliableQuicStream::PendingData::PendingData(std::string data, ProxyAckNotifierDelegate* delegate)
    : data(std::move(data)), delegate(delegate) {
  // A queued record holds its own reference, because it outlives the WriteOrBufferData call that
  // made it.
  if (delegate) delegate->AddRef();
}

ReliableQuicStream::PendingData::PendingData(PendingData&& other) noexcept
    : data(std::move(other.data)), offset(other.offset), delegate(other.delegate) {
  // The reference moves along with the pointer; leaving it behind would release it twice.
  other.delegate = nullptr;
}

ReliableQuicStream::PendingData::~PendingData() {
  if (delegate) delegate->Release();
}

namespace {

QuicStreamOffset InitialSendWindow(const QuicConfig& config) {
  // Peers' values are never processed, so the second case is what runs:
  // both ends must be configured with the same windows.
  return config.HasReceivedInitialStreamFlowControlWindowBytes()
             ? config.ReceivedInitialStreamFlowControlWindowBytes()
             : config.GetInitialSessionFlowControlWindowToSend();
}

}  // namespace

// sequencer_ receives this before the stream is fully built, which works because its constructor
// only stores the pointer. connection_flow_controller_ belongs to the session and is only borrowed
// here.
ReliableQuicStream::ReliableQuicStream(QuicStreamId id, QuicSession* session)
    : sequencer_(this),
      id_(id),
      session_(session),
      fec_policy_(session->config()->HasClientSentConnectionOption(kFSTR, session->perspective())
                      ? FEC_PROTECT_ALWAYS
                      : FEC_PROTECT_OPTIONAL),
      perspective_(session->perspective()),
      flow_controller_(session->connection(), id, session->perspective(),
                       InitialSendWindow(*session->config()),
                       session->config()->GetInitialStreamFlowControlWindowToSend(),
                       session->flow_controller()->auto_tune_receive_window()),
      connection_flow_controller_(session->flow_controller()) {
  session->CrashIfInvalid();
}

ReliableQuicStream::~ReliableQuicStream() = default;

void ReliableQuicStream::OnStreamFrame(const QuicStreamFrame& frame) {
  if (read_side_closed_) {
    VLOG(1) << Endpoint() << "Ignoring frame " << frame.stream_id;
    return;
  }
  if (frame.stream_id != id_) {
    session_->CrashIfInvalid();
    session_->connection()->SendConnectionClose(QUIC_INTERNAL_ERROR);
    return;
  }
  if (frame.fin) {
    fin_received_ = true;
    // Draining starts once both FINs have passed. WritevData makes the same call for the case
    // where ours is the second.
    if (fin_sent_) session_->StreamDraining(id_);
  }
  stream_bytes_read_ += frame.data.size();
  // The windows need checking only when the frame raises the highest offset. This comes before the
  // sequencer sees the frame, so data beyond a window is not buffered.
  if (MaybeIncreaseHighestReceivedOffset(frame.offset + frame.data.size()) &&
      ReceiveWindowViolated()) {
    return;
  }
  sequencer_.OnStreamFrame(frame);
}

bool ReliableQuicStream::ReceiveWindowViolated() {
  if (!flow_controller_.FlowControlViolation() &&
      !connection_flow_controller_->FlowControlViolation()) {
    return false;
  }
  session_->CrashIfInvalid();
  session_->connection()->SendConnectionClose(QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA);
  return true;
}

bool ReliableQuicStream::MaybeIncreaseHighestReceivedOffset(QuicStreamOffset new_offset) {
  // Taken before the update, which moves the highest offset. Going from 1000 to 1500 charges the
  // connection 500. A lower new_offset makes the subtraction wrap, but the result is used only
  // after the update has returned true.
  const QuicByteCount increment = new_offset - flow_controller_.highest_received_byte_offset();
  if (!flow_controller_.UpdateHighestReceivedOffset(new_offset)) return false;
  if (stream_contributes_to_connection_flow_control_) {
    connection_flow_controller_->IncreaseHighestReceivedOffsetBy(increment);
  }
  return true;
}

// With a FIN at 1000 the final offset has to be 1000: 800 fails as below received data and 1200 as
// beyond the final offset. Without a FIN, an offset at or above the highest received one passes.
bool ReliableQuicStream::FinalOffsetIsValid(QuicStreamOffset final_offset) {
  const QuicStreamOffset fin_offset = sequencer_.close_offset();
  // The sequencer's close offset is all ones until a FIN arrives, which is the maximum tested for
  // here.
  const bool has_fin = fin_offset != std::numeric_limits<QuicStreamOffset>::max();
  const char* details = nullptr;
  if (final_offset < flow_controller_.highest_received_byte_offset() ||
      (has_fin && final_offset < fin_offset)) {
    details = "Final offset below received data";
  } else if (has_fin && final_offset > fin_offset) {
    details = "Stream data beyond final offset";
  }
  if (details == nullptr) return true;
  CloseConnectionWithDetails(QUIC_STREAM_DATA_AFTER_TERMINATION, details);
  return false;
}

void ReliableQuicStream::OnStreamReset(const QuicRstStreamFrame& frame) {
  // The reset's offset is the peer's final offset: it must agree with what
  // arrived and fit the windows, or OnClose would count bytes that never
  // came as consumed at the connection level.
  if (!FinalOffsetIsValid(frame.byte_offset)) return;
  rst_received_ = true;
  if (MaybeIncreaseHighestReceivedOffset(frame.byte_offset) && ReceiveWindowViolated()) return;
  // Set before the sides are closed, since the second of the two calls hands the stream to the
  // session.
  stream_error_ = frame.error_code;
  CloseWriteSide();
  CloseReadSide();
}

void ReliableQuicStream::OnConnectionClosed(QuicErrorCode error, bool /*from_peer*/) {
  // A stream that had finished both directions keeps the error values it ended with.
  if (read_side_closed_ && write_side_closed_) return;
  if (error != QUIC_NO_ERROR) {
    stream_error_ = QUIC_STREAM_CONNECTION_ERROR;
    connection_error_ = error;
  }
  CloseWriteSide();
  CloseReadSide();
}

void ReliableQuicStream::Reset(QuicRstStreamErrorCode error) {
  stream_error_ = error;
  // Recorded first: the session closes the stream inside SendRstStream.
  rst_sent_ = true;
  // stream_bytes_written_ counts what the session accepted and not what still sits in
  // queued_data_, so it is the true final offset of this direction.
  session_->SendRstStream(id_, error, stream_bytes_written_);
}

void ReliableQuicStream::CloseConnection(QuicErrorCode error) {
  session_->CrashIfInvalid();
  session_->connection()->SendConnectionClose(error);
}

void ReliableQuicStream::CloseConnectionWithDetails(QuicErrorCode error,
                                                    const std::string& details) {
  session_->CrashIfInvalid();
  session_->connection()->SendConnectionCloseWithDetails(error, details);
}

void ReliableQuicStream::OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) {
  UpdateSendWindowOffset(frame.byte_offset);
}

void ReliableQuicStream::UpdateSendWindowOffset(QuicStreamOffset new_offset) {
  // MaybeSendBlocked registers a stream with the session only when the connection window alone is
  // blocked. Data held back by the stream's own window therefore has to be resumed from here.
  if (flow_controller_.UpdateSendWindowOffset(new_offset)) OnCanWrite();
}

void ReliableQuicStream::CloseReadSide() {
  if (read_side_closed_) return;
  VLOG(1) << Endpoint() << "Done reading from stream " << id_;
  // Set before CloseStream is called, so that a nested call returns at the check above.
  read_side_closed_ = true;
  if (write_side_closed_) {
    VLOG(1) << Endpoint() << "Closing stream: " << id_;
    session_->CloseStream(id_);
  }
}

void ReliableQuicStream::CloseWriteSide() {
  if (write_side_closed_) return;
  VLOG(1) << Endpoint() << "Done writing to stream " << id_;
  write_side_closed_ = true;
  if (read_side_closed_) {
    VLOG(1) << Endpoint() << "Closing stream: " << id_;
    session_->CloseStream(id_);
  }
}

void ReliableQuicStream::OnClose() {
  // Closing the read side first makes the AddBytesConsumed call at the end leave the stream's own
  // controller alone and concern only the connection.
  CloseReadSide();
  CloseWriteSide();
  // A FIN or an earlier reset has already given the peer that offset, so a second message is not
  // needed.
  if (!fin_sent_ && !rst_sent_) {
    // The peer always learns the final offset of this direction.
    VLOG(1) << Endpoint() << "Sending RST_STREAM in OnClose: " << id_;
    rst_sent_ = true;
    session_->SendRstStream(id_, QUIC_RST_ACKNOWLEDGEMENT, stream_bytes_written_);
  }
  // Bytes received but never read count as consumed, so both ends keep the
  // same connection-level accounting.
  const QuicByteCount remaining =
      flow_controller_.highest_received_byte_offset() - flow_controller_.bytes_consumed();
  if (remaining > 0) AddBytesConsumed(remaining);
}

void ReliableQuicStream::AddBytesConsumed(QuicByteCount bytes) {
  if (!read_side_closed_) flow_controller_.AddBytesConsumed(bytes);
  // A connection controller that consumes on receipt was already credited in
  // AddBytesReceivedForConnection. The two methods test opposite conditions, so bytes are not
  // credited both on arrival and on reading.
  if (stream_contributes_to_connection_flow_control_ &&
      !connection_flow_controller_->consume_on_receipt()) {
    connection_flow_controller_->AddBytesConsumed(bytes);
  }
}

void ReliableQuicStream::AddBytesReceivedForConnection(QuicByteCount bytes) {
  if (stream_contributes_to_connection_flow_control_ &&
      connection_flow_controller_->consume_on_receipt()) {
    connection_flow_controller_->AddBytesConsumed(bytes);
  }
}

void ReliableQuicStream::AddBytesSent(QuicByteCount bytes) {
  flow_controller_.AddBytesSent(bytes);
  if (stream_contributes_to_connection_flow_control_) {
    connection_flow_controller_->AddBytesSent(bytes);
  }
}

QuicByteCount ReliableQuicStream::SendWindow() const {
  QuicByteCount window = flow_controller_.SendWindowSize();
  if (stream_contributes_to_connection_flow_control_) {
    // The tighter limit wins: a stream window of 5000 and a connection window of 2000 allow 2000
    // bytes.
    window = std::min(window, connection_flow_controller_->SendWindowSize());
  }
  return window;
}

uint32_t ReliableQuicStream::GetSendWindowSize() const {
  // A window above the 32-bit range is reported as the largest 32-bit value; a plain cast would
  // turn 2^32 into 0.
  return static_cast<uint32_t>(
      std::min<QuicByteCount>(SendWindow(), std::numeric_limits<uint32_t>::max()));
}

FecProtection ReliableQuicStream::GetFecProtection() const {
  return fec_policy_ == FEC_PROTECT_ALWAYS ? MUST_FEC_PROTECT : MAY_FEC_PROTECT;
}

QuicVersion ReliableQuicStream::version() const {
  session_->CrashIfInvalid();
  return session_->connection()->version();
}

void ReliableQuicStream::MaybeSendBlocked() {
  flow_controller_.MaybeSendBlocked();
  if (!stream_contributes_to_connection_flow_control_) return;
  connection_flow_controller_->MaybeSendBlocked();
  // Blocked only at the connection level: the next connection-level
  // WINDOW_UPDATE must wake this stream.
  if (connection_flow_controller_->IsBlocked() && !flow_controller_.IsBlocked()) {
    session_->MarkConnectionLevelWriteBlocked(id_, EffectivePriority());
  }
}

QuicConsumedData ReliableQuicStream::WritevData(
    const struct iovec* iov, int iov_count, bool fin,
    QuicAckNotifier::DelegateInterface* ack_notifier_delegate) {
  if (write_side_closed_) {
    LOG(ERROR) << Endpoint() << "Attempt to write when the write side is closed, stream_id=" << id_;
    session_->set_error(QUIC_WRITE_CLOSED_STREAM);
    return QuicConsumedData(0, false);
  }
  size_t write_length = 0;
  for (int i = 0; i < iov_count; ++i) write_length += iov[i].iov_len;
  // A FIN without data uses no window, so it may go out even when the window is zero.
  const bool fin_only = fin && write_length == 0;

  const QuicByteCount send_window = SendWindow();
  if (send_window == 0 && !fin_only) {
    MaybeSendBlocked();
    VLOG(1) << "ReliableQuicStream write blocked ,connectionId="
            << session_->connection()->connection_id() << " smid=" << id_
            << ", stream_window=" << flow_controller_.SendWindowSize()
            << ", connection_window=" << connection_flow_controller_->SendWindowSize();
    return QuicConsumedData(0, false);
  }
  if (write_length > send_window) {
    // The FIN belongs after the last byte, so it is held back when the data is cut. For 1000 bytes
    // with FIN and a window of 600, 600 go out without it, and the caller sees fin_consumed false
    // and keeps the rest.
    fin = false;
    write_length = static_cast<size_t>(send_window);
  }

  QuicConsumedData consumed = session_->WritevData(
      id_, QuicIOVector(iov, iov_count, write_length), stream_bytes_written_, fin,
      GetFecProtection(), ack_notifier_delegate, data_flag_);
  // The session was given the old value as the offset of this data, so the counter moves only
  // afterwards, and only by what was accepted.
  stream_bytes_written_ += consumed.bytes_consumed;
  AddBytesSent(consumed.bytes_consumed);

  if (consumed.bytes_consumed == write_length) {
    // write_length may have been cut to the window, so a write taken in full can have used up the
    // window.
    if (!fin_only) MaybeSendBlocked();
    if (fin && consumed.fin_consumed) {
      fin_sent_ = true;
      if (fin_received_) session_->StreamDraining(id_);
      CloseWriteSide();
    } else if (fin && !consumed.fin_consumed) {
      // All bytes went out but the FIN did not, so the stream asks for another turn to send it.
      session_->MarkConnectionLevelWriteBlocked(id_, EffectivePriority());
    }
  } else {
    // The session took less than the windows allowed, so no window update can be relied on to
    // resume the stream and it queues for a turn.
    session_->MarkConnectionLevelWriteBlocked(id_, EffectivePriority());
  }
  return consumed;
}

void ReliableQuicStream::WriteOrBufferData(
    std::string_view data, bool fin, QuicAckNotifier::DelegateInterface* ack_notifier_delegate) {
  if (data.empty() && !fin) {
    LOG(ERROR) << "data.empty() && !fin";
    return;
  }
  if (fin_buffered_) {
    LOG(ERROR) << "Fin already buffered";
    return;
  }
  if (write_side_closed_) {
    LOG(ERROR) << Endpoint() << "Attempt to write when the write side is closed";
    return;
  }
  ProxyAckNotifierDelegate* proxy = nullptr;
  if (ack_notifier_delegate != nullptr) {
    proxy = new ProxyAckNotifierDelegate(ack_notifier_delegate);
    proxy->AddRef();  // ours for the duration of this call
  }
  // Stays set even if the write below completes, so later calls are refused. OnCanWrite reads it
  // to put the FIN on the last queued record.
  fin_buffered_ = fin;

  QuicConsumedData consumed(0, false);
  // Writing past a non-empty queue would put the new bytes ahead of older ones, so in that case
  // everything is queued.
  if (queued_data_.empty()) {
    struct iovec iov = {const_cast<char*>(data.data()), data.size()};
    consumed = WritevData(&iov, 1, fin, proxy);
  }
  bool write_completed = true;
  if (consumed.bytes_consumed < data.size() || (fin && !consumed.fin_consumed)) {
    // The data is the caller's, so the unsent part is copied. When only the FIN is left the record
    // is empty, and it still makes OnCanWrite send the FIN.
    queued_data_.emplace_back(std::string(data.substr(consumed.bytes_consumed)), proxy);
    write_completed = false;
  }
  if (proxy != nullptr) {
    // If nothing was taken there is no ack to wait for, and counting one would keep the delegate
    // from ever being notified.
    if (consumed.bytes_consumed > 0 || consumed.fin_consumed) proxy->WroteData(write_completed);
    proxy->Release();
  }
}

void ReliableQuicStream::OnCanWrite() {
  bool fin = false;
  while (!queued_data_.empty()) {
    PendingData& pending = queued_data_.front();
    // Only the last record may carry the FIN, since the records before it are followed by more
    // data.
    if (queued_data_.size() == 1 && fin_buffered_) fin = true;
    if (pending.offset > 0 && pending.offset >= pending.data.size()) {
      LOG(ERROR) << "Pending offset is beyond available data. offset: " << pending.offset
                 << " vs: " << pending.data.size();
      return;
    }
    const size_t remaining = pending.data.size() - pending.offset;
    struct iovec iov = {const_cast<char*>(pending.data.data()) + pending.offset, remaining};
    ProxyAckNotifierDelegate* proxy = pending.delegate;
    const QuicConsumedData consumed = WritevData(&iov, 1, fin, proxy);
    if (consumed.bytes_consumed == remaining && consumed.fin_consumed == fin) {
      // Called before pop_front, because removing the record releases its reference and may
      // destroy the proxy.
      if (proxy != nullptr) proxy->WroteData(true);
      queued_data_.pop_front();
      continue;
    }
    if (consumed.bytes_consumed > 0) {
      pending.offset += consumed.bytes_consumed;
      // Passing false makes the caller's delegate wait for the remaining part of this record.
      if (proxy != nullptr) proxy->WroteData(false);
    }
    // A record that was not fully taken ends the loop, as going on would send later records ahead
    // of its rest.
    return;
  }
}

}  // namespace net
