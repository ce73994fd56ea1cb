/*
 * Holds a handshake message as a message tag plus a map from tag to raw bytes, and converts typed
 * values to and from those bytes. A setter replaces the whole entry of its tag; the getters that
 * return an error code tell an absent tag from a malformed value. GetSerialized has CryptoFramer
 * build the wire form on demand and keeps it in serialized_, which assignment, Clear,
 * SetMinimumSize and InvalidateSerialized drop. The debug dump walks the same map in tag order and
 * recurses into a nested message.
 */
#include "quic/core/crypto_handshake_message.h"

#include <cstdio>
#include <cstring>

#include "quic/core/crypto_framer.h"
#include "quic/core/crypto_protocol.h"
#include "quic/core/quic_socket_address_coder.h"
#include "quic/core/quic_utils.h"

namespace net {

CryptoHandshakeMessage::CryptoHandshakeMessage() : tag_(0), minimum_size_(0) {}

CryptoHandshakeMessage::CryptoHandshakeMessage(const CryptoHandshakeMessage& other)
    : tag_(other.tag_), tag_value_map_(other.tag_value_map_), minimum_size_(other.minimum_size_) {}

CryptoHandshakeMessage& CryptoHandshakeMessage::operator=(const CryptoHandshakeMessage& other) {
  tag_ = other.tag_;
  if (this != &other) tag_value_map_ = other.tag_value_map_;
  // Dropped on self-assignment too, so a pointer obtained earlier from GetSerialized on this
  // object dangles after any assignment.
  serialized_.reset();
  minimum_size_ = other.minimum_size_;
  return *this;
}

CryptoHandshakeMessage::~CryptoHandshakeMessage() = default;

void CryptoHandshakeMessage::Clear() {
  tag_ = 0;
  tag_value_map_.clear();
  minimum_size_ = 0;
  serialized_.reset();
}

const QuicData* CryptoHandshakeMessage::GetSerialized() const {
  // A failed build leaves the cache null, so the next call tries again. The message keeps
  // ownership: the returned pointer is valid only until the cache is dropped or the message is
  // destroyed.
  if (!serialized_) serialized_ = CryptoFramer::SerializeMessage(*this);
  return serialized_.get();
}

void CryptoHandshakeMessage::InvalidateSerialized() { serialized_.reset(); }

void CryptoHandshakeMessage::SetVector(QuicTag tag, const QuicTagVector& tags) {
  // Sized up front so the tags can be copied in one block in memory order. An empty vector still
  // creates an entry, with an empty value, which GetTaglist reports as success with no tags.
  std::string value(tags.size() * sizeof(QuicTag), '\0');
  if (!tags.empty()) std::memcpy(value.data(), tags.data(), value.size());
  tag_value_map_[tag] = std::move(value);
}

void CryptoHandshakeMessage::SetTaglist(QuicTag tag, std::initializer_list<QuicTag> tags) {
  QuicTagVector collected;
  for (QuicTag t : tags) {
    // The first 0 ends the list: {A, B, 0, C} stores A and B, 8 bytes. A leading 0 stores an empty
    // value rather than removing the entry.
    if (t == 0) break;
    collected.push_back(t);
  }
  SetVector(tag, collected);
}

void CryptoHandshakeMessage::SetStringPiece(QuicTag tag, std::string_view value) {
  tag_value_map_[tag] = std::string(value);
}

void CryptoHandshakeMessage::Erase(QuicTag tag) { tag_value_map_.erase(tag); }

QuicErrorCode CryptoHandshakeMessage::GetTaglist(QuicTag tag, QuicTagVector* out_tags) const {
  // Cleared before the lookup, so tags from an earlier call do not survive a failure.
  out_tags->clear();
  auto it = tag_value_map_.find(tag);
  if (it == tag_value_map_.end()) return QUIC_CRYPTO_MESSAGE_PARAMETER_NOT_FOUND;
  if (it->second.size() % sizeof(QuicTag) != 0) return QUIC_INVALID_CRYPTO_MESSAGE_PARAMETER;
  out_tags->resize(it->second.size() / sizeof(QuicTag));
  if (!out_tags->empty()) std::memcpy(out_tags->data(), it->second.data(), it->second.size());
  return QUIC_NO_ERROR;
}

// The view points at the string stored in the map, so it must not be used after that entry is
// replaced or erased or the message is gone. On failure the output is left untouched.
bool CryptoHandshakeMessage::GetStringPiece(QuicTag tag, std::string_view* out) const {
  auto it = tag_value_map_.find(tag);
  if (it == tag_value_map_.end()) return false;
  *out = it->second;
  return true;
}

bool CryptoHandshakeMessage::HasStringPiece(QuicTag tag) const {
  return tag_value_map_.count(tag) != 0;
}

// Walks the list from its start, since each item's position depends on the lengths before it. With
// the bytes 02 00 00 'h' 'i' 01 00 00 'x', index 1 skips 3 + 2 bytes, reads length 1 and yields
// "x". The result is a view into the stored value.
QuicErrorCode CryptoHandshakeMessage::GetLengthPrefixedItem(QuicTag tag, unsigned index,
                                                            std::string_view* out) const {
  std::string_view value;
  if (!GetStringPiece(tag, &value)) return QUIC_CRYPTO_MESSAGE_PARAMETER_NOT_FOUND;
  for (unsigned i = 0;; ++i) {
    // Reaching the end exactly between items means a well-formed list that is too short; an empty
    // value ends here even for index 0. Leftover bytes that cannot hold a prefix are malformed
    // instead.
    if (value.empty()) return QUIC_CRYPTO_MESSAGE_INDEX_NOT_FOUND;
    if (value.size() < 3) return QUIC_INVALID_CRYPTO_MESSAGE_PARAMETER;
    // Little-endian 24-bit length. The casts to uint8_t keep bytes of 0x80 and above from being
    // sign-extended into the higher bits.
    const size_t size = static_cast<uint8_t>(value[0]) | static_cast<uint8_t>(value[1]) << 8 |
                        static_cast<uint8_t>(value[2]) << 16;
    value.remove_prefix(3);
    // Checked before the item is used or skipped, because remove_prefix beyond the end of a view
    // is undefined.
    if (value.size() < size) return QUIC_INVALID_CRYPTO_MESSAGE_PARAMETER;
    if (i == index) {
      *out = value.substr(0, size);
      return QUIC_NO_ERROR;
    }
    value.remove_prefix(size);
  }
}

QuicErrorCode CryptoHandshakeMessage::GetFixedSizeValue(QuicTag tag, size_t size,
                                                        void* out) const {
  auto it = tag_value_map_.find(tag);
  QuicErrorCode result = QUIC_NO_ERROR;
  if (it == tag_value_map_.end()) {
    result = QUIC_CRYPTO_MESSAGE_PARAMETER_NOT_FOUND;
  } else if (it->second.size() != size) {
    result = QUIC_INVALID_CRYPTO_MESSAGE_PARAMETER;
  }
  if (result == QUIC_NO_ERROR) {
    std::memcpy(out, it->second.data(), size);
  } else {
    std::memset(out, 0, size);
  }
  return result;
}

QuicErrorCode CryptoHandshakeMessage::GetUint32(QuicTag tag, uint32_t* out) const {
  return GetFixedSizeValue(tag, sizeof(*out), out);
}

QuicErrorCode CryptoHandshakeMessage::GetUint64(QuicTag tag, uint64_t* out) const {
  return GetFixedSizeValue(tag, sizeof(*out), out);
}

void CryptoHandshakeMessage::SetMinimumSize(size_t min_bytes) {
  // An unchanged minimum keeps the cache; a new one can change the padding, so the cached bytes
  // would be stale.
  if (min_bytes == minimum_size_) return;
  serialized_.reset();
  minimum_size_ = min_bytes;
}

size_t CryptoHandshakeMessage::UnpaddedSize() const {
  // Two entries with values of 4 and 10 bytes give 8 + 16 + 14 = 38.
  size_t size = 8 + 8 * tag_value_map_.size();
  for (const auto& [tag, value] : tag_value_map_) size += value.size();
  return size;
}

std::string CryptoHandshakeMessage::DebugString() const { return DebugStringInternal(0); }

namespace {

std::string HexUpper(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out = "0x";
  for (char c : bytes) {
    // The cast matters where char is signed: a byte such as 0xAB would otherwise be negative and
    // index before the table.
    out += kDigits[static_cast<uint8_t>(c) >> 4];
    out += kDigits[static_cast<uint8_t>(c) & 0x0F];
  }
  return out;
}

}  // namespace

// Each indent level is two spaces. A top-level dump puts entries at 2 spaces, a nested message's
// tag and closing bracket at 4 and its entries at 6.
std::string CryptoHandshakeMessage::DebugStringInternal(size_t indent) const {
  std::string ret = std::string(2 * indent, ' ') + QuicUtils::TagToString(tag_) + "<\n";
  ++indent;
  for (const auto& [tag, value] : tag_value_map_) {
    ret += std::string(2 * indent, ' ') + QuicUtils::TagToString(tag) + ": ";

    bool done = false;
    // Tested ahead of the switch so that a redacted value reaches neither a rendering case nor the
    // hex fallback. Nested messages pass through the same test.
    if (IsRedactedTag(tag)) {
      ret += "(" + std::to_string(value.size()) + " bytes redacted)";
      done = true;
    } else {
      switch (tag) {
        case kPAD:
          ret += "(" + std::to_string(value.size()) + " bytes of padding)";
          done = true;
          break;
        case kSNI:
        case kUAID:
          ret += "\"" + value + "\"";
          done = true;
          break;
        case kVER:
        case kAEAD:
        case kPDMD:
        case kKEXS:
        case kCOPT:
          if (value.size() % sizeof(QuicTag) == 0) {
            for (size_t i = 0; i < value.size(); i += sizeof(QuicTag)) {
              QuicTag t;
              std::memcpy(&t, value.data() + i, sizeof(t));
              if (i > 0) ret += ",";
              ret += "'" + QuicUtils::TagToString(t) + "'";
            }
            done = true;
          }
          break;
        case kMSPC:
        case kSWND:
        case kSRBF:
        case kICSL:
        case kIRTT:
        case kCFCW:
        case kSFCW:
          if (value.size() == sizeof(uint32_t)) {
            uint32_t v;
            std::memcpy(&v, value.data(), sizeof(v));
            ret += std::to_string(v);
            done = true;
          }
          break;
        case kSCFG:
          if (!value.empty()) {
            std::unique_ptr<CryptoHandshakeMessage> nested = CryptoFramer::ParseMessage(value);
            if (nested) {
              // Indented one level deeper than its entry line.
              ret += "\n" + nested->DebugStringInternal(indent + 1);
              done = true;
            }
          }
          break;
        case kCADR:
          if (!value.empty()) {
            QuicSocketAddressCoder decoder;
            if (decoder.Decode(value.data(), value.size())) {
              ret += IPAddressToStringWithPort(decoder.ip(), decoder.port());
              done = true;
            }
          }
          break;
        default:
          break;
      }
    }
    // Fallback for tags without a case and for values whose length or content did not suit their
    // case, such as a 3-byte kMSPC.
    if (!done) ret += HexUpper(value);
    ret += "\n";
  }
  --indent;
  ret += std::string(2 * indent, ' ') + ">";
  return ret;
}

}  // namespace net
