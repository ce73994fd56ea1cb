// QuicEngineObserver: what a layer's client engine hears from the client
// endpoint and its QUIC clients. Every call arrives on the connection's loop.
#ifndef TRANSPORT_QUIC_ENGINE_OBSERVER_H_
#define TRANSPORT_QUIC_ENGINE_OBSERVER_H_

#include <cstdint>

namespace base {
class MessageLoop;
}

namespace net {

class RylQuicSocketSystem;

class QuicEngineObserver {
 public:
  virtual ~QuicEngineObserver() = default;

  // Saving packet-number hops or keys to the database failed.
  virtual void OnSaveDBError(int32_t ue_id) = 0;
  // The connection or its handshake timed out.
  virtual void OnConnectionTimeoutNotify(int32_t ue_id) = 0;
  // The handshake finished; resume is the value of option slot 1 that was sent.
  virtual void OnConnectionResultNotify(int32_t ue_id, int32_t resume, int32_t fd, bool success,
                                        int32_t error) = 0;
  // Only for reasons below 80; 80 and above remove the client instead.
  virtual void OnConnectionClosedNotify(int32_t ue_id, int32_t reason) = 0;
  virtual int32_t GetUeIdByConnectionID(int32_t layer, uint64_t connection_id) = 0;
  virtual uint64_t GetConnectionIdByUeId(int32_t layer, int32_t ue_id) = 0;
  // Null before the first connection.
  virtual base::MessageLoop* GetEngineLoop() = 0;
  // The socket system whose CoordinateEngineEvent the QUIC clients raise.
  virtual RylQuicSocketSystem* GetSocketSystem() = 0;
};

}  // namespace net

#endif  // TRANSPORT_QUIC_ENGINE_OBSERVER_H_
