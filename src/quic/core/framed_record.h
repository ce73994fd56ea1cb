// The framed record: the unit in which one whole packet or datagram travels
// on a Tolm data stream. Records follow each other on the stream without
// padding:
//
//   0      2      4          8
//   +------+------+----------+----------------------------+
//   | len  | 0xABCD | sequence | payload (len - 8 bytes)  |
//   +------+------+----------+----------------------------+
//
// All integers are little-endian; len counts the 8 head bytes too, so 8
// carries an empty payload. Readers take the payload length from len and do
// not depend on the sequence.
#ifndef NET_QUIC_FRAMED_RECORD_H_
#define NET_QUIC_FRAMED_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace net {

// Size of the record head.
inline constexpr size_t UDP_PACKET_HEADSIZE = 8;
// Marks a record head; anything else means the reader lost the framing.
inline constexpr uint16_t kFramedRecordCheckWord = 0xABCD;
// The 16-bit total length bounds every record.
inline constexpr size_t kFramedRecordMaxLength = 0xFFFF;
inline constexpr size_t kFramedRecordMaxPayload = kFramedRecordMaxLength - UDP_PACKET_HEADSIZE;
// Readers that collect records into a packet record's 2904-byte data area
// accept no longer record.
inline constexpr size_t kFramedRecordMaxCollectedLength = 2904 + UDP_PACKET_HEADSIZE;

struct FramedRecordHead {
  uint16_t total_length = 0;
  uint16_t check_word = 0;
  uint32_t sequence = 0;

  size_t payload_length() const { return total_length - UDP_PACKET_HEADSIZE; }
};

enum class FramedRecordStatus {
  kOk,
  // The check word is not 0xABCD.
  kBadCheckWord,
  // The total length is below the head size.
  kTooShort,
  // The total length is above the reader's limit.
  kTooLong,
};

const char* FramedRecordStatusToString(FramedRecordStatus status);

// Writes the head of a record carrying payload_length bytes into out (8
// bytes). False, writing nothing, when the payload does not fit a record.
bool EncodeFramedRecordHead(size_t payload_length, uint32_t sequence, uint8_t* out);

// Appends one whole record (head and payload) to out. False, appending
// nothing, when the payload does not fit a record.
bool AppendFramedRecord(std::string_view payload, uint32_t sequence, std::string* out);

// Reads the 8 head bytes at head into *out and validates them against
// max_total_length (kFramedRecordMaxLength, or
// kFramedRecordMaxCollectedLength for collecting readers). *out is filled
// even when the head is invalid, for the reader's log line.
FramedRecordStatus DecodeFramedRecordHead(const uint8_t* head, size_t max_total_length,
                                          FramedRecordHead* out);

}  // namespace net

#endif  // NET_QUIC_FRAMED_RECORD_H_
