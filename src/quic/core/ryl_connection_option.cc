/*
 * Keeps typed values in numbered slots and moves them to and from handshake messages as text. A
 * received set starts out as raw items; the first GetValue32, GetValue64 or GetString on a slot
 * converts its item in place through ConvertTo, which is why these getters are not const. The kind
 * chosen by that first read sticks, so a slot must be read with the getter of its type from the
 * start. Setters go through Replace, so a slot never mixes values of two kinds. There is no lock:
 * callers sharing an object between threads must serialise access.
 */
#include "quic/core/ryl_connection_option.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/logging.h"

namespace net {

namespace {

// The copy constructor's limit on raw texts.
constexpr size_t kMaxCopiedTextLength = 256;

// An index outside 0 to 98 would reach past item_, so the process ends here, before the access.
void CheckType(int tagType) {
  CHECK(tagType >= 0);
  CHECK(tagType < RYL_TAG_TYPE_MAX);
}

// Decimal text to a signed 32-bit number: leading white space and a sign
// allowed, stops at the first non-digit, 0 for non-numeric text, clamped to
// the 32-bit range (Linux's long is 64 bits, so strtol alone would not
// saturate at 32 bits).
int32_t TextToInt32(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Capping after each digit keeps the next multiplication far from int64_t overflow however
    // long the text is, and 2^31 still leaves room for -2147483648.
    if (value > int64_t{0x80000000}) value = int64_t{0x80000000};  // saturated
  }
  if (negative) value = -value;
  // Only the positive side needs this: "4294967295" was capped at 2147483648 and becomes
  // 2147483647, while "-4294967295" ends as -2147483648.
  if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
  return static_cast<int32_t>(value);
}

void LogFailedRead(const char* getter, const char* check, int tagType) {
  LOG(ERROR) << "RylConnectionOption::" << getter << " failed: " << check << " (tagType "
             << tagType << ")";
}

}  // namespace

RylConnectionOption::RylConnectionOption() = default;

// Rebuilds each slot through the setters, so the copy owns its values and shares no pointer with
// |other|.
RylConnectionOption::RylConnectionOption(const RylConnectionOption& other) {
  for (int i = 0; i < RYL_TAG_TYPE_MAX; ++i) {
    const Item* item = other.item_[i].get();
    if (item == nullptr) continue;
    switch (item->kind) {
      case RYL_OPTION_VALUE_32:
        SetValue32(i, *item->value_32_);
        break;
      case RYL_OPTION_VALUE_64:
        SetValue64(i, *item->value_64_);
        break;
      case RYL_OPTION_STRING:
        SetString(i, *item->str_);
        break;
      case RYL_OPTION_RAW:
        if (item->str_piece_->size() < kMaxCopiedTextLength) {
          // The copied item is a RYL_OPTION_STRING, no longer raw, so GetValue32 and GetValue64 on
          // it log and give 0. Read numeric slots before copying a received set.
          SetString(i, *item->str_piece_);
        } else {
          LOG(ERROR) << "RylConnectionOption copy: received text of tagType " << i << " is "
                     << item->str_piece_->size() << " bytes long, not copied";
        }
        break;
      default:
        LOG(ERROR) << "RylConnectionOption copy: skipped item of kind " << item->kind;
    }
  }
}

RylConnectionOption::~RylConnectionOption() = default;

// Destroys the slot's old item, so an Item pointer from an earlier SetStringPiece is dead after
// this. The caller must fill the pointer that matches |kind| at once, since the copy constructor
// and ToHandshakeMessage dereference it by kind without a null check.
RylConnectionOption::Item* RylConnectionOption::Replace(int tagType, int32_t kind) {
  CheckType(tagType);
  item_[tagType] = std::make_unique<Item>();
  item_[tagType]->kind = kind;
  return item_[tagType].get();
}

bool RylConnectionOption::IsSetting(int tagType, int32_t* kind) const {
  CheckType(tagType);
  const Item* item = item_[tagType].get();
  if (item == nullptr) return false;
  if (kind) *kind = item->kind;
  return true;
}

void RylConnectionOption::SetValue32(int tagType, uint32_t value) {
  Replace(tagType, RYL_OPTION_VALUE_32)->value_32_ = std::make_unique<uint32_t>(value);
}

void RylConnectionOption::SetValue64(int tagType, uint64_t value) {
  Replace(tagType, RYL_OPTION_VALUE_64)->value_64_ = std::make_unique<uint64_t>(value);
}

void RylConnectionOption::SetString(int tagType, const std::string& text) {
  Replace(tagType, RYL_OPTION_STRING)->str_ = std::make_unique<std::string>(text);
}

const RylConnectionOption::Item* RylConnectionOption::SetStringPiece(int tagType,
                                                                     std::string received) {
  Item* item = Replace(tagType, RYL_OPTION_RAW);
  item->str_piece_ = std::make_unique<std::string>(std::move(received));
  return item;
}

void RylConnectionOption::ConvertTo(Item* item, int32_t kind) {
  // A typed item is left alone whatever |kind| asks for; the getters notice the mismatch by
  // finding their own pointer null.
  if (item->kind != RYL_OPTION_RAW) return;
  std::unique_ptr<std::string> text = std::move(item->str_piece_);
  item->kind = kind;
  switch (kind) {
    case RYL_OPTION_VALUE_32:
      // "-1" is stored as 4294967295, which undoes the signed form ToHandshakeMessage writes.
      item->value_32_ = std::make_unique<uint32_t>(static_cast<uint32_t>(TextToInt32(*text)));
      break;
    case RYL_OPTION_VALUE_64:
      // The text holds no NUL: received values are cut at the first one.
      item->value_64_ = std::make_unique<uint64_t>(std::strtoull(text->c_str(), nullptr, 10));
      break;
    default:
      item->str_ = std::move(text);
  }
}

uint32_t RylConnectionOption::GetValue32(int tagType) {
  CheckType(tagType);
  Item* item = item_[tagType].get();
  if (item == nullptr) {
    LogFailedRead("GetValue32", "item_[tagType]", tagType);
    return 0;
  }
  ConvertTo(item, RYL_OPTION_VALUE_32);
  if (!item->value_32_) {
    LogFailedRead("GetValue32", "item_[tagType] && item_[tagType]->value_32_", tagType);
    return 0;
  }
  return *item->value_32_;
}

uint64_t RylConnectionOption::GetValue64(int tagType) {
  CheckType(tagType);
  Item* item = item_[tagType].get();
  if (item == nullptr) {
    LogFailedRead("GetValue64", "item_[tagType]", tagType);
    return 0;
  }
  ConvertTo(item, RYL_OPTION_VALUE_64);
  if (!item->value_64_) {
    LogFailedRead("GetValue64", "item_[tagType] && item_[tagType]->value_64_", tagType);
    return 0;
  }
  return *item->value_64_;
}

namespace {

bool CopyText(const std::string& text, char* buffer, size_t capacity) {
  // The terminator needs a byte too: a capacity of 256 takes at most 255 characters.
  if (text.size() >= capacity) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

bool RylConnectionOption::GetString(int tagType, char* buffer, size_t capacity) {
  CheckType(tagType);
  Item* item = item_[tagType].get();
  if (item == nullptr) {
    LogFailedRead("GetString", "item_[tagType]", tagType);
    return false;
  }
  // This moves a raw text into str_, so a later GetStringPiece on the same slot gives false.
  ConvertTo(item, RYL_OPTION_STRING);
  if (!item->str_) {
    LogFailedRead("GetString", "item_[tagType] && item_[tagType]->str_", tagType);
    return false;
  }
  return CopyText(*item->str_, buffer, capacity);
}

bool RylConnectionOption::GetStringPiece(int tagType, char* buffer, size_t capacity) const {
  CheckType(tagType);
  const Item* item = item_[tagType].get();
  if (item == nullptr) {
    LogFailedRead("GetStringPiece", "item_[tagType]", tagType);
    return false;
  }
  if (!item->str_piece_) {
    LogFailedRead("GetStringPiece", "item_[tagType]->str_piece_", tagType);
    return false;
  }
  return CopyText(*item->str_piece_, buffer, capacity);
}

std::string RylConnectionOption::GetHloTypeName() const {
  // The order matters when both slots are set: the active request wins.
  if (IsSetting(RYL_CONNECTION_ACTIVE_REQ)) return "RYL_CONNECTION_ACTIVE_REQ";
  if (IsSetting(RYL_CONNECTION_RESUME_REQ)) return "RYL_CONNECTION_RESUME_REQ";
  return "Failed to get the HLO type name !";
}

void RylConnectionOption::ToHandshakeMessage(CryptoHandshakeMessage* message) const {
  for (int i = 0; i < RYL_TAG_TYPE_MAX; ++i) {
    const Item* item = item_[i].get();
    if (item == nullptr) continue;
    // Room for the longest number, 18446744073709551615: 20 digits and the terminator.
    char number[24];
    std::string text;
    switch (item->kind) {
      case RYL_OPTION_VALUE_32:
        // Signed: 4294967295 travels as "-1".
        std::snprintf(number, sizeof(number), "%d", static_cast<int32_t>(*item->value_32_));
        text = number;
        break;
      case RYL_OPTION_VALUE_64:
        std::snprintf(number, sizeof(number), "%llu",
                      static_cast<unsigned long long>(*item->value_64_));
        text = number;
        break;
      case RYL_OPTION_STRING:
        text = *item->str_;
        break;
      default:
        // The kinds set in this class leave only a raw item here; its text is passed on
        // unconverted.
        text = *item->str_piece_;
    }
    message->SetStringPiece(TagForType(i), text);
  }
}

std::unique_ptr<RylConnectionOption> RylConnectionOption::FromHandshakeMessage(
    const CryptoHandshakeMessage& message) {
  auto options = std::make_unique<RylConnectionOption>();
  for (int i = 0; i < RYL_TAG_TYPE_MAX; ++i) {
    std::string_view value;
    if (!message.GetStringPiece(TagForType(i), &value)) continue;
    // Without a NUL, find gives npos and the whole value is kept. An empty value still sets the
    // slot, so a presence-only option is seen by IsSetting. The item owns its copy and does not
    // depend on how long |value| stays valid.
    options->SetStringPiece(i, std::string(value.substr(0, value.find('\0'))));
  }
  return options;
}

}  // namespace net
