// The records that carry the relay's answers to a layer-one RylQuicServer:
// the relay event handling builds them on the relay control thread, the
// server endpoint hands them on, the server's SendProtocolMessage takes them.
#ifndef SERVER_RELAY_RESPONSE_EVENT_H_
#define SERVER_RELAY_RESPONSE_EVENT_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace net {

enum RelayResponseEventType : int32_t {
  kRelayEventHostQuery = 1,
  kRelayEventHostRegister = 2,
  kRelayEventNewKey = 3,
};

struct RelayResponseEvent {
  explicit RelayResponseEvent(int32_t event_type) : type(event_type) {}
  virtual ~RelayResponseEvent() = default;
  RelayResponseEvent(const RelayResponseEvent&) = delete;
  RelayResponseEvent& operator=(const RelayResponseEvent&) = delete;

  const int32_t type;
};

// The close cause a host query's relay result stands for: 0 valid, 1
// invalid (10007), 2 deleted (10008); the relay defines no other value, so
// any other (and a refused answer) is 20000.
int32_t RelayQueryErrorCode(uint32_t relay_result);

struct RelayHostQueryResult : RelayResponseEvent {
  RelayHostQueryResult() : RelayResponseEvent(kRelayEventHostQuery) {}
  // The key material is wiped before it is freed.
  ~RelayHostQueryResult() override;

  uint32_t host_id = 0;
  uint32_t transaction_id = 0;
  uint32_t relay_result = 0;
  int32_t error_code = 0;
  // M + 2T + 2A bytes and a terminating zero, or none.
  std::unique_ptr<uint8_t[]> key_material;
  size_t key_material_length = 0;
  uint64_t next_send_hop = 0;
  uint64_t next_recv_hop = 0;
  uint32_t master_key_length = 0;
  uint32_t transport_key_length = 0;
  uint32_t auth_key_length = 0;
  uint64_t remain_valid_time = 0;
};

struct RelayHostRegisterResult : RelayResponseEvent {
  RelayHostRegisterResult() : RelayResponseEvent(kRelayEventHostRegister) {}
  uint64_t connection_id = 0;
  uint32_t host_id = 0;
  uint32_t registered = 0;
};

struct RelayNewKeyResult : RelayResponseEvent {
  RelayNewKeyResult() : RelayResponseEvent(kRelayEventNewKey) {}
  uint32_t host_id = 0;
  uint32_t transaction_id = 0;
  uint32_t relay_result = 0;
};

}  // namespace net

#endif  // SERVER_RELAY_RESPONSE_EVENT_H_
