// Relayed data on its way from the relay control thread to a host's
// layer-one connection, and what the relay control connection needs of the
// relay event handling to route it and the relay's answers.
#ifndef SERVER_RELAY_DATA_NODE_H_
#define SERVER_RELAY_DATA_NODE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "server/relay_message.h"

namespace base {
class MessageLoop;
}

namespace net {

class RylQuicServerPrimaryIf;

// A copy of a bound host's context, taken under the host lock.
struct RelayHostContext {
  uint64_t connection_id = 0;
  base::MessageLoop* runtime = nullptr;
  RylQuicServerPrimaryIf* server = nullptr;
  int32_t buffer_index = -1;
};

// One received piece of data for a host on this gateway; owns the relay
// message its data lies in.
struct RelayDataNode {
  uint32_t host = 0;  // the target, after an uplink slave's redirection
  const uint8_t* data = nullptr;
  size_t length = 0;
  size_t total_sendlen = 0;
  std::unique_ptr<RelayMessage> message;
  RelayHostContext context;
  bool merged = false;
};
using RelayDataList = std::deque<std::unique_ptr<RelayDataNode>>;

// What RylRelayCtrl asks of the relay event handling (relay control thread).
class RelayHostEventsIf {
 public:
  virtual ~RelayHostEventsIf() = default;

  // False when |host_id| is not bound.
  virtual bool GetMessageLoopByRelayHostID(uint32_t host_id, RelayHostContext* out) = 0;
  // |answer|'s key material pointer is not used; |keys| (|keys_length|
  // bytes and a zero) is taken.
  virtual void processHostQueryResponse(const RelayQueryHostResp& answer,
                                        std::unique_ptr<uint8_t[]> keys, size_t keys_length) = 0;
  virtual void processRelayHostRegister(uint64_t connection_id, uint32_t host_id,
                                        bool registered) = 0;
  virtual void processAddNewKeyResponse(uint32_t host_id, uint32_t transaction_id,
                                        uint32_t result) = 0;
  virtual void SendShutDownRequest(uint32_t host_id) = 0;
  // Hands one host's list to the host's protocol thread |context.runtime|.
  virtual void PostRelayHostData(const RelayHostContext& context, uint32_t host_id,
                                 std::unique_ptr<RelayDataList> list, uint32_t sequence) = 0;
};

}  // namespace net

#endif  // SERVER_RELAY_DATA_NODE_H_
