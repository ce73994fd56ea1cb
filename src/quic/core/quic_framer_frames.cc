// QuicFramer: frames inside a decrypted payload, BuildDataPacket and the
// size rules the packet creator fills packets by.
//
// Frame type byte:
//   0x00 PADDING (the rest of the payload), 0x01 RST_STREAM,
//   0x02 CONNECTION_CLOSE, 0x03 GOAWAY, 0x04 WINDOW_UPDATE, 0x05 BLOCKED,
//   0x06 STOP_WAITING, 0x07 PING (and MTU discovery), 0x08-0x3F illegal,
//   0x40-0x7F ACK (see quic_framer_ack.cc), 0x80-0xFF STREAM:
//
//   1 F D O O O S S   F: fin, D: a 2-byte data length follows the offset,
//                     OOO: offset of 0 or 2-8 bytes, SS: stream id of 1-4.
#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "quic/core/quic_data_reader.h"
#include "quic/core/quic_data_writer.h"
#include "quic/core/quic_framer.h"

namespace net {

namespace {

// ProcessFrameData compares incoming type bytes with these values, while AppendTypeByte casts
// frame.type directly for most of the plain kinds. The frame type enum and this list therefore
// have to agree, or a written frame would be parsed as another kind.
constexpr uint8_t kFrameTypePadding = 0x00;
constexpr uint8_t kFrameTypeRstStream = 0x01;
constexpr uint8_t kFrameTypeConnectionClose = 0x02;
constexpr uint8_t kFrameTypeGoAway = 0x03;
constexpr uint8_t kFrameTypeWindowUpdate = 0x04;
constexpr uint8_t kFrameTypeBlocked = 0x05;
constexpr uint8_t kFrameTypeStopWaiting = 0x06;
constexpr uint8_t kFrameTypePing = 0x07;
// Bit 0x40 marks an ACK when bit 0x80 is clear; with 0x80 set, the same bit is the fin flag of a
// STREAM frame. The parser must therefore test for STREAM first: 0xC0 is a STREAM with fin, not an
// ACK.
constexpr uint8_t kFrameTypeAckBit = 0x40;

constexpr uint8_t kFrameTypeStream = 0x80;
constexpr uint8_t kStreamFinBit = 0x40;
constexpr uint8_t kStreamDataLengthBit = 0x20;
constexpr int kStreamOffsetShift = 2;
constexpr uint8_t kStreamOffsetMask = 0x07;
constexpr uint8_t kStreamIdMask = 0x03;

// The next three sizes are the building blocks of the size rules. They must match what the Append
// methods write, since the length computed for a frame is compared with the room left in the
// packet.
constexpr size_t kQuicFrameTypeSize = 1;
constexpr size_t kQuicStreamPayloadLengthSize = 2;
constexpr size_t kQuicEntropyHashSize = 1;
// An ACK needs at least its type, entropy, a 6-byte largest observed and the
// delay before it can be truncated into the room left.
constexpr size_t kMinAckFrameSize = 4 + PACKET_6BYTE_PACKET_NUMBER;

// These fixed sizes count the type byte. The CONNECTION_CLOSE and GOAWAY sizes also count the
// 2-byte length of their text, but the RST_STREAM size does not, because that text exists only up
// to version 24; ComputeFrameLength adds those 2 bytes itself.
constexpr size_t kRstStreamFrameSize = 1 + 4 + 8 + 4;
constexpr size_t kConnectionCloseFrameSize = 1 + 4 + 2;
constexpr size_t kGoAwayFrameSize = 1 + 4 + 4 + 2;
constexpr size_t kWindowUpdateFrameSize = 1 + 4 + 8;
constexpr size_t kBlockedFrameSize = 1 + 4;

// Copies the bytes, so the frame's text does not depend on the buffer behind the view. The result
// is true in each case, and the callers ignore it.
bool StringFromView(std::string_view view, std::string* out) {
  out->assign(view.data(), view.size());
  return true;
}

}  // namespace

// --- Size rules ---

// static
QuicPacketNumberLength QuicFramer::GetMinPacketNumberLength(QuicPacketNumber packet_number) {
  // Lengths of 3 and 5 bytes do not exist, so the result jumps from 2 to 4 to 6: 255 takes 1 byte,
  // 256 takes 2, 65536 takes 4, and 2^32 takes 6. The ACK code also sizes its missing deltas with
  // this.
  if (packet_number < (uint64_t{1} << 8)) return PACKET_1BYTE_PACKET_NUMBER;
  if (packet_number < (uint64_t{1} << 16)) return PACKET_2BYTE_PACKET_NUMBER;
  if (packet_number < (uint64_t{1} << 32)) return PACKET_4BYTE_PACKET_NUMBER;
  return PACKET_6BYTE_PACKET_NUMBER;
}

// static
size_t QuicFramer::GetStreamIdSize(QuicStreamId stream_id) {
  // Finds the smallest size whose higher bytes are all zero: ids 0 to 255 take 1 byte and 256
  // takes 2. The loop stops before 4, so the shift is at most 24 bits and stays below the width of
  // a 32-bit id.
  for (size_t size = 1; size < 4; ++size) {
    if ((stream_id >> (8 * size)) == 0) return size;
  }
  return 4;
}

// static
size_t QuicFramer::GetStreamOffsetSize(QuicStreamOffset offset) {
  // A zero offset takes no bytes on the wire; the type byte alone tells the reader that it is
  // zero.
  if (offset == 0) return 0;
  // There is no 1-byte offset: the smallest non-zero form takes 2.
  for (size_t size = 2; size < 8; ++size) {
    // Offsets 1 to 65535 take 2 bytes and 65536 takes 3. The largest shift is 56 bits, because
    // shifting a 64-bit value by 64 would be undefined; whatever is left needs all 8 bytes.
    if ((offset >> (8 * size)) == 0) return size;
  }
  return 8;
}

// static
size_t QuicFramer::GetMinStreamFrameSize(QuicStreamId stream_id, QuicStreamOffset offset,
                                         bool last_frame_in_packet, InFecGroup is_in_fec_group) {
  // Without a length field the data runs to the end of the payload, which works only for the last
  // frame. A packet in an FEC group keeps the field even there. BuildDataPacket applies the same
  // rule when it writes, and the two must stay in step or the computed size is off by 2.
  const bool no_stream_frame_length = last_frame_in_packet && is_in_fec_group == NOT_IN_FEC_GROUP;
  return kQuicFrameTypeSize + GetStreamIdSize(stream_id) + GetStreamOffsetSize(offset) +
         (no_stream_frame_length ? 0 : kQuicStreamPayloadLengthSize);
}

// Gives the full size of a frame, type byte included, without regard to the room left. For
// example, stream id 5 at offset 1000 with 100 bytes of data takes 1 + 1 + 2 + 2 + 100 = 106
// bytes, or 104 as the last frame outside an FEC group.
size_t QuicFramer::ComputeFrameLength(const QuicFrame& frame, bool last_frame_in_packet,
                                      InFecGroup is_in_fec_group,
                                      QuicPacketNumberLength packet_number_length) const {
  switch (frame.type) {
    case STREAM_FRAME:
      return GetMinStreamFrameSize(frame.stream_frame->stream_id, frame.stream_frame->offset,
                                   last_frame_in_packet, is_in_fec_group) +
             frame.stream_frame->data.size();
    case ACK_FRAME:
      return GetAckFrameSize(*frame.ack_frame);
    case STOP_WAITING_FRAME:
      // The least unacked delta is written in as many bytes as the packet number of the same
      // packet, so the caller must pass the length that the header will use.
      return kQuicFrameTypeSize + kQuicEntropyHashSize + packet_number_length;
    case MTU_DISCOVERY_FRAME:
    case PING_FRAME:
      return kQuicFrameTypeSize;
    case RST_STREAM_FRAME:
      // Up to version 24 the frame also carries error details behind a 2-byte length. The same
      // version test appears in ProcessRstStreamFrame and AppendRstStreamFrame, and all three have
      // to change together.
      if (quic_version_ > QUIC_VERSION_24) return kRstStreamFrameSize;
      return kRstStreamFrameSize + 2 + frame.rst_stream_frame->error_details.size();
    case CONNECTION_CLOSE_FRAME:
      return kConnectionCloseFrameSize + frame.connection_close_frame->error_details.size();
    case GOAWAY_FRAME:
      return kGoAwayFrameSize + frame.goaway_frame->reason_phrase.size();
    case WINDOW_UPDATE_FRAME:
      return kWindowUpdateFrameSize;
    case BLOCKED_FRAME:
      return kBlockedFrameSize;
    default:
      // PADDING is sized by the caller; anything else is not a frame.
      CHECK(false);
      return 0;
  }
}

// Tells the caller how many bytes to set aside for a frame, with 0 meaning that it cannot go into
// this packet. PADDING takes all the free bytes, and an ACK may be promised less than its full
// size.
size_t QuicFramer::GetSerializedFrameLength(const QuicFrame& frame, size_t free_bytes,
                                            bool first_frame, bool last_frame,
                                            InFecGroup is_in_fec_group,
                                            QuicPacketNumberLength packet_number_length) {
  // This test runs before the type is looked at, so a frame of any type, PADDING included, is
  // refused if this pointer reads as null. Unlike a frame that merely does not fit, this also
  // raises an internal error.
  if (frame.stream_frame == nullptr) {
    LOG(ERROR) << "Cannot compute the length of a null frame. "
               << "type:" << frame.type << "free_bytes:" << free_bytes
               << " first_frame:" << first_frame << " last_frame:" << last_frame
               << " is_in_fec:" << is_in_fec_group << " seq num length:" << packet_number_length;
    set_detailed_error("Cannot compute the length of a null frame.");
    RaiseError(QUIC_INTERNAL_ERROR);
    return 0;
  }
  if (frame.type == PADDING_FRAME) return free_bytes;
  const size_t frame_length =
      ComputeFrameLength(frame, last_frame, is_in_fec_group, packet_number_length);
  if (frame_length <= free_bytes) return frame_length;
  // A frame that does not fit behind others is left for another packet. Only the first frame gets
  // the truncation below: an ACK needing 400 bytes with 100 free yields 100 as the first frame and
  // 0 otherwise. With fewer than 10 bytes free it yields 0 even as the first.
  if (!first_frame) return 0;
  if (frame.type == ACK_FRAME && free_bytes >= kMinAckFrameSize) {
    // The writer truncates it into the room given.
    VLOG(1) << "Truncating large frame, free bytes: " << free_bytes;
    return free_bytes;
  }
  return 0;
}

// --- Parsing ---

bool QuicFramer::ProcessFrameData(QuicDataReader* reader, const QuicPacketHeader& header) {
  // An empty payload is an error of its own; the loop below would otherwise accept it without a
  // word.
  if (reader->IsDoneReading()) {
    set_detailed_error("Packet has no frames.");
    return RaiseError(QUIC_MISSING_PAYLOAD);
  }
  // Each pass reads one type byte and then that frame's body, so a parser that consumed too much
  // or too little would misread all that follows. The frame objects are locals of one pass, and a
  // visitor that keeps a reference to one after its callback would be left with a dangling
  // reference.
  while (!reader->IsDoneReading()) {
    uint8_t frame_type = 0;
    if (!reader->ReadUInt8(&frame_type)) {
      set_detailed_error("Unable to read frame type.");
      return RaiseError(QUIC_INVALID_FRAME_DATA);
    }

    if ((frame_type & kFrameTypeStream) != 0) {
      QuicStreamFrame frame;
      if (!ProcessStreamFrame(reader, frame_type, &frame)) {
        return RaiseError(QUIC_INVALID_STREAM_DATA);
      }
      // A false result from the visitor is a request to stop, not a parse error: the remaining
      // frames stay unread and the method still returns true. The same holds for the other frame
      // types.
      if (!visitor_->OnStreamFrame(frame)) {
        VLOG(1) << "Visitor asked to stop further processing.";
        return true;
      }
      continue;
    }

    if ((frame_type & kFrameTypeAckBit) != 0) {
      QuicAckFrame frame;
      if (!ProcessAckFrame(reader, frame_type, &frame)) {
        return RaiseError(QUIC_INVALID_ACK_DATA);
      }
      if (!visitor_->OnAckFrame(frame)) {
        VLOG(1) << "Visitor asked to stop further processing.";
        return true;
      }
      continue;
    }

    // From here both high bits are clear, so the byte is compared as a whole value with no flags
    // to mask off.
    bool keep_going = true;
    switch (frame_type) {
      case kFrameTypePadding:
        // The rest of the payload is padding, whatever it holds.
        return true;
      case kFrameTypeRstStream: {
        QuicRstStreamFrame frame;
        if (!ProcessRstStreamFrame(reader, &frame)) {
          return RaiseError(QUIC_INVALID_RST_STREAM_DATA);
        }
        keep_going = visitor_->OnRstStreamFrame(frame);
        break;
      }
      case kFrameTypeConnectionClose: {
        QuicConnectionCloseFrame frame;
        if (!ProcessConnectionCloseFrame(reader, &frame)) {
          return RaiseError(QUIC_INVALID_CONNECTION_CLOSE_DATA);
        }
        keep_going = visitor_->OnConnectionCloseFrame(frame);
        break;
      }
      case kFrameTypeGoAway: {
        QuicGoAwayFrame frame;
        if (!ProcessGoAwayFrame(reader, &frame)) {
          return RaiseError(QUIC_INVALID_GOAWAY_DATA);
        }
        keep_going = visitor_->OnGoAwayFrame(frame);
        break;
      }
      case kFrameTypeWindowUpdate: {
        QuicWindowUpdateFrame frame;
        if (!ProcessWindowUpdateFrame(reader, &frame)) {
          return RaiseError(QUIC_INVALID_WINDOW_UPDATE_DATA);
        }
        keep_going = visitor_->OnWindowUpdateFrame(frame);
        break;
      }
      case kFrameTypeBlocked: {
        QuicBlockedFrame frame;
        if (!ProcessBlockedFrame(reader, &frame)) {
          return RaiseError(QUIC_INVALID_BLOCKED_DATA);
        }
        keep_going = visitor_->OnBlockedFrame(frame);
        break;
      }
      case kFrameTypeStopWaiting: {
        QuicStopWaitingFrame frame;
        // This parser alone needs the packet header, because the frame holds its number relative
        // to the packet's own and in the same width.
        if (!ProcessStopWaitingFrame(reader, header, &frame)) {
          return RaiseError(QUIC_INVALID_STOP_WAITING_DATA);
        }
        keep_going = visitor_->OnStopWaitingFrame(frame);
        break;
      }
      case kFrameTypePing: {
        // A PING has no body to parse. An MTU discovery frame arrives here too, since
        // AppendTypeByte gives it the same type byte.
        QuicPingFrame frame;
        keep_going = visitor_->OnPingFrame(frame);
        break;
      }
      default:
        set_detailed_error("Illegal frame type.");
        LOG(WARNING) << "Illegal frame type: " << static_cast<int>(frame_type);
        return RaiseError(QUIC_INVALID_FRAME_DATA);
    }
    if (!keep_going) {
      VLOG(1) << "Visitor asked to stop further processing.";
      return true;
    }
  }
  return true;
}

// Takes the field widths from the type byte before reading anything. For 0xE5 (1 1 1 001 01), fin
// and the data length flag are set, the offset code 1 means 2 bytes, and the id bits 01 mean 2
// bytes.
bool QuicFramer::ProcessStreamFrame(QuicDataReader* reader, uint8_t frame_type,
                                    QuicStreamFrame* frame) {
  const size_t stream_id_length = (frame_type & kStreamIdMask) + 1;
  const size_t offset_code = (frame_type >> kStreamOffsetShift) & kStreamOffsetMask;
  // Code 0 means no offset, and codes 1 to 7 mean 2 to 8 bytes. AppendTypeByte applies the
  // inverse, storing the size minus one.
  const size_t offset_length = offset_code == 0 ? 0 : offset_code + 1;
  const bool has_data_length = (frame_type & kStreamDataLengthBit) != 0;
  frame->fin = (frame_type & kStreamFinBit) != 0;

  uint64_t stream_id = 0;
  if (!ReadUIntN(reader, stream_id_length, &stream_id)) {
    set_detailed_error("Unable to read stream_id.");
    return false;
  }
  frame->stream_id = static_cast<QuicStreamId>(stream_id);

  uint64_t offset = 0;
  if (!ReadUIntN(reader, offset_length, &offset)) {
    set_detailed_error("Unable to read offset.");
    return false;
  }
  frame->offset = offset;

  std::string_view data;
  if (has_data_length) {
    if (!reader->ReadStringPiece16(&data)) {
      set_detailed_error("Unable to read frame data.");
      return false;
    }
  } else {
    // With no length field this frame takes all that is left, so the loop in ProcessFrameData
    // finds the reader done and ends.
    data = reader->ReadRemainingPayload();
  }
  frame->data = data;
  frame->data_flag = 0;
  return true;
}

// The wire holds the distance back from this packet's number: in packet 1000 a delta of 10 gives a
// least unacked of 990.
bool QuicFramer::ProcessStopWaitingFrame(QuicDataReader* reader, const QuicPacketHeader& header,
                                         QuicStopWaitingFrame* frame) {
  if (!reader->ReadUInt8(&frame->entropy_hash)) {
    set_detailed_error("Unable to read entropy hash for sent packets.");
    return false;
  }
  uint64_t least_unacked_delta = 0;
  if (!ReadUIntN(reader, header.public_header.packet_number_length, &least_unacked_delta)) {
    set_detailed_error("Unable to read least unacked delta.");
    return false;
  }
  // Modulo 2^64; judging the result is the connection's business.
  frame->least_unacked = header.packet_number - least_unacked_delta;
  return true;
}

bool QuicFramer::ProcessRstStreamFrame(QuicDataReader* reader, QuicRstStreamFrame* frame) {
  if (!reader->ReadUInt32(&frame->stream_id)) {
    set_detailed_error("Unable to read stream_id.");
    return false;
  }
  if (!reader->ReadUInt64(&frame->byte_offset)) {
    set_detailed_error("Unable to read rst stream sent byte offset.");
    return false;
  }
  uint32_t error_code = 0;
  if (!reader->ReadUInt32(&error_code)) {
    set_detailed_error("Unable to read rst stream error code.");
    return false;
  }
  // The range is checked before the cast, so a number at or past the bound does not become an enum
  // value. The bound itself is refused.
  if (error_code >= static_cast<uint32_t>(QUIC_STREAM_LAST_ERROR)) {
    set_detailed_error("Invalid rst stream error code.");
    return false;
  }
  frame->error_code = static_cast<QuicRstStreamErrorCode>(error_code);
  // For later versions the frame ends at the error code; reading a text there would consume bytes
  // of the next frame.
  if (quic_version_ <= QUIC_VERSION_24) {
    std::string_view error_details;
    if (!reader->ReadStringPiece16(&error_details)) {
      set_detailed_error("Unable to read rst stream error details.");
      return false;
    }
    StringFromView(error_details, &frame->error_details);
  }
  return true;
}

bool QuicFramer::ProcessConnectionCloseFrame(QuicDataReader* reader,
                                             QuicConnectionCloseFrame* frame) {
  uint32_t error_code = 0;
  if (!reader->ReadUInt32(&error_code)) {
    set_detailed_error("Unable to read connection close error code.");
    return false;
  }
  // Unnamed codes below the bound (21, 47, 77, 78) are accepted.
  if (error_code >= static_cast<uint32_t>(QUIC_LAST_ERROR)) {
    set_detailed_error("Invalid error code.");
    return false;
  }
  frame->error_code = static_cast<QuicErrorCode>(error_code);
  std::string_view error_details;
  if (!reader->ReadStringPiece16(&error_details)) {
    set_detailed_error("Unable to read connection close error details.");
    return false;
  }
  StringFromView(error_details, &frame->error_details);
  return true;
}

// Here the error code comes before the stream id, the reverse of RST_STREAM. AppendGoAwayFrame
// writes in this same order.
bool QuicFramer::ProcessGoAwayFrame(QuicDataReader* reader, QuicGoAwayFrame* frame) {
  uint32_t error_code = 0;
  if (!reader->ReadUInt32(&error_code)) {
    set_detailed_error("Unable to read go away error code.");
    return false;
  }
  if (error_code >= static_cast<uint32_t>(QUIC_LAST_ERROR)) {
    set_detailed_error("Invalid error code.");
    return false;
  }
  frame->error_code = static_cast<QuicErrorCode>(error_code);
  if (!reader->ReadUInt32(&frame->last_good_stream_id)) {
    set_detailed_error("Unable to read last good stream id.");
    return false;
  }
  std::string_view reason_phrase;
  if (!reader->ReadStringPiece16(&reason_phrase)) {
    set_detailed_error("Unable to read goaway reason.");
    return false;
  }
  StringFromView(reason_phrase, &frame->reason_phrase);
  return true;
}

bool QuicFramer::ProcessWindowUpdateFrame(QuicDataReader* reader, QuicWindowUpdateFrame* frame) {
  if (!reader->ReadUInt32(&frame->stream_id)) {
    set_detailed_error("Unable to read stream_id.");
    return false;
  }
  if (!reader->ReadUInt64(&frame->byte_offset)) {
    set_detailed_error("Unable to read window byte_offset.");
    return false;
  }
  return true;
}

bool QuicFramer::ProcessBlockedFrame(QuicDataReader* reader, QuicBlockedFrame* frame) {
  if (!reader->ReadUInt32(&frame->stream_id)) {
    set_detailed_error("Unable to read stream_id.");
    return false;
  }
  return true;
}

// --- Serializing ---

QuicPacket* QuicFramer::BuildDataPacket(const QuicPacketHeader& header, const QuicFrames& frames,
                                        char* buffer, size_t buffer_length,
                                        SentPacketInfo** sent_packet_info) {
  // The packet is built in the caller's buffer: the header first, then for each frame its type
  // byte and its body. A null result means failure, and the buffer may by then hold a partial
  // packet.
  QuicDataWriter writer(buffer_length, buffer);
  if (!AppendPacketHeader(header, &writer)) {
    LOG(ERROR) << "AppendPacketHeader failed";
    return nullptr;
  }
  // The old record is deleted, so the caller must pass either null or an object made with new. A
  // header failure returns before this point and leaves the old record in place. With no frames at
  // all the pointer stays null.
  delete *sent_packet_info;
  *sent_packet_info = nullptr;

  for (size_t i = 0; i < frames.size(); ++i) {
    const QuicFrame& frame = frames[i];
    // One value drives both the length flag in the type byte and the length field in the body; if
    // the two calls disagreed, the reader would take data for a length or a length for data.
    const bool last_frame_in_packet =
        header.is_in_fec_group == NOT_IN_FEC_GROUP && i == frames.size() - 1;
    if (!AppendTypeByte(frame, last_frame_in_packet, &writer)) {
      LOG(ERROR) << "AppendTypeByte failed";
      return nullptr;
    }
    // The record describes the first frame alone, so the stream fields are filled in only when a
    // STREAM frame leads the packet. It belongs to the caller once stored, and it stays there even
    // if a later step fails and null is returned.
    if (i == 0) {
      SentPacketInfo* info = new SentPacketInfo();
      info->connection_id = header.public_header.connection_id;
      info->packet_number = header.packet_number;
      if (frame.type == STREAM_FRAME) {
        info->stream_id = frame.stream_frame->stream_id;
        info->offset = frame.stream_frame->offset;
        info->data_flag = frame.stream_frame->data_flag;
      }
      *sent_packet_info = info;
    }

    switch (frame.type) {
      case PADDING_FRAME:
        // ProcessFrameData stops at the padding type byte, so a frame placed after this one would
        // not be read by the peer.
        writer.WritePadding();
        break;
      case STREAM_FRAME:
        if (!AppendStreamFrame(*frame.stream_frame, last_frame_in_packet, &writer)) {
          LOG(ERROR) << "AppendStreamFrame failed";
          return nullptr;
        }
        break;
      case ACK_FRAME:
        // The ACK writer sees how much room is left in this writer and truncates to it, so the
        // frame may come out smaller than its full form.
        if (!AppendAckFrameAndTypeByte(header, *frame.ack_frame, &writer)) {
          LOG(ERROR) << "AppendAckFrameAndTypeByte failed";
          return nullptr;
        }
        break;
      case STOP_WAITING_FRAME:
        if (!AppendStopWaitingFrame(header, *frame.stop_waiting_frame, &writer)) {
          LOG(ERROR) << "AppendStopWaitingFrame failed";
          return nullptr;
        }
        break;
      case MTU_DISCOVERY_FRAME:
      // The type byte already written is the whole frame.
      case PING_FRAME:
        break;
      case RST_STREAM_FRAME:
        if (!AppendRstStreamFrame(*frame.rst_stream_frame, &writer)) {
          LOG(ERROR) << "AppendRstStreamFrame failed";
          return nullptr;
        }
        break;
      case CONNECTION_CLOSE_FRAME:
        if (!AppendConnectionCloseFrame(*frame.connection_close_frame, &writer)) {
          LOG(ERROR) << "AppendConnectionCloseFrame failed";
          return nullptr;
        }
        break;
      case GOAWAY_FRAME:
        if (!AppendGoAwayFrame(*frame.goaway_frame, &writer)) {
          LOG(ERROR) << "AppendGoAwayFrame failed";
          return nullptr;
        }
        break;
      case WINDOW_UPDATE_FRAME:
        if (!AppendWindowUpdateFrame(*frame.window_update_frame, &writer)) {
          LOG(ERROR) << "AppendWindowUpdateFrame failed";
          return nullptr;
        }
        break;
      case BLOCKED_FRAME:
        if (!AppendBlockedFrame(*frame.blocked_frame, &writer)) {
          LOG(ERROR) << "AppendBlockedFrame failed";
          return nullptr;
        }
        break;
      default:
        set_detailed_error("Illegal frame type.");
        RaiseError(QUIC_INVALID_FRAME_DATA);
        LOG(ERROR) << "QUIC_INVALID_FRAME_DATA";
        return nullptr;
    }
  }

  return new QuicPacket(buffer, writer.length(), false, header.public_header.connection_id_length,
                        header.public_header.version_flag,
                        header.public_header.packet_number_length);
}

// Writes the type byte ahead of the body, except for an ACK, whose flags depend on the truncation
// decided in AppendAckFrameAndTypeByte. Writing a byte here as well would give the ACK two.
bool QuicFramer::AppendTypeByte(const QuicFrame& frame, bool last_frame_in_packet,
                                QuicDataWriter* writer) {
  uint8_t type_byte = 0;
  switch (frame.type) {
    case STREAM_FRAME: {
      if (frame.stream_frame == nullptr) {
        LOG(ERROR) << "Failed to append STREAM frame with no stream_frame.";
        return false;
      }
      const QuicStreamFrame& stream = *frame.stream_frame;
      type_byte = kFrameTypeStream;
      if (stream.fin) type_byte |= kStreamFinBit;
      if (!last_frame_in_packet) type_byte |= kStreamDataLengthBit;
      const size_t offset_size = GetStreamOffsetSize(stream.offset);
      // The offset size is 0 or 2 to 8, so the stored code is 0 or 1 to 7 and fits its three bits.
      // A size of 0 leaves the bits clear; subtracting one from it would wrap around.
      if (offset_size != 0) type_byte |= static_cast<uint8_t>((offset_size - 1) << kStreamOffsetShift);
      type_byte |= static_cast<uint8_t>(GetStreamIdSize(stream.stream_id) - 1);
      break;
    }
    case ACK_FRAME:
      // The ACK writes its own flags into the type byte.
      return true;
    case MTU_DISCOVERY_FRAME:
      type_byte = kFrameTypePing;
      break;
    default:
      // Relies on the enum value being the wire value. MTU discovery has its own case above
      // because it shares the PING byte.
      type_byte = static_cast<uint8_t>(frame.type);
      break;
  }
  return writer->WriteUInt8(type_byte);
}

bool QuicFramer::AppendStreamFrame(const QuicStreamFrame& frame, bool no_stream_frame_length,
                                   QuicDataWriter* writer) {
  // The id and offset widths are worked out again from the same values that AppendTypeByte used,
  // so the frame must not change between the two calls.
  if (!WriteUIntN(writer, GetStreamIdSize(frame.stream_id), frame.stream_id)) {
    LOG(ERROR) << "Writing stream id size failed.";
    return false;
  }
  if (!WriteUIntN(writer, GetStreamOffsetSize(frame.offset), frame.offset)) {
    LOG(ERROR) << "Writing offset size failed.";
    return false;
  }
  if (!no_stream_frame_length) {
    // The field holds 16 bits, so a longer piece is refused before the cast could cut it: 65536
    // would otherwise be written as 0.
    if (frame.data.size() > 0xFFFF ||
        !writer->WriteUInt16(static_cast<uint16_t>(frame.data.size()))) {
      LOG(ERROR) << "Writing stream frame length failed";
      return false;
    }
  }
  if (!writer->WriteBytes(frame.data.data(), frame.data.size())) {
    LOG(ERROR) << "Writing frame data failed.";
    return false;
  }
  return true;
}

bool QuicFramer::AppendStopWaitingFrame(const QuicPacketHeader& header,
                                        const QuicStopWaitingFrame& frame,
                                        QuicDataWriter* writer) {
  if (!writer->WriteUInt8(frame.entropy_hash)) {
    LOG(ERROR) << " hash failed";
    return false;
  }
  const QuicPacketNumberLength length = header.public_header.packet_number_length;
  const uint64_t least_unacked_delta = header.packet_number - frame.least_unacked;
  const size_t bits = 8 * static_cast<size_t>(length);
  // Refuses a delta that the chosen width would cut short. With a 1-byte length, packet 1000 and
  // least unacked 700 give 300, which is over 255 and fails, while 900 gives 100 and passes. A
  // least unacked above the packet number wraps to a huge value and fails here too. The test on
  // bits avoids an undefined shift by 64.
  if (bits < 64 && least_unacked_delta >= (uint64_t{1} << bits)) {
    LOG(ERROR) << "packet_number_length " << length
               << " is too small for least_unacked_delta: " << least_unacked_delta;
    return false;
  }
  if (!WriteUIntN(writer, length, least_unacked_delta)) {
    LOG(ERROR) << " seq failed: " << length;
    return false;
  }
  return true;
}

bool QuicFramer::AppendRstStreamFrame(const QuicRstStreamFrame& frame, QuicDataWriter* writer) {
  // The chain stops at the first write that fails, so the field order here is the wire order that
  // ProcessRstStreamFrame expects.
  if (!writer->WriteUInt32(frame.stream_id) || !writer->WriteUInt64(frame.byte_offset) ||
      !writer->WriteUInt32(static_cast<uint32_t>(frame.error_code))) {
    return false;
  }
  if (quic_version_ <= QUIC_VERSION_24) {
    return writer->WriteStringPiece16(frame.error_details);
  }
  return true;
}

bool QuicFramer::AppendConnectionCloseFrame(const QuicConnectionCloseFrame& frame,
                                            QuicDataWriter* writer) {
  // The text goes out with a 16-bit length in front, which the fixed size of this frame already
  // counts.
  return writer->WriteUInt32(static_cast<uint32_t>(frame.error_code)) &&
         writer->WriteStringPiece16(frame.error_details);
}

bool QuicFramer::AppendGoAwayFrame(const QuicGoAwayFrame& frame, QuicDataWriter* writer) {
  return writer->WriteUInt32(static_cast<uint32_t>(frame.error_code)) &&
         writer->WriteUInt32(frame.last_good_stream_id) &&
         writer->WriteStringPiece16(frame.reason_phrase);
}

bool QuicFramer::AppendWindowUpdateFrame(const QuicWindowUpdateFrame& frame,
                                         QuicDataWriter* writer) {
  // The id takes a full 4 bytes and the offset a full 8, unlike in STREAM frames, because this
  // type byte has no bits for widths.
  return writer->WriteUInt32(frame.stream_id) && writer->WriteUInt64(frame.byte_offset);
}

bool QuicFramer::AppendBlockedFrame(const QuicBlockedFrame& frame, QuicDataWriter* writer) {
  return writer->WriteUInt32(frame.stream_id);
}

}  // namespace net
