// The vocabulary of the QUIC code: scalar types, versions, error codes,
// small enumerations, frame and packet records and the bookkeeping records
// that travel with a serialized packet. The wire encoding of the records is
// the framer's; this file fixes their fields, defaults and text forms.
#ifndef NET_QUIC_QUIC_PROTOCOL_H_
#define NET_QUIC_QUIC_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quic/core/ip_endpoint.h"
#include "quic/core/quic_tag.h"
#include "quic/core/quic_time.h"

namespace net {

using QuicConnectionId = uint64_t;
// 0 is never a valid packet number on the wire.
using QuicPacketNumber = uint64_t;
using QuicStreamId = uint32_t;
using QuicStreamOffset = uint64_t;
using QuicPacketEntropyHash = uint8_t;
using QuicByteCount = uint64_t;
using QuicPacketCount = uint64_t;
using QuicFecGroupNumber = uint64_t;

// The largest packet either side builds or expects; datagram buffers of the
// event loops are twice this size.
constexpr QuicByteCount kMaxPacketSize = 1452;

// The stream that carries the crypto handshake.
constexpr QuicStreamId kCryptoStreamId = 1;

// Tags used by the packet framer.
constexpr QuicTag kPRST = MakeQuicTag('P', 'R', 'S', 'T');  // public reset message
constexpr QuicTag kRNON = MakeQuicTag('R', 'N', 'O', 'N');  // nonce proof
constexpr QuicTag kRSEQ = MakeQuicTag('R', 'S', 'E', 'Q');  // rejected packet number
constexpr QuicTag kCADR = MakeQuicTag('C', 'A', 'D', 'R');  // client address

// Byte counts of the variable-length header fields.
enum QuicConnectionIdLength : int32_t {
  PACKET_0BYTE_CONNECTION_ID = 0,
  PACKET_1BYTE_CONNECTION_ID = 1,
  PACKET_4BYTE_CONNECTION_ID = 4,
  PACKET_8BYTE_CONNECTION_ID = 8,
};

enum QuicPacketNumberLength : int32_t {
  PACKET_1BYTE_PACKET_NUMBER = 1,
  PACKET_2BYTE_PACKET_NUMBER = 2,
  PACKET_4BYTE_PACKET_NUMBER = 4,
  PACKET_6BYTE_PACKET_NUMBER = 6,
};

enum QuicVersion : int32_t {
  QUIC_VERSION_UNSUPPORTED = 0,
  QUIC_VERSION_24 = 24,
  QUIC_VERSION_25 = 25,
};
using QuicVersionVector = std::vector<QuicVersion>;

// Most preferred first: {QUIC_VERSION_25, QUIC_VERSION_24}.
QuicVersionVector QuicSupportedVersions();
// Q024 / Q025; any other version logs an error and gives 0.
QuicTag QuicVersionToQuicTag(QuicVersion version);
// QUIC_VERSION_UNSUPPORTED for a tag of no supported version.
QuicVersion QuicTagToQuicVersion(QuicTag version_tag);
std::string QuicVersionToString(QuicVersion version);
// Names joined by "," without spaces.
std::string QuicVersionVectorToString(const QuicVersionVector& versions);

// Connection errors. The numbers cross the wire in CONNECTION_CLOSE and
// GOAWAY frames; 21, 47, 77 and 78 are unassigned.
enum QuicErrorCode : int32_t {
  QUIC_NO_ERROR = 0,
  QUIC_INTERNAL_ERROR = 1,
  QUIC_STREAM_DATA_AFTER_TERMINATION = 2,
  QUIC_INVALID_PACKET_HEADER = 3,
  QUIC_INVALID_FRAME_DATA = 4,
  QUIC_INVALID_FEC_DATA = 5,
  QUIC_INVALID_RST_STREAM_DATA = 6,
  QUIC_INVALID_CONNECTION_CLOSE_DATA = 7,
  QUIC_INVALID_GOAWAY_DATA = 8,
  QUIC_INVALID_ACK_DATA = 9,
  QUIC_INVALID_VERSION_NEGOTIATION_PACKET = 10,
  QUIC_INVALID_PUBLIC_RST_PACKET = 11,
  QUIC_DECRYPTION_FAILURE = 12,
  QUIC_ENCRYPTION_FAILURE = 13,
  QUIC_PACKET_TOO_LARGE = 14,
  QUIC_PACKET_FOR_NONEXISTENT_STREAM = 15,
  QUIC_PEER_GOING_AWAY = 16,
  QUIC_INVALID_STREAM_ID = 17,
  QUIC_TOO_MANY_OPEN_STREAMS = 18,
  QUIC_PUBLIC_RESET = 19,
  QUIC_INVALID_VERSION = 20,
  QUIC_INVALID_HEADER_ID = 22,
  QUIC_INVALID_NEGOTIATED_VALUE = 23,
  QUIC_DECOMPRESSION_FAILURE = 24,
  QUIC_CONNECTION_TIMED_OUT = 25,
  QUIC_ERROR_MIGRATING_ADDRESS = 26,
  QUIC_PACKET_WRITE_ERROR = 27,
  QUIC_HANDSHAKE_FAILED = 28,
  QUIC_CRYPTO_TAGS_OUT_OF_ORDER = 29,
  QUIC_CRYPTO_TOO_MANY_ENTRIES = 30,
  QUIC_CRYPTO_INVALID_VALUE_LENGTH = 31,
  QUIC_CRYPTO_MESSAGE_AFTER_HANDSHAKE_COMPLETE = 32,
  QUIC_INVALID_CRYPTO_MESSAGE_TYPE = 33,
  QUIC_INVALID_CRYPTO_MESSAGE_PARAMETER = 34,
  QUIC_CRYPTO_MESSAGE_PARAMETER_NOT_FOUND = 35,
  QUIC_CRYPTO_MESSAGE_PARAMETER_NO_OVERLAP = 36,
  QUIC_CRYPTO_MESSAGE_INDEX_NOT_FOUND = 37,
  QUIC_CRYPTO_INTERNAL_ERROR = 38,
  QUIC_CRYPTO_VERSION_NOT_SUPPORTED = 39,
  QUIC_CRYPTO_NO_SUPPORT = 40,
  QUIC_CRYPTO_TOO_MANY_REJECTS = 41,
  QUIC_PROOF_INVALID = 42,
  QUIC_CRYPTO_DUPLICATE_TAG = 43,
  QUIC_CRYPTO_ENCRYPTION_LEVEL_INCORRECT = 44,
  QUIC_CRYPTO_SERVER_CONFIG_EXPIRED = 45,
  QUIC_INVALID_STREAM_DATA = 46,
  QUIC_MISSING_PAYLOAD = 48,
  QUIC_INVALID_PRIORITY = 49,
  QUIC_INVALID_STREAM_FRAME = 50,
  QUIC_PACKET_READ_ERROR = 51,
  QUIC_INVALID_CHANNEL_ID_SIGNATURE = 52,
  QUIC_CRYPTO_SYMMETRIC_KEY_SETUP_FAILED = 53,
  QUIC_CRYPTO_MESSAGE_WHILE_VALIDATING_CLIENT_HELLO = 54,
  QUIC_VERSION_NEGOTIATION_MISMATCH = 55,
  QUIC_INVALID_HEADERS_STREAM_DATA = 56,
  QUIC_INVALID_WINDOW_UPDATE_DATA = 57,
  QUIC_INVALID_BLOCKED_DATA = 58,
  QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA = 59,
  QUIC_INVALID_STOP_WAITING_DATA = 60,
  QUIC_UNENCRYPTED_STREAM_DATA = 61,
  QUIC_CONNECTION_IP_POOLED = 62,
  QUIC_FLOW_CONTROL_SENT_TOO_MUCH_DATA = 63,
  QUIC_FLOW_CONTROL_INVALID_WINDOW = 64,
  QUIC_CRYPTO_UPDATE_BEFORE_HANDSHAKE_COMPLETE = 65,
  QUIC_TOO_MANY_UNFINISHED_STREAMS = 66,
  QUIC_CONNECTION_OVERALL_TIMED_OUT = 67,
  QUIC_TOO_MANY_OUTSTANDING_SENT_PACKETS = 68,
  QUIC_TOO_MANY_OUTSTANDING_RECEIVED_PACKETS = 69,
  QUIC_CONNECTION_CANCELLED = 70,
  QUIC_BAD_PACKET_LOSS_RATE = 71,
  QUIC_CRYPTO_HANDSHAKE_STATELESS_REJECT = 72,
  QUIC_PUBLIC_RESETS_POST_HANDSHAKE = 73,
  QUIC_TIMEOUTS_WITH_OPEN_STREAMS = 74,
  QUIC_FAILED_TO_SERIALIZE_PACKET = 75,
  QUIC_KEY_EXPIRY = 76,
  QUIC_WRITE_CLOSED_STREAM = 79,
  // Received CONNECTION_CLOSE and GOAWAY codes must be below this.
  QUIC_LAST_ERROR = 80,
};

// Stream errors, carried in RST_STREAM frames.
enum QuicRstStreamErrorCode : int32_t {
  QUIC_STREAM_NO_ERROR = 0,
  QUIC_ERROR_PROCESSING_STREAM = 1,
  QUIC_MULTIPLE_TERMINATION_OFFSETS = 2,
  QUIC_BAD_APPLICATION_PAYLOAD = 3,
  QUIC_STREAM_CONNECTION_ERROR = 4,
  QUIC_STREAM_PEER_GOING_AWAY = 5,
  QUIC_STREAM_CANCELLED = 6,
  QUIC_RST_ACKNOWLEDGEMENT = 7,
  // Received RST_STREAM codes must be below this.
  QUIC_STREAM_LAST_ERROR = 8,
};

enum EncryptionLevel : int32_t {
  ENCRYPTION_NONE = 0,
  ENCRYPTION_INITIAL = 1,
  ENCRYPTION_FORWARD_SECURE = 2,
  NUM_ENCRYPTION_LEVELS = 3,
};

enum TransmissionType : int32_t {
  NOT_RETRANSMISSION = 0,
  HANDSHAKE_RETRANSMISSION = 1,
  ALL_UNACKED_RETRANSMISSION = 2,
  ALL_INITIAL_RETRANSMISSION = 3,
  LOSS_RETRANSMISSION = 4,
  RTO_RETRANSMISSION = 5,
  TLP_RETRANSMISSION = 6,
};

enum Perspective : int32_t {
  IS_SERVER = 0,
  IS_CLIENT = 1,
};
// "IS_SERVER" for 0, "IS_CLIENT" for any other value.
std::ostream& operator<<(std::ostream& os, Perspective perspective);

// In-memory frame kinds; the wire type bytes are the framer's.
enum QuicFrameType : int32_t {
  PADDING_FRAME = 0,
  RST_STREAM_FRAME = 1,
  CONNECTION_CLOSE_FRAME = 2,
  GOAWAY_FRAME = 3,
  WINDOW_UPDATE_FRAME = 4,
  BLOCKED_FRAME = 5,
  STOP_WAITING_FRAME = 6,
  PING_FRAME = 7,
  STREAM_FRAME = 8,
  ACK_FRAME = 9,
  MTU_DISCOVERY_FRAME = 10,
  NUM_FRAME_TYPES = 11,
};

enum InFecGroup : int32_t {
  NOT_IN_FEC_GROUP = 0,
  IN_FEC_GROUP = 1,
};

enum IsHandshake : int32_t {
  NOT_HANDSHAKE = 0,
  IS_HANDSHAKE = 1,
};

// The unencrypted part of every packet.
struct QuicPacketPublicHeader {
  QuicPacketPublicHeader();
  QuicPacketPublicHeader(const QuicPacketPublicHeader& other);
  QuicPacketPublicHeader& operator=(const QuicPacketPublicHeader& other);
  ~QuicPacketPublicHeader();

  QuicConnectionId connection_id;
  QuicConnectionIdLength connection_id_length;
  bool reset_flag;
  bool version_flag;
  QuicPacketNumberLength packet_number_length;
  // A client's proposed version, or the list of a version negotiation packet.
  QuicVersionVector versions;
};

// Public header plus the private header.
struct QuicPacketHeader {
  QuicPacketHeader();
  explicit QuicPacketHeader(const QuicPacketPublicHeader& header);

  QuicPacketPublicHeader public_header;
  QuicPacketNumber packet_number;
  // The packet carries FEC redundancy.
  bool fec_flag;
  bool entropy_flag;
  // entropy_flag shifted left by packet_number % 8.
  QuicPacketEntropyHash entropy_hash;
  InFecGroup is_in_fec_group;
  // Number of the first packet of the FEC group.
  QuicFecGroupNumber fec_group;
};
std::ostream& operator<<(std::ostream& os, const QuicPacketHeader& header);

struct QuicPublicResetPacket {
  QuicPublicResetPacket();
  explicit QuicPublicResetPacket(const QuicPacketPublicHeader& header);

  QuicPacketPublicHeader public_header;
  uint64_t nonce_proof;
  QuicPacketNumber rejected_packet_number;
  // Empty address: none was sent.
  IPEndPoint client_address;
};

// An FEC packet's payload as handed to the framer's visitor.
struct QuicFecData {
  QuicFecData();

  QuicFecGroupNumber fec_group;
  // Points into the packet; not owned.
  std::string_view redundancy;
};

struct QuicPaddingFrame {};
struct QuicPingFrame {};
struct QuicMtuDiscoveryFrame {};

struct QuicStreamFrame {
  QuicStreamFrame();
  QuicStreamFrame(QuicStreamId stream_id, bool fin, QuicStreamOffset offset,
                  std::string_view data);
  // The sender's data flag does not travel with a copy.
  QuicStreamFrame(const QuicStreamFrame& frame);
  QuicStreamFrame& operator=(const QuicStreamFrame& frame) = default;

  QuicStreamId stream_id;
  bool fin;
  QuicStreamOffset offset;
  // Not owned: points into a packet or into RetransmittableFrames'
  // stream_data.
  std::string_view data;
  // Supplied by the sender through the generator; never on the wire.
  uint8_t data_flag;
};

// A set of packet numbers stored as disjoint half-open ranges, so that one
// ACK frame naming 255 ranges of 256 numbers costs 255 entries, not 65,280.
class PacketNumberQueue {
 public:
  // lower -> upper (exclusive); ranges never touch or overlap.
  using Ranges = std::map<QuicPacketNumber, QuicPacketNumber>;

  // Bidirectional iteration over the numbers themselves.
  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = QuicPacketNumber;
    using difference_type = std::ptrdiff_t;
    using pointer = const QuicPacketNumber*;
    using reference = const QuicPacketNumber&;

    const_iterator() = default;
    reference operator*() const { return value_; }
    pointer operator->() const { return &value_; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    const_iterator& operator--();
    const_iterator operator--(int) {
      const_iterator old = *this;
      --*this;
      return old;
    }
    bool operator==(const const_iterator& that) const {
      return range_ == that.range_ && value_ == that.value_;
    }

   private:
    friend class PacketNumberQueue;
    const_iterator(const Ranges* ranges, Ranges::const_iterator range,
                   QuicPacketNumber value)
        : ranges_(ranges), range_(range), value_(value) {}

    const Ranges* ranges_ = nullptr;
    Ranges::const_iterator range_;
    QuicPacketNumber value_ = 0;
  };
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  PacketNumberQueue();
  PacketNumberQueue(const PacketNumberQueue&);
  PacketNumberQueue& operator=(const PacketNumberQueue&);
  ~PacketNumberQueue();

  void Add(QuicPacketNumber packet_number);
  // Adds [lower, higher); nothing when lower >= higher.
  void Add(QuicPacketNumber lower, QuicPacketNumber higher);
  // Whether |packet_number| was present.
  bool Remove(QuicPacketNumber packet_number);
  // Removes every number below |higher|; whether anything was removed.
  bool RemoveUpTo(QuicPacketNumber higher);
  bool Contains(QuicPacketNumber packet_number) const;
  bool Empty() const;
  // Preconditions: !Empty(); callers test Empty() first.
  QuicPacketNumber Min() const;
  QuicPacketNumber Max() const;
  // Count of numbers (not ranges).
  QuicPacketCount NumPackets() const;

  const Ranges& ranges() const { return ranges_; }
  size_t NumRanges() const { return ranges_.size(); }

  const_iterator begin() const;
  const_iterator end() const;
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  bool operator==(const PacketNumberQueue& that) const { return ranges_ == that.ranges_; }

 private:
  Ranges ranges_;
};
std::ostream& operator<<(std::ostream& os, const PacketNumberQueue& queue);

using PacketTimeList = std::list<std::pair<QuicPacketNumber, QuicTime>>;

struct QuicAckFrame {
  QuicAckFrame();
  QuicAckFrame(const QuicAckFrame&);
  QuicAckFrame& operator=(const QuicAckFrame&);
  ~QuicAckFrame();

  QuicPacketEntropyHash entropy_hash;
  QuicPacketNumber largest_observed;
  QuicTime::Delta delta_time_largest_observed;
  PacketNumberQueue missing_packets;
  bool is_truncated;
  std::set<QuicPacketNumber> revived_packets;
  PacketTimeList received_packet_times;
};
std::ostream& operator<<(std::ostream& os, const QuicAckFrame& ack_frame);

// True when |packet_number| is above the largest observed or missing.
bool IsAwaitingPacket(const QuicAckFrame& ack_frame, QuicPacketNumber packet_number);

struct QuicStopWaitingFrame {
  QuicStopWaitingFrame();

  QuicPacketEntropyHash entropy_hash;
  QuicPacketNumber least_unacked;
};

struct QuicRstStreamFrame {
  QuicRstStreamFrame();
  QuicRstStreamFrame(QuicStreamId stream_id, QuicRstStreamErrorCode error_code,
                     QuicStreamOffset bytes_written);

  QuicStreamId stream_id;
  QuicRstStreamErrorCode error_code;
  std::string error_details;
  QuicStreamOffset byte_offset;
};

struct QuicConnectionCloseFrame {
  QuicConnectionCloseFrame();

  QuicErrorCode error_code;
  std::string error_details;
};

struct QuicGoAwayFrame {
  QuicGoAwayFrame();
  QuicGoAwayFrame(QuicErrorCode error_code, QuicStreamId last_good_stream_id,
                  const std::string& reason);

  QuicErrorCode error_code;
  QuicStreamId last_good_stream_id;
  std::string reason_phrase;
};

struct QuicWindowUpdateFrame {
  QuicWindowUpdateFrame() = default;
  QuicWindowUpdateFrame(QuicStreamId stream_id, QuicStreamOffset byte_offset)
      : stream_id(stream_id), byte_offset(byte_offset) {}

  QuicStreamId stream_id = 0;
  QuicStreamOffset byte_offset = 0;
};

struct QuicBlockedFrame {
  QuicBlockedFrame() = default;
  explicit QuicBlockedFrame(QuicStreamId stream_id) : stream_id(stream_id) {}

  QuicStreamId stream_id = 0;
};

// A frame kind and a pointer to its separately allocated record. Copying a
// QuicFrame copies the pointer; the holder decides who deletes the record.
struct QuicFrame {
  QuicFrame();
  explicit QuicFrame(QuicPaddingFrame* frame);
  explicit QuicFrame(QuicMtuDiscoveryFrame* frame);
  explicit QuicFrame(QuicStreamFrame* frame);
  explicit QuicFrame(QuicAckFrame* frame);
  explicit QuicFrame(QuicRstStreamFrame* frame);
  explicit QuicFrame(QuicConnectionCloseFrame* frame);
  explicit QuicFrame(QuicStopWaitingFrame* frame);
  explicit QuicFrame(QuicPingFrame* frame);
  explicit QuicFrame(QuicGoAwayFrame* frame);
  explicit QuicFrame(QuicWindowUpdateFrame* frame);
  explicit QuicFrame(QuicBlockedFrame* frame);

  QuicFrameType type;
  union {
    QuicPaddingFrame* padding_frame;
    QuicMtuDiscoveryFrame* mtu_discovery_frame;
    QuicStreamFrame* stream_frame;
    QuicAckFrame* ack_frame;
    QuicStopWaitingFrame* stop_waiting_frame;
    QuicPingFrame* ping_frame;
    QuicRstStreamFrame* rst_stream_frame;
    QuicConnectionCloseFrame* connection_close_frame;
    QuicGoAwayFrame* goaway_frame;
    QuicWindowUpdateFrame* window_update_frame;
    QuicBlockedFrame* blocked_frame;
  };
};
using QuicFrames = std::vector<QuicFrame>;

// Deletes the record of |frame| by its type. NUM_FRAME_TYPES is an
// invariant failure.
void DeleteFrame(QuicFrame* frame);

// A byte buffer, owning or not.
class QuicData {
 public:
  QuicData(const char* buffer, size_t length);
  QuicData(const char* buffer, size_t length, bool owns_buffer);
  QuicData(const QuicData&) = delete;
  QuicData& operator=(const QuicData&) = delete;
  virtual ~QuicData();

  std::string_view AsStringPiece() const { return std::string_view(buffer_, length_); }
  const char* data() const { return buffer_; }
  size_t length() const { return length_; }
  bool owns_buffer() const { return owns_buffer_; }

 private:
  const char* buffer_;
  size_t length_;
  bool owns_buffer_;
};

// A whole packet as sent or received.
class QuicEncryptedPacket : public QuicData {
 public:
  QuicEncryptedPacket(const char* buffer, size_t length);
  QuicEncryptedPacket(const char* buffer, size_t length, bool owns_buffer);

  // A new packet that owns a copy of the bytes.
  QuicEncryptedPacket* Clone() const;
};

// 1 + connection id + (4 with the version) + packet number.
size_t GetStartOfEncryptedData(QuicConnectionIdLength connection_id_length,
                               bool include_version,
                               QuicPacketNumberLength packet_number_length);
// The above plus the private flags byte and, in an FEC group, the group byte.
size_t GetPacketHeaderSize(QuicConnectionIdLength connection_id_length,
                           bool include_version,
                           QuicPacketNumberLength packet_number_length,
                           InFecGroup is_in_fec_group);
size_t GetPacketHeaderSize(const QuicPacketHeader& header);

// A serialized, not yet encrypted packet.
class QuicPacket : public QuicData {
 public:
  QuicPacket(char* buffer, size_t length, bool owns_buffer,
             QuicConnectionIdLength connection_id_length, bool includes_version,
             QuicPacketNumberLength packet_number_length);

  // Bytes [0, start of encrypted data).
  std::string_view AssociatedData() const;
  // From the start of encrypted data to the end.
  std::string_view Plaintext() const;
  // After the private flags byte and the FEC group byte.
  std::string_view FecProtectedData() const;

  char* mutable_data() { return buffer_; }

 private:
  char* buffer_;
  const QuicConnectionIdLength connection_id_length_;
  const bool includes_version_;
  const QuicPacketNumberLength packet_number_length_;
};

// The frames of a sent packet kept for retransmission, with the stream data
// their STREAM frames point into. Owns every frame record and buffer.
class RetransmittableFrames {
 public:
  explicit RetransmittableFrames(EncryptionLevel level);
  RetransmittableFrames(const RetransmittableFrames&) = delete;
  RetransmittableFrames& operator=(const RetransmittableFrames&) = delete;
  ~RetransmittableFrames();

  // Takes |frame|'s record and, when not null, |buffer| (allocated with
  // new[]). A STREAM frame on the crypto stream marks the packet as
  // handshake.
  const QuicFrame& AddFrameAndBuffer(const QuicFrame& frame, char* buffer);
  const QuicFrame& AddFrame(const QuicFrame& frame) { return AddFrameAndBuffer(frame, nullptr); }
  // Deletes every STREAM frame of |stream_id|, keeping the others' order;
  // the data buffers stay until destruction.
  void RemoveFramesForStream(QuicStreamId stream_id);

  const QuicFrames& frames() const { return frames_; }
  EncryptionLevel encryption_level() const { return encryption_level_; }
  IsHandshake HasCryptoHandshake() const { return has_crypto_handshake_; }
  bool needs_padding() const { return needs_padding_; }
  void set_needs_padding(bool needs_padding) { needs_padding_ = needs_padding; }

 private:
  QuicFrames frames_;
  const EncryptionLevel encryption_level_;
  IsHandshake has_crypto_handshake_;
  bool needs_padding_;
  std::vector<char*> stream_data_;
};

// Follows one data packet from the framer to the packet writer.
struct SentPacketInfo {
  SentPacketInfo();

  QuicConnectionId connection_id;
  QuicPacketNumber packet_number;
  // From the packet's first frame when it is a STREAM frame, else 0.
  QuicStreamId stream_id;
  QuicStreamOffset offset;
  uint8_t data_flag;
};

class QuicAckNotifier;

// What the packet creator hands to the connection. Destruction releases
// only the notifier list: packet, frames and info pass to their next owner.
struct SerializedPacket {
  SerializedPacket(QuicPacketNumber packet_number,
                   QuicPacketNumberLength packet_number_length,
                   QuicEncryptedPacket* packet, QuicPacketEntropyHash entropy_hash,
                   RetransmittableFrames* retransmittable_frames, bool has_ack,
                   bool has_stop_waiting, SentPacketInfo* sent_packet_info);
  SerializedPacket(const SerializedPacket&);
  SerializedPacket& operator=(const SerializedPacket&);
  ~SerializedPacket();

  QuicEncryptedPacket* packet;
  RetransmittableFrames* retransmittable_frames;
  QuicPacketNumber packet_number;
  QuicPacketNumberLength packet_number_length;
  QuicPacketEntropyHash entropy_hash;
  bool is_fec_packet;
  bool has_ack;
  bool has_stop_waiting;
  std::list<QuicAckNotifier*> notifiers;
  SentPacketInfo* sent_packet_info;
};

// The packet numbers of every transmission of the same data.
using PacketNumberList = std::list<QuicPacketNumber>;

// One entry of the unacked packet map.
struct TransmissionInfo {
  TransmissionInfo();
  TransmissionInfo(RetransmittableFrames* retransmittable_frames,
                   QuicPacketNumberLength packet_number_length,
                   TransmissionType transmission_type, QuicTime sent_time,
                   QuicByteCount bytes_sent, bool is_fec_packet);

  RetransmittableFrames* retransmittable_frames;
  QuicPacketNumberLength packet_number_length;
  QuicTime sent_time;
  QuicByteCount bytes_sent;
  QuicPacketCount nack_count;
  TransmissionType transmission_type;
  // Maintained by the unacked packet map; null at construction.
  PacketNumberList* all_transmissions;
  bool in_flight;
  bool is_unackable;
  bool is_fec_packet;
};

}  // namespace net

#endif  // NET_QUIC_QUIC_PROTOCOL_H_
