/*
 * Lets a test push bytes through a framer and compare what comes out as text. A packet is made
 * either from frames, through the framer's own build and encrypt calls, or by hand from hex, and
 * then goes to the framer, whose visitor records the callbacks it gets. The recorder describes
 * delivered frames with the same functions that DescribeFrame applies to a sent frame, so the two
 * lists compare directly. In a callback that returns a bool, recording comes before the configured
 * refusal, so a refused call is still on record.
 */
#include "quic/core/quic_framer_test_util.h"

#include <cstring>
#include <sstream>
#include <utility>

namespace net {
namespace test {

namespace {

// The result is 0 to 15, or -1 for any other character, which HexToBytes takes as a separator.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Digits pair up in order whatever stands between them, so "0 a" gives the single byte 0x0A. A
// last digit without a partner is dropped: "0a f" also gives one byte. Letters a to f count as
// digits wherever they occur, so words can't be used as separators.
std::string HexToBytes(std::string_view hex) {
  std::string bytes;
  // Holds the first digit of a pair, or -1 while none is waiting; 0 can't be the marker because it
  // is a valid digit.
  int high = -1;
  for (char c : hex) {
    const int value = HexValue(c);
    if (value < 0) continue;
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<char>(high << 4 | value));
      high = -1;
    }
  }
  return bytes;
}

// The space goes in front of all bytes but the first, so there is none at the end and empty input
// gives an empty string. HexToBytes reads the result back to the same bytes.
std::string BytesToHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) hex.push_back(' ');
    // Where char is signed, 0xFF would be -1, and shifting that right would index before the digit
    // table. As an unsigned value it gives 15 and 15, hence "FF".
    const uint8_t byte = static_cast<uint8_t>(bytes[i]);
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

std::string DescribeStreamFrame(const QuicStreamFrame& frame) {
  std::ostringstream os;
  os << "STREAM id=" << frame.stream_id << " fin=" << frame.fin << " offset=" << frame.offset
     << " data=" << BytesToHex(frame.data);
  return os.str();
}

std::string DescribeAckFrame(const QuicAckFrame& frame) {
  std::ostringstream os;
  // The cast makes the stream print a number; a one-byte integer type would otherwise come out as
  // a raw character.
  os << "ACK entropy=" << static_cast<int>(frame.entropy_hash)
     << " largest=" << frame.largest_observed << " delay=";
  // An infinite delay is written as a word, so it can't be confused with a finite count of
  // microseconds.
  if (frame.delta_time_largest_observed.IsInfinite()) {
    os << "inf";
  } else {
    os << frame.delta_time_largest_observed.ToMicroseconds();
  }
  os << " truncated=" << frame.is_truncated << " missing=[";
  // Ranges exclude their upper end, so 1 is taken off for print: a range added as (900, 905) reads
  // "900-904", and a lone packet 7 reads "7-7".
  for (const auto& [lower, upper] : frame.missing_packets.ranges()) {
    os << " " << lower << "-" << upper - 1;
  }
  os << " ] revived=[";
  for (QuicPacketNumber revived : frame.revived_packets) os << " " << revived;
  os << " ] times=[";
  for (const auto& [packet_number, time] : frame.received_packet_times) {
    os << " " << packet_number << "@" << time.ToDebuggingValue();
  }
  os << " ]";
  return os.str();
}

std::string DescribeStopWaitingFrame(const QuicStopWaitingFrame& frame) {
  std::ostringstream os;
  os << "STOP_WAITING entropy=" << static_cast<int>(frame.entropy_hash)
     << " least_unacked=" << frame.least_unacked;
  return os.str();
}

std::string DescribeRstStreamFrame(const QuicRstStreamFrame& frame) {
  std::ostringstream os;
  os << "RST_STREAM id=" << frame.stream_id << " code=" << frame.error_code
     << " offset=" << frame.byte_offset << " details=" << frame.error_details;
  return os.str();
}

std::string DescribeConnectionCloseFrame(const QuicConnectionCloseFrame& frame) {
  std::ostringstream os;
  os << "CONNECTION_CLOSE code=" << frame.error_code << " details=" << frame.error_details;
  return os.str();
}

std::string DescribeGoAwayFrame(const QuicGoAwayFrame& frame) {
  std::ostringstream os;
  os << "GOAWAY code=" << frame.error_code << " last_good=" << frame.last_good_stream_id
     << " reason=" << frame.reason_phrase;
  return os.str();
}

std::string DescribeWindowUpdateFrame(const QuicWindowUpdateFrame& frame) {
  std::ostringstream os;
  os << "WINDOW_UPDATE id=" << frame.stream_id << " offset=" << frame.byte_offset;
  return os.str();
}

std::string DescribeBlockedFrame(const QuicBlockedFrame& frame) {
  std::ostringstream os;
  os << "BLOCKED id=" << frame.stream_id;
  return os.str();
}

// The type selects which pointer of the frame is followed, so type and pointer must agree. PING,
// MTU discovery and unlisted types are answered without following one.
std::string DescribeFrame(const QuicFrame& frame) {
  switch (frame.type) {
    case STREAM_FRAME:
      return DescribeStreamFrame(*frame.stream_frame);
    case ACK_FRAME:
      return DescribeAckFrame(*frame.ack_frame);
    case STOP_WAITING_FRAME:
      return DescribeStopWaitingFrame(*frame.stop_waiting_frame);
    case RST_STREAM_FRAME:
      return DescribeRstStreamFrame(*frame.rst_stream_frame);
    case CONNECTION_CLOSE_FRAME:
      return DescribeConnectionCloseFrame(*frame.connection_close_frame);
    case GOAWAY_FRAME:
      return DescribeGoAwayFrame(*frame.goaway_frame);
    case WINDOW_UPDATE_FRAME:
      return DescribeWindowUpdateFrame(*frame.window_update_frame);
    case BLOCKED_FRAME:
      return DescribeBlockedFrame(*frame.blocked_frame);
    // Both give the text that OnPingFrame records, so a list of sent frames still matches the
    // received one when it holds an MTU discovery frame.
    case PING_FRAME:
    case MTU_DISCOVERY_FRAME:
      return "PING";
    default:
      return "OTHER";
  }
}

RecordingFramerVisitor::RecordingFramerVisitor() = default;
RecordingFramerVisitor::~RecordingFramerVisitor() = default;

// Assigning a fresh visitor resets the vectors, counters and touched_sum together, so a newly
// added record needs no line here. A new setting does: it must be saved and restored like these
// two, or it is lost between packets. References into the recorded vectors are invalid afterwards.
void RecordingFramerVisitor::Clear() {
  Slot slot = refused_slot_;
  bool touch = touch_views_;
  *this = RecordingFramerVisitor();
  refused_slot_ = slot;
  touch_views_ = touch;
}

// The unsigned cast makes a byte of 0x80 or more add to the sum instead of reducing it where char
// is signed.
void RecordingFramerVisitor::Touch(std::string_view view) {
  if (!touch_views_) return;
  for (char c : view) touched_sum += static_cast<uint8_t>(c);
}

// The code and its text are read from the framer during the callback and stored at the same index
// of their vectors.
void RecordingFramerVisitor::OnError(QuicFramer* framer) {
  events.push_back("OnError");
  errors.push_back(framer->error());
  error_details.push_back(framer->detailed_error());
}

bool RecordingFramerVisitor::OnProtocolVersionMismatch(QuicVersion received_version) {
  events.push_back("OnProtocolVersionMismatch");
  version_mismatches.push_back(received_version);
  return Answer(kProtocolVersionMismatch);
}

void RecordingFramerVisitor::OnPacket() { events.push_back("OnPacket"); }

void RecordingFramerVisitor::OnPublicResetPacket(const QuicPublicResetPacket& packet) {
  events.push_back("OnPublicResetPacket");
  public_resets.push_back(packet);
}

void RecordingFramerVisitor::OnVersionNegotiationPacket(const QuicPacketPublicHeader& packet) {
  events.push_back("OnVersionNegotiationPacket");
  version_negotiations.push_back(packet);
}

void RecordingFramerVisitor::OnRevivedPacket() {
  events.push_back("OnRevivedPacket");
  ++revived_count;
}

bool RecordingFramerVisitor::OnUnauthenticatedPublicHeader(const QuicPacketPublicHeader& header) {
  events.push_back("OnUnauthenticatedPublicHeader");
  public_headers.push_back(header);
  return Answer(kUnauthenticatedPublicHeader);
}

bool RecordingFramerVisitor::OnUnauthenticatedHeader(const QuicPacketHeader& header) {
  events.push_back("OnUnauthenticatedHeader");
  unauthenticated_headers.push_back(header);
  return Answer(kUnauthenticatedHeader);
}

void RecordingFramerVisitor::OnDecryptedPacket(EncryptionLevel level,
                                               bool by_alternative_decrypter) {
  events.push_back("OnDecryptedPacket");
  decryptions.emplace_back(level, by_alternative_decrypter);
}

bool RecordingFramerVisitor::OnPacketHeader(const QuicPacketHeader& header) {
  events.push_back("OnPacketHeader");
  headers.push_back(header);
  return Answer(kPacketHeader);
}

void RecordingFramerVisitor::OnFecProtectedPayload(std::string_view payload) {
  events.push_back("OnFecProtectedPayload");
  Touch(payload);
  fec_protected_payloads.emplace_back(payload);
}

// Three records grow together: the text line, the frame and the copied bytes. The copied frame's
// data view still points at the framer's memory, so later checks of the content must use
// stream_data at the same index.
bool RecordingFramerVisitor::OnStreamFrame(const QuicStreamFrame& frame) {
  events.push_back("OnStreamFrame");
  Touch(frame.data);
  frames.push_back(DescribeStreamFrame(frame));
  stream_frames.push_back(frame);
  stream_data.emplace_back(frame.data);
  return Answer(kStreamFrame);
}

bool RecordingFramerVisitor::OnAckFrame(const QuicAckFrame& frame) {
  events.push_back("OnAckFrame");
  frames.push_back(DescribeAckFrame(frame));
  ack_frames.push_back(frame);
  return Answer(kAckFrame);
}

bool RecordingFramerVisitor::OnStopWaitingFrame(const QuicStopWaitingFrame& frame) {
  events.push_back("OnStopWaitingFrame");
  frames.push_back(DescribeStopWaitingFrame(frame));
  stop_waiting_frames.push_back(frame);
  return Answer(kStopWaitingFrame);
}

// Leaves just the event name and the text line, as there is no vector of ping frames; window
// update and blocked frames are recorded the same way.
bool RecordingFramerVisitor::OnPingFrame(const QuicPingFrame&) {
  events.push_back("OnPingFrame");
  frames.push_back("PING");
  return Answer(kPingFrame);
}

bool RecordingFramerVisitor::OnRstStreamFrame(const QuicRstStreamFrame& frame) {
  events.push_back("OnRstStreamFrame");
  frames.push_back(DescribeRstStreamFrame(frame));
  rst_stream_frames.push_back(frame);
  return Answer(kRstStreamFrame);
}

bool RecordingFramerVisitor::OnConnectionCloseFrame(const QuicConnectionCloseFrame& frame) {
  events.push_back("OnConnectionCloseFrame");
  frames.push_back(DescribeConnectionCloseFrame(frame));
  connection_close_frames.push_back(frame);
  return Answer(kConnectionCloseFrame);
}

bool RecordingFramerVisitor::OnGoAwayFrame(const QuicGoAwayFrame& frame) {
  events.push_back("OnGoAwayFrame");
  frames.push_back(DescribeGoAwayFrame(frame));
  goaway_frames.push_back(frame);
  return Answer(kGoAwayFrame);
}

bool RecordingFramerVisitor::OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) {
  events.push_back("OnWindowUpdateFrame");
  frames.push_back(DescribeWindowUpdateFrame(frame));
  return Answer(kWindowUpdateFrame);
}

bool RecordingFramerVisitor::OnBlockedFrame(const QuicBlockedFrame& frame) {
  events.push_back("OnBlockedFrame");
  frames.push_back(DescribeBlockedFrame(frame));
  return Answer(kBlockedFrame);
}

// The group number is stored with an owned copy of the redundancy. Nothing is added to |frames|,
// so an FEC packet doesn't change the count of delivered frames.
void RecordingFramerVisitor::OnFecData(const QuicFecData& fec) {
  events.push_back("OnFecData");
  Touch(fec.redundancy);
  fec_data.emplace_back(fec.fec_group, std::string(fec.redundancy));
}

void RecordingFramerVisitor::OnPacketComplete() {
  events.push_back("OnPacketComplete");
  ++complete_count;
}

// Byte i gets the value i modulo 256, so byte 256 is 0 again. These calls are not counted in
// |draws|.
void CountingRandom::RandBytes(void* data, size_t len) {
  for (size_t i = 0; i < len; ++i) static_cast<uint8_t*>(data)[i] = static_cast<uint8_t>(i);
}

// The value is the same at every draw; just the count shows that a new draw took place.
uint64_t CountingRandom::RandUint64() {
  ++draws;
  return value_;
}

// Takes ownership of |inner|, which must not be null because the forwarding methods follow it
// unchecked.
SelectiveDecrypter::SelectiveDecrypter(std::unique_ptr<QuicDecrypter> inner, int id)
    : inner_(std::move(inner)), id_(id) {}
SelectiveDecrypter::~SelectiveDecrypter() = default;

bool SelectiveDecrypter::SetKey(std::string_view key) { return inner_->SetKey(key); }
bool SelectiveDecrypter::SetNoncePrefix(std::string_view nonce_prefix) {
  return inner_->SetNoncePrefix(nonce_prefix);
}

bool SelectiveDecrypter::DecryptPacket(uint64_t packet_number, std::string_view associated_data,
                                       std::string_view ciphertext, char* output,
                                       size_t* output_length, size_t max_output_length) {
  // Counted before the failure checks, so calls() includes the attempts that are refused here. On
  // such a refusal |output| and |output_length| are left untouched.
  ++calls_;
  if (fail_all_) return false;
  for (QuicPacketNumber failing : failing_) {
    if (failing == packet_number) return false;
  }
  return inner_->DecryptPacket(packet_number, associated_data, ciphertext, output, output_length,
                               max_output_length);
}

const char* SelectiveDecrypter::GetCipherName() const { return inner_->GetCipherName(); }
uint32_t SelectiveDecrypter::GetCipherId() const { return inner_->GetCipherId(); }
std::string_view SelectiveDecrypter::GetKey() const { return inner_->GetKey(); }
std::string_view SelectiveDecrypter::GetNoncePrefix() const { return inner_->GetNoncePrefix(); }

// Sets the public header and the packet number; the remaining fields keep what QuicPacketHeader's
// constructor gives them, so a test that needs FEC fields sets them itself.
QuicPacketHeader MakeHeader(QuicPacketNumber packet_number,
                            QuicPacketNumberLength packet_number_length) {
  QuicPacketHeader header;
  header.public_header.connection_id = kTestConnectionId;
  header.public_header.connection_id_length = PACKET_8BYTE_CONNECTION_ID;
  header.public_header.version_flag = false;
  header.public_header.reset_flag = false;
  header.public_header.packet_number_length = packet_number_length;
  header.packet_number = packet_number;
  return header;
}

std::string BuildPlaintext(QuicFramer* framer, const QuicPacketHeader& header,
                           const QuicFrames& frames, size_t buffer_length) {
  std::unique_ptr<char[]> buffer(new char[buffer_length]);
  SentPacketInfo* info = nullptr;
  std::unique_ptr<QuicPacket> packet(
      framer->BuildDataPacket(header, frames, buffer.get(), buffer_length, &info));
  // Freed before the null check so that both outcomes release it; deleting null does nothing if
  // the build left it unset.
  delete info;
  if (packet == nullptr) return "";
  return std::string(packet->data(), packet->length());
}

std::string BuildEncryptedPacket(QuicFramer* framer, const QuicPacketHeader& header,
                                 const QuicFrames& frames, size_t buffer_length) {
  std::unique_ptr<char[]> buffer(new char[buffer_length]);
  SentPacketInfo* info = nullptr;
  std::unique_ptr<QuicPacket> packet(
      framer->BuildDataPacket(header, frames, buffer.get(), buffer_length, &info));
  delete info;
  if (packet == nullptr) return "";
  // Encryption makes the packet longer than its plaintext, so the output gets 64 bytes beyond
  // |buffer_length|, which limits the plaintext alone.
  const size_t encrypted_length = buffer_length + 64;
  std::unique_ptr<char[]> encrypted_buffer(new char[encrypted_length]);
  std::unique_ptr<QuicEncryptedPacket> encrypted(framer->EncryptPayload(
      ENCRYPTION_NONE, header.packet_number, *packet, encrypted_buffer.get(), encrypted_length));
  if (encrypted == nullptr) return "";
  return std::string(encrypted->data(), encrypted->length());
}

// The connection id length, version flag and packet number length come from |header| and are not
// read from |plaintext|, so the two must describe the same layout. The plaintext is copied because
// the packet takes a writable pointer.
std::string EncryptPlaintext(QuicFramer* framer, const QuicPacketHeader& header,
                             std::string_view plaintext) {
  std::string copy(plaintext);
  QuicPacket packet(copy.data(), copy.size(), false, header.public_header.connection_id_length,
                    header.public_header.version_flag, header.public_header.packet_number_length);
  std::string encrypted(copy.size() + 64, '\0');
  std::unique_ptr<QuicEncryptedPacket> result(framer->EncryptPayload(
      ENCRYPTION_NONE, header.packet_number, packet, encrypted.data(), encrypted.size()));
  if (result == nullptr) return "";
  return std::string(result->data(), result->length());
}

// The result is 12 bytes longer than header and plaintext together. The low byte of the number
// goes first, so 0x0102 becomes 02 01 and six zero bytes. Nothing compares |packet_number| with
// the number inside |header_hex|; the caller keeps them in step.
std::string NullPacket(std::string_view header_hex, QuicPacketNumber packet_number,
                       std::string_view plaintext_hex) {
  std::string packet = HexToBytes(header_hex);
  for (int i = 0; i < 8; ++i) packet.push_back(static_cast<char>(packet_number >> (8 * i)));
  packet.append(4, '\0');
  packet += HexToBytes(plaintext_hex);
  return packet;
}

// Returns the framer's own verdict; details of a failure reach the visitor set on the framer,
// through OnError.
bool ProcessBytes(QuicFramer* framer, std::string_view bytes) {
  QuicEncryptedPacket packet(bytes.data(), bytes.size());
  return framer->ProcessPacket(packet);
}

}  // namespace test
}  // namespace net
