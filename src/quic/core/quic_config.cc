/*
 * Negotiates connection parameters through the handshake. Each parameter is an object bound to a
 * tag that writes itself into an outgoing message and reads the peer's; QuicConfig owns them and
 * runs both steps over the whole set. Negotiable values end in one result shared by both sides,
 * while fixed values keep what was sent and what was received apart. Local limits must be set
 * before the first message is written or read. One side writes its offer and then processes the
 * answer; the other processes the offer first, so that its own message carries the agreed values.
 */
#include "quic/core/quic_config.h"

#include <algorithm>

#include "base/logging.h"
#include "quic/core/crypto_protocol.h"
#include "quic/core/quic_utils.h"

namespace net {

namespace {

// Reads a 32-bit value: absent and optional is success with |default_value|.
QuicErrorCode ReadUint32(const CryptoHandshakeMessage& msg, QuicTag tag,
                         QuicConfigPresence presence, uint32_t default_value, uint32_t* out,
                         std::string* error_details) {
  // Presence matters only when the tag is absent; a value that is there but malformed is an error
  // even for an optional parameter.
  const QuicErrorCode error = msg.GetUint32(tag, out);
  switch (error) {
    case QUIC_NO_ERROR:
      return QUIC_NO_ERROR;
    case QUIC_CRYPTO_MESSAGE_PARAMETER_NOT_FOUND:
      if (presence == PRESENCE_REQUIRED) {
        *error_details = "Missing " + QuicUtils::TagToString(tag);
        return error;
      }
      *out = default_value;
      return QUIC_NO_ERROR;
    default:
      *error_details = "Bad " + QuicUtils::TagToString(tag);
      return error;
  }
}

}  // namespace

QuicConfigValue::QuicConfigValue(QuicTag tag, QuicConfigPresence presence)
    : tag_(tag), presence_(presence) {}
QuicConfigValue::~QuicConfigValue() = default;

// --- QuicNegotiableUint32 ----------------------------------------------------

QuicNegotiableUint32::QuicNegotiableUint32(QuicTag tag, QuicConfigPresence presence)
    : QuicConfigValue(tag, presence),
      negotiated_(false),
      max_value_(0),
      default_value_(0),
      negotiated_value_(0) {}
QuicNegotiableUint32::~QuicNegotiableUint32() = default;

// The maximum is both the offer sent to the peer and the ceiling for the result. The default is
// what GetUint32 gives until negotiation ends, and it stands in for an optional value the peer
// leaves out.
void QuicNegotiableUint32::set(uint32_t max, uint32_t default_value) {
  DCHECK_LE(default_value, max);
  max_value_ = max;
  default_value_ = default_value;
}

// Before negotiation this is the default and not the offer: with set(600, 30) it gives 30 while
// the outgoing message says 600.
uint32_t QuicNegotiableUint32::GetUint32() const {
  return negotiated_ ? negotiated_value_ : default_value_;
}

// The same call serves offer and answer: the maximum goes out before the peer's hello is
// processed, the agreed value afterwards.
void QuicNegotiableUint32::ToHandshakeMessage(CryptoHandshakeMessage* out) const {
  out->SetValue(tag_, negotiated_ ? negotiated_value_ : max_value_);
}

// Settles on the smaller of the peer's value and the local maximum. With a maximum of 600, a
// client's 300 gives 300 and its 900 gives 600, while 900 in a server's hello is an error. On
// failure the value stays unnegotiated and GetUint32 keeps giving the default.
QuicErrorCode QuicNegotiableUint32::ProcessPeerHello(const CryptoHandshakeMessage& peer_hello,
                                                     HelloType hello_type,
                                                     std::string* error_details) {
  // A value is negotiated once; processing another hello after a success aborts the process.
  CHECK(!negotiated());
  uint32_t value;
  const QuicErrorCode error =
      ReadUint32(peer_hello, tag_, presence_, default_value_, &value, error_details);
  if (error != QUIC_NO_ERROR) return error;
  // A server answers an offer that already named the maximum, so a larger value breaks the
  // protocol. A client has not seen the local limit yet, so its larger value is just lowered
  // below.
  if (hello_type == SERVER && value > max_value_) {
    *error_details = "Invalid value received for " + QuicUtils::TagToString(tag_);
    return QUIC_INVALID_NEGOTIATED_VALUE;
  }
  negotiated_ = true;
  negotiated_value_ = std::min(value, max_value_);
  return QUIC_NO_ERROR;
}

// --- QuicFixedUint32 ---------------------------------------------------------

QuicFixedUint32::QuicFixedUint32(QuicTag tag, QuicConfigPresence presence)
    : QuicConfigValue(tag, presence),
      send_value_(0),
      has_send_value_(false),
      receive_value_(0),
      has_receive_value_(false) {}
QuicFixedUint32::~QuicFixedUint32() = default;

// Without a prior SetSendValue this logs an error and returns the initial 0, so test HasSendValue
// first.
uint32_t QuicFixedUint32::GetSendValue() const {
  LOG_IF(ERROR, !has_send_value_) << "No send value to get for tag:"
                                  << QuicUtils::TagToString(tag_);
  return send_value_;
}

void QuicFixedUint32::SetSendValue(uint32_t value) {
  has_send_value_ = true;
  send_value_ = value;
}

// A received 0 and a missing value look the same here apart from the error log; HasReceivedValue
// tells them apart.
uint32_t QuicFixedUint32::GetReceivedValue() const {
  LOG_IF(ERROR, !has_receive_value_) << "No receive value to get for tag:"
                                     << QuicUtils::TagToString(tag_);
  return receive_value_;
}

void QuicFixedUint32::SetReceivedValue(uint32_t value) {
  has_receive_value_ = true;
  receive_value_ = value;
}

// An unset value leaves its tag out altogether, which the peer sees as an absent parameter and not
// as 0.
void QuicFixedUint32::ToHandshakeMessage(CryptoHandshakeMessage* out) const {
  if (has_send_value_) out->SetValue(tag_, send_value_);
}

// Takes the peer's number as it is, with no limit and no regard to which side sent the hello. An
// absent optional value is a success that leaves the received flag untouched; no default is filled
// in, so callers have to ask whether a value came.
QuicErrorCode QuicFixedUint32::ProcessPeerHello(const CryptoHandshakeMessage& peer_hello,
                                                HelloType, std::string* error_details) {
  const QuicErrorCode error = peer_hello.GetUint32(tag_, &receive_value_);
  switch (error) {
    case QUIC_NO_ERROR:
      // The flag is raised only on success; it, and not the content of receive_value_, says
      // whether the peer's value is usable.
      has_receive_value_ = true;
      return QUIC_NO_ERROR;
    case QUIC_CRYPTO_MESSAGE_PARAMETER_NOT_FOUND:
      if (presence_ == PRESENCE_OPTIONAL) return QUIC_NO_ERROR;
      *error_details = "Missing " + QuicUtils::TagToString(tag_);
      return error;
    default:
      *error_details = "Bad " + QuicUtils::TagToString(tag_);
      return error;
  }
}

// --- QuicFixedTagVector ------------------------------------------------------

QuicFixedTagVector::QuicFixedTagVector(QuicTag tag, QuicConfigPresence presence)
    : QuicConfigValue(tag, presence), has_send_values_(false), has_receive_values_(false) {}
QuicFixedTagVector::~QuicFixedTagVector() = default;

QuicTagVector QuicFixedTagVector::GetSendValues() const {
  LOG_IF(ERROR, !has_send_values_) << "No send values to get for tag:"
                                   << QuicUtils::TagToString(tag_);
  return send_values_;
}

void QuicFixedTagVector::SetSendValues(const QuicTagVector& values) {
  has_send_values_ = true;
  send_values_ = values;
}

QuicTagVector QuicFixedTagVector::GetReceivedValues() const {
  LOG_IF(ERROR, !has_receive_values_) << "No receive value to get for tag:"
                                      << QuicUtils::TagToString(tag_);
  return receive_values_;
}

void QuicFixedTagVector::SetReceivedValues(const QuicTagVector& values) {
  has_receive_values_ = true;
  receive_values_ = values;
}

// A list that was set but is empty still writes the tag; only a list never set is left out.
void QuicFixedTagVector::ToHandshakeMessage(CryptoHandshakeMessage* out) const {
  if (has_send_values_) out->SetVector(tag_, send_values_);
}

// Parses into a local list first, so an error adds nothing to the tags already held.
QuicErrorCode QuicFixedTagVector::ProcessPeerHello(const CryptoHandshakeMessage& peer_hello,
                                                   HelloType, std::string* error_details) {
  QuicTagVector received;
  const QuicErrorCode error = peer_hello.GetTaglist(tag_, &received);
  switch (error) {
    case QUIC_NO_ERROR:
      VLOG(1) << "Received Connection Option tags from receiver.";
      has_receive_values_ = true;
      // Appends instead of replacing, so tags stored earlier through SetReceivedValues survive and
      // come first. Duplicates are kept: {A, B} followed by a hello with {B, C} gives {A, B, B,
      // C}.
      receive_values_.insert(receive_values_.end(), received.begin(), received.end());
      return QUIC_NO_ERROR;
    case QUIC_CRYPTO_MESSAGE_PARAMETER_NOT_FOUND:
      if (presence_ == PRESENCE_OPTIONAL) return QUIC_NO_ERROR;
      *error_details = "Missing " + QuicUtils::TagToString(tag_);
      return error;
    default:
      *error_details = "Bad " + QuicUtils::TagToString(tag_);
      return error;
  }
}

// --- QuicNegotiableTag -------------------------------------------------------

QuicNegotiableTag::QuicNegotiableTag(QuicTag tag, QuicConfigPresence presence)
    : QuicConfigValue(tag, presence), negotiated_(false), negotiated_tag_(0), default_value_(0) {}
QuicNegotiableTag::~QuicNegotiableTag() = default;

// The default must be one of the possible values, or the process aborts. ProcessPeerHello relies
// on this when it uses the default in place of a missing list.
void QuicNegotiableTag::set(const QuicTagVector& possible_values, QuicTag default_value) {
  CHECK(ContainsQuicTag(possible_values, default_value));
  possible_values_ = possible_values;
  default_value_ = default_value;
}

QuicTag QuicNegotiableTag::GetTag() const { return negotiated_ ? negotiated_tag_ : default_value_; }

// An open negotiation offers the full list; a finished one sends the single chosen tag, the form
// the receiving side demands of a server.
void QuicNegotiableTag::ToHandshakeMessage(CryptoHandshakeMessage* out) const {
  if (negotiated_) {
    out->SetValue(tag_, negotiated_tag_);
  } else {
    out->SetVector(tag_, possible_values_);
  }
}

// A client's list is matched against the local one, and a server's answer has to be exactly one
// tag that was on offer. For an offer of {A, B}, the answer {B} is accepted, while {A, B} and {C}
// are both invalid.
QuicErrorCode QuicNegotiableTag::ProcessPeerHello(const CryptoHandshakeMessage& peer_hello,
                                                  HelloType hello_type,
                                                  std::string* error_details) {
  CHECK(!negotiated());
  QuicTagVector received;
  const QuicErrorCode error = peer_hello.GetTaglist(tag_, &received);
  switch (error) {
    case QUIC_NO_ERROR:
      break;
    case QUIC_CRYPTO_MESSAGE_PARAMETER_NOT_FOUND:
      if (presence_ == PRESENCE_REQUIRED) {
        *error_details = "Missing " + QuicUtils::TagToString(tag_);
        return error;
      }
      // A missing optional list counts as a list holding just the default, so both branches below
      // handle it without a special case.
      received = {default_value_};
      break;
    default:
      *error_details = "Bad " + QuicUtils::TagToString(tag_);
      return error;
  }
  if (hello_type == SERVER) {
    if (received.size() != 1 || !ContainsQuicTag(possible_values_, received[0])) {
      *error_details = "Invalid " + QuicUtils::TagToString(tag_);
      return QUIC_INVALID_NEGOTIATED_VALUE;
    }
    // LOCAL_PRIORITY is passed so that a tie among several shared tags follows the local order of
    // preference, not the peer's.
    negotiated_tag_ = received[0];
  } else if (!QuicUtils::FindMutualTag(possible_values_, received.data(), received.size(),
                                       QuicUtils::LOCAL_PRIORITY, &negotiated_tag_, nullptr)) {
    *error_details = "Unsupported " + QuicUtils::TagToString(tag_);
    return QUIC_CRYPTO_MESSAGE_PARAMETER_NO_OVERLAP;
  }
  negotiated_ = true;
  return QUIC_NO_ERROR;
}

// --- QuicConfig --------------------------------------------------------------

QuicConfig::QuicConfig()
    : max_time_before_crypto_handshake_(QuicTime::Delta::Zero()),
      max_idle_time_before_crypto_handshake_(QuicTime::Delta::Zero()),
      max_undecryptable_packets_(0),
      connection_options_(kCOPT, PRESENCE_OPTIONAL),
      idle_connection_state_lifetime_seconds_(kICSL, PRESENCE_REQUIRED),
      silent_close_(kSCLS, PRESENCE_OPTIONAL),
      max_streams_per_connection_(kMSPC, PRESENCE_REQUIRED),
      bytes_for_connection_id_(kTCID, PRESENCE_OPTIONAL),
      initial_round_trip_time_us_(kIRTT, PRESENCE_OPTIONAL),
      initial_stream_flow_control_window_bytes_(kSFCW, PRESENCE_OPTIONAL),
      initial_session_flow_control_window_bytes_(kCFCW, PRESENCE_OPTIONAL),
      socket_receive_buffer_(kSRBF, PRESENCE_OPTIONAL) {
  // The zero durations and counts above are only placeholders; SetDefaults gives them, and the
  // negotiable limits, their working values.
  SetDefaults();
}

QuicConfig::QuicConfig(const QuicConfig& other) = default;
QuicConfig& QuicConfig::operator=(const QuicConfig& other) = default;
QuicConfig::~QuicConfig() = default;

void QuicConfig::SetDefaults() {
  // Arguments are maximum, then default, in seconds: 600 is offered, and 30 applies until the
  // peer's hello is processed.
  idle_connection_state_lifetime_seconds_.set(600, 30);
  // Offered as 1 but off by default, so it takes effect only if the peer sends a nonzero value; a
  // peer that omits the tag leaves it at 0.
  silent_close_.set(1, 0);
  max_streams_per_connection_.set(500, 500);
  max_time_before_crypto_handshake_ = QuicTime::Delta::FromSeconds(10);
  max_idle_time_before_crypto_handshake_ = QuicTime::Delta::FromSeconds(5);
  max_undecryptable_packets_ = 10;
  // Both windows get a send value here, so they go into each hello even if the caller sets
  // nothing. The other fixed values stay out until their setter runs.
  SetInitialStreamFlowControlWindowToSend(kMinimumFlowControlSendWindow);
  SetInitialSessionFlowControlWindowToSend(kMinimumFlowControlSendWindow);
}

void QuicConfig::SetConnectionOptionsToSend(const QuicTagVector& connection_options) {
  connection_options_.SetSendValues(connection_options);
}

bool QuicConfig::HasSendConnectionOptions() const { return connection_options_.HasSendValues(); }

QuicTagVector QuicConfig::SendConnectionOptions() const {
  return connection_options_.GetSendValues();
}

bool QuicConfig::HasReceivedConnectionOptions() const {
  return connection_options_.HasReceivedValues();
}

QuicTagVector QuicConfig::ReceivedConnectionOptions() const {
  return connection_options_.GetReceivedValues();
}

// Seeds the received options ahead of the hello. It refuses once any have been received, so it
// must run before ProcessPeerHello; options in the hello are then added after the seeded ones.
bool QuicConfig::SetInitialReceivedConnectionOptions(const QuicTagVector& tags) {
  if (HasReceivedConnectionOptions()) return false;
  connection_options_.SetReceivedValues(tags);
  return true;
}

// Either side asks about the client's options: the server finds them among those received, the
// client among those it sends. Testing for presence first avoids the error log of the getters.
bool QuicConfig::HasClientSentConnectionOption(QuicTag tag, Perspective perspective) const {
  if (perspective == IS_SERVER) {
    return HasReceivedConnectionOptions() && ContainsQuicTag(ReceivedConnectionOptions(), tag);
  }
  return HasSendConnectionOptions() && ContainsQuicTag(SendConnectionOptions(), tag);
}

// Both durations are stored and sent as whole seconds, and the default must not exceed the
// maximum.
void QuicConfig::SetIdleConnectionStateLifetime(
    QuicTime::Delta max_idle_connection_state_lifetime,
    QuicTime::Delta default_idle_conection_state_lifetime) {
  idle_connection_state_lifetime_seconds_.set(
      static_cast<uint32_t>(max_idle_connection_state_lifetime.ToSeconds()),
      static_cast<uint32_t>(default_idle_conection_state_lifetime.ToSeconds()));
}

QuicTime::Delta QuicConfig::IdleConnectionStateLifetime() const {
  return QuicTime::Delta::FromSeconds(idle_connection_state_lifetime_seconds_.GetUint32());
}

void QuicConfig::SetSilentClose(bool silent_close) {
  // Passing the choice as the maximum too makes false binding: a client's 1 is lowered to min(1,
  // 0) = 0, and a server answering 1 fails as an invalid value. With true, 1 is already in force
  // before negotiation.
  silent_close_.set(silent_close ? 1 : 0, silent_close ? 1 : 0);
}

bool QuicConfig::SilentClose() const { return silent_close_.GetUint32() > 0; }

void QuicConfig::SetMaxStreamsPerConnection(size_t max_streams, size_t default_streams) {
  max_streams_per_connection_.set(static_cast<uint32_t>(max_streams),
                                  static_cast<uint32_t>(default_streams));
}

// Gives the local default until the hello is processed and the agreed limit afterwards, so a value
// read early can change.
uint32_t QuicConfig::MaxStreamsPerConnection() const {
  return max_streams_per_connection_.GetUint32();
}

void QuicConfig::SetBytesForConnectionIdToSend(uint32_t bytes) {
  bytes_for_connection_id_.SetSendValue(bytes);
}

bool QuicConfig::HasReceivedBytesForConnectionId() const {
  return bytes_for_connection_id_.HasReceivedValue();
}

// Gives 0 with an error log if the peer sent none, as do the other Received getters for fixed
// numbers; call the matching Has method first.
uint32_t QuicConfig::ReceivedBytesForConnectionId() const {
  return bytes_for_connection_id_.GetReceivedValue();
}

void QuicConfig::SetInitialRoundTripTimeUsToSend(uint32_t rtt_us) {
  initial_round_trip_time_us_.SetSendValue(rtt_us);
}

bool QuicConfig::HasInitialRoundTripTimeUsToSend() const {
  return initial_round_trip_time_us_.HasSendValue();
}

// SetDefaults supplies no round-trip time, so this logs an error and gives 0 unless the setter has
// run.
uint32_t QuicConfig::GetInitialRoundTripTimeUsToSend() const {
  return initial_round_trip_time_us_.GetSendValue();
}

bool QuicConfig::HasReceivedInitialRoundTripTimeUs() const {
  return initial_round_trip_time_us_.HasReceivedValue();
}

uint32_t QuicConfig::ReceivedInitialRoundTripTimeUs() const {
  return initial_round_trip_time_us_.GetReceivedValue();
}

void QuicConfig::SetInitialStreamFlowControlWindowToSend(uint32_t window_bytes) {
  // Too small a window is raised to the minimum and logged, not refused, so the caller may end up
  // sending more than it asked for.
  if (window_bytes < kMinimumFlowControlSendWindow) {
    LOG(ERROR) << "Initial stream flow control receive window (" << window_bytes
               << ") cannot be set lower than default (" << kMinimumFlowControlSendWindow << ").";
    window_bytes = kMinimumFlowControlSendWindow;
  }
  initial_stream_flow_control_window_bytes_.SetSendValue(window_bytes);
}

uint32_t QuicConfig::GetInitialStreamFlowControlWindowToSend() const {
  return initial_stream_flow_control_window_bytes_.GetSendValue();
}

bool QuicConfig::HasReceivedInitialStreamFlowControlWindowBytes() const {
  return initial_stream_flow_control_window_bytes_.HasReceivedValue();
}

uint32_t QuicConfig::ReceivedInitialStreamFlowControlWindowBytes() const {
  return initial_stream_flow_control_window_bytes_.GetReceivedValue();
}

void QuicConfig::SetInitialSessionFlowControlWindowToSend(uint32_t window_bytes) {
  if (window_bytes < kMinimumFlowControlSendWindow) {
    LOG(ERROR) << "Initial session flow control receive window (" << window_bytes
               << ") cannot be set lower than default (" << kMinimumFlowControlSendWindow << ").";
    window_bytes = kMinimumFlowControlSendWindow;
  }
  initial_session_flow_control_window_bytes_.SetSendValue(window_bytes);
}

uint32_t QuicConfig::GetInitialSessionFlowControlWindowToSend() const {
  return initial_session_flow_control_window_bytes_.GetSendValue();
}

bool QuicConfig::HasReceivedInitialSessionFlowControlWindowBytes() const {
  return initial_session_flow_control_window_bytes_.HasReceivedValue();
}

uint32_t QuicConfig::ReceivedInitialSessionFlowControlWindowBytes() const {
  return initial_session_flow_control_window_bytes_.GetReceivedValue();
}

// Unlike the two windows, this number has no minimum and is sent exactly as given.
void QuicConfig::SetSocketReceiveBufferToSend(uint32_t window_bytes) {
  socket_receive_buffer_.SetSendValue(window_bytes);
}

bool QuicConfig::HasReceivedSocketReceiveBuffer() const {
  return socket_receive_buffer_.HasReceivedValue();
}

uint32_t QuicConfig::ReceivedSocketReceiveBuffer() const {
  return socket_receive_buffer_.GetReceivedValue();
}

// Checks just the two parameters whose absence from the peer's hello is an error; the optional
// ones do not count towards it.
bool QuicConfig::negotiated() const {
  return idle_connection_state_lifetime_seconds_.negotiated() &&
         max_streams_per_connection_.negotiated();
}

// What goes out depends on when this is called: before ProcessPeerHello the negotiable values are
// offers, after it they are results. Fixed values are the same either way and are skipped if
// unset.
void QuicConfig::ToHandshakeMessage(CryptoHandshakeMessage* out) const {
  idle_connection_state_lifetime_seconds_.ToHandshakeMessage(out);
  silent_close_.ToHandshakeMessage(out);
  max_streams_per_connection_.ToHandshakeMessage(out);
  bytes_for_connection_id_.ToHandshakeMessage(out);
  initial_round_trip_time_us_.ToHandshakeMessage(out);
  initial_stream_flow_control_window_bytes_.ToHandshakeMessage(out);
  initial_session_flow_control_window_bytes_.ToHandshakeMessage(out);
  socket_receive_buffer_.ToHandshakeMessage(out);
  connection_options_.ToHandshakeMessage(out);
}

QuicErrorCode QuicConfig::ProcessPeerHello(const CryptoHandshakeMessage& peer_hello,
                                           HelloType hello_type, std::string* error_details) {
  DCHECK(error_details != nullptr);
  // A new parameter has to be listed here as well as in ToHandshakeMessage; missing here, the
  // peer's value would be ignored without an error.
  QuicConfigValue* const values[] = {
      &idle_connection_state_lifetime_seconds_,
      &silent_close_,
      &max_streams_per_connection_,
      &bytes_for_connection_id_,
      &initial_round_trip_time_us_,
      &initial_stream_flow_control_window_bytes_,
      &initial_session_flow_control_window_bytes_,
      &socket_receive_buffer_,
      &connection_options_,
  };
  for (QuicConfigValue* value : values) {
    // The first failure ends the loop, but values already processed keep what they took. A failure
    // in a later entry can therefore leave negotiated() true, so callers must go by the returned
    // code.
    const QuicErrorCode error = value->ProcessPeerHello(peer_hello, hello_type, error_details);
    if (error != QUIC_NO_ERROR) return error;
  }
  return QUIC_NO_ERROR;
}

}  // namespace net
