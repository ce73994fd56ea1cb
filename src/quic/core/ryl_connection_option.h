// The numbered connection options of the system's handshake messages: up to
// 99 slots, each empty or holding one typed value. Slot i travels under the
// tag kRylOptionTagBase + i (wire bytes 0x55 + i, 'S', 'R', 0x00) as text
// without a terminator.
#ifndef NET_QUIC_RYL_CONNECTION_OPTION_H_
#define NET_QUIC_RYL_CONNECTION_OPTION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quic/core/crypto_handshake_message.h"
#include "quic/core/crypto_protocol.h"
#include "quic/core/quic_tag.h"

namespace net {

// Slot numbers (tagType). Slots not listed carry nothing.
enum RylConnectionTagType {
  RYL_CONNECTION_ACTIVE_REQ = 0,  // presence: the handshake activates a new identity
  RYL_CONNECTION_RESUME_REQ = 1,  // the resume type below
  RYL_TAG_UE_ID = 2,
  RYL_TAG_HOST_ID = 3,
  RYL_TAG_L1_VERIFY_HOST_ID = 4,  // host id AND layer-one key: redacted in logs
  RYL_TAG_SLAVE_HOST_FLAG = 5,
  RYL_TAG_ERR_TYPE = 6,     // reason of a REJ
  RYL_TAG_AUTH_NONCE = 7,   // text, redacted in logs
  RYL_TAG_AUTH_DATA = 8,    // text, redacted in logs
  RYL_TAG_L2_LARGE_WINDOW = 9,
  RYL_TAG_BYPASS_ALLOWED = 10,
  RYL_TAG_CHLO_MAGIC = 17,  // 64-bit, echoed by the gateway
  RYL_TAG_RESERVE_BITS = 18,
  RYL_TAG_VERSION_INFO = 32,   // text
  RYL_TAG_FEATURE_COUNT = 33,  // number of feature words
  RYL_TAG_FEATURE_BASE = 34,   // feature words, 34 to 66
  RYL_TAG_TYPE_MAX = 99,
};

enum L1ResumeType {
  L1_RESUME_TYPE_APPLICATION_RESTART = 0,
  L1_RESUME_TYPE_IP_SWITCH = 1,
};

// Item kinds.
enum RylOptionKind : int32_t {
  RYL_OPTION_VALUE_32 = 1,
  RYL_OPTION_VALUE_64 = 2,
  RYL_OPTION_STRING = 3,
  // Received text not yet read; becomes one of the above on its first typed
  // read, for good.
  RYL_OPTION_RAW = 99,
};

static_assert(kRedactedTags[0] == kRylOptionTagBase + RYL_TAG_L1_VERIFY_HOST_ID &&
              kRedactedTags[1] == kRylOptionTagBase + RYL_TAG_AUTH_NONCE &&
              kRedactedTags[2] == kRylOptionTagBase + RYL_TAG_AUTH_DATA);

class RylConnectionOption {
 public:
  // Exactly one of the value pointers is set, by kind.
  struct Item {
    int32_t kind = 0;
    std::unique_ptr<uint64_t> value_64_;
    std::unique_ptr<uint32_t> value_32_;
    std::unique_ptr<std::string> str_;
    std::unique_ptr<std::string> str_piece_;
  };

  RylConnectionOption();
  // Numbers are copied as numbers; texts and raw texts become texts (a raw
  // text of 256 bytes or more is not copied and is logged).
  RylConnectionOption(const RylConnectionOption& other);
  RylConnectionOption& operator=(const RylConnectionOption&) = delete;
  ~RylConnectionOption();

  static constexpr QuicTag TagForType(int tagType) {
    return kRylOptionTagBase + static_cast<QuicTag>(tagType);
  }

  // Every operation takes a slot number below RYL_TAG_TYPE_MAX; callers
  // pass constants, so anything else is an invariant failure.
  bool IsSetting(int tagType, int32_t* kind = nullptr) const;
  void SetValue32(int tagType, uint32_t value);
  void SetValue64(int tagType, uint64_t value);
  void SetString(int tagType, const std::string& text);
  // A received text, kept as it arrived until its first typed read.
  const Item* SetStringPiece(int tagType, std::string received);

  // A peer decides what a received set holds, so an empty slot or one of
  // another kind logs an error and gives 0 / false, never ends the process.
  // A raw text is converted first: to a signed 32-bit number (clamped,
  // stored as its unsigned pattern), an unsigned 64-bit number, or text.
  uint32_t GetValue32(int tagType);
  uint64_t GetValue64(int tagType);
  // Copies the text and its terminator when it is shorter than |capacity|;
  // otherwise false and |buffer| untouched.
  bool GetString(int tagType, char* buffer, size_t capacity);
  // The same for a raw text, without converting it; false for other kinds.
  bool GetStringPiece(int tagType, char* buffer, size_t capacity) const;

  // "RYL_CONNECTION_ACTIVE_REQ", "RYL_CONNECTION_RESUME_REQ" or
  // "Failed to get the HLO type name !".
  std::string GetHloTypeName() const;

  // Adds every set slot, 0 to 98, to |message| under its tag.
  void ToHandshakeMessage(CryptoHandshakeMessage* message) const;
  // A fresh set of raw items: each option tag's value up to its first NUL.
  static std::unique_ptr<RylConnectionOption> FromHandshakeMessage(
      const CryptoHandshakeMessage& message);

 private:
  Item* Replace(int tagType, int32_t kind);
  // Turns a raw item into a typed one.
  static void ConvertTo(Item* item, int32_t kind);

  std::unique_ptr<Item> item_[RYL_TAG_TYPE_MAX];
};

}  // namespace net

#endif  // NET_QUIC_RYL_CONNECTION_OPTION_H_
