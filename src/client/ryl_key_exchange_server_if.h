// The server connection as its key exchange manager sees it: the owner
// calls of both ends, plus the relay commit of layer one, the CHLO's option
// set that the handshake proofs read and write, and the endpoint's report
// that makes a layer-two device reconnect. The gateway's RylQuicServer
// implements it; tests implement it with a test server.
#ifndef CLIENT_RYL_KEY_EXCHANGE_SERVER_IF_H_
#define CLIENT_RYL_KEY_EXCHANGE_SERVER_IF_H_

#include <cstdint>

#include "client/ryl_key_exchange_owner.h"

namespace net {

class RylConnectionOption;

class RylKeyExchangeServerIf : public RylKeyExchangeOwnerIf {
 public:
  ~RylKeyExchangeServerIf() override = default;

  // Layer one: posts the relay's add-new-key request for the host; the
  // relay's acceptance comes back as key-exchange event 16.
  virtual void TrySendAddNewKeyToRelay(uint32_t transport_key_length, uint32_t auth_key_length,
                                       const char* transport_key, const char* auth_key) = 0;
  // Layer one: posts the relay's set-current-key request for the host.
  virtual void TrySendSetCurrentKeyToRelay() = 0;
  // The option set received in the CHLO, which also carries the options of
  // the answer (the SHLO); null without a session.
  virtual RylConnectionOption* GetConnectionOption() = 0;
  // The server endpoint's ReportConnectionEvent for this connection: on
  // layer two the socket system hears engine event 8 and the device is made
  // to reconnect; nothing on layer one.
  virtual void ReportConnectionEvent() = 0;
};

}  // namespace net

#endif  // CLIENT_RYL_KEY_EXCHANGE_SERVER_IF_H_
