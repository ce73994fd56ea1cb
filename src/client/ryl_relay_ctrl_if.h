// What the relay send helper needs of the gateway's relay control
// connection and relay event handling, which the relay-control area builds
// and supplies through SetRylRelayCtrlMaker. Until it does, the helper gets
// an interim control connection whose calls all fail with -1.
#ifndef CLIENT_RYL_RELAY_CTRL_IF_H_
#define CLIENT_RYL_RELAY_CTRL_IF_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "transport/ryl_quic_relay_event_handle_if.h"

namespace net {

class QuicEngine;
class RylQuicSocketSystem;

// Relay message types (the relay-control area's codec takes these two from
// here).
inline constexpr int32_t RYL_RELAY_MSG_DATA_STREAM_IND = 6;
inline constexpr int32_t RYL_RELAY_MSG_DATA_GRAM_IND = 7;

// Request kinds of SendLayerOneMsgReq; every record is packed, in host byte
// order.
inline constexpr int32_t kRelayRequestHostQuery = 1;       // {host id, transaction id}
inline constexpr int32_t kRelayRequestHostRegister = 2;    // {host id}
inline constexpr int32_t kRelayRequestControlInd = 3;      // the 21-byte control indication record
inline constexpr int32_t kRelayRequestNextSendHop = 4;     // {host id, uint64 hop}
inline constexpr int32_t kRelayRequestNextRecvHop = 5;     // {host id, uint64 hop}
inline constexpr int32_t kRelayRequestNewKeys = 6;         // {host id, transaction id, T, A, keys}
inline constexpr int32_t kRelayRequestSetCurrentKey = 7;   // {host id}

// The kind-3 record: a control indication for another gateway's host. The
// user data (n bytes) is copied with the record.
#pragma pack(push, 1)
struct RelayControlIndRecord {
  uint16_t frame_length;  // n + 9, not relied on
  uint32_t target_host_id;
  uint32_t origin_host_id;
  uint8_t indication_type;
  uint16_t user_data_len;  // n
  const char* user_data;
};
#pragma pack(pop)
static_assert(sizeof(RelayControlIndRecord) == 21);

class RylRelayCtrlIf {
 public:
  virtual ~RylRelayCtrlIf() = default;

  // Opens the relay's TCP connection; -1 on failure.
  virtual int32_t Connect() = 0;
  // Stream data (type 6) or a datagram (type 7) for another gateway.
  virtual int32_t SendData(int32_t message_type, uint32_t source_host_id, uint32_t target_host_id,
                           const char* data, size_t length) = 0;
  // A typed request (the kinds above); the record is copied. -1 when it is
  // refused.
  virtual int32_t SendLayerOneMsgReq(int32_t type, const char* data, size_t length) = 0;
  // Not owned.
  virtual void SetRelayEventHandle(RylQuicRelayEventHandleIf* handle) = 0;
};

// The pair a relay owns, made together by the relay-control area.
struct RelayControl {
  std::unique_ptr<RylRelayCtrlIf> ctrl;
  std::unique_ptr<RylQuicRelayEventHandleIf> events;
};

using RylRelayCtrlMaker = std::function<RelayControl(RylQuicSocketSystem*, QuicEngine*)>;

// Set once before the first gateway socket system is built; an empty maker
// restores the interim.
void SetRylRelayCtrlMaker(RylRelayCtrlMaker maker);
// The maker's pair, or the interim that fails every call.
RelayControl MakeRelayControl(RylQuicSocketSystem* system, QuicEngine* engine);

}  // namespace net

#endif  // CLIENT_RYL_RELAY_CTRL_IF_H_
