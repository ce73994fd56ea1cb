// The tag-value record of the crypto handshake: CHLO, SHLO, REJ and PRST are
// all such messages. Values are arbitrary bytes keyed by tag, ordered by tag
// as unsigned numbers. The wire form is CryptoFramer's.
#ifndef NET_QUIC_CRYPTO_HANDSHAKE_MESSAGE_H_
#define NET_QUIC_CRYPTO_HANDSHAKE_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "quic/core/quic_protocol.h"
#include "quic/core/quic_tag.h"

namespace net {

using QuicTagValueMap = std::map<QuicTag, std::string>;

class CryptoHandshakeMessage {
 public:
  CryptoHandshakeMessage();
  // Copies tag, values and minimum size; the copy starts without a cached
  // serialization.
  CryptoHandshakeMessage(const CryptoHandshakeMessage& other);
  CryptoHandshakeMessage& operator=(const CryptoHandshakeMessage& other);
  ~CryptoHandshakeMessage();

  // Tag 0, no values, minimum size 0, no cache.
  void Clear();

  // The serialized form, built on first use and cached; null when the
  // message cannot be serialized. Setting or erasing values does not drop
  // the cache: call InvalidateSerialized() after changing a serialized
  // message.
  const QuicData* GetSerialized() const;
  void InvalidateSerialized();

  QuicTag Tag() const { return tag_; }
  void SetTag(QuicTag tag) { tag_ = tag; }

  const QuicTagValueMap& tag_value_map() const { return tag_value_map_; }

  // The bytes of |value| in memory (little-endian) order.
  template <class T>
  void SetValue(QuicTag tag, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    tag_value_map_[tag] = std::string(reinterpret_cast<const char*>(&value), sizeof(value));
  }
  // The tags back to back, 4 bytes each.
  void SetVector(QuicTag tag, const QuicTagVector& tags);
  // The tags before the first 0 in |tags|, as SetVector stores them.
  void SetTaglist(QuicTag tag, std::initializer_list<QuicTag> tags);
  void SetStringPiece(QuicTag tag, std::string_view value);
  void Erase(QuicTag tag);

  // QUIC_CRYPTO_MESSAGE_PARAMETER_NOT_FOUND when absent,
  // QUIC_INVALID_CRYPTO_MESSAGE_PARAMETER when the length is not a multiple
  // of 4 (|out_tags| is then empty). The tags are copied out, since the
  // stored bytes need not be aligned for 32-bit reads.
  QuicErrorCode GetTaglist(QuicTag tag, QuicTagVector* out_tags) const;
  bool GetStringPiece(QuicTag tag, std::string_view* out) const;
  bool HasStringPiece(QuicTag tag) const;
  // Item |index| of a list of 3-byte-length-prefixed items.
  QuicErrorCode GetLengthPrefixedItem(QuicTag tag, unsigned index, std::string_view* out) const;
  // The value copied into |out| when it is exactly |size| bytes long; on
  // any failure |out| is zero-filled.
  QuicErrorCode GetFixedSizeValue(QuicTag tag, size_t size, void* out) const;
  QuicErrorCode GetUint32(QuicTag tag, uint32_t* out) const;
  QuicErrorCode GetUint64(QuicTag tag, uint64_t* out) const;

  // Serialized messages shorter than this get a PAD entry; 0: no padding.
  void SetMinimumSize(size_t min_bytes);
  size_t MinimumSize() const { return minimum_size_; }
  // 8 + 8 per entry + the value bytes: the wire size without padding.
  size_t UnpaddedSize() const;

  // A multi-line dump for logs. Values of key-bearing tags are never shown,
  // only their length.
  std::string DebugString() const;

 private:
  std::string DebugStringInternal(size_t indent) const;

  QuicTag tag_;
  QuicTagValueMap tag_value_map_;
  size_t minimum_size_;
  mutable std::unique_ptr<QuicData> serialized_;
};

}  // namespace net

#endif  // NET_QUIC_CRYPTO_HANDSHAKE_MESSAGE_H_
