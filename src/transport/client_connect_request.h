// ClientConnectRequest: what a layer engine hands to the client endpoint's
// connect. The endpoint copies it; the option set travels by shared
// reference because the layer-one engine replaces it at every connect while
// a client may still read the old one.
#ifndef TRANSPORT_CLIENT_CONNECT_REQUEST_H_
#define TRANSPORT_CLIENT_CONNECT_REQUEST_H_

#include <cstdint>
#include <memory>
#include <string>

#include "quic/core/ryl_connection_option.h"

namespace net {

// The object that a layer-one engine names as the receiver of the result;
// its operations belong to the engines. The client does not read it.
class ConnectionNotifyEntry;

struct ClientConnectRequest {
  std::string version;
  // Layer two copies its connection key here; layer one leaves it empty. A
  // secret: never logged.
  std::string key;
  std::shared_ptr<RylConnectionOption> options;
  ConnectionNotifyEntry* notify_entry = nullptr;
  int32_t resume = 0;
  // Layer one only.
  int32_t mtu = 0;
};

}  // namespace net

#endif  // TRANSPORT_CLIENT_CONNECT_REQUEST_H_
