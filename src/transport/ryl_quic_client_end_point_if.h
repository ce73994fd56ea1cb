// RylQuicClientEndPointIf: the client endpoint of a QUIC engine as the code
// below the client library reaches it. The client library implements it.
#ifndef TRANSPORT_RYL_QUIC_CLIENT_END_POINT_IF_H_
#define TRANSPORT_RYL_QUIC_CLIENT_END_POINT_IF_H_

#include <cstdint>

#include "quic/core/ip_endpoint.h"
#include "transport/client_connect_request.h"

namespace base {
class MessageLoop;
}

namespace net {

// Reset kinds.
inline constexpr int32_t kResetProtocolAndUdp = 1;  // new socket, new session
inline constexpr int32_t kResetProtocol = 2;        // new session, same socket
inline constexpr int32_t kResetUdp = 3;             // same session, new socket, then a ping

// connect's answer when no client has the id.
inline constexpr int32_t kClientNotFound = 10001;

class RylQuicClientEndPointIf {
 public:
  virtual ~RylQuicClientEndPointIf() = default;

  // Creates the socket and the client; the connection id, or 0 on failure.
  virtual uint64_t createEndpoint(uint64_t connection_id, const IPEndPoint& local,
                                  const IPEndPoint& peer, int32_t direction, int32_t index) = 0;
  // 0 when the handshake was started, kClientNotFound without a client.
  virtual int32_t connect(uint64_t connection_id, const ClientConnectRequest& request) = 0;
  // Copies the client's bound local address when local is not null.
  virtual bool FindClient(uint64_t connection_id, IPEndPoint* local) = 0;
  // The loop that serves the client's descriptor; null without a client.
  virtual base::MessageLoop* GetMessageLoopByConnectionId(uint64_t connection_id) = 0;
  // The resets return once the client has run its reset (never on the
  // client's own loop); false when no client has the id or it went away.
  virtual bool ResetProtocolAndUdp(uint64_t connection_id, const IPEndPoint& local,
                                   const IPEndPoint& remote) = 0;
  virtual bool ResetProtocolOnly(uint64_t connection_id, const IPEndPoint& local,
                                 const IPEndPoint& remote) = 0;
  virtual bool ResetClientUdp(uint64_t connection_id, const IPEndPoint& local,
                              const IPEndPoint& remote) = 0;
  virtual void SendProbeKeepAliveRequest(uint64_t connection_id) = 0;
  virtual void RestartLayerOneByPassMode(uint64_t connection_id) = 0;
  virtual void SendDeleteClientRequest(uint64_t connection_id, int32_t cause) = 0;
};

}  // namespace net

#endif  // TRANSPORT_RYL_QUIC_CLIENT_END_POINT_IF_H_
