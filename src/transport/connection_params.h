// The records with which the network engine starts a layer-one and a
// layer-two connection; the layer engines keep a copy per ue id.
#ifndef TRANSPORT_CONNECTION_PARAMS_H_
#define TRANSPORT_CONNECTION_PARAMS_H_

#include <cstdint>
#include <string>

#include "epoll/socket_low_port.h"

namespace net {

// (ue id, 3 for layer one or 4 for layer two, success, error code, context).
using ConnectionResultCallback = void (*)(int32_t ue_id, int32_t layer_mark, bool success,
                                          int32_t error_code, void* context);

struct L1ConnectionParam {
  int32_t ue_id = 0;
  std::string gateway_address;
  uint32_t gateway_port = 0;
  int32_t reserved = 0;
  ConnectionResultCallback callback = nullptr;
  void* context = nullptr;
  int32_t resume = 0;
  uint8_t slave = 0;
  int32_t mtu = 0;
};

struct L2ConnectionParam {
  int32_t host_id = 0;
  int32_t target_host_id = 0;
  // A secret: never logged.
  std::string key;
  ConnectionResultCallback callback = nullptr;
  void* context = nullptr;
};

// Engine event codes.
enum EngineEventCode : int32_t {
  IF_DOWN = 1,
  IF_UP = 2,
  IF_TIMEOUT = 3,
  IF_HOST_PROHIBITED = 4,
  DB_IO_ERROR = 5,
  IF_PROTOCOL_ERROR = 6,
  IF_STOPPED_BY_USER = 7,
  IF_L1_SEND_BYPASS_STOP = 9,
  IF_L1_BYPASS_RESULT = 10,
  IF_L2_RELAY_NOTIFY = 11,
  IF_L1_BYPASS_SERVER_IP = 12,
};

// Engine-event payloads beyond the host id alone, owned by the caller.
struct BypassResultPayload {  // IF_L1_BYPASS_RESULT
  int32_t host_id = 0;
  int32_t bypass = 0;  // non-zero: the direct path is taken
  int32_t nat_type = 0;
  int32_t unused = 0;
};
struct BypassServerIpPayload {  // IF_L1_BYPASS_SERVER_IP
  int32_t host_id = 0;
  int32_t nat_type = 0;
  const char* server_address = nullptr;  // NUL-terminated
};
struct RelayNotifyPayload {  // IF_L2_RELAY_NOTIFY
  uint64_t unused = 0;
  int32_t host_id = 0;
  // From malloc; the engine event's handler becomes its owner.
  char* message = nullptr;
  int32_t length = 0;
};

inline constexpr int32_t RYL_LAYER_1 = 1;
inline constexpr int32_t RYL_LAYER_2 = 2;

// Connection causes shared by the engines and the client endpoint.
inline constexpr int32_t kCauseNoSuchId = 10001;
inline constexpr int32_t kCauseDefaultFailure = 10003;
inline constexpr int32_t kCauseHostIdInvalid = 10007;
inline constexpr int32_t kCauseHostProhibited = 10008;
inline constexpr int32_t kCauseStoppedByUser = 10014;

}  // namespace net

#endif  // TRANSPORT_CONNECTION_PARAMS_H_
