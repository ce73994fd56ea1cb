// The relay control messages between a gateway and the relay: type values,
// names, the received message buffer, the writers of every message the
// gateway sends and the bounded readers of every message it accepts.
//
// Every message is a 4-byte header and a payload:
//
//   0        1        2                 4
//   +--------+--------+--------+--------+---------------------
//   | marker |  type  | payload length  | payload ...
//   +--------+--------+--------+--------+---------------------
//
// The marker is 1 (2 in the unregistration request) and is not looked at on
// receipt. Integers are big-endian, except the datagram sequence number and
// the unregistration value, which are little-endian. Offsets below count
// from the first header byte.
#ifndef SERVER_RELAY_MESSAGE_H_
#define SERVER_RELAY_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/ryl_relay_ctrl_if.h"

namespace net {

enum RelayMsgType : uint8_t {
  RYL_RELAY_MSG_QUERY_HOST_REQ = 0,
  RYL_RELAY_MSG_QUERY_HOST_RESP = 1,
  RYL_RELAY_MSG_REGI_REQ = 2,
  RYL_RELAY_MSG_REGI_RESP = 3,
  RYL_RELAY_MSG_UNREGI_REQ = 4,
  RYL_RELAY_MSG_UNREGI_RESP = 5,
  // 6 and 7 (RYL_RELAY_MSG_DATA_STREAM_IND, RYL_RELAY_MSG_DATA_GRAM_IND)
  // come from the relay-control interface, which the senders of relayed data
  // see.
  RYL_RELAY_MSG_SHUTDOWN_REQ = 17,
  RYL_RELAY_MSG_SHUTDOWN_RESP = 18,
  RYL_RELAY_MSG_PING = 19,
  RYL_RELAY_MSG_PONG = 20,
  RYL_RELAY_MSG_CONTROL_INDICATIION = 22,
  RYL_RELAY_MSG_UPDATE_SEND_HOP_REQ = 33,
  RYL_RELAY_MSG_UPDATE_SEND_HOP_RESP = 34,
  RYL_RELAY_MSG_UPDATE_RECV_HOP_REQ = 35,
  RYL_RELAY_MSG_UPDATE_RECV_HOP_RESP = 36,
  RYL_RELAY_MSG_ADD_NEW_KEY_REQ = 37,
  RYL_RELAY_MSG_ADD_NEW_KEY_RESP = 38,
  RYL_RELAY_MSG_SET_CURRENT_KEY_REQ = 39,
  RYL_RELAY_MSG_SET_CURRENT_KEY_RESP = 40,
  RYL_RELAY_MSG_GW_REGI_REQ = 41,
  RYL_RELAY_MSG_GW_REGI_RESP = 42,
  // The relay notify message has no name of its own.
  RYL_RELAY_MSG_NOTIFY = 45,
};

inline constexpr size_t kRelayHeaderSize = 4;
// Largest payload the 16-bit length field can announce.
inline constexpr size_t kRelayMaxPayload = 0xFFFF;
// Key material of a host query answer (master, two transport, two auth keys).
inline constexpr uint32_t HOST_KEY_MAX_LENGTH = 192;
inline constexpr size_t kGatewayCapabilitySize = 255;
// Capability entries the gateway reads: entry 4 above 1 allows the
// unregistration request, entry 45 non-zero allows the notify message.
inline constexpr size_t kCapabilityUnregister = 4;
inline constexpr size_t kCapabilityNotify = 45;

// The stored name of |type|, padded as it is logged; "unknown msg" for 43 and
// above.
const char* GetRelayMsgName(uint32_t type);

// One received message: the header with the payload length in host order,
// then the payload, then 20 zero bytes that no reader may rely on.
class RelayMessage {
 public:
  RelayMessage(uint8_t marker, uint8_t type, uint16_t payload_length);
  RelayMessage(const RelayMessage&) = delete;
  RelayMessage& operator=(const RelayMessage&) = delete;

  uint8_t type() const { return bytes_[1]; }
  uint16_t payload_length() const { return payload_length_; }
  // Header and payload: 4 + payload_length() readable bytes.
  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  uint8_t* payload() { return bytes_.get() + kRelayHeaderSize; }
  size_t size() const { return kRelayHeaderSize + payload_length_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  uint16_t payload_length_;
};

// ---- Writers: each returns the complete message, header included. ----

std::vector<uint8_t> BuildQueryHostReq(uint32_t host_id, uint32_t transaction_id);
std::vector<uint8_t> BuildRegiReq(uint32_t host_id);
std::vector<uint8_t> BuildUnregiReq(uint32_t host_id);
std::vector<uint8_t> BuildShutdownResp(uint32_t host_id);
std::vector<uint8_t> BuildUpdateSendHopReq(uint32_t host_id, uint64_t hop);
std::vector<uint8_t> BuildUpdateRecvHopReq(uint32_t host_id, uint64_t hop);
// |keys| holds the transport key (T bytes) then the auth key (A bytes).
// Empty when T + A does not fit the payload.
std::vector<uint8_t> BuildAddNewKeyReq(uint32_t host_id, uint32_t transaction_id,
                                       uint32_t transport_key_length, uint32_t auth_key_length,
                                       const uint8_t* keys);
std::vector<uint8_t> BuildSetCurrentKeyReq(uint32_t host_id);
// Empty when the data does not fit the payload.
std::vector<uint8_t> BuildControlIndication(uint32_t target_host_id, uint32_t origin_host_id,
                                            uint8_t indication_type, const uint8_t* data,
                                            size_t length);
std::vector<uint8_t> BuildDataStreamInd(uint32_t source_host_id, uint32_t target_host_id,
                                        const uint8_t* data, size_t length);
std::vector<uint8_t> BuildDataGramInd(uint32_t source_host_id, uint32_t target_host_id,
                                      uint32_t sequence, const uint8_t* data, size_t length);
std::vector<uint8_t> BuildGwRegiReq();
std::vector<uint8_t> BuildPing();

// The notify record a device sends (host order): host id, item count, total
// size S, then items {16-bit type, 16-bit length L, L bytes}. The message is
// built only when S == 12 + sum(4 + L) over the items, every item lies within
// |length| and S fits the payload; otherwise nullopt and |why| says what is
// wrong.
struct RelayNotifyItem {
  uint16_t type;
  uint16_t length;
};
struct RelayNotifyRecord {
  uint32_t host_id = 0;
  uint32_t item_count = 0;
  uint32_t total_size = 0;
  std::vector<RelayNotifyItem> items;
};
std::optional<RelayNotifyRecord> ParseRelayNotifyRecord(const uint8_t* record, size_t length,
                                                        std::string* why);
std::vector<uint8_t> BuildRelayNotifyMsg(const uint8_t* record, const RelayNotifyRecord& parsed);

// ---- Readers: each checks the payload against its layout first. ----

// Types 3, 17, 34, 36, 38 and 40: host id, transaction id, then a result
// (the registration flag, the shutdown reason).
struct RelayAnswer {
  uint32_t host_id = 0;
  uint32_t transaction_id = 0;
  uint32_t result = 0;
};
inline constexpr size_t kRelayAnswerPayload = 12;
bool ReadRelayAnswer(const RelayMessage& message, RelayAnswer* out);

enum class QueryHostRead {
  kTooShort,  // names no host
  kBadKeys,   // the fixed part is read; the key material is refused
  kOk,
};
struct RelayQueryHostResp {
  uint32_t host_id = 0;
  uint32_t transaction_id = 0;
  uint32_t result = 0;
  uint64_t next_send_hop = 0;
  uint64_t next_recv_hop = 0;
  uint64_t remain_valid_time = 0;
  uint32_t master_key_length = 0;
  uint32_t transport_key_length = 0;
  uint32_t auth_key_length = 0;
  // M + 2T + 2A, in 64 bits so that no announced length wraps.
  uint64_t key_material_length = 0;
  // Into the message; null when there is no key material.
  const uint8_t* key_material = nullptr;
};
inline constexpr size_t kQueryHostRespFixedPayload = 176;
QueryHostRead ReadQueryHostResp(const RelayMessage& message, RelayQueryHostResp* out);

struct RelayDataInd {
  uint32_t target_host_id = 0;
  uint32_t source_host_id = 0;
  uint32_t sequence = 0;  // datagrams only
  const uint8_t* data = nullptr;
  size_t length = 0;
};
inline constexpr size_t kDataStreamIndPayload = 8;
inline constexpr size_t kDataGramIndPayload = 12;
bool ReadDataStreamInd(const RelayMessage& message, RelayDataInd* out);
bool ReadDataGramInd(const RelayMessage& message, RelayDataInd* out);

struct RelayControlInd {
  uint32_t target_host_id = 0;
  uint32_t origin_host_id = 0;
  uint8_t indication_type = 0;
  const uint8_t* data = nullptr;
  size_t length = 0;
};
inline constexpr size_t kControlIndPayload = 9;
bool ReadControlIndication(const RelayMessage& message, RelayControlInd* out);

struct RelayGwRegiResp {
  uint32_t result = 0;
  const uint8_t* capability = nullptr;  // kGatewayCapabilitySize bytes
};
inline constexpr size_t kGwRegiRespPayload = 4 + kGatewayCapabilitySize;
bool ReadGwRegiResp(const RelayMessage& message, RelayGwRegiResp* out);

// Big-endian field helpers shared by the writers and readers.
uint32_t ReadBe32(const uint8_t* p);
uint64_t ReadBe64(const uint8_t* p);

}  // namespace net

#endif  // SERVER_RELAY_MESSAGE_H_
