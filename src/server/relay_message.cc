/*
 * Turns relay requests into complete byte vectors and reads fields back out of received messages.
 * Every builder goes through Writer, which puts down the 4-byte header first and then the payload
 * fields in wire order, so the length passed to it must equal what is appended. The readers test
 * the payload length before touching a field, and the pointers they hand out lead into the
 * message, which must outlive them. A notify record takes two steps: ParseRelayNotifyRecord checks
 * it, then BuildRelayNotifyMsg converts it relying on that check.
 */
#include "server/relay_message.h"

#include <array>
#include <cstring>

namespace net {

namespace {

// Indexed by the type value, so the order matters and reserved numbers need a placeholder.
// Inserting or removing an entry would shift every later name.
constexpr const char* kNames[] = {
    "RYL_RELAY_MSG_QUERY_HOST_REQ",       "RYL_RELAY_MSG_QUERY_HOST_RESP",
    "RYL_RELAY_MSG_REGI_REQ",             "RYL_RELAY_MSG_REGI_RESP",
    "RYL_RELAY_MSG_UNREGI_REQ",           "RYL_RELAY_MSG_UNREGI_RESP",
    "RYL_RELAY_MSG_DATA_STREAM_IND",      "RYL_RELAY_MSG_DATA_GRAM_IND",
    "RYL_RELAY_MSG_ADD_HOST_REQ",         "RYL_RELAY_MSG_ADD_HOST_RESP",
    "RYL_RELAY_MSG_DEL_HOST_REQ",         "RYL_RELAY_MSG_DEL_HOST_RESP",
    "RYL_RELAY_MSG_ECHO_REQ",             "RYL_RELAY_MSG_ECHO_RESP",
    "RYL_RELAY_MSG_L2_PROVISION_REQ",     "RYL_RELAY_MSG_L2_PROVISION_RESP",
    "RYL_RELAY_MSG_L1_STATUS_IND",        "RYL_RELAY_MSG_SHUTDOWN_REQ",
    "RYL_RELAY_MSG_SHUTDOWN_RESP",        "RYL_RELAY_MSG_PING",
    "RYL_RELAY_MSG_PONG",                 "RYL_RELAY_MSG_DATA_GRAM_ACK",
    "RYL_RELAY_MSG_CONTROL_INDICATIION",  "RYL_RELAY_MSG_RESERVED_23",
    "RYL_RELAY_MSG_RESERVED_24",          "RYL_RELAY_MSG_RESERVED_25",
    "RYL_RELAY_MSG_RESERVED_26",          "RYL_RELAY_MSG_RESERVED_27",
    "RYL_RELAY_MSG_RESERVED_28",          "RYL_RELAY_MSG_RESERVED_29",
    "RYL_RELAY_MSG_RESERVED_30",          "RYL_RELAY_MSG_RESERVED_31",
    "RYL_RELAY_MSG_RESERVED_32",          "RYL_RELAY_MSG_UPDATE_SEND_HOP_REQ",
    "RYL_RELAY_MSG_UPDATE_SEND_HOP_RESP", "RYL_RELAY_MSG_UPDATE_RECV_HOP_REQ",
    "RYL_RELAY_MSG_UPDATE_RECV_HOP_RESP", "RYL_RELAY_MSG_ADD_NEW_KEY_REQ",
    "RYL_RELAY_MSG_ADD_NEW_KEY_RESP",     "RYL_RELAY_MSG_SET_CURRENT_KEY_REQ",
    "RYL_RELAY_MSG_SET_CURRENT_KEY_RESP", "RYL_RELAY_MSG_GW_REGI_REQ",
    "RYL_RELAY_MSG_GW_REGI_RESP",
};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);
static_assert(kNameCount == 43, "types 0 to 42 have names");

// The names are stored in fixed-width fields: types 0 to 21 in 30
// characters (4 and 5 in 28), so the longer name of type 15 is cut.
std::string StoredName(size_t type) {
  std::string name = kNames[type];
  if (type > 21) return name;
  size_t width = (type == 4 || type == 5) ? 28 : 30;
  // resize both pads and cuts: the 25 characters of type 5 gain three spaces, while the 31 of type
  // 15 lose their final P.
  name.resize(width, ' ');
  return name;
}

// The message under construction: header first, payload appended.
class Writer {
 public:
  // The length is cut to 16 bits for the header, so builders with variable data must refuse
  // anything above kRelayMaxPayload before they get here.
  Writer(uint8_t marker, uint8_t type, size_t payload_length) {
    bytes_.reserve(kRelayHeaderSize + payload_length);
    bytes_.push_back(marker);
    bytes_.push_back(type);
    Be16(static_cast<uint16_t>(payload_length));
  }
  void Be16(uint16_t v) {
    bytes_.push_back(static_cast<uint8_t>(v >> 8));
    bytes_.push_back(static_cast<uint8_t>(v));
  }
  void Be32(uint32_t v) {
    // shift has to be signed: the loop ends when it drops from 0 to -8, which an unsigned counter
    // would never reach.
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(v >> shift));
  }
  void Le32(uint32_t v) {
    for (int shift = 0; shift <= 24; shift += 8) bytes_.push_back(static_cast<uint8_t>(v >> shift));
  }
  void Be64(uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(v >> shift));
  }
  void Bytes(const uint8_t* p, size_t n) {
    if (n > 0) bytes_.insert(bytes_.end(), p, p + n);
  }
  void Fill(uint8_t value, size_t n) { bytes_.insert(bytes_.end(), n, value); }
  // Moves the buffer out, so the writer is finished after this call.
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

std::vector<uint8_t> HostAndZero(uint8_t type, uint32_t host_id) {
  Writer w(1, type, 8);
  w.Be32(host_id);
  w.Be32(0);
  return w.Take();
}

// The 16-byte payload is the host id, a zero word and the 64-bit hop.
std::vector<uint8_t> HopRequest(uint8_t type, uint32_t host_id, uint64_t hop) {
  Writer w(1, type, 16);
  w.Be32(host_id);
  w.Be32(0);
  w.Be64(hop);
  return w.Take();
}

uint16_t ReadHost16(const uint8_t* p) {
  uint16_t v;
  // memcpy because a field may lie at an odd address: an item with 3 data bytes leaves the next
  // item head unaligned. The value stays in host order.
  memcpy(&v, p, sizeof(v));
  return v;
}

uint32_t ReadHost32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

}  // namespace

uint32_t ReadBe32(const uint8_t* p) {
  // Each byte is widened before the shift; as a promoted int, a first byte of 0x80 or more would
  // be shifted into the sign bit.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint64_t ReadBe64(const uint8_t* p) {
  return (static_cast<uint64_t>(ReadBe32(p)) << 32) | ReadBe32(p + 4);
}

const char* GetRelayMsgName(uint32_t type) {
  // Never destroyed: the relay thread may still name a message while the
  // process exits.
  static const auto* names = [] {
    // Built once, on the first call, and kept, so the returned pointers stay valid for the life of
    // the process.
    auto* out = new std::array<std::string, kNameCount>;
    for (size_t i = 0; i < kNameCount; ++i) (*out)[i] = StoredName(i);
    return out;
  }();
  return type < kNameCount ? (*names)[type].c_str() : "unknown msg";
}

// Sized from the parameter, not from payload_length_, because bytes_ is declared first and so
// initialised first. The trailing parentheses zero the whole buffer.
RelayMessage::RelayMessage(uint8_t marker, uint8_t type, uint16_t payload_length)
    : bytes_(new uint8_t[kRelayHeaderSize + payload_length + 20]()),
      payload_length_(payload_length) {
  bytes_[0] = marker;
  bytes_[1] = type;
  // Stored in host order, so these two bytes are not the wire form on a little-endian machine; the
  // readers call payload_length() instead.
  memcpy(bytes_.get() + 2, &payload_length_, sizeof(payload_length_));
}

std::vector<uint8_t> BuildQueryHostReq(uint32_t host_id, uint32_t transaction_id) {
  Writer w(1, RYL_RELAY_MSG_QUERY_HOST_REQ, 8);
  w.Be32(host_id);
  w.Be32(transaction_id);
  return w.Take();
}

std::vector<uint8_t> BuildRegiReq(uint32_t host_id) {
  return HostAndZero(RYL_RELAY_MSG_REGI_REQ, host_id);
}

// For host 5 the message is 02 04 00 08, 00 00 00 05, 01 00 00 00: marker 2, and the last word
// little-endian.
std::vector<uint8_t> BuildUnregiReq(uint32_t host_id) {
  Writer w(2, RYL_RELAY_MSG_UNREGI_REQ, 8);
  w.Be32(host_id);
  w.Le32(1);
  return w.Take();
}

std::vector<uint8_t> BuildShutdownResp(uint32_t host_id) {
  return HostAndZero(RYL_RELAY_MSG_SHUTDOWN_RESP, host_id);
}

std::vector<uint8_t> BuildUpdateSendHopReq(uint32_t host_id, uint64_t hop) {
  return HopRequest(RYL_RELAY_MSG_UPDATE_SEND_HOP_REQ, host_id, hop);
}

std::vector<uint8_t> BuildUpdateRecvHopReq(uint32_t host_id, uint64_t hop) {
  return HopRequest(RYL_RELAY_MSG_UPDATE_RECV_HOP_REQ, host_id, hop);
}

std::vector<uint8_t> BuildAddNewKeyReq(uint32_t host_id, uint32_t transaction_id,
                                       uint32_t transport_key_length, uint32_t auth_key_length,
                                       const uint8_t* keys) {
  // 144 is the two ids (8), the zero block (128) and the two lengths (8). The 64-bit sum matters:
  // two lengths of 0x80000000 would add up to 0 in 32 bits and pass the limit. At most 65391 key
  // bytes fit.
  uint64_t payload = 144ull + transport_key_length + auth_key_length;
  if (payload > kRelayMaxPayload) return {};
  Writer w(1, RYL_RELAY_MSG_ADD_NEW_KEY_REQ, static_cast<size_t>(payload));
  w.Be32(host_id);
  w.Be32(transaction_id);
  w.Fill(0, 128);
  w.Be32(transport_key_length);
  w.Be32(auth_key_length);
  w.Bytes(keys, static_cast<size_t>(transport_key_length) + auth_key_length);
  return w.Take();
}

std::vector<uint8_t> BuildSetCurrentKeyReq(uint32_t host_id) {
  return HostAndZero(RYL_RELAY_MSG_SET_CURRENT_KEY_REQ, host_id);
}

std::vector<uint8_t> BuildControlIndication(uint32_t target_host_id, uint32_t origin_host_id,
                                            uint8_t indication_type, const uint8_t* data,
                                            size_t length) {
  // The 9 bytes are two host ids and the type. Taking them from the limit, not adding them to
  // length, keeps a huge length from wrapping past the test; 65526 data bytes still fit.
  if (length > kRelayMaxPayload - 9) return {};
  Writer w(1, RYL_RELAY_MSG_CONTROL_INDICATIION, length + 9);
  w.Be32(target_host_id);
  w.Be32(origin_host_id);
  w.Fill(indication_type, 1);
  w.Bytes(data, length);
  return w.Take();
}

std::vector<uint8_t> BuildDataStreamInd(uint32_t source_host_id, uint32_t target_host_id,
                                        const uint8_t* data, size_t length) {
  if (length > kRelayMaxPayload - 8) return {};
  Writer w(1, RYL_RELAY_MSG_DATA_STREAM_IND, length + 8);
  // The target goes first on the wire, although the source comes first in the parameters.
  w.Be32(target_host_id);
  w.Be32(source_host_id);
  w.Bytes(data, length);
  return w.Take();
}

std::vector<uint8_t> BuildDataGramInd(uint32_t source_host_id, uint32_t target_host_id,
                                      uint32_t sequence, const uint8_t* data, size_t length) {
  if (length > kRelayMaxPayload - 12) return {};
  Writer w(1, RYL_RELAY_MSG_DATA_GRAM_IND, length + 12);
  w.Be32(target_host_id);
  w.Be32(source_host_id);
  w.Le32(sequence);
  w.Bytes(data, length);
  return w.Take();
}

std::vector<uint8_t> BuildGwRegiReq() {
  Writer w(1, RYL_RELAY_MSG_GW_REGI_REQ, kGatewayCapabilitySize);
  // Entries 0 to 41 are 1 except entry 4, which is 2; the remaining 213 are zero, entry 45 among
  // them.
  for (size_t i = 0; i < 42; ++i) w.Fill(i == kCapabilityUnregister ? 2 : 1, 1);
  w.Fill(0, kGatewayCapabilitySize - 42);
  return w.Take();
}

std::vector<uint8_t> BuildPing() { return Writer(1, RYL_RELAY_MSG_PING, 0).Take(); }

std::optional<RelayNotifyRecord> ParseRelayNotifyRecord(const uint8_t* record, size_t length,
                                                        std::string* why) {
  if (length < 12) {
    *why = "record shorter than its 12-byte head";
    return std::nullopt;
  }
  RelayNotifyRecord out;
  out.host_id = ReadHost32(record);
  out.item_count = ReadHost32(record + 4);
  out.total_size = ReadHost32(record + 8);
  size_t offset = 12;
  // item_count is not trusted for any allocation. Each round consumes at least 4 bytes, so an
  // inflated count soon fails the head check.
  for (uint32_t i = 0; i < out.item_count; ++i) {
    // offset never exceeds length here, so the subtraction cannot wrap; the two checks in the loop
    // keep it that way.
    if (length - offset < 4) {
      *why = "item head past the data";
      return std::nullopt;
    }
    RelayNotifyItem item{ReadHost16(record + offset), ReadHost16(record + offset + 2)};
    if (length - offset - 4 < item.length) {
      *why = "item data past the data";
      return std::nullopt;
    }
    offset += 4 + item.length;
    out.items.push_back(item);
  }
  // Compared with the end of the last item, not with length, so bytes after it are tolerated.
  // Items of 3 and 0 bytes need 12 + 7 + 4 = 23.
  if (out.total_size != offset) {
    *why = "total size disagrees with the items";
    return std::nullopt;
  }
  if (out.total_size > kRelayMaxPayload) {
    *why = "total size above the payload limit";
    return std::nullopt;
  }
  return out;
}

// record must be the same bytes that parsed came from, since nothing is checked again. Heads
// become big-endian; item data is copied unchanged.
std::vector<uint8_t> BuildRelayNotifyMsg(const uint8_t* record, const RelayNotifyRecord& parsed) {
  Writer w(1, RYL_RELAY_MSG_NOTIFY, parsed.total_size);
  w.Be32(parsed.host_id);
  w.Be32(parsed.item_count);
  w.Be32(parsed.total_size);
  size_t offset = 12;
  for (const RelayNotifyItem& item : parsed.items) {
    w.Be16(item.type);
    w.Be16(item.length);
    w.Bytes(record + offset + 4, item.length);
    offset += 4 + item.length;
  }
  return w.Take();
}

bool ReadRelayAnswer(const RelayMessage& message, RelayAnswer* out) {
  if (message.payload_length() < kRelayAnswerPayload) return false;
  const uint8_t* p = message.data();
  out->host_id = ReadBe32(p + 4);
  out->transaction_id = ReadBe32(p + 8);
  out->result = ReadBe32(p + 12);
  return true;
}

QueryHostRead ReadQueryHostResp(const RelayMessage& message, RelayQueryHostResp* out) {
  const uint8_t* p = message.data();
  if (message.payload_length() < kRelayAnswerPayload) return QueryHostRead::kTooShort;
  out->host_id = ReadBe32(p + 4);
  out->transaction_id = ReadBe32(p + 8);
  out->result = ReadBe32(p + 12);
  // A payload of 12 to 175 bytes ends here with the host, transaction and result already filled
  // in, so the refusal can still be tied to its host.
  if (message.payload_length() < kQueryHostRespFixedPayload) return QueryHostRead::kBadKeys;
  out->next_send_hop = ReadBe64(p + 16);
  out->next_recv_hop = ReadBe64(p + 24);
  out->remain_valid_time = ReadBe64(p + 32);
  // The three lengths end at offset 180, which is the header plus the 176 fixed bytes; key
  // material starts right there.
  out->master_key_length = ReadBe32(p + 168);
  out->transport_key_length = ReadBe32(p + 172);
  out->auth_key_length = ReadBe32(p + 176);
  out->key_material_length = static_cast<uint64_t>(out->master_key_length) +
                             2ull * out->transport_key_length + 2ull * out->auth_key_length;
  out->key_material = nullptr;
  // Both limits are needed: one caps the total, the other keeps it inside this message. Lengths
  // 32, 32 and 32 give 32 + 64 + 64 = 160, which passes if 160 bytes follow the fixed part.
  if (out->key_material_length > HOST_KEY_MAX_LENGTH ||
      out->key_material_length > message.payload_length() - kQueryHostRespFixedPayload) {
    return QueryHostRead::kBadKeys;
  }
  if (out->key_material_length > 0) out->key_material = p + kRelayHeaderSize + kQueryHostRespFixedPayload;
  return QueryHostRead::kOk;
}

bool ReadDataStreamInd(const RelayMessage& message, RelayDataInd* out) {
  if (message.payload_length() < kDataStreamIndPayload) return false;
  const uint8_t* p = message.data();
  out->target_host_id = ReadBe32(p + 4);
  out->source_host_id = ReadBe32(p + 8);
  out->sequence = 0;
  out->data = p + 12;
  // An 8-byte payload is accepted and gives a length of 0.
  out->length = message.payload_length() - kDataStreamIndPayload;
  return true;
}

bool ReadDataGramInd(const RelayMessage& message, RelayDataInd* out) {
  if (message.payload_length() < kDataGramIndPayload) return false;
  const uint8_t* p = message.data();
  out->target_host_id = ReadBe32(p + 4);
  out->source_host_id = ReadBe32(p + 8);
  // The sequence is little-endian on the wire.
  out->sequence = static_cast<uint32_t>(p[12]) | (static_cast<uint32_t>(p[13]) << 8) |
                  (static_cast<uint32_t>(p[14]) << 16) | (static_cast<uint32_t>(p[15]) << 24);
  // Data follows the header and the 12 fixed bytes, four further on than in a stream message.
  out->data = p + 16;
  out->length = message.payload_length() - kDataGramIndPayload;
  return true;
}

bool ReadControlIndication(const RelayMessage& message, RelayControlInd* out) {
  if (message.payload_length() < kControlIndPayload) return false;
  const uint8_t* p = message.data();
  out->target_host_id = ReadBe32(p + 4);
  out->origin_host_id = ReadBe32(p + 8);
  out->indication_type = p[12];
  out->data = p + 13;
  out->length = message.payload_length() - kControlIndPayload;
  return true;
}

bool ReadGwRegiResp(const RelayMessage& message, RelayGwRegiResp* out) {
  // At least 259 bytes are required, so all 255 capability entries can be indexed without another
  // check.
  if (message.payload_length() < kGwRegiRespPayload) return false;
  const uint8_t* p = message.data();
  out->result = ReadBe32(p + 4);
  out->capability = p + 8;
  return true;
}

}  // namespace net
