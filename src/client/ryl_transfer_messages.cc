/*
 * Packs the key renewal's message structs into byte strings and reads them back, with a cursor
 * that moves through the fields in a set order. An encoder sizes the whole body first and fills it
 * with zeros, so what it does not write stays zero. A decoder checks the size before its first
 * read and touches the output struct only after that. Encoder and decoder of a layout must list
 * their fields in the same order, since nothing in the bytes names them. Small lookups turn a
 * message type into a key-exchange event, and a list of types lets tests suppress sends.
 */
#include "client/ryl_transfer_messages.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "client/ryl_quic_key_exchange_manager.h"

namespace net {
namespace {


// Does no bounds check: the size given up front must cover the fields written after it. An item
// takes 36 bytes, a 4-byte word and a 32-byte field, so a ping is 4 + 36 = 40.
class BodyWriter {
 public:
  explicit BodyWriter(size_t size) : body_(size, '\0') {}
  void U32(uint32_t value) {
    // Lowest byte first whatever the machine's own order: 0x01020304 goes out as 04 03 02 01.
    for (int i = 0; i < 4; ++i) body_[at_++] = static_cast<char>(value >> (8 * i));
  }
  void Item(const TransferItem& item) {
    U32(item.length);
    std::memcpy(body_.data() + at_, item.value.data(),
                std::min(item.value.size(), kTransferItemSize));
    // Moves past the whole field even for a short value: 5 bytes leave 27 zero bytes behind them,
    // and the next field keeps its offset.
    at_ += kTransferItemSize;
  }
  void Bytes(const std::string& bytes) {
    std::memcpy(body_.data() + at_, bytes.data(), bytes.size());
    at_ += bytes.size();
  }
  size_t at() const { return at_; }
  // Moves the buffer out, so this must be the writer's last call.
  std::string Take() { return std::move(body_); }

 private:
  std::string body_;
  size_t at_ = 0;
};

// Reads within a body whose size the caller has checked.
class BodyReader {
 public:
  explicit BodyReader(const char* body) : body_(body) {}
  uint32_t U32() {
    uint32_t value = 0;
    // The cast to uint8_t matters where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and set the bits above it.
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(body_[at_ + i]);
    at_ += 4;
    return value;
  }
  TransferItem Item() {
    TransferItem item;
    item.length = U32();
    // The word comes from the sender and may exceed the field: 40 yields the first 32 bytes, while
    // length still says 40.
    item.value.assign(body_ + at_, std::min<size_t>(item.length, kTransferItemSize));
    at_ += kTransferItemSize;
    return item;
  }
  std::string Bytes(size_t length) {
    std::string bytes(body_ + at_, length);
    at_ += length;
    return bytes;
  }
  // Leaves the cursor alone, for a length word that must be known before the fields are read in
  // turn.
  uint32_t PeekU32(size_t offset) const {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(body_[offset + i]);
    return value;
  }

 private:
  const char* body_;
  size_t at_ = 0;
};

bool SizeIs(uint8_t type, size_t length, size_t expected) {
  if (length == expected) return true;
  LOG(ERROR) << "transfer message dropped: msg_type=" << static_cast<int>(type)
             << " msg_len=" << length << " expected_len=" << expected;
  return false;
}

// The fixed part, then the auth data length word at |n_offset| giving the
// whole size. A rejecting response (auth data length 0) keeps the size of
// an accepting one.
bool VariableSizeIs(uint8_t type, const char* body, size_t length, size_t fixed, size_t n_offset,
                    bool zero_n_keeps_item) {
  // Too short to hold the length word, which must not be read then; SizeIs fails here and logs.
  if (length < fixed) return SizeIs(type, length, fixed);
  const uint32_t n = BodyReader(body).PeekU32(n_offset);
  if (n == 0 && zero_n_keeps_item && length == fixed + kTransferItemSize) return true;
  // Compared by subtraction, which cannot wrap after the first check. In a 260-byte response
  // (fixed part 228), n = 40 exceeds the 32 bytes left and is dropped with expected_len=268.
  if (n > length - fixed) return SizeIs(type, length, fixed + static_cast<size_t>(n));
  return SizeIs(type, length, fixed + n);
}

}  // namespace

TransferItem TransferItem::Of(std::string_view text) {
  TransferItem item;
  item.length = static_cast<uint32_t>(text.size());
  item.value.assign(text.data(), std::min(text.size(), kTransferItemSize));
  return item;
}

std::string EncodeKeyExpiredInd(const KeyExpiredIndMsg& message) {
  BodyWriter writer(kKeyExpiredIndSize);
  writer.U32(message.host_id);
  return writer.Take();
}

std::string EncodeKePing(const KePingMsg& message) {
  BodyWriter writer(kKePingSize);
  writer.U32(message.host_id);
  writer.Item(message.client_nonce);
  return writer.Take();
}

std::string EncodeKeyExchangeReq(const KeyExchangeReqMsg& message) {
  // The host id (4), seven items of 36 and the auth length word (4) make the fixed 260; the auth
  // data follows unpadded.
  BodyWriter writer(kKeyExchangeReqFixedSize + message.auth_data.size());
  writer.U32(message.host_id);
  for (const TransferItem* item :
       {&message.version, &message.mode, &message.client_nonce, &message.kt_nonce,
        &message.ka_nonce, &message.algorithm, &message.public_key})
    writer.Item(*item);
  writer.U32(static_cast<uint32_t>(message.auth_data.size()));
  writer.Bytes(message.auth_data);
  return writer.Take();
}

std::string EncodeKeyExchangeResp(const KeyExchangeRespMsg& message) {
  const bool accepted = message.result == 0;
  const size_t auth_size = accepted ? message.auth_data.size() : kTransferItemSize;
  BodyWriter writer(kKeyExchangeRespFixedSize + auth_size);
  writer.U32(message.host_id);
  writer.U32(message.result);
  for (const TransferItem* item : {&message.version, &message.mode, &message.client_nonce})
    writer.Item(*item);
  // Stops after 8 + 3 * 36 = 116 bytes. The auth length word at 224 thus stays zero, which is how
  // VariableSizeIs recognises this form.
  if (!accepted) return writer.Take();
  for (const TransferItem* item :
       {&message.server_nonce, &message.algorithm, &message.public_key})
    writer.Item(*item);
  writer.U32(static_cast<uint32_t>(message.auth_data.size()));
  writer.Bytes(message.auth_data);
  return writer.Take();
}

bool DecodeKeyExpiredInd(const char* body, size_t length, KeyExpiredIndMsg* out) {
  if (!SizeIs(kKeyExpiredInd, length, kKeyExpiredIndSize)) return false;
  out->host_id = BodyReader(body).U32();
  return true;
}

bool DecodeKePing(uint8_t type, const char* body, size_t length, KePingMsg* out) {
  if (!SizeIs(type, length, kKePingSize)) return false;
  BodyReader reader(body);
  out->host_id = reader.U32();
  out->client_nonce = reader.Item();
  return true;
}

bool DecodeKeyExchangeReq(const char* body, size_t length, KeyExchangeReqMsg* out) {
  // The length word ends the fixed part, at 260 - 4 = 256. With n = 0 the body must be exactly 260
  // bytes.
  if (!VariableSizeIs(kKeyExchangeReq, body, length, kKeyExchangeReqFixedSize,
                      kKeyExchangeReqFixedSize - 4, false))
    return false;
  BodyReader reader(body);
  out->host_id = reader.U32();
  for (TransferItem* item : {&out->version, &out->mode, &out->client_nonce, &out->kt_nonce,
                             &out->ka_nonce, &out->algorithm, &out->public_key})
    *item = reader.Item();
  const uint32_t n = reader.U32();
  out->auth_data = reader.Bytes(n);
  return true;
}

bool DecodeKeyExchangeResp(const char* body, size_t length, KeyExchangeRespMsg* out) {
  // A rejection as EncodeKeyExchangeResp writes it passes with n = 0 and 260 bytes; its last three
  // items decode as empty and the 32 padding bytes are left unread.
  if (!VariableSizeIs(kKeyExchangeResp, body, length, kKeyExchangeRespFixedSize,
                      kKeyExchangeRespFixedSize - 4, true))
    return false;
  BodyReader reader(body);
  out->host_id = reader.U32();
  out->result = reader.U32();
  for (TransferItem* item : {&out->version, &out->mode, &out->client_nonce, &out->server_nonce,
                             &out->algorithm, &out->public_key})
    *item = reader.Item();
  const uint32_t n = reader.U32();
  out->auth_data = reader.Bytes(n);
  return true;
}

// Another type gives false too, but without a log line.
bool CheckByPassMessageLength(uint8_t type, size_t length) {
  if (type == kNatCheckRsp) return SizeIs(type, length, kNatCheckRspSize);
  if (type == kNatHoleTestRsp) return SizeIs(type, length, kNatHoleTestRspSize);
  return false;
}

// A ping raises the same event on both ends; the other types belong to one end, so a request
// reaching a client gives 0.
int ClientKeyExchangeEventOf(uint8_t type) {
  switch (type) {
    case kKeyExpiredInd: return RylQuicKeyExchangeManager::KE_EVT_KEY_EXPIRED_IND;
    case kKePing: return RylQuicKeyExchangeManager::KE_EVT_PING;
    case kKeyExchangeResp: return RylQuicKeyExchangeManager::KE_EVT_KEY_EX_RESP;
    default: return 0;
  }
}

int ServerKeyExchangeEventOf(uint8_t type) {
  switch (type) {
    case kKePing: return RylQuicKeyExchangeManager::KE_EVT_PING;
    case kKeyExchangeReq: return RylQuicKeyExchangeManager::KE_EVT_KEY_EX_REQ;
    case kClientSaveDbOkInd: return RylQuicKeyExchangeManager::KE_EVT_CLIENT_SAVE_DB_OK_IND;
    default: return 0;
  }
}

void TransferMessageFilter::TestAddMsgToFilter(uint8_t type) {
  types_.push_back(type);
  // Adding 1, 1 leaves one entry, but 1, 2, 1 leaves three; one delete of type 1 then leaves 2, 1
  // and type 1 is still dropped.
  types_.erase(std::unique(types_.begin(), types_.end()), types_.end());
  LOG(INFO) << " add msg_type=" << static_cast<int>(type) << " to msg filter.";
}

void TransferMessageFilter::TestDelMsgInFilter(uint8_t type) {
  auto it = std::find(types_.begin(), types_.end(), type);
  if (it == types_.end()) {
    LOG(INFO) << " delete unknown msg_type=" << static_cast<int>(type) << " in msg filter.";
    return;
  }
  types_.erase(it);
  LOG(INFO) << " delete msg_type=" << static_cast<int>(type) << " in msg filter.";
}

void TransferMessageFilter::TestClearMsgFilter() {
  types_.clear();
  LOG(INFO) << " clear msg filter.";
}

bool TransferMessageFilter::Drops(uint8_t type) const {
  if (std::find(types_.begin(), types_.end(), type) == types_.end()) return false;
  LOG(INFO) << " msg_type=" << static_cast<int>(type) << " is dropped!";
  return true;
}

}  // namespace net
