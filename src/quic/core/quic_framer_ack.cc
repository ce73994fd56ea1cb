// QuicFramer: the ACK frame.
//
// Type byte 0 1 N T L L M M: N ranges follow, T truncated (no timestamp
// section), LL largest-observed length code, MM missing-delta length code
// (codes 0..3 for 1, 2, 4, 6 bytes). Body:
//
//   entropy (1) | largest observed (L) | delay, UFloat16 us (2)
//   [T clear] count (1) | first: distance (1), us since creation (4) |
//             then: distance (1), UFloat16 increment (2) ...
//   [N set]   ranges (1) | (missing delta (M), length (1)) from the highest
//             range down | revived count (1) | revived numbers (L each)
//
// A range starting at s with length n covers s .. s + n. Its missing delta
// is measured from the last number accounted for (first the largest
// observed, then the start of the previous range minus one).
#include <algorithm>
#include <iterator>
#include <limits>

#include "base/logging.h"
#include "quic/core/quic_data_reader.h"
#include "quic/core/quic_data_writer.h"
#include "quic/core/quic_framer.h"
#include "quic/core/quic_ufloat16.h"

namespace net {

namespace {

constexpr uint8_t kAckFrameTypeBase = 0x40;
constexpr uint8_t kAckHasNacksBit = 0x20;
constexpr uint8_t kAckTruncatedBit = 0x10;
constexpr int kAckLargestObservedShift = 2;

// The most ranges, revived packets and timestamps one frame can list.
constexpr size_t kMaxAckRanges = 255;
constexpr size_t kMaxRevivedPackets = 255;
constexpr size_t kMaxReceivedPacketTimes = 255;
// A range covers at most this many numbers (its length byte is n - 1).
constexpr uint64_t kMaxRangeNumbers = 256;

constexpr uint64_t kTimestampEpoch = uint64_t{1} << 32;

uint64_t AbsoluteDifference(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

uint64_t ClosestTo(uint64_t target, uint64_t a, uint64_t b) {
  return AbsoluteDifference(target, a) < AbsoluteDifference(target, b) ? a : b;
}

uint8_t LengthCode(QuicPacketNumberLength length) {
  switch (length) {
    case PACKET_1BYTE_PACKET_NUMBER:
      return 0;
    case PACKET_2BYTE_PACKET_NUMBER:
      return 1;
    case PACKET_4BYTE_PACKET_NUMBER:
      return 2;
    default:
      return 3;
  }
}

QuicPacketNumberLength LengthFromCode(uint8_t code) {
  switch (code & 0x03) {
    case 0:
      return PACKET_1BYTE_PACKET_NUMBER;
    case 1:
      return PACKET_2BYTE_PACKET_NUMBER;
    case 2:
      return PACKET_4BYTE_PACKET_NUMBER;
    default:
      return PACKET_6BYTE_PACKET_NUMBER;
  }
}

// Adds top - length .. top, modulo 2^64. The queue holds half-open ranges,
// so 2^64 - 1 itself (reachable only by wrapping) cannot be kept.
void AddMissingRange(QuicPacketNumber top, uint8_t length, PacketNumberQueue* queue) {
  constexpr QuicPacketNumber kMax = std::numeric_limits<QuicPacketNumber>::max();
  const QuicPacketNumber bottom = top - length;
  const QuicPacketNumber upper = top == kMax ? kMax : top + 1;
  if (bottom <= top) {
    queue->Add(bottom, upper);
    return;
  }
  // Wrapped below zero.
  queue->Add(0, upper);
  queue->Add(bottom, kMax);
}

size_t AckFrameSize(const QuicAckFrame& frame, const QuicFramer::AckFrameInfo& info,
                    QuicPacketNumberLength largest_observed_length,
                    QuicPacketNumberLength missing_delta_length) {
  const size_t num_ranges = info.nack_ranges.size();
  size_t size = 4 + largest_observed_length;
  if (num_ranges > 0) {
    size += 2 + (missing_delta_length + 1) * std::min(num_ranges, kMaxAckRanges) +
            largest_observed_length * std::min(frame.revived_packets.size(), kMaxRevivedPackets);
  }
  if (num_ranges <= kMaxAckRanges) {
    const size_t num_times = frame.received_packet_times.size();
    size += num_times == 0 ? 1 : 3 * num_times + 3;
  }
  return size;
}

}  // namespace

// static
QuicFramer::AckFrameInfo QuicFramer::GetAckFrameInfo(const QuicAckFrame& frame) {
  AckFrameInfo info;
  if (frame.missing_packets.Empty()) return info;
  // Walk the queue's runs of consecutive numbers; a run longer than 256
  // becomes several ranges, each one apart from the next.
  bool first = true;
  QuicPacketNumber last = 0;
  for (const auto& [lower, upper] : frame.missing_packets.ranges()) {
    if (!first) info.max_delta = std::max(info.max_delta, lower - last);
    first = false;
    QuicPacketNumber start = lower;
    for (;;) {
      const uint64_t remaining = upper - start;
      const uint64_t count = std::min(remaining, kMaxRangeNumbers);
      info.nack_ranges[start] = static_cast<uint8_t>(count - 1);
      start += count;
      if (start == upper) break;
    }
    if (upper - lower > 1) info.max_delta = std::max<QuicPacketNumber>(info.max_delta, 1);
    last = upper - 1;
  }
  info.max_delta = std::max(info.max_delta, frame.largest_observed - last);
  return info;
}

// static
size_t QuicFramer::GetAckFrameSize(const QuicAckFrame& frame) {
  const AckFrameInfo info = GetAckFrameInfo(frame);
  return AckFrameSize(frame, info, GetMinPacketNumberLength(frame.largest_observed),
                      GetMinPacketNumberLength(info.max_delta));
}

QuicTime::Delta QuicFramer::CalculateTimestampFromWire(uint32_t time_delta_us) const {
  const uint64_t last = static_cast<uint64_t>(last_timestamp_.ToMicroseconds());
  const uint64_t current = (last & ~(kTimestampEpoch - 1)) | time_delta_us;
  const uint64_t previous = current - kTimestampEpoch;
  const uint64_t next = current + kTimestampEpoch;
  const uint64_t closest = ClosestTo(last, current, ClosestTo(last, previous, next));
  return QuicTime::Delta::FromMicroseconds(static_cast<int64_t>(closest));
}

// --- Parsing ---

bool QuicFramer::ProcessAckFrame(QuicDataReader* reader, uint8_t frame_type,
                                 QuicAckFrame* frame) {
  const QuicPacketNumberLength missing_delta_length = LengthFromCode(frame_type);
  const QuicPacketNumberLength largest_observed_length =
      LengthFromCode(frame_type >> kAckLargestObservedShift);
  const bool has_nacks = (frame_type & kAckHasNacksBit) != 0;
  frame->is_truncated = (frame_type & kAckTruncatedBit) != 0;

  if (!reader->ReadUInt8(&frame->entropy_hash)) {
    set_detailed_error("Unable to read entropy hash for received packets.");
    return false;
  }
  if (!ReadUIntN(reader, largest_observed_length, &frame->largest_observed)) {
    set_detailed_error("Unable to read largest observed.");
    return false;
  }
  uint64_t delta_time_largest_observed_us = 0;
  if (!reader->ReadUFloat16(&delta_time_largest_observed_us)) {
    set_detailed_error("Unable to read delta time largest observed.");
    return false;
  }
  frame->delta_time_largest_observed =
      delta_time_largest_observed_us == kUFloat16MaxValue
          ? QuicTime::Delta::Infinite()
          : QuicTime::Delta::FromMicroseconds(static_cast<int64_t>(delta_time_largest_observed_us));

  if (!ProcessTimestampsInAckFrame(reader, frame)) return false;
  if (!has_nacks) return true;

  uint8_t num_missing_ranges = 0;
  if (!reader->ReadUInt8(&num_missing_ranges)) {
    set_detailed_error("Unable to read num missing packet ranges.");
    return false;
  }
  QuicPacketNumber reference = frame->largest_observed;
  for (size_t i = 0; i < num_missing_ranges; ++i) {
    uint64_t missing_delta = 0;
    if (!ReadUIntN(reader, missing_delta_length, &missing_delta)) {
      set_detailed_error("Unable to read missing packet number delta.");
      return false;
    }
    uint8_t range_length = 0;
    if (!reader->ReadUInt8(&range_length)) {
      set_detailed_error("Unable to read missing packet number range.");
      return false;
    }
    // At most 255 ranges of at most 256 numbers: bounded whatever the peer
    // sends. Whether the numbers make sense is the connection's judgement.
    const QuicPacketNumber top = reference - missing_delta;
    AddMissingRange(top, range_length, &frame->missing_packets);
    reference = top - range_length - 1;
  }

  uint8_t num_revived_packets = 0;
  if (!reader->ReadUInt8(&num_revived_packets)) {
    set_detailed_error("Unable to read num revived packets.");
    return false;
  }
  for (size_t i = 0; i < num_revived_packets; ++i) {
    uint64_t revived_packet = 0;
    if (!ReadUIntN(reader, largest_observed_length, &revived_packet)) {
      set_detailed_error("Unable to read revived packet.");
      return false;
    }
    frame->revived_packets.insert(revived_packet);
  }
  return true;
}

bool QuicFramer::ProcessTimestampsInAckFrame(QuicDataReader* reader, QuicAckFrame* frame) {
  if (frame->is_truncated) return true;
  uint8_t num_received_packets = 0;
  if (!reader->ReadUInt8(&num_received_packets)) {
    set_detailed_error("Unable to read num received packets.");
    return false;
  }
  if (num_received_packets == 0) return true;

  uint8_t delta_from_largest_observed = 0;
  if (!reader->ReadUInt8(&delta_from_largest_observed)) {
    set_detailed_error("Unable to read sequence delta in received packets.");
    return false;
  }
  uint32_t time_delta_us = 0;
  if (!reader->ReadUInt32(&time_delta_us)) {
    set_detailed_error("Unable to read time delta in received packets.");
    return false;
  }
  last_timestamp_ = CalculateTimestampFromWire(time_delta_us);
  frame->received_packet_times.emplace_back(frame->largest_observed - delta_from_largest_observed,
                                            creation_time_.Add(last_timestamp_));

  for (size_t i = 1; i < num_received_packets; ++i) {
    if (!reader->ReadUInt8(&delta_from_largest_observed)) {
      set_detailed_error("Unable to read sequence delta in received packets.");
      return false;
    }
    uint64_t incremental_time_delta_us = 0;
    if (!reader->ReadUFloat16(&incremental_time_delta_us)) {
      set_detailed_error("Unable to read incremental time delta in received packets.");
      return false;
    }
    last_timestamp_ = last_timestamp_.Add(
        QuicTime::Delta::FromMicroseconds(static_cast<int64_t>(incremental_time_delta_us)));
    frame->received_packet_times.emplace_back(
        frame->largest_observed - delta_from_largest_observed, creation_time_.Add(last_timestamp_));
  }
  return true;
}

// --- Writing ---

// Never fails in the room it was given when that room is what
// GetSerializedFrameLength asked for: a frame that does not fit whole is
// truncated by size (not by range count alone), drops its timestamps, and
// never computes its range budget from an underflowed byte count.
bool QuicFramer::AppendAckFrameAndTypeByte(const QuicPacketHeader& /*header*/,
                                           const QuicAckFrame& frame, QuicDataWriter* writer) {
  const AckFrameInfo info = GetAckFrameInfo(frame);
  const QuicPacketNumberLength largest_observed_length =
      GetMinPacketNumberLength(frame.largest_observed);
  const QuicPacketNumberLength missing_delta_length = GetMinPacketNumberLength(info.max_delta);
  const size_t num_ranges = info.nack_ranges.size();
  const size_t free_bytes =
      writer->capacity() > writer->length() ? writer->capacity() - writer->length() : 0;

  const bool truncated =
      num_ranges > kMaxAckRanges ||
      AckFrameSize(frame, info, largest_observed_length, missing_delta_length) > free_bytes;

  QuicPacketNumber reported_largest_observed = frame.largest_observed;
  QuicPacketEntropyHash reported_entropy = frame.entropy_hash;
  bool write_ranges = num_ranges > 0;
  size_t ranges_to_write = num_ranges;
  // Ranges are written from the highest down, starting here.
  auto first_range = info.nack_ranges.rbegin();

  if (truncated) {
    // Type, entropy, largest observed, delay, range count, revived count.
    const size_t fixed_bytes = largest_observed_length + 6;
    if (free_bytes >= fixed_bytes) {
      const size_t max_ranges =
          std::min(kMaxAckRanges, (free_bytes - fixed_bytes) / (missing_delta_length + 1));
      if (num_ranges > max_ranges) {
        // Keep the lowest max_ranges; report just below the lowest range
        // left out.
        std::advance(first_range, num_ranges - max_ranges - 1);
        reported_largest_observed = first_range->first - 1;
        ++first_range;
        CHECK(entropy_calculator_ != nullptr);
        reported_entropy = entropy_calculator_->EntropyHash(reported_largest_observed);
        ranges_to_write = max_ranges;
      }
    } else {
      // Not even an empty range section fits: report below every gap.
      write_ranges = false;
      ranges_to_write = 0;
      if (num_ranges > 0) {
        reported_largest_observed = info.nack_ranges.begin()->first - 1;
        CHECK(entropy_calculator_ != nullptr);
        reported_entropy = entropy_calculator_->EntropyHash(reported_largest_observed);
      }
    }
    VLOG(1) << "Truncating ack from " << num_ranges << " ranges to " << ranges_to_write;
  }

  uint8_t type_byte = kAckFrameTypeBase;
  if (write_ranges) type_byte |= kAckHasNacksBit;
  if (truncated) type_byte |= kAckTruncatedBit;
  type_byte |= static_cast<uint8_t>(LengthCode(largest_observed_length) << kAckLargestObservedShift);
  type_byte |= LengthCode(missing_delta_length);
  if (!writer->WriteUInt8(type_byte)) return false;
  if (!writer->WriteUInt8(reported_entropy)) return false;
  if (!WriteUIntN(writer, largest_observed_length, reported_largest_observed)) return false;

  uint64_t delay_us = kUFloat16MaxValue;
  if (!frame.delta_time_largest_observed.IsInfinite()) {
    delay_us = static_cast<uint64_t>(
        std::max<int64_t>(0, frame.delta_time_largest_observed.ToMicroseconds()));
  }
  if (!writer->WriteUFloat16(delay_us)) return false;

  if (!truncated && !AppendTimestampToAckFrame(frame, writer)) return false;
  if (!write_ranges) return true;

  if (!writer->WriteUInt8(static_cast<uint8_t>(ranges_to_write))) return false;
  QuicPacketNumber reference = reported_largest_observed;
  for (auto it = first_range; it != info.nack_ranges.rend(); ++it) {
    const QuicPacketNumber missing_delta = reference - (it->first + it->second);
    if (!WriteUIntN(writer, missing_delta_length, missing_delta)) return false;
    if (!writer->WriteUInt8(it->second)) return false;
    reference = it->first - 1;
  }

  // The count byte is reserved before the budget for the numbers is taken.
  const size_t room = writer->capacity() > writer->length() ? writer->capacity() - writer->length()
                                                              : 0;
  const size_t revived_room = room > 0 ? (room - 1) / largest_observed_length : 0;
  const size_t num_revived =
      std::min({frame.revived_packets.size(), kMaxRevivedPackets, revived_room});
  if (!writer->WriteUInt8(static_cast<uint8_t>(num_revived))) return false;
  auto revived = frame.revived_packets.begin();
  for (size_t i = 0; i < num_revived; ++i, ++revived) {
    LOG_IF(ERROR, !frame.missing_packets.Contains(*revived))
        << "Revived packet " << *revived << " is not missing.";
    if (!WriteUIntN(writer, largest_observed_length, *revived)) return false;
  }
  return true;
}

bool QuicFramer::AppendTimestampToAckFrame(const QuicAckFrame& frame, QuicDataWriter* writer) {
  if (frame.received_packet_times.size() > kMaxReceivedPacketTimes) return false;
  if (!writer->WriteUInt8(static_cast<uint8_t>(frame.received_packet_times.size()))) return false;
  if (frame.received_packet_times.empty()) return true;

  auto it = frame.received_packet_times.begin();
  uint64_t delta_from_largest_observed = frame.largest_observed - it->first;
  if (delta_from_largest_observed > 255) return false;
  if (!writer->WriteUInt8(static_cast<uint8_t>(delta_from_largest_observed))) return false;
  // The low 32 bits of the microseconds since the connection began.
  const uint64_t time_since_creation_us =
      static_cast<uint64_t>(it->second.Subtract(creation_time_).ToMicroseconds());
  if (!writer->WriteUInt32(static_cast<uint32_t>(time_since_creation_us))) return false;

  QuicTime previous_time = it->second;
  for (++it; it != frame.received_packet_times.end(); ++it) {
    delta_from_largest_observed = frame.largest_observed - it->first;
    if (delta_from_largest_observed > 255) return false;
    if (!writer->WriteUInt8(static_cast<uint8_t>(delta_from_largest_observed))) return false;
    const uint64_t increment_us =
        static_cast<uint64_t>(it->second.Subtract(previous_time).ToMicroseconds());
    previous_time = it->second;
    if (!writer->WriteUFloat16(increment_us)) return false;
  }
  return true;
}

}  // namespace net
