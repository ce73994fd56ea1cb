// The connection's time-outs (idle and overall), keep-alive pings and the
// packet-number window with its hops and resets.
#include "base/logging.h"
#include "quic/core/quic_clock.h"
#include "quic/session/quic_connection.h"

namespace net {

namespace {

// Past this many numbers from the last accepted one a packet is a hop or
// out of bounds.
constexpr QuicPacketNumber kPacketNumberHopPeriod = 200000;
constexpr QuicPacketNumber kPacketNumberHopLanding = 30;

const QuicTime::Delta kPingTimeout = QuicTime::Delta::FromMicroseconds(15 * 1000 * 1000);
const QuicTime::Delta kPingGranularity = QuicTime::Delta::FromMicroseconds(1000 * 1000);
// A retransmission this soon already proves the path: no ping.
constexpr int64_t kPingSkipRetransmissionMs = 15000;
// Added to the time since the last received packet when measuring idleness.
const QuicTime::Delta kIdleMeasureSlack = QuicTime::Delta::FromMicroseconds(1000 * 1000);

}  // namespace

bool IsPacketNumberHop(QuicPacketNumber packet_number, QuicPacketNumber last) {
  const QuicPacketNumber remainder = packet_number % kPacketNumberHopPeriod;
  return remainder >= 1 && remainder <= kPacketNumberHopLanding && packet_number > last;
}

bool PeekPacketNumber(const char* data, size_t length, QuicPacketNumber* packet_number) {
  if (data == nullptr || length == 0) return false;
  const uint8_t flags = static_cast<uint8_t>(data[0]);
  static constexpr size_t kNumberLength[] = {1, 2, 4, 6};
  static constexpr size_t kConnectionIdLength[] = {0, 1, 4, 8};
  const size_t number_length = kNumberLength[(flags & 0x30) >> 4];
  const size_t offset = 1 + kConnectionIdLength[(flags & 0x0C) >> 2] + ((flags & 0x01) ? 4 : 0);
  if (offset + number_length > length) return false;
  QuicPacketNumber value = 0;
  for (size_t i = 0; i < number_length; ++i) {
    value |= static_cast<QuicPacketNumber>(static_cast<uint8_t>(data[offset + i])) << (8 * i);
  }
  *packet_number = value;
  return true;
}

void QuicConnection::OnFarPacketNumber(QuicPacketNumber packet_number) {
  const QuicPacketNumber last = last_header_.packet_number;
  if (IsPacketNumberHop(packet_number, last)) {
    // The packet is dropped; the owner restarts the numbering if it agrees.
    VLOG(1) << "Packet number hop happenned.";
    visitor_->OnPacketHopReceived(packet_number, last);
    return;
  }
  LOG(INFO) << log_prefix_ << "Packet " << packet_number << " last header packet number: " << last
            << " out of bounds.  Discarding ";
  SendConnectionCloseWithDetails(QUIC_INVALID_PACKET_HEADER, "packet number out of bounds");
}

void QuicConnection::ResetRecvPacketNumber(QuicPacketNumber packet_number) {
  VLOG(1) << log_prefix_ << " connection_id:" << connection_id_
          << " reset recv_packet_number: " << packet_number;
  last_header_.packet_number = packet_number;
  received_packet_manager_.ResetPacketNumber(packet_number);
}

bool QuicConnection::ResetSendPacketNumber(QuicPacketNumber packet_number) {
  // The nonce is the key's prefix and the packet number: no number may be
  // sealed twice, so the numbering only moves past every number serialized.
  const QuicPacketNumber current = packet_generator_.packet_number();
  const char* refusal = nullptr;
  if (packet_number < current) {
    refusal = " is below the last serialized packet ";
  } else if (packet_generator_.packet_creator().HasPendingFrames()) {
    refusal = " refused with frames waiting in the packet creator; last serialized packet ";
  } else if (!queued_packets_.empty()) {
    // They would leave after the sent packet manager restarted its map.
    refusal = " refused with packets waiting for the writer; last serialized packet ";
  }
  if (refusal != nullptr) {
    LOG(ERROR) << log_prefix_ << "Reset of the send packet number to " << packet_number
               << refusal << current;
    return false;
  }
  VLOG(1) << log_prefix_ << " connection_id:" << connection_id_
          << " reset send_packet_number: " << packet_number;
  last_sent_packet_number_ = packet_number;
  packet_generator_.ResetSendPacketNumber(packet_number);
  sent_entropy_manager_.ResetPacketNumber(packet_number);
  sent_packet_manager_.ResetPacketNumber(packet_number + 1);
  // The alarm was armed for records the reset discarded.
  SetRetransmissionAlarm();
  return true;
}

void QuicConnection::SetNetworkTimeouts(QuicTime::Delta overall_timeout,
                                        QuicTime::Delta idle_timeout) {
  overall_connection_timeout_ = overall_timeout;
  idle_network_timeout_ = idle_timeout;
  LOG(INFO) << log_prefix_ << "SetNetworkTimeouts timeout ,idle is " << idle_timeout.ToSeconds()
            << " ,overall time is " << overall_timeout.ToSeconds();
  if (idle_timeout.IsInfinite()) {
    timeout_alarm_->Cancel();
  } else {
    SetTimeoutAlarm();
  }
  if (overall_timeout.IsInfinite()) {
    overall_alarm_->Cancel();
  } else {
    SetOverallTimeoutAlarm();
  }
}

void QuicConnection::SetTimeoutAlarm() {
  // An infinite time-out arms nothing.
  if (idle_network_timeout_.IsInfinite()) return;
  const QuicTime deadline = clock_->ApproximateNow().Add(idle_network_timeout_);
  timeout_alarm_->Cancel();
  timeout_alarm_->Set(deadline);
  VLOG(1) << log_prefix_ << " SetTimeoutAlarm " << idle_network_timeout_.ToSeconds() << " "
          << deadline.ToDebuggingValue();
}

void QuicConnection::SetOverallTimeoutAlarm() {
  const QuicTime deadline = stats_.connection_creation_time.Add(overall_connection_timeout_);
  VLOG(1) << " connection_id:" << connection_id_
          << " over all dead line:" << deadline.ToDebuggingValue();
  overall_alarm_->Cancel();
  overall_alarm_->Set(deadline);
}

void QuicConnection::CheckForIdleTimeout() {
  const QuicTime now = clock_->ApproximateNow();
  const QuicTime::Delta idle = now.Subtract(time_of_last_received_packet_).Add(kIdleMeasureSlack);
  VLOG(1) << log_prefix_ << "last packet " << time_of_last_received_packet_.ToDebuggingValue()
          << " now:" << now.ToDebuggingValue() << " idle_duration:" << idle.ToSeconds()
          << " idle_network_timeout: " << idle_network_timeout_.ToSeconds();
  if (idle.ToMicroseconds() < idle_network_timeout_.ToMicroseconds()) {
    SetTimeoutAlarm();
    return;
  }
  LOG(INFO) << log_prefix_ << "Connection timeout due to no network activity.connectionID="
            << connection_id_ << " idle_duration:" << idle.ToSeconds();
  if (close_on_idle_) {
    SendConnectionClose(QUIC_CONNECTION_TIMED_OUT);
    return;
  }
  // Reported and left open. The alarms go first, so that whatever the owner
  // arms from its callback (a one-shot idle timer, a ping) stays armed.
  CancelAllAlarmsButOverall();
  time_of_last_received_packet_ = clock_->Now();
  visitor_->OnConnectionTimeout(QUIC_CONNECTION_TIMED_OUT);
}

void QuicConnection::CheckForOverallTimeout() {
  // A closed connection reports nothing: its owner may be deleting it.
  if (!connected_ || overall_connection_timeout_.IsInfinite()) return;
  const QuicTime::Delta elapsed =
      clock_->ApproximateNow().Subtract(stats_.connection_creation_time);
  VLOG(1) << log_prefix_ << "connection time: " << elapsed.ToSeconds()
          << " overall timeout: " << overall_connection_timeout_.ToSeconds()
          << " idle_network_timeout: " << idle_network_timeout_.ToSeconds();
  if (elapsed.ToSeconds() < overall_connection_timeout_.ToSeconds()) {
    // Woken early (the timer queue counts whole milliseconds, rounded down):
    // wait for the deadline, which still lies ahead, or the report is lost.
    SetOverallTimeoutAlarm();
    return;
  }
  LOG(INFO) << log_prefix_ << "Connection timedout due to overall connection timeout time is "
            << overall_connection_timeout_.ToSeconds();
  // The next period starts now; the owner arms it with SetNetworkTimeouts.
  stats_.connection_creation_time = clock_->ApproximateNow();
  visitor_->OnConnectionTimeout(QUIC_CONNECTION_OVERALL_TIMED_OUT);
}

void QuicConnection::SetOneShotIdleTimer(QuicTime::Delta delay) {
  if (idle_network_timeout_.IsInfinite()) {
    LOG(ERROR) << log_prefix_ << "SetOneShotIdleTimer without an idle time-out; ignored";
    return;
  }
  const QuicTime now = clock_->ApproximateNow();
  // At now + delay the idle measure is delay + the time-out: expired.
  time_of_last_received_packet_ =
      now.Subtract(QuicTime::Delta::FromSeconds(idle_network_timeout_.ToSeconds() - 1));
  const QuicTime deadline = now.Add(delay);
  timeout_alarm_->Cancel();
  timeout_alarm_->Set(deadline);
  LOG(INFO) << log_prefix_ << "SetOneShotIdleTimer" << delay.ToSeconds() << " "
            << deadline.ToDebuggingValue() << " last "
            << time_of_last_received_packet_.ToDebuggingValue();
}

void QuicConnection::SetPingAlarm() {
  // Only clients keep the path alive; a closed connection arms nothing.
  if (perspective_ == IS_SERVER || !connected_) return;
  if (!visitor_->HasOpenDynamicStreams()) {
    ping_alarm_->Cancel();
    return;
  }
  ping_alarm_->Update(clock_->ApproximateNow().Add(kPingTimeout), kPingGranularity);
}

void QuicConnection::SendPing() {
  VLOG(1) << log_prefix_ << "net::QuicConnection::SendPing";
  if (retransmission_alarm_->IsSet()) {
    const int64_t ms = retransmission_alarm_->deadline().Subtract(clock_->Now()).ToMilliseconds();
    LOG(INFO) << log_prefix_ << "net::QuicConnection::SendPing"
              << "  send ping ,retransmission_alarm_ is on ,time is " << ms;
    if (ms < kPingSkipRetransmissionMs) return;
  }
  packet_generator_.AddControlFrame(QuicFrame(new QuicPingFrame));
}

void QuicConnection::SendPingAtOnce() {
  LOG(INFO) << log_prefix_ << "net::QuicConnection::SendPingAtOnce";
  packet_generator_.AddControlFrame(QuicFrame(new QuicPingFrame));
}

}  // namespace net
