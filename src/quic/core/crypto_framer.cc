/*
 * Converts handshake messages to bytes and back. SerializeMessage computes the exact size, then
 * writes the header, the table of tags and end offsets, and the values in the same order.
 * ProcessInput appends to a buffer and lets ParseBuffered run a resumable state machine over it; a
 * finished message goes to the visitor, after which the parser is reset for the next one. Set the
 * visitor before feeding input, because a message completed without one is dropped.
 */
#include "quic/core/crypto_framer.h"

#include <cstring>

#include "base/logging.h"
#include "quic/core/crypto_protocol.h"
#include "quic/core/quic_data_reader.h"
#include "quic/core/quic_data_writer.h"

namespace net {

namespace {

constexpr size_t kQuicTagSize = sizeof(QuicTag);
constexpr size_t kNumEntriesSize = sizeof(uint16_t);
constexpr size_t kEndOffsetSize = sizeof(uint32_t);

// Keeps the last message delivered by a framer and whether it failed.
class SingleMessageCollector : public CryptoFramerVisitorInterface {
 public:
  void OnError(CryptoFramer*) override { error_ = true; }
  // Copies the message, because the framer clears its own as soon as this call returns.
  void OnHandshakeMessage(const CryptoHandshakeMessage& message) override {
    message_ = std::make_unique<CryptoHandshakeMessage>(message);
  }

  bool error() const { return error_; }
  std::unique_ptr<CryptoHandshakeMessage> Release() { return std::move(message_); }

 private:
  std::unique_ptr<CryptoHandshakeMessage> message_;
  bool error_ = false;
};

// Serialization sizes its buffer exactly, so a failed write means the size
// computation is broken. Logged in the invariant's form but not fatal: the
// message is then simply not sent.
std::unique_ptr<QuicData> WriteFailed(const char* what) {
  LOG(ERROR) << "Check failed: false. " << what;
  return nullptr;
}

}  // namespace

CryptoFramer::CryptoFramer()
    : visitor_(nullptr), error_(QUIC_NO_ERROR), num_entries_(0), values_len_(0) {
  Clear();
}

CryptoFramer::~CryptoFramer() = default;

std::unique_ptr<CryptoHandshakeMessage> CryptoFramer::ParseMessage(std::string_view in) {
  SingleMessageCollector collector;
  CryptoFramer framer;
  framer.SetVisitor(&collector);
  // ProcessInput also succeeds on incomplete input, so left-over bytes are checked too. Input that
  // stops exactly between two parse states leaves no bytes behind, but then no message was
  // delivered and Release() returns null.
  if (!framer.ProcessInput(in) || collector.error() || framer.BufferedBytes() != 0) {
    return nullptr;
  }
  return collector.Release();
}

bool CryptoFramer::ProcessInput(std::string_view input) {
  // Keeps a failed framer from parsing again and from reporting the same error to the visitor
  // twice.
  if (error_ != QUIC_NO_ERROR) return false;
  error_ = ParseBuffered(input);
  if (error_ != QUIC_NO_ERROR) {
    if (visitor_) visitor_->OnError(this);
    return false;
  }
  return true;
}

std::unique_ptr<QuicData> CryptoFramer::SerializeMessage(const CryptoHandshakeMessage& message) {
  const QuicTagValueMap& values = message.tag_value_map();
  size_t num_entries = values.size();
  size_t len = message.UnpaddedSize();
  size_t pad_length = 0;
  bool need_pad = false;
  // A message of 100 bytes with a minimum of 1024 is 924 short: 8 go to the table entry and 916 to
  // the padding. If it is only 5 short, the padding is empty and the entry alone takes the message
  // 3 bytes past the minimum.
  if (len < message.MinimumSize()) {
    need_pad = true;
    ++num_entries;
    const size_t delta = message.MinimumSize() - len;
    // The PAD entry's own 8 table bytes count towards the shortfall.
    pad_length = delta > kQuicTagSize + kEndOffsetSize ? delta - kQuicTagSize - kEndOffsetSize : 0;
    len += kQuicTagSize + kEndOffsetSize + pad_length;
  }
  if (num_entries > kMaxHandshakeEntries) return nullptr;
  // End offsets are 32-bit.
  if (len > UINT32_MAX) return nullptr;
  if (need_pad && values.count(kPAD) != 0) {
    return WriteFailed("Message needed padding but already contained a PAD tag");
  }

  // The unique_ptr frees the buffer on every failed return below, until release() passes it to the
  // QuicData.
  std::unique_ptr<char[]> buffer(new char[len]);
  QuicDataWriter writer(len, buffer.get());
  if (!writer.WriteUInt32(message.Tag())) return WriteFailed("Failed to write message tag.");
  if (!writer.WriteUInt16(static_cast<uint16_t>(num_entries)) || !writer.WriteUInt16(0)) {
    return WriteFailed("Failed to write size.");
  }

  uint32_t end_offset = 0;
  bool pad_written = false;
  // The padding's end offset includes the values before it, so this must run at PAD's place in the
  // tag order.
  auto write_pad_entry = [&]() {
    end_offset += static_cast<uint32_t>(pad_length);
    pad_written = true;
    return writer.WriteUInt32(kPAD) && writer.WriteUInt32(end_offset);
  };
  // Relies on the map iterating in ascending tag order. PAD goes in front of the first larger tag,
  // which keeps the table strictly ascending as the parser demands.
  for (const auto& [tag, value] : values) {
    if (need_pad && !pad_written && tag > kPAD && !write_pad_entry()) {
      return WriteFailed("Failed to write padding.");
    }
    if (!writer.WriteUInt32(tag)) return WriteFailed("Failed to write tag.");
    end_offset += static_cast<uint32_t>(value.size());
    if (!writer.WriteUInt32(end_offset)) return WriteFailed("Failed to write end offset.");
  }
  // Reached when no tag is larger than PAD, or when the message has no entries.
  if (need_pad && !pad_written && !write_pad_entry()) {
    return WriteFailed("Failed to write padding.");
  }

  // The second pass puts the padding in the same slot as the first; otherwise the end offsets
  // would point at the wrong values.
  pad_written = false;
  for (const auto& [tag, value] : values) {
    if (need_pad && !pad_written && tag > kPAD) {
      if (!writer.WriteRepeatedByte('-', pad_length)) return WriteFailed("Failed to write padding.");
      pad_written = true;
    }
    if (!writer.WriteBytes(value.data(), value.size())) return WriteFailed("Failed to write value.");
  }
  if (need_pad && !pad_written && !writer.WriteRepeatedByte('-', pad_length)) {
    return WriteFailed("Failed to write padding.");
  }

  return std::make_unique<QuicData>(buffer.release(), len, true);
}

// Leaves buffer_ alone, since it may already hold the start of the next message.
void CryptoFramer::Clear() {
  message_.Clear();
  tags_and_lengths_.clear();
  error_ = QUIC_NO_ERROR;
  state_ = PARSE_MESSAGE_TAG;
}

QuicErrorCode CryptoFramer::ParseBuffered(std::string_view input) {
  buffer_.append(input.data(), input.size());
  // Reads directly from buffer_, so the buffer must not change until parsing is done.
  QuicDataReader reader(buffer_.data(), buffer_.size());
  QuicErrorCode result = QUIC_NO_ERROR;

  // The states run on into each other while bytes suffice; `break` leaves
  // the switch to wait for more input.
  switch (state_) {
    case PARSE_MESSAGE_TAG: {
      // Each state checks that its whole input is present before reading, so a short buffer
      // consumes nothing and the same state is retried on the next call.
      if (reader.BytesRemaining() < kQuicTagSize) break;
      uint32_t message_tag;
      reader.ReadUInt32(&message_tag);
      message_.SetTag(message_tag);
      state_ = PARSE_ENTRY_COUNT;
      [[fallthrough]];
    }
    case PARSE_ENTRY_COUNT: {
      if (reader.BytesRemaining() < kNumEntriesSize + sizeof(uint16_t)) break;
      reader.ReadUInt16(&num_entries_);
      if (num_entries_ > kMaxHandshakeEntries) {
        result = QUIC_CRYPTO_TOO_MANY_ENTRIES;
        break;
      }
      uint16_t padding;
      reader.ReadUInt16(&padding);  // any value is accepted
      tags_and_lengths_.reserve(num_entries_);
      values_len_ = 0;
      state_ = PARSE_ENTRY_TABLE;
      [[fallthrough]];
    }
    case PARSE_ENTRY_TABLE: {
      // Waiting for the complete table means a retry can never append the same entries twice.
      if (reader.BytesRemaining() < num_entries_ * (kQuicTagSize + kEndOffsetSize)) break;
      uint32_t last_end_offset = 0;
      for (unsigned i = 0; i < num_entries_; ++i) {
        QuicTag tag;
        reader.ReadUInt32(&tag);
        if (i > 0 && tag == tags_and_lengths_.back().first) {
          result = QUIC_CRYPTO_DUPLICATE_TAG;
          // Leaves only the loop; the check of result after it leaves the switch.
          break;
        }
        if (i > 0 && tag < tags_and_lengths_.back().first) {
          result = QUIC_CRYPTO_TAGS_OUT_OF_ORDER;
          break;
        }
        uint32_t end_offset;
        reader.ReadUInt32(&end_offset);
        if (end_offset < last_end_offset) {
          result = QUIC_CRYPTO_TAGS_OUT_OF_ORDER;
          break;
        }
        // Turns cumulative offsets into lengths: end offsets 4, 10, 10 give lengths 4, 6, 0. Equal
        // offsets are valid and mean an empty value.
        tags_and_lengths_.push_back({tag, end_offset - last_end_offset});
        last_end_offset = end_offset;
      }
      if (result != QUIC_NO_ERROR) break;
      values_len_ = last_end_offset;
      state_ = PARSE_VALUES;
      [[fallthrough]];
    }
    case PARSE_VALUES: {
      if (reader.BytesRemaining() < values_len_) break;
      for (const auto& [tag, length] : tags_and_lengths_) {
        std::string_view value;
        reader.ReadStringPiece(&value, length);
        message_.SetStringPiece(tag, value);
      }
      // Must precede Clear(), which empties the message the visitor is reading.
      if (visitor_) visitor_->OnHandshakeMessage(message_);
      Clear();
      break;
    }
  }
  if (result != QUIC_NO_ERROR) return result;
  // Keep only what has not been consumed.
  buffer_ = std::string(reader.PeekRemainingPayload());
  return QUIC_NO_ERROR;
}

}  // namespace net
