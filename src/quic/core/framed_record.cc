/*
 * Writes and checks the 8-byte head that precedes each payload on the stream. AppendFramedRecord
 * builds the head through EncodeFramedRecordHead before touching the output;
 * DecodeFramedRecordHead reverses the encoding and judges the result against the caller's limit.
 */
#include "quic/core/framed_record.h"

namespace net {
namespace {

// Low byte first whatever the host order: 0xABCD is written as CD AB.
void PutUInt16(uint16_t value, uint8_t* out) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

uint16_t GetUInt16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | (in[1] << 8)); }

}  // namespace

const char* FramedRecordStatusToString(FramedRecordStatus status) {
  switch (status) {
    case FramedRecordStatus::kOk:
      return "ok";
    case FramedRecordStatus::kBadCheckWord:
      return "bad check word";
    case FramedRecordStatus::kTooShort:
      return "total length below the head";
    case FramedRecordStatus::kTooLong:
      return "total length above the limit";
  }
  return "unknown";
}

bool EncodeFramedRecordHead(size_t payload_length, uint32_t sequence, uint8_t* out) {
  // Must precede the narrowing cast below: the largest payload, 65527, plus 8 just fits 16 bits.
  // Payload length 5 with sequence 0x00010002 gives 0D 00 CD AB 02 00 01 00.
  if (payload_length > kFramedRecordMaxPayload) return false;
  PutUInt16(static_cast<uint16_t>(payload_length + UDP_PACKET_HEADSIZE), out);
  PutUInt16(kFramedRecordCheckWord, out + 2);
  PutUInt16(static_cast<uint16_t>(sequence), out + 4);
  PutUInt16(static_cast<uint16_t>(sequence >> 16), out + 6);
  return true;
}

bool AppendFramedRecord(std::string_view payload, uint32_t sequence, std::string* out) {
  uint8_t head[UDP_PACKET_HEADSIZE];
  if (!EncodeFramedRecordHead(payload.size(), sequence, head)) return false;
  // May reallocate, so payload must not be a view into *out.
  out->reserve(out->size() + UDP_PACKET_HEADSIZE + payload.size());
  out->append(reinterpret_cast<const char*>(head), sizeof(head));
  out->append(payload);
  return true;
}

FramedRecordStatus DecodeFramedRecordHead(const uint8_t* head, size_t max_total_length,
                                          FramedRecordHead* out) {
  out->total_length = GetUInt16(head);
  out->check_word = GetUInt16(head + 2);
  out->sequence = static_cast<uint32_t>(GetUInt16(head + 4)) |
                  (static_cast<uint32_t>(GetUInt16(head + 6)) << 16);
  // Tested first, since without the check word the length field means nothing.
  if (out->check_word != kFramedRecordCheckWord) return FramedRecordStatus::kBadCheckWord;
  // Keeps payload_length() from wrapping below zero; a total of exactly 8 passes as an empty
  // payload.
  if (out->total_length < UDP_PACKET_HEADSIZE) return FramedRecordStatus::kTooShort;
  // With a limit of 2912, 2913 is refused; with kFramedRecordMaxLength a 16-bit length cannot fail
  // here.
  if (out->total_length > max_total_length) return FramedRecordStatus::kTooLong;
  return FramedRecordStatus::kOk;
}

}  // namespace net
